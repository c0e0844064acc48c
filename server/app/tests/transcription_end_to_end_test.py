#!/usr/bin/python3
"""End to end through the real program: mellorin_server with the synthetic SenseVoice package transcribes an
espeak-ng recording posted to /v1/audio/transcriptions, and the answer's text equals what the engine gives
in-process (the SenseVoice probe running the same loader and session on the same file). The weights are
random, so the text itself means nothing: equality, the answer's form and a clean stop are what count.

Usage: transcription_end_to_end_test.py --server BIN --probe BIN --model PACKAGE_DIR
"""
import argparse
import http.client
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from loopback_http import free_port

SENTENCE = "Please write this down: the meeting moves to Thursday at ten."
CHUNK_OPTIONS = {"audio_chunk_mode": "fixed", "audio_chunk_duration_sec": "30"}
THREADS = 2


def request(port, method, path, body=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    headers = {"Content-Type": "application/json"} if body is not None else {}
    connection.request(method, path, body=json.dumps(body) if body is not None else None, headers=headers)
    answer = connection.getresponse()
    return answer.status, answer.read()


def speak(folder):
    raw = folder / "raw.wav"
    wav = folder / "dictation.wav"
    subprocess.run(["espeak-ng", "-w", str(raw), SENTENCE], check=True)
    # -D: no dither, so the recording is the same on every run.
    subprocess.run(["sox", "-D", str(raw), "-r", "16000", "-c", "1", "-b", "16", str(wav)], check=True)
    return wav


def in_process_text(probe, model, wav, folder):
    out = folder / "probe"
    command = [probe, "--model", str(model), "--wav", str(wav), "--out", str(out), "--session",
               "--threads", str(THREADS)]
    for name, value in CHUNK_OPTIONS.items():
        command += ["--option", f"{name}={value}"]
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    return json.loads((out / "result.json").read_text())["text"]


def start_server(server, model, folder, port):
    config = {
        "backend": "cpu", "host": "127.0.0.1", "port": port, "threads": THREADS, "lazy_load": True,
        "models": [{"id": "stt", "family": "sense_asr", "task": "asr", "mode": "offline",
                    "path": str(model / "model.gguf")}],
    }
    config_path = folder / "server.json"
    config_path.write_text(json.dumps(config))
    process = subprocess.Popen([server, "--config", str(config_path), "--no-ui"], cwd=folder,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            status, body = request(port, "GET", "/health")
            if status == 200 and json.loads(body)["status"] == "ok":
                return process
        except OSError:
            time.sleep(0.1)
    process.kill()
    sys.exit("mellorin_server did not answer /health within 30 s:\n" + process.stdout.read().decode())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--model", required=True, type=Path)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="transcription-e2e-") as name:
        folder = Path(name)
        wav = speak(folder)
        expected = in_process_text(args.probe, args.model, wav, folder)

        port = free_port()
        server = start_server(args.server, args.model, folder, port)
        try:
            status, body = request(port, "POST", "/v1/audio/transcriptions",
                                   {"model": "stt", "audio": str(wav), "options": CHUNK_OPTIONS})
            answer = json.loads(body)
            assert status == 200, (status, answer)
            assert set(answer) == {"text", "timing"}, answer
            assert answer["text"] == expected, (answer["text"], expected)
            assert expected, "the synthetic model gave no text at all"
            timing = answer["timing"]
            assert timing["wall_ms"] > 0 and timing["audio_duration_ms"] > 0, timing
            status, body = request(port, "GET", "/v1/models")
            assert status == 200 and json.loads(body)["data"][0]["loaded"] is True, body
        finally:
            server.send_signal(signal.SIGINT)
            output = server.communicate(timeout=60)[0].decode()
        assert server.returncode == 0, (server.returncode, output)
        assert "mellorin_server stopped" in output, output
    print(f"transcribed {len(expected)} characters over HTTP, identical to the in-process run")


if __name__ == "__main__":
    main()
