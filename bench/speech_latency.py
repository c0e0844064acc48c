#!/usr/bin/python3
"""Times one-sentence requests to a running mellorin_server's /v1/audio/speech (run by speech_latency.sh,
which starts the server on the full-size synthetic PocketTTS package with its log in a file).

Each request asks for the same sentence with a preset voice, a fixed seed and a fixed step count, so that
every answer holds the same audio. The warm-up requests build the graphs and put the voice state in the
session's cache; then every timed request is measured from outside (send to the last byte of the answer,
CLOCK_MONOTONIC) and split with the timing lines the server logged for it:
  generation   pocket_tts.acoustic_generate_ms (FlowLM: the prompt and the step loop)
  decoding     pocket_tts.audio_decode_ms (Mimi), or the decoder's share past the overlap with generation
               when the session decodes a chunk while it generates the next one (the session's wall time
               minus everything but decoding)
  session      session.wall_ms: the synthesis driver, text preparation and voice lookup included
  rest         the client's time minus generation and decoding: HTTP, request parsing, prepare (warm-up,
               voice lookup), the driver's text preparation, WAV encoding
"""
import argparse
import http.client
import json
import platform
import re
import statistics
import time
from pathlib import Path

TIMING = re.compile(r"^\[TIMING ts=[^]]*\] (\S+) (\S+)$")
KEYS = {
    "generate": "pocket_tts.acoustic_generate_ms",
    "decode": "pocket_tts.audio_decode_ms",
    "text": "pocket_tts.text_conditioner_ms",
    "voice": "pocket_tts.voice_conditioner_ms",
    "prepare": "pocket_tts.acoustic_prepare_ms",
    "session": "session.wall_ms",
}


def speak(port, body):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    start = time.monotonic()
    connection.request("POST", "/v1/audio/speech", body=body, headers={"Content-Type": "application/json"})
    answer = connection.getresponse()
    data = answer.read()
    wall_ms = (time.monotonic() - start) * 1000.0
    if answer.status != 200:
        raise SystemExit(f"speech request failed: {answer.status} {data[:300]!r}")
    return wall_ms, float(answer.getheader("X-Mellorin-Audio-Duration-Ms"))


def timings_since(log, offset):
    """The last value of each timing key written after `offset`, and the new offset."""
    with open(log, "rb") as stream:
        stream.seek(offset)
        text = stream.read().decode(errors="replace")
        end = stream.tell()
    values = {}
    for line in text.splitlines():
        match = TIMING.match(line)
        if match:
            values[match.group(1)] = float(match.group(2))
    return values, end


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--log", type=Path, required=True)
    parser.add_argument("--requests", type=int, default=10)
    parser.add_argument("--warmup", type=int, default=3)
    parser.add_argument("--threads", type=int, required=True)
    parser.add_argument("--voice", default="alba")
    parser.add_argument("--steps", type=int, default=38, help="latent frames (80 ms each)")
    parser.add_argument("--text", default="The quick brown fox jumps over the lazy dog near the river bank.")
    args = parser.parse_args()

    body = json.dumps({"model": "tts", "input": args.text, "voice": args.voice,
                       "options": {"seed": "7", "max_steps": str(args.steps), "eos_threshold": "1e9"}})
    for _ in range(args.warmup):
        speak(args.port, body)
    offset = args.log.stat().st_size
    rows = []
    for _ in range(args.requests):
        wall_ms, audio_ms = speak(args.port, body)
        values, offset = timings_since(args.log, offset)
        missing = [key for key in KEYS.values() if key not in values]
        if missing:
            raise SystemExit(f"the server log lacks {missing}: is the server started with --log-file?")
        row = {name: values[key] for name, key in KEYS.items()}
        # Decoding that overlaps generation is hidden behind it; what remains of it is what the session's
        # wall time holds beyond generation and the driver's other stages.
        row["decode_visible"] = min(row["decode"], max(0.0, row["session"] - row["generate"] - row["text"] -
                                                       row["voice"] - row["prepare"]))
        row["wall"] = wall_ms
        row["audio"] = audio_ms
        row["rest"] = wall_ms - row["generate"] - row["decode_visible"]
        rows.append(row)

    def median(name):
        return statistics.median(row[name] for row in rows)

    print(f"machine: {platform.machine()}, {Path('/proc/cpuinfo').read_text().count('processor')} CPUs; "
          f"server threads: {args.threads}; warm-up requests: {args.warmup}; timed requests: {args.requests}")
    print(f"request: {len(args.text)} characters, voice {args.voice} (cached), "
          f"{median('audio'):.0f} ms of audio per answer")
    print(f"{'median ms':<34}{'value':>10}")
    for label, name in [("answer (client, send to last byte)", "wall"),
                        ("  generation (FlowLM)", "generate"),
                        ("  decoding not hidden (Mimi)", "decode_visible"),
                        ("  everything else", "rest"),
                        ("decoding in all (Mimi)", "decode"),
                        ("session wall", "session"),
                        ("  text preparation", "text"),
                        ("  voice state (cache)", "voice"),
                        ("  acoustic prepare", "prepare")]:
        print(f"{label:<34}{median(name):>10.1f}")
    print(f"min / max answer: {min(r['wall'] for r in rows):.1f} / {max(r['wall'] for r in rows):.1f} ms; "
          f"real-time factor of the median answer: {median('audio') / median('wall'):.1f}x")


if __name__ == "__main__":
    main()
