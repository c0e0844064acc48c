#!/usr/bin/env python3
"""Parity of the graph modules with torch 1.13 on the same weights and inputs.

For every case of the chosen group this script draws seeded inputs and weights, writes them as .npy
files into the case folder, computes the expected outputs with torch in float64, runs the C++ probe
(which builds the module graphs, computes them on the CPU backend and writes its outputs beside the
inputs) and compares. The error of a tensor is max|ours - torch| / max|torch|; each case states its
tolerance. Exit status 1 when any comparison fails.

    module_parity.py <group> --probe <module_parity_probe> --work-dir <folder>
"""
import argparse
import math
import pathlib
import subprocess
import sys

import numpy as np
import torch
import torch.nn.functional as F

torch.set_grad_enabled(False)
CASES = {}


def case(group, tolerance):
    def register(fn):
        CASES[fn.__name__] = (group, tolerance, fn)
        return fn
    return register


def f32(rng, *shape, scale=1.0):
    return (rng.uniform(-scale, scale, size=shape)).astype(np.float32)


def t64(a):
    return torch.from_numpy(np.asarray(a, dtype=np.float64))


def out(t):
    return t.detach().numpy().astype(np.float64)


# ---------------------------------------------------------------- convolutions

def conv_case(rng, b, ci, co, t, k, stride, pad, dil, groups=1):
    x = f32(rng, b, ci, t)
    w = f32(rng, co, ci // groups, k, scale=0.5)
    bias = f32(rng, co, scale=0.1)
    y = F.conv1d(t64(x), t64(w), t64(bias), stride=stride, padding=pad, dilation=dil, groups=groups)
    params = np.array([stride, pad, dil], dtype=np.int32)
    return {"x": x, "w": w, "b": bias, "params": params}, {"y": out(y)}


@case("conv", 1e-5)
def conv1d_plain(rng):
    return conv_case(rng, 2, 6, 8, 50, 5, 1, 2, 1)


@case("conv", 1e-5)
def conv1d_strided(rng):
    return conv_case(rng, 1, 5, 7, 41, 4, 3, 1, 1)


@case("conv", 1e-5)
def conv1d_dilated(rng):
    return conv_case(rng, 1, 4, 6, 37, 3, 1, 3, 3)


@case("conv", 1e-5)
def conv1d_batch(rng):
    return conv_case(rng, 2, 16, 12, 64, 11, 2, 5, 2)


@case("conv", 1e-5)
def conv1d_depthwise(rng):
    return conv_case(rng, 2, 6, 6, 30, 5, 2, 2, 1, groups=6)


@case("conv", 1e-5)
def conv1d_streaming(rng):
    # Causal convolution (zero left padding of effective_kernel - stride frames) over one long run;
    # the probe computes it whole and in chunks that carry the last input frames to the next chunk.
    ci, co, t, k, stride, dil = 5, 4, 40, 4, 2, 1
    pad = (k - 1) * dil + 1 - stride
    x = f32(rng, 1, ci, t)
    w = f32(rng, co, ci, k, scale=0.5)
    bias = f32(rng, co, scale=0.1)
    y = F.conv1d(F.pad(t64(x), (pad, 0)), t64(w), t64(bias), stride=stride, dilation=dil)
    chunks = np.array([12, 14, 14], dtype=np.int32)
    return ({"x": x, "w": w, "b": bias, "params": np.array([stride, dil, k], dtype=np.int32), "chunks": chunks},
            {"y_whole": out(y), "y_chunked": out(y)})


@case("conv", 1e-5)
def conv_transpose1d(rng):
    b, ci, co, t, k, stride = 2, 5, 3, 9, 4, 2
    x = f32(rng, b, ci, t)
    w = f32(rng, ci, co, k, scale=0.5)
    bias = f32(rng, co, scale=0.1)
    expected = {}
    for pad in (0, 1):
        y = out(F.conv_transpose1d(t64(x), t64(w), t64(bias), stride=stride, padding=pad))
        expected[f"y_cpu_p{pad}"] = y
        expected[f"y_columns_p{pad}"] = y
    return {"x": x, "w": w, "b": bias, "params": np.array([stride], dtype=np.int32)}, expected


# ---------------------------------------------------------------- linear, norms, LSTM

@case("linear", 1e-5)
def lstm_cell(rng):
    b, i, h, steps = 3, 12, 10, 4
    xs = f32(rng, steps, b, i)
    h0 = f32(rng, b, h)
    c0 = f32(rng, b, h)
    w_ih, w_hh = f32(rng, 4 * h, i, scale=0.3), f32(rng, 4 * h, h, scale=0.3)
    b_ih, b_hh = f32(rng, 4 * h, scale=0.1), f32(rng, 4 * h, scale=0.1)
    cell = torch.nn.LSTMCell(i, h).double()
    cell.weight_ih.copy_(t64(w_ih))
    cell.weight_hh.copy_(t64(w_hh))
    cell.bias_ih.copy_(t64(b_ih))
    cell.bias_hh.copy_(t64(b_hh))
    hx, cx = t64(h0), t64(c0)
    for s in range(steps):
        hx, cx = cell(t64(xs[s]), (hx, cx))
    return ({"xs": xs, "h0": h0, "c0": c0, "w_ih": w_ih, "w_hh": w_hh, "b_ih": b_ih, "b_hh": b_hh},
            {"h": out(hx), "c": out(cx)})


@case("linear", 1e-5)
def norms(rng):
    x = f32(rng, 2, 5, 16, scale=3.0) + 0.5
    w, bias = f32(rng, 16) + 1.0, f32(rng, 16, scale=0.2)
    eps = 1e-5
    layer = F.layer_norm(t64(x), (16,), t64(w), t64(bias), eps)
    xx = t64(x)
    rms = xx * torch.rsqrt((xx * xx).mean(-1, keepdim=True) + eps) * t64(w)
    return {"x": x, "w": w, "b": bias}, {"layer_norm": out(layer), "rms_norm": out(rms)}


# ---------------------------------------------------------------- attention and transformer

def rope(x, positions):
    # x [B, T, H, D]; adjacent pairs (2i, 2i + 1) rotated by position * 10000^(-2i / D)
    d = x.shape[-1]
    inv = 10000.0 ** (-torch.arange(0, d, 2, dtype=torch.float64) / d)
    angles = positions.double()[:, None] * inv[None, :]          # [T, D/2]
    cos, sin = angles.cos()[None, :, None, :], angles.sin()[None, :, None, :]
    x0, x1 = x[..., 0::2], x[..., 1::2]
    y = torch.empty_like(x)
    y[..., 0::2] = x0 * cos - x1 * sin
    y[..., 1::2] = x0 * sin + x1 * cos
    return y


def attention_ref(x, w, heads, positions, mask=None, prefix=None):
    """Returns output [B, T, C] and the rotated keys and values [B, T, H, D] of the new positions."""
    b, t, c = x.shape
    d = c // heads
    q = F.linear(x, w["q_w"], w["q_b"]).view(b, t, heads, d)
    k = F.linear(x, w["k_w"], w["k_b"]).view(b, t, heads, d)
    v = F.linear(x, w["v_w"], w["v_b"]).view(b, t, heads, d)
    q, k = rope(q, positions), rope(k, positions)
    kk, vv = k, v
    p = 0
    if prefix is not None:
        kk, vv = torch.cat([prefix[0], k], 1), torch.cat([prefix[1], v], 1)
        p = prefix[0].shape[1]
    scores = torch.einsum("bthd,bshd->bhts", q, kk) / math.sqrt(d)
    if mask is not None:
        scores = scores + mask
    else:
        causal = torch.ones(t, p + t, dtype=torch.bool).triu(p + 1)
        scores = scores.masked_fill(causal, float("-inf"))
    probs = scores.softmax(-1)
    ctx = torch.einsum("bhts,bshd->bthd", probs, vv).reshape(b, t, c)
    return F.linear(ctx, w["o_w"], w["o_b"]), k, v


def attention_weights(rng, c, prefix=""):
    w = {}
    for name in ("q", "k", "v", "o"):
        w[f"{prefix}{name}_w"] = f32(rng, c, c, scale=0.4)
        w[f"{prefix}{name}_b"] = f32(rng, c, scale=0.1)
    return w


def as64(weights, prefix=""):
    return {k[len(prefix):]: t64(v) for k, v in weights.items() if k.startswith(prefix)}


@case("attention", 1e-5)
def attention(rng):
    b, t, c, h = 2, 6, 16, 4
    x = f32(rng, b, t, c)
    w = attention_weights(rng, c)
    positions = torch.arange(t)
    # An additive mask: a sliding window of three positions plus a fully visible first key.
    mask = np.full((t, t), -np.inf, dtype=np.float32)
    for i in range(t):
        mask[i, max(0, i - 2):i + 1] = 0.0
        mask[i, 0] = 0.0
    causal, _, _ = attention_ref(t64(x), as64(w), h, positions)
    masked, _, _ = attention_ref(t64(x), as64(w), h, positions, mask=t64(mask))
    # Key/value cache: one sequence in steps of 3, 1 and 2 positions against one full run.
    xs = x[:1]
    full, keys, values = attention_ref(t64(xs), as64(w), h, positions)
    inputs = {"x": x, "mask": mask, "steps": np.array([3, 1, 2], dtype=np.int32), **w}
    expected = {"causal": out(causal), "masked": out(masked), "cached": out(full),
                "cache_keys": out(keys.reshape(-1)), "cache_values": out(values.reshape(-1))}
    return inputs, expected


@case("attention", 1e-5)
def feed_forward(rng):
    c, f = 12, 40
    x = f32(rng, 3, 4, c)
    w1, b1, w2, b2 = f32(rng, f, c, scale=0.4), f32(rng, f, scale=0.1), f32(rng, c, f, scale=0.3), f32(rng, c, scale=0.1)
    y = F.linear(F.gelu(F.linear(t64(x), t64(w1), t64(b1))), t64(w2), t64(b2))
    return {"x": x, "w1": w1, "b1": b1, "w2": w2, "b2": b2}, {"y": out(y)}


def block_weights(rng, c, f, layer, scales):
    p = f"l{layer}_"
    w = attention_weights(rng, c, p)
    w.update({p + "n1_w": f32(rng, c) + 1.0, p + "n1_b": f32(rng, c, scale=0.1),
              p + "n2_w": f32(rng, c) + 1.0, p + "n2_b": f32(rng, c, scale=0.1),
              p + "f1_w": f32(rng, f, c, scale=0.4), p + "f1_b": f32(rng, f, scale=0.1),
              p + "f2_w": f32(rng, c, f, scale=0.3), p + "f2_b": f32(rng, c, scale=0.1)})
    if scales:
        w[p + "ls1"] = f32(rng, c)
        w[p + "ls2"] = f32(rng, c)
    return w


def block_ref(x, w, heads, positions, prefix=None, mask=None):
    c = x.shape[-1]
    a = F.layer_norm(x, (c,), w["n1_w"], w["n1_b"], 1e-5)
    attn, k, v = attention_ref(a, w, heads, positions, mask=mask, prefix=prefix)
    if "ls1" in w:
        attn = attn * w["ls1"]
    h = x + attn
    ff = F.linear(F.gelu(F.linear(F.layer_norm(h, (c,), w["n2_w"], w["n2_b"], 1e-5), w["f1_w"], w["f1_b"])),
                  w["f2_w"], w["f2_b"])
    if "ls2" in w:
        ff = ff * w["ls2"]
    return h + ff, k, v


@case("transformer", 1e-5)
def streaming_transformer(rng):
    c, h, f, t = 16, 4, 32, 10
    w = {}
    w.update(block_weights(rng, c, f, 0, True))
    w.update(block_weights(rng, c, f, 1, False))
    x = f32(rng, 1, t, c)
    positions = torch.arange(t)
    y = t64(x)
    for layer in range(2):
        y, _, _ = block_ref(y, as64(w, f"l{layer}_"), h, positions)
    # Projected transformer over channel-major input with an additive mask (two-frame look-back).
    ci, co = 6, 5
    xb = f32(rng, 2, ci, t)
    in_w, in_b, out_w, out_b = f32(rng, c, ci, scale=0.4), f32(rng, c, scale=0.1), f32(rng, co, c, scale=0.3), \
        f32(rng, co, scale=0.1)
    mask = np.full((t, t), -np.inf, dtype=np.float32)
    for i in range(t):
        mask[i, max(0, i - 2):i + 1] = 0.0
    z = F.linear(t64(xb).transpose(1, 2), t64(in_w), t64(in_b))
    for layer in range(2):
        z, _, _ = block_ref(z, as64(w, f"l{layer}_"), h, positions, mask=t64(mask))
    z = F.linear(z, t64(out_w), t64(out_b)).transpose(1, 2)
    inputs = {"x": x, "chunks": np.array([4, 6], dtype=np.int32), "xb": xb, "mask": mask, "in_w": in_w, "in_b": in_b,
              "out_w": out_w, "out_b": out_b, **w}
    return inputs, {"whole": out(y), "chunked": out(y), "projected": out(z)}


# ---------------------------------------------------------------- flow network

def timestep_ref(t, w, eps):
    args = t * w["freqs"]
    emb = torch.cat([args.cos(), args.sin()], -1)
    hh = F.linear(F.silu(F.linear(emb, w["l1_w"], w["l1_b"])), w["l2_w"], w["l2_b"])
    g = hh.shape[-1]
    var = hh.var(-1, keepdim=True, unbiased=g >= 2)
    return hh * (w["alpha"] / torch.sqrt(var + eps))


def timestep_weights(rng, e, hidden, prefix):
    return {prefix + "freqs": np.exp(-math.log(10000.0) * np.arange(e // 2) / (e // 2)).astype(np.float32),
            prefix + "l1_w": f32(rng, hidden, e, scale=0.3), prefix + "l1_b": f32(rng, hidden, scale=0.1),
            prefix + "l2_w": f32(rng, hidden, hidden, scale=0.3), prefix + "l2_b": f32(rng, hidden, scale=0.1),
            prefix + "alpha": f32(rng, hidden) + 1.0}


@case("flow", 1e-5)
def timestep_embedding(rng):
    e, hidden = 64, 32
    w = timestep_weights(rng, e, hidden, "")
    t = rng.uniform(0, 1, size=(2, 3, 1)).astype(np.float32)
    return {"t": t, **w}, {"y": out(timestep_ref(t64(t), as64(w), 1e-5))}


def modulated(x, shift, scale):
    return x + x * scale + shift


@case("flow", 1e-5)
def flow_mlp(rng):
    n, d_in, hidden, d_cond, d_out, layers, eps = 3, 6, 16, 10, 6, 2, 1e-6
    w = {}
    w.update(timestep_weights(rng, 256, hidden, "t0_"))
    w.update(timestep_weights(rng, 256, hidden, "t1_"))
    w.update({"in_w": f32(rng, hidden, d_in, scale=0.4), "in_b": f32(rng, hidden, scale=0.1),
              "cond_w": f32(rng, hidden, d_cond, scale=0.4), "cond_b": f32(rng, hidden, scale=0.1),
              "final_ada_w": f32(rng, 2 * hidden, hidden, scale=0.3), "final_ada_b": f32(rng, 2 * hidden, scale=0.1),
              "final_w": f32(rng, d_out, hidden, scale=0.3), "final_b": f32(rng, d_out, scale=0.1)})
    for i in range(layers):
        p = f"r{i}_"
        w.update({p + "ln_w": f32(rng, hidden) + 1.0, p + "ln_b": f32(rng, hidden, scale=0.1),
                  p + "ada_w": f32(rng, 3 * hidden, hidden, scale=0.3), p + "ada_b": f32(rng, 3 * hidden, scale=0.1),
                  p + "l1_w": f32(rng, hidden, hidden, scale=0.3), p + "l1_b": f32(rng, hidden, scale=0.1),
                  p + "l2_w": f32(rng, hidden, hidden, scale=0.3), p + "l2_b": f32(rng, hidden, scale=0.1)})
    cond, noisy = f32(rng, n, d_cond), f32(rng, n, d_in)
    s, t = rng.uniform(0, 1, size=(n, 1)).astype(np.float32), rng.uniform(0, 1, size=(n, 1)).astype(np.float32)
    W = as64(w)
    x = F.linear(t64(noisy), W["in_w"], W["in_b"])
    c = F.linear(t64(cond), W["cond_w"], W["cond_b"])
    c = c + 0.5 * (timestep_ref(t64(s), as64(w, "t0_"), 1e-5) + timestep_ref(t64(t), as64(w, "t1_"), 1e-5))
    for i in range(layers):
        R = as64(w, f"r{i}_")
        shift, scale, gate = F.linear(F.silu(c), R["ada_w"], R["ada_b"]).chunk(3, -1)
        m = modulated(F.layer_norm(x, (hidden,), R["ln_w"], R["ln_b"], eps), shift, scale)
        m = F.linear(F.silu(F.linear(m, R["l1_w"], R["l1_b"])), R["l2_w"], R["l2_b"])
        x = x + gate * m
    shift, scale = F.linear(F.silu(c), W["final_ada_w"], W["final_ada_b"]).chunk(2, -1)
    y = F.linear(modulated(F.layer_norm(x, (hidden,), eps=eps), shift, scale), W["final_w"], W["final_b"])
    return {"cond": cond, "noisy": noisy, "s": s, "t": t, **w}, {"y": out(y)}


# ---------------------------------------------------------------- driver

def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("group")
    parser.add_argument("--probe", required=True)
    parser.add_argument("--work-dir", required=True)
    args = parser.parse_args()
    names = [name for name, (group, _, _) in CASES.items() if group == args.group]
    if not names:
        sys.exit(f"unknown group {args.group}")
    failed = False
    for index, name in enumerate(names):
        _, tolerance, fn = CASES[name]
        rng = np.random.default_rng(1000 + index)
        inputs, expected = fn(rng)
        folder = pathlib.Path(args.work_dir) / name
        folder.mkdir(parents=True, exist_ok=True)
        for old in folder.glob("*.npy"):
            old.unlink()
        for key, value in inputs.items():
            np.save(folder / f"{key}.npy", np.ascontiguousarray(value))
        run = subprocess.run([args.probe, name, str(folder)], capture_output=True, text=True)
        if run.returncode != 0:
            print(f"{name}: probe failed ({run.returncode}): {run.stdout}{run.stderr}")
            failed = True
            continue
        for key, want in expected.items():
            got = np.load(folder / f"out_{key}.npy").astype(np.float64)
            if got.size != want.size:
                print(f"{name}.{key}: size {got.size}, expected {want.size}  FAIL")
                failed = True
                continue
            got, want = got.reshape(-1), want.reshape(-1)
            max_abs = float(np.max(np.abs(got - want)))
            error = max_abs / max(float(np.max(np.abs(want))), 1e-30)
            ok = bool(np.isfinite(got).all()) and error <= tolerance
            failed |= not ok
            print(f"{name}.{key}: max abs {max_abs:.3e}, relative {error:.3e}, tolerance {tolerance:.0e}  "
                  f"{'ok' if ok else 'FAIL'}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
