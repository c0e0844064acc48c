"""Shared pieces of the end-to-end tests of the listening side: WAV bytes written by hand (so that a test
can declare what a header says independently of what follows it), a server started on a free loopback
port with a given model list, JSON and multipart requests, and the server's peak memory."""
import http.client
import json
import signal
import struct
import subprocess
import sys
import time
import uuid
from pathlib import Path

from loopback_http import free_port

ROOT = Path(__file__).resolve().parents[3]


def wav_header(rate, channels, data_bytes, bits=16, audio_format=1):
    """A 44-byte RIFF/WAVE header declaring `data_bytes` of data, whether or not they follow."""
    block = channels * bits // 8
    fmt = struct.pack("<HHIIHH", audio_format, channels, rate, rate * block, block, bits)
    riff_size = min(0xFFFFFFFF, 4 + 8 + len(fmt) + 8 + data_bytes)
    return (b"RIFF" + struct.pack("<I", riff_size) + b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt +
            b"data" + struct.pack("<I", data_bytes))


def wav_bytes(rate, channels, samples, bits=16):
    """A complete 16-bit WAV of the given interleaved integer samples."""
    data = struct.pack("<%dh" % len(samples), *samples)
    return wav_header(rate, channels, len(data), bits) + data


def sparse_wav(path, rate, seconds):
    """A 16 kHz mono 16-bit WAV whose data chunk declares `seconds` of audio, all of it present but made of
    holes: the file takes a few KB of disk whatever it claims."""
    data_bytes = rate * seconds * 2
    with open(path, "wb") as out:
        out.write(wav_header(rate, 1, data_bytes))
        out.truncate(44 + data_bytes)
    return path


def convert_silero(onnx, folder):
    """The published Silero ONNX file converted by our tool into the folder the Silero loader reads."""
    if not Path(onnx).is_file():
        sys.exit(f"{onnx} is missing: run scripts/setup")
    folder.mkdir(parents=True, exist_ok=True)
    subprocess.run(["/usr/bin/python3", str(ROOT / "tools/silero_vad/convert_onnx.py"), str(onnx),
                    str(folder / "silero_vad_16k.safetensors")], check=True, stdout=subprocess.DEVNULL)
    return folder


def request(port, method, path, body=None, headers=None, timeout=600):
    """One request; the body is JSON unless it is bytes. Status and the parsed (or raw) answer."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        if body is not None and not isinstance(body, bytes):
            body = json.dumps(body)
            headers = dict(headers or {}, **{"Content-Type": "application/json"})
        connection.request(method, path, body=body, headers=headers or {})
        answer = connection.getresponse()
        data = answer.read()
        try:
            return answer.status, json.loads(data)
        except ValueError:
            return answer.status, data
    finally:
        connection.close()


def multipart(port, fields, file_name, file_bytes):
    """An upload of `file_bytes` as the "file" part, after one part for each of `fields`."""
    parts = [(name, None, value.encode()) for name, value in fields.items()] + [("file", file_name, file_bytes)]
    return multipart_parts(port, parts)


def form_body(parts, boundary, closed=True):
    """A multipart body of (name, file name or None, bytes) parts, in that order. Without `closed`, the last
    part's data runs to the end of the body: no delimiter follows it."""
    body = b""
    for index, (name, file_name, data) in enumerate(parts):
        body += b"--%s\r\nContent-Disposition: form-data; name=\"%s\"" % (boundary, name.encode())
        if file_name is not None:
            body += b"; filename=\"%s\"\r\nContent-Type: application/octet-stream" % file_name.encode()
        body += b"\r\n\r\n" + data
        if closed or index + 1 < len(parts):
            body += b"\r\n"
    return body + b"--%s--\r\n" % boundary if closed else body


def multipart_body(parts):
    """The body of a form of (name, file name or None, bytes) parts, in that order, and its content type."""
    boundary = uuid.uuid4().hex.encode()
    return form_body(parts, boundary), "multipart/form-data; boundary=" + boundary.decode()


def multipart_parts(port, parts):
    """A form of (name, file name or None, bytes) parts, in that order, to the transcription route."""
    body, content_type = multipart_body(parts)
    return request(port, "POST", "/v1/audio/transcriptions", body, {"Content-Type": content_type})


def status_kib(process, field):
    """A memory line of /proc/<pid>/status in KiB: VmHWM (the peak resident size so far) or VmRSS."""
    for line in Path(f"/proc/{process.pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise AssertionError("no " + field + " line")


class Server:
    """mellorin_server with `models` on a free port, in `folder`, stopped (and checked) on leaving."""

    def __init__(self, binary, folder, models, threads=2, arguments=(), **settings):
        self.port = free_port()
        config = {"backend": "cpu", "host": "127.0.0.1", "port": self.port, "threads": threads, "lazy_load": True,
                  "models": models, **settings}
        (folder / "server.json").write_text(json.dumps(config))
        self.process = subprocess.Popen([binary, "--config", str(folder / "server.json"), "--no-ui", *arguments],
                                        cwd=folder,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                if request(self.port, "GET", "/health", timeout=5)[0] == 200:
                    return
            except OSError:
                time.sleep(0.1)
        self.process.kill()
        sys.exit("mellorin_server did not answer /health within 30 s:\n" + self.process.stdout.read().decode())

    def __enter__(self):
        return self

    def __exit__(self, kind, value, trace):
        self.process.send_signal(signal.SIGINT)
        output = self.process.communicate(timeout=120)[0].decode()
        if kind is None:
            assert self.process.returncode == 0, (self.process.returncode, output)
            assert "mellorin_server stopped" in output, output

    def post(self, path, body, timeout=600):
        return request(self.port, "POST", path, body, timeout=timeout)

    def peak_kib(self):
        return status_kib(self.process, "VmHWM")

    def resident_kib(self):
        return status_kib(self.process, "VmRSS")

    def reset_peak(self):
        """Sets the high-water mark back to the resident size (Linux 4.0+), so that the next peak read is
        that of what runs from now on."""
        Path(f"/proc/{self.process.pid}/clear_refs").write_text("5")
