#!/usr/bin/python3
"""Requests a hostile or mistaken client sends, through the real program with the synthetic PocketTTS
package: each row of REQUEST_CASES answers its 4xx with a message that says what to change, or speaks where
the input is valid; after every row /health and a normal speech request still answer. Texts without
spaces and in a script without spaces are spoken chunk by chunk within a stated peak memory; a foreign
Origin is refused from the head alone, before a byte of its body is sent; a client that hangs up in the
middle of a long text frees the model for the next request at once.

Usage: hostile_requests_end_to_end_test.py --server BIN --model PACKAGE_DIR
"""
import argparse
import base64
import json
import socket
import struct
import tempfile
import time
from pathlib import Path

from loopback_http import exchange, free_port, raw_request
from speech_end_to_end_test import check_stopped, start_server, stop_server

# One frame a chunk keeps long texts short to speak; fixed noise keeps answers comparable.
QUICK = {"seed": "5", "max_steps": "1", "eos_threshold": "1e9"}
NORMAL = {"model": "tts", "input": "A short sentence.", "voice": "alba", "options": QUICK}
# The peak resident memory of the whole server after every long text below (about 60 MiB measured): a
# chunk of unbounded tokens would need a prompt graph whose attention grows with the square of the text.
PEAK_MEMORY_BOUND_MIB = 256


def wav_bytes(samples, rate=24000, fmt="int16"):
    """A mono WAV file: 16-bit PCM, or 32-bit float when fmt is "float"."""
    if fmt == "float":
        data = struct.pack("<%df" % len(samples), *samples)
        code, bits = 3, 32
    else:
        data = struct.pack("<%dh" % len(samples), *samples)
        code, bits = 1, 16
    if len(data) % 2:
        data += b"\0"  # odd data chunks carry a pad byte
    block = bits // 8
    head = struct.pack("<4sI4s4sIHHIIHH4sI", b"RIFF", 36 + len(data), b"WAVE", b"fmt ", 16, code, 1, rate,
                       rate * block, block, bits, b"data", len(data))
    return head + data


def base64_voice(wav):
    return {"type": "base64", "data": base64.b64encode(wav).decode()}


def one_byte_data_wav():
    """A WAV whose data chunk holds one byte: a valid file with no whole 16-bit sample."""
    head = struct.pack("<4sI4s4sIHHIIHH4sI", b"RIFF", 38, b"WAVE", b"fmt ", 16, 1, 1, 24000, 48000, 2, 16,
                       b"data", 1)
    return head + b"\0\0"


def tone(seconds, rate=24000):
    return [int(8000 * ((i // 40) % 2 * 2 - 1)) for i in range(int(seconds * rate))]


# (name, extra body members over NORMAL, expected status, expected message or None for a spoken answer;
# a message ending in "..." is a prefix).
REQUEST_CASES = [
    ("a step budget of a million", {"options": {**QUICK, "max_steps": 1000000}}, 400,
     "PocketTTS max_steps must be at most 2048"),
    ("a step budget of minutes", {"max_steps": 20000}, 400, "PocketTTS max_steps must be at most 2048"),
    ("an infinite temperature", {"temperature": "inf"}, 400, "temperature must be a finite number"),
    ("a NaN end-of-speech threshold", {"options": {**QUICK, "eos_threshold": "nan"}}, 400,
     "eos_threshold must be a finite number"),
    ("a chunk budget of 1e308", {"options": {**QUICK, "text_chunk_size": 1e308}}, 400,
     "text_chunk_size is out of range"),
    ("a token budget of 1e308", {"max_tokens": 1e308}, 400, "max_tokens is out of range"),
    ("a token budget that is no number", {"options": {**QUICK, "max_tokens": "many"}}, 400,
     "max_tokens must be an integer"),
    ("no voice for a model without a default one", {"voice": None}, 400,
     'PocketTTS speech needs a voice: name one in the request ("voice" for /v1/audio/speech, "voice_id" for '
     '/v1/tasks/run), or give the model a default_voice_preset for /v1/audio/speech'),
    ("reference audio of NaN samples", {"voice": None, "voice_ref": base64_voice(wav_bytes([0.1, float("nan")] * 2400,
                                                                                         fmt="float"))},
     400, "WAV holds samples that are not finite numbers"),
    ("reference audio without a sample", {"voice": None, "voice_ref": base64_voice(one_byte_data_wav())}, 400,
     "PocketTTS reference audio has no samples"),
    ("reference audio longer than the encoder holds",
     {"voice": None, "voice_ref": base64_voice(wav_bytes(tone(100, rate=8000), rate=8000))},
     400, "PocketTTS reference audio of 100.0 s is longer than the voice encoder holds (..."),
    ("a stream from a model that synthesises offline", {"stream": True}, 400,
     "speech streaming requires a model configured with mode=streaming"),
    ("5,000 letters without a space", {"input": "a" * 5000}, 200, None),
    ("3,000 Chinese characters", {"input": ("今天天气很好，我们一起去公园散步。" * 180)[:3000]}, 200, None),
    ("20,000 letters without a space", {"input": "b" * 20000}, 200, None),
]


def speech(port, body, timeout=600):
    return exchange(port, "POST", "/v1/audio/speech", json.dumps(body), {"Content-Type": "application/json"},
                    timeout=timeout)


def peak_memory_mib(process):
    for line in Path("/proc/%d/status" % process.pid).read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    raise AssertionError("no VmHWM line")


def still_serving(port, after):
    status, _, body = exchange(port, "GET", "/health")
    assert status == 200 and json.loads(body)["status"] == "ok", (after, status, body)
    status, headers, body = speech(port, NORMAL)
    assert status == 200 and headers["content-type"] == "audio/wav", (after, status, body[:300])


def check_request_cases(port):
    for name, extra, expected_status, expected_message in REQUEST_CASES:
        body = {**NORMAL, **extra}
        body = {key: value for key, value in body.items() if value is not None}
        status, _, answer = speech(port, body)
        assert status == expected_status, (name, status, answer[:300])
        if expected_message is not None:
            message = json.loads(answer)["error"]["message"]
            if expected_message.endswith("..."):
                assert message.startswith(expected_message[:-3]), (name, message)
            else:
                assert message == expected_message, (name, message)
        still_serving(port, name)


def check_foreign_origin_refused_from_the_head(port):
    """A 512 MiB body is announced and never sent: the 403 must come anyway."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as connection:
        connection.sendall(b"POST /v1/audio/speech HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n"
                           b"Content-Type: application/json\r\nContent-Length: 536870912\r\n\r\n")
        answer = b""
        while b"\r\n\r\n" not in answer:
            piece = connection.recv(4096)
            assert piece, answer
            answer += piece
    assert answer.startswith(b"HTTP/1.1 403 "), answer[:200]
    still_serving(port, "a foreign origin")


def check_abandoned_text_frees_the_model(port):
    """A long text whose client hangs up ends between its chunks: the next request gets the model within a
    bound far shorter than the rest of the abandoned run."""
    body = {**NORMAL, "input": "The boat drifted near the bank while two birds watched. " * 400,
            "options": {**QUICK, "max_steps": "24"}}
    payload = json.dumps(body).encode()
    connection = socket.create_connection(("127.0.0.1", port), timeout=10)
    connection.sendall(raw_request("/v1/audio/speech", payload))
    time.sleep(2)
    connection.close()
    started = time.monotonic()
    status, _, answer = speech(port, {**NORMAL, "busy_timeout_ms": 20000})
    assert status == 200, ("the abandoned text still held the model", status, answer[:300])
    return time.monotonic() - started


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--model", required=True, type=Path)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="hostile-e2e-") as name:
        folder = Path(name)
        port = free_port()
        server = start_server(args.server, args.model, folder, port)
        try:
            still_serving(port, "start")
            check_request_cases(port)
            peak = peak_memory_mib(server)
            assert peak < PEAK_MEMORY_BOUND_MIB, f"peak memory {peak:.0f} MiB over {PEAK_MEMORY_BOUND_MIB} MiB"
            check_foreign_origin_refused_from_the_head(port)
            waited = check_abandoned_text_frees_the_model(port)
        finally:
            stopped = stop_server(server)
        check_stopped(stopped)
    print(f"{len(REQUEST_CASES)} request cases answered; peak memory {peak:.0f} MiB; "
          f"the model was free {waited:.1f} s after its client hung up")


if __name__ == "__main__":
    main()
