#!/usr/bin/python3
"""The server's HTTP API end to end: starts the test server (mellorin_server with the test_echo family)
on a free loopback port with a generated configuration and speaks HTTP to it over plain sockets.

Usage: server_api_test.py <mellorin_test_server>
"""
import base64
import http.client
import json
import math
import os
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import wave

from loopback_http import exchange, free_port, raw_request

SERVER = None  # path of the executable, from the command line


def pcm16(values):
    return struct.pack("<%dh" % len(values), *values)


def write_wav(path, rate, channels, values):
    with wave.open(str(path), "wb") as out:
        out.setnchannels(channels)
        out.setsampwidth(2)
        out.setframerate(rate)
        out.writeframes(pcm16(values))


def ramp(count):
    return [((i * 37) % 2000) - 1000 for i in range(count)]


def echo_text(values, rate, channels, weight="-", load=None):
    """The test_echo family's transcript of these int16 values, without the load number."""
    text = "asr n=%d rate=%d ch=%d sum=%d weight=%s" % (len(values), rate, channels, sum(values), weight)
    return text if load is None else text + " load=%d" % load


def without_load(text):
    return text.rsplit(" load=", 1)[0]


def sse_events(body):
    """The JSON objects of an event stream and whether it ended with the [DONE] marker."""
    events, done = [], False
    for block in body.decode().split("\n\n"):
        if not block:
            continue
        assert block.startswith("data: "), block
        payload = block[len("data: "):]
        if payload == "[DONE]":
            done = True
        else:
            events.append(json.loads(payload))
    return events, done


def decode_chunked(raw):
    body, rest = b"", raw
    while True:
        line, rest = rest.split(b"\r\n", 1)
        size = int(line, 16)
        if size == 0:
            return body
        body, rest = body + rest[:size], rest[size + 2:]


def multipart(fields, boundary="XyZzY"):
    parts = []
    for name, filename, data in fields:
        disposition = 'form-data; name="%s"' % name
        if filename is not None:
            disposition += '; filename="%s"' % filename
        parts.append(b"--" + boundary.encode() + b"\r\nContent-Disposition: " + disposition.encode() +
                     b"\r\n\r\n" + data + b"\r\n")
    return b"".join(parts) + b"--" + boundary.encode() + b"--\r\n", "multipart/form-data; boundary=" + boundary


CONTRACT = {
    "schema_version": 1,
    "family": "test_echo",
    "display_name": "Test echo",
    "description": "Deterministic answers for the server tests.",
    "category": "tts",
    "status": "experimental",
    "tasks": ["asr", "tts", "vad"],
    "modes": ["offline", "streaming"],
    "languages": ["en"],
    "runtime": {"tags": ["cpu", "gguf"]},
    "capabilities": {"asr": ["segments"]},
    "options": {
        "request": [{"name": "reference_text", "type": "string", "required": False,
                     "description": "Words of the reference"}],
        "session": [],
        "load": [],
    },
    "packages": [{"id": "main", "display_name": "Main", "format": "gguf", "precision": "f32",
                  "target_directory": "models/echo", "files": ["model.gguf"], "default": True,
                  "download": {"kind": "local_snapshot", "path": "weights"}}],
    "dependencies": [],
    "ui": {"recommended_package": "main", "tags": ["TTS"], "docs": []},
    "sources": [{"format": "gguf", "roots": {"model": "$gguf"}, "tensors": {"weights": "model:"}}],
}


class RunGate:
    """A test_echo run held at a gate folder: it holds its model from the moment `wait_started` returns
    until `release`."""

    def __init__(self, folder):
        self.path = tempfile.mkdtemp(dir=folder)

    def option(self):
        return {"run_gate": self.path}

    def wait_started(self, limit_s=60):
        deadline = time.monotonic() + limit_s
        while not os.path.exists(os.path.join(self.path, "started")):
            if time.monotonic() > deadline:
                raise AssertionError("the held run never started")
            time.sleep(0.01)

    def release(self):
        open(os.path.join(self.path, "open"), "w").close()


class ServerProcess:
    """One running test server with its own folder, configuration and port."""

    def __init__(self, config, folder, extra_args=(), env=None, preexec_fn=None):
        self.folder = folder
        self.port = free_port()
        config_path = os.path.join(folder, "server.json")
        with open(config_path, "w") as out:
            json.dump(config, out)
        self.process = subprocess.Popen(
            [SERVER, "--config", config_path, "--port", str(self.port), "--host", "127.0.0.1"] + list(extra_args),
            cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, preexec_fn=preexec_fn)
        deadline = time.monotonic() + 20
        while True:
            try:
                if self.get("/health")[0] == 200:
                    return
            except OSError:
                pass
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("server did not start: " + self.process.stderr.read().decode())
            time.sleep(0.05)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        out, err = self.process.communicate(timeout=30)
        return self.process.returncode, out.decode(), err.decode()

    def request(self, method, path, body=None, headers=None):
        return exchange(self.port, method, path, body, headers, timeout=30)

    def get(self, path, headers=None):
        return self.request("GET", path, headers=headers)

    def post_json(self, path, payload, headers=None):
        body = payload if isinstance(payload, (bytes, str)) else json.dumps(payload)
        all_headers = {"Content-Type": "application/json"}
        all_headers.update(headers or {})
        return self.request("POST", path, body=body, headers=all_headers)

    def live(self, query, chunks, pause_s=0.0, finish=True):
        """POST chunks to the live endpoint with chunked coding; returns the decoded answer body."""
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        try:
            sock.sendall(("POST /v1/audio/transcriptions/live?%s HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n" % query).encode())
            for chunk in chunks:
                try:
                    sock.sendall(b"%x\r\n" % len(chunk) + chunk + b"\r\n")
                except OSError:
                    break
                time.sleep(pause_s)
            if finish:
                try:
                    sock.sendall(b"0\r\n\r\n")
                except OSError:
                    pass
            raw = b""
            while True:
                data = sock.recv(65536)
                if not data:
                    break
                raw += data
        finally:
            sock.close()
        head, body = raw.split(b"\r\n\r\n", 1)
        status = int(head.split(b" ")[1])
        return status, decode_chunked(body) if b"chunked" in head.lower() else body


def error_of(answer):
    return json.loads(answer[2])["error"]


class ApiServerTest(unittest.TestCase):
    """Model management off, CORS off, web studio off: the desktop application's server."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="mellorin-api-test-")
        folder = cls.folder
        os.makedirs(os.path.join(folder, "model_specs"))
        with open(os.path.join(folder, "model_specs", "test_echo.json"), "w") as out:
            json.dump(CONTRACT, out)
        model = os.path.join(folder, "echo")
        os.makedirs(os.path.join(model, "embeddings"))
        open(os.path.join(model, "embeddings", "bella.safetensors"), "w").close()
        broken = os.path.join(folder, "broken")
        os.makedirs(broken)
        open(os.path.join(broken, "fail_load"), "w").close()
        voices = os.path.join(folder, "voices")
        os.makedirs(voices)
        write_wav(os.path.join(voices, "alice.wav"), 16000, 1, ramp(160))
        write_wav(os.path.join(voices, "LOUD.WAV"), 16000, 1, ramp(10))
        with open(os.path.join(voices, "prompt_text"), "w") as out:
            out.write("bob|not alice\nalice |Hello there\n")
        cls.values = ramp(16000)
        cls.wav = os.path.join(folder, "speech.wav")
        write_wav(cls.wav, 16000, 1, cls.values)
        write_wav(os.path.join(folder, "stereo.wav"), 24000, 2, ramp(4800))

        def entry(model_id, task, mode, **extra):
            record = {"id": model_id, "path": model, "family": "test_echo", "task": task, "mode": mode,
                      "lazy": True}
            record.update(extra)
            return record

        config = {
            "ui": False, "ui_management": False, "backend": "cpu", "cors_origins": "",
            "voice_dir": voices,
            "live_ingest": {"idle_timeout_ms": 5000, "total_timeout_ms": 20000},
            "models": [
                entry("stt", "asr", "offline", default_request_options={"language": "en", "beam": "3"}),
                entry("stt_stream", "asr", "streaming", lazy=False,
                      live_ingest={"idle_timeout_ms": 600, "total_timeout_ms": 2500}),
                entry("tts", "tts", "offline", voice_presets={"alba": {"voice_id": "alba-id",
                                                                       "reference_text": "preset words"}}),
                entry("tts_stream", "tts", "streaming"),
                entry("vad", "vad", "offline"),
                entry("no_stream", "asr", "streaming", load_options={"offline_only": "1"}),
                entry("broken", "asr", "offline", path=broken),
                entry("quick", "asr", "offline", busy_timeout_ms=300),
                entry("offline_only", "asr", "offline", load_options={"offline_only": "1"}),
            ],
        }
        cls.server = ServerProcess(config, folder)

    @classmethod
    def tearDownClass(cls):
        code, _, err = cls.server.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)
        assert code == 0, err

    # Router, health, CORS and the origin guard.

    def test_health_and_router_matching(self):
        status, headers, body = self.server.get("/health?probe=1")
        self.assertEqual(status, 200)
        self.assertEqual(body, b'{"status":"ok","backend":"cpu","models":9,"ui":false,"ui_management":false}')
        for method, path in [("GET", "/health/"), ("GET", "/v1/audio"), ("POST", "/v1/tasks/run/")]:
            answer = self.server.request(method, path)
            self.assertEqual(answer[0], 404, (method, path))
            self.assertEqual(error_of(answer), {"message": "unknown endpoint: " + path, "type": "not_found"})
        # A known path with a method its route does not take (methods are case-sensitive; OPTIONS is a
        # preflight only with the web studio on or an allowed origin) names the methods it does take.
        for method, path, allowed in [
                ("POST", "/health", "GET"), ("get", "/health", "GET"), ("POST", "/", "GET"),
                ("GET", "/v1/ui/upload", "POST"), ("OPTIONS", "/health", "GET"),
                ("GET", "/v1/audio/transcriptions", "POST"), ("GET", "/v1/audio/speech", "POST"),
                ("PUT", "/v1/ui/models-root", "GET, POST")]:
            answer = self.server.request(method, path, body=b'{"model": "stt"}')
            self.assertEqual((answer[0], answer[1].get("allow")), (405, allowed), (method, path))
            self.assertEqual(error_of(answer), {
                "message": "method %s is not allowed on %s (allowed: %s)" % (method, path, allowed),
                "type": "invalid_request_error"})
        # The web studio's routes exist but are switched off, before any body is read.
        for method, path, status, message in [
                ("GET", "/", 404, "WebUI is disabled"),
                ("GET", "/v1/ui/models-root", 403, "UI model management is disabled"),
                ("POST", "/v1/ui/upload", 403, "UI uploads are disabled"),
                ("POST", "/v1/ui/models/install", 403, "UI model installation is disabled"),
                ("POST", "/v1/ui/browse-directories", 403, "UI directory browsing is disabled")]:
            answer = self.server.request(method, path, body=b"not json")
            self.assertEqual((answer[0], error_of(answer)["message"]), (status, message), path)
        status, headers, body = self.server.get("/favicon.ico")
        self.assertEqual((status, headers["content-type"], body), (204, "image/x-icon", b""))

    def test_foreign_origins_and_dns_names_are_refused_on_every_route(self):
        port = self.server.port
        refused = [
            {"Origin": "http://evil.example"},
            {"Host": "evil.example:%d" % port},
            {"Host": "rebind.attacker.test"},
            {"Origin": "http://127.0.0.1:%d" % (port + 1)},
        ]
        for headers in refused:
            for method, path in [("GET", "/health"), ("GET", "/v1/models"), ("POST", "/v1/tasks/run"),
                                 ("OPTIONS", "/x")]:
                answer = self.server.request(method, path, body=b"{}", headers=headers)
                self.assertEqual(answer[0], 403, (headers, path))
                self.assertEqual(error_of(answer)["type"], "forbidden")
        allowed = [
            {"Host": "localhost:%d" % port},
            {"Host": "127.0.0.1:%d" % port, "Origin": "http://127.0.0.1:%d" % port},
            {"Host": "[::1]:%d" % port},
        ]
        for headers in allowed:
            self.assertEqual(self.server.get("/health", headers=headers)[0], 200, headers)

    # Listings.

    def test_model_listing_reports_configuration_and_lazy_loading(self):
        data = json.loads(self.server.get("/v1/models")[2])
        self.assertEqual(data["object"], "list")
        by_id = {model["id"]: model for model in data["data"]}
        self.assertEqual(list(by_id)[:3], ["stt", "stt_stream", "tts"])
        self.assertEqual(list(by_id["stt_stream"]),
                         ["id", "object", "owned_by", "family", "task", "mode", "loaded", "path"])
        self.assertEqual((by_id["stt_stream"]["task"], by_id["stt_stream"]["mode"]), ("asr", "streaming"))
        self.assertTrue(by_id["stt_stream"]["loaded"])  # not lazy: loaded at start
        self.assertFalse(by_id["vad"]["loaded"])
        self.assertEqual(self.server.post_json("/v1/tasks/run", {"model": "vad", "audio": self.wav})[0], 200)
        by_id = {model["id"]: model for model in json.loads(self.server.get("/v1/models")[2])["data"]}
        self.assertTrue(by_id["vad"]["loaded"])

    def test_requests_racing_for_a_lazy_model_load_it_once(self):
        self.server.post_json("/v1/tasks/unload_models", {"model_ids": ["vad", "stt"]})
        texts = []

        def transcribe():
            texts.append(json.loads(self.server.post_json("/v1/audio/transcriptions",
                                                          {"model": "stt", "audio": self.wav})[2])["text"])

        racers = [threading.Thread(target=transcribe) for _ in range(3)]
        for racer in racers:
            racer.start()
        for racer in racers:
            racer.join()
        self.assertEqual(len(set(texts)), 1, texts)

    def test_voice_listing_merges_presets_embeddings_and_voice_folder(self):
        self.assertEqual(json.loads(self.server.get("/v1/audio/voices?model=tts")[2]),
                         {"voices": ["alba", "alice", "bella"]})
        self.assertEqual(json.loads(self.server.get("/v1/audio/voices")[2]), {"voices": ["alice"]})
        self.assertEqual(json.loads(self.server.get("/v1/audio/voices?model=nope")[2]), {"voices": ["alice"]})

    # Transcription.

    def test_json_transcription_answers_text_and_timing(self):
        status, _, body = self.server.post_json("/v1/audio/transcriptions", {"model": "stt", "audio": self.wav})
        self.assertEqual(status, 200)
        answer = json.loads(body)
        self.assertEqual(without_load(answer["text"]), echo_text(self.values, 16000, 1))
        self.assertEqual(list(answer["timing"]), ["wall_ms", "audio_duration_ms", "rtf"])
        self.assertEqual(answer["timing"]["audio_duration_ms"], 1000)
        # A relative path resolves against the working folder; "audio" wins over "file".
        status, _, body = self.server.post_json("/v1/audio/transcriptions",
                                                {"model": "stt", "audio_path": "stereo.wav", "file": "missing.wav"})
        self.assertEqual(status, 200)
        self.assertEqual(without_load(json.loads(body)["text"]), echo_text(ramp(4800), 24000, 2))

    def test_transcription_errors_have_their_messages(self):
        # Clients retry 5xx answers: only the server's own failures may be one.
        flac = os.path.join(self.folder, "take.wav")
        with open(flac, "wb") as out:
            out.write(b"fLaC\x00\x00\x00\x22" + bytes(64))
        cases = [
            ({"model": "stt", "audio": None, "file": self.wav}, 400,
             "transcription request requires audio, audio_path, or file path"),
            ({"model": "stt", "audio": "/nonexistent/x.wav"}, 400, "could not open WAV input: /nonexistent/x.wav"),
            ({"model": "stt", "audio": flac}, 400, "only WAV audio is accepted; this is FLAC audio"),
            ({"model": "nope", "audio": self.wav}, 404, "unknown model id: nope"),
            ({"audio": self.wav}, 400, "missing required json key: model"),
            ({"model": 7, "audio": self.wav}, 400, "json value is not a string"),
            ({"model": "stt", "audio": self.wav, "stream": "True"}, 400, "stream must be a boolean"),
            ({"model": "stt", "audio": self.wav, "stream": True}, 400,
             "transcription stream=true requires a model configured with mode=streaming"),
            ({"model": "stt", "audio": self.wav, "busy_timeout_ms": -1}, 400,
             "busy_timeout_ms must be >= 0 (0 means no client-side bound)"),
            ({"model": "no_stream", "audio": self.wav}, 500,
             "configured model does not provide streaming execution: no_stream"),
            ({"model": "broken", "audio": self.wav}, 500, "test_echo load failed: " + self.folder + "/broken"),
        ]
        for payload, status, message in cases:
            answer = self.server.post_json("/v1/audio/transcriptions", payload)
            self.assertEqual(answer[0], status, payload)
            kind = "server_error" if status == 500 else "invalid_request_error"
            self.assertEqual(error_of(answer), {"message": message, "type": kind}, payload)
        for body in [b"{", b"{} x", b"\xff"]:
            answer = self.server.post_json("/v1/audio/transcriptions", body)
            self.assertEqual((answer[0], error_of(answer)["type"]), (400, "invalid_request_error"), body)
        with open(self.wav, "rb") as source:
            broken_wav = source.read()[:30]
        for upload, message in [(broken_wav, None), (b"ID3\x04\x00" + bytes(40), "this is MP3 audio"),
                                (b"\xff\xfb\x90\x64" + bytes(40), "this is MP3 audio"),
                                (b"OggS\x00\x02" + bytes(40), "this is Ogg audio")]:
            body, content_type = multipart([("model", None, b"stt"), ("file", "a.wav", upload)])
            answer = self.server.request("POST", "/v1/audio/transcriptions", body, {"Content-Type": content_type})
            self.assertEqual(answer[0], 400, upload[:8])
            if message:
                self.assertEqual(error_of(answer)["message"], "only WAV audio is accepted; " + message)

    def test_audio_at_rates_outside_the_accepted_range_is_refused_on_every_path(self):
        for rate in (1, 999, 384001):
            path = os.path.join(self.folder, "rate_%d.wav" % rate)
            write_wav(path, rate, 1, ramp(1000))
            with open(path, "rb") as source:
                upload = source.read()
            message = "WAV sample rate must be between 1000 and 384000 Hz: %d" % rate
            body, content_type = multipart([("model", None, b"stt"), ("file", "a.wav", upload)])
            answers = [
                self.server.post_json("/v1/audio/transcriptions", {"model": "stt", "audio": path}),
                self.server.post_json("/v1/audio/transcriptions", {"model": "stt_stream", "audio": path,
                                                                   "stream": True}),
                self.server.request("POST", "/v1/audio/transcriptions", body, {"Content-Type": content_type}),
                self.server.post_json("/v1/tasks/run", {"model": "stt", "audio": path}),
                self.server.post_json("/v1/tasks/stream", {"model": "stt_stream", "audio": path}),
                self.server.post_json("/v1/tasks/run", {"model": "tts", "text": "hi", "voice_ref": path}),
            ]
            for answer in answers:
                self.assertEqual((answer[0], error_of(answer)), (400, {"message": message,
                                                                       "type": "invalid_request_error"}))
        path = os.path.join(self.folder, "rate_1000.wav")
        write_wav(path, 1000, 1, ramp(100))
        self.assertEqual(self.server.post_json("/v1/audio/transcriptions", {"model": "stt", "audio": path})[0], 200)

    def test_streamed_transcription_sends_deltas_then_done(self):
        status, headers, body = self.server.post_json("/v1/audio/transcriptions",
                                                      {"model": "stt_stream", "audio": self.wav, "stream": True})
        self.assertEqual((status, headers["content-type"], headers["x-accel-buffering"]),
                         (200, "text/event-stream; charset=utf-8", "no"))
        events, done = sse_events(body)
        self.assertTrue(done)
        deltas = [event["delta"] for event in events[:-1]]
        self.assertEqual(deltas, ["c%d" % k for k in range(1, 33)])  # 16000 values in chunks of 512
        self.assertEqual(events[-1]["type"], "transcript.text.done")
        self.assertEqual(without_load(events[-1]["text"]), echo_text(self.values, 16000, 1))
        self.assertEqual(list(events[-1]["timing"]), ["ttft_ms"])
        # Without "stream" a streaming model answers one JSON object.
        answer = json.loads(self.server.post_json("/v1/audio/transcriptions",
                                                  {"model": "stt_stream", "audio": self.wav})[2])
        self.assertEqual(without_load(answer["text"]), echo_text(self.values, 16000, 1))

    def test_multipart_uploads(self):
        with open(self.wav, "rb") as source:
            wav_bytes = source.read()
        cases = [
            ([("model", None, b"stt"), ("file", "clip.WAV", wav_bytes), ("busy_timeout_ms", None, b"250")],
             200, None),
            ([("model", None, b"stt"), ("file", None, wav_bytes)], 200, None),
            ([("model", None, b"stt"), ("file", "clip.mp3", wav_bytes)], 400,
             "only WAV audio uploads are currently supported for transcription; MP3 support is planned"),
            ([("model", None, b"stt")], 400, "multipart transcription request requires a non-empty 'file' field"),
            ([("file", "a.wav", wav_bytes)], 400, "multipart transcription request requires a 'model' field"),
            ([("model", None, b"nope"), ("file", "a.wav", wav_bytes)], 404, "unknown model id: nope"),
            ([("model", None, b"stt"), ("file", "a.wav", wav_bytes), ("stream", None, b"yes")], 400,
             "multipart transcription stream field must be true or false"),
            ([("model", None, b"stt"), ("file", "a.wav", wav_bytes), ("busy_timeout_ms", None, b"x")], 400,
             "multipart busy_timeout_ms field must be an integer"),
            ([("model", None, b"stt"), ("file", "a.wav", wav_bytes), ("busy_timeout_ms", None, b"250ms")], 400,
             "multipart busy_timeout_ms field must be an integer"),
            ([("model", None, b"stt"), ("file", "a.wav", wav_bytes), ("busy_timeout_ms", None, b"-1")], 400,
             "busy_timeout_ms must be >= 0 (0 means no client-side bound)"),
        ]
        for fields, status, message in cases:
            body, content_type = multipart(fields)
            answer = self.server.request("POST", "/v1/audio/transcriptions", body, {"Content-Type": content_type})
            self.assertEqual(answer[0], status, fields[-1][:2])
            if message:
                self.assertEqual(error_of(answer)["message"], message)
            else:
                self.assertEqual(without_load(json.loads(answer[2])["text"]), echo_text(self.values, 16000, 1))
        body, content_type = multipart([("model", None, b"stt_stream"), ("file", "a.wav", wav_bytes),
                                        ("stream", None, b"True")])
        status, _, streamed = self.server.request("POST", "/v1/audio/transcriptions", body,
                                                  {"Content-Type": content_type})
        events, done = sse_events(streamed)
        self.assertTrue(done)
        self.assertEqual(events[-1]["type"], "transcript.text.done")

    # Live transcription.

    def test_live_pcm_gives_the_same_transcript_in_any_chunking(self):
        data = pcm16(self.values)
        small = [data[i:i + 999] for i in range(0, len(data), 999)]
        status, body = self.server.live("model=stt_stream&language=en", small)
        self.assertEqual(status, 200)
        events, done = sse_events(body)
        self.assertTrue(done)
        self.assertEqual(events[-1]["type"], "transcript.text.done")
        self.assertEqual(without_load(events[-1]["text"]), echo_text(self.values, 16000, 1))
        self.assertGreater(len(events), 1)
        status, body = self.server.live("model=stt_stream&sample_format=f32le",
                                        [struct.pack("<%df" % len(self.values), *[v / 32768 for v in self.values])])
        events, done = sse_events(body)
        self.assertEqual(without_load(events[-1]["text"]), echo_text(self.values, 16000, 1))
        # A trailing partial frame is dropped.
        status, body = self.server.live("model=stt_stream&channels=2", [pcm16([1, 2, 3, 4, 5])])
        self.assertEqual(without_load(sse_events(body)[0][-1]["text"]), echo_text([1, 2, 3, 4], 16000, 2))

    def test_live_parameter_faults_are_answered_4xx(self):
        cases = [
            ("", "live transcription requires a 'model' query parameter"),
            ("model=stt", "live transcription requires a model configured with mode=streaming: stt"),
            ("model=stt_stream&sample_rate=999", "live transcription sample_rate must be between 1000 and 384000"),
            ("model=stt_stream&sample_rate=16000x", "live transcription sample_rate must be an integer"),
            ("model=stt_stream&channels=0", "live transcription channels must be between 1 and 16"),
            ("model=stt_stream&sample_format=S16LE",
             "unsupported raw PCM sample format 'S16LE' (expected s16le or f32le)"),
        ]
        for query, message in cases:
            status, body = self.server.live(query, [b"\0\0"])
            self.assertEqual(status, 400, query)
            self.assertEqual(json.loads(body)["error"], {"message": message, "type": "invalid_request_error"})
        status, body = self.server.live("model=nope", [b"\0\0"])
        self.assertEqual((status, json.loads(body)["error"]),
                         (404, {"message": "unknown model id: nope", "type": "invalid_request_error"}))
        answer = self.server.request("POST", "/v1/audio/transcriptions/live?model=stt_stream", b"\0\0")
        self.assertEqual(answer[0], 400)
        self.assertEqual(error_of(answer)["message"],
                         "live transcription requires an incrementally delivered body (Transfer-Encoding: chunked)")

    def test_live_idle_and_total_deadlines_end_the_stream_with_an_error_event(self):
        # The model's own limits: 600 ms idle, 2500 ms total.
        status, body = self.server.live("model=stt_stream", [b"\0\0" * 100], pause_s=1.2, finish=False)
        events, done = sse_events(body)
        self.assertFalse(done)
        self.assertEqual(events[-1], {"type": "error", "error": {
            "message": "live request body stalled: no data within the idle timeout"}})
        status, body = self.server.live("model=stt_stream", [b"\0\0" * 10] * 20, pause_s=0.2)
        events, done = sse_events(body)
        self.assertFalse(done)
        self.assertEqual(events[-1]["error"]["message"], "live request body exceeded its total deadline")
        status, body = self.server.live("model=stt_stream", [])
        self.assertEqual(without_load(sse_events(body)[0][-1]["text"]), echo_text([], 16000, 1))

    # Busy guard.

    def test_busy_model_answers_503_offline_and_an_error_event_in_streams(self):
        def hold(model, gate):
            self.server.post_json("/v1/tasks/run", {"model": model, "audio": self.wav, "options": gate.option()})

        gate = RunGate(self.folder)
        holder = threading.Thread(target=hold, args=("stt", gate))
        holder.start()
        try:
            gate.wait_started()
            # The holder has run less than the bound: the request waits the bound out.
            answer = self.server.post_json("/v1/audio/transcriptions",
                                           {"model": "stt", "audio": self.wav, "busy_timeout_ms": 1000})
            self.assertEqual(answer[0], 503)
            self.assertEqual(error_of(answer), {
                "message": "model 'stt' is busy: timed out after 1000 ms waiting for the inference lock",
                "type": "server_busy"})
            # The holder has run longer than the bound: refused at once.
            answer = self.server.post_json("/v1/tasks/run", {"model": "stt", "busy_timeout_ms": 100})
            self.assertIn("current inference has run", error_of(answer)["message"])
            self.assertEqual(answer[0], 503)
        finally:
            gate.release()
            holder.join()
        self.assertEqual(self.server.post_json("/v1/audio/transcriptions", {"model": "stt", "audio": self.wav})[0],
                         200)

        gate = RunGate(self.folder)
        holder = threading.Thread(target=hold, args=("stt_stream", gate))
        holder.start()
        try:
            gate.wait_started()
            status, _, body = self.server.post_json("/v1/audio/transcriptions", {
                "model": "stt_stream", "audio": self.wav, "stream": True, "busy_timeout_ms": 1000})
        finally:
            gate.release()
            holder.join()
        self.assertEqual(status, 200)
        events, done = sse_events(body)
        self.assertFalse(done)
        self.assertEqual(events, [{"type": "error", "error": {
            "message": "model 'stt_stream' is busy: timed out after 1000 ms waiting for the inference lock"}}])

    def test_a_stream_whose_client_hangs_up_is_fed_no_further_chunk(self):
        """The client leaves while its run is held at the gate: once let go, the run ends before its first
        chunk on every route that feeds a stream from a recording, the event stream included (whose answer
        is written after the handler has returned)."""
        routes = [
            ("/v1/audio/transcriptions", {}),
            ("/v1/audio/transcriptions", {"stream": True}),
            ("/v1/tasks/run", {}),
            ("/v1/tasks/stream", {}),
        ]
        for route, extra in routes:
            gate = RunGate(self.folder)
            marks = tempfile.mkdtemp(dir=self.folder)
            payload = json.dumps(dict({"model": "stt_stream", "audio": self.wav,
                                       "options": dict(gate.option(), chunk_marks=marks)}, **extra)).encode()
            client = socket.create_connection(("127.0.0.1", self.server.port), timeout=30)
            try:
                client.sendall(raw_request(route, payload))
                gate.wait_started()
            finally:
                client.close()
            gate.release()
            # Without a bound, this waits for the run that held the model to end.
            self.assertEqual(self.server.post_json("/v1/tasks/run", {"model": "stt_stream", "audio": self.wav})[0],
                             200)
            with self.subTest(route=route, **extra):
                self.assertEqual(sorted(os.listdir(marks)), [])

    def test_a_request_whose_client_left_while_it_waited_for_the_model_never_runs(self):
        """The model is held at a gate while a second request waits for it, and that request's client leaves:
        once the model is free, the waiting run does not start. Its own gate is open beforehand, so a run that
        started would pass it at once and leave its mark."""
        cases = [
            ("stt", "/v1/audio/transcriptions", {}),
            ("stt_stream", "/v1/tasks/run", {}),
            ("stt_stream", "/v1/audio/transcriptions", {"stream": True}),
        ]
        for model, route, extra in cases:
            holder_gate, waiter_gate = RunGate(self.folder), RunGate(self.folder)
            waiter_gate.release()
            holder = threading.Thread(target=lambda: self.server.post_json(
                "/v1/tasks/run", {"model": model, "audio": self.wav, "options": holder_gate.option()}))
            holder.start()
            try:
                holder_gate.wait_started()
                payload = json.dumps(dict({"model": model, "audio": self.wav, "options": waiter_gate.option()},
                                          **extra)).encode()
                client = socket.create_connection(("127.0.0.1", self.server.port), timeout=30)
                client.sendall(raw_request(route, payload))
                time.sleep(0.3)  # the request is read and waits for the model
                client.close()
            finally:
                holder_gate.release()
                holder.join()
            # Without a bound, this waits for the model; the waiting run, had it started, is let a moment more.
            self.assertEqual(self.server.post_json("/v1/tasks/run", {"model": model, "audio": self.wav})[0], 200)
            time.sleep(0.3)
            with self.subTest(model=model, route=route, **extra):
                self.assertFalse(os.path.exists(os.path.join(waiter_gate.path, "started")))

    def test_model_bound_applies_without_request_bound(self):
        gate = RunGate(self.folder)
        holder = threading.Thread(target=lambda: self.server.post_json(
            "/v1/tasks/run", {"model": "quick", "audio": self.wav, "options": gate.option()}))
        holder.start()
        try:
            gate.wait_started()
            answer = self.server.post_json("/v1/tasks/run", {"model": "quick", "audio": self.wav})
        finally:
            gate.release()
            holder.join()
        self.assertEqual(answer[0], 503)
        self.assertEqual(error_of(answer)["type"], "server_busy")

    # Speech.

    def test_speech_answers_wav_with_timing_headers_or_json(self):
        status, headers, body = self.server.post_json("/v1/audio/speech",
                                                      {"model": "tts", "input": "hello", "speaking_rate": 2})
        self.assertEqual((status, headers["content-type"]), (200, "audio/wav"))
        self.assertEqual(body[:4] + body[8:16], b"RIFFWAVEfmt ")
        self.assertEqual(struct.unpack("<I", body[40:44])[0], 5 * 240 * 2)
        self.assertEqual(headers["x-mellorin-audio-duration-ms"], "50.000000")
        for name in ["x-mellorin-wall-ms", "x-mellorin-rtf"]:
            self.assertRegex(headers[name], r"^\d+\.\d{6}$")
        for response_format in ["json", "b64_json"]:
            answer = json.loads(self.server.post_json("/v1/audio/speech", {
                "model": "tts", "input": "hello", "response_format": response_format})[2])
            self.assertEqual(list(answer), ["audio", "format", "timing"])
            self.assertEqual(base64.b64decode(answer["audio"]), body)
            self.assertEqual(answer["format"], "wav")
        answer = self.server.post_json("/v1/audio/speech", {"model": "tts", "input": "hello",
                                                            "response_format": "pcm"})
        self.assertEqual(answer[2], body)
        answer = self.server.post_json("/v1/audio/speech", {"model": "tts", "input": "hi",
                                                            "options": {"named_outputs": "2"}})
        self.assertEqual(error_of(answer)["message"], "model result did not contain exactly one audio output")
        answer = self.server.post_json("/v1/audio/speech", {"model": "tts_stream", "input": "hello"})
        self.assertEqual((answer[0], answer[1]["content-type"]), (200, "audio/wav"))

    def test_speech_streams_as_events_or_raw_pcm(self):
        status, headers, body = self.server.post_json("/v1/audio/speech", {
            "model": "tts_stream", "input": "one two three", "stream_format": None})
        events, done = sse_events(body)
        self.assertTrue(done)
        self.assertEqual([event["type"] for event in events], ["speech.audio.delta"] * 3 + ["speech.audio.done"])
        self.assertEqual(len(base64.b64decode(events[1]["audio"])), 3 * 240 * 2)
        self.assertEqual(list(events[-1]["timing"]), ["ttft_ms"])
        status, headers, raw = self.server.post_json("/v1/audio/speech", {
            "model": "tts_stream", "input": "one two three", "stream": True, "stream_format": "audio"})
        self.assertEqual(headers["content-type"], "application/octet-stream")
        self.assertEqual(raw, b"".join(base64.b64decode(event["audio"]) for event in events[:3]))
        # A model served offline has no audio before the whole text is spoken: both stream forms are refused.
        for extra in [{"stream": True}, {"stream_format": "audio"}, {"stream": True, "response_format": "wav"}]:
            answer = self.server.post_json("/v1/audio/speech", {"model": "tts", "input": "one two three", **extra})
            self.assertEqual((answer[0], error_of(answer)["message"]),
                             (400, "speech streaming requires a model configured with mode=streaming"), extra)
        cases = [
            ({"model": "tts_stream", "input": "x", "stream": True, "response_format": "wav"},
             "streaming speech currently supports response_format=pcm"),
            ({"model": "tts_stream", "input": "x", "stream_format": "ws"},
             "streaming speech stream_format must be sse or audio"),
            ({"model": "tts"}, "missing required json key: input"),
            ({"model": "tts", "input": 1}, "json value is not a string"),
            ({"model": "tts", "input": "x", "voice_ref": {"type": "url"}},
             'voice_ref type must be "path" or "base64"'),
            ({"model": "tts", "input": "x", "voice_ref": 3},
             'voice_ref must be a path string or an object with type "path" or "base64"'),
            ({"model": "tts", "input": "x", "voice_ref": {"type": "base64", "data": "QQ-"}},
             "malformed base64 payload: invalid character"),
            ({"model": "tts", "input": "x", "voice_ref": {"type": "base64", "data": "A" * 6994605}},
             "voice_ref base64 data exceeds the 5 MiB limit"),
        ]
        for payload, message in cases:
            answer = self.server.post_json("/v1/audio/speech", payload)
            self.assertEqual((answer[0], error_of(answer)), (400, {"message": message,
                                                                   "type": "invalid_request_error"}), payload)
        answer = self.server.post_json("/v1/audio/speech", {"model": "nope", "input": "x"})
        self.assertEqual((answer[0], error_of(answer)), (404, {"message": "unknown model id: nope",
                                                               "type": "invalid_request_error"}))
        status, _, body = self.server.post_json("/v1/audio/speech", {
            "model": "tts_stream", "input": "", "stream": True})
        self.assertEqual(sse_events(body), ([{"type": "error", "error": {
            "message": "streaming speech model produced no audio delta events"}}], False))

    def test_speech_accepts_presets_voice_files_and_base64_references(self):
        with open(os.path.join(self.folder, "voices", "alice.wav"), "rb") as source:
            encoded = "data:audio/wav;base64," + base64.b64encode(source.read()).decode()
        for payload in [
            {"voice": "alba"},
            {"voice": "alice"},
            {"voice": "../voices/alice"},
            {"voice": "alice", "voice_ref": "voices/alice.wav", "reference_text": "words"},
            {"voice_ref": {"type": "base64", "data": encoded}},
            {"voice_ref": {"type": "path", "path": os.path.join(self.folder, "voices", "alice.wav")}},
        ]:
            payload.update({"model": "tts", "input": "hey"})
            self.assertEqual(self.server.post_json("/v1/audio/speech", payload)[0], 200, payload)

    def test_an_unknown_voice_is_refused_with_the_voices_the_model_has(self):
        answer = self.server.post_json("/v1/audio/speech", {"model": "tts", "input": "hey", "voice": "nobody"})
        listed = json.loads(self.server.get("/v1/audio/voices?model=tts")[2])["voices"]
        self.assertEqual(listed, ["alba", "alice", "bella"])
        self.assertEqual((answer[0], error_of(answer)), (400, {
            "message": "test_echo voice not found: nobody; the voices of model 'tts' are: alba, alice, bella",
            "type": "invalid_request_error"}))

    # The model a route runs.

    def test_a_model_of_another_task_is_refused_by_every_route_before_it_runs(self):
        # The model's own task and the route's, whatever else the request holds; a missing file or an
        # offline model's streaming refusal would otherwise speak about the wrong thing.
        with open(self.wav, "rb") as source:
            upload, content_type = multipart([("model", None, b"tts"), ("file", "a.wav", source.read())])
        speech = "/v1/audio/speech needs task tts, clon or vdes"
        transcription = "/v1/audio/transcriptions needs task asr"
        cases = [
            (lambda: self.server.post_json("/v1/audio/speech", {"model": "stt", "input": "hi"}),
             "model 'stt' has task asr, but " + speech),
            (lambda: self.server.post_json("/v1/audio/speech", {"model": "vad", "input": "hi", "voice": "alice"}),
             "model 'vad' has task vad, but " + speech),
            (lambda: self.server.post_json("/v1/audio/speech", {"model": "stt_stream", "input": "hi",
                                                                "stream": True}),
             "model 'stt_stream' has task asr, but " + speech),
            (lambda: self.server.post_json("/v1/audio/transcriptions", {"model": "tts", "audio": self.wav}),
             "model 'tts' has task tts, but " + transcription),
            (lambda: self.server.post_json("/v1/audio/transcriptions", {"model": "vad", "audio": "/nonexistent.wav"}),
             "model 'vad' has task vad, but " + transcription),
            (lambda: self.server.post_json("/v1/audio/transcriptions", {"model": "tts_stream", "audio": self.wav,
                                                                        "stream": True}),
             "model 'tts_stream' has task tts, but " + transcription),
            (lambda: self.server.request("POST", "/v1/audio/transcriptions", upload, {"Content-Type": content_type}),
             "model 'tts' has task tts, but " + transcription),
            (lambda: self.server.live("model=tts_stream", [b"\0\0"]),
             "model 'tts_stream' has task tts, but /v1/audio/transcriptions/live needs task asr"),
        ]
        for send, message in cases:
            answer = send()
            status, body = answer[0], answer[-1]
            self.assertEqual((status, json.loads(body)["error"]), (400, {"message": message,
                                                                        "type": "invalid_request_error"}))
        # Refused before the model is touched: this one would fail its load.
        answer = self.server.post_json("/v1/audio/speech", {"model": "broken", "input": "hi"})
        self.assertEqual((answer[0], error_of(answer)["message"]), (400, "model 'broken' has task asr, but " + speech))

    # Task endpoints.

    def test_task_run_answers_the_generic_result(self):
        answer = json.loads(self.server.post_json("/v1/tasks/run", {
            "model": "stt", "request": {"audio": "speech.wav", "language": "de"}, "text": "ignored"})[2])
        self.assertEqual(list(answer), ["text", "language", "words", "timing"])
        self.assertEqual(answer["language"], "de")
        self.assertEqual(answer["words"], [{"word": "asr", "start_sample": 0, "end_sample": 16000,
                                            "confidence": 0.75}])
        self.assertEqual(list(answer["timing"]), ["wall_ms"])
        answer = json.loads(self.server.post_json("/v1/tasks/run", {"model": "tts", "text": "abc"})[2])
        self.assertEqual((answer["sample_rate"], answer["channels"]), (24000, 1))
        self.assertEqual(list(answer["timing"]), ["wall_ms", "audio_duration_ms", "rtf"])
        answer = json.loads(self.server.post_json("/v1/tasks/run", {
            "model": "tts", "text": "abc", "options": {"named_outputs": "2"}})[2])
        self.assertEqual([output["id"] for output in answer["named_audio_outputs"]], ["left", "right"])
        self.assertEqual(list(answer["timing"]), ["wall_ms"])
        answer = json.loads(self.server.post_json("/v1/tasks/run", {"model": "vad", "audio": self.wav})[2])
        self.assertEqual(answer["artifacts"], [{"id": "vad", "kind": "vad_state", "payload": "AQID",
                                                "meta": {"frames": "1"}}])
        self.assertEqual(answer["segments"], [{"start_sample": 0, "end_sample": 16000, "confidence": 0.5}])
        cases = [
            ({"model": "stt", "options": {"seed": "42.0"}, "seed": 42}, 400,
             "conflicting request option value for seed"),
            ({"model": "stt", "speaking_rate": "1.2"}, 400, "json value is not a number"),
            ({"model": "stt", "options": []}, 400, "json value is not an object"),
            ({"model": "stt", "busy_timeout_ms": 1.5}, 400, "busy_timeout_ms must be an integer"),
            ({"model": "stt", "busy_timeout_ms": "100"}, 400, "busy_timeout_ms must be an integer"),
            ({"model": "nope"}, 404, "unknown model id: nope"),
            ({"model": "stt", "options": {"fail": "run"}}, 500, "test_echo run failed"),
        ]
        for payload, status, message in cases:
            answer = self.server.post_json("/v1/tasks/run", payload)
            self.assertEqual((answer[0], error_of(answer)["message"]), (status, message), payload)

    def test_task_stream_collects_events_and_the_result(self):
        answer = json.loads(self.server.post_json("/v1/tasks/stream", {"model": "tts_stream", "text": "a bb"})[2])
        self.assertEqual([list(event) for event in answer["events"]], [["audio", "is_final"]] * 2)
        self.assertEqual([event["is_final"] for event in answer["events"]], [False, True])
        self.assertEqual(list(answer["result"]), ["audio", "sample_rate", "channels", "timing"])
        self.assertEqual(list(answer["result"]["timing"]), ["ttft_ms"])
        answer = json.loads(self.server.post_json("/v1/tasks/stream", {"model": "stt", "audio": self.wav})[2])
        self.assertEqual(answer["events"][0], {"partial_text": {"text": "c1", "language": ""}, "is_final": False})
        answer = self.server.post_json("/v1/tasks/stream", {"model": "stt_stream"})
        self.assertEqual(error_of(answer)["message"],
                         "streaming audio input mode requires samples in audio_input, or an AudioChunkStream for a "
                         "live source")
        answer = self.server.post_json("/v1/tasks/stream", {"model": "vad", "audio": self.wav})
        self.assertEqual(answer[0], 200)
        # A model configured offline whose session cannot stream: the request asked the wrong model.
        answer = self.server.post_json("/v1/tasks/stream", {"model": "offline_only", "audio": self.wav})
        self.assertEqual((answer[0], error_of(answer)["message"]),
                         (400, "configured model does not provide streaming execution: offline_only"))

    # Loading and unloading.

    def test_management_endpoints_are_refused_and_bulk_unloads_work(self):
        for path in ["/v1/models/load", "/v1/models/unload"]:
            answer = self.server.post_json(path, {"id": "x"})
            self.assertEqual((answer[0], error_of(answer)),
                             (403, {"message": "dynamic model management is disabled", "type": "forbidden"}))
        self.server.post_json("/v1/tasks/run", {"model": "vad", "audio": self.wav})
        answer = json.loads(self.server.post_json("/v1/tasks/unload_models",
                                                  {"model_ids": ["vad", "vad", "nope", "tts_stream"]})[2])
        self.assertEqual(answer, {"unloaded": ["vad"], "not_found": ["nope"]})
        for payload, message in [({}, "request requires a 'model_ids' string array"),
                                 ({"model_ids": "vad"}, "request requires a 'model_ids' string array"),
                                 ({"model_ids": ["stt", 1]}, "each element of 'model_ids' must be a string")]:
            answer = self.server.post_json("/v1/tasks/unload_models", payload)
            self.assertEqual((answer[0], error_of(answer)["message"]), (400, message))
        answer = json.loads(self.server.post_json("/v1/tasks/unload_all_models", b"")[2])
        self.assertIn("stt_stream", answer["unloaded"])
        self.assertFalse(any(model["loaded"] for model in json.loads(self.server.get("/v1/models")[2])["data"]))
        # The next request loads the model again.
        status, _, body = self.server.post_json("/v1/audio/transcriptions", {"model": "stt_stream",
                                                                            "audio": self.wav})
        self.assertEqual(status, 200)


class ManagedServerTest(unittest.TestCase):
    """Model management on and CORS "*": the web studio's server."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="mellorin-managed-test-")
        cls.model = os.path.join(cls.folder, "echo")
        os.makedirs(cls.model)
        cls.wav = os.path.join(cls.folder, "speech.wav")
        write_wav(cls.wav, 16000, 1, ramp(1600))
        config = {"ui_management": True, "backend": "cpu", "cors_origins": "*",
                  "models": [{"id": "stt", "path": cls.model, "family": "test_echo", "task": "asr",
                              "mode": "offline", "lazy": True}]}
        cls.temp = os.path.join(cls.folder, "tmp")
        os.makedirs(cls.temp)
        cls.server = ServerProcess(config, cls.folder, env=dict(os.environ, TMPDIR=cls.temp))

    @classmethod
    def tearDownClass(cls):
        code, _, err = cls.server.stop()
        leftovers = os.listdir(cls.temp)
        shutil.rmtree(cls.folder, ignore_errors=True)
        assert code == 0, err
        assert "native WebUI model root: " in err
        assert leftovers == [], "the upload folder outlived the server"

    def run_text(self, model_id):
        answer = self.server.post_json("/v1/tasks/run", {"model": model_id, "audio": self.wav})
        self.assertEqual(answer[0], 200, answer[2])
        return json.loads(answer[2])["text"]

    def test_preflight_and_cors_header(self):
        origin = "http://Page.Example:1234"
        status, headers, body = self.server.request("OPTIONS", "/anything", headers={"Origin": origin})
        self.assertEqual(status, 204)
        self.assertEqual((headers["access-control-allow-origin"], headers["access-control-allow-headers"],
                          headers["access-control-allow-methods"]), (origin, "*", "GET, POST"))
        self.assertEqual(self.server.get("/health", {"Origin": origin})[1]["access-control-allow-origin"], origin)
        answer = self.server.get("/nowhere", {"Origin": origin})
        self.assertEqual((answer[0], answer[1]["access-control-allow-origin"]), (404, origin))
        self.assertNotIn("access-control-allow-origin", self.server.get("/health")[1])
        # A client mistake is the router's answer and carries the header; a failure that ends the request
        # past the router does not.
        answer = self.server.post_json("/v1/tasks/run", {"model": "nope"}, {"Origin": origin})
        self.assertEqual((answer[0], answer[1]["access-control-allow-origin"]), (404, origin))
        answer = self.server.post_json("/v1/tasks/run", {"model": "stt", "audio": self.wav,
                                                         "options": {"fail": "run"}}, {"Origin": origin})
        self.assertEqual(answer[0], 500)
        self.assertNotIn("access-control-allow-origin", answer[1])
        self.assertEqual(self.server.get("/health", {"Host": "evil.example", "Origin": origin})[0], 403)

    def test_demo_voices_are_written_into_a_private_upload_folder_and_listed(self):
        voices = json.loads(self.server.get("/v1/audio/voices?model=none")[2])["voices"]
        self.assertEqual(voices, ["demo_1_man", "demo_2_man", "demo_3_woman", "demo_4_woman"])
        [upload] = [name for name in os.listdir(self.temp) if name.startswith("mellorin-ui-")]
        self.assertTrue(upload.startswith("mellorin-ui-"))
        self.assertEqual(os.stat(os.path.join(self.temp, upload)).st_mode & 0o777, 0o700)
        folder = os.path.join(self.temp, upload, "demo_voices")
        self.assertEqual(sorted(os.listdir(folder)), ["demo_1_man.wav", "demo_2_man.wav", "demo_3_woman.wav",
                                                      "demo_4_woman.wav", "prompt_text"])
        with wave.open(os.path.join(folder, "demo_3_woman.wav")) as clip:
            self.assertEqual((clip.getframerate(), clip.getnchannels(), clip.getsampwidth()), (48000, 2, 2))
        with open(os.path.join(folder, "prompt_text"), encoding="utf-8") as prompts:
            lines = prompts.read().splitlines()
        self.assertEqual([line.split("|")[0] for line in lines], voices)

    def test_load_reload_and_unload(self):
        load = {"id": "dyn", "path": self.model, "family": "test_echo", "task": "asr", "mode": "offline"}
        answer = self.server.post_json("/v1/models/load", load)
        self.assertEqual(answer[2], b'{"id":"dyn","loaded":true,"reconfigured":false}')
        first = self.run_text("dyn")
        # The same configuration again keeps the loaded model.
        self.assertEqual(json.loads(self.server.post_json("/v1/models/load", load)[2])["reconfigured"], False)
        self.assertEqual(self.run_text("dyn"), first)
        # A new weight selector really reloads.
        answer = json.loads(self.server.post_json("/v1/models/load", dict(load, weight="w2"))[2])
        self.assertEqual(answer, {"id": "dyn", "loaded": True, "reconfigured": True})
        reloaded = self.run_text("dyn")
        self.assertIn(" weight=w2 ", reloaded)
        self.assertNotEqual(reloaded, first)
        # A bad task is refused before the loaded model is released.
        answer = self.server.post_json("/v1/models/load", dict(load, weight="w2", task="sing"))
        self.assertEqual(answer[0], 400)
        self.assertTrue(error_of(answer)["message"].startswith("unsupported task: sing"))
        self.assertEqual(self.run_text("dyn"), reloaded)
        listed = {m["id"]: m for m in json.loads(self.server.get("/v1/models")[2])["data"]}
        self.assertTrue(listed["dyn"]["loaded"])
        # A failed load of a new id leaves no record.
        answer = self.server.post_json("/v1/models/load", dict(load, id="bad", mode="sometimes"))
        self.assertEqual(error_of(answer)["message"], "unsupported run mode: sometimes")
        self.assertNotIn("bad", [m["id"] for m in json.loads(self.server.get("/v1/models")[2])["data"]])
        answer = self.server.post_json("/v1/models/load", {"id": "x", "family": "test_echo"})
        self.assertEqual(error_of(answer)["message"], "missing required json key: path")
        # Unload, then a request loads it again.
        self.assertEqual(self.server.post_json("/v1/models/unload", {"id": "dyn"})[2],
                         b'{"id":"dyn","loaded":false}')
        self.assertEqual(self.server.post_json("/v1/models/unload", {"id": "dyn"})[0], 200)
        answer = self.server.post_json("/v1/models/unload", {"id": "ghost"})
        self.assertEqual((answer[0], error_of(answer)["type"]), (404, "not_found"))
        self.assertEqual(without_load(self.run_text("dyn")), without_load(reloaded))

    def test_a_reload_in_progress_stalls_neither_health_nor_listings_nor_the_old_model(self):
        load = {"id": "slow", "path": self.model, "family": "test_echo", "task": "asr", "mode": "offline"}
        self.assertEqual(self.server.post_json("/v1/models/load", load)[0], 200)
        gate = tempfile.mkdtemp(dir=self.folder)
        answers = []
        reload = threading.Thread(target=lambda: answers.append(self.server.post_json(
            "/v1/models/load", dict(load, load_options={"load_gate": gate}))))
        reload.start()
        try:
            deadline = time.monotonic() + 20
            while not os.path.exists(os.path.join(gate, "started")) and time.monotonic() < deadline:
                time.sleep(0.01)
            # The load waits at its gate; every one of these must be answered meanwhile.
            self.assertEqual(self.server.get("/health")[0], 200)
            listed = {m["id"]: m for m in json.loads(self.server.get("/v1/models")[2])["data"]}
            self.assertTrue(listed["slow"]["loaded"])
            self.assertEqual(self.server.get("/v1/audio/voices?model=slow")[0], 200)
            self.assertIn(" weight=- ", self.run_text("slow"))
            self.assertTrue(reload.is_alive())
        finally:
            open(os.path.join(gate, "open"), "w").close()
            reload.join()
        self.assertEqual(json.loads(answers[0][2]), {"id": "slow", "loaded": True, "reconfigured": True})


class ModelLoadTest(unittest.TestCase):
    """Loads racing each other and requests, with the server's log telling how often a model was loaded."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="mellorin-load-test-")
        cls.model = os.path.join(cls.folder, "echo")
        os.makedirs(cls.model)
        cls.broken = os.path.join(cls.folder, "broken")
        os.makedirs(cls.broken)
        open(os.path.join(cls.broken, "fail_load"), "w").close()
        cls.damaged = os.path.join(cls.folder, "damaged")
        os.makedirs(cls.damaged)
        open(os.path.join(cls.damaged, "damaged"), "w").close()
        cls.wav = os.path.join(cls.folder, "speech.wav")
        write_wav(cls.wav, 16000, 1, ramp(1600))
        cls.log = os.path.join(cls.folder, "server.log")
        config = {"ui_management": True, "backend": "cpu", "log_request_body": True,
                  "models": [{"id": "configured_damaged", "path": cls.damaged, "family": "test_echo",
                              "task": "asr", "lazy": True}]}
        cls.temp = os.path.join(cls.folder, "tmp")
        os.makedirs(cls.temp)
        cls.server = ServerProcess(config, cls.folder, extra_args=["--log", "--log-file", cls.log],
                                   env=dict(os.environ, TMPDIR=cls.temp))

    @classmethod
    def tearDownClass(cls):
        code, _, err = cls.server.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)
        assert code == 0, err

    def log_lines(self):
        with open(self.log) as log:
            return log.read().splitlines()

    def loads_of(self, model_id):
        """How many times the server loaded `model_id`: one trace line per load."""
        return sum(line.endswith("] server.model.id " + model_id) for line in self.log_lines())

    def load(self, model_id, path=None, **extra):
        body = {"id": model_id, "path": path or self.model, "family": "test_echo", "task": "asr"}
        body.update(extra)
        return self.server.post_json("/v1/models/load", body)

    def in_parallel(self, count, send):
        answers = [None] * count

        def one(k):
            answers[k] = send()

        threads = [threading.Thread(target=one, args=(k,)) for k in range(count)]
        for thread in threads:
            thread.start()
        return threads, answers

    def test_parallel_loads_of_one_new_id_load_it_once(self):
        gate = tempfile.mkdtemp(dir=self.folder)
        threads, answers = self.in_parallel(8, lambda: self.load("crowd", load_options={"load_gate": gate}))
        try:
            # The first load waits at its gate until every request has reached the server.
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                arrived = sum('"id": "crowd"' in line for line in self.log_lines())
                if arrived == 8 and os.path.exists(os.path.join(gate, "started")):
                    break
                time.sleep(0.01)
            self.assertEqual(arrived, 8)
        finally:
            open(os.path.join(gate, "open"), "w").close()
            for thread in threads:
                thread.join()
        self.assertEqual([(status, body) for status, _, body in answers],
                         [(200, b'{"id":"crowd","loaded":true,"reconfigured":false}')] * 8)
        self.assertEqual(self.loads_of("crowd"), 1)
        self.assertEqual(self.server.post_json("/v1/audio/transcriptions",
                                               {"model": "crowd", "audio": self.wav})[0], 200)
        self.assertEqual(self.loads_of("crowd"), 1)

    def test_a_failed_load_gives_the_id_back(self):
        threads, answers = self.in_parallel(3, lambda: self.load("flaky", self.broken))
        for thread in threads:
            thread.join()
        for answer in answers:
            # A package that a load request names and that cannot be read is the request's mistake.
            self.assertEqual((answer[0], error_of(answer)["message"]), (400, "test_echo load failed: " + self.broken))
        self.assertNotIn("flaky", [m["id"] for m in json.loads(self.server.get("/v1/models")[2])["data"]])
        self.assertEqual(self.load("flaky")[2], b'{"id":"flaky","loaded":true,"reconfigured":false}')

    def test_mode_switches_while_requests_run_never_fail_a_request(self):
        # The model refuses the other mode's calls: a request that read the old mode and was handed the
        # new session would fail. Every request runs wholly before or wholly after a switch.
        strict = {"strict_mode": "1"}
        self.assertEqual(self.load("switch", mode="offline", load_options=strict)[0], 200)
        failures = []

        def transcribe(k):
            for i in range(12):
                if (k + i) % 2:
                    answer = self.server.post_json("/v1/audio/transcriptions", {
                        "model": "switch", "audio": self.wav, "options": {"delay_ms": "3"}})
                else:
                    answer = self.server.post_json("/v1/tasks/run", {
                        "model": "switch", "audio": self.wav, "options": {"delay_ms": "3"}})
                if answer[0] != 200:
                    failures.append(answer[2])

        def switch():
            for i in range(16):
                answer = self.load("switch", mode=("streaming", "offline")[i % 2], load_options=strict)
                if answer[0] != 200:
                    failures.append(answer[2])

        threads = [threading.Thread(target=transcribe, args=(k,)) for k in range(4)]
        threads.append(threading.Thread(target=switch))
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(failures, [])
        # The switches really happened: 16 reloads after the first load.
        self.assertEqual(self.loads_of("switch"), 17)

    def test_a_damaged_package_is_the_servers_fault_when_configured_and_the_clients_when_requested(self):
        answer = self.server.post_json("/v1/audio/transcriptions", {"model": "configured_damaged", "audio": self.wav})
        self.assertEqual((answer[0], error_of(answer)), (500, {
            "message": "configured model 'configured_damaged' cannot be loaded from " + self.damaged +
                       ": test_echo package is damaged", "type": "server_error"}))
        for body, message in [
                ({"path": self.damaged}, "test_echo package is damaged"),
                ({"path": os.path.join(self.folder, "nowhere")},
                 "model path does not exist: " + os.path.join(self.folder, "nowhere")),
                ({"model_spec_override": os.path.join(self.folder, "nowhere.json")},
                 "model spec override path does not exist: " + os.path.join(self.folder, "nowhere.json"))]:
            answer = self.load("requested_damaged", **body)
            self.assertEqual((answer[0], error_of(answer)), (400, {"message": message,
                                                                   "type": "invalid_request_error"}), body)


class TransportPressureTest(unittest.TestCase):
    """Idle clients, descriptors running out and stops while an inference runs."""

    DESCRIPTORS = 64

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="mellorin-pressure-test-")
        model = os.path.join(self.folder, "echo")
        os.makedirs(model)
        self.wav = os.path.join(self.folder, "speech.wav")
        write_wav(self.wav, 16000, 1, ramp(160))
        config = {"ui": False, "backend": "cpu",
                  "models": [{"id": "stt", "path": model, "family": "test_echo", "task": "asr",
                              "mode": "offline", "lazy": True}]}

        def few_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (self.DESCRIPTORS, self.DESCRIPTORS))

        self.server = ServerProcess(config, self.folder, preexec_fn=few_descriptors)

    def tearDown(self):
        if self.server.process.poll() is None:
            self.server.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    def test_idle_clients_cannot_take_every_descriptor_from_health(self):
        # A client that has begun its request is served, not closed to make room.
        started = socket.create_connection(("127.0.0.1", self.server.port))
        started.sendall(b"GET /health HTTP/1.1\r\n")
        idle = [socket.create_connection(("127.0.0.1", self.server.port)) for _ in range(2 * self.DESCRIPTORS)]
        try:
            # Answered well before the idle clients' own head deadline (10 s) would free anything.
            connection = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=5)
            connection.request("GET", "/health")
            answer = connection.getresponse()
            self.assertEqual((answer.status, json.loads(answer.read())["status"]), (200, "ok"))
            connection.close()
            started.sendall(b"\r\n")
            started.settimeout(10)
            self.assertTrue(started.recv(64).startswith(b"HTTP/1.1 200 OK\r\n"))
        finally:
            started.close()
            for client in idle:
                client.close()

    def test_a_stop_does_not_wait_for_an_inference_without_bound(self):
        failures = []

        gate = RunGate(self.folder)

        def hold():
            try:
                self.server.post_json("/v1/tasks/run", {"model": "stt", "audio": self.wav, "options": gate.option()})
            except OSError as error:
                failures.append(error)

        holder = threading.Thread(target=hold)
        holder.start()
        gate.wait_started()
        # stop() waits at most 30 s for the process to end; the held run would wait far longer.
        code, out, err = self.server.stop()
        self.assertEqual(code, 0, err)
        self.assertIn("mellorin_server stopped\n", out)
        self.assertIn("mellorin_server stopped with requests still running", err)
        holder.join()
        self.assertEqual(len(failures), 1, "the held request was neither answered nor cut off")


class ForcedStopTest(unittest.TestCase):
    """A stop that gives up on a run still removes the private folder of the studio's uploads."""

    def test_the_upload_folder_goes_with_a_server_stopped_during_a_run(self):
        folder = tempfile.mkdtemp(prefix="mellorin-forced-stop-test-")
        self.addCleanup(shutil.rmtree, folder, True)
        model = os.path.join(folder, "echo")
        os.makedirs(model)
        wav = os.path.join(folder, "speech.wav")
        write_wav(wav, 16000, 1, ramp(160))
        temp = os.path.join(folder, "tmp")
        os.makedirs(temp)
        config = {"ui": True, "backend": "cpu",
                  "models": [{"id": "stt", "path": model, "family": "test_echo", "task": "asr", "mode": "offline"}]}
        server = ServerProcess(config, folder, env=dict(os.environ, TMPDIR=temp))
        gate = RunGate(folder)

        def hold():
            try:
                server.post_json("/v1/tasks/run", {"model": "stt", "audio": wav, "options": gate.option()})
            except OSError:
                pass  # the stop cuts the held request off

        holder = threading.Thread(target=hold)
        holder.start()
        gate.wait_started()
        self.assertEqual(len(os.listdir(temp)), 1)
        code, _, err = server.stop()
        holder.join()
        self.assertEqual(code, 0, err)
        self.assertIn("mellorin_server stopped with requests still running", err)
        self.assertEqual(os.listdir(temp), [])


class RequestLogTest(unittest.TestCase):
    """log_request_body: JSON bodies are logged, everything else only described."""

    def test_request_log_lines(self):
        folder = tempfile.mkdtemp(prefix="mellorin-log-test-")
        try:
            log_path = os.path.join(folder, "server.log")
            os.makedirs(os.path.join(folder, "echo"))
            models = [{"id": "a", "path": "echo", "family": "test_echo", "task": "asr", "lazy": True}]
            server = ServerProcess({"ui": False, "backend": "cpu", "log_request_body": True, "models": models}, folder,
                                   extra_args=["--log", "--log-file", log_path])
            server.post_json("/v1/tasks/run", '{"model":"a"}', {"Content-Type": "Application/JSON; charset=utf-8"})
            server.request("POST", "/v1/tasks/run", '{"model":"b"}', {"Content-Type": "application/problem+json"})
            server.request("POST", "/v1/tasks/run?x=1", '{"model":"c"}', {"Content-Type": "+json"})
            server.request("POST", "/v1/tasks/unload_all_models", "")
            server.live("model=none", [b"\0\0"])
            body, content_type = multipart([("file", "a b.wav", b"12345")])
            server.request("POST", "/v1/audio/transcriptions", body, {"Content-Type": content_type})
            server.get("/health")
            code, _, err = server.stop()
            self.assertEqual(code, 0, err)
            with open(log_path) as log:
                lines = [line for line in log.read().splitlines() if "REQUEST_BODY" in line or line.startswith("{")]
            self.assertEqual(lines, [
                "[REQUEST_BODY] POST /v1/tasks/run", '{"model":"a"}',
                "[REQUEST_BODY] POST /v1/tasks/run", '{"model":"b"}',
                '[REQUEST_BODY_SKIPPED] POST /v1/tasks/run content_type="+json" body_bytes=13 query="x=1"',
                '[REQUEST_BODY_SKIPPED] POST /v1/audio/transcriptions/live content_type="" body=stream '
                'query="model=none"',
                '[REQUEST_BODY_SKIPPED] POST /v1/audio/transcriptions content_type="%s" body_bytes=%d'
                % (content_type, len(body)),
                '[REQUEST_BODY_SKIPPED] multipart_file field="file" filename="a b.wav" bytes=5',
            ])
        finally:
            shutil.rmtree(folder, ignore_errors=True)


class StartupTest(unittest.TestCase):
    """Start-up failures end the process with exit code 1 and the message."""

    def start(self, models, extra_args=()):
        folder = tempfile.mkdtemp(prefix="mellorin-start-test-")
        try:
            model = os.path.join(folder, "echo")
            os.makedirs(model)
            open(os.path.join(model, "fail_load"), "w").close()
            config_path = os.path.join(folder, "server.json")
            for entry in models:
                entry.setdefault("path", model)
            with open(config_path, "w") as out:
                json.dump({"ui": False, "backend": "cpu", "models": models}, out)
            done = subprocess.run([SERVER, "--config", config_path, "--port", str(free_port())] + list(extra_args),
                                  cwd=folder, capture_output=True, timeout=30)
            return done.returncode, done.stdout.decode(), done.stderr.decode()
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def test_duplicate_ids_and_eager_load_failures_stop_the_start(self):
        entry = {"id": "tts", "family": "test_echo", "task": "tts", "lazy": True}
        code, _, err = self.start([dict(entry), dict(entry)])
        self.assertEqual(code, 1)
        self.assertIn("mellorin_server failed: duplicate server model id: tts\n", err)
        code, _, err = self.start([dict(entry, lazy=False)])
        self.assertEqual(code, 1)
        self.assertIn("mellorin_server failed: test_echo load failed: ", err)
        code, _, err = self.start([dict(entry, task="sing")])
        self.assertEqual(code, 1)
        self.assertIn("mellorin_server failed: unsupported task: sing", err)

    def test_help_prints_the_usage(self):
        done = subprocess.run([SERVER, "--help"], capture_output=True, timeout=30)
        self.assertEqual(done.returncode, 0)
        self.assertTrue(done.stdout.decode().startswith("mellorin_server "))


def main():
    global SERVER
    SERVER = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
