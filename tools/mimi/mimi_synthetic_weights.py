#!/usr/bin/python3
"""Seeded synthetic weights of the Mimi codec (decoder, encoder, speaker projection, latent statistics).

Importable: `mimi_tensors(size, seed)` returns {name: float32 array} with the tensor names and shapes the
engine's Mimi loaders read, and `MIMI_SIZES[size]` the dimensions behind them. Two sizes:

- "full": the published model's dimensions (d_model 512, 8 heads, feed-forward 2048, 2 layers, latent 32,
  upsampling stride 16; encoder 64 filters, dimension 512, inner dimension 32, speaker projection 1024);
- "tiny": the same architecture at small widths (the decoder's SEANet stages keep their fixed 256/128/64
  channels), so that every path runs in seconds.

Weights are scaled by 1 / sqrt(fan-in) so activations stay of order one through the stacks; layer scales,
biases and latent statistics are random too, so that a transposed or misplaced tensor shows in the output.

Command line: mimi_synthetic_weights.py --size tiny|full --out weights.safetensors [--seed N]
"""

from __future__ import annotations

import argparse
import math
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from safetensors_writer import write_safetensors  # noqa: E402

DEFAULT_SEED = 2126

MIMI_SIZES = {
    "full": dict(latent_size=32, d_model=512, num_heads=8, dim_feedforward=2048, num_layers=2, upsample_stride=16,
                 n_filters=64, dimension=512, inner_dim=32, flow_d_model=1024, context=250),
    "tiny": dict(latent_size=8, d_model=32, num_heads=2, dim_feedforward=64, num_layers=2, upsample_stride=4,
                 n_filters=8, dimension=32, inner_dim=8, flow_d_model=16, context=250),
}

# The decoder's SEANet stages: (in, out, kernel, stride); in 0 means d_model.
DECODER_STAGES = [(0, 256, 12, 6), (256, 128, 10, 5), (128, 64, 8, 4)]


def _rng(seed: int, name: str) -> np.random.Generator:
    return np.random.default_rng([seed, *name.encode()])


def _weight(seed, name, shape, fan_in, gain=1.0):
    return (_rng(seed, name).standard_normal(shape) * gain / math.sqrt(fan_in)).astype(np.float32)


def _small(seed, name, shape, scale=0.1, offset=0.0):
    return (offset + scale * _rng(seed, name).standard_normal(shape)).astype(np.float32)


def _transformer_layer(t, seed, prefix, width, ff):
    t[prefix + "norm1.weight"] = _small(seed, prefix + "norm1.weight", [width], 0.1, 1.0)
    t[prefix + "norm1.bias"] = _small(seed, prefix + "norm1.bias", [width])
    t[prefix + "self_attn.in_proj.weight"] = _weight(seed, prefix + "in_proj", [3 * width, width], width)
    t[prefix + "self_attn.out_proj.weight"] = _weight(seed, prefix + "out_proj", [width, width], width)
    t[prefix + "layer_scale_1.scale"] = _small(seed, prefix + "ls1", [width], 0.2, 0.5)
    t[prefix + "norm2.weight"] = _small(seed, prefix + "norm2.weight", [width], 0.1, 1.0)
    t[prefix + "norm2.bias"] = _small(seed, prefix + "norm2.bias", [width])
    t[prefix + "linear1.weight"] = _weight(seed, prefix + "linear1", [ff, width], width)
    t[prefix + "linear2.weight"] = _weight(seed, prefix + "linear2", [width, ff], ff)
    t[prefix + "layer_scale_2.scale"] = _small(seed, prefix + "ls2", [width], 0.2, 0.5)


def _conv(t, seed, name, out_ch, in_ch, kernel, bias=True, gain=1.0):
    t[name + ".weight"] = _weight(seed, name, [out_ch, in_ch, kernel], in_ch * kernel, gain)
    if bias:
        t[name + ".bias"] = _small(seed, name + ".bias", [out_ch])


def _convtr(t, seed, name, in_ch, out_ch, kernel, stride):
    # Each output frame sums kernel / stride input frames.
    t[name + ".weight"] = _weight(seed, name, [in_ch, out_ch, kernel], in_ch * kernel // stride)
    t[name + ".bias"] = _small(seed, name + ".bias", [out_ch])


def _seanet_block(t, seed, prefix, dim):
    _conv(t, seed, prefix + ".1.conv", dim // 2, dim, 3)
    _conv(t, seed, prefix + ".3.conv", dim, dim // 2, 1, gain=0.5)


def mimi_tensors(size: str = "tiny", seed: int = DEFAULT_SEED) -> dict[str, np.ndarray]:
    d = MIMI_SIZES[size]
    t: dict[str, np.ndarray] = {}
    dm, s = d["d_model"], d["upsample_stride"]
    # Decoder.
    for i in range(d["num_layers"]):
        _transformer_layer(t, seed, f"mimi.decoder_transformer.transformer.layers.{i}.", dm, d["dim_feedforward"])
    t["mimi.quantizer.output_proj.weight"] = _weight(seed, "qproj", [dm, d["latent_size"], 1], d["latent_size"])
    t["mimi.upsample.convtr.convtr.weight"] = _small(seed, "upsample", [dm, 1, 2 * s], 0.5, 0.5)
    _conv(t, seed, "mimi.decoder.model.0.conv", dm, dm, 7)
    channels = dm
    for index, (_, out_ch, kernel, stride) in zip((2, 5, 8), DECODER_STAGES):
        _convtr(t, seed, f"mimi.decoder.model.{index}.convtr", channels, out_ch, kernel, stride)
        _seanet_block(t, seed, f"mimi.decoder.model.{index + 1}.block", out_ch)
        channels = out_ch
    _conv(t, seed, "mimi.decoder.model.11.conv", 1, 64, 3)
    # Encoder.
    nf, dim = d["n_filters"], d["dimension"]
    _conv(t, seed, "mimi.encoder.model.0.conv", nf, 1, 7, gain=4.0)
    _seanet_block(t, seed, "mimi.encoder.model.1.block", nf)
    _conv(t, seed, "mimi.encoder.model.3.conv", 2 * nf, nf, 8)
    _seanet_block(t, seed, "mimi.encoder.model.4.block", 2 * nf)
    _conv(t, seed, "mimi.encoder.model.6.conv", 4 * nf, 2 * nf, 10)
    _seanet_block(t, seed, "mimi.encoder.model.7.block", 4 * nf)
    _conv(t, seed, "mimi.encoder.model.9.conv", dim, 4 * nf, 12)
    _conv(t, seed, "mimi.encoder.model.11.conv", dim, dim, 3)
    for i in range(d["num_layers"]):
        _transformer_layer(t, seed, f"mimi.encoder_transformer.transformer.layers.{i}.", dim, d["dim_feedforward"])
    t["mimi.downsample.conv.conv.weight"] = _weight(seed, "downsample", [d["inner_dim"], dim, 32], dim * 32)
    t["flow_lm.speaker_proj_weight"] = _weight(seed, "speaker", [d["flow_d_model"], d["inner_dim"]], d["inner_dim"])
    # Latent statistics.
    t["flow_lm.emb_mean"] = _small(seed, "emb_mean", [d["latent_size"]], 0.2)
    t["flow_lm.emb_std"] = _small(seed, "emb_std", [d["latent_size"]], 0.2, 1.0)
    return t


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", choices=sorted(MIMI_SIZES), default="tiny")
    parser.add_argument("--out", type=Path, required=True)
    parser.add_argument("--seed", type=int, default=DEFAULT_SEED)
    args = parser.parse_args()
    args.out.parent.mkdir(parents=True, exist_ok=True)
    write_safetensors(args.out, dict(sorted(mimi_tensors(args.size, args.seed).items())))
    return 0


if __name__ == "__main__":
    sys.exit(main())
