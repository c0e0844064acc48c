#!/usr/bin/python3
"""Model packages end to end through the web studio's routes of the real mellorin_server, started with
--ui-management from a temporary installation (bin/, tools/, model_specs/) while a loopback stand-in
serves the model repository: install with status polling, a stop mid-way and clean-up, sizes and the
installed inventory, the models folder, browsing, path status, uploads and the request guards; then the
installed Silero package is loaded as a model and finds the speech in an uploaded recording. Last, a stop
of the server with package work running. The server is started through PATH, as a user would.

Usage: package_routes_end_to_end_test.py --server BIN --onnx silero_vad_v5.onnx
"""
import argparse
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[3]
sys.path[:0] = [os.path.dirname(os.path.abspath(__file__)), str(ROOT / "server/app/tests")]
import loopback_http  # noqa: E402
from repository_stand_in import Repository, StandIn  # noqa: E402
# The recording of the server's voice activity test: speech between two pauses of known length.
import voice_activity_end_to_end_test as speech  # noqa: E402

ARGS = None


def catalogue():
    return {"schema_version": 1, "family": "stand_in", "packages": [
        {"id": "silero_vad_16k", "display_name": "Silero VAD", "format": "safetensors", "precision": "f32",
         "target_directory": "Silero-VAD", "files": ["silero_vad_16k.safetensors"],
         "download": {"kind": "huggingface_snapshot", "repo": "stand-in/silero-vad"}},
        {"id": "slow_package", "display_name": "Slow", "format": "gguf", "precision": "f16",
         "target_directory": "Slow", "files": ["slow.gguf"],
         "download": {"kind": "huggingface_snapshot", "repo": "stand-in/slow"}},
        {"id": "stalled_package", "display_name": "Stalled", "format": "gguf", "precision": "f16",
         "target_directory": "Stalled", "files": ["stalled.gguf"],
         "download": {"kind": "huggingface_snapshot", "repo": "stand-in/stalled"}},
    ]}


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % entry) as stat:
                if entry.isdigit() and int(stat.read().rsplit(")", 1)[1].split()[1]) == pid:
                    found.append(int(entry))
        except OSError:
            pass
    return found


class PackageRoutesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = pathlib.Path(tempfile.mkdtemp(prefix="mellorin-package-routes-"))
        installation = cls.folder / "installation"
        (installation / "bin").mkdir(parents=True)
        # A copy, not a link: the server finds its installation from its own file, links resolved.
        shutil.copy2(ARGS.server, installation / "bin" / "mellorin_server")
        shutil.copytree(ROOT / "tools", installation / "tools",
                        ignore=lambda folder, names: [n for n in names if not n.startswith("model_manager_")])
        (installation / "model_specs").mkdir()
        (installation / "model_specs" / "stand_in.json").write_text(json.dumps(catalogue()))
        # A working folder with a script of its own: it must never be run.
        cls.working = cls.folder / "working"
        (cls.working / "tools").mkdir(parents=True)
        (cls.working / "model_specs").mkdir()
        (cls.working / "tools" / "model_manager_v2.py").write_text("raise SystemExit('the wrong script ran')\n")

        weights = cls.folder / "silero_vad_16k.safetensors"
        subprocess.run(["/usr/bin/python3", str(ROOT / "tools/silero_vad/convert_onnx.py"), str(ARGS.onnx),
                        str(weights)], check=True, stdout=subprocess.DEVNULL)
        cls.stand_in = StandIn(str(cls.folder))
        cls.stand_in.add("stand-in/silero-vad", Repository({"silero_vad_16k.safetensors": weights.read_bytes()}))
        cls.slow = cls.stand_in.add("stand-in/slow", Repository({"slow.gguf": os.urandom(20000000)}))
        cls.slow.slow.add("slow.gguf")
        cls.stalled = cls.stand_in.add("stand-in/stalled", Repository({"stalled.gguf": os.urandom(3000000)}))
        cls.stalled.stalled.add("stalled.gguf")

        cls.models = installation / "bin" / "models"
        cls.home = cls.folder / "home"
        (cls.home / "Documents").mkdir(parents=True)
        cls.temp = cls.folder / "tmp"
        cls.temp.mkdir()
        cls.port = loopback_http.free_port()
        # Found through PATH, the program is named without a folder: the working folder, with a script
        # of its own, must not stand in for the installation.
        environment = dict(cls.stand_in.environment(), HOME=str(cls.home), TMPDIR=str(cls.temp),
                           PATH=str(installation / "bin") + os.pathsep + os.environ["PATH"])
        cls.server = subprocess.Popen(
            ["mellorin_server", "--ui", "--ui-management", "--backend", "cpu", "--host", "127.0.0.1",
             "--port", str(cls.port)],
            cwd=cls.working, env=environment, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        for _ in range(300):
            try:
                if cls.request("GET", "/health")[0] == 200:
                    break
            except OSError:
                time.sleep(0.05)

    @classmethod
    def tearDownClass(cls):
        if cls.server.poll() is None:
            cls.server.send_signal(signal.SIGTERM)
            cls.server.communicate(timeout=60)
        cls.stand_in.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    @classmethod
    def request(cls, method, path, body=None, headers=None):
        return loopback_http.exchange(cls.port, method, path, body, headers)

    def post(self, path, payload, headers=None):
        status, _, body = self.request("POST", path, json.dumps(payload),
                                       dict({"Content-Type": "application/json"}, **(headers or {})))
        return status, json.loads(body)

    def get(self, path):
        status, _, body = self.request("GET", path)
        return status, json.loads(body)

    def wait_for(self, path, done, seconds=60):
        deadline = time.monotonic() + seconds
        while True:
            status, answer = self.get(path)
            self.assertEqual(status, 200, answer)
            if done(answer) or time.monotonic() > deadline:
                return answer
            time.sleep(0.05)

    def install_and_wait(self, package_id):
        status, record = self.post("/v1/ui/models/install", {"id": package_id, "overwrite": "true"})
        self.assertEqual(status, 200, record)
        self.assertIn(record["state"], ("queued", "running"))
        return self.wait_for("/v1/ui/models/install-status?id=" + package_id,
                             lambda r: r["state"] not in ("queued", "running", "cancelling"))

    def test_1_page_and_request_guards(self):
        status, headers, body = self.request("GET", "/index.html?x=1")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
        self.assertEqual(headers["cache-control"], "no-cache")
        self.assertEqual(headers["x-content-type-options"], "nosniff")
        self.assertIn("connect-src 'self'", headers["content-security-policy"])
        self.assertTrue(body.startswith(b"<!doctype html>"))
        self.assertEqual(self.request("GET", "/INDEX.HTML")[0], 404)
        # A known path with a method it does not take.
        for method, path, allowed in [("POST", "/", "GET"), ("GET", "/v1/ui/upload", "POST"),
                                      ("POST", "/v1/ui/models/install-status", "GET")]:
            status, headers, _ = self.request(method, path)
            self.assertEqual((status, headers.get("allow")), (405, allowed), (method, path))

        # A cross-site form post, another site's page and a rebinding host name never reach a handler.
        for path in ["/v1/ui/models/install", "/v1/ui/models/install/stop", "/v1/ui/models/clean-partial",
                     "/v1/ui/models/delete", "/v1/ui/models-root"]:
            status, _, body = self.request("POST", path, "id=slow_package",
                                           {"Content-Type": "application/x-www-form-urlencoded"})
            self.assertEqual(status, 415, (path, body))
        self.assertEqual(self.post("/v1/ui/models/install", {"id": "slow_package"},
                                   {"Origin": "https://evil.example"})[0], 403)
        self.assertEqual(self.post("/v1/ui/models/install", {"id": "slow_package"}, {"Host": "evil.example"})[0], 403)
        for member, value in [("source_file", "/etc/passwd"), ("source_directory", "/etc"),
                              ("source_directory", str(self.models) + "/../../tools"),
                              ("output_file", str(self.home / "x.gguf"))]:
            status, answer = self.post("/v1/ui/models/install", {"id": "x", member: value})
            self.assertEqual((status, answer["error"]["message"]),
                             (400, member + " must lie inside the models folder or the upload folder"), value)
        # So is a variant the script's command line cannot carry.
        for variant, message in [("a|b", "variant contains an unsupported command character"),
                                 ("a\nb", "variant contains an invalid newline")]:
            status, answer = self.post("/v1/ui/models/install", {"id": "x", "variant": variant})
            self.assertEqual((status, answer["error"]["message"]), (400, message), variant)
        # A package id the script would not take is the client's mistake, whichever route names it.
        for path, package_id in [("/v1/ui/models/install", "a b"), ("/v1/ui/models/install", "-rf"),
                                 ("/v1/ui/models/install", "x" * 129), ("/v1/ui/models/install/stop", "../x"),
                                 ("/v1/ui/models/clean-partial", "a/b"), ("/v1/ui/models/delete", "")]:
            status, answer = self.post(path, {"id": package_id})
            self.assertEqual((status, answer["error"]["type"], answer["error"]["message"]),
                             (400, "invalid_request_error", "invalid model-manager package id"), (path, package_id))
        status, answer = self.post("/v1/ui/models/install/stop", {"id": "silero_vad_16k"})
        self.assertEqual(answer["error"]["message"], "no installation job exists for silero_vad_16k")

    def test_1_uploads_browsing_and_path_status(self):
        for header, name in [(None, "audio.wav"), (b"..", "audio.wav"), (b"", "audio.wav"),
                             (b"../../evil.bat", "evil.bat"), (b"C:\\Users\\me\\voice sample.wav", "voice_sample.wav"),
                             ("r\u00e9cord.wav".encode(), "r__cord.wav"),
                             # The page percent-encodes names (UTF-8); a stray "%" stays a character.
                             (b"%E8%AF%AD%E9%9F%B3.wav", "______.wav"),
                             (b"%D0%B7%D0%B0%D0%BF%D0%B8%D1%81%D1%8C%201.wav", "_____________1.wav"),
                             (b"take%2F..%2F1.wav", "1.wav"), (b"100%.wav", "100_.wav"), (b"50%zz", "50_zz")]:
            headers = {"Content-Type": "audio/wav"}
            if header is not None:
                headers["X-Mellorin-Filename"] = header
            status, _, body = self.request("POST", "/v1/ui/upload", b"R", headers)
            answer = json.loads(body)
            self.assertEqual(status, 200, answer)
            self.assertRegex(os.path.basename(answer["path"]), r"^[0-9]+-" + name.replace(".", r"\.") + "$")
            self.assertEqual(answer["bytes"], 1)
        status, _, body = self.request("POST", "/v1/ui/upload", b"", {"Content-Type": "audio/wav"})
        self.assertEqual((status, json.loads(body)["error"]["message"]), (400, "upload body is empty"))

        for name in ("B", "a", "C"):
            (self.models / "browse" / name).mkdir(parents=True)
        os.symlink(self.models / "browse" / "B", self.models / "browse" / "link-to-B")
        os.symlink(self.models / "browse" / "gone", self.models / "browse" / "dangling")
        (self.models / "browse" / "file.txt").write_text("x")
        status, listing = self.post("/v1/ui/browse-directories", {"path": str(self.models / "browse")})
        self.assertEqual(status, 200, listing)
        self.assertEqual([d["name"] for d in listing["directories"]], ["B", "C", "a", "link-to-B"])
        self.assertEqual((listing["parent"], listing["roots"]), (str(self.models), [str(self.home), str(self.models)]))
        status, listing = self.post("/v1/ui/browse-directories", {"path": str(self.home)})
        self.assertEqual((listing["directories"], listing["parent"]),
                         ([{"name": "Documents", "path": str(self.home / "Documents")}], ""))
        status, answer = self.post("/v1/ui/browse-directories", {"path": str(self.models / "browse" / "file.txt")})
        self.assertEqual(answer["error"]["message"], "folder is not accessible: %s" % (self.models / "browse/file.txt"))
        shutil.rmtree(self.models / "browse")

        status, answer = self.post("/v1/ui/path-status", {"path": "models//./x.gguf"})
        self.assertEqual(answer, {"path": str(self.models / "x.gguf"), "exists": False, "directory": False,
                                  "file": False})
        status, answer = self.post("/v1/ui/path-status", {"path": str(self.home) + "//Documents"})
        self.assertEqual(answer, {"path": str(self.home) + "//Documents", "exists": True, "directory": True,
                                  "file": False})
        status, answer = self.post("/v1/ui/models-root", {"path": str(self.models / ".." / "models")})
        self.assertEqual((status, answer["is_default"]), (200, True))
        (self.home / "a-file").write_text("x")
        status, answer = self.post("/v1/ui/models-root", {"path": str(self.home / "a-file")})
        self.assertEqual((status, answer["error"]["message"]),
                         (400, "models folder path is not a directory: %s" % (self.home / "a-file")))

    def test_2_install_sizes_and_load_the_installed_package(self):
        record = self.install_and_wait("silero_vad_16k")
        self.assertEqual(record["state"], "complete", record)
        size = len(self.stand_in.repositories["stand-in/silero-vad"].files["silero_vad_16k.safetensors"])
        self.assertEqual((record["downloaded_bytes"], record["total_bytes"]), (size, size))
        self.assertTrue((self.models / "Silero-VAD" / "silero_vad_16k.safetensors").is_file())

        sizes = self.wait_for("/v1/ui/models/package-sizes", lambda a: a["state"] not in ("idle", "running"))
        self.assertEqual(sizes["state"], "complete", sizes)
        entries = {entry["id"]: entry for entry in sizes["data"]}
        self.assertEqual(entries["silero_vad_16k"]["installed"], True)
        self.assertEqual(entries["silero_vad_16k"]["size_bytes"], size)
        self.assertEqual(entries["silero_vad_16k"]["version_state"], "up_to_date")
        self.assertEqual(entries["slow_package"]["installed"], False)

        status, answer = self.post("/v1/ui/path-status", {"path": "models/Silero-VAD/silero_vad_16k.safetensors"})
        self.assertEqual((answer["exists"], answer["file"]), (True, True), answer)
        # A real file outside the inspectable folders is refused, never reported missing.
        for path in ["/etc/passwd", "/etc/no-such-file", str(self.working / "model_specs")]:
            status, answer = self.post("/v1/ui/path-status", {"path": path})
            self.assertEqual((status, answer["error"]["type"]), (403, "forbidden"), path)
            self.assertTrue(answer["error"]["message"].startswith("path is outside the models folder"), answer)

        # The installed package as a model: an uploaded recording has its speech found.
        wav = speech.record(self.folder)
        status, headers, body = self.request("POST", "/v1/ui/upload", wav.read_bytes(),
                                             {"Content-Type": "audio/wav", "X-Mellorin-Filename": "../../take 1.wav"})
        upload = json.loads(body)
        self.assertEqual(status, 200, upload)
        self.assertRegex(os.path.basename(upload["path"]), r"^[0-9]+-take_1\.wav$")
        self.assertTrue(os.path.basename(os.path.dirname(upload["path"])).startswith("mellorin-ui-"))
        self.assertEqual(self.request("POST", "/v1/ui/upload", b"x", {"Content-Type": "text/plain"})[0], 415)
        status, loaded = self.post("/v1/models/load", {"id": "vad", "path": str(self.models / "Silero-VAD"),
                                                       "family": "silero_vad", "task": "vad", "mode": "offline"})
        self.assertEqual((status, loaded["loaded"]), (200, True), loaded)
        status, result = self.post("/v1/tasks/run", {"model": "vad", "audio": upload["path"]})
        self.assertEqual(status, 200, result)
        silence = int(16000 * speech.SILENCE_SECONDS)
        self.assertGreaterEqual(len(result["segments"]), 1, result)
        self.assertTrue(silence * 0.8 <= result["segments"][0]["start_sample"] <= silence * 1.3, result)

        status, answer = self.post("/v1/ui/models/delete", {"id": "silero_vad_16k"})
        self.assertEqual((status, answer["removed"]), (200, True), answer)
        self.assertFalse((self.models / "Silero-VAD").exists())
        self.assertEqual(self.get("/v1/ui/models/package-sizes")[1]["state"], "running")

    def test_3_stop_mid_way_clean_up_and_the_models_folder(self):
        status, record = self.post("/v1/ui/models/install", {"id": "slow_package"})
        self.assertEqual(status, 200, record)
        self.wait_for("/v1/ui/models/install-status?id=slow_package", lambda r: r["downloaded_bytes"] > 0)
        self.assertTrue((self.models / ".mellorin-staging" / "slow_package").is_dir())

        # The folder cannot change under a running download, nor can the package be installed again,
        # cleaned up or removed: conflicts with the job's state, which clients must not retry as 5xx.
        for path, payload in [("/v1/ui/models-root", {"path": "other-models"}),
                              ("/v1/ui/models/install", {"id": "slow_package"}),
                              ("/v1/ui/models/clean-partial", {"id": "slow_package"}),
                              ("/v1/ui/models/delete", {"id": "slow_package"})]:
            status, answer = self.post(path, payload)
            self.assertEqual((status, answer["error"]["type"]), (409, "model_install_active"), path)

        status, record = self.post("/v1/ui/models/install/stop", {"id": "slow_package"})
        self.assertEqual((status, record["state"]), (200, "cancelling"))
        record = self.wait_for("/v1/ui/models/install-status?id=slow_package", lambda r: r["state"] != "cancelling")
        self.assertEqual(record["state"], "cancelled", record)
        self.assertEqual(record["message"], "Download stopped; its staging files are kept to resume the next install")
        for payload in [{"id": "slow_package"}, {"id": "never_installed"}]:
            status, answer = self.post("/v1/ui/models/install/stop", payload)
            self.assertEqual((status, answer["error"]["type"]), (409, "model_install_not_running"), answer)
        part = self.models / ".mellorin-staging" / "slow_package" / "slow.gguf.part"
        kept = part.stat().st_size
        self.assertGreater(kept, 0)
        self.assertFalse((self.models / "Slow").exists())

        # The next install resumes where the stopped one ended.
        self.stand_in.requests.clear()
        status, record = self.post("/v1/ui/models/install", {"id": "slow_package"})
        self.assertEqual(status, 200, record)
        self.wait_for("/v1/ui/models/install-status?id=slow_package", lambda r: r["downloaded_bytes"] > kept)
        self.assertEqual([r for path, r in self.stand_in.requests if path.endswith("/slow.gguf")], ["bytes=%d-" % kept])
        self.post("/v1/ui/models/install/stop", {"id": "slow_package"})
        self.wait_for("/v1/ui/models/install-status?id=slow_package", lambda r: r["state"] != "cancelling")
        status, answer = self.post("/v1/ui/models/clean-partial", {"id": "slow_package"})
        self.assertEqual((status, answer["cleaned"]), (200, True), answer)
        self.assertFalse((self.models / ".mellorin-staging").exists())
        self.assertEqual(self.get("/v1/ui/models/install-status?id=slow_package")[1]["state"], "idle")

        status, listing = self.post("/v1/ui/browse-directories", {})
        self.assertEqual(listing["current"], str(self.models))
        status, answer = self.post("/v1/ui/browse-directories", {"path": "/"})
        self.assertEqual(status, 400, answer)
        self.assertTrue(answer["error"]["message"].startswith("folder is outside"), answer)

        status, answer = self.post("/v1/ui/models-root", {"path": "other-models"})
        self.assertEqual(status, 200, answer)
        other = self.models.parent / "other-models"
        self.assertEqual((answer["models_root"], answer["is_default"]), (str(other), False))
        self.assertTrue(other.is_dir())
        self.assertEqual(self.get("/v1/ui/models/install-status")[1], {"data": []})
        status, answer = self.post("/v1/ui/models-root", {"path": ""})
        self.assertEqual((status, answer["is_default"]), (200, True))

    def test_4_a_stop_of_the_server_ends_its_package_work_within_the_bound(self):
        # A download that heeds its cancel marker, one held by a stalled connection (it never gets to look
        # at the marker) and a size check held by a stalled listing. The heeding download is paced to last
        # minutes, so that it is still running however long a busy machine takes to start the other two.
        # Only this test's requests count: an earlier size check has listed the same repository.
        self.stand_in.requests.clear()
        self.slow.slow_pause = 0.2
        self.addCleanup(setattr, self.slow, "slow_pause", 0.02)
        status, record = self.post("/v1/ui/models/install", {"id": "slow_package"})
        self.assertEqual(status, 200, record)
        self.wait_for("/v1/ui/models/install-status?id=slow_package", lambda r: r["downloaded_bytes"] > 0)
        status, record = self.post("/v1/ui/models/install", {"id": "stalled_package"})
        self.assertEqual(status, 200, record)
        self.stand_in.repositories["stand-in/silero-vad"].stall_listing = True
        self.assertEqual(self.get("/v1/ui/models/package-sizes")[1]["state"], "running")
        held = {"/stand-in/stalled/resolve/main/stalled.gguf", "/api/models/stand-in/silero-vad/tree/main"}
        deadline = time.monotonic() + 120
        while not held <= {path for path, _ in self.stand_in.requests}:
            self.assertLess(time.monotonic(), deadline, "the stalled download and listing were never asked for")
            time.sleep(0.05)
        scripts = children_of(self.server.pid)
        self.assertEqual(len(scripts), 3, scripts)

        started = time.monotonic()
        self.server.send_signal(signal.SIGTERM)
        output = self.server.communicate(timeout=60)[0].decode()
        self.assertEqual(self.server.returncode, 0, output)
        self.assertLess(time.monotonic() - started, 12, output)  # the stop bound is 10 s
        self.assertEqual([pid for pid in scripts if os.path.exists("/proc/%d" % pid)], [], output)
        self.assertEqual(sorted(path.name for path in self.temp.iterdir()), [])
        # The heeding script kept its staging files to resume from before the server ended.
        self.assertTrue((self.models / ".mellorin-staging" / "slow_package" / "slow.gguf.part").is_file())
        self.assertFalse((self.models / "Slow").exists())
        self.assertNotIn("the wrong script ran", output)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--onnx", required=True, type=pathlib.Path)
    ARGS, rest = parser.parse_known_args()
    if not ARGS.onnx.is_file():
        sys.exit("%s is missing: run scripts/setup" % ARGS.onnx)
    unittest.main(argv=[sys.argv[0]] + rest)
