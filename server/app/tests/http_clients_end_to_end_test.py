#!/usr/bin/python3
"""HTTP clients that nobody here wrote, end to end through the real program: node's fetch and curl send
bodies with a Content-Length and streamed (chunked transfer coding) to mellorin_server with the synthetic
SenseVoice and PocketTTS packages, and every form gives the same answer. A multipart WAV upload streamed
in pieces of odd sizes transcribes to the text of the same upload with a Content-Length; a chunked speech
request speaks the same WAV bytes. Bodies over the limit answer 413 and malformed chunked bodies 400; an
upload that is not WAV is refused from its first bytes without the server holding it; every such early
answer reaches a client that is still sending, without a reset. Lengths that disagree answer 400 and chunk
lines ending in a bare line feed are read, both at once. A wrong method answers 405 with Allow, a
client trickling its body gets 408 soon after the grace, and a taken port says how to pick another.

Usage: http_clients_end_to_end_test.py --server BIN --sense-model PACKAGE_DIR --pocket-model PACKAGE_DIR
"""
import argparse
import base64
import json
import select
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

from loopback_http import exchange, free_port
from speech_end_to_end_test import check_stopped, stop_server

HERE = Path(__file__).resolve().parent
LIMIT = 48 << 20  # the server's max_request_body_bytes in this test
BOUNDARY = "clientBoundary7"
SPEECH = {"model": "tts", "input": "A short sentence.", "voice": "alba",
          "options": {"seed": "5", "max_steps": "4", "eos_threshold": "1e9"}}
# Growth of the server's peak memory allowed while it refuses uploads of tens of megabytes: far below any
# one of them, so a body held whole (or its file part copied) fails the check.
HELD_BOUND_MIB = 16


def multipart(path, fields):
    """Writes a multipart form body of (name, filename or None, bytes) fields to `path`."""
    parts = []
    for name, filename, data in fields:
        disposition = 'form-data; name="%s"' % name + ('; filename="%s"' % filename if filename else "")
        parts.append(b"--%s\r\nContent-Disposition: %s\r\n\r\n" % (BOUNDARY.encode(), disposition.encode()) +
                     data + b"\r\n")
    path.write_bytes(b"".join(parts) + b"--%s--\r\n" % BOUNDARY.encode())
    return path


FORM_TYPE = "multipart/form-data; boundary=" + BOUNDARY


def node_fetch(url, body_path, mode, content_type="application/json", method="POST"):
    """status, body and Allow header as node's fetch saw them; fails on any error fetch raised."""
    run = subprocess.run(["node", str(HERE / "fetch_client.mjs"), url, method, content_type, str(body_path), mode],
                         capture_output=True, check=True, timeout=300)
    answer = json.loads(run.stdout)
    assert "error" not in answer, ("node's fetch failed", mode, url, answer)
    return answer["status"], base64.b64decode(answer["body"]), answer["allow"]


def curl(*arguments, stdin=None):
    """status and body as curl saw them; fails when curl reports a transfer error (a reset, a broken pipe)."""
    with tempfile.NamedTemporaryFile() as out:
        run = subprocess.run(["curl", "-sS", "-o", out.name, "-w", "%{http_code}", *arguments], stdin=stdin,
                             capture_output=True, timeout=300)
        assert run.returncode == 0, ("curl failed", arguments, run.returncode, run.stderr.decode())
        return int(run.stdout), Path(out.name).read_bytes()


def message_of(body):
    return json.loads(body)["error"]["message"]


def peak_memory_kib(process):
    for line in Path("/proc/%d/status" % process.pid).read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise AssertionError("no VmHWM line")


def start_server(server, sense, pocket, folder, port):
    config = {
        "backend": "cpu", "host": "127.0.0.1", "port": port, "threads": 2, "lazy_load": True,
        "max_request_body_bytes": LIMIT,
        "models": [{"id": "stt", "family": "sense_asr", "task": "asr", "mode": "offline",
                    "path": str(sense / "model.gguf")},
                   {"id": "tts", "family": "pocket_tts", "task": "tts", "mode": "offline", "path": str(pocket)}],
    }
    config_path = folder / "server.json"
    config_path.write_text(json.dumps(config))
    process = subprocess.Popen([server, "--config", str(config_path), "--no-ui"], cwd=folder,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            if exchange(port, "GET", "/health")[0] == 200:
                return process, config_path
        except OSError:
            time.sleep(0.1)
    process.kill()
    raise AssertionError("mellorin_server did not answer /health:\n" + process.stdout.read().decode())


def check_uploads_that_are_not_wav_are_refused_from_their_first_bytes(port, process, folder):
    """40 MB of text posted as the file, four ways at once: each client reads the answer the same file gets
    when named by path, and the server's peak memory hardly moves."""
    notes = folder / "notes.txt"
    notes.write_bytes((b"minutes of the meeting, not a recording\n" * 1000000)[:40 << 20])
    form = multipart(folder / "notes.form", [("model", None, b"stt"), ("file", "notes.wav", notes.read_bytes())])
    url = "http://127.0.0.1:%d/v1/audio/transcriptions" % port
    status, _, body = exchange(port, "POST", "/v1/audio/transcriptions",
                               json.dumps({"model": "stt", "audio": str(notes)}), {"Content-Type": "application/json"})
    assert status == 400, (status, body)
    expected = message_of(body)

    before = peak_memory_kib(process)
    senders = {
        "node stream": lambda: node_fetch(url, form, "stream", FORM_TYPE)[:2],
        "node whole": lambda: node_fetch(url, form, "whole", FORM_TYPE)[:2],
        "curl form": lambda: curl(url, "-F", "model=stt", "-F", "file=@%s;filename=notes.wav" % notes),
        "curl chunked form": lambda: curl(url, "-H", "Transfer-Encoding: chunked", "-F", "model=stt",
                                          "-F", "file=@%s;filename=notes.wav" % notes),
    }
    answers = {}
    threads = [threading.Thread(target=lambda name=name, send=send: answers.__setitem__(name, send()))
               for name, send in senders.items()]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for name in senders:
        assert name in answers, (name, "the client failed")
        status, body = answers[name]
        assert (status, message_of(body)) == (400, expected), (name, status, body[:300])
    growth_mib = (peak_memory_kib(process) - before) / 1024
    assert growth_mib < HELD_BOUND_MIB, f"peak memory grew by {growth_mib:.0f} MiB while refusing 4 x 40 MiB"
    return expected, growth_mib


def check_streamed_uploads_transcribe_like_one_with_a_length(port, folder):
    raw, wav = folder / "raw.wav", folder / "dictation.wav"
    subprocess.run(["espeak-ng", "-w", str(raw), "Please write this down: the meeting moves to Thursday."], check=True)
    subprocess.run(["sox", "-D", str(raw), "-r", "16000", "-c", "1", "-b", "16", str(wav)], check=True)
    form = multipart(folder / "dictation.form", [("model", None, b"stt"), ("file", "dictation.wav", wav.read_bytes())])
    url = "http://127.0.0.1:%d/v1/audio/transcriptions" % port
    answers = {
        "node whole": node_fetch(url, form, "whole", FORM_TYPE)[:2],
        "node stream": node_fetch(url, form, "stream", FORM_TYPE)[:2],
        "curl form": curl(url, "-F", "model=stt", "-F", "file=@%s" % wav),
        "curl chunked form": curl(url, "-H", "Transfer-Encoding: chunked", "-F", "model=stt", "-F", "file=@%s" % wav),
    }
    texts = {}
    for name, (status, body) in answers.items():
        assert status == 200, (name, status, body[:300])
        texts[name] = json.loads(body)["text"]
    assert texts["node whole"], "the synthetic model gave no text at all"
    assert len(set(texts.values())) == 1, texts


def check_an_upload_waiting_for_continue_is_told_to_go_on(port, folder):
    """curl waits for "100 Continue" before a large body; the server says it at once, so curl never has to
    give up waiting (made a minute here, so that a server that stays silent shows as a hang, not a pass)."""
    wav, headers = folder / "dictation.wav", folder / "continue.headers"
    url = "http://127.0.0.1:%d/v1/audio/transcriptions" % port
    status, body = curl(url, "--expect100-timeout", "60", "-H", "Expect: 100-continue", "-D", str(headers),
                        "-F", "model=stt", "-F", "file=@%s" % wav)
    assert status == 200, (status, body[:300])
    assert headers.read_bytes().startswith(b"HTTP/1.1 100 Continue\r\n"), headers.read_bytes()[:200]


def check_chunked_speech_speaks_the_same_samples(port, folder):
    request = folder / "speech.json"
    request.write_text(json.dumps(SPEECH))
    url = "http://127.0.0.1:%d/v1/audio/speech" % port
    status, expected = curl(url, "-H", "Content-Type: application/json", "--data-binary", "@%s" % request)
    assert status == 200 and expected.startswith(b"RIFF"), (status, expected[:200])
    with request.open("rb") as stdin:
        streamed = curl(url, "-X", "POST", "-H", "Content-Type: application/json", "-T", "-", stdin=stdin)
    assert streamed == (200, expected), ("curl -T -", streamed[0], len(streamed[1]), len(expected))
    assert node_fetch(url, request, "stream")[:2] == (200, expected), "node's fetch with a stream body"


def check_bodies_over_the_limit_get_413_whole_or_streamed(port, folder):
    big = folder / "big.json"
    big.write_bytes(b'{"model": "stt", "text": "' + b"x" * (LIMIT + (8 << 20)) + b'"}')
    expected = "request body exceeds the maximum of %d bytes" % LIMIT
    url = "http://127.0.0.1:%d/v1/tasks/run" % port
    with big.open("rb") as stdin:
        streamed = curl(url, "-X", "POST", "-H", "Content-Type: application/json", "-T", "-", stdin=stdin)
    answers = {
        "node stream": node_fetch(url, big, "stream")[:2],
        "node whole": node_fetch(url, big, "whole")[:2],
        "curl whole": curl(url, "-H", "Content-Type: application/json", "--data-binary", "@%s" % big),
        "curl -T -": streamed,
    }
    for name, (status, body) in answers.items():
        assert (status, message_of(body)) == (413, expected), (name, status, body[:300])


def raw_exchange(port, wire, then=b""):
    """Sends `wire`, then keeps sending `then` while the answer arrives; returns everything received."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as connection:
        connection.sendall(wire)
        answer, pending = b"", memoryview(then)
        while True:
            readable, writable, _ = select.select([connection], [connection] if pending else [], [], 30)
            assert readable or writable, ("no answer", wire[:80])
            if writable:
                pending = pending[connection.send(pending[:65536]):]
            if readable:
                piece = connection.recv(65536)  # a reset raises here
                if not piece:
                    return answer
                answer += piece


def check_malformed_chunked_bodies_get_400(port):
    head = b"POST /v1/tasks/run HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
    cases = [
        (b"zz\r\n", b"", 'chunked request body: invalid chunk size "zz"'),
        (b"5\r\nhelloXY0\r\n\r\n", b"", "chunked request body: chunk data not terminated by CRLF"),
        # The client goes on sending after its fault; it still reads the answer.
        (b"1;x\r\n{\r\n5 5\r\n", b"y" * (8 << 20), 'chunked request body: invalid chunk size "5 5"'),
    ]
    for wire, then, message in cases:
        answer = raw_exchange(port, head + wire, then)
        assert answer.startswith(b"HTTP/1.1 400 Bad Request\r\n"), answer[:200]
        assert message_of(answer.split(b"\r\n\r\n", 1)[1]) == message, answer
    answer = raw_exchange(port, b"POST /v1/tasks/run HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n")
    assert answer.startswith(b"HTTP/1.1 501 Not Implemented\r\n"), answer[:200]


def check_framing_that_has_arrived_is_answered_at_once(port):
    """Two different lengths are refused, and chunk lines ending in a bare line feed are read as lines: a
    client that has sent all of its request hears its answer at once, never after the body's read deadline."""
    started = time.monotonic()
    answer = raw_exchange(port, b"POST /v1/tasks/run HTTP/1.1\r\nContent-Length: 13\r\nContent-Length: 14\r\n\r\n"
                                b'{"model":"x"}')
    assert answer.startswith(b"HTTP/1.1 400 Bad Request\r\n"), answer[:200]
    assert message_of(answer.split(b"\r\n\r\n", 1)[1]) == "conflicting Content-Length values", answer
    body = b'{"model":"nope"}'
    for line_end in (b"\n", b"\r\n"):
        wire = (b"POST /v1/tasks/run HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
                b"%x" % len(body) + line_end + body + line_end + b"0" + line_end + line_end)
        answer = raw_exchange(port, wire)
        assert answer.startswith(b"HTTP/1.1 404 Not Found\r\n"), (line_end, answer[:200])
        assert message_of(answer.split(b"\r\n\r\n", 1)[1]) == "unknown model id: nope", answer
    # A deadline wait would take 30 s.
    assert time.monotonic() - started < 10, time.monotonic() - started


def check_wrong_methods_get_405_with_allow(port):
    url = "http://127.0.0.1:%d" % port
    status, body = curl(url + "/v1/audio/transcriptions")
    assert (status, message_of(body)) == (
        405, "method GET is not allowed on /v1/audio/transcriptions (allowed: POST)"), (status, body)
    head = subprocess.run(["curl", "-sS", "-i", url + "/v1/audio/speech"], capture_output=True, check=True).stdout
    assert b"\r\nAllow: POST\r\n" in head, head
    status, _, allow = node_fetch(url + "/health", Path("/dev/null"), "whole", method="POST")
    assert (status, allow) == (405, "GET"), (status, allow)
    assert curl(url + "/v1/audio/transcription")[0] == 404


def trickle(port, outcome):
    """Sends a 1000-byte body one byte every two seconds, until the server answers."""
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=120) as connection:
        connection.sendall(b"POST /v1/tasks/run HTTP/1.1\r\nContent-Type: application/json\r\n"
                           b"Content-Length: 1000\r\n\r\n")
        while not select.select([connection], [], [], 2)[0]:
            connection.sendall(b" ")
        answer = b""
        while piece := connection.recv(65536):
            answer += piece
    outcome["answer"], outcome["seconds"] = answer, time.monotonic() - started


def check_the_trickle_was_cut_off(outcome):
    answer = outcome["answer"]
    assert answer.startswith(b"HTTP/1.1 408 Request Timeout\r\n"), answer[:200]
    assert message_of(answer.split(b"\r\n\r\n", 1)[1]).startswith("HTTP request body arrives too slowly"), answer
    # The grace is 30 s; a byte every 2 s earns a few milliseconds more.
    assert outcome["seconds"] < 45, outcome["seconds"]


def check_a_taken_port_says_how_to_pick_another(server, config_path, folder, port):
    run = subprocess.run([server, "--config", str(config_path), "--no-ui"], cwd=folder, capture_output=True,
                         timeout=60)
    assert run.returncode == 1, run
    assert ("mellorin_server failed: could not bind 127.0.0.1:%d: the address is already in use; pick another "
            "port with --port <port> (MELLORIN_PORT=<port> for scripts/run)\n" % port) in run.stderr.decode(), run


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--sense-model", required=True, type=Path)
    parser.add_argument("--pocket-model", required=True, type=Path)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="http-clients-e2e-") as name:
        folder = Path(name)
        port = free_port()
        server, config_path = start_server(args.server, args.sense_model, args.pocket_model, folder, port)
        trickled = {}
        trickler = threading.Thread(target=trickle, args=(port, trickled))
        trickler.start()
        try:
            # First, while no model is loaded, so that the peak memory is the transport's alone.
            message, growth_mib = check_uploads_that_are_not_wav_are_refused_from_their_first_bytes(
                port, server, folder)
            check_streamed_uploads_transcribe_like_one_with_a_length(port, folder)
            check_an_upload_waiting_for_continue_is_told_to_go_on(port, folder)
            check_chunked_speech_speaks_the_same_samples(port, folder)
            check_bodies_over_the_limit_get_413_whole_or_streamed(port, folder)
            check_malformed_chunked_bodies_get_400(port)
            check_framing_that_has_arrived_is_answered_at_once(port)
            check_wrong_methods_get_405_with_allow(port)
            check_a_taken_port_says_how_to_pick_another(args.server, config_path, folder, port)
            trickler.join()
            check_the_trickle_was_cut_off(trickled)
        finally:
            trickler.join()
            stopped = stop_server(server)
        check_stopped(stopped)
    print(f"node's fetch and curl: streamed and whole bodies answered alike; 4 x 40 MiB refused as "
          f"\"{message}\" with {growth_mib:.1f} MiB of peak memory growth; the trickle cut off after "
          f"{trickled['seconds']:.0f} s")


if __name__ == "__main__":
    main()
