#!/usr/bin/env python3
"""Times torchaudio.compliance.kaldi.fbank on a raw float32 file of 16 kHz mono samples in [-1, 1],
with the recogniser's options (80 mels, 25/10 ms, Hamming, pre-emphasis 0.97, 20-8000 Hz, DC removal,
no dither), on one thread. The peer of kaldi_fbank_bench, which starts it on the same samples.

    kaldi_fbank_torchaudio.py --input <samples.f32> [--warmup 3] [--runs 21] [--peer-median-ms <ms>]

The last line is "median_ms=<value>" for the caller.
"""
import argparse
import os
import statistics
import time

import numpy as np
import torch
import torchaudio


def machine():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return f"{model}, {os.cpu_count()} logical CPUs, {len(os.sched_getaffinity(0))} usable"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--input", required=True)
    parser.add_argument("--warmup", type=int, default=3)
    parser.add_argument("--runs", type=int, default=21)
    parser.add_argument("--peer-median-ms", type=float)
    args = parser.parse_args()

    torch.set_num_threads(1)
    torch.set_num_interop_threads(1)
    samples = torch.from_numpy(np.fromfile(args.input, dtype="<f4")).unsqueeze(0)

    def run():
        # The recogniser scales samples to 16-bit magnitudes first; that is part of the measured work.
        return torchaudio.compliance.kaldi.fbank(
            samples * 32768.0, num_mel_bins=80, frame_length=25.0, frame_shift=10.0, dither=0.0, energy_floor=0.0,
            window_type="hamming", preemphasis_coefficient=0.97, low_freq=20.0, high_freq=8000.0,
            remove_dc_offset=True, sample_frequency=16000, snip_edges=True, use_energy=False)

    for _ in range(args.warmup):
        features = run()
    times = []
    for _ in range(args.runs):
        start = time.perf_counter()
        features = run()
        times.append((time.perf_counter() - start) * 1000.0)
    median = statistics.median(times)

    print(f"peer: torchaudio {torchaudio.__version__} compliance.kaldi.fbank, torch {torch.__version__}")
    print(f"  input: {samples.shape[1] / 16000:.1f} s of 16 kHz audio -> {features.shape[0]} x {features.shape[1]}")
    print(f"  machine: {machine()}")
    print(f"  threads: {torch.get_num_threads()}")
    print(f"  warm-up: {args.warmup} runs, measured: {args.runs} runs")
    print(f"  median: {median:.2f} ms (min {min(times):.2f}, max {max(times):.2f})")
    if args.peer_median_ms:
        print(f"  ratio to peer (ours, {args.peer_median_ms:.2f} ms): {median / args.peer_median_ms:.2f}x the time")
    print(f"median_ms={median}")


if __name__ == "__main__":
    main()
