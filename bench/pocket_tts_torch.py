#!/usr/bin/python3
"""Torch peer of pocket_tts_bench: the plain-torch FlowLM of tests/reference (in float32 here) on the same
package, timing the text prompt and the generation steps of one chunk at a given thread count.

Usage: pocket_tts_torch.py --model DIR [--threads N] [--steps N] [--tokens N]
"""
import argparse
import sys
import time
from pathlib import Path

import torch

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "reference"))
import pocket_tts_reference as ref  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--model", required=True)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--steps", type=int, default=40)
    parser.add_argument("--tokens", type=int, default=30)
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    torch.set_default_dtype(torch.float32)
    model = ref.FlowLM(args.model)
    model.w = {k: v.float() for k, v in model.w.items()}
    keys, values = model.voice("alba")
    voice = ([k.float() for k in keys], [v.float() for v in values])
    with torch.no_grad():
        model.set_cache(*voice)
        start = time.perf_counter()
        model.transformer(model.embed(list(range(args.tokens))))
        prompt_ms = 1000 * (time.perf_counter() - start)
        noise = ref.FlowNoise(5)
        previous = None
        start = time.perf_counter()
        for _ in range(args.steps):
            n = torch.tensor(noise.step(model.latent, 0.7, -1.0), dtype=torch.float32)
            previous, _ = model.step(previous, n)
        step_ms = 1000 * (time.perf_counter() - start) / args.steps
    print(f"torch threads {args.threads}: prompt of {args.tokens} rows {prompt_ms:.1f} ms, "
          f"{step_ms:.1f} ms per FlowLM step")


if __name__ == "__main__":
    main()
