#!/usr/bin/python3
"""The peer of sense_asr_bench: times the plain-torch SenseVoice reference (tests/reference, eager, float32)
on one WAV file with the same thread count, cutting it into fixed 30 s chunks as the engine does.

    sense_asr_torch.py --model pkg/model.gguf --wav speech.wav --threads N [--warmup 1] [--runs 3]

Prints its peak resident memory, then "median_ms=<value>" as its last line.
"""
import argparse
import resource
import statistics
import sys
import time
from pathlib import Path

import torch

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "reference"))
import sense_asr_reference as ref  # noqa: E402


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--model", required=True, type=Path)
    parser.add_argument("--wav", required=True, type=Path)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--warmup", type=int, default=1)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    model = ref.load_model(args.model)
    audio = ref.read_wav(args.wav)
    ranges = ref.fixed_chunk_ranges(audio.frames, audio.sample_rate, 30.0)

    def once() -> None:
        for start, end in ranges:
            ref.transcribe(model, ref.slice_audio(audio, start, end))

    for _ in range(args.warmup):
        once()
    times = []
    for _ in range(args.runs):
        start = time.perf_counter()
        once()
        times.append((time.perf_counter() - start) * 1e3)
    peak_mib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"torch {torch.__version__}, {args.threads} threads, peak RSS {peak_mib:.0f} MiB")
    print(f"median_ms={statistics.median(times)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
