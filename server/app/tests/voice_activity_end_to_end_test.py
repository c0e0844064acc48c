#!/usr/bin/python3
"""End to end through the real program with the real Silero VAD weights (converted from the published ONNX
file that setup fetched): /v1/tasks/run and /v1/tasks/stream on a Silero model find the speech in an
espeak-ng recording with silence around it, offline and streaming alike, and SenseVoice (synthetic weights)
cuts the same recording by voice activity and gives the text of the in-process run with the same options.

Usage: voice_activity_end_to_end_test.py --server BIN --probe BIN --model SENSE_PACKAGE_DIR --onnx FILE
"""
import argparse
import http.client
import json
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from loopback_http import free_port

ROOT = Path(__file__).resolve().parents[3]
SENTENCE = "The voice activity model should find this sentence between two pauses."
SILENCE_SECONDS = 1.5


def post(port, path, body):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    connection.request("POST", path, body=json.dumps(body), headers={"Content-Type": "application/json"})
    answer = connection.getresponse()
    return answer.status, json.loads(answer.read())


def record(folder):
    raw = folder / "raw.wav"
    wav = folder / "padded.wav"
    subprocess.run(["espeak-ng", "-w", str(raw), SENTENCE], check=True)
    # Silence before and after the speech, 16 kHz mono, no dither (the same file on every run).
    subprocess.run(["sox", "-D", str(raw), "-r", "16000", "-c", "1", "-b", "16", str(wav),
                    "pad", str(SILENCE_SECONDS), str(SILENCE_SECONDS)], check=True)
    return wav


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--model", required=True, type=Path)
    parser.add_argument("--onnx", required=True, type=Path)
    args = parser.parse_args()
    if not args.onnx.is_file():
        sys.exit(f"{args.onnx} is missing: run scripts/setup")

    with tempfile.TemporaryDirectory(prefix="vad-e2e-") as name:
        folder = Path(name)
        vad_dir = folder / "silero_vad"
        vad_dir.mkdir()
        subprocess.run(["/usr/bin/python3", str(ROOT / "tools/silero_vad/convert_onnx.py"), str(args.onnx),
                        str(vad_dir / "silero_vad_16k.safetensors")], check=True, stdout=subprocess.DEVNULL)
        wav = record(folder)
        chunking = {"audio_chunk_mode": "vad", "audio_chunk_duration_sec": "30"}

        probe_out = folder / "probe"
        command = [args.probe, "--model", str(args.model), "--wav", str(wav), "--out", str(probe_out),
                   "--session", "--threads", "2", "--vad-model", str(vad_dir)]
        for key, value in chunking.items():
            command += ["--option", f"{key}={value}"]
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
        expected_text = json.loads((probe_out / "result.json").read_text())["text"]

        port = free_port()
        vad = {"family": "silero_vad", "task": "vad", "path": str(vad_dir)}
        config = {"backend": "cpu", "host": "127.0.0.1", "port": port, "threads": 2, "lazy_load": True,
                  "models": [dict(vad, id="vad", mode="offline"), dict(vad, id="vad_stream", mode="streaming"),
                             {"id": "stt", "family": "sense_asr", "task": "asr", "mode": "offline",
                              "path": str(args.model / "model.gguf"),
                              "session_options": {"sense_asr.vad_model_path": str(vad_dir)}},
                             # No Silero path and a working folder without one: the model the build put
                             # beside the server is used.
                             {"id": "stt_bundled", "family": "sense_asr", "task": "asr", "mode": "offline",
                              "path": str(args.model / "model.gguf")}]}
        (folder / "server.json").write_text(json.dumps(config))
        server = subprocess.Popen([args.server, "--config", str(folder / "server.json"), "--no-ui"], cwd=folder,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            for _ in range(300):
                try:
                    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
                    connection.request("GET", "/health")
                    if connection.getresponse().status == 200:
                        break
                except OSError:
                    time.sleep(0.1)

            status, offline = post(port, "/v1/tasks/run", {"model": "vad", "audio": str(wav)})
            assert status == 200, offline
            segments = offline["segments"]
            assert len(segments) >= 1, offline
            total_samples = int(16000 * SILENCE_SECONDS)
            # The speech starts after the leading silence and ends before the trailing one.
            assert segments[0]["start_sample"] >= total_samples * 0.8, segments
            assert segments[0]["start_sample"] <= total_samples * 1.3, segments

            status, streamed = post(port, "/v1/tasks/stream", {"model": "vad_stream", "audio": str(wav)})
            assert status == 200, streamed
            # The two runs report their confidence differently; the speech they find must be the same.
            bounds = [(segment["start_sample"], segment["end_sample"]) for segment in segments]
            streamed_bounds = [(segment["start_sample"], segment["end_sample"])
                               for segment in streamed["result"]["segments"]]
            assert streamed_bounds == bounds, (streamed_bounds, bounds)
            # Each boundary reaches the client as an event saying which it is and where.
            boundaries = [boundary for event in streamed["events"] for boundary in event.get("vad_events", [])]
            assert [b["kind"] for b in boundaries] == ["speech_started", "speech_ended"] * len(bounds), boundaries
            ended = [(b["segment"]["start_sample"], b["segment"]["end_sample"]) for b in boundaries
                     if b["kind"] == "speech_ended"]
            assert ended == bounds, (ended, bounds)

            status, answer = post(port, "/v1/audio/transcriptions",
                                  {"model": "stt", "audio": str(wav), "options": chunking})
            assert status == 200, answer
            assert answer["text"] == expected_text, (answer["text"], expected_text)
            status, answer = post(port, "/v1/audio/transcriptions",
                                  {"model": "stt_bundled", "audio": str(wav), "options": chunking})
            assert status == 200, answer
            assert answer["text"] == expected_text, (answer["text"], expected_text)
        finally:
            server.send_signal(signal.SIGINT)
            output = server.communicate(timeout=60)[0].decode()
        assert server.returncode == 0, (server.returncode, output)
    print(f"{len(segments)} speech segment(s), offline equal to streaming; voice-activity transcription matches")


if __name__ == "__main__":
    main()
