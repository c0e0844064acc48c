#!/usr/bin/python3
"""Plain-torch reference of the Mimi codec's decoder and encoder, for parity tests and benchmarks.

Written from the architecture description, over the whole sequence at once (no streaming state), so that
the engine's step-by-step, chunked and single-graph decoders and its encoder can be compared with an
independent computation on the same (synthetic) weights:

decoder, latents [steps, latent_size] (already de-normalised: x std + mean) to samples [120 S steps]:
  1. quantizer projection: 1x1 convolution latent_size -> d_model, no bias;
  2. upsampling: depthwise transposed convolution, kernel 2S, stride S, no bias; the last S frames (the
     overhang) dropped, giving T = S steps frames;
  3. transformer: layers of pre-norm self-attention (layer norm eps 1e-5, packed q/k/v projection without
     bias, rotary positions over adjacent pairs with base 10000, causal window of 250 frames including the
     current one, scale 1/sqrt(head width)) and pre-norm feed-forward (GELU, no bias), each branch
     multiplied by its layer scale;
  4. input convolution: kernel 7, causal (6 zero frames in front), with bias;
  5. three stages: ELU, transposed convolution (kernel 2 stride, with bias; the overhang dropped), residual
     unit x + conv1x1(ELU(conv3(ELU(x)))) with the kernel-3 convolution causal;
  6. ELU, output convolution 64 -> 1, kernel 3, causal.

encoder, samples [N] (N a multiple of 1920) to [N / 1920, flow_d_model]:
  causal SEANet (kernel - stride zero frames in front of each convolution): conv 1 -> n_filters (k7),
  residual unit, ELU, conv k8 s4 (x2 channels), residual unit, ELU, conv k10 s5 (x2), residual unit, ELU,
  conv k12 s6 (-> D), ELU, conv k3; the transformer above with the model's window; downsampling conv
  (kernel 32, stride 16, no bias) with the first frame repeated 16 times in front; speaker projection.

Importable (`decode`, `encode`, `denormalise`, `load_safetensors`); the command line decodes or encodes
.npy files:
    mimi_reference.py --weights w.safetensors --size tiny --decode latents.npy --out samples.npy
    mimi_reference.py --weights w.safetensors --size tiny --encode samples.npy --out latents.npy
Latents given to --decode are normalised unless --denormalised is passed.
"""

from __future__ import annotations

import argparse
import json
import math
import struct
import sys
from pathlib import Path

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools" / "mimi"))
from mimi_synthetic_weights import DECODER_STAGES, MIMI_SIZES  # noqa: E402

WINDOW = 250


def load_safetensors(path) -> dict[str, np.ndarray]:
    data = Path(path).read_bytes()
    (length,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8:8 + length])
    base = 8 + length
    out = {}
    for name, entry in header.items():
        if name == "__metadata__":
            continue
        assert entry["dtype"] == "F32", name
        start, end = entry["data_offsets"]
        out[name] = np.frombuffer(data[base + start:base + end], dtype=np.float32).reshape(entry["shape"])
    return out


class Weights:
    def __init__(self, tensors, dtype=torch.float64):
        self.tensors = tensors
        self.dtype = dtype

    def __call__(self, name):
        return torch.from_numpy(np.array(self.tensors[name])).to(self.dtype)

    def get(self, name):
        return self(name) if name in self.tensors else None


def elu(x):
    return F.elu(x, alpha=1.0)


def causal_conv(x, weight, bias, stride=1, replicate=False):
    """x [C, T] -> [C_out, T_out]: kernel - stride frames put in front (zeros or the first frame)."""
    pad = weight.shape[2] - stride
    if pad > 0:
        front = x[:, :1].expand(-1, pad) if replicate else x.new_zeros(x.shape[0], pad)
        x = torch.cat([front, x], dim=1)
    return F.conv1d(x[None], weight, bias, stride=stride)[0]


def trimmed_conv_transpose(x, weight, bias, stride, groups=1):
    """Transposed convolution without its overhang of kernel - stride frames: [C, n] -> [C_out, n stride]."""
    y = F.conv_transpose1d(x[None], weight, bias, stride=stride, groups=groups)[0]
    return y[:, : x.shape[1] * stride]


def residual_unit(w, prefix, x):
    h = causal_conv(elu(x), w(prefix + ".1.conv.weight"), w(prefix + ".1.conv.bias"))
    return x + causal_conv(elu(h), w(prefix + ".3.conv.weight"), w(prefix + ".3.conv.bias"))


def rope(x, positions):
    """x [T, H, D]: adjacent pairs (2i, 2i + 1) rotated by position 10000^(-2i / D)."""
    d = x.shape[-1]
    freqs = torch.pow(torch.tensor(10000.0, dtype=x.dtype), -torch.arange(0, d, 2, dtype=x.dtype) / d)
    angles = positions.to(x.dtype)[:, None] * freqs[None, :]
    cos, sin = torch.cos(angles)[:, None, :], torch.sin(angles)[:, None, :]
    x0, x1 = x[..., 0::2], x[..., 1::2]
    out = torch.empty_like(x)
    out[..., 0::2] = x0 * cos - x1 * sin
    out[..., 1::2] = x0 * sin + x1 * cos
    return out


def windowed_attention(q, k, v, window, block=256):
    """q, k, v [H, T, D]: causal attention over at most `window` keys (the current one included), computed
    for blocks of queries against only the keys their window reaches, so memory grows linearly with T."""
    t = q.shape[1]
    out = torch.empty_like(q)
    scale = 1.0 / math.sqrt(q.shape[2])
    for start in range(0, t, block):
        end = min(t, start + block)
        first = max(0, start - window + 1)
        i = torch.arange(start, end)[:, None]
        j = torch.arange(first, end)[None, :]
        mask = torch.zeros((end - start, end - first), dtype=q.dtype)
        mask[(j > i) | (j < i - window + 1)] = float("-inf")
        scores = q[:, start:end] @ k[:, first:end].transpose(1, 2) * scale + mask
        out[:, start:end] = torch.softmax(scores, dim=-1) @ v[:, first:end]
    return out


def transformer(w, prefix, x, num_layers, num_heads, window):
    """x [T, C] -> [T, C]."""
    t, c = x.shape
    hd = c // num_heads
    positions = torch.arange(t)
    for layer in range(num_layers):
        p = f"{prefix}{layer}."
        h = F.layer_norm(x, (c,), w(p + "norm1.weight"), w(p + "norm1.bias"), 1e-5)
        q, k, v = (h @ w(p + "self_attn.in_proj.weight").T).split(c, dim=1)
        q = rope(q.reshape(t, num_heads, hd), positions).transpose(0, 1)
        k = rope(k.reshape(t, num_heads, hd), positions).transpose(0, 1)
        v = v.reshape(t, num_heads, hd).transpose(0, 1)
        attended = windowed_attention(q, k, v, window).transpose(0, 1).reshape(t, c)
        a = attended @ w(p + "self_attn.out_proj.weight").T
        if w.get(p + "layer_scale_1.scale") is not None:
            a = a * w(p + "layer_scale_1.scale")
        x = x + a
        h = F.layer_norm(x, (c,), w(p + "norm2.weight"), w(p + "norm2.bias"), 1e-5)
        f = F.gelu(h @ w(p + "linear1.weight").T) @ w(p + "linear2.weight").T
        if w.get(p + "layer_scale_2.scale") is not None:
            f = f * w(p + "layer_scale_2.scale")
        x = x + f
    return x


def denormalise(tensors, latents):
    return latents * tensors["flow_lm.emb_std"][None, :] + tensors["flow_lm.emb_mean"][None, :]


@torch.no_grad()
def decode(tensors, dims, latents, dtype=torch.float64):
    """De-normalised latents [steps, latent_size] -> samples [120 S steps] (numpy float32)."""
    w = Weights(tensors, dtype)
    s = dims["upsample_stride"]
    x = torch.from_numpy(np.asarray(latents)).to(dtype).T  # [latent, steps]
    x = F.conv1d(x[None], w("mimi.quantizer.output_proj.weight"))[0]
    x = trimmed_conv_transpose(x, w("mimi.upsample.convtr.convtr.weight"), None, s, groups=dims["d_model"])
    x = transformer(w, "mimi.decoder_transformer.transformer.layers.", x.T, dims["num_layers"], dims["num_heads"],
                    WINDOW).T
    x = causal_conv(x, w("mimi.decoder.model.0.conv.weight"), w("mimi.decoder.model.0.conv.bias"))
    for index, (_, _, _, stride) in zip((2, 5, 8), DECODER_STAGES):
        prefix = f"mimi.decoder.model.{index}.convtr"
        x = trimmed_conv_transpose(elu(x), w(prefix + ".weight"), w(prefix + ".bias"), stride)
        x = residual_unit(w, f"mimi.decoder.model.{index + 1}.block", x)
    x = causal_conv(elu(x), w("mimi.decoder.model.11.conv.weight"), w("mimi.decoder.model.11.conv.bias"))
    return x[0].to(torch.float32).numpy()


@torch.no_grad()
def encode(tensors, dims, samples, dtype=torch.float64):
    """Samples [N] (N a multiple of 1920) -> [N / 1920, flow_d_model] (numpy float32)."""
    w = Weights(tensors, dtype)
    x = torch.from_numpy(np.asarray(samples, dtype=np.float32)).to(dtype)[None]
    p = "mimi.encoder.model."
    x = causal_conv(x, w(p + "0.conv.weight"), w(p + "0.conv.bias"))
    x = residual_unit(w, p + "1.block", x)
    x = causal_conv(elu(x), w(p + "3.conv.weight"), w(p + "3.conv.bias"), stride=4)
    x = residual_unit(w, p + "4.block", x)
    x = causal_conv(elu(x), w(p + "6.conv.weight"), w(p + "6.conv.bias"), stride=5)
    x = residual_unit(w, p + "7.block", x)
    x = causal_conv(elu(x), w(p + "9.conv.weight"), w(p + "9.conv.bias"), stride=6)
    x = causal_conv(elu(x), w(p + "11.conv.weight"), w(p + "11.conv.bias"))
    x = transformer(w, "mimi.encoder_transformer.transformer.layers.", x.T, dims["num_layers"], dims["num_heads"],
                    dims["context"]).T
    x = causal_conv(x, w("mimi.downsample.conv.conv.weight"), None, stride=16, replicate=True)
    y = x.T @ w("flow_lm.speaker_proj_weight").T
    return y.to(torch.float32).numpy()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--weights", required=True)
    parser.add_argument("--size", choices=sorted(MIMI_SIZES), required=True)
    group = parser.add_mutually_exclusive_group(required=True)
    group.add_argument("--decode", help="latents .npy [steps, latent_size]")
    group.add_argument("--encode", help="samples .npy [N]")
    parser.add_argument("--denormalised", action="store_true")
    parser.add_argument("--out", required=True)
    parser.add_argument("--float32", action="store_true", help="compute in float32 instead of float64")
    args = parser.parse_args()
    tensors = load_safetensors(args.weights)
    dims = MIMI_SIZES[args.size]
    dtype = torch.float32 if args.float32 else torch.float64
    if args.decode:
        latents = np.load(args.decode)
        if not args.denormalised:
            latents = denormalise(tensors, latents)
        result = decode(tensors, dims, latents, dtype)
    else:
        result = encode(tensors, dims, np.load(args.encode), dtype)
    np.save(args.out, result)
    return 0


if __name__ == "__main__":
    sys.exit(main())
