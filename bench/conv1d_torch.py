#!/usr/bin/env python3
"""Times torch.nn.functional.conv1d (float32) on seeded data of the given size: the torch peer of
conv1d_fast_bench, which starts it in the same run.

    conv1d_torch.py --channels 512 --kernel 11 --frames 1000 --threads N [--warmup 3] [--runs 21]

The last line is "median_ms=<value>" for the caller.
"""
import argparse
import statistics
import time

import torch
import torch.nn.functional as F


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--channels", type=int, required=True)
    parser.add_argument("--kernel", type=int, required=True)
    parser.add_argument("--frames", type=int, required=True)
    parser.add_argument("--threads", type=int, required=True)
    parser.add_argument("--warmup", type=int, default=3)
    parser.add_argument("--runs", type=int, default=21)
    args = parser.parse_args()

    torch.set_num_threads(args.threads)
    torch.manual_seed(0)
    x = torch.rand(1, args.channels, args.frames) * 2 - 1
    w = torch.rand(args.channels, args.channels, args.kernel) * 2 - 1
    b = torch.rand(args.channels) * 2 - 1
    pad = args.kernel // 2
    times = []
    with torch.no_grad():
        for i in range(args.warmup + args.runs):
            start = time.perf_counter()
            F.conv1d(x, w, b, padding=pad)
            elapsed = (time.perf_counter() - start) * 1000.0
            if i >= args.warmup:
                times.append(elapsed)
    print(f"torch {torch.__version__} conv1d, {args.threads} threads: median {statistics.median(times):.3f} ms")
    print(f"median_ms={statistics.median(times):.6f}")


if __name__ == "__main__":
    main()
