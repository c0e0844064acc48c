#!/usr/bin/env python3
"""Compares the audio front ends with torch/torchaudio on speech made by espeak-ng.

    audio_parity.py kaldi_fbank|stft_mel|resample --probe <audio_parity_probe> --work-dir <folder>

kaldi_fbank: log-mel filterbank against torchaudio.compliance.kaldi.fbank with the recogniser's options
    (80 mels, 25/10 ms, Hamming, pre-emphasis 0.97, 20-8000 Hz, DC removal, int16 scaling, no dither)
    and with a Povey window variant; LFR stacking (7, 6) against numpy stacking of torchaudio's rows.
stft_mel: STFT against torch.stft in float64, and the sparse mel filterbank against a dense product
    with a mel matrix from torchaudio.functional.melscale_fbanks.
resample: linear resampling against a direct float32 evaluation of the interpolation formula.

Prints every comparison with its error and tolerance; exits 1 when one fails.
"""
import argparse
import pathlib
import subprocess
import sys
import wave

import numpy as np
import torch
import torchaudio

SENTENCE = ("Recognition of speech works on short frames. The quick brown fox jumps over the lazy dog, "
            "while seven bright yellow birds sing in the garden.")

failures = []


def check(name, error, tolerance, detail=""):
    ok = error <= tolerance
    print(f"{'PASS' if ok else 'FAIL'} {name}: error {error:.3g} (tolerance {tolerance:.3g}) {detail}".rstrip())
    if not ok:
        failures.append(name)


def make_speech(work, rate):
    """Speech at `rate` Hz, mono 16-bit, with 0.3 s of silence on both sides, as float32 in [-1, 1]."""
    spoken = work / "espeak.wav"
    if not spoken.exists():
        subprocess.run(["espeak-ng", "-w", str(spoken), SENTENCE], check=True)
    out = work / f"speech_{rate}.wav"
    # -D: no dither, so that the recording is the same on every run.
    subprocess.run(["sox", "-D", str(spoken), "-r", str(rate), "-c", "1", "-b", "16", str(out), "pad", "0.3", "0.3"],
                   check=True)
    with wave.open(str(out), "rb") as f:
        assert f.getframerate() == rate and f.getnchannels() == 1 and f.getsampwidth() == 2
        pcm = np.frombuffer(f.readframes(f.getnframes()), dtype="<i2")
    return pcm.astype(np.float32) / 32768.0


def probe(args, command, files, settings):
    arguments = [str(args.probe), command, *map(str, files), *[f"{k}={v}" for k, v in settings.items()]]
    line = subprocess.run(arguments, check=True, capture_output=True, text=True).stdout.split()
    assert line[0] == "shape", line
    shape = [int(v) for v in line[1:]]
    return np.fromfile(files[-1], dtype="<f4").reshape(shape)


def write_f32(path, values):
    np.ascontiguousarray(values, dtype="<f4").tofile(path)
    return path


def kaldi_fbank(args, work):
    speech = make_speech(work, 16000)
    samples = write_f32(work / "speech.f32", speech)
    print(f"speech: {len(speech)} samples at 16000 Hz ({len(speech) / 16000:.2f} s)")
    configs = {
        "recogniser (hamming)": dict(num_mels=80, window="hamming", preemphasis=0.97, low_freq=20.0, high_freq=8000.0,
                                     remove_dc_offset=1),
        "povey, 40 mels, high -400, no DC removal": dict(num_mels=40, window="povey", preemphasis=0.5, low_freq=60.0,
                                                         high_freq=-400.0, remove_dc_offset=0),
    }
    for name, c in configs.items():
        settings = dict(sample_rate=16000, frame_length_ms=25, frame_shift_ms=10, lfr_m=1, lfr_n=1, scale_to_int16=1,
                        **c)
        ours = probe(args, "fbank", [samples, work / "fbank.f32"], settings)
        options = dict(num_mel_bins=c["num_mels"], frame_length=25.0, frame_shift=10.0, dither=0.0, energy_floor=0.0,
                       window_type=c["window"], preemphasis_coefficient=c["preemphasis"], low_freq=c["low_freq"],
                       high_freq=c["high_freq"], remove_dc_offset=bool(c["remove_dc_offset"]), sample_frequency=16000,
                       snip_edges=True, use_energy=False, use_log_fbank=True, use_power=True)
        scaled = torch.from_numpy(speech).unsqueeze(0) * 32768.0
        theirs = torchaudio.compliance.kaldi.fbank(scaled, **options).numpy()
        exact = torchaudio.compliance.kaldi.fbank(scaled.double(), **options).numpy()
        if ours.shape != theirs.shape:
            check(f"fbank {name} shape {ours.shape} vs {theirs.shape}", 1.0, 0.0)
            continue
        diff = np.abs(ours - theirs)
        own = np.abs(ours - exact).max()
        peer = np.abs(theirs - exact).max()
        check(f"fbank {name} max |log-mel difference| against torchaudio float32", diff.max(), 1e-3,
              f"(against float64 torchaudio: ours {own:.2g}, torchaudio float32 {peer:.2g})")
        check(f"fbank {name} 99.9th percentile |difference|", float(np.quantile(diff, 0.999)), 2e-4)
        check(f"fbank {name} mean |difference|", float(diff.mean()), 2e-5)

        # LFR (7, 6): stacks of torchaudio's rows r*6-3 .. r*6+3, clamped to the available rows.
        lfr = probe(args, "fbank", [samples, work / "lfr.f32"], {**settings, "lfr_m": 7, "lfr_n": 6})
        frames = theirs.shape[0]
        rows = (frames - 1) // 6 + 1
        index = np.clip(np.arange(rows)[:, None] * 6 - 3 + np.arange(7)[None, :], 0, frames - 1)
        stacked = theirs[index].reshape(rows, -1)
        check(f"fbank {name} LFR 7/6 rows {lfr.shape} against stacked torchaudio rows",
              np.abs(lfr - stacked).max() if lfr.shape == stacked.shape else np.inf, 1e-3)


def stft_mel(args, work):
    speech = make_speech(work, 16000)
    length = 16000 * 2
    batch = np.stack([speech[4000:4000 + length], speech[12000:12000 + length]])
    samples = write_f32(work / "batch.f32", batch)
    cases = [
        dict(n_fft=512, hop_length=160, win_length=400, center=1, pad_mode="reflect", threads=0),
        dict(n_fft=512, hop_length=160, win_length=400, center=1, pad_mode="constant", threads=1),
        dict(n_fft=400, hop_length=100, win_length=400, center=0, pad_mode="reflect", threads=3),
        dict(n_fft=401, hop_length=128, win_length=301, center=1, pad_mode="reflect", threads=2),
    ]
    x64 = torch.from_numpy(batch.astype(np.float64))
    for case in cases:
        window = torch.hann_window(case["win_length"], dtype=torch.float64)
        window_file = write_f32(work / "window.f32", window.numpy())
        settings = dict(batch=2, length=length, **case)
        ours = probe(args, "stft", [samples, window_file, work / "stft.f32"], settings)
        ref = torch.stft(x64, case["n_fft"], hop_length=case["hop_length"], win_length=case["win_length"],
                         window=window, center=bool(case["center"]), pad_mode=case["pad_mode"], return_complex=True)
        ref = torch.view_as_real(ref).numpy()
        label = ", ".join(f"{k} {v}" for k, v in case.items())
        if ours.shape != ref.shape:
            check(f"stft ({label}) shape {ours.shape} vs {ref.shape}", 1.0, 0.0)
            continue
        check(f"stft ({label}) max |difference| / max |X| against float64 torch.stft",
              np.abs(ours - ref).max() / np.abs(ref).max(), 1e-5)

    # Mel: an independent Slaney filterbank [40, 257] with filter 5 cleared, applied to the power spectrum.
    case = cases[0]
    fbank = torchaudio.functional.melscale_fbanks(257, 0.0, 8000.0, 40, 16000, norm="slaney", mel_scale="slaney").T
    fbank = fbank.numpy().astype(np.float32)
    fbank[5] = 0.0
    window = torch.hann_window(400, dtype=torch.float64)
    ours = probe(args, "stft_mel", [samples, write_f32(work / "window.f32", window.numpy()),
                                    write_f32(work / "mel_matrix.f32", fbank), work / "mel.f32"],
                 dict(batch=2, length=length, mels=40, **case))
    power = torch.stft(x64, 512, hop_length=160, win_length=400, window=window, center=True, pad_mode="reflect",
                       return_complex=True).abs().numpy() ** 2
    ref = np.einsum("mk,bkt->bmt", fbank.astype(np.float64), power)
    check("sparse mel: cleared filter 5 is exactly 0", float(np.abs(ours[:, 5]).max()), 0.0)
    scale = ref.max(axis=1, keepdims=True)  # largest band energy of each frame
    scale = np.where(scale > 0, scale, 1.0)  # silent frames: compare absolutely (both must be 0)
    check("sparse mel max |difference| / frame's largest band energy against float64 dense product",
          float((np.abs(ours - ref) / scale).max()), 1e-5)
    loud = ref > 1e-3 * scale
    check("sparse mel max relative difference on bands within 30 dB of the frame's largest",
          float((np.abs(ours - ref)[loud] / ref[loud]).max()), 1e-4)


def resample_formula(x, from_rate, to_rate):
    """The interpolation formula, evaluated directly: positions in float64, the blend in float32."""
    if from_rate == to_rate or len(x) == 0:
        return x.copy()
    ratio = to_rate / from_rate
    count = int(np.floor(len(x) * ratio + 0.5))  # llround for positive values
    position = np.arange(count, dtype=np.float64) / ratio
    i0 = np.floor(position)
    frac = (position - i0).astype(np.float32)
    i0 = i0.astype(np.int64)
    i1 = np.minimum(i0 + 1, len(x) - 1)
    return (np.float32(1.0) - frac) * x[i0] + frac * x[i1]


def resample(args, work):
    for source_rate in (22050, 44100, 8000, 16000):
        speech = make_speech(work, source_rate)
        samples = write_f32(work / f"speech_{source_rate}.f32", speech)
        for target_rate in (16000, 24000, 48000, 11025):
            ours = probe(args, "resample", [samples, work / "resampled.f32"], {"from": source_rate, "to": target_rate})
            ref = resample_formula(speech, source_rate, target_rate)
            name = f"resample {source_rate} -> {target_rate} Hz ({len(speech)} -> {len(ref)} samples)"
            if ours.shape != ref.shape:
                check(f"{name} length {ours.shape}", 1.0, 0.0)
                continue
            check(f"{name} max |difference|", float(np.abs(ours - ref).max()), 0.0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("check", choices=["kaldi_fbank", "stft_mel", "resample"])
    parser.add_argument("--probe", type=pathlib.Path, required=True)
    parser.add_argument("--work-dir", type=pathlib.Path, required=True)
    args = parser.parse_args()
    work = args.work_dir / args.check
    work.mkdir(parents=True, exist_ok=True)
    torch.set_num_threads(1)
    globals()[args.check](args, work)
    if failures:
        print(f"{len(failures)} comparison(s) failed", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
