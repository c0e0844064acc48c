#!/usr/bin/python3
"""Writes a synthetic PocketTTS model package for tests and benchmarks.

No real PocketTTS weights can be downloaded where the project is built and tested. This tool writes a
package that the engine's PocketTTS loader takes exactly as it would take a published one, in either layout
of the family contract. --format safetensors (the default):

    <out>/model_specs/pocket_tts.json                  the family contract of this repository
    <out>/languages/english/config.yaml               the family configuration
    <out>/languages/english/tokenizer.model           SentencePiece, trained here with spm_train on corpus.txt
    <out>/languages/english/model.safetensors         FlowLM weights, and the Mimi codec's from tools/mimi
    <out>/languages/english/embeddings/<voice>.safetensors   the eight preset voice states

--format gguf, the layout of the published GGUF packages:

    <out>/pocket-tts-english-<dtype>.gguf              the same tensors, and the family contract embedded
    <out>/config.yaml, <out>/tokenizer.model, <out>/embeddings/<voice>.safetensors   as above

--dtype q8_0 and bf16 (GGUF only) store the tensors the way a quantizer writes a published package: every
float tensor of rank 2 or more in that type (rank-1 vectors stay F32), each stored in ggml's table as
[outermost, product of the rest], so that the kernels of the convolutions and transposed convolutions
(whose innermost size, the kernel length, is no multiple of q8_0's 32-value block) are quantized too, in
blocks that run across their rows. The engine dequantizes such tensors at load.

ggml refuses GGUF tensor names of 64 bytes or more, and some Mimi transformer names are longer (up to 71).
The GGUF therefore stores its tensors as "t0", "t1", ... and carries the real names and exact shapes in the
engine's "mellorin.tensor_names", "mellorin.tensor_ranks" and "mellorin.tensor_shapes" keys, which the
engine reads in place of the table's names and ggml's trailing-one-dropping sizes.

Sizes: "tiny" exercises every path in seconds; "full" has the published dimensions (FlowLM width 1024,
6 layers, 16 heads, flow width 512, latent 32; Mimi as tools/mimi/mimi_synthetic_weights.py makes it, whose
tiny codec upsamples by 4 instead of 16, so that the tiny package runs at 50 latent frames per second). Weights are seeded random numbers drawn per tensor from the
seed and the tensor's name, with standard deviation 1/sqrt(fan_in) and norms near identity, so that
activations keep a sane size. --eos-bias sets the end-of-speech head's bias: random weights give logits
near 0, far above the default threshold of -4, which would end speech at the first frame; the default
bias of -10 keeps it below the threshold so that generation runs to its step budget, and a bias a little
below the threshold lets synthetic speech end after a few frames.

Usage: make_synthetic_package.py --out-dir DIR [--size tiny|full] [--seed N] [--eos-bias B]
                                 [--dtype f32|f16|q8_0|bf16]
                                 [--format safetensors|gguf]
"""

from __future__ import annotations

import signal

# Ctrl+C ends the writer as the signal's default action does, without a traceback: whoever started it sees
# it stopped and removes the half-written folder. A writer started with Ctrl+C ignored keeps it so. Set
# before the other imports, which take a few tenths of a second.
if __name__ == "__main__" and signal.getsignal(signal.SIGINT) is not signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.SIG_DFL)

import argparse
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import zlib
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
PRESET_VOICES = ("alba", "anna", "jane", "mary", "charles", "george", "michael", "paul")

sys.path[:0] = [str(ROOT / "tools" / "mimi"), str(ROOT / "tools")]
import mimi_synthetic_weights  # noqa: E402
from gguf_py import import_gguf  # noqa: E402
from safetensors_writer import write_safetensors  # noqa: E402

SIZES = {
    "tiny": {"d_model": 64, "num_heads": 4, "num_layers": 2, "hidden_scale": 2, "flow_dim": 32, "flow_depth": 2,
             "vocab_size": 400, "voice_steps": 6},
    "full": {"d_model": 1024, "num_heads": 16, "num_layers": 6, "hidden_scale": 4, "flow_dim": 512, "flow_depth": 6,
             "vocab_size": 400, "voice_steps": 125},
}
for _size, _dims in SIZES.items():
    _dims["mimi"] = mimi_synthetic_weights.MIMI_SIZES[_size]
    _dims["latent_dim"] = _dims["mimi"]["latent_size"]
SEANET_RATIOS = (6, 5, 4)
SAMPLE_RATE = 24000
TIME_FREQUENCY_SIZE = 256


def frame_rate(size: dict) -> float:
    return SAMPLE_RATE / math.prod(SEANET_RATIOS) / size["mimi"]["upsample_stride"]


def rng_for(seed: int, name: str) -> np.random.Generator:
    return np.random.default_rng([seed, zlib.crc32(name.encode())])


class TensorWriter:
    """Collects named tensors and writes them as one safetensors file (header padded to 8 bytes)."""

    def __init__(self, seed: int, dtype: str):
        self.seed = seed
        self.dtype = dtype
        self.tensors: dict[str, np.ndarray] = {}

    def add(self, name: str, values: np.ndarray, keep_f32: bool = False):
        values = np.ascontiguousarray(values, dtype=np.float32)
        if self.dtype == "f16" and not keep_f32:
            values = values.astype(np.float16)
        self.tensors[name] = values

    def matrix(self, name: str, rows: int, cols: int, scale: float = 1.0):
        self.add(name, rng_for(self.seed, name).standard_normal((rows, cols)) * (scale / np.sqrt(cols)))

    def vector(self, name: str, size: int, center: float = 0.0, spread: float = 0.1):
        self.add(name, center + spread * rng_for(self.seed, name).standard_normal(size), keep_f32=True)

    def write(self, path: Path):
        write_safetensors(path, self.tensors)


def stored_form(gguf, values: np.ndarray, dtype: str):
    """The stored array of one tensor of a `dtype` package and its ggml type (None: as the array's dtype). A
    quantized array is [outermost, bytes of the rest], from which the writer derives the table's shape."""
    if dtype not in ("q8_0", "bf16") or values.ndim < 2 or values.dtype != np.float32:
        return values, None
    qtype = gguf.GGMLQuantizationType.Q8_0 if dtype == "q8_0" else gguf.GGMLQuantizationType.BF16
    rows = values.reshape(values.shape[0], -1)
    if rows.shape[1] % gguf.GGML_QUANT_SIZES[qtype][0] != 0:
        return values, None
    return gguf.quants.quantize(rows, qtype), qtype


def write_gguf(path: Path, tensors: dict[str, np.ndarray], contract_text: str, dtype: str = "f32"):
    """One GGUF with the tensors under positional stored names, their names and shapes in the engine's keys, and
    the family contract, which the engine requires a GGUF package to embed. The file appears under its name
    only when complete."""
    gguf = import_gguf()
    array = gguf.GGUFValueType.ARRAY
    partial = path.with_name(path.name + ".partial")
    writer = gguf.GGUFWriter(partial, "pocket_tts")
    writer.add_key_value("mellorin.tensor_names", list(tensors), array, sub_type=gguf.GGUFValueType.STRING)
    writer.add_key_value("mellorin.tensor_ranks", [t.ndim for t in tensors.values()], array,
                         sub_type=gguf.GGUFValueType.INT32)
    writer.add_key_value("mellorin.tensor_shapes", [d for t in tensors.values() for d in t.shape], array,
                         sub_type=gguf.GGUFValueType.INT64)
    writer.add_uint32("mellorin.model_spec.version", 1)
    writer.add_string("mellorin.model_spec.family", json.loads(contract_text)["family"])
    writer.add_string("mellorin.model_spec.json", contract_text)
    for index, values in enumerate(tensors.values()):
        stored, qtype = stored_form(gguf, values, dtype)
        writer.add_tensor(f"t{index}", stored, raw_dtype=qtype)
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()
    os.replace(partial, path)


def add_transformer_layer(w: TensorWriter, prefix: str, width: int, ff: int, layer_scales: bool):
    w.vector(prefix + "norm1.weight", width, center=1.0)
    w.vector(prefix + "norm1.bias", width)
    w.matrix(prefix + "self_attn.in_proj.weight", 3 * width, width)
    w.matrix(prefix + "self_attn.out_proj.weight", width, width, scale=0.5)
    if layer_scales:
        w.vector(prefix + "layer_scale_1.scale", width, center=0.5)
    w.vector(prefix + "norm2.weight", width, center=1.0)
    w.vector(prefix + "norm2.bias", width)
    w.matrix(prefix + "linear1.weight", ff, width)
    w.matrix(prefix + "linear2.weight", width, ff, scale=0.5)
    if layer_scales:
        w.vector(prefix + "layer_scale_2.scale", width, center=0.5)


def add_flow_lm(w: TensorWriter, size: dict, vocab: int, eos_bias: float):
    d, latent, p = size["d_model"], size["latent_dim"], size["flow_dim"]
    ff = size["hidden_scale"] * d
    w.add("flow_lm.conditioner.embed.weight", rng_for(w.seed, "embed").standard_normal((vocab, d)), keep_f32=True)
    w.vector("flow_lm.bos_emb", latent, spread=1.0)
    w.vector("flow_lm.bos_before_voice", d, spread=1.0)
    w.tensors["flow_lm.bos_before_voice"] = w.tensors["flow_lm.bos_before_voice"].reshape(1, 1, d)
    w.matrix("flow_lm.input_linear.weight", d, latent)
    for i in range(size["num_layers"]):
        add_transformer_layer(w, f"flow_lm.transformer.layers.{i}.", d, ff, layer_scales=False)
    half = TIME_FREQUENCY_SIZE // 2
    for j in range(2):
        prefix = f"flow_lm.flow_net.time_embed.{j}"
        w.add(prefix + ".freqs", np.exp(-np.log(10000.0) * np.arange(half) / half), keep_f32=True)
        w.matrix(prefix + ".mlp.0.weight", p, TIME_FREQUENCY_SIZE)
        w.vector(prefix + ".mlp.0.bias", p)
        w.matrix(prefix + ".mlp.2.weight", p, p)
        w.vector(prefix + ".mlp.2.bias", p)
        w.vector(prefix + ".mlp.3.alpha", p, center=1.0)
    w.matrix("flow_lm.flow_net.input_proj.weight", p, latent)
    w.vector("flow_lm.flow_net.input_proj.bias", p)
    w.matrix("flow_lm.flow_net.cond_embed.weight", p, d)
    w.vector("flow_lm.flow_net.cond_embed.bias", p)
    for i in range(size["flow_depth"]):
        prefix = f"flow_lm.flow_net.res_blocks.{i}"
        w.vector(prefix + ".in_ln.weight", p, center=1.0)
        w.vector(prefix + ".in_ln.bias", p)
        w.matrix(prefix + ".adaLN_modulation.1.weight", 3 * p, p, scale=0.5)
        w.vector(prefix + ".adaLN_modulation.1.bias", 3 * p)
        w.matrix(prefix + ".mlp.0.weight", p, p)
        w.vector(prefix + ".mlp.0.bias", p)
        w.matrix(prefix + ".mlp.2.weight", p, p)
        w.vector(prefix + ".mlp.2.bias", p)
    w.matrix("flow_lm.flow_net.final_layer.adaLN_modulation.1.weight", 2 * p, p, scale=0.5)
    w.vector("flow_lm.flow_net.final_layer.adaLN_modulation.1.bias", 2 * p)
    w.matrix("flow_lm.flow_net.final_layer.linear.weight", latent, p)
    w.vector("flow_lm.flow_net.final_layer.linear.bias", latent)
    w.vector("flow_lm.out_norm.weight", d, center=1.0)
    w.vector("flow_lm.out_norm.bias", d)
    w.matrix("flow_lm.out_eos.weight", 1, d, scale=2.0)
    w.add("flow_lm.out_eos.bias", np.array([eos_bias]), keep_f32=True)
    w.matrix("flow_lm.speaker_proj_weight", d, size["mimi"]["inner_dim"])


def add_mimi(w: TensorWriter, size_name: str):
    """The Mimi codec's weights and latent statistics from its own generator; the speaker projection, which
    maps into the FlowLM width, is ours."""
    for name, values in mimi_synthetic_weights.mimi_tensors(size_name, w.seed).items():
        if name != "flow_lm.speaker_proj_weight":
            w.add(name, values, keep_f32=values.ndim < 2)


def config_yaml(size: dict) -> str:
    m = size["mimi"]
    return f"""default_temperature: 0.7
pad_with_spaces_for_short_inputs: false
remove_semicolons: false
flow_lm:
  insert_bos_before_voice: true
  transformer:
    d_model: {size['d_model']}
    num_heads: {size['num_heads']}
    num_layers: {size['num_layers']}
    hidden_scale: {size['hidden_scale']}
  flow:
    dim: {size['flow_dim']}
    depth: {size['flow_depth']}
mimi:
  sample_rate: {SAMPLE_RATE}
  frame_rate: {frame_rate(size)}
  inner_dim: {m['inner_dim']}
  outer_dim: {m['d_model']}
  quantizer:
    dimension: {size['latent_dim']}
  transformer:
    d_model: {m['d_model']}
    num_heads: {m['num_heads']}
    num_layers: {m['num_layers']}
    dim_feedforward: {m['dim_feedforward']}
    context: {m['context']}
  seanet:
    dimension: {m['dimension']}
    n_filters: {m['n_filters']}
    ratios: [{', '.join(str(r) for r in SEANET_RATIOS)}]
"""


def train_tokenizer(out: Path, vocab_size: int):
    with tempfile.TemporaryDirectory() as work:
        prefix = os.path.join(work, "tokenizer")
        subprocess.run(["spm_train", f"--input={HERE / 'corpus.txt'}", f"--model_prefix={prefix}",
                        f"--vocab_size={vocab_size}", "--model_type=unigram", "--character_coverage=1.0",
                        "--byte_fallback=true", "--hard_vocab_limit=false", "--num_threads=1", "--minloglevel=2"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.copyfile(prefix + ".model", out / "tokenizer.model")
        with open(prefix + ".vocab", encoding="utf-8") as pieces:
            return sum(1 for _ in pieces)


def write_voices(folder: Path, size: dict, seed: int):
    heads = size["num_heads"]
    head_dim = size["d_model"] // heads
    steps = size["voice_steps"]
    for voice in PRESET_VOICES:
        tensors = {}
        for i in range(size["num_layers"]):
            module = f"transformer.layers.{i}.self_attn"
            cache = rng_for(seed, f"voice.{voice}.{i}").standard_normal((2, 1, steps, heads, head_dim))
            tensors[module + "/cache"] = cache.astype(np.float32)
            tensors[module + "/offset"] = np.array([steps], dtype=np.int64)
        write_safetensors(folder / f"{voice}.safetensors", tensors)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out-dir", required=True, type=Path)
    parser.add_argument("--size", choices=sorted(SIZES), default="tiny")
    parser.add_argument("--seed", type=int, default=22)
    parser.add_argument("--eos-bias", type=float, default=-10.0)
    parser.add_argument("--dtype", choices=("f32", "f16", "q8_0", "bf16"), default="f32")
    parser.add_argument("--format", choices=("safetensors", "gguf"), default="safetensors")
    args = parser.parse_args()

    size = SIZES[args.size]
    gguf_form = args.format == "gguf"
    if args.dtype in ("q8_0", "bf16") and not gguf_form:
        parser.error("--dtype %s needs --format gguf" % args.dtype)
    folder = args.out_dir if gguf_form else args.out_dir / "languages" / "english"
    folder.mkdir(parents=True, exist_ok=True)
    if not gguf_form:
        (args.out_dir / "model_specs").mkdir(exist_ok=True)
        shutil.copyfile(ROOT / "model_specs" / "pocket_tts.json", args.out_dir / "model_specs" / "pocket_tts.json")
    (folder / "config.yaml").write_text(config_yaml(size))
    vocab = train_tokenizer(folder, size["vocab_size"])
    # q8_0 and bf16 are made from the f32 values when the GGUF is written.
    writer = TensorWriter(args.seed, args.dtype if args.dtype in ("f32", "f16") else "f32")
    add_flow_lm(writer, size, vocab, args.eos_bias)
    add_mimi(writer, args.size)
    # The weights file is the one the build watches, so it comes last, after everything else it needs.
    write_voices(folder / "embeddings", size, args.seed)
    if gguf_form:
        contract = (ROOT / "model_specs" / "pocket_tts.json").read_text(encoding="utf-8")
        write_gguf(folder / f"pocket-tts-english-{args.dtype}.gguf", writer.tensors, contract, args.dtype)
    else:
        writer.write(folder / "model.safetensors")
    return 0


if __name__ == "__main__":
    sys.exit(main())
