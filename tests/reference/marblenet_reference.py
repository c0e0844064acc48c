#!/usr/bin/python3
"""Plain-torch reference of the MarbleNet voice activity detector, for parity tests and benchmarks.

Computes, straight from a package's safetensors file and configuration document, what the engine
computes with its own front end and ggml graph, so that tests can compare the two on the same
(synthetic) weights. Written from the architecture's description only:

1. audio: interleaved float samples mixed to mono (channels summed in float32, divided by the count),
   expected at the model's sample rate;
2. features: a centred STFT with zero padding (n_fft / 2 zeros each side), the checkpoint's window placed
   in the middle of each n_fft frame, magnitude |X|, power |X|^2 in float32, the checkpoint's mel
   filterbank applied in float64, log(v + 2^-24) in float32, and zero frames appended up to a multiple of
   pad_to; no dither, pre-emphasis or normalisation;
3. encoder: jasper blocks of repeats, each repeat a depthwise then pointwise convolution (separable) or a
   plain convolution, followed by batch norm (eps 0.001) and, between repeats, ReLU; every repeat uses the
   block's stride and dilation with padding (kernel - 1) * dilation // 2; a residual block adds a one-by-one
   convolution of its input followed by batch norm; every block ends in ReLU. Batch norms are applied as
   such here (the engine folds them into the convolutions);
4. classifier: a one-by-one convolution by the decoder's linear weight and bias, per output frame;
5. speech probability: sigmoid of the one class, or the softmax of the first two classes (class 1);
6. segments: maximal runs of frames with p >= threshold; frame k begins at k * hop * (product of all
   convolution strides applied), carried to the audio's rate with truncation, ends limited to the audio.

    marblenet_reference.py PACKAGE_DIR OUT_DIR   writes test recordings (*.f32) and the expected outputs
                                                 (*.json) of each case into OUT_DIR
"""
import json
import math
import os
import struct
import sys

import numpy as np
import torch
import torch.nn.functional as F

LOG_GUARD = 2.0 ** -24
BN_EPS = 0.001


def read_safetensors(path):
    with open(path, "rb") as handle:
        (length,) = struct.unpack("<Q", handle.read(8))
        header = json.loads(handle.read(length))
        data = handle.read()
    tensors = {}
    for name, entry in header.items():
        if name == "__metadata__":
            continue
        assert entry["dtype"] == "F32", entry["dtype"]
        begin, end = entry["data_offsets"]
        array = np.frombuffer(data[begin:end], dtype=np.float32).reshape(entry["shape"])
        tensors[name] = torch.from_numpy(array.copy())
    return tensors


class Package:
    def __init__(self, weights_path):
        self.tensors = read_safetensors(weights_path)
        stem = os.path.splitext(os.path.basename(weights_path))[0]
        with open(os.path.join(os.path.dirname(weights_path), stem + "_config.json")) as handle:
            self.config = json.load(handle)
        c = self.config
        self.sample_rate = c["sample_rate"]
        self.n_mels = c["n_mels"]
        self.n_fft = c["n_fft"]
        self.hop_length = int(math.floor(c["window_stride"] * c["sample_rate"] + 0.5))
        self.win_length = int(math.floor(c["window_size"] * c["sample_rate"] + 0.5))
        self.pad_to = c["pad_to"]


def features(package, mono):
    """mono float32 [samples] -> frame-major log-mel [frames, n_mels] (float32)."""
    x = torch.from_numpy(np.asarray(mono, dtype=np.float32))
    window = package.tensors["preprocessor.featurizer.window"]
    spec = torch.stft(x, n_fft=package.n_fft, hop_length=package.hop_length, win_length=package.win_length,
                      window=window, center=True, pad_mode="constant", return_complex=True)
    power = (spec.abs() ** 2).to(torch.float32)  # [bins, frames]
    bank = package.tensors["preprocessor.featurizer.fb"][0].to(torch.float64)  # [mels, bins]
    mel = (bank @ power.to(torch.float64)).to(torch.float32)
    logmel = torch.log(mel + torch.tensor(LOG_GUARD, dtype=torch.float32))  # [mels, frames]
    frames = logmel.shape[1]
    if package.pad_to >= 2 and frames % package.pad_to != 0:
        extra = package.pad_to - frames % package.pad_to
        logmel = torch.cat([logmel, torch.zeros(package.n_mels, extra)], dim=1)
    return logmel.t().contiguous()


def batch_norm(package, name, x):
    t = package.tensors
    return F.batch_norm(x, t[name + ".running_mean"], t[name + ".running_var"], t[name + ".weight"],
                        t[name + ".bias"], training=False, eps=BN_EPS)


def network(package, feats):
    """[frames, n_mels] -> (logits [out_frames, classes], feature frames per output frame)."""
    t = package.tensors
    x = feats.t().unsqueeze(0).to(torch.float64)
    t64 = {k: v.to(torch.float64) for k, v in t.items()}
    package64 = type("P", (), {"tensors": t64})
    stride_product = 1
    for index, block in enumerate(package.config["jasper"]):
        prefix = "encoder.encoder.%d" % index
        stride = block.get("stride", 1)
        dilation = block.get("dilation", 1)
        padding = (block["kernel"] - 1) * dilation // 2
        block_input = x
        for r in range(block["repeat"]):
            if block["separable"]:
                dw = t64["%s.mconv.%d.conv.weight" % (prefix, 5 * r)]
                x = F.conv1d(x, dw, stride=stride, padding=padding, dilation=dilation, groups=x.shape[1])
                x = F.conv1d(x, t64["%s.mconv.%d.conv.weight" % (prefix, 5 * r + 1)])
                x = batch_norm(package64, "%s.mconv.%d" % (prefix, 5 * r + 2), x)
            else:
                x = F.conv1d(x, t64["%s.mconv.%d.conv.weight" % (prefix, 3 * r)], stride=stride, padding=padding,
                             dilation=dilation)
                x = batch_norm(package64, "%s.mconv.%d" % (prefix, 3 * r + 1), x)
            stride_product *= stride
            if r + 1 < block["repeat"]:
                x = F.relu(x)
        if block.get("residual", False):
            res = F.conv1d(block_input, t64[prefix + ".res.0.0.conv.weight"])
            x = x + batch_norm(package64, prefix + ".res.0.1", res)
        x = F.relu(x)
    logits = F.conv1d(x, t64["decoder.layer0.weight"].unsqueeze(-1), t64["decoder.layer0.bias"])
    return logits[0].t().contiguous(), stride_product


def probabilities(logits):
    if logits.shape[1] == 1:
        return torch.sigmoid(logits[:, 0])
    return torch.softmax(logits[:, :2], dim=1)[:, 1]


def segments(probs, threshold, samples_per_frame, model_rate, audio_rate, audio_frames):
    out = []
    frame = 0
    n = len(probs)
    while frame < n:
        if not probs[frame] >= threshold:
            frame += 1
            continue
        start = frame
        total = 0.0
        while frame < n and probs[frame] >= threshold:
            total += float(probs[frame])
            frame += 1
        begin = start * samples_per_frame * audio_rate // model_rate
        end = min(frame * samples_per_frame * audio_rate // model_rate, audio_frames)
        if begin < end:
            out.append({"start_sample": begin, "end_sample": end, "confidence": total / (frame - start)})
    return out


def pick_threshold(probs, last_probability):
    """A threshold in a clear gap between frame probabilities (so that rounding cannot move a frame across
    it), near the median and, where possible, below the last frame's probability so that the final run is
    still open at the end of the recording."""
    values = sorted(float(p) for p in probs)
    best = None
    for low, high in zip(values, values[1:]):
        if high - low < 2e-3:
            continue
        middle = 0.5 * (low + high)
        score = abs(middle - values[len(values) // 2]) + (0.0 if middle <= last_probability else 1.0)
        if best is None or score < best[0]:
            best = (score, middle)
    return best[1] if best else 0.5


def test_recording(sample_rate, seconds, seed):
    rng = np.random.default_rng(seed)
    n = int(seconds * sample_rate)
    t = np.arange(n) / sample_rate
    signal = 0.003 * rng.standard_normal(n)
    for begin, end, freq in [(0.25, 0.8, 220.0), (1.1, 1.5, 440.0), (1.9, seconds, 330.0)]:
        mask = (t >= begin) & (t < end)
        signal[mask] += 0.4 * np.sin(2 * np.pi * freq * t[mask]) * (1.0 + 0.5 * np.sin(2 * np.pi * 3.0 * t[mask]))
        signal[mask] += 0.05 * rng.standard_normal(mask.sum())
    return signal.astype(np.float32)


def run_case(package, name, interleaved, channels, out_dir):
    frames = interleaved.reshape(-1, channels)
    mono = frames[:, 0].copy()
    for c in range(1, channels):
        mono = (mono + frames[:, c]).astype(np.float32)
    mono = (mono / np.float32(channels)).astype(np.float32)
    feats = features(package, mono)
    logits, stride_product = network(package, feats)
    probs = probabilities(logits)
    threshold = pick_threshold(probs.tolist(), float(probs[-1]))
    samples_per_frame = package.hop_length * stride_product
    segs = segments(probs.tolist(), threshold, samples_per_frame, package.sample_rate, package.sample_rate,
                    frames.shape[0])
    interleaved.astype("<f4").tofile(os.path.join(out_dir, name + ".f32"))
    result = {
        "sample_rate": package.sample_rate, "channels": channels, "n_mels": package.n_mels,
        "features": feats.reshape(-1).tolist(), "logits_rows": logits.shape[0], "logits_cols": logits.shape[1],
        "logits": logits.reshape(-1).tolist(), "probabilities": probs.tolist(), "threshold": threshold,
        "samples_per_frame": samples_per_frame, "segments": segs,
    }
    with open(os.path.join(out_dir, name + ".json"), "w") as handle:
        json.dump(result, handle)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: marblenet_reference.py PACKAGE_DIR OUT_DIR")
    package_dir, out_dir = sys.argv[1], sys.argv[2]
    package = Package(os.path.join(package_dir, "marblenet_vad.safetensors"))
    os.makedirs(out_dir, exist_ok=True)
    # 37696 samples, not a whole number of hops: the last STFT frame is mostly padding.
    mono = test_recording(package.sample_rate, 2.356, 7)
    run_case(package, "mono", mono, 1, out_dir)
    left = test_recording(package.sample_rate, 1.53, 11)
    right = (0.5 * test_recording(package.sample_rate, 1.53, 12)).astype(np.float32)
    run_case(package, "stereo", np.stack([left, right], axis=1).reshape(-1), 2, out_dir)


if __name__ == "__main__":
    main()
