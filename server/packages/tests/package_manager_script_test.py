#!/usr/bin/python3
"""The package-manager scripts against a loopback stand-in for the model repositories: installs with
progress, resume after a dropped connection and after a stop, cancel, checksum and size faults, the size list and the
installed inventory, clean-up and removal, and the older script's local sources and variants.

Usage: package_manager_script_test.py <tools folder holding the scripts>
"""
import hashlib
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from repository_stand_in import Repository, StandIn  # noqa: E402

TOOLS = None
SCRIPTS = ("model_manager_v2.py", "model_manager_deprecated.py", "model_manager_common.py")


def payload(size, seed):
    return hashlib.sha256(seed.encode()).digest() * (size // 32) + b"x" * (size % 32)


CONTRACT = {
    "schema_version": 1, "family": "stand_in",
    "packages": [
        {"id": "tiny_f32", "display_name": "Tiny", "format": "safetensors", "precision": "f32",
         "target_directory": "Tiny-Model", "files": ["weights/model.safetensors", "config.json"],
         "strip_prefix": "weights",
         "download": {"kind": "huggingface_snapshot", "repo": "stand-in/tiny", "strip_prefix": "weights"}},
        {"id": "tiny_q8", "display_name": "Tiny Q8", "format": "gguf", "precision": "q8_0",
         "target_directory": "Tiny-Model-Q8", "files": ["model-q8.gguf"],
         "download": {"kind": "huggingface_snapshot", "repo": "stand-in/tiny-q8"}},
        {"id": "big", "display_name": "Big", "format": "gguf", "precision": "f16", "target_directory": "Big",
         "files": ["big.gguf"], "download": {"kind": "huggingface_snapshot", "repo": "stand-in/big"}},
        {"id": "locked", "display_name": "Locked", "format": "gguf", "precision": "f16", "target_directory": "Locked",
         "files": ["l.gguf"], "download": {"kind": "huggingface_snapshot", "repo": "stand-in/locked"}},
        # Two precisions of one model that share a file in one folder.
        {"id": "pair_q8", "display_name": "Pair Q8", "format": "gguf", "precision": "q8_0", "target_directory": "Pair",
         "files": ["embeddings/shared.safetensors", "pair-q8.gguf"],
         "download": {"kind": "huggingface_snapshot", "repo": "stand-in/pair"}},
        {"id": "pair_bf16", "display_name": "Pair BF16", "format": "gguf", "precision": "bf16",
         "target_directory": "Pair", "files": ["embeddings/shared.safetensors", "pair-bf16.gguf"],
         "download": {"kind": "huggingface_snapshot", "repo": "stand-in/pair"}},
        {"id": "by_hand", "display_name": "By hand", "format": "gguf", "precision": "f16", "target_directory": "Hand",
         "files": ["h.gguf"], "download": {"kind": "unsupported", "reason": "place the file by hand"}},
    ],
}


class ScriptTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = pathlib.Path(tempfile.mkdtemp(prefix="mellorin-script-test-"))
        (cls.folder / "tools").mkdir()
        for name in SCRIPTS:
            shutil.copy(os.path.join(TOOLS, name), cls.folder / "tools" / name)
        (cls.folder / "model_specs").mkdir()
        (cls.folder / "model_specs" / "stand_in.json").write_text(json.dumps(CONTRACT))
        cls.stand_in = StandIn(str(cls.folder))

    @classmethod
    def tearDownClass(cls):
        cls.stand_in.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def setUp(self):
        self.root = self.folder / ("models-" + self.id().rsplit(".", 1)[1])
        self.root.mkdir()
        self.model = payload(300000, "model")
        self.tiny = self.stand_in.add("stand-in/tiny", Repository(
            {"weights/model.safetensors": self.model, "config.json": b'{"n": 1}', "README.md": b"unused"}))
        self.stand_in.add("stand-in/tiny-q8", Repository({"model-q8.gguf": payload(1000, "q8")}))
        self.big = self.stand_in.add("stand-in/big", Repository({"big.gguf": payload(2000000, "big")}))
        self.stand_in.add("stand-in/locked", Repository({"l.gguf": b"l"}, gated=True))
        self.stand_in.add("stand-in/pair", Repository({"embeddings/shared.safetensors": b"shared",
                                                       "pair-q8.gguf": b"q8", "pair-bf16.gguf": b"bf16"}))
        self.stand_in.requests.clear()

    def run_script(self, *arguments, script="model_manager_v2.py", env=None):
        command = [sys.executable, "-u", str(self.folder / "tools" / script)] + list(arguments)
        done = subprocess.run(command, capture_output=True, text=True, env=env or self.stand_in.environment(),
                              timeout=120)
        return done.returncode, done.stdout + done.stderr

    def install(self, package_id, *extra):
        return self.run_script("install", package_id, "--models-root", str(self.root), *extra)

    def last_line(self, output):
        lines = [line for line in output.splitlines() if line and not line.startswith("MELLORIN_PROGRESS ")]
        return lines[-1] if lines else ""

    def staging_left(self):
        return (self.root / ".mellorin-staging").exists()

    def json_output(self, command):
        code, output = self.run_script(command, "--json", "--models-root", str(self.root))
        self.assertEqual(code, 0, output)
        return {entry["id"]: entry for entry in json.loads(output)}

    def test_install_reports_progress_and_places_every_file(self):
        code, output = self.install("tiny_f32", "--progress", "--cancel-file", str(self.root / "x.cancel"))
        self.assertEqual(code, 0, output)
        target = self.root / "Tiny-Model"
        self.assertEqual((target / "model.safetensors").read_bytes(), self.model)
        self.assertEqual((target / "config.json").read_bytes(), b'{"n": 1}')
        self.assertFalse((target / "README.md").exists())
        self.assertFalse(self.staging_left())
        progress = [line for line in output.splitlines() if line.startswith("MELLORIN_PROGRESS ")]
        total = len(self.model) + 8
        self.assertIn("MELLORIN_PROGRESS downloaded=%d total=%d file=config.json" % (total, total), progress)
        self.assertEqual(self.last_line(output), "Installed tiny_f32 into %s" % target)
        manifest = json.loads((target / ".mellorin-package-tiny_f32.json").read_text())
        self.assertEqual(manifest["files"][0]["sha256"], hashlib.sha256(self.model).hexdigest())

        # Installed already: nothing is fetched again without --overwrite.
        self.stand_in.requests.clear()
        code, output = self.install("tiny_f32")
        self.assertEqual((code, self.stand_in.requests), (0, []), output)
        self.assertIn("already installed", self.last_line(output))
        code, output = self.install("tiny_f32", "--overwrite")
        self.assertEqual(code, 0, output)
        self.assertNotEqual(self.stand_in.requests, [])

    def test_a_dropped_connection_is_resumed_with_a_range_request(self):
        self.big.drop_once.add("big.gguf")
        code, output = self.install("big", "--progress")
        self.assertEqual(code, 0, output)
        self.assertEqual((self.root / "Big" / "big.gguf").read_bytes(), self.big.files["big.gguf"])
        ranges = [r for path, r in self.stand_in.requests if path.endswith("/big.gguf")]
        self.assertEqual(len(ranges), 2, self.stand_in.requests)
        self.assertIsNone(ranges[0])
        self.assertRegex(ranges[1], r"^bytes=[1-9][0-9]*-$")
        self.assertIn("resuming at byte", output)

    def test_a_body_cut_short_without_a_listing_is_resumed_or_fails_never_installed_short(self):
        # Without a listing no size is known beforehand: only the announced length shows the body was cut.
        self.big.listed = False
        self.big.drop_once.add("big.gguf")
        code, output = self.install("big")
        self.assertEqual(code, 0, output)
        whole = self.big.files["big.gguf"]
        self.assertEqual((self.root / "Big" / "big.gguf").read_bytes(), whole)
        manifest = json.loads((self.root / "Big" / ".mellorin-package-big.json").read_text())
        self.assertEqual(manifest["files"][0], {"path": "big.gguf", "size": len(whole),
                                                "sha256": hashlib.sha256(whole).hexdigest()})
        ranges = [r for path, r in self.stand_in.requests if path.endswith("/big.gguf")]
        self.assertEqual(ranges, [None, "bytes=%d-" % (len(whole) // 2)])

        # A host that cuts every answer short: the install fails and installs nothing.
        self.run_script("uninstall", "big", "--models-root", str(self.root))
        self.big.drop_always.add("big.gguf")
        code, output = self.install("big")
        self.assertEqual(code, 1, output)
        self.assertTrue(self.last_line(output).startswith("download of big.gguf failed: "), output)
        self.assertFalse((self.root / "Big").exists())

    def test_cancel_marker_stops_between_blocks_and_the_next_install_resumes(self):
        self.big.slow.add("big.gguf")
        marker = self.root.parent / "big-cancel-marker"
        command = [sys.executable, "-u", str(self.folder / "tools" / "model_manager_v2.py"), "install", "big",
                   "--models-root", str(self.root), "--progress", "--cancel-file", str(marker)]
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                   env=self.stand_in.environment())
        lines = []
        for line in process.stdout:
            lines.append(line)
            if line.startswith("MELLORIN_PROGRESS downloaded=") and "downloaded=0 " not in line:
                self.assertTrue(self.staging_left())
                marker.write_text("cancel\n")
                break
        lines += process.stdout.readlines()
        self.assertNotEqual(process.wait(timeout=60), 0)
        process.stdout.close()
        marker.unlink()
        self.assertEqual(self.last_line("".join(lines)),
                         "Download stopped; its staging files are kept to resume the next install")
        kept = (self.root / ".mellorin-staging" / "big" / "big.gguf.part").stat().st_size
        self.assertGreater(kept, 0)
        self.assertFalse((self.root / "Big").exists())

        self.big.slow.discard("big.gguf")
        self.stand_in.requests.clear()
        code, output = self.install("big", "--progress")
        self.assertEqual(code, 0, output)
        self.assertEqual((self.root / "Big" / "big.gguf").read_bytes(), self.big.files["big.gguf"])
        ranges = [r for path, r in self.stand_in.requests if path.endswith("/big.gguf")]
        self.assertEqual(ranges, ["bytes=%d-" % kept])
        self.assertFalse(self.staging_left())

    def test_a_kept_part_of_another_version_is_fetched_again_whole(self):
        leftover = self.root / ".mellorin-staging" / "big" / "big.gguf.part"
        leftover.parent.mkdir(parents=True)
        leftover.write_bytes(b"an older big file" * 1000)
        code, output = self.install("big")
        self.assertEqual(code, 0, output)
        self.assertEqual((self.root / "Big" / "big.gguf").read_bytes(), self.big.files["big.gguf"])
        ranges = [r for path, r in self.stand_in.requests if path.endswith("/big.gguf")]
        self.assertEqual(ranges, ["bytes=17000-", None])

    def test_wrong_checksum_or_unavailable_package_leaves_nothing_installed(self):
        self.tiny.wrong_checksums.add("config.json")
        code, output = self.install("tiny_f32")
        self.assertEqual(code, 1)
        self.assertTrue(self.last_line(output).startswith("checksum mismatch for config.json: expected "), output)
        self.assertFalse((self.root / "Tiny-Model").exists())
        # The faulty file is not kept; the good one is, and the next install does not fetch it again.
        staging = self.root / ".mellorin-staging" / "tiny_f32"
        self.assertEqual(sorted(p.name for p in staging.iterdir()), ["model.safetensors.part"])
        self.tiny.wrong_checksums.discard("config.json")
        self.stand_in.requests.clear()
        code, output = self.install("tiny_f32")
        self.assertEqual(code, 0, output)
        self.assertEqual([path.rsplit("/", 1)[1] for path, _ in self.stand_in.requests if "/resolve/" in path],
                         ["config.json"])
        self.assertFalse(self.staging_left())

        for package_id, expected in [
            ("locked", "the repository requires an access token or accepted terms: "),
            ("by_hand", "package by_hand cannot be downloaded: place the file by hand"),
            ("nope", "unknown model package: nope"),
        ]:
            code, output = self.install(package_id)
            self.assertNotEqual(code, 0)
            self.assertTrue(self.last_line(output).startswith(expected), output)
        code, output = self.run_script("install", "tiny_q8", "--models-root", str(self.root),
                                       env=self.stand_in.environment("http://127.0.0.1:1"))
        self.assertEqual(self.last_line(output), "MELLORIN_MODEL_REPOSITORY must be an https address: "
                                                 "http://127.0.0.1:1")

    def test_sizes_and_inventory_follow_installs_updates_and_removal(self):
        self.install("tiny_q8")
        inventory = self.json_output("installed")
        self.assertEqual(inventory["tiny_q8"], {"id": "tiny_q8", "installed": True, "size_bytes": 1000,
                                                "state": "installed", "version_state": "unknown"})
        self.assertEqual(inventory["big"]["installed"], False)
        self.assertIsNone(inventory["big"]["size_bytes"])

        sizes = self.json_output("sizes")
        self.assertEqual(sizes["tiny_f32"], {"id": "tiny_f32", "installed": False, "size_bytes": len(self.model) + 8,
                                             "state": "ok", "version_state": "unknown"})
        self.assertEqual(sizes["tiny_q8"]["version_state"], "up_to_date")
        self.assertEqual((sizes["locked"]["state"], sizes["locked"]["size_bytes"]), ("gated", None))
        self.assertEqual(sizes["by_hand"]["state"], "unknown")

        self.stand_in.repositories["stand-in/tiny-q8"].files["model-q8.gguf"] = payload(1200, "q8 v2")
        self.assertEqual(self.json_output("sizes")["tiny_q8"]["version_state"], "update_available")

        code, output = self.run_script("uninstall", "tiny_q8", "--models-root", str(self.root))
        self.assertEqual(code, 0, output)
        self.assertFalse((self.root / "Tiny-Model-Q8").exists())
        self.assertTrue(self.root.is_dir())
        self.assertFalse(self.json_output("installed")["tiny_q8"]["installed"])
        code, output = self.run_script("uninstall", "tiny_q8", "--models-root", str(self.root))
        self.assertEqual((code, output.strip()), (1, "model package tiny_q8 is not installed"))

    def test_removal_keeps_a_file_that_another_installed_package_shares(self):
        for package_id in ("pair_q8", "pair_bf16"):
            code, output = self.install(package_id)
            self.assertEqual(code, 0, output)
        folder = self.root / "Pair"
        code, output = self.run_script("uninstall", "pair_q8", "--models-root", str(self.root))
        self.assertEqual(code, 0, output)
        self.assertEqual(sorted(str(p.relative_to(folder)) for p in folder.rglob("*")),
                         [".mellorin-package-pair_bf16.json", "embeddings", "embeddings/shared.safetensors",
                          "pair-bf16.gguf"])
        inventory = self.json_output("installed")
        self.assertEqual((inventory["pair_q8"]["installed"], inventory["pair_bf16"]["installed"]), (False, True))
        # The last package that lists the file takes it with it.
        code, output = self.run_script("uninstall", "pair_bf16", "--models-root", str(self.root))
        self.assertEqual(code, 0, output)
        self.assertFalse(folder.exists())

    def test_clean_partial_removes_what_an_interrupted_run_left(self):
        leftover = self.root / ".mellorin-staging" / "big" / "big.gguf.part"
        leftover.parent.mkdir(parents=True)
        leftover.write_bytes(b"half")
        code, output = self.run_script("clean-partial", "big", "--models-root", str(self.root))
        self.assertEqual((code, output.strip()), (0, "Removed the partial download files of big"))
        self.assertFalse(self.staging_left())
        code, output = self.run_script("clean-partial", "big", "--models-root", str(self.root))
        self.assertEqual((code, output.strip()), (0, "No partial download files of big were found"))

    def test_clean_up_and_removal_never_delete_through_symbolic_links(self):
        outside = self.folder / ("outside-" + self.id().rsplit(".", 1)[1])
        (outside / "big").mkdir(parents=True)
        (outside / "big" / "keep.gguf").write_bytes(b"not ours")
        (outside / "model-q8.gguf").write_bytes(b"not ours either")
        # A staging folder that is a link, and a package folder that is a link: each goes as a link.
        (self.root / ".mellorin-staging").symlink_to(outside)
        code, output = self.run_script("clean-partial", "big", "--models-root", str(self.root))
        self.assertEqual((code, output.strip()), (0, "Removed the partial download files of big"))
        self.assertFalse(self.staging_left())
        (self.root / ".mellorin-staging").mkdir()
        (self.root / ".mellorin-staging" / "big").symlink_to(outside / "big")
        self.run_script("clean-partial", "big", "--models-root", str(self.root))
        self.assertFalse(self.staging_left())
        (self.root / "Tiny-Model-Q8").symlink_to(outside)
        code, output = self.run_script("uninstall", "tiny_q8", "--models-root", str(self.root))
        self.assertEqual((code, output.strip()),
                         (1, "refusing to delete through the symbolic link %s" % (self.root / "Tiny-Model-Q8")))
        # An installed file that is a link loses only the link.
        (self.root / "Tiny-Model-Q8").unlink()
        (self.root / "Tiny-Model-Q8").mkdir()
        (self.root / "Tiny-Model-Q8" / "model-q8.gguf").symlink_to(outside / "model-q8.gguf")
        code, output = self.run_script("uninstall", "tiny_q8", "--models-root", str(self.root))
        self.assertEqual(code, 0, output)
        self.assertFalse((self.root / "Tiny-Model-Q8").exists())
        self.assertEqual(sorted(p.name for p in outside.rglob("*")), ["big", "keep.gguf", "model-q8.gguf"])

    def test_ids_that_read_as_options_are_refused(self):
        for command in ("install", "uninstall", "clean-partial"):
            code, output = self.run_script(command, "--models-root", str(self.root), "--", "-tiny_f32")
            self.assertEqual((code, output.strip()), (2, "invalid model package id: -tiny_f32"), command)

    def test_older_script_installs_local_sources_and_variants(self):
        source = self.root.parent / "local source"
        source.mkdir(exist_ok=True)
        (source / "model-q8.gguf").write_bytes(b"local q8")
        code, output = self.install_deprecated("tiny_f32", "--variant", "q8_0", "--source-dir", str(source))
        self.assertEqual(code, 0, output)
        self.assertEqual((self.root / "Tiny-Model-Q8" / "model-q8.gguf").read_bytes(), b"local q8")
        self.assertEqual(self.stand_in.requests, [])

        code, output = self.install_deprecated("big", "--source-file", str(source / "model-q8.gguf"),
                                               "--output-file", str(self.root / "custom" / "b.gguf"))
        self.assertEqual(code, 0, output)
        self.assertEqual((self.root / "custom" / "b.gguf").read_bytes(), b"local q8")
        code, output = self.install_deprecated("big", "--source-file", str(source / "model-q8.gguf"),
                                               "--output-file", str(self.root.parent / "outside.gguf"))
        self.assertEqual(code, 1)
        self.assertIn("output file must lie inside the models root", output)
        code, output = self.install_deprecated("big", "--variant", "q4_k")
        self.assertEqual((code, output.strip()), (1, "package big has no variant q4_k"))

    def install_deprecated(self, package_id, *extra):
        return self.run_script("install", package_id, "--models-root", str(self.root), *extra,
                               script="model_manager_deprecated.py")


if __name__ == "__main__":
    TOOLS = sys.argv.pop(1)
    unittest.main()
