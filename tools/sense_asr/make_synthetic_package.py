#!/usr/bin/python3
"""Writes a synthetic SenseVoice-Small model package for tests and benchmarks.

No real SenseVoice weights can be downloaded where the project is built and tested, yet the engine's
SenseVoice loader accepts only the published architecture (560-wide LFR input, 50 + 20 SAN-M blocks of width
512, FSMN kernel 11, 25055 output tokens). This tool writes a package that the loader takes exactly as it
would take a converted checkpoint: one GGUF file holding

- "general.architecture" and the "sv.*" configuration keys, including the query-token list and a
  25055-entry vocabulary ("sv.vocab") of tag pieces and word pieces;
- the 917 encoder tensors under their checkpoint names, with the exact logical shapes also recorded in
  "mellorin.tensor_names", "mellorin.tensor_ranks" and "mellorin.tensor_shapes";
- the family's model contract (model_specs/sense_asr.json of this repository) in the
  "mellorin.model_spec.*" keys, since the engine refuses a GGUF package that embeds no contract.

The weights are seeded random numbers, drawn per tensor from the seed and the tensor's name, so the f32, f16
and q8_0 variants of one seed hold the same underlying values (the f16 and q8_0 files are roundings of the
f32 one). Matrices are drawn with a standard deviation of 1/sqrt(fan_in) (the two projections that feed the
residual stream smaller still) so that activations keep a sane size and the positions stay distinct through
all 70 blocks; layer norms start near identity. Only the linear layers' weight matrices take the chosen
storage type; norms, biases, FSMN taps and the query embedding stay float32, as a converter would keep them.
In a q8_0 package the input block's 560-wide projection is stored as f16, since 560 is not a multiple of the
32-value q8_0 block.

Random weights give random logits over 25055 tokens whose best two are often close, which makes exact token
comparisons between two implementations fragile. --ctc-bias reshapes the CTC layer so that a handful of
tokens (the blank, a few tags, some word pieces) compete with widely spread scores while every other token is
pushed far below them; the decoded ids then change only where the reference itself shows a small margin.

Usage: make_synthetic_package.py --out-dir DIR [--dtype f32|f16|q8_0] [--seed N] [--ctc-bias]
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
import os
import sys
import time
import zlib
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from gguf_py import import_gguf  # noqa: E402

gguf = import_gguf()

REPO_ROOT = Path(__file__).resolve().parents[2]
CONTRACT_PATH = REPO_ROOT / "model_specs" / "sense_asr.json"

ARCHITECTURE = "sensevoice-small"
INPUT_SIZE = 560
OUTPUT_SIZE = 512
ATTENTION_HEADS = 4
LINEAR_UNITS = 2048
NUM_BLOCKS = 50
TP_BLOCKS = 20
KERNEL_SIZE = 11
VOCAB_SIZE = 25055
BLANK_ID = 0
QUERY_TOKENS = [0, 1, 2, 14]
QUERY_EMBEDDING_ROWS = 16
DEFAULT_SEED = 20260101

# Kinds of tensor, which decide the random scale; only MATRIX tensors take the package's storage type.
MATRIX = "matrix"
VECTOR = "vector"
NORM_WEIGHT = "norm_weight"
FSMN = "fsmn"
EMBEDDING = "embedding"

LANGUAGE_TAGS = ["auto", "zh", "en", "yue", "ja", "ko", "nospeech", "pt", "ru", "es", "it", "fr", "de", "nl",
                 "pl", "tr", "ar", "hi", "vi", "th", "id", "ms", "fa"]
EVENT_TAGS = ["Speech", "BGM", "Applause", "Laughter", "Cry", "Sneeze", "Breath", "Cough"]
EMOTION_TAGS = ["HAPPY", "SAD", "ANGRY", "NEUTRAL", "FEARFUL", "DISGUSTED", "SURPRISED", "EMO_UNKNOWN"]
ITN_TAGS = ["withitn", "woitn"]
WORD_MARK = "\u2581"
# Pieces that --ctc-bias lets win: tags of every kind, ASCII words joined by spaces, CJK and kana
# pieces joined without, punctuation and a number.
SHOWCASE_PIECES = [WORD_MARK + "hello", WORD_MARK + "world", WORD_MARK + "the", "ing", ".", ",",
                   "\u4f60", "\u597d", "\u3053", "\u3093", WORD_MARK + "42"]
CTC_BIAS_TAGS = ["<|en|>", "<|zh|>", "<|Speech|>", "<|NEUTRAL|>", "<|withitn|>"]
RESIDUAL_BRANCH_OUTPUTS = (".self_attn.linear_out.weight", ".feed_forward.w_2.weight")
RESIDUAL_BRANCH_GAIN = 0.4
CTC_ACTIVE_GAIN = 8.0
CTC_BLANK_BIAS = 8.0
CTC_INACTIVE_BIAS = -100.0


def block_tensors(prefix: str, in_width: int) -> list[tuple[str, list[int], str]]:
    c, f, k = OUTPUT_SIZE, LINEAR_UNITS, KERNEL_SIZE
    return [
        (prefix + ".norm1.weight", [in_width], NORM_WEIGHT),
        (prefix + ".norm1.bias", [in_width], VECTOR),
        (prefix + ".self_attn.linear_q_k_v.weight", [3 * c, in_width], MATRIX),
        (prefix + ".self_attn.linear_q_k_v.bias", [3 * c], VECTOR),
        (prefix + ".self_attn.linear_out.weight", [c, c], MATRIX),
        (prefix + ".self_attn.linear_out.bias", [c], VECTOR),
        (prefix + ".self_attn.fsmn_block.weight", [k, c], FSMN),
        (prefix + ".feed_forward.w_1.weight", [f, c], MATRIX),
        (prefix + ".feed_forward.w_1.bias", [f], VECTOR),
        (prefix + ".feed_forward.w_2.weight", [c, f], MATRIX),
        (prefix + ".feed_forward.w_2.bias", [c], VECTOR),
        (prefix + ".norm2.weight", [c], NORM_WEIGHT),
        (prefix + ".norm2.bias", [c], VECTOR),
    ]


def tensor_table() -> list[tuple[str, list[int], str]]:
    """Every tensor of the model as (name, logical shape outermost first, kind), in file order."""
    table = [("embed.weight", [QUERY_EMBEDDING_ROWS, INPUT_SIZE], EMBEDDING)]
    table += block_tensors("encoder.encoders0.0", INPUT_SIZE)
    for i in range(NUM_BLOCKS - 1):
        table += block_tensors(f"encoder.encoders.{i}", OUTPUT_SIZE)
    table += [("encoder.after_norm.weight", [OUTPUT_SIZE], NORM_WEIGHT),
              ("encoder.after_norm.bias", [OUTPUT_SIZE], VECTOR)]
    for i in range(TP_BLOCKS):
        table += block_tensors(f"encoder.tp_encoders.{i}", OUTPUT_SIZE)
    table += [("encoder.tp_norm.weight", [OUTPUT_SIZE], NORM_WEIGHT),
              ("encoder.tp_norm.bias", [OUTPUT_SIZE], VECTOR),
              ("ctc.ctc_lo.weight", [VOCAB_SIZE, OUTPUT_SIZE], MATRIX),
              ("ctc.ctc_lo.bias", [VOCAB_SIZE], VECTOR)]
    return table


def synthetic_vocabulary() -> list[str]:
    """25055 distinct pieces: specials, tags, showcase pieces, then ASCII, CJK, kana, Hangul and syllables."""
    pieces: list[str] = []
    seen: set[str] = set()

    def add(candidates) -> None:
        for piece in candidates:
            if len(pieces) < VOCAB_SIZE and piece not in seen:
                seen.add(piece)
                pieces.append(piece)

    add(["<unk>", "<s>", "</s>"])
    add(f"<|{name}|>" for name in LANGUAGE_TAGS + EVENT_TAGS + EMOTION_TAGS + ITN_TAGS)
    add([WORD_MARK] + SHOWCASE_PIECES)
    for ch in "abcdefghijklmnopqrstuvwxyz0123456789":
        add([WORD_MARK + ch, ch])
    add(".,?!'-:;\"()%")
    for first, last in ((0x4E00, 0x4E00 + 6000), (0x3041, 0x3096), (0x30A1, 0x30FA), (0xAC00, 0xAC00 + 4000)):
        add(chr(cp) for cp in range(first, last + 1))
    consonants, vowels = "bcdfghjklmnprstvwz", "aeiou"
    syllables = [c + v for c in consonants for v in vowels] + [v + c for v in vowels for c in consonants]
    for a in syllables:
        for b in [""] + syllables:
            add([WORD_MARK + a + b, a + b])
    if len(pieces) != VOCAB_SIZE:
        raise AssertionError("synthetic vocabulary is too small")
    return pieces


def tensor_rng(seed: int, name: str) -> np.random.Generator:
    return np.random.default_rng(np.random.SeedSequence([seed, zlib.crc32(name.encode())]))


def synthetic_values(name: str, shape: list[int], kind: str, seed: int) -> np.ndarray:
    """Seeded values of one tensor, scaled so that 70 blocks neither blow up nor wash out the positions.

    Matrices have a standard deviation of 1/sqrt(fan_in); the two projections that feed the residual stream (attention output and
    second feed-forward layer) are scaled down further, since attention averages over positions and the
    ReLU's positive mean adds the same vector everywhere: at full scale the encoder output of every
    position ends up nearly the same and the CTC layer picks the same few tokens throughout.
    """
    rng = tensor_rng(seed, name)
    if kind == MATRIX:
        gain = RESIDUAL_BRANCH_GAIN if name.endswith(RESIDUAL_BRANCH_OUTPUTS) else 1.0
        values = rng.standard_normal(shape, dtype=np.float32) * np.float32(gain / np.sqrt(shape[-1]))
    elif kind == NORM_WEIGHT:
        values = 1.0 + 0.1 * rng.standard_normal(shape, dtype=np.float32)
    elif kind == VECTOR:
        values = 0.02 * rng.standard_normal(shape, dtype=np.float32)
    elif kind == FSMN:
        values = 0.2 * rng.standard_normal(shape, dtype=np.float32)
    else:
        values = rng.standard_normal(shape, dtype=np.float32)
    return values.astype(np.float32, copy=False)


def ctc_active_ids(vocab: list[str]) -> list[int]:
    index = {piece: i for i, piece in enumerate(vocab)}
    return [BLANK_ID] + [index[p] for p in CTC_BIAS_TAGS + SHOWCASE_PIECES]


def apply_ctc_bias(name: str, values: np.ndarray, active: list[int]) -> np.ndarray:
    """Spreads the scores of the active tokens widely and sinks every other token far below them."""
    if name == "ctc.ctc_lo.weight":
        values[active] *= np.float32(CTC_ACTIVE_GAIN)
    elif name == "ctc.ctc_lo.bias":
        inactive = np.ones(values.shape, dtype=bool)
        inactive[active] = False
        values[inactive] = np.float32(CTC_INACTIVE_BIAS)
        values[BLANK_ID] += np.float32(CTC_BLANK_BIAS)
    return values


def storage_type(shape: list[int], kind: str, dtype: str):
    """ggml type of one tensor in a package of the given storage type.

    A q8_0 block spans 32 values of a row, so a matrix whose rows are not a multiple of 32 wide (the input
    block's 560-wide projection) is kept in f16, the way a quantising converter falls back.
    """
    if kind != MATRIX or dtype == "f32":
        return gguf.GGMLQuantizationType.F32
    if dtype == "f16":
        return gguf.GGMLQuantizationType.F16
    block_size, _ = gguf.GGML_QUANT_SIZES[gguf.GGMLQuantizationType.Q8_0]
    if shape[-1] % block_size != 0:
        return gguf.GGMLQuantizationType.F16
    return gguf.GGMLQuantizationType.Q8_0


def stored_nbytes(shape: list[int], ggml_type) -> int:
    block_size, type_size = gguf.GGML_QUANT_SIZES[ggml_type]
    return int(np.prod(shape)) // block_size * type_size


def stored_form(values: np.ndarray, ggml_type) -> np.ndarray:
    if ggml_type == gguf.GGMLQuantizationType.F32:
        return values
    if ggml_type == gguf.GGMLQuantizationType.F16:
        return values.astype(np.float16)
    return gguf.quants.quantize(values, ggml_type)


def add_metadata(writer, vocab: list[str], table, contract_text: str | None) -> None:
    for key, value in (("sv.input_size", INPUT_SIZE), ("sv.output_size", OUTPUT_SIZE),
                       ("sv.attention_heads", ATTENTION_HEADS), ("sv.num_blocks", NUM_BLOCKS),
                       ("sv.tp_blocks", TP_BLOCKS), ("sv.kernel_size", KERNEL_SIZE),
                       ("sv.vocab_size", VOCAB_SIZE), ("sv.blank_id", BLANK_ID)):
        writer.add_uint32(key, value)
    array = gguf.GGUFValueType.ARRAY
    writer.add_key_value("sv.query_tokens", QUERY_TOKENS, array, sub_type=gguf.GGUFValueType.INT32)
    writer.add_key_value("sv.vocab", vocab, array, sub_type=gguf.GGUFValueType.STRING)
    writer.add_key_value("mellorin.tensor_names", [name for name, _, _ in table], array,
                         sub_type=gguf.GGUFValueType.STRING)
    writer.add_key_value("mellorin.tensor_ranks", [len(shape) for _, shape, _ in table], array,
                         sub_type=gguf.GGUFValueType.INT32)
    writer.add_key_value("mellorin.tensor_shapes", [d for _, shape, _ in table for d in shape], array,
                         sub_type=gguf.GGUFValueType.INT64)
    if contract_text is not None:
        family = json.loads(contract_text)["family"]
        writer.add_uint32("mellorin.model_spec.version", 1)
        writer.add_string("mellorin.model_spec.family", family)
        writer.add_string("mellorin.model_spec.json", contract_text)


def write_package(out_dir: Path, dtype: str = "f32", seed: int = DEFAULT_SEED, ctc_bias: bool = False,
                  contract_path: Path | None = CONTRACT_PATH, file_name: str = "model.gguf") -> Path:
    """Writes the package's GGUF into out_dir and returns its path.

    The tensors are generated and written one at a time, so memory stays near the size of the largest tensor.
    The file appears under its name only when complete, so an interrupted run leaves no package that a
    build cache could mistake for a finished one. contract_path None embeds no contract (for tests of the
    engine's refusal of such a file).
    """
    if dtype not in ("f32", "f16", "q8_0"):
        raise ValueError(f"unsupported dtype: {dtype}")
    out_dir.mkdir(parents=True, exist_ok=True)
    path = out_dir / file_name
    table = tensor_table()
    vocab = synthetic_vocabulary()
    contract_text = contract_path.read_text(encoding="utf-8") if contract_path is not None else None
    active = ctc_active_ids(vocab) if ctc_bias else []

    partial = path.with_name(path.name + ".partial")
    writer = gguf.GGUFWriter(partial, ARCHITECTURE)
    add_metadata(writer, vocab, table, contract_text)
    types = [storage_type(shape, kind, dtype) for _, shape, kind in table]
    for (name, shape, _), ggml_type in zip(table, types):
        writer.add_tensor_info(name, shape, np.dtype(np.float32), stored_nbytes(shape, ggml_type),
                               raw_dtype=ggml_type)
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_ti_data_to_file()
    for (name, shape, kind), ggml_type in zip(table, types):
        values = synthetic_values(name, shape, kind, seed)
        if ctc_bias:
            values = apply_ctc_bias(name, values, active)
        writer.write_tensor_data(stored_form(values, ggml_type))
    writer.close()
    os.replace(partial, path)
    return path


def main() -> int:
    parser = argparse.ArgumentParser(description="Write a synthetic SenseVoice-Small GGUF package.")
    parser.add_argument("--out-dir", required=True, type=Path, help="package folder to write into")
    parser.add_argument("--dtype", default="f32", choices=("f32", "f16", "q8_0"),
                        help="storage type of the weight matrices (default f32)")
    parser.add_argument("--seed", type=int, default=DEFAULT_SEED, help=f"weight seed (default {DEFAULT_SEED})")
    parser.add_argument("--ctc-bias", action="store_true",
                        help="let only a few tokens compete, with widely spread scores")
    parser.add_argument("--contract", default=str(CONTRACT_PATH),
                        help="model contract JSON to embed, or 'none' (default: model_specs/sense_asr.json)")
    parser.add_argument("--file-name", default="model.gguf", help="GGUF file name (default model.gguf)")
    args = parser.parse_args()

    contract = None if args.contract == "none" else Path(args.contract)
    start = time.monotonic()
    path = write_package(args.out_dir, args.dtype, args.seed, args.ctc_bias, contract, args.file_name)
    print(f"wrote {path} ({path.stat().st_size} bytes, {args.dtype}) in {time.monotonic() - start:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
