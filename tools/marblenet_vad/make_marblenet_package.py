#!/usr/bin/python3
"""Writes a small, complete MarbleNet VAD package with seeded random weights.

No real MarbleNet checkpoint is reachable here, so the tests and benchmarks run on packages made by this
generator: the weights file (safetensors, written by hand with numpy), the configuration document
"<weights stem>_config.json" and the labels file it names. Every tensor the loader reads is present with
the names and shapes of the checkpoint layout: the front-end window and mel filterbank, the jasper
convolutions (separable and plain repeats, residual branches), their batch norms and the decoder.

The default encoder is small but exercises every path: a separable prologue whose two repeats both stride
by 2, a residual separable block, a separable block with an even kernel of 32 (a kernel length that q8_0
can store; an even kernel shortens the frame axis by one, so it sits outside any residual block), a
residual plain block with dilation 2 and a one-by-one plain block.

    make_marblenet_package.py OUT_DIR [--seed N] [--classes N] [--weights-name NAME]
"""
import argparse
import json
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from safetensors_writer import write_safetensors  # noqa: E402

DEFAULT_JASPER = [
    {"filters": 32, "repeat": 2, "kernel": 11, "stride": 2, "dilation": 1, "residual": False, "separable": True},
    {"filters": 24, "repeat": 2, "kernel": 13, "stride": 1, "dilation": 1, "residual": True, "separable": True},
    {"filters": 24, "repeat": 1, "kernel": 32, "stride": 1, "dilation": 1, "residual": False, "separable": True},
    {"filters": 24, "repeat": 1, "kernel": 5, "stride": 1, "dilation": 2, "residual": True, "separable": False},
    {"filters": 16, "repeat": 1, "kernel": 1, "stride": 1, "dilation": 1, "residual": False, "separable": False},
]


def hz_to_mel(hz):
    return 2595.0 * np.log10(1.0 + hz / 700.0)


def mel_to_hz(mel):
    return 700.0 * (10.0 ** (mel / 2595.0) - 1.0)


def mel_filterbank(sample_rate, n_fft, n_mels):
    """Triangular filters on the mel scale, [n_mels, n_fft/2 + 1]."""
    n_bins = n_fft // 2 + 1
    bin_hz = np.linspace(0.0, sample_rate / 2.0, n_bins)
    edges = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(sample_rate / 2.0), n_mels + 2))
    bank = np.zeros((n_mels, n_bins), dtype=np.float64)
    for m in range(n_mels):
        lower, centre, upper = edges[m], edges[m + 1], edges[m + 2]
        rising = (bin_hz - lower) / (centre - lower)
        falling = (upper - bin_hz) / (upper - centre)
        bank[m] = np.maximum(0.0, np.minimum(rising, falling)) * (2.0 / (upper - lower))
    return bank.astype(np.float32)


def make_package(out_dir, seed=1234, classes=2, weights_name="marblenet_vad.safetensors", jasper=None):
    jasper = jasper if jasper is not None else DEFAULT_JASPER
    rng = np.random.default_rng(seed)
    sample_rate, n_mels, n_fft = 16000, 32, 512
    window_size, window_stride = 0.025, 0.01
    win_length = int(round(window_size * sample_rate))
    tensors = {
        "preprocessor.featurizer.window": np.hanning(win_length).astype(np.float32),
        "preprocessor.featurizer.fb": mel_filterbank(sample_rate, n_fft, n_mels)[None, :, :],
    }

    def conv(name, out_ch, in_per_group, kernel):
        scale = 1.0 / math.sqrt(in_per_group * kernel)
        tensors[name + ".weight"] = (rng.standard_normal((out_ch, in_per_group, kernel)) * scale).astype(np.float32)

    def batch_norm(name, channels):
        tensors[name + ".weight"] = rng.uniform(0.5, 1.5, channels).astype(np.float32)
        tensors[name + ".bias"] = (rng.standard_normal(channels) * 0.1).astype(np.float32)
        tensors[name + ".running_mean"] = (rng.standard_normal(channels) * 0.1).astype(np.float32)
        tensors[name + ".running_var"] = rng.uniform(0.5, 2.0, channels).astype(np.float32)

    channels = n_mels
    for index, block in enumerate(jasper):
        prefix = "encoder.encoder.%d" % index
        block_in = channels
        for r in range(block["repeat"]):
            if block["separable"]:
                conv("%s.mconv.%d.conv" % (prefix, 5 * r), channels, 1, block["kernel"])
                conv("%s.mconv.%d.conv" % (prefix, 5 * r + 1), block["filters"], channels, 1)
                batch_norm("%s.mconv.%d" % (prefix, 5 * r + 2), block["filters"])
            else:
                conv("%s.mconv.%d.conv" % (prefix, 3 * r), block["filters"], channels, block["kernel"])
                batch_norm("%s.mconv.%d" % (prefix, 3 * r + 1), block["filters"])
            channels = block["filters"]
        if block["residual"]:
            conv(prefix + ".res.0.0.conv", block["filters"], block_in, 1)
            batch_norm(prefix + ".res.0.1", block["filters"])
        channels = block["filters"]
    tensors["decoder.layer0.weight"] = (rng.standard_normal((classes, channels)) / math.sqrt(channels)).astype(np.float32)
    tensors["decoder.layer0.bias"] = (rng.standard_normal(classes) * 0.1).astype(np.float32)

    os.makedirs(out_dir, exist_ok=True)
    write_safetensors(os.path.join(out_dir, weights_name), dict(sorted(tensors.items())))
    stem = weights_name[: weights_name.rfind(".")] if "." in weights_name else weights_name
    config = {
        "sample_rate": sample_rate, "n_mels": n_mels, "n_fft": n_fft, "window_stride": window_stride,
        "window_size": window_size, "pad_to": 2, "num_classes": classes, "normalize": "None", "window": "hann",
        "labels_file": "labels.txt", "jasper": jasper,
    }
    with open(os.path.join(out_dir, stem + "_config.json"), "w") as handle:
        json.dump(config, handle, indent=2)
    with open(os.path.join(out_dir, "labels.txt"), "w") as handle:
        handle.write("background\nspeech\n")
    return os.path.join(out_dir, weights_name)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out_dir")
    parser.add_argument("--seed", type=int, default=1234)
    parser.add_argument("--classes", type=int, default=2)
    parser.add_argument("--weights-name", default="marblenet_vad.safetensors")
    args = parser.parse_args()
    print(make_package(args.out_dir, args.seed, args.classes, args.weights_name))


if __name__ == "__main__":
    main()
