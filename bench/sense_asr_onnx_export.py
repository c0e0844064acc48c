#!/usr/bin/python3
"""Exports the plain-torch SenseVoice reference (tests/reference, weights of one GGUF package expanded to
float32) with torch.onnx for the onnxruntime-node peer of sense_asr_bench, then checks that onnxruntime
gives the reference's logits on one recording, within a tolerance (the random weights leave near-ties
between tokens, so token ids may differ where the float32 rounding of the two runtimes does).

The graph covers the same span the engine and the torch peer time: 16 kHz mono samples in, the best token
per encoder position out (and the logits, which only the check fetches). Everything between is inside the
graph, so onnxruntime does the front end too:

    samples [n] float32 in [-1, 1), prompt [4] int64 (query embedding rows)
    -> Kaldi log-mel features: 25 ms frames every 10 ms, DC removal, preemphasis, Hamming window,
       power spectrum of the 512-point zero-padded frame, 80 mel bands, log floored at float32 epsilon
    -> low-frame-rate rows (7 frames every 6th), query rows in front, scaled, sinusoidal positions
    -> encoder and CTC layer -> logits [positions, vocabulary] float32
                             -> best token per position [positions] int64 (lowest id on ties)

The power spectrum is a product with cosine and sine tables instead of torch.fft.rfft, which torch 1.13
cannot export; in float32 it agrees with the FFT to rounding. Collapsing repeats and blanks is left to the
runner (a few microseconds). Inputs shorter than one 25 ms frame have no features and must not be fed.

    sense_asr_onnx_export.py --model pkg/model.gguf --out model.onnx --check-wav speech.wav
        [--node-runner sense_asr_onnx.mjs]
"""
import argparse
import json
import math
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import onnx
import torch
import torch.nn.functional as F
import torchaudio

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "reference"))
import sense_asr_reference as ref  # noqa: E402

OPSET = 17
FRAME_LENGTH_SAMPLES = 400  # 25 ms at 16 kHz
FRAME_SHIFT_SAMPLES = 160  # 10 ms
FFT_SIZE = 512  # the frame rounded up to a power of two
FFT_BINS = FFT_SIZE // 2 + 1
PREEMPHASIS = 0.97
PCM16_SCALE = 32768.0


def dft_tables() -> tuple[torch.Tensor, torch.Tensor]:
    """Real and imaginary DFT rows of the zero-padded frame; only the 400 real samples contribute."""
    j = np.arange(FRAME_LENGTH_SAMPLES, dtype=np.int64)[:, None]
    k = np.arange(FFT_BINS, dtype=np.int64)[None, :]
    angle = 2.0 * math.pi * ((j * k) % FFT_SIZE) / FFT_SIZE
    return (torch.from_numpy(np.cos(angle).astype(np.float32)),
            torch.from_numpy((-np.sin(angle)).astype(np.float32)))


def mel_table() -> torch.Tensor:
    """[257, 80]: torchaudio's Kaldi mel banks with the Nyquist bin's zero column, transposed."""
    banks, _ = torchaudio.compliance.kaldi.get_mel_banks(ref.NUM_MELS, FFT_SIZE, float(ref.SAMPLE_RATE), 20.0,
                                                         8000.0, 100.0, -500.0, 1.0)
    return F.pad(banks, (0, 1), mode="constant", value=0.0).t().contiguous().to(torch.float32)


class SenseVoicePipeline(torch.nn.Module):
    """samples [n] and prompt [4] to the best token per encoder position [4 + rows] and the logits."""

    def __init__(self, model: ref.SenseVoiceModel):
        super().__init__()
        self.encoder = model.encoder
        cos, sin = dft_tables()
        self.register_buffer("dft_cos", cos)
        self.register_buffer("dft_sin", sin)
        self.register_buffer("mel", mel_table())
        self.register_buffer("window", torch.hamming_window(FRAME_LENGTH_SAMPLES, periodic=False, alpha=0.54,
                                                            beta=0.46, dtype=torch.float32))
        self.register_buffer("query_embedding", torch.from_numpy(model.query_embedding))
        self.register_buffer("positions",
                             torch.from_numpy(ref.positional_encoding(ref.POSITIONAL_CAPACITY, ref.INPUT_SIZE)))
        self.input_scale = float(np.float32(np.sqrt(np.float32(ref.OUTPUT_SIZE))))

    def log_mel(self, samples: torch.Tensor) -> torch.Tensor:
        """[frames, 80] Kaldi log-mel energies of the frames wholly inside the input."""
        frames = (samples.shape[0] - FRAME_LENGTH_SAMPLES) // FRAME_SHIFT_SAMPLES + 1
        starts = torch.arange(frames, dtype=torch.int64) * FRAME_SHIFT_SAMPLES
        index = starts[:, None] + torch.arange(FRAME_LENGTH_SAMPLES, dtype=torch.int64)[None, :]
        x = samples[index] * PCM16_SCALE
        x = x - x.mean(dim=1, keepdim=True)
        previous = torch.cat([x[:, :1], x[:, :-1]], dim=1)
        x = (x - PREEMPHASIS * previous) * self.window
        real = torch.matmul(x, self.dft_cos)
        imaginary = torch.matmul(x, self.dft_sin)
        energies = torch.matmul(real * real + imaginary * imaginary, self.mel)
        return torch.clamp(energies, min=ref.FLOAT32_EPSILON).log()

    def low_frame_rate(self, log_mel: torch.Tensor) -> torch.Tensor:
        """Row r holds log-mel rows 6r-3 ... 6r+3, clamped to the available rows."""
        frames = log_mel.shape[0]
        rows = (frames - 1) // ref.LFR_N + 1
        index = (torch.arange(rows, dtype=torch.int64)[:, None] * ref.LFR_N - (ref.LFR_M - 1) // 2
                 + torch.arange(ref.LFR_M, dtype=torch.int64)[None, :])
        index = torch.clamp(index, min=0, max=frames - 1)
        return log_mel[index].reshape(-1, ref.INPUT_SIZE)

    def forward(self, samples: torch.Tensor, prompt: torch.Tensor) -> torch.Tensor:
        features = self.low_frame_rate(self.log_mel(samples))
        x = torch.cat([self.query_embedding[prompt], features], dim=0) * self.input_scale
        x = x + self.positions[:x.shape[0]]
        logits = self.encoder(x)
        return torch.argmax(logits, dim=1), logits


def export(model: ref.SenseVoiceModel, out: Path, example: np.ndarray) -> None:
    pipeline = SenseVoicePipeline(model).eval()
    prompt = torch.tensor(ref.query_prompt(model.query_tokens, "auto", True), dtype=torch.int64)
    partial = out.with_name(out.name + ".partial")
    with torch.no_grad():
        torch.onnx.export(pipeline, (torch.from_numpy(example), prompt), str(partial), opset_version=OPSET,
                          input_names=["samples", "prompt"], output_names=["best_tokens", "logits"],
                          dynamic_axes={"samples": {0: "n_samples"}, "best_tokens": {0: "n_positions"},
                                        "logits": {0: "n_positions"}},
                          do_constant_folding=True)
    onnx.checker.check_model(str(partial))
    partial.replace(out)


# Largest difference allowed between the two runtimes' logits, relative to the largest logit magnitude.
# The front ends differ in rounding (a DFT product here, an FFT in the reference), most in near-silent
# frames whose log energies sit near the floor, and 70 layers of random weights magnify that: 0.7% was
# seen on a 10 s recording. A wrong graph (a transposed weight, a shifted position) is off by the logits'
# own size.
LOGIT_TOLERANCE = 2e-2


def onnxruntime_logits(runner: Path, onnx_path: Path, wav: Path) -> list[np.ndarray]:
    """Each chunk's logits [positions, vocabulary] as onnxruntime computes them."""
    with tempfile.TemporaryDirectory() as folder:
        values = Path(folder) / "logits.f32"
        completed = subprocess.run(["node", str(runner), "--onnx", str(onnx_path), "--wav", str(wav),
                                    "--write-logits", str(values)], check=True, capture_output=True, text=True)
        shapes = json.loads(completed.stdout.strip().splitlines()[-1])["shapes"]
        flat = np.fromfile(values, dtype=np.float32)
    chunks, offset = [], 0
    for rows, cols in shapes:
        chunks.append(flat[offset:offset + rows * cols].reshape(rows, cols))
        offset += rows * cols
    return chunks


def logits_mismatch(expected: list[np.ndarray], got: list[np.ndarray]) -> str:
    """Why two runs' logits differ beyond the tolerance, or an empty text."""
    if [e.shape for e in expected] != [g.shape for g in got]:
        return f"shapes differ: torch {[e.shape for e in expected]}, onnx {[g.shape for g in got]}"
    for index, (e, g) in enumerate(zip(expected, got)):
        if e.size == 0:
            continue
        difference = float(np.max(np.abs(e.astype(np.float64) - g)))
        allowed = LOGIT_TOLERANCE * max(1.0, float(np.max(np.abs(e))))
        if not difference <= allowed:
            return f"chunk {index}: largest logit difference {difference:.6g} above {allowed:.6g}"
    return ""


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--model", required=True, type=Path, help="SenseVoice GGUF file")
    parser.add_argument("--out", required=True, type=Path, help="ONNX file to write")
    parser.add_argument("--check-wav", required=True, type=Path, help="16 kHz recording")
    parser.add_argument("--node-runner", type=Path, default=Path(__file__).resolve().with_name("sense_asr_onnx.mjs"))
    args = parser.parse_args()

    model = ref.load_model(args.model, onednn=False)
    audio = ref.read_wav(args.check_wav)
    if audio.sample_rate != ref.SAMPLE_RATE:
        raise SystemExit(f"{args.check_wav}: the check recording must be at {ref.SAMPLE_RATE} Hz")
    samples = ref.mono_at_rate(audio, ref.SAMPLE_RATE)
    # Traced on a 2 s slice: the length only fixes the example, the time axis stays dynamic.
    export(model, args.out, samples[:2 * ref.SAMPLE_RATE].copy())

    # The export needed plain torch products; the check may use the fast ones (same float32 maths).
    if torch.backends.mkldnn.is_available():
        model.encoder.use_onednn()
    # Fixed 30 s chunks, as every peer of the bench cuts a long recording.
    expected = []
    for start, end in ref.fixed_chunk_ranges(audio.frames, audio.sample_rate, 30.0):
        chunk = ref.slice_audio(audio, start, end)
        if chunk.frames >= FRAME_LENGTH_SAMPLES:
            expected.append(ref.transcribe(model, chunk).arrays["logits"])
    mismatch = logits_mismatch(expected, onnxruntime_logits(args.node_runner, args.out, args.check_wav))
    if mismatch:
        args.out.unlink()
        raise SystemExit(f"onnxruntime logits differ from the torch reference on {args.check_wav}: {mismatch}")
    print(f"exported {args.out} (opset {OPSET}); onnxruntime matches the torch reference's logits on "
          f"{args.check_wav} within {LOGIT_TOLERANCE:g} of their largest magnitude")
    return 0


if __name__ == "__main__":
    sys.exit(main())
