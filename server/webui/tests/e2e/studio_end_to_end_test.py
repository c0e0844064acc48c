#!/usr/bin/python3
"""The web studio page in headless Chromium against the real mellorin_server (--ui --ui-management),
started from a temporary installation whose package list points the SenseVoice package at a loopback
stand-in repository serving the synthetic SenseVoice model, and against a second server in configured mode
that serves the synthetic SenseVoice, Silero and PocketTTS models. This script prepares the installation,
the bundled Silero model, a speech recording and the stand-in, then runs studio_end_to_end.mjs, which
drives the page.

Usage: studio_end_to_end_test.py --server BIN --sense-package DIR --pocket-package DIR --onnx FILE
                                 --screenshots DIR
"""
import argparse
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[3]
sys.path[:0] = [str(ROOT / "server/packages/tests"), str(ROOT / "server/app/tests")]
from repository_stand_in import Repository, StandIn  # noqa: E402
import voice_activity_end_to_end_test as speech  # noqa: E402

SENSE_FILE = "sensevoice-small-q8-mellorin-v1.gguf"


def sense_contract():
    contract = json.loads((ROOT / "model_specs/sense_asr.json").read_text())
    for package in contract["packages"]:
        package["download"] = {"kind": "huggingface_snapshot", "repo": "stand-in/sense"}
    return contract


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--sense-package", required=True, type=pathlib.Path)
    parser.add_argument("--pocket-package", required=True, type=pathlib.Path)
    parser.add_argument("--onnx", required=True, type=pathlib.Path)
    parser.add_argument("--screenshots", required=True, type=pathlib.Path)
    args = parser.parse_args()
    if not args.onnx.is_file():
        sys.exit(f"{args.onnx} is missing: run scripts/setup")

    folder = pathlib.Path(tempfile.mkdtemp(prefix="mellorin-studio-"))
    server = None
    configured = None
    stand_in = None
    try:
        installation = folder / "installation"
        (installation / "bin").mkdir(parents=True)
        # A copy, not a link: the server finds its installation from its own file, links resolved.
        shutil.copy2(args.server, installation / "bin" / "mellorin_server")
        shutil.copytree(ROOT / "tools", installation / "tools",
                        ignore=lambda where, names: [n for n in names if not n.startswith("model_manager_")])
        (installation / "model_specs").mkdir()
        (installation / "model_specs" / "sense_asr.json").write_text(json.dumps(sense_contract()))

        # The bundled Silero model where the studio's preset looks for it, among the installation's resources.
        working = folder / "working"
        working.mkdir()
        silero = installation / "assets/framework/models/silero_vad"
        silero.mkdir(parents=True)
        subprocess.run(["/usr/bin/python3", str(ROOT / "tools/silero_vad/convert_onnx.py"), str(args.onnx),
                        str(silero / "silero_vad_16k.safetensors")], check=True, stdout=subprocess.DEVNULL)
        # SenseVoice's own voice-activity model path is taken from the working folder.
        (working / "assets/framework/models").mkdir(parents=True)
        os.symlink(silero, working / "assets/framework/models/silero_vad")
        recording = speech.record(folder)

        home = folder / "home"
        (home / "studio-models").mkdir(parents=True)
        stand_in = StandIn(str(folder))
        stand_in.add("stand-in/sense", Repository({SENSE_FILE: (args.sense_package / "model.gguf").read_bytes()}))

        port = speech.free_port()
        log = open(folder / "server.log", "wb")
        server = subprocess.Popen(
            [str(installation / "bin" / "mellorin_server"), "--ui", "--ui-management", "--backend", "cpu",
             "--threads", "2", "--host", "127.0.0.1", "--port", str(port)],
            cwd=working, env=dict(stand_in.environment(), HOME=str(home)), stdout=log, stderr=subprocess.STDOUT)
        url = f"http://127.0.0.1:{port}"

        # A second server in configured mode: its models come from its configuration, no UI management.
        configured_port = speech.free_port()
        config = {"backend": "cpu", "host": "127.0.0.1", "port": configured_port, "threads": 2, "lazy_load": True,
                  "models": [{"id": "stt", "family": "sense_asr", "task": "asr", "mode": "offline",
                              "path": str(args.sense_package / "model.gguf")},
                             {"id": "vad", "family": "silero_vad", "task": "vad", "mode": "offline", "path": str(silero)},
                             {"id": "tts", "family": "pocket_tts", "task": "tts", "mode": "offline",
                              "path": str(args.pocket_package)}]}
        (folder / "configured.json").write_text(json.dumps(config))
        configured = subprocess.Popen([str(installation / "bin" / "mellorin_server"), "--config", str(folder / "configured.json"),
                                       "--ui"], cwd=working, stdout=log, stderr=subprocess.STDOUT)
        configured_url = f"http://127.0.0.1:{configured_port}"
        for address in (url, configured_url):
            for _ in range(300):
                try:
                    with urllib.request.urlopen(address + "/health", timeout=5) as answer:
                        if answer.status == 200:
                            break
                except OSError:
                    time.sleep(0.1)

        args.screenshots = args.screenshots.resolve()
        args.screenshots.mkdir(parents=True, exist_ok=True)
        environment = dict(os.environ, STUDIO_URL=url, CONFIGURED_URL=configured_url, SPEECH_WAV=str(recording), SCREENSHOTS=str(args.screenshots),
                           OTHER_MODELS_FOLDER=str(home / "studio-models"))
        result = subprocess.run(["node", "--test", "--test-concurrency=1", str(HERE / "studio_end_to_end.mjs")],
                                cwd=HERE.parents[1], env=environment)
        if result.returncode != 0:
            print((folder / "server.log").read_text(errors="replace")[-4000:])
        sys.exit(result.returncode)
    finally:
        for process in (server, configured):
            if process is not None and process.poll() is None:
                process.send_signal(signal.SIGTERM)
                process.wait(timeout=60)
        if stand_in is not None:
            stand_in.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
