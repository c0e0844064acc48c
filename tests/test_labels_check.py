#!/usr/bin/python3
"""Every CTest test of the build carries exactly one of the suite's labels, so that `ctest -L <label>`
runs each test in exactly one kind (a test without a label would be skipped by every such run).

Usage: test_labels_check.py BUILD_DIR
"""

from __future__ import annotations

import json
import subprocess
import sys

LABELS = {"unit", "model", "gui", "e2e"}


def test_labels(build_dir: str) -> dict[str, list[str]]:
    listing = subprocess.run(["ctest", "--test-dir", build_dir, "--show-only=json-v1"], check=True,
                             capture_output=True, text=True).stdout
    labels = {}
    for test in json.loads(listing)["tests"]:
        found = []
        for prop in test.get("properties", []):
            if prop["name"] == "LABELS":
                found = list(prop["value"])
        labels[test["name"]] = found
    return labels


def main() -> int:
    labels = test_labels(sys.argv[1])
    faults = [f"{name}: {found or 'no label'}" for name, found in sorted(labels.items())
              if len(found) != 1 or found[0] not in LABELS]
    for fault in faults:
        print(fault)
    print(f"{len(labels)} tests, {len(faults)} without exactly one of {sorted(LABELS)}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
