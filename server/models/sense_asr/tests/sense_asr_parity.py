#!/usr/bin/python3
"""Our SenseVoice front end and encoder against the plain-torch reference on the same synthetic weights.

Speech comes from espeak-ng (resampled with sox to 16 kHz mono and to 24 kHz stereo, its dither drawn from
sox's fixed random sequence so that every run sees the same samples). For each recording the reference
(tests/reference/sense_asr_reference.py) and our probe write features, logits and decoded ids; we require:
- features: max absolute error <= FEATURE_ATOL (log-mel energies of magnitude up to ~30; both sides compute the
  Kaldi filterbank in float32 with different FFTs, and the log of a weak mel band magnifies their rounding:
  observed 99.9th percentiles near 1e-4 with single values up to 2.3e-3);
- logits (magnitudes up to ~100): max absolute error <= the weight type's tolerance (weights held as f32:
  both sides in float32; q8_0 weights held natively: ggml also rounds the activations to 8 bits inside each
  product, while the reference expands the stored weights to float32 and keeps activations exact);
- identical best token at every position whose reference top-two margin exceeds twice the logits tolerance,
  and identical ids and text when no position is that close to a tie.
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
from pathlib import Path

import numpy as np

FEATURE_ATOL = 5e-3
LOGITS_ATOL = {"f32": 1e-3, "native": 1.0}

SENTENCES = {
    "fox": "The quick brown fox jumps over the lazy dog.",
    "dictation": "Speech recognition turns a dictation into text, one chunk at a time, on the processor.",
}


def run(cmd: list[str]) -> None:
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)


def make_recordings(work: Path) -> list[Path]:
    recordings = []
    for name, sentence in SENTENCES.items():
        raw = work / f"{name}_raw.wav"
        run(["espeak-ng", "-w", str(raw), sentence])
        mono = work / f"{name}_16k_mono.wav"
        run(["sox", "-R", str(raw), "-r", "16000", "-c", "1", "-b", "16", str(mono), "pad", "0.4", "0.4"])
        recordings.append(mono)
    stereo = work / "fox_24k_stereo.wav"
    run(["sox", "-R", str(work / "fox_raw.wav"), "-r", "24000", "-c", "2", "-b", "16", str(stereo),
         "pad", "0.2", "0.3"])
    recordings.append(stereo)
    return recordings


def compare(ref: Path, ours: Path, weight_type: str) -> list[str]:
    failures = []
    ref_features, our_features = np.load(ref / "features.npy"), np.load(ours / "features.npy")
    if ref_features.shape != our_features.shape:
        return [f"feature shapes differ: {ref_features.shape} vs {our_features.shape}"]
    feature_err = float(np.abs(ref_features - our_features).max())
    ref_logits, our_logits = np.load(ref / "logits.npy"), np.load(ours / "logits.npy")
    if ref_logits.shape != our_logits.shape:
        return [f"logit shapes differ: {ref_logits.shape} vs {our_logits.shape}"]
    logits_err = float(np.abs(ref_logits - our_logits).max())
    tolerance = LOGITS_ATOL[weight_type]
    margins = np.load(ref / "margins.npy")
    decided = margins > 2 * tolerance
    ref_best, our_best = ref_logits.argmax(axis=1), our_logits.argmax(axis=1)
    mismatched = int(np.count_nonzero((ref_best != our_best) & decided))
    ref_result = json.loads((ref / "result.json").read_text(encoding="utf-8"))
    our_result = json.loads((ours / "result.json").read_text(encoding="utf-8"))
    print(f"  {weight_type}: features max err {feature_err:.3g} (tol {FEATURE_ATOL}), logits max err "
          f"{logits_err:.3g} (tol {tolerance}), positions {len(margins)}, near ties {int((~decided).sum())}, "
          f"argmax mismatches on decided positions {mismatched}")
    if feature_err > FEATURE_ATOL:
        failures.append(f"features differ by {feature_err}")
    if logits_err > tolerance:
        failures.append(f"logits differ by {logits_err}")
    if mismatched:
        failures.append(f"{mismatched} decided positions pick another token")
    if decided.all():
        if ref_result["ids"] != our_result["ids"]:
            failures.append("decoded ids differ")
        if ref_result["text"] != our_result["text"] or ref_result["language"] != our_result["language"]:
            failures.append(f"text differs: {ref_result['text']!r} vs {our_result['text']!r}")
    return failures


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    parser.add_argument("--reference", required=True)
    parser.add_argument("--model", required=True, type=Path, help="package folder holding model.gguf")
    parser.add_argument("--weight-type", default="f32", choices=sorted(LOGITS_ATOL))
    parser.add_argument("--work-dir", required=True, type=Path)
    args = parser.parse_args()
    args.work_dir.mkdir(parents=True, exist_ok=True)

    failures = []
    for wav in make_recordings(args.work_dir):
        ref = args.work_dir / f"{wav.stem}_{args.weight_type}_ref"
        ours = args.work_dir / f"{wav.stem}_{args.weight_type}_ours"
        run([sys.executable, args.reference, "--model", str(args.model / "model.gguf"), "--wav", str(wav),
             "--dump-dir", str(ref), "--threads", "2"])
        run([args.probe, "--model", str(args.model), "--wav", str(wav), "--out", str(ours), "--threads", "2",
             "--weight-type", args.weight_type])
        print(wav.name)
        failures += [f"{wav.name}: {failure}" for failure in compare(ref, ours, args.weight_type)]
    for failure in failures:
        print("FAIL", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
