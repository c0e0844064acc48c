#!/usr/bin/python3
"""Server CPU time spent on one upload body sent in chunks of different sizes, on the real mellorin_server.

The body is a 64 KiB multipart form to /v1/audio/transcriptions whose file part, a text file, comes after a
long text field of dashes (the costliest text for a search of the form's boundary), so that the server
reads all of it and answers 400. It is sent whole with chunked transfer
coding, once as one chunk and once as chunks of --chunk-bytes (1: 65,536 chunks, 393 KB on the wire). The
figure is the server process's user + system CPU time (/proc/<pid>/stat) per request, the mean over
--runs requests; the peer is the same body in one chunk, in the same run, on the same server. Every --server
given is measured in turn on a fresh process of its own, so that two builds compare in one run. Not a test:
run it by hand.

Usage: bench/chunked_body_cpu.py [--build BUILD_DIR] [--server BIN ...] [--runs 20] [--chunk-bytes 1]
"""
import argparse
import os
import socket
from pathlib import Path

from idle_sense_server import idle_sense_server, machine_line

ROOT = Path(__file__).resolve().parent.parent
BOUNDARY = b"bench-boundary"
BODY_BYTES = 65536


def form_body():
    """model field, a comment field of dashes filling the body, then a small text file part."""
    head = b"--%s\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nstt\r\n" % BOUNDARY
    head += b"--%s\r\nContent-Disposition: form-data; name=\"comment\"\r\n\r\n" % BOUNDARY
    tail = (b"\r\n--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"notes.wav\"\r\n\r\n"
            b"these are meeting notes, not a recording\r\n--%s--\r\n" % (BOUNDARY, BOUNDARY))
    return head + b"-" * (BODY_BYTES - len(head) - len(tail)) + tail


def chunked(body, size):
    pieces = [b"%x\r\n%s\r\n" % (len(body[at:at + size]), body[at:at + size]) for at in range(0, len(body), size)]
    return b"".join(pieces) + b"0\r\n\r\n"


def cpu_seconds(pid):
    fields = Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def post(port, wire):
    """Sends the request whole, then reads the answer; the status line."""
    with socket.create_connection(("127.0.0.1", port), timeout=600) as connection:
        connection.sendall(b"POST /v1/audio/transcriptions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           b"Content-Type: multipart/form-data; boundary=" + BOUNDARY +
                           b"\r\nTransfer-Encoding: chunked\r\n\r\n" + wire)
        answer = b""
        while piece := connection.recv(65536):
            answer += piece
    return answer.split(b"\r\n", 1)[0].decode()


def measure(server, package, runs, chunk_bytes):
    body = form_body()
    wires = {"one chunk": chunked(body, len(body)), "%d-byte chunks" % chunk_bytes: chunked(body, chunk_bytes)}
    with idle_sense_server(server, package) as (process, port):
        post(port, wires["one chunk"])  # warm-up
        figures = {}
        for what, wire in wires.items():
            # The kernel counts CPU time in clock ticks: the mean over many requests resolves less.
            before = cpu_seconds(process.pid)
            statuses = {post(port, wire) for _ in range(runs)}
            figures[what] = ((cpu_seconds(process.pid) - before) / runs, len(wire), ", ".join(sorted(statuses)))
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--server", action="append", help="a program to measure (repeatable); default: the build's")
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--chunk-bytes", type=int, default=1)
    args = parser.parse_args()
    servers = [Path(server).resolve() for server in args.server or [Path(args.build) / "bin" / "mellorin_server"]]
    package = Path(args.build) / "server" / "models" / "sense_asr" / "packages" / "q8_0"

    print(machine_line())
    print("body: %d bytes of multipart form, chunked; mean of %d requests after one warm-up; CPU clock tick %.0f ms"
          % (BODY_BYTES, args.runs, 1000 / os.sysconf("SC_CLK_TCK")))
    for server in servers:
        figures = measure(server, package, args.runs, args.chunk_bytes)
        print("server: %s" % server)
        for what, (seconds, wire_bytes, status) in figures.items():
            print("  %-16s %9d bytes on the wire  server CPU %9.2f ms a request  (%s)"
                  % (what, wire_bytes, seconds * 1000, status))
        small, whole = (figures[what][0] for what in reversed(list(figures)))
        print("  small chunks / one chunk: %s" % ("%.1fx" % (small / whole) if whole > 0 else "one chunk under a tick"))


if __name__ == "__main__":
    main()
