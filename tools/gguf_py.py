"""gguf-py, which ships with the cached ggml build rather than as a Debian package."""
import importlib
import os
import subprocess
import sys
from pathlib import Path

ENV_SCRIPT = Path(__file__).resolve().parents[1] / "scripts" / "env.sh"


def ggml_prefix() -> str:
    """The cached ggml build: MELLORIN_GGML_PREFIX when set, else the folder scripts/env.sh names for this
    CPU (the cache is keyed by the CPU's instruction sets, so only env.sh knows the name)."""
    prefix = os.environ.get("MELLORIN_GGML_PREFIX")
    if prefix:
        return prefix
    completed = subprocess.run(["bash", "-c", 'source "$1" && printf %s "$MELLORIN_GGML_PREFIX"', "bash",
                                str(ENV_SCRIPT)], check=True, capture_output=True, text=True)
    return completed.stdout


def import_gguf():
    """The gguf module, from the installed packages or else from the cached ggml build."""
    try:
        return importlib.import_module("gguf")
    except ImportError:
        sys.path.insert(0, os.path.join(ggml_prefix(), "share", "gguf-py"))
        return importlib.import_module("gguf")
