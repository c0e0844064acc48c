#!/usr/bin/python3
"""Plain-torch reference of the SenseVoice-Small recogniser, for parity tests and benchmarks.

The engine runs SenseVoice as hand-written ggml graphs; this module computes the same transcription with
ordinary torch and numpy operations, straight from a GGUF package, so that tests can compare the engine
against an independent implementation on the same (synthetic) weights. Every stage is written out so that
its intermediate results can be saved and compared:

1. audio: a WAV file read as PCM16 / PCM24 / float32, mixed down to mono (channels summed in order in
   float32, divided by the channel count) and brought to 16000 Hz by linear interpolation;
2. features: Kaldi log-mel filterbank energies (torchaudio.compliance.kaldi.fbank: 25 ms Hamming frames
   every 10 ms, 80 mels from 20 to 8000 Hz, preemphasis 0.97, DC removal, no dither, samples scaled to
   16-bit magnitudes, natural log floored at the float32 epsilon), stacked seven at a time every sixth
   frame into 560-wide low-frame-rate rows, with the first and last frames repeated at the edges; no
   mean or variance normalisation;
3. encoder input: four query embeddings (language, two fixed steering rows, with or without inverse text
   normalisation) in front of the feature rows, everything multiplied by sqrt(512), plus sinusoidal
   positions counted from 1 (sines in the first half of each row, cosines in the second);
4. encoder: one 560-wide SAN-M block without residual, 49 SAN-M blocks, a layer norm, 20 further blocks and
   a layer norm; a SAN-M block is pre-norm self-attention over the whole sequence (4 heads, no mask) whose
   values also feed an FSMN memory (the values plus an 11-tap per-channel filter over neighbouring
   positions), followed by a pre-norm ReLU feed-forward layer;
5. CTC: a linear layer onto 25055 tokens, best token per position (lowest id on ties), repeats collapsed,
   blanks dropped; token pieces joined, tags ("<|...|>") dropped unless kept, the first language tag taken
   as the detected language, word marks (U+2581) turned into spaces and outer spaces trimmed.

Long inputs can be cut into fixed-length chunks that are transcribed one by one and joined the way the
engine joins chunk texts (the engine's streaming windows follow the same rule). Chunking by voice activity
is not reproduced here.

Weights stored as f16 or q8_0 are expanded to float32 and all arithmetic runs in float32: this is what the
engine computes on a quantised package when its weights are held as f32 (session option weight_type f32),
while the engine's native f16 / q8_0 products also round the activations and so differ by that rounding.

Command line:
    sense_asr_reference.py --model pkg/model.gguf --wav speech.wav --dump-dir out/
        [--language auto] [--use-itn true] [--keep-tags false]
        [--audio-chunk-mode none|fixed] [--audio-chunk-duration-sec 30] [--threads N]
The dump folder receives features.npy, encoder_input.npy, encoder_block0.npy, encoder_after_norm.npy,
encoder_output.npy, logits.npy, argmax.npy, margins.npy, ids.npy, query_tokens.npy and result.json (one
sub-folder chunk_NNN per chunk when fixed chunking cuts the input into several).
"""

from __future__ import annotations

import argparse
import json
import math
import struct
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import torch
import torch.nn.functional as F
import torchaudio

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
from gguf_py import import_gguf  # noqa: E402

gguf = import_gguf()

SAMPLE_RATE = 16000
NUM_MELS = 80
LFR_M = 7
LFR_N = 6
INPUT_SIZE = 560
OUTPUT_SIZE = 512
ATTENTION_HEADS = 4
LINEAR_UNITS = 2048
NUM_BLOCKS = 50
TP_BLOCKS = 20
KERNEL_SIZE = 11
VOCAB_SIZE = 25055
POSITIONAL_CAPACITY = 2048
QUERY_EMBEDDING_ROWS = 16
LAYER_NORM_EPS = 1e-5
NEG_LN_10000 = -9.210340371976184
FLOAT32_EPSILON = 1.1920929e-07

QUERY_LANGUAGE_IDS = {"auto": 0, "zh": 3, "en": 4, "yue": 7, "ja": 11, "ko": 12, "nospeech": 13}
KNOWN_LANGUAGE_TAGS = ("auto", "zh", "en", "yue", "ja", "ko", "nospeech", "pt", "ru", "es", "it", "fr", "de",
                       "nl", "pl", "tr", "ar", "hi", "vi", "th", "id", "ms", "fa")
WITH_ITN_QUERY = 14
WITHOUT_ITN_QUERY = 15
WORD_MARK = "\u2581"


# ----------------------------------------------------------------------------------------------------------
# Audio


@dataclass
class Audio:
    sample_rate: int
    channels: int
    samples: np.ndarray  # interleaved float32

    @property
    def frames(self) -> int:
        return len(self.samples) // self.channels


def read_wav(path: Path) -> Audio:
    """RIFF/WAVE with PCM16 (scaled by 2^-15), PCM24 (2^-23) or float32 samples, kept interleaved."""
    data = Path(path).read_bytes()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError(f"not a RIFF/WAVE file: {path}")
    pos, fmt, pcm = 12, None, None
    while pos + 8 <= len(data):
        chunk_id, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        body = data[pos + 8:pos + 8 + size]
        if chunk_id == b"fmt ":
            fmt = struct.unpack("<HHIIHH", body[:16])
            if fmt[0] == 0xFFFE and len(body) >= 26:
                fmt = (struct.unpack("<H", body[24:26])[0],) + fmt[1:]
        elif chunk_id == b"data":
            pcm = body
        pos += 8 + size + (size & 1)
    if fmt is None or pcm is None:
        raise ValueError(f"WAV file lacks its fmt or data chunk: {path}")
    tag, channels, rate, _, _, bits = fmt
    if tag == 1 and bits == 16:
        samples = np.frombuffer(pcm, dtype="<i2").astype(np.float32) * np.float32(2.0 ** -15)
    elif tag == 1 and bits == 24:
        raw = np.frombuffer(pcm[:len(pcm) // 3 * 3], dtype=np.uint8).reshape(-1, 3).astype(np.int32)
        values = raw[:, 0] | (raw[:, 1] << 8) | (raw[:, 2] << 16)
        values = np.where(values >= 1 << 23, values - (1 << 24), values)
        samples = values.astype(np.float32) * np.float32(2.0 ** -23)
    elif tag == 3 and bits == 32:
        samples = np.frombuffer(pcm, dtype="<f4").astype(np.float32)
    else:
        raise ValueError("unsupported WAV encoding (need PCM16, PCM24, or float32)")
    return Audio(rate, channels, samples)


def downmix_to_mono(samples: np.ndarray, channels: int) -> np.ndarray:
    if channels == 1:
        return samples.astype(np.float32, copy=True)
    frames = samples.reshape(-1, channels)
    mono = frames[:, 0].astype(np.float32, copy=True)
    for c in range(1, channels):
        mono += frames[:, c]
    return mono / np.float32(channels)


def round_half_away(x: float) -> int:
    return int(math.floor(x + 0.5)) if x >= 0 else -int(math.floor(-x + 0.5))


def resample_linear_mono(samples: np.ndarray, from_rate: int, to_rate: int) -> np.ndarray:
    """Linear interpolation; positions in double precision, the fraction and the mix in float32."""
    if from_rate == to_rate or len(samples) == 0:
        return samples.astype(np.float32, copy=True)
    ratio = to_rate / from_rate
    count = round_half_away(len(samples) * ratio)
    if count <= 0:
        return np.zeros(0, dtype=np.float32)
    position = np.arange(count, dtype=np.float64) / ratio
    i0 = np.floor(position).astype(np.int64)
    frac = (position - i0).astype(np.float32)
    i1 = np.minimum(i0 + 1, len(samples) - 1)
    return (np.float32(1.0) - frac) * samples[i0] + frac * samples[i1]


def mono_at_rate(audio: Audio, rate: int) -> np.ndarray:
    mono = downmix_to_mono(audio.samples, audio.channels)
    return mono if audio.sample_rate == rate else resample_linear_mono(mono, audio.sample_rate, rate)


# ----------------------------------------------------------------------------------------------------------
# Features


def log_mel_filterbank(samples_16k: np.ndarray) -> np.ndarray:
    """Kaldi log-mel energies, one row of 80 per 10 ms frame wholly inside the input."""
    if len(samples_16k) < SAMPLE_RATE * 25 // 1000:
        return np.zeros((0, NUM_MELS), dtype=np.float32)
    waveform = torch.from_numpy(samples_16k.astype(np.float32) * np.float32(32768.0)).unsqueeze(0)
    fbank = torchaudio.compliance.kaldi.fbank(
        waveform, sample_frequency=float(SAMPLE_RATE), frame_length=25.0, frame_shift=10.0,
        num_mel_bins=NUM_MELS, low_freq=20.0, high_freq=8000.0, preemphasis_coefficient=0.97,
        window_type="hamming", dither=0.0, remove_dc_offset=True, round_to_power_of_two=True,
        snip_edges=True, use_energy=False, use_log_fbank=True, use_power=True)
    return fbank.numpy().astype(np.float32)


def stack_low_frame_rate(log_mel: np.ndarray) -> np.ndarray:
    """Row r concatenates log-mel rows 6r-3 ... 6r+3, clamped to the available rows."""
    frames = log_mel.shape[0]
    if frames == 0:
        return np.zeros((0, NUM_MELS * LFR_M), dtype=np.float32)
    rows = (frames - 1) // LFR_N + 1
    index = np.arange(rows)[:, None] * LFR_N - (LFR_M - 1) // 2 + np.arange(LFR_M)[None, :]
    index = np.clip(index, 0, frames - 1)
    return log_mel[index].reshape(rows, NUM_MELS * LFR_M).astype(np.float32)


def compute_features(samples_16k: np.ndarray) -> np.ndarray:
    return stack_low_frame_rate(log_mel_filterbank(samples_16k))


# ----------------------------------------------------------------------------------------------------------
# Model


def layer_norm(x: torch.Tensor, weight: torch.Tensor, bias: torch.Tensor, width: int) -> torch.Tensor:
    """Over the feature axis of each position; the width is a plain number so that export keeps it fixed."""
    return F.layer_norm(x, (width,), weight, bias, eps=LAYER_NORM_EPS)


class Linear(torch.nn.Module):
    """y = W x + b per position.

    Debian's torch does its float32 matrix products with the generic reference BLAS, which is many times
    slower than oneDNN; use_onednn() moves the product there (the plain form stays for ONNX export).
    """

    def __init__(self, weights: dict[str, torch.Tensor], prefix: str):
        super().__init__()
        self.register_buffer("weight", weights[prefix + ".weight"])
        self.register_buffer("bias", weights[prefix + ".bias"])
        self.onednn: tuple[torch.Tensor, torch.Tensor] | None = None

    def use_onednn(self) -> None:
        self.onednn = (self.weight.to_mkldnn(), self.bias.to_mkldnn())

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        if self.onednn is None:
            return F.linear(x, self.weight, self.bias)
        return torch._C._nn.mkldnn_linear(x.contiguous().to_mkldnn(), *self.onednn).to_dense()


class SanmBlock(torch.nn.Module):
    """Pre-norm self-attention with an FSMN memory on the values, then a pre-norm ReLU feed-forward."""

    def __init__(self, weights: dict[str, torch.Tensor], prefix: str, residual: bool):
        super().__init__()
        self.residual = residual
        self.in_width = int(weights[prefix + ".norm1.weight"].shape[0])

        self.qkv = Linear(weights, prefix + ".self_attn.linear_q_k_v")
        self.out = Linear(weights, prefix + ".self_attn.linear_out")
        self.ff1 = Linear(weights, prefix + ".feed_forward.w_1")
        self.ff2 = Linear(weights, prefix + ".feed_forward.w_2")
        for name in ("norm1.weight", "norm1.bias", "norm2.weight", "norm2.bias", "self_attn.fsmn_block.weight"):
            self.register_buffer(name.replace(".", "_"), weights[f"{prefix}.{name}"])
        self.score_scale = float(np.float32(1.0) / np.sqrt(np.float32(OUTPUT_SIZE // ATTENTION_HEADS)))

    def fsmn_memory(self, v: torch.Tensor) -> torch.Tensor:
        """mem[t] = v[t] + sum_i v[t + i - 5] * w[i], zero outside the sequence, taps added in order."""
        n = v.shape[0]
        half = (KERNEL_SIZE - 1) // 2
        padded = F.pad(v, (0, 0, half, half))
        memory = v
        for i in range(KERNEL_SIZE):
            memory = memory + padded[i:i + n] * self.self_attn_fsmn_block_weight[i]
        return memory

    def attention(self, q: torch.Tensor, k: torch.Tensor, v: torch.Tensor) -> torch.Tensor:
        """Heads of 128 consecutive columns; scores scaled by 1/sqrt(128), softmax over all positions."""
        d = OUTPUT_SIZE // ATTENTION_HEADS
        qh = q.reshape(-1, ATTENTION_HEADS, d).transpose(0, 1)
        kh = k.reshape(-1, ATTENTION_HEADS, d).transpose(0, 1)
        vh = v.reshape(-1, ATTENTION_HEADS, d).transpose(0, 1)
        scores = torch.matmul(qh, kh.transpose(1, 2)) * self.score_scale
        probabilities = torch.softmax(scores, dim=-1)
        return torch.matmul(probabilities, vh).transpose(0, 1).reshape(-1, OUTPUT_SIZE)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        c = OUTPUT_SIZE
        qkv = self.qkv(layer_norm(x, self.norm1_weight, self.norm1_bias, self.in_width))
        q, k, v = qkv[:, :c], qkv[:, c:2 * c], qkv[:, 2 * c:]
        memory = self.fsmn_memory(v)
        y = self.out(self.attention(q, k, v)) + memory
        if self.residual:
            y = x + y
        h2 = layer_norm(y, self.norm2_weight, self.norm2_bias, OUTPUT_SIZE)
        return y + self.ff2(torch.relu(self.ff1(h2)))


class SenseVoiceEncoder(torch.nn.Module):
    """Encoder input rows [n, 560] (query rows, then feature rows, scaled and positioned) to logits [n, 25055]."""

    def __init__(self, weights: dict[str, torch.Tensor]):
        super().__init__()
        self.input_block = SanmBlock(weights, "encoder.encoders0.0", residual=False)
        self.blocks = torch.nn.ModuleList(
            SanmBlock(weights, f"encoder.encoders.{i}", residual=True) for i in range(NUM_BLOCKS - 1))
        self.tp_blocks = torch.nn.ModuleList(
            SanmBlock(weights, f"encoder.tp_encoders.{i}", residual=True) for i in range(TP_BLOCKS))
        for name in ("encoder.after_norm.weight", "encoder.after_norm.bias", "encoder.tp_norm.weight",
                     "encoder.tp_norm.bias"):
            self.register_buffer(name.replace(".", "_"), weights[name])
        self.ctc = Linear(weights, "ctc.ctc_lo")

    def linears(self) -> list[Linear]:
        return [module for module in self.modules() if isinstance(module, Linear)]

    def use_onednn(self) -> None:
        for linear in self.linears():
            linear.use_onednn()

    def run(self, x: torch.Tensor) -> dict[str, torch.Tensor]:
        """Logits together with the intermediate results that parity tests look at."""
        block0 = self.input_block(x)
        h = block0
        for block in self.blocks:
            h = block(h)
        after_norm = layer_norm(h, self.encoder_after_norm_weight, self.encoder_after_norm_bias, OUTPUT_SIZE)
        h = after_norm
        for block in self.tp_blocks:
            h = block(h)
        output = layer_norm(h, self.encoder_tp_norm_weight, self.encoder_tp_norm_bias, OUTPUT_SIZE)
        logits = self.ctc(output)
        return {"encoder_block0": block0, "encoder_after_norm": after_norm, "encoder_output": output,
                "logits": logits}

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return self.run(x)["logits"]


@dataclass
class SenseVoiceModel:
    encoder: SenseVoiceEncoder
    query_embedding: np.ndarray  # [16, 560] float32
    query_tokens: list[int]
    blank_id: int
    vocab: list[str]


def metadata_value(reader, key: str, default=None):
    field_ = reader.get_field(key)
    return default if field_ is None else field_.contents()


def exact_shapes(reader) -> dict[str, list[int]]:
    """Logical shapes from the exact-shape keys, else the GGUF dimensions reversed."""
    names = metadata_value(reader, "mellorin.tensor_names")
    ranks = metadata_value(reader, "mellorin.tensor_ranks")
    dims = metadata_value(reader, "mellorin.tensor_shapes")
    shapes = {}
    cursor = 0
    for index, tensor in enumerate(reader.tensors):
        if ranks is not None:
            shape = [int(d) for d in dims[cursor:cursor + ranks[index]]]
            cursor += ranks[index]
        else:
            shape = [int(d) for d in reversed(tensor.shape.tolist())]
        shapes[names[index] if names is not None else tensor.name] = shape
    return shapes


def load_model(path: Path, onednn: bool = True) -> SenseVoiceModel:
    """The model of a GGUF file; onednn=False keeps plain torch products (for export)."""
    reader = gguf.GGUFReader(str(path))
    published = {"sv.input_size": INPUT_SIZE, "sv.output_size": OUTPUT_SIZE,
                 "sv.attention_heads": ATTENTION_HEADS, "sv.num_blocks": NUM_BLOCKS, "sv.tp_blocks": TP_BLOCKS,
                 "sv.kernel_size": KERNEL_SIZE, "sv.vocab_size": VOCAB_SIZE, "sv.blank_id": 0}
    for key, value in published.items():
        if metadata_value(reader, key, value) != value:
            raise ValueError(f"{path}: {key} is not the published value {value}")
    vocab = metadata_value(reader, "sv.vocab", [])
    if vocab and len(vocab) != VOCAB_SIZE:
        raise ValueError(f"{path}: sv.vocab does not hold {VOCAB_SIZE} entries")

    shapes = exact_shapes(reader)
    names = metadata_value(reader, "mellorin.tensor_names")
    weights: dict[str, torch.Tensor] = {}
    for index, tensor in enumerate(reader.tensors):
        name = names[index] if names is not None else tensor.name
        values = np.array(gguf.quants.dequantize(tensor.data, tensor.tensor_type), dtype=np.float32)
        weights[name] = torch.from_numpy(values.reshape(shapes[name]))

    embed = weights["embed.weight"].numpy()
    if embed.shape != (QUERY_EMBEDDING_ROWS, INPUT_SIZE):
        raise ValueError(f"{path}: embed.weight has an unexpected size")
    encoder = SenseVoiceEncoder(weights).eval()
    if onednn and torch.backends.mkldnn.is_available():
        encoder.use_onednn()
    return SenseVoiceModel(
        encoder=encoder, query_embedding=embed.copy(),
        query_tokens=[int(t) for t in metadata_value(reader, "sv.query_tokens", [0, 1, 2, 14])],
        blank_id=int(metadata_value(reader, "sv.blank_id", 0)), vocab=vocab)


def query_prompt(default_tokens: list[int], language: str, enable_itn: bool) -> list[int]:
    prompt = list(default_tokens)
    if len(prompt) >= 4:
        prompt[0] = QUERY_LANGUAGE_IDS.get(language, 0)
        prompt[1] = 1
        prompt[2] = 2
        prompt[3] = WITH_ITN_QUERY if enable_itn else WITHOUT_ITN_QUERY
    return prompt


def positional_encoding(positions: int, width: int) -> np.ndarray:
    """Sinusoids for positions 1 ... n in double precision, sines then cosines, rounded to float32."""
    half = width // 2
    rates = np.exp(np.arange(half, dtype=np.float64) * (NEG_LN_10000 / (half - 1)))
    angles = np.arange(1, positions + 1, dtype=np.float64)[:, None] * rates[None, :]
    table = np.empty((positions, width), dtype=np.float32)
    table[:, :half] = np.sin(angles).astype(np.float32)
    table[:, half:] = np.cos(angles).astype(np.float32)
    return table


def encoder_input(model: SenseVoiceModel, features: np.ndarray, prompt: list[int]) -> np.ndarray:
    for token in prompt:
        if not 0 <= token < QUERY_EMBEDDING_ROWS:
            raise ValueError("SenseVoice query token is outside the embedding table")
    n = len(prompt) + features.shape[0]
    if n > POSITIONAL_CAPACITY:
        raise ValueError("SenseVoice encoder input exceeds positional capacity")
    x = np.zeros((n, INPUT_SIZE), dtype=np.float32)
    x[:len(prompt)] = model.query_embedding[prompt]
    x[len(prompt):] = features
    x *= np.float32(np.sqrt(np.float32(OUTPUT_SIZE)))
    return x + positional_encoding(n, INPUT_SIZE)


# ----------------------------------------------------------------------------------------------------------
# Decoding


def best_tokens(logits: np.ndarray) -> np.ndarray:
    """Best column per row: the lowest column wins a tie, and a NaN never wins (column 0 NaN keeps 0)."""
    if logits.shape[1] < 2:
        return np.zeros(logits.shape[0], dtype=np.int32)
    cleaned = np.where(np.isnan(logits), -np.inf, logits)
    best = np.argmax(cleaned, axis=1).astype(np.int32)
    best[np.isnan(logits[:, 0])] = 0
    return best


def top_two_margins(logits: np.ndarray) -> np.ndarray:
    """Best score minus second-best score per row: how far each position is from a tie."""
    if logits.shape[1] < 2:
        return np.full(logits.shape[0], np.inf, dtype=np.float32)
    top = np.partition(logits, -2, axis=1)[:, -2:]
    return (top[:, 1] - top[:, 0]).astype(np.float32)


def collapse_ctc(best: np.ndarray, blank_id: int) -> list[int]:
    ids, previous = [], -1
    for token in best.tolist():
        if token != previous and token != blank_id:
            ids.append(token)
        previous = token
    return ids


def ids_to_text(ids: list[int], vocab: list[str], keep_tags: bool) -> tuple[str, str]:
    """(text, detected language); works on UTF-8 bytes as the engine does."""
    if not vocab:
        return "", ""
    text, language = bytearray(), ""
    for token in ids:
        if token < 0 or token >= len(vocab):
            continue
        piece = vocab[token].encode("utf-8")
        if len(piece) >= 2 and piece[:2] == b"<|":
            name = piece[2:-2] if len(piece) >= 4 else piece[2:]
            if not language and name.decode("utf-8", "replace") in KNOWN_LANGUAGE_TAGS:
                language = name.decode("utf-8")
            if keep_tags:
                text += piece
        else:
            text += piece
    text = text.replace(WORD_MARK.encode("utf-8"), b" ").strip(b" ")
    return text.decode("utf-8", "replace"), language


@dataclass
class Transcription:
    text: str
    language: str
    prompt: list[int]
    ids: list[int]
    arrays: dict[str, np.ndarray]
    timings_ms: dict[str, float]


def transcribe(model: SenseVoiceModel, audio: Audio, language: str = "auto", enable_itn: bool = True,
               keep_tags: bool = False) -> Transcription:
    start = time.perf_counter()
    mono = mono_at_rate(audio, SAMPLE_RATE)
    resampled = time.perf_counter()
    features = compute_features(mono)
    featured = time.perf_counter()
    prompt = query_prompt(model.query_tokens, language, enable_itn)
    arrays = {"features": features, "query_tokens": np.asarray(prompt, dtype=np.int32)}
    if features.shape[0] == 0:
        # The engine's encoder returns no positions for no frames, query rows included.
        logits = np.zeros((0, 0), dtype=np.float32)
    else:
        x = encoder_input(model, features, prompt)
        with torch.no_grad():
            results = model.encoder.run(torch.from_numpy(x))
        arrays["encoder_input"] = x
        arrays.update({name: tensor.numpy() for name, tensor in results.items()})
        logits = arrays["logits"]
    encoded = time.perf_counter()
    ids: list[int] = []
    text, detected = "", ""
    if logits.shape[0] > 0 and logits.shape[1] > 0:
        best = best_tokens(logits)
        arrays["argmax"] = best
        arrays["margins"] = top_two_margins(logits)
        ids = collapse_ctc(best, model.blank_id)
        text, detected = ids_to_text(ids, model.vocab, keep_tags)
    arrays["ids"] = np.asarray(ids, dtype=np.int32)
    decoded = time.perf_counter()
    timings = {"resample_ms": (resampled - start) * 1e3, "frontend_ms": (featured - resampled) * 1e3,
               "encoder_ms": (encoded - featured) * 1e3, "decode_ms": (decoded - encoded) * 1e3}
    return Transcription(text, detected, prompt, ids, arrays, timings)


# ----------------------------------------------------------------------------------------------------------
# Chunks


def append_transcript_text(accumulated: str, piece: str) -> str:
    """Trimmed pieces, one space only between an ASCII letter or digit and another."""
    trimmed = piece.encode("utf-8").strip(b" \t\n\v\f\r")
    if not trimmed:
        return accumulated
    joined = accumulated.encode("utf-8")
    if joined and chr(joined[-1]).isascii() and chr(joined[-1]).isalnum() and chr(trimmed[0]).isascii() \
            and chr(trimmed[0]).isalnum():
        joined += b" "
    return (joined + trimmed).decode("utf-8", "replace")


def fixed_chunk_ranges(frames: int, sample_rate: int, duration_sec: float) -> list[tuple[int, int]]:
    if not duration_sec > 0:
        raise ValueError("SenseVoice audio_chunk_duration_sec must be positive")
    chunk = round_half_away(sample_rate * float(np.float32(duration_sec)))
    if chunk < 1:
        raise ValueError("SenseVoice audio_chunk_duration_sec produced an empty chunk")
    return [(start, min(start + chunk, frames)) for start in range(0, frames, chunk)]


def slice_audio(audio: Audio, start: int, end: int) -> Audio:
    return Audio(audio.sample_rate, audio.channels, audio.samples[start * audio.channels:end * audio.channels])


# ----------------------------------------------------------------------------------------------------------
# Command line


def parse_bool(text: str, name: str) -> bool:
    lowered = text.strip()
    if lowered in ("1", "true", "yes", "on"):
        return True
    if lowered in ("0", "false", "no", "off"):
        return False
    raise argparse.ArgumentTypeError(f"{name} must be true/false, yes/no, on/off, or 1/0")


def save_transcription(folder: Path, result: Transcription, extra: dict) -> None:
    folder.mkdir(parents=True, exist_ok=True)
    for name, array in result.arrays.items():
        np.save(folder / f"{name}.npy", array)
    margins = result.arrays.get("margins")
    summary = {"text": result.text, "language": result.language, "ids": result.ids,
               "query_tokens": result.prompt, "positions": int(result.arrays.get("logits", np.zeros((0, 0))).shape[0]),
               "frames": int(result.arrays["features"].shape[0]),
               "min_margin": float(margins.min()) if margins is not None and margins.size else None,
               "timings_ms": result.timings_ms}
    summary.update(extra)
    (folder / "result.json").write_text(json.dumps(summary, ensure_ascii=False, indent=2) + "\n", encoding="utf-8")


def main() -> int:
    parser = argparse.ArgumentParser(description="Transcribe a WAV file with the torch SenseVoice reference.")
    parser.add_argument("--model", required=True, type=Path, help="SenseVoice GGUF file")
    parser.add_argument("--wav", required=True, type=Path, help="input recording")
    parser.add_argument("--dump-dir", required=True, type=Path, help="folder for the .npy dumps and result.json")
    parser.add_argument("--language", default="auto", help="query language (auto, zh, en, yue, ja, ko, nospeech)")
    parser.add_argument("--use-itn", nargs="?", const="true", default="true",
                        type=lambda t: parse_bool(t, "enable_itn"), help="inverse text normalisation query")
    parser.add_argument("--keep-tags", nargs="?", const="true", default="false",
                        type=lambda t: parse_bool(t, "keep_tags"), help="keep tag pieces in the text")
    parser.add_argument("--audio-chunk-mode", default="none", choices=("none", "fixed"))
    parser.add_argument("--audio-chunk-duration-sec", type=float, default=30.0)
    parser.add_argument("--threads", type=int, default=0, help="torch threads (default: torch's choice)")
    args = parser.parse_args()

    if args.threads > 0:
        torch.set_num_threads(args.threads)
    load_start = time.perf_counter()
    model = load_model(args.model)
    load_ms = (time.perf_counter() - load_start) * 1e3
    audio = read_wav(args.wav)

    if args.audio_chunk_mode == "none":
        ranges = []
    else:
        ranges = fixed_chunk_ranges(audio.frames, audio.sample_rate, args.audio_chunk_duration_sec)
    common = {"language_option": args.language, "enable_itn": args.use_itn, "keep_tags": args.keep_tags,
              "load_ms": load_ms, "audio_frames": audio.frames, "sample_rate": audio.sample_rate,
              "channels": audio.channels}

    if len(ranges) <= 1:
        piece = slice_audio(audio, *ranges[0]) if ranges else audio
        result = transcribe(model, piece, args.language, args.use_itn, args.keep_tags)
        save_transcription(args.dump_dir, result, common)
        print(json.dumps({"text": result.text, "language": result.language, "ids": result.ids},
                         ensure_ascii=False))
        return 0

    text, language, chunks = "", "", []
    for index, (start, end) in enumerate(ranges):
        result = transcribe(model, slice_audio(audio, start, end), args.language, args.use_itn, args.keep_tags)
        save_transcription(args.dump_dir / f"chunk_{index:03d}", result, {"start": start, "end": end})
        text = append_transcript_text(text, result.text)
        language = language or result.language
        chunks.append({"start": start, "end": end, "text": result.text, "language": result.language,
                       "ids": result.ids})
    summary = dict(common, text=text, language=language, chunks=chunks)
    args.dump_dir.mkdir(parents=True, exist_ok=True)
    (args.dump_dir / "result.json").write_text(json.dumps(summary, ensure_ascii=False, indent=2) + "\n",
                                               encoding="utf-8")
    print(json.dumps({"text": text, "language": language, "chunks": len(chunks)}, ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main())
