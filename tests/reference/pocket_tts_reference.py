"""Plain-torch reference of PocketTTS text preparation and FlowLM generation, written from the model's
description for the parity tests; it reads a package's config.yaml, model.safetensors and preset voices.

FlowLM: a causal pre-norm transformer (layer norm, multi-head attention with rotary positions over
adjacent pairs and a key/value prefix, residual; layer norm, GELU feed-forward, residual; no biases in
the attention and feed-forward projections) whose cache starts with a voice's keys and values. A text
prompt of embedding rows runs after the voice prefix; then each step projects the previous latent (the
learned BOS latent at the start) to the model width, runs one position, normalises the output (the
condition), reads an end-of-speech logit from it, and integrates the flow network once from time 0 to 1:
latent = noise + flow(noise | condition, 0, 1). The flow network adds the condition's projection to the
mean of two timestep embeddings and runs adaptive-layer-norm residual blocks and a modulated projection.
Everything runs in float64."""
import json
import math
import re
import struct
import unicodedata
from pathlib import Path

import numpy as np
import torch
import torch.nn.functional as F

from pocket_tts_noise import FlowNoise

torch.set_default_dtype(torch.float64)


# ---------------------------------------------------------------- files

def read_safetensors(path):
    data = Path(path).read_bytes()
    length = struct.unpack("<Q", data[:8])[0]
    header = json.loads(data[8:8 + length])
    dtypes = {"F32": np.float32, "F16": np.float16, "I64": np.int64}
    tensors = {}
    for name, entry in header.items():
        if name == "__metadata__":
            continue
        begin, end = entry["data_offsets"]
        raw = np.frombuffer(data[8 + length + begin:8 + length + end], dtype=dtypes[entry["dtype"]])
        tensors[name] = raw.reshape(entry["shape"])
    return tensors


def read_config(path):
    """The few keys the reference needs, from the generator's simple YAML (nested mappings by indent)."""
    values, stack = {}, []
    for line in Path(path).read_text().splitlines():
        if not line.strip():
            continue
        indent = len(line) - len(line.lstrip())
        key, _, rest = line.strip().partition(":")
        while stack and stack[-1][0] >= indent:
            stack.pop()
        dotted = ".".join([s[1] for s in stack] + [key])
        if rest.strip():
            values[dotted] = rest.strip()
        else:
            stack.append((indent, key))
    return values


# ---------------------------------------------------------------- text

def is_c_space(ch):
    return ch in " \t\n\v\f\r"


def normalize_text(text, remove_semicolons, pad_short):
    """Trim, line breaks to spaces, runs of spaces folded, optional ';' -> ',', an upper-case first letter
    and a final period after a letter or digit (Unicode classes), eight spaces before texts of < 5 words."""
    text = text.strip(" \t\n\v\f\r")
    if not text:
        raise ValueError("PocketTTS text prompt cannot be empty")
    text = text.replace("\r", " ").replace("\n", " ")
    text = re.sub(" {2,}", " ", text)
    if remove_semicolons:
        text = text.replace(";", ",")
    if unicodedata.category(text[0]) == "Ll":
        text = text[0].upper() + text[1:]
    if unicodedata.category(text[-1])[0] in "LN" and unicodedata.category(text[-1]) not in ("Nl", "No"):
        text += "."
    if pad_short and len([w for w in re.split("[ \t\n\v\f\r]+", text) if w]) < 5:
        text = " " * 8 + text
    return text


# ---------------------------------------------------------------- FlowLM

def rope(x, positions):
    # x [T, H, D]; adjacent pairs (2i, 2i + 1) rotated by position * 10000^(-2i / D)
    d = x.shape[-1]
    inv = 10000.0 ** (-torch.arange(0, d, 2, dtype=torch.float64) / d)
    angles = positions.double()[:, None] * inv[None, :]
    cos, sin = angles.cos()[:, None, :], angles.sin()[:, None, :]
    x0, x1 = x[..., 0::2], x[..., 1::2]
    y = torch.empty_like(x)
    y[..., 0::2] = x0 * cos - x1 * sin
    y[..., 1::2] = x0 * sin + x1 * cos
    return y


class FlowLM:
    def __init__(self, package):
        language = Path(package) / "languages" / "english"
        self.language = language
        cfg = read_config(language / "config.yaml")
        self.cfg = cfg
        self.d = int(cfg["flow_lm.transformer.d_model"])
        self.heads = int(cfg["flow_lm.transformer.num_heads"])
        self.layers = int(cfg["flow_lm.transformer.num_layers"])
        self.flow_layers = int(cfg.get("flow_lm.flow.depth", self.layers))
        self.latent = int(cfg["mimi.quantizer.dimension"])
        self.w = {k: torch.from_numpy(v.astype(np.float64)) for k, v in read_safetensors(language / "model.safetensors").items()}
        self.keys = [None] * self.layers    # per layer [T, H, D]
        self.values = [None] * self.layers

    def voice(self, name):
        tensors = read_safetensors(self.language / "embeddings" / f"{name}.safetensors")
        keys, values = [], []
        for i in range(self.layers):
            cache = torch.from_numpy(tensors[f"transformer.layers.{i}.self_attn/cache"].astype(np.float64))
            steps = int(tensors[f"transformer.layers.{i}.self_attn/offset"][0])
            keys.append(cache[0, 0, :steps])
            values.append(cache[1, 0, :steps])
        return keys, values

    def set_cache(self, keys, values):
        self.keys = [None if k is None else k.clone() for k in keys]
        self.values = [None if v is None else v.clone() for v in values]

    def position(self):
        return 0 if self.keys[0] is None else self.keys[0].shape[0]

    def transformer(self, x):
        """x [T, d] after the cached positions, causal among the new rows; appends their keys and values."""
        t, h = x.shape[0], self.heads
        dh = self.d // h
        start = self.position()
        positions = torch.arange(start, start + t)
        for i in range(self.layers):
            p = f"flow_lm.transformer.layers.{i}."
            a = F.layer_norm(x, (self.d,), self.w[p + "norm1.weight"], self.w[p + "norm1.bias"], 1e-5)
            q, k, v = F.linear(a, self.w[p + "self_attn.in_proj.weight"]).chunk(3, -1)
            q, k, v = q.view(t, h, dh), k.view(t, h, dh), v.view(t, h, dh)
            q, k = rope(q, positions), rope(k, positions)
            kk = k if self.keys[i] is None else torch.cat([self.keys[i], k], 0)
            vv = v if self.values[i] is None else torch.cat([self.values[i], v], 0)
            self.keys[i], self.values[i] = kk, vv
            scores = torch.einsum("thd,shd->hts", q, kk) / math.sqrt(dh)
            causal = torch.ones(t, kk.shape[0], dtype=torch.bool).triu(start + 1)
            probs = scores.masked_fill(causal, float("-inf")).softmax(-1)
            ctx = torch.einsum("hts,shd->thd", probs, vv).reshape(t, self.d)
            x = x + F.linear(ctx, self.w[p + "self_attn.out_proj.weight"])
            f = F.layer_norm(x, (self.d,), self.w[p + "norm2.weight"], self.w[p + "norm2.bias"], 1e-5)
            x = x + F.linear(F.gelu(F.linear(f, self.w[p + "linear1.weight"])), self.w[p + "linear2.weight"])
        return x

    def time_embedding(self, j, t):
        p = f"flow_lm.flow_net.time_embed.{j}"
        args = t * self.w[p + ".freqs"]
        emb = torch.cat([args.cos(), args.sin()], -1)
        hh = F.linear(F.silu(F.linear(emb, self.w[p + ".mlp.0.weight"], self.w[p + ".mlp.0.bias"])),
                      self.w[p + ".mlp.2.weight"], self.w[p + ".mlp.2.bias"])
        var = hh.var(-1, keepdim=True, unbiased=hh.shape[-1] >= 2)
        return hh * (self.w[p + ".mlp.3.alpha"] / torch.sqrt(var + 1e-5))

    def flow(self, noise, condition):
        w, eps = self.w, 1e-6
        p = "flow_lm.flow_net."
        width = w[p + "input_proj.bias"].shape[0]
        x = F.linear(noise, w[p + "input_proj.weight"], w[p + "input_proj.bias"])
        c = F.linear(condition, w[p + "cond_embed.weight"], w[p + "cond_embed.bias"])
        c = c + 0.5 * (self.time_embedding(0, torch.zeros(1)) + self.time_embedding(1, torch.ones(1)))
        for i in range(self.flow_layers):
            r = f"{p}res_blocks.{i}."
            shift, scale, gate = F.linear(F.silu(c), w[r + "adaLN_modulation.1.weight"],
                                          w[r + "adaLN_modulation.1.bias"]).chunk(3, -1)
            m = F.layer_norm(x, (width,), w[r + "in_ln.weight"], w[r + "in_ln.bias"], eps)
            m = m + m * scale + shift
            m = F.linear(F.silu(F.linear(m, w[r + "mlp.0.weight"], w[r + "mlp.0.bias"])),
                         w[r + "mlp.2.weight"], w[r + "mlp.2.bias"])
            x = x + gate * m
        shift, scale = F.linear(F.silu(c), w[p + "final_layer.adaLN_modulation.1.weight"],
                                w[p + "final_layer.adaLN_modulation.1.bias"]).chunk(2, -1)
        m = F.layer_norm(x, (width,), eps=eps)
        return F.linear(m + m * scale + shift, w[p + "final_layer.linear.weight"], w[p + "final_layer.linear.bias"])

    def embed(self, token_ids):
        return self.w["flow_lm.conditioner.embed.weight"][torch.tensor(token_ids, dtype=torch.long)]

    def step(self, previous, noise):
        """One generation step; `previous` None means the start of the sequence."""
        latent = self.w["flow_lm.bos_emb"] if previous is None else previous
        x = self.transformer(F.linear(latent[None, :], self.w["flow_lm.input_linear.weight"]))
        condition = F.layer_norm(x, (self.d,), self.w["flow_lm.out_norm.weight"], self.w["flow_lm.out_norm.bias"], 1e-5)
        eos = F.linear(condition, self.w["flow_lm.out_eos.weight"], self.w["flow_lm.out_eos.bias"])[0, 0]
        return (noise + self.flow(noise[None, :], condition)[0]), float(eos)


def generate(model, token_ids, voice, seed, temperature, clamp, steps, forced_latents=None):
    """Latents and logits of `steps` steps. With forced_latents, each step's input is the given previous
    latent (the other implementation's), so that differences do not compound from step to step."""
    model.set_cache(*voice)
    model.transformer(model.embed(token_ids))
    noise = FlowNoise(seed)
    latents, logits, previous = [], [], None
    for i in range(steps):
        n = torch.tensor(noise.step(model.latent, temperature, clamp))
        latent, eos = model.step(previous, n)
        latents.append(latent)
        logits.append(eos)
        previous = latent if forced_latents is None else torch.from_numpy(forced_latents[i].astype(np.float64))
    return torch.stack(latents).numpy(), np.array(logits)
