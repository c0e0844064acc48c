"""gguf-py, which ships with the cached ggml build rather than as a Debian package."""
import importlib
import os
import sys


def import_gguf():
    """The gguf module, from the installed packages or else from the ggml build that CMake names."""
    try:
        return importlib.import_module("gguf")
    except ImportError:
        cache = os.environ.get("MELLORIN_CACHE_DIR") or os.path.join(
            os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "mellorin")
        prefix = os.environ.get("MELLORIN_GGML_PREFIX") or os.path.join(cache, "ggml-0.23.0")
        sys.path.insert(0, os.path.join(prefix, "share", "gguf-py"))
        return importlib.import_module("gguf")
