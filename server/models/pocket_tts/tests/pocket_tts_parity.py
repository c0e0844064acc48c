#!/usr/bin/python3
"""Compares our PocketTTS text preparation and FlowLM generation with the plain-torch reference
(tests/reference/pocket_tts_reference.py) on a synthetic package.

Cases: a preset voice (imported voice state, text prompt after it, then steps) and a cloned-style voice
(a FlowLM prompt run from an empty cache over the first text rows, then the same generation after it).
Each compares the prepared text, the voice state, every step's latent and end-of-speech logit with the
reference fed our previous latent (so that differences do not compound), then checks the end-of-speech
rule: a threshold is picked between two logits of the first run, away from any logit, and our run with
it must stop exactly where the reference's logits cross it, plus frames_after_eos.

Tolerance (max absolute difference, float32 graph against the float64 reference): 1e-4 for latents,
voice-state values and logits, on the tiny and the full-size packages alike (f32 weights on the backend;
the differences seen are about 1e-6).
"""
import argparse
import json
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

LATENT_TOLERANCE = 1e-4
LOGIT_TOLERANCE = 1e-4
EOS_MARGIN = 0.05
TEXT = "the small boat drifted near the bank; two birds watched it from a branch"


def run_probe(probe, model, out, **options):
    command = [probe, "--model", model, "--out", str(out), "--text", TEXT]
    for key, value in options.items():
        command += ["--" + key.replace("_", "-"), str(value)]
    subprocess.run(command, check=True)
    result = json.loads((out / "result.json").read_text())
    latents = np.fromfile(out / "latents.f32", dtype="<f4")
    return result, latents, np.fromfile(out / "eos.f32", dtype="<f4")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    parser.add_argument("--reference", required=True)
    parser.add_argument("--model", required=True)
    parser.add_argument("--steps", type=int, default=16)
    args = parser.parse_args()
    sys.path.insert(0, str(Path(args.reference).parent))
    import pocket_tts_reference as ref  # noqa: PLC0415

    model = ref.FlowLM(args.model)
    failures = []

    def check(name, ours, theirs, tolerance):
        error = float(np.max(np.abs(np.asarray(ours, dtype=np.float64) - np.asarray(theirs))))
        print(f"{name}: max abs difference {error:.3g} (tolerance {tolerance})")
        if not error <= tolerance:
            failures.append(name)

    seed, temperature, clamp = 4321, 0.7, 2.5
    with tempfile.TemporaryDirectory() as work:
        for case, options in (("preset", {"voice": "mary"}), ("clone", {"clone_rows": 5})):
            out = Path(work) / case
            result, latents, logits = run_probe(args.probe, args.model, out, max_steps=args.steps, seed=seed,
                                                temperature=temperature, noise_clamp=clamp, **options)
            expected_text = ref.normalize_text(TEXT, False, False)
            if result["text"] != expected_text:
                failures.append(f"{case} text {result['text']!r} != {expected_text!r}")
            latents = latents.reshape(result["steps"], model.latent)
            if case == "preset":
                voice = model.voice("mary")
            else:
                model.set_cache([None] * model.layers, [None] * model.layers)
                model.transformer(model.embed(result["token_ids"][:options["clone_rows"]]))
                voice = (model.keys, model.values)
                ours = np.fromfile(out / "voice.f32", dtype="<f4")
                theirs = np.concatenate([np.concatenate([k.reshape(-1).numpy(), v.reshape(-1).numpy()])
                                         for k, v in zip(*voice)])
                check(f"{case} voice state", ours, theirs, LATENT_TOLERANCE)
            ref_latents, ref_logits = ref.generate(model, result["token_ids"], voice, seed, temperature, clamp,
                                                   result["steps"], forced_latents=latents)
            check(f"{case} latents", latents, ref_latents, LATENT_TOLERANCE)
            check(f"{case} eos logits", logits, ref_logits, LOGIT_TOLERANCE)

            # A threshold between two sorted logits, far from every logit, first crossed as late as possible
            # but before the last steps.
            ordered = np.sort(ref_logits)
            candidates = []
            for low, high in zip(ordered[:-1], ordered[1:]):
                threshold = (low + high) / 2
                crossing = int(np.argmax(ref_logits > threshold))
                if high - low > 2 * EOS_MARGIN and crossing <= len(ref_logits) - 4:
                    candidates.append((crossing, threshold))
            if not candidates:
                failures.append(f"{case}: no end-of-speech threshold away from a near-tie")
                continue
            crossing, threshold = max(candidates)
            after = 2
            stopped, _, _ = run_probe(args.probe, args.model, Path(work) / (case + "_eos"), max_steps=args.steps,
                                      seed=seed, temperature=temperature, noise_clamp=clamp,
                                      eos_threshold=threshold, frames_after_eos=after, **options)
            print(f"{case}: threshold {threshold:.3f} crossed at step {crossing}, kept {stopped['steps']} steps")
            if stopped["steps"] != crossing + after:
                failures.append(f"{case} end of speech kept {stopped['steps']} steps, expected {crossing + after}")

    if failures:
        print("FAILED: " + "; ".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
