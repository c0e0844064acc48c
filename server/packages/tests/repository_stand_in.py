"""A loopback HTTPS stand-in for the model repositories, for the package-manager tests.

It answers the two kinds of request the package manager makes, as the public hub does:
  GET /api/models/<repo>/tree/<revision>?recursive=true  -> [{"type", "path", "size", "lfs": {"oid", "size"}}]
  GET /<repo>/resolve/<revision>/<path>                   -> the file, with Range support (206)
and can misbehave on purpose: drop a connection half-way through a file (once or every time), send a file slowly,
stall a file or the listing until the stand-in stops, publish a wrong checksum, answer 403 for a gated
repository, or publish no listing at all (404), so that no size is known. It serves with a throw-away self-signed
certificate made by openssl; clients trust it through SSL_CERT_FILE.
"""
import hashlib
import http.server
import json
import os
import ssl
import subprocess
import threading
import time
import urllib.parse


class Repository:
    def __init__(self, files, revision="main", gated=False):
        self.files = dict(files)  # path -> bytes
        self.revision = revision
        self.gated = gated
        self.wrong_checksums = set()  # paths whose published sha256 is wrong
        self.drop_once = set()  # paths whose next download stops half-way
        self.drop_always = set()  # paths whose every download stops half-way
        self.listed = True  # False: the listing answers 404, as for a repository without one
        self.slow = set()  # paths sent in small blocks with pauses
        self.slow_pause = 0.02  # seconds between the blocks of a slow path
        self.stalled = set()  # paths sent up to their first small block, then held until the stand-in stops
        self.stall_listing = False  # the listing is held until the stand-in stops


class StandIn:
    def __init__(self, folder):
        self.repositories = {}
        self.requests = []  # (path, range header or None)
        self.lock = threading.Lock()
        self.released = threading.Event()  # ends every stall
        cert, key = os.path.join(folder, "stand-in.pem"), os.path.join(folder, "stand-in.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", key, "-out", cert], check=True, capture_output=True)
        self.certificate = cert
        handler = type("Handler", (_Handler,), {"stand_in": self})
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.server.daemon_threads = True
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.base = "https://127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def environment(self, base=None):
        """The variables that point the package manager at this stand-in."""
        env = dict(os.environ)
        env["MELLORIN_MODEL_REPOSITORY"] = base or self.base
        env["SSL_CERT_FILE"] = self.certificate
        return env

    def add(self, name, repository):
        self.repositories[name] = repository
        return repository

    def stop(self):
        self.released.set()
        self.server.shutdown()
        self.server.server_close()


class _Handler(http.server.BaseHTTPRequestHandler):
    stand_in = None
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", headers=None):
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def do_GET(self):
        stand_in = self.stand_in
        path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
        with stand_in.lock:
            stand_in.requests.append((path, self.headers.get("Range")))
        for name, repository in stand_in.repositories.items():
            listing = "/api/models/%s/tree/%s" % (name, repository.revision)
            prefix = "/%s/resolve/%s/" % (name, repository.revision)
            if path in (listing, prefix.rstrip("/")) or path.startswith(prefix):
                if repository.gated:
                    return self.answer(403, b'{"error":"gated"}')
                if path == listing:
                    return self.listing(repository) if repository.listed else self.answer(404, b"no listing")
                return self.file(repository, path[len(prefix):])
        return self.answer(404, b"not found")

    def listing(self, repository):
        if repository.stall_listing:
            self.stand_in.released.wait()
            return
        entries = []
        for name, data in repository.files.items():
            checksum = hashlib.sha256(data).hexdigest()
            if name in repository.wrong_checksums:
                checksum = hashlib.sha256(data + b"!").hexdigest()
            entries.append({"type": "file", "path": name, "size": len(data),
                            "lfs": {"oid": checksum, "size": len(data)}})
        self.answer(200, json.dumps(entries).encode(), {"Content-Type": "application/json"})

    def file(self, repository, name):
        data = repository.files.get(name)
        if data is None:
            return self.answer(404, b"no such file")
        start = 0
        requested = self.headers.get("Range")
        if requested and requested.startswith("bytes=") and requested.endswith("-"):
            start = int(requested[len("bytes="):-1])
            if start >= len(data):
                return self.answer(416, b"", {"Content-Range": "bytes */%d" % len(data)})
        body = data[start:]
        self.send_response(206 if start else 200)
        if start:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data)))
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        if name in repository.drop_once or name in repository.drop_always:
            repository.drop_once.discard(name)
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            self.connection.shutdown(2)  # the connection breaks mid-file
            return
        if name in repository.stalled:
            self.wfile.write(body[:16384])
            self.wfile.flush()
            self.stand_in.released.wait()
            return
        block = 16384 if name in repository.slow else len(body) or 1
        try:
            for offset in range(0, len(body), block):
                self.wfile.write(body[offset:offset + block])
                if name in repository.slow:
                    self.wfile.flush()
                    time.sleep(repository.slow_pause)
        except OSError:
            pass  # the client stopped reading (a cancelled download)
