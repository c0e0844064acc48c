#!/usr/bin/python3
"""The peer of mimi_codec_bench: times the plain-torch Mimi reference (tests/reference, eager, float32, whole
sequence at once) on the same weights, task and thread count.

    mimi_torch.py --weights w.safetensors --task decode|encode --seconds S --threads N [--runs 3] [--warmup 1]

Prints one line of key=value pairs like the engine's (median_ms, best_ms, rtf, peak_rss_mb, load).
"""
import argparse
import resource
import sys
import time
from pathlib import Path

import numpy as np
import torch

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "reference"))
import mimi_reference as ref  # noqa: E402


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--weights", required=True)
    parser.add_argument("--task", choices=["decode", "encode"], required=True)
    parser.add_argument("--seconds", type=float, required=True)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--warmup", type=int, default=1)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    tensors = ref.load_safetensors(args.weights)
    dims = ref.MIMI_SIZES["full"]
    steps = int(args.seconds * 12.5 + 0.5)
    rng = np.random.default_rng(1)
    latents = ref.denormalise(tensors, rng.standard_normal((steps, dims["latent_size"])).astype(np.float32))
    audio = (0.3 * rng.standard_normal(steps * 1920)).astype(np.float32)

    def once() -> None:
        if args.task == "decode":
            ref.decode(tensors, dims, latents, torch.float32)
        else:
            ref.encode(tensors, dims, audio, torch.float32)

    for _ in range(args.warmup):
        once()
    times = []
    for _ in range(args.runs):
        start = time.perf_counter()
        once()
        times.append((time.perf_counter() - start) * 1000.0)
    times.sort()
    median = times[len(times) // 2]
    seconds = steps * 0.08
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    load = Path("/proc/loadavg").read_text().split()[0]
    print(f"torch task={args.task} seconds={seconds:.1f} threads={args.threads} median_ms={median:.1f} "
          f"best_ms={times[0]:.1f} rtf={seconds * 1000.0 / median:.1f} peak_rss_mb={peak:.0f} load={load}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
