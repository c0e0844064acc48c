#!/usr/bin/python3
"""The web studio page in headless Chromium against the real mellorin_server (--ui --ui-management),
started from a temporary installation whose package list points the SenseVoice package at a loopback
stand-in repository serving the synthetic SenseVoice model, and against a second server in configured mode
that serves the synthetic SenseVoice, Silero and PocketTTS models. The installation is the build's bin
folder as an install lays it out (the program with the bundled Silero model beside it). This script first
checks that the build's own program, where it was built, loads the bundled models' presets, then prepares
the installation, a speech recording and the stand-in, and runs studio_end_to_end.mjs, which drives the page.

Usage: studio_end_to_end_test.py --server BIN --sense-package DIR --pocket-package DIR --screenshots DIR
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
import urllib.error
import urllib.request

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[3]
sys.path[:0] = [str(ROOT / "server/packages/tests"), str(ROOT / "server/app/tests")]
from repository_stand_in import Repository, StandIn  # noqa: E402
import voice_activity_end_to_end_test as speech  # noqa: E402

SENSE_FILE = "sensevoice-small-q8-mellorin-v1.gguf"
BUNDLED_SILERO = "assets/framework/models/silero_vad"


def post(url, payload):
    request = urllib.request.Request(url, json.dumps(payload).encode(), {"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=60) as answer:
            return answer.status, json.loads(answer.read())
    except urllib.error.HTTPError as error:
        return error.code, json.loads(error.read())


def wait_healthy(address):
    for _ in range(300):
        try:
            with urllib.request.urlopen(address + "/health", timeout=5) as answer:
                if answer.status == 200:
                    return
        except OSError:
            time.sleep(0.1)


def check_the_build_loads_its_bundled_presets(server, folder):
    """The program where the build put it, started from an unrelated folder, finds the bundled Silero
    model beside itself through the preset's path, and says that MarbleNet's is not there."""
    working = folder / "build-check"
    working.mkdir()
    port = speech.free_port()
    process = subprocess.Popen([server, "--ui", "--ui-management", "--host", "127.0.0.1", "--port", str(port)],
                               cwd=working, env=dict(os.environ, HOME=str(working)),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        url = f"http://127.0.0.1:{port}"
        wait_healthy(url)
        status, answer = post(url + "/v1/ui/path-status", {"path": BUNDLED_SILERO})
        assert (status, answer.get("exists")) == (200, True), answer
        status, answer = post(url + "/v1/ui/path-status", {"path": "assets/framework/models/marblenet_vad"})
        assert (status, answer.get("exists")) == (200, False), answer
        status, answer = post(url + "/v1/models/load", {"id": "silero-vad", "family": "silero_vad", "task": "vad",
                                                        "mode": "offline", "path": BUNDLED_SILERO})
        assert status == 200, answer
    finally:
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=60)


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
    parser.add_argument("--screenshots", required=True, type=pathlib.Path)
    args = parser.parse_args()
    build_assets = pathlib.Path(args.server).resolve().parent / "assets"
    if not (build_assets / BUNDLED_SILERO.removeprefix("assets/")).is_dir():
        sys.exit(f"the build has no bundled Silero model under {build_assets}: run scripts/setup, then build again")

    folder = pathlib.Path(tempfile.mkdtemp(prefix="mellorin-studio-"))
    server = None
    configured = None
    stand_in = None
    try:
        check_the_build_loads_its_bundled_presets(args.server, folder)

        installation = folder / "installation"
        (installation / "bin").mkdir(parents=True)
        # A copy, not a link: the server finds its installation from its own file, links resolved. The
        # program's assets go with it, as an install of the build's bin folder has them.
        shutil.copy2(args.server, installation / "bin" / "mellorin_server")
        shutil.copytree(build_assets, installation / "bin" / "assets")
        shutil.copytree(ROOT / "tools", installation / "tools",
                        ignore=lambda where, names: [n for n in names if not n.startswith("model_manager_")])
        (installation / "model_specs").mkdir()
        (installation / "model_specs" / "sense_asr.json").write_text(json.dumps(sense_contract()))

        working = folder / "working"
        working.mkdir()
        silero = installation / "bin" / BUNDLED_SILERO
        recording = speech.record(folder)

        home = folder / "home"
        (home / "studio-models").mkdir(parents=True)
        stand_in = StandIn(str(folder))
        stand_in.add("stand-in/sense", Repository({SENSE_FILE: (args.sense_package / "model.gguf").read_bytes()}))

        port = speech.free_port()
        log = open(folder / "server.log", "wb")
        server = subprocess.Popen(
            [str(installation / "bin" / "mellorin_server"), "--ui", "--ui-management", "--threads", "2", "--host", "127.0.0.1", "--port", str(port)],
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
            wait_healthy(address)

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
