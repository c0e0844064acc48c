#!/usr/bin/python3
"""Peak memory of the real mellorin_server while parallel clients upload large files that are not WAV
to /v1/audio/transcriptions as multipart forms, each with a Content-Length, and what each client reads
back. A fresh server is started for the run; its peak resident memory (VmHWM) is printed beside the
idle server's as the peer, with the growth per uploaded megabyte. Not a test: run it by hand.

Usage: bench/upload_memory.py [--build BUILD_DIR] [--server BIN] [--clients 4] [--megabytes 200]
(--server measures another build of the program, say an older one kept aside, with this build's package.)
"""
import argparse
import socket
import sys
import threading
import time
from pathlib import Path

from idle_sense_server import idle_sense_server, machine_line

ROOT = Path(__file__).resolve().parent.parent
BOUNDARY = "bench-boundary"


def vm_kib(pid, key):
    for line in Path("/proc/%d/status" % pid).read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    raise RuntimeError("no %s line" % key)


def upload(port, megabytes, outcome):
    """One multipart upload whose file is text, sent in 1 MiB pieces; records status or the failure."""
    head = ("--%s\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nstt\r\n"
            "--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"notes.wav\"\r\n\r\n"
            % (BOUNDARY, BOUNDARY)).encode()
    tail = ("\r\n--%s--\r\n" % BOUNDARY).encode()
    piece = (b"these are meeting notes, not a recording\n" * 25000)[:1 << 20]
    size = len(head) + megabytes * len(piece) + len(tail)
    started = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=300) as connection:
            connection.sendall(("POST /v1/audio/transcriptions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Content-Type: multipart/form-data; boundary=%s\r\nContent-Length: %d\r\n\r\n"
                                % (BOUNDARY, size)).encode() + head)
            for _ in range(megabytes):
                connection.sendall(piece)
            connection.sendall(tail)
            answer = b""
            while True:
                received = connection.recv(65536)
                if not received:
                    break
                answer += received
        outcome["status"] = answer.split(b" ", 2)[1].decode() if answer.startswith(b"HTTP/1.1 ") else "none"
        outcome["message"] = answer.split(b"\r\n\r\n", 1)[-1][:120].decode(errors="replace")
    except OSError as error:
        outcome["status"] = "failed: %s" % error.strerror
        outcome["message"] = ""
    outcome["seconds"] = time.monotonic() - started


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--server", help="the program to measure; default: the build's own")
    parser.add_argument("--clients", type=int, default=4)
    parser.add_argument("--megabytes", type=int, default=200)
    args = parser.parse_args()
    server = Path(args.server or Path(args.build) / "bin" / "mellorin_server").resolve()
    package = Path(args.build) / "server" / "models" / "sense_asr" / "packages" / "q8_0"

    with idle_sense_server(server, package) as (process, port):
        # The model is never loaded, as every upload is refused before a run.
        idle = vm_kib(process.pid, "VmHWM")
        outcomes = [{} for _ in range(args.clients)]
        threads = [threading.Thread(target=upload, args=(port, args.megabytes, outcome)) for outcome in outcomes]
        started = time.monotonic()
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        wall = time.monotonic() - started
        peak = vm_kib(process.pid, "VmHWM")

    print(machine_line())
    print("server: %s; %d clients x %d MB, no warm-up (one fresh server)" % (server, args.clients, args.megabytes))
    for index, outcome in enumerate(outcomes):
        print("client %d: status %s after %.1f s: %s" % (index, outcome["status"], outcome["seconds"],
                                                         outcome["message"]))
    uploaded_mib = args.clients * args.megabytes
    growth_mib = (peak - idle) / 1024
    print("idle peak %.0f MiB, peak %.0f MiB, growth %.0f MiB for %d MiB uploaded (%.2f MiB per uploaded MiB), "
          "wall %.1f s" % (idle / 1024, peak / 1024, growth_mib, uploaded_mib, growth_mib / uploaded_mib, wall))
    if any(not outcome["status"].isdigit() for outcome in outcomes):
        sys.exit(1)


if __name__ == "__main__":
    main()
