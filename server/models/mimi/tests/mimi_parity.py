#!/usr/bin/python3
"""Parity of the engine's Mimi decoder strategies and encoder with the plain-torch reference.

Seeded synthetic weights of one size (tools/mimi/mimi_synthetic_weights.py) are decoded and encoded by
mimi_probe and by tests/reference/mimi_reference.py (float64). The decoder runs step by step, in chunks of
1, 2, 7 and 50 latents' frames (with stage-2 sub-chunks that do not divide the stage-1 output), and as one
graph, over more than 250 transformer frames so that the attention window slides; every result must match
the reference within DECODE_ATOL (outputs are of order 1). The encoder runs on an espeak-ng recording at
24 kHz, padded with zeros to a whole number of 1920-sample frames, within ENCODE_ATOL.
"""

from __future__ import annotations

import argparse
import subprocess
import sys
import wave
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[4]
sys.path.insert(0, str(ROOT / "tests" / "reference"))
sys.path.insert(0, str(ROOT / "tools" / "mimi"))
sys.path.insert(0, str(ROOT / "tools"))
import mimi_reference  # noqa: E402
from mimi_synthetic_weights import MIMI_SIZES, mimi_tensors  # noqa: E402
from safetensors_writer import write_safetensors  # noqa: E402

DECODE_ATOL = 5e-5
ENCODE_ATOL = 5e-5
SENTENCE = "A cloned voice starts from a short recording of the speaker."

# (steps, [(mode, chunk frames in latents, stage-2 sub-chunk frames)])
CASES = {
    "tiny": (70, [("step", None, None), ("chunked", 1, 7), ("chunked", 2, 900), ("chunked", 7, 33),
                  ("chunked", 50, 900), ("single", None, None)]),
    "full": (25, [("step", None, None), ("chunked", 90 / 16, 900), ("chunked", 1, 50), ("single", None, None)]),
}


def speech_24k(work: Path) -> np.ndarray:
    raw, resampled = work / "speech_raw.wav", work / "speech_24k.wav"
    subprocess.run(["espeak-ng", "-w", str(raw), SENTENCE], check=True)
    subprocess.run(["sox", "-R", str(raw), "-r", "24000", "-c", "1", "-b", "16", str(resampled), "pad", "0.2", "0.2"],
                   check=True)
    with wave.open(str(resampled)) as handle:
        pcm = np.frombuffer(handle.readframes(handle.getnframes()), dtype="<i2")
    return pcm.astype(np.float32) / 32768.0


def probe(args, *extra) -> np.ndarray:
    out = args.work_dir / "probe_out.f32"
    subprocess.run([args.probe, "--weights", str(args.weights), "--size", args.size, "--out", str(out), *map(str, extra)],
                   check=True)
    return np.fromfile(out, dtype=np.float32)


def check(name: str, ours: np.ndarray, ref: np.ndarray, atol: float, failures: list[str]) -> None:
    if ours.shape != ref.shape:
        failures.append(f"{name}: shape {ours.shape} instead of {ref.shape}")
        return
    error = float(np.abs(ours - ref).max())
    print(f"{name}: max abs error {error:.3g} (reference max {float(np.abs(ref).max()):.3g}, tolerance {atol})")
    if not error <= atol:
        failures.append(f"{name}: max abs error {error:.3g} above {atol}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--probe", required=True)
    parser.add_argument("--size", choices=sorted(CASES), required=True)
    parser.add_argument("--work-dir", type=Path, required=True)
    args = parser.parse_args()
    args.work_dir.mkdir(parents=True, exist_ok=True)
    args.weights = args.work_dir / f"mimi_{args.size}.safetensors"
    tensors = mimi_tensors(args.size)
    write_safetensors(args.weights, tensors)
    dims = MIMI_SIZES[args.size]
    failures: list[str] = []

    steps, cases = CASES[args.size]
    latents = np.random.default_rng(7).standard_normal((steps, dims["latent_size"])).astype(np.float32)
    latents_path = args.work_dir / "latents.f32"
    latents.tofile(latents_path)
    reference = mimi_reference.decode(tensors, dims, mimi_reference.denormalise(tensors, latents))
    for mode, chunk_latents, stage2 in cases:
        extra = ["--decode", latents_path, "--steps", steps, "--mode", mode]
        name = f"{args.size} decode {mode}"
        if chunk_latents is not None:
            chunk_frames = int(round(chunk_latents * dims["upsample_stride"]))
            extra += ["--chunk-frames", chunk_frames, "--stage2-frames", stage2]
            name += f" chunks of {chunk_frames} frames, stage-2 sub-chunks of {stage2}"
        check(name, probe(args, *extra), reference, DECODE_ATOL, failures)

    samples = speech_24k(args.work_dir)
    samples_path = args.work_dir / "speech.f32"
    samples.tofile(samples_path)
    padded = np.concatenate([samples, np.zeros((-len(samples)) % 1920, dtype=np.float32)])
    encoded = mimi_reference.encode(tensors, dims, padded)
    ours = probe(args, "--encode", samples_path)
    check(f"{args.size} encode {len(samples)} samples", ours.reshape(-1, dims["flow_d_model"]) if
          ours.size % dims["flow_d_model"] == 0 else ours, encoded, ENCODE_ATOL, failures)

    for failure in failures:
        print("FAIL " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
