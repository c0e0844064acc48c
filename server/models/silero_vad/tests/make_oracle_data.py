#!/usr/bin/python3
"""Prepares the real-weights comparison of the Silero VAD family.

Converts the published ONNX file with tools/silero_vad/convert_onnx.py, speaks a set of recordings with
espeak-ng (several voices and speaking rates, silence and noise between sentences), and scores every
recording with onnxruntime-node running the original ONNX file. Everything is written to the output
folder with a manifest.json; a run whose inputs are unchanged does nothing. Concurrent runs wait for
each other through a lock file.

Usage: make_oracle_data.py <output folder>
The ONNX file and onnxruntime-node come from scripts/setup's cache folder
($MELLORIN_CACHE_DIR, else $XDG_CACHE_HOME/mellorin, else ~/.cache/mellorin; then npm/silero-vad).
"""

import fcntl
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import wave

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", "..", ".."))
CONVERTER = os.path.join(ROOT, "tools", "silero_vad", "convert_onnx.py")
ORACLE = os.path.join(HERE, "silero_oracle.mjs")
RATE_HZ = 16000

SENTENCES = [
    "The quick brown fox jumps over the lazy dog.",
    "Please call me back when you get this message.",
    "A voice activity detector finds the parts of a recording that hold speech.",
    "Seven, twelve, forty one, and nine hundred.",
    "Wait. Stop. Go on now.",
]

# name, espeak voice, words per minute, what fills the gaps, seconds of each gap, resampling detour (Hz) or 0,
# channels (2: the right channel is a quieter, noisier copy).
RECORDINGS = [
    ("us_male_150_silence", "en-us+m3", 150, "silence", 1.2, 0, 1),
    ("gb_female_210_white_noise", "en-gb+f2", 210, "white", 0.9, 0, 1),
    ("scottish_120_pink_noise", "en-gb-scotland+m1", 120, "pink", 1.5, 0, 1),
    ("german_175_short_gaps", "de+f4", 175, "silence", 0.25, 0, 1),
    ("us_female_160_telephone_band", "en-us+f3", 160, "white", 1.0, 8000, 1),
    ("caribbean_190_stereo", "en-029+m2", 190, "pink", 0.8, 0, 2),
]


def cache_folder():
    base = os.environ.get("MELLORIN_CACHE_DIR")
    if not base:
        xdg = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
        base = os.path.join(xdg, "mellorin")
    return os.path.join(base, "npm", "silero-vad")


def run(command, **kwargs):
    subprocess.run(command, check=True, **kwargs)


def read_wav_mono(path):
    with wave.open(path, "rb") as w:
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32) / 32768.0
        return data.reshape(-1, w.getnchannels()).mean(axis=1, dtype=np.float32)


def speak(text, voice, wpm, rate_hz, tmp):
    """espeak-ng's output brought to `rate_hz` by sox."""
    raw = os.path.join(tmp, "say.wav")
    out = os.path.join(tmp, "say_%d.wav" % rate_hz)
    run(["espeak-ng", "-v", voice, "-s", str(wpm), "-w", raw, text])
    run(["sox", "-G", raw, "-r", str(rate_hz), "-c", "1", "-b", "16", out])
    return read_wav_mono(out)


def gap(kind, seconds, rng):
    n = int(seconds * RATE_HZ)
    if kind == "silence":
        return np.zeros(n, dtype=np.float32)
    white = rng.standard_normal(n).astype(np.float32)
    if kind == "pink":
        # Leaky integration gives a low-frequency-heavy noise.
        pink = np.empty_like(white)
        acc = 0.0
        for i, v in enumerate(white):
            acc = 0.97 * acc + v
            pink[i] = acc
        white = pink / np.float32(np.abs(pink).max() + 1e-6)
    return (0.01 * white).astype(np.float32)


def through_rate(samples, detour_hz, tmp):
    """The recording sent through `detour_hz` and back with sox (a band-limited, resampled signal)."""
    src = os.path.join(tmp, "detour_in.f32")
    mid = os.path.join(tmp, "detour_mid.f32")
    out = os.path.join(tmp, "detour_out.f32")
    samples.astype("<f4").tofile(src)
    fmt = ["-t", "f32", "-c", "1"]
    run(["sox"] + fmt + ["-r", str(RATE_HZ), src] + fmt + ["-r", str(detour_hz), mid])
    run(["sox"] + fmt + ["-r", str(detour_hz), mid] + fmt + ["-r", str(RATE_HZ), out])
    return np.fromfile(out, dtype="<f4")


def make_recording(spec, index, tmp):
    name, voice, wpm, gap_kind, gap_s, detour_hz, channels = spec
    rng = np.random.default_rng(1000 + index)
    parts = [gap(gap_kind, 1.0, rng)]
    for k in range(3):
        sentence = SENTENCES[(index + k) % len(SENTENCES)]
        parts.append(speak(sentence, voice, wpm, RATE_HZ, tmp))
        parts.append(gap(gap_kind, gap_s if k < 2 else 1.0, rng))
    mono = np.concatenate(parts).astype(np.float32)
    if detour_hz:
        mono = through_rate(mono, detour_hz, tmp)
    if channels == 1:
        return mono, mono
    right = (0.5 * mono + 0.005 * rng.standard_normal(len(mono))).astype(np.float32)
    interleaved = np.stack([mono, right], axis=1).reshape(-1).astype(np.float32)
    # The detector averages the channels in single precision; the oracle gets the same average.
    return interleaved, ((mono + right) / np.float32(2)).astype(np.float32)


def inputs_stamp(onnx_path):
    digest = hashlib.sha256()
    for path in (onnx_path, CONVERTER, ORACLE, os.path.abspath(__file__)):
        with open(path, "rb") as f:
            digest.update(f.read())
    return digest.hexdigest()


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out_dir = os.path.abspath(sys.argv[1])
    cache = cache_folder()
    onnx_path = os.path.join(cache, "silero_vad_v5.onnx")
    ort_modules = os.path.join(cache, "node_modules")
    if not os.path.isfile(onnx_path) or not os.path.isdir(os.path.join(ort_modules, "onnxruntime-node")):
        sys.exit("make_oracle_data: the Silero oracle packages are missing from %s; run scripts/setup" % cache)
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        manifest_path = os.path.join(out_dir, "manifest.json")
        stamp = inputs_stamp(onnx_path)
        if os.path.isfile(manifest_path):
            with open(manifest_path) as f:
                if json.load(f).get("stamp") == stamp:
                    return
        weights = os.path.join(out_dir, "silero_vad_16k.safetensors")
        run(["/usr/bin/python3", CONVERTER, onnx_path, weights])
        entries = []
        oracle_args = []
        with tempfile.TemporaryDirectory() as tmp:
            for index, spec in enumerate(RECORDINGS):
                interleaved, mono = make_recording(spec, index, tmp)
                name, channels = spec[0], spec[6]
                audio = os.path.join(out_dir, name + ".f32")
                oracle_in = os.path.join(out_dir, name + ".mono.f32")
                oracle_out = os.path.join(out_dir, name + ".onnxruntime.f32")
                interleaved.astype("<f4").tofile(audio)
                mono.astype("<f4").tofile(oracle_in)
                oracle_args += [oracle_in, oracle_out]
                entries.append({"name": name, "audio": audio, "channels": channels, "sample_rate": RATE_HZ,
                                "probabilities": oracle_out})
        run(["node", ORACLE, ort_modules, onnx_path, "1", "1"] + oracle_args, stdout=subprocess.DEVNULL)
        with open(manifest_path + ".tmp", "w") as f:
            json.dump({"stamp": stamp, "weights": weights, "onnx": onnx_path, "recordings": entries}, f, indent=1)
        os.replace(manifest_path + ".tmp", manifest_path)


if __name__ == "__main__":
    main()
