"""A mellorin_server of the benchmarks that measure the transport: a fresh process on a free loopback port,
with the build's synthetic SenseVoice package configured lazily (never loaded unless a request runs it),
and the machine line the benchmarks print."""
import contextlib
import json
import os
import socket
import subprocess
import tempfile
import time
from pathlib import Path


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@contextlib.contextmanager
def idle_sense_server(server, package):
    """Yields (process, port) of `server` with model "stt" from `package`; ends it on leaving."""
    with tempfile.TemporaryDirectory(prefix="mellorin-bench-") as name:
        folder = Path(name)
        port = free_port()
        config = {"backend": "cpu", "host": "127.0.0.1", "port": port, "lazy_load": True,
                  "models": [{"id": "stt", "family": "sense_asr", "task": "asr", "mode": "offline",
                              "path": str(Path(package) / "model.gguf")}]}
        (folder / "server.json").write_text(json.dumps(config))
        process = subprocess.Popen([str(server), "--config", str(folder / "server.json"), "--no-ui"], cwd=folder,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(300):
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    time.sleep(0.1)
            yield process, port
        finally:
            process.terminate()
            process.wait(timeout=30)


def machine_line():
    model = next(line.split(":", 1)[1] for line in Path("/proc/cpuinfo").read_text().splitlines()
                 if line.startswith("model name"))
    return "machine: %d cores,%s, load %s" % (os.cpu_count(), model,
                                              " ".join(Path("/proc/loadavg").read_text().split()[:3]))
