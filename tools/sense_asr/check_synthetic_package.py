#!/usr/bin/python3
"""Self-check of the synthetic SenseVoice package generator and of the torch reference.

The engine's SenseVoice tests rest on two Python tools: the generator of full-size synthetic packages and
the plain-torch reference that the engine is compared with. This check makes sure both hold up before any
engine test relies on them. For each storage type (f32, f16, q8_0) it

- writes a package into a temporary folder (with the CTC bias that the engine comparisons use) and reads
  it back with gguf-py: 917 tensors with the expected names, logical shapes, exact-shape keys and storage
  types, the "sv.*" configuration with its value types, the vocabulary, and the embedded model contract;
- checks that the f16 and q8_0 weights are roundings of the same f32 weights;
- transcribes a 2-second espeak-ng recording (16 kHz mono, made with sox) with the reference and checks the
  shapes of every stage and the decoded ids and text.

It also checks the reference's filterbank (torchaudio) against a direct numpy computation of the Kaldi
recipe and the low-frame-rate stacking against a worked example, so that a change of torchaudio options
cannot slip through. Timings of every step are printed. Exit status 0 means every check passed.

Usage: check_synthetic_package.py [--dtype f32|f16|q8_0 ...] [--threads N]
"""

from __future__ import annotations

import argparse
import json
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import torch

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parents[1] / "tests" / "reference"))

import make_synthetic_package as generator  # noqa: E402
import sense_asr_reference as reference  # noqa: E402

gguf = generator.gguf
SENTENCE = "Hello world, this is a test."


class CheckFailed(Exception):
    pass


def expect(condition: bool, message: str) -> None:
    if not condition:
        raise CheckFailed(message)


def timed(label: str, timings: dict[str, float], action):
    start = time.monotonic()
    result = action()
    timings[label] = time.monotonic() - start
    print(f"  {label}: {timings[label]:.2f} s", flush=True)
    return result


def field_type(reader, key: str):
    field = reader.get_field(key)
    expect(field is not None, f"missing metadata key {key}")
    return field.types


def check_metadata(reader) -> None:
    expect(reader.get_field("general.architecture").contents() == generator.ARCHITECTURE,
           "general.architecture is not sensevoice-small")
    expected = {"sv.input_size": 560, "sv.output_size": 512, "sv.attention_heads": 4, "sv.num_blocks": 50,
                "sv.tp_blocks": 20, "sv.kernel_size": 11, "sv.vocab_size": 25055, "sv.blank_id": 0}
    for key, value in expected.items():
        expect(field_type(reader, key) == [gguf.GGUFValueType.UINT32], f"{key} is not a UINT32")
        expect(reader.get_field(key).contents() == value, f"{key} is not {value}")
    array, int32, string = gguf.GGUFValueType.ARRAY, gguf.GGUFValueType.INT32, gguf.GGUFValueType.STRING
    expect(field_type(reader, "sv.query_tokens") == [array, int32], "sv.query_tokens is not an INT32 array")
    expect(reader.get_field("sv.query_tokens").contents() == [0, 1, 2, 14], "sv.query_tokens is not 0 1 2 14")
    vocab = reader.get_field("sv.vocab").contents()
    expect(field_type(reader, "sv.vocab") == [array, string], "sv.vocab is not a STRING array")
    expect(len(vocab) == 25055 and len(set(vocab)) == 25055, "sv.vocab does not hold 25055 distinct pieces")
    expect(vocab == generator.synthetic_vocabulary(), "sv.vocab differs from the generator's vocabulary")

    expect(field_type(reader, "mellorin.model_spec.version") == [gguf.GGUFValueType.UINT32],
           "mellorin.model_spec.version is not a UINT32")
    expect(reader.get_field("mellorin.model_spec.version").contents() == 1, "model spec version is not 1")
    expect(reader.get_field("mellorin.model_spec.family").contents() == "sense_asr",
           "embedded model spec family is not sense_asr")
    contract = json.loads(reader.get_field("mellorin.model_spec.json").contents())
    expect(contract["schema_version"] == 1 and contract["family"] == "sense_asr",
           "embedded contract is not a schema v1 sense_asr contract")
    expect(contract["sources"][0]["tensors"] == {"weights": "weights:"}
           and contract["sources"][0]["roots"] == {"weights": "$gguf"},
           "embedded contract does not name the GGUF itself as the weights resource")
    request = {option["name"] for option in contract["options"]["request"]}
    expect(request == {"language", "enable_itn", "keep_tags", "audio_chunk_mode", "audio_chunk_duration_sec"},
           f"unexpected request options {sorted(request)}")
    session = {option["name"] for option in contract["options"]["session"]}
    expect(session == {"weight_type", "encoder_graph_arena_mb", "vad_model_path"},
           f"unexpected session options {sorted(session)}")


def check_tensors(reader, dtype: str) -> None:
    table = generator.tensor_table()
    expect(len(reader.tensors) == 917 == len(table), f"{len(reader.tensors)} tensors instead of 917")
    names = reader.get_field("mellorin.tensor_names").contents()
    ranks = reader.get_field("mellorin.tensor_ranks").contents()
    dims = reader.get_field("mellorin.tensor_shapes").contents()
    expect(field_type(reader, "mellorin.tensor_ranks")[-1] == gguf.GGUFValueType.INT32, "ranks are not INT32")
    expect(field_type(reader, "mellorin.tensor_shapes")[-1] == gguf.GGUFValueType.INT64, "shapes are not INT64")
    expect(sum(ranks) == len(dims), "exact shapes have trailing dimensions")
    cursor = 0
    for tensor, logical_name, rank, (name, shape, kind) in zip(reader.tensors, names, ranks, table):
        exact = [int(d) for d in dims[cursor:cursor + rank]]
        cursor += rank
        expect(tensor.name == logical_name == name, f"tensor {tensor.name} is not {name}")
        expect(exact == shape, f"{name}: exact shape {exact} is not {shape}")
        expect([int(d) for d in reversed(tensor.shape.tolist())] == shape, f"{name}: GGUF dimensions disagree")
        stored = tensor.tensor_type.name.lower()
        wanted = generator.storage_type(shape, kind, dtype).name.lower()
        expect(stored == wanted, f"{name}: stored as {stored}, expected {wanted}")
    stored = {t.tensor_type.name.lower() for t in reader.tensors}
    expect(stored == {"f32"} if dtype == "f32" else stored == {"f32", "f16"} | {dtype},
           f"unexpected storage types {sorted(stored)} in a {dtype} package")


def check_rounding(reader, dtype: str, seed: int) -> None:
    """The matrices of an f16 or q8_0 package are roundings of the seed's f32 values."""
    vocab = generator.synthetic_vocabulary()
    active = generator.ctc_active_ids(vocab)
    table = {name: (shape, kind) for name, shape, kind in generator.tensor_table()}
    bound = {"f32": 0.0, "f16": 1e-3, "q8_0": 1.0 / 127}[dtype]
    for tensor in reader.tensors:
        if tensor.name not in ("encoder.encoders0.0.self_attn.linear_q_k_v.weight",
                               "encoder.tp_encoders.19.feed_forward.w_2.weight", "ctc.ctc_lo.weight",
                               "ctc.ctc_lo.bias", "embed.weight"):
            continue
        shape, kind = table[tensor.name]
        exact = generator.apply_ctc_bias(tensor.name, generator.synthetic_values(tensor.name, shape, kind, seed),
                                         active)
        stored = gguf.quants.dequantize(tensor.data, tensor.tensor_type).reshape(shape)
        scale = np.abs(exact).max(axis=-1, keepdims=True)
        error = float((np.abs(stored - exact) / scale).max())
        expect(error <= bound, f"{tensor.name}: stored values differ from the seed's by {error:.2e} of the row")


def kaldi_log_mel_numpy(samples: np.ndarray) -> np.ndarray:
    """The Kaldi recipe written out in double precision, independent of torchaudio."""
    window, hop, fft = 400, 160, 512
    frames = (len(samples) - window) // hop + 1
    hamming = 0.54 - 0.46 * np.cos(np.arange(window) * (2 * np.pi / (window - 1)))
    mel = lambda f: 1127.0 * np.log(1.0 + f / 700.0)  # noqa: E731
    low, high = mel(20.0), mel(8000.0)
    delta = (high - low) / (80 + 1)
    bins = mel(np.arange(fft // 2) * (16000 / fft))
    filters = np.zeros((80, fft // 2 + 1))
    for m in range(80):
        left, center, right = low + m * delta, low + (m + 1) * delta, low + (m + 2) * delta
        filters[m, :fft // 2] = np.maximum(0, np.minimum((bins - left) / (center - left),
                                                         (right - bins) / (right - center)))
    rows = []
    for f in range(frames):
        x = samples[f * hop:f * hop + window].astype(np.float64) * 32768.0
        x = x - x.mean()
        x = np.concatenate([[x[0] * (1 - 0.97)], x[1:] - 0.97 * x[:-1]]) * hamming
        power = np.abs(np.fft.rfft(x, fft)) ** 2
        rows.append(np.log(np.maximum(filters @ power, 1.1920929e-7)))
    return np.array(rows)


def check_front_end(samples: np.ndarray) -> None:
    torch_rows = reference.log_mel_filterbank(samples)
    numpy_rows = kaldi_log_mel_numpy(samples)
    expect(torch_rows.shape == numpy_rows.shape == ((len(samples) - 400) // 160 + 1, 80),
           f"filterbank shapes {torch_rows.shape} and {numpy_rows.shape}")
    error = float(np.abs(torch_rows - numpy_rows).max())
    expect(error < 2e-3, f"torchaudio filterbank differs from the Kaldi recipe by {error:.2e}")
    worked = reference.stack_low_frame_rate(np.repeat(np.arange(10, dtype=np.float32)[:, None], 80, axis=1))
    expect(worked.shape == (2, 560), "10 frames do not give 2 LFR rows")
    expect(worked[0, ::80].tolist() == [0, 0, 0, 0, 1, 2, 3] and worked[1, ::80].tolist() == list(range(3, 10)),
           "LFR rows do not stack frames 0 0 0 0 1 2 3 and 3 ... 9")
    print(f"  filterbank matches the Kaldi recipe within {error:.1e}", flush=True)


def record_speech(folder: Path) -> Path:
    raw, padded, wav = folder / "speech_raw.wav", folder / "speech_padded.wav", folder / "speech.wav"
    subprocess.run(["espeak-ng", "-w", str(raw), SENTENCE], check=True)
    # -D: sox dithers by default when it writes 16-bit samples, which would make every recording differ.
    subprocess.run(["sox", "-D", str(raw), "-r", "16000", "-c", "1", "-b", "16", str(padded), "pad", "0.25", "2"],
                   check=True)
    subprocess.run(["sox", "-D", str(padded), str(wav), "trim", "0", "2"], check=True)
    return wav


def check_transcription(model: reference.SenseVoiceModel, result: reference.Transcription) -> None:
    arrays = result.arrays
    rows = arrays["features"].shape[0]
    expect(arrays["features"].shape == (rows, 560) and rows == (198 - 1) // 6 + 1,
           f"2 s of audio gave features {arrays['features'].shape}, expected (33, 560)")
    positions = rows + 4
    for name, width in (("encoder_input", 560), ("encoder_block0", 512), ("encoder_after_norm", 512),
                        ("encoder_output", 512), ("logits", 25055)):
        expect(arrays[name].shape == (positions, width), f"{name} has shape {arrays[name].shape}")
        expect(bool(np.isfinite(arrays[name]).all()), f"{name} holds non-finite values")
    expect(result.prompt == [0, 1, 2, 14], f"query tokens {result.prompt}")
    positions_added = arrays["encoder_input"][0] - model.query_embedding[0] * np.float32(np.sqrt(512.0))
    expect(np.allclose(positions_added[[0, 279, 280, 559]], [np.sin(1.0), np.sin(1e-4), np.cos(1.0), np.cos(1e-4)],
                       atol=1e-4), "position 1 does not carry sin(1) ... cos(1e-4)")
    active = set(generator.ctc_active_ids(generator.synthetic_vocabulary()))
    expect(set(arrays["argmax"].tolist()) <= active, "a token outside the biased set won a position")
    expect(len(result.ids) > 0 and result.text != "", "the biased CTC layer decoded nothing")


def check_dtype(folder: Path, dtype: str, seed: int, audio: reference.Audio,
                timings: dict[str, float]) -> np.ndarray:
    """Generates, reads back and transcribes one storage type; returns the encoder output."""
    print(f"{dtype}:", flush=True)
    package = folder / dtype
    path = timed(f"generate {dtype}", timings, lambda: generator.write_package(package, dtype, seed, ctc_bias=True))
    print(f"  {path.stat().st_size / 1e6:.0f} MB", flush=True)
    reader = timed(f"read back {dtype}", timings, lambda: gguf.GGUFReader(str(path)))
    check_metadata(reader)
    check_tensors(reader, dtype)
    check_rounding(reader, dtype, seed)
    model = timed(f"load reference {dtype}", timings, lambda: reference.load_model(path))
    result = timed(f"transcribe {dtype}", timings, lambda: reference.transcribe(model, audio))
    check_transcription(model, result)
    print(f"  ids {result.ids}", flush=True)
    print(f"  text {result.text!r} language {result.language!r}; smallest top-two margin "
          f"{result.arrays['margins'].min():.3f}", flush=True)
    shutil.rmtree(package)
    return result.arrays["encoder_output"]


def run(dtypes: list[str], seed: int) -> None:
    with tempfile.TemporaryDirectory(prefix="sense-asr-check-") as temp:
        folder = Path(temp)
        timings: dict[str, float] = {}
        wav = timed("record speech", timings, lambda: record_speech(folder))
        audio = reference.read_wav(wav)
        expect(audio.sample_rate == 16000 and audio.channels == 1 and audio.frames == 32000,
               "the recording is not 2 s of 16 kHz mono")
        timed("check front end", timings, lambda: check_front_end(reference.mono_at_rate(audio, 16000)))
        outputs = {dtype: check_dtype(folder, dtype, seed, audio, timings) for dtype in dtypes}
        if "f32" in outputs:
            for dtype, bound in (("f16", 0.05), ("q8_0", 0.5)):
                if dtype in outputs:
                    error = float(np.abs(outputs[dtype] - outputs["f32"]).max())
                    print(f"encoder output {dtype} vs f32: max abs difference {error:.4f}")
                    expect(error < bound, f"{dtype} encoder output strays {error:.3f} from f32")


def main() -> int:
    parser = argparse.ArgumentParser(description="Check the synthetic SenseVoice package and the reference.")
    parser.add_argument("--dtype", action="append", choices=("f32", "f16", "q8_0"),
                        help="storage types to check (default: all three)")
    parser.add_argument("--seed", type=int, default=generator.DEFAULT_SEED)
    parser.add_argument("--threads", type=int, default=2, help="torch threads (default 2)")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    start = time.monotonic()
    try:
        run(args.dtype or ["f32", "f16", "q8_0"], args.seed)
    except CheckFailed as failure:
        print(f"FAILED: {failure}", file=sys.stderr)
        return 1
    print(f"all checks passed in {time.monotonic() - start:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
