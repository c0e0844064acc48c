#!/usr/bin/python3
"""A streamed run whose client hangs up ends between its chunks, through the real program with the synthetic
SenseVoice package and the real Silero weights, both configured to stream: on every route that feeds a
streaming session from a recording (for SenseVoice a transcription named by path, an uploaded one answered as
an event stream, /v1/tasks/run and /v1/tasks/stream; for Silero the two task routes), a client sends a long
recording and closes its connection early in the run; the next request, whose busy bound is half the length
of a whole run, must get the model rather than be answered busy. A run that went on for nobody would hold
the model for the rest of its length, well past that bound, while an ended one frees it within one chunk.

Usage: abandoned_streams_end_to_end_test.py --server BIN --model SENSE_PACKAGE_DIR --onnx SILERO_ONNX
"""
import argparse
import json
import math
import socket
import tempfile
import time
from pathlib import Path

from listening_support import Server, convert_silero, multipart_body, sparse_wav, wav_bytes
from loopback_http import raw_request

TRANSCRIBE = "/v1/audio/transcriptions"
RUN = "/v1/tasks/run"
STREAM = "/v1/tasks/stream"
SPEECH_SECONDS = 60
# Silero reads an hour in seconds: only an hour makes a run long beside one step of it.
SILENCE_SECONDS = 3600
# Short windows keep each step of the run short beside the whole run (an upload carries no options, so
# they are the model's defaults).
WINDOW_OPTIONS = {"audio_chunk_duration_sec": "2"}


def recording(seconds, rate=16000):
    """A tone that wanders in pitch: speech-like enough for random weights, the same on every run."""
    samples = [int(6000 * math.sin(2 * math.pi * (200 + 100 * math.sin(i / rate)) * i / rate))
               for i in range(seconds * rate)]
    return wav_bytes(rate, 1, samples)


def json_request(route, body):
    return raw_request(route, json.dumps(body).encode())


def upload_request(fields, data):
    parts = [(name, None, value.encode()) for name, value in fields.items()] + [("file", "long.wav", data)]
    return raw_request(TRANSCRIBE, *multipart_body(parts))


def send_and_hang_up(port, request, seconds):
    """Sends the whole request, lets the run go on for `seconds`, then closes without reading a byte."""
    connection = socket.create_connection(("127.0.0.1", port), timeout=30)
    connection.sendall(request)
    time.sleep(seconds)
    connection.close()


def check_routes(server, model, long_wav, short_wav, routes):
    """Times one whole run of `long_wav` (the yardstick of the bound below), then hangs up each of `routes`
    early in its run and asks for the model with a busy bound of half that run. The failures."""
    short_body = {"model": model, "audio": str(short_wav)}
    server.post(RUN, short_body)  # the model is loaded before anything is timed
    started = time.monotonic()
    status, answer = server.post(RUN, {"model": model, "audio": str(long_wav)})
    whole_run_s = time.monotonic() - started
    assert status == 200, (model, status, answer)
    failures = []
    for what, request in routes:
        send_and_hang_up(server.port, request, whole_run_s / 5)
        status, answer = server.post(RUN, dict(short_body, busy_timeout_ms=int(whole_run_s * 500)))
        if status != 200:
            failures.append((model, what, status, answer))
            # The run that went on must not be blamed on the next route.
            server.post(RUN, short_body)
    print(f"{model}: a whole run took {whole_run_s:.1f} s; after each of {len(routes)} abandoned runs the model "
          f"was {'free within half of that' if not failures else 'still held'}")
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--model", required=True, type=Path)
    parser.add_argument("--onnx", required=True, type=Path)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="abandoned-streams-e2e-") as name:
        folder = Path(name)
        long_wav = folder / "long.wav"
        long_wav.write_bytes(recording(SPEECH_SECONDS))
        short_wav = folder / "short.wav"
        short_wav.write_bytes(recording(1))
        silence = sparse_wav(folder / "silence.wav", 16000, SILENCE_SECONDS)
        silero = convert_silero(args.onnx, folder / "silero_vad")
        models = [{"id": "stt_stream", "family": "sense_asr", "task": "asr", "mode": "streaming",
                   "path": str(args.model / "model.gguf"), "default_request_options": WINDOW_OPTIONS},
                  {"id": "vad_stream", "family": "silero_vad", "task": "vad", "mode": "streaming",
                   "path": str(silero)}]
        speech = {"model": "stt_stream", "audio": str(long_wav)}
        quiet = {"model": "vad_stream", "audio": str(silence)}
        with Server(args.server, folder, models) as server:
            failures = check_routes(server, "stt_stream", long_wav, short_wav, [
                ("a transcription by path", json_request(TRANSCRIBE, speech)),
                ("an uploaded transcription answered as an event stream",
                 upload_request({"model": "stt_stream", "stream": "true"}, long_wav.read_bytes())),
                ("/v1/tasks/run", json_request(RUN, speech)),
                ("/v1/tasks/stream", json_request(STREAM, speech)),
            ])
            failures += check_routes(server, "vad_stream", silence, short_wav, [
                ("/v1/tasks/run", json_request(RUN, quiet)),
                ("/v1/tasks/stream", json_request(STREAM, quiet)),
            ])
        assert not failures, "\n".join(map(repr, failures))


if __name__ == "__main__":
    main()
