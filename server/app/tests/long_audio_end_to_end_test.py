#!/usr/bin/python3
"""Long recordings through the real program with the synthetic full-size SenseVoice package and its
default chunking (voice activity, through the Silero model the build puts beside the server):

- a WAV declaring five hours (a sparse file) is refused with 400 before any sample is decoded: the
  server's peak memory does not move;
- six minutes of silence give an empty text without a single encoder run, and the log holds one summary
  of the voice-activity run instead of lines for each of its windows;
- six minutes of silence uploaded as a multipart form give the same;
- 30 minutes of speech transcribe with a peak memory within PEAK_BOUND_MIB of the 30-second recording's,
  both measured as the server's VmHWM after its high-water mark was reset to its idle size.

The recordings come from the long_audio_recordings fixture (make_long_recordings.py), made once per build.

Usage: long_audio_end_to_end_test.py --server BIN --model SENSE_PACKAGE_DIR --recordings DIR
"""
import argparse
import tempfile
from pathlib import Path

from listening_support import Server, multipart, sparse_wav

PEAK_BOUND_MIB = 128
TRANSCRIBE = "/v1/audio/transcriptions"


def log_lines(log, key):
    return sum(1 for line in log.read_text().splitlines() if f"] {key} " in line)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--model", required=True, type=Path)
    parser.add_argument("--recordings", required=True, type=Path)
    args = parser.parse_args()
    spoken_30s = args.recordings / "spoken_30s.wav"
    spoken_30min = args.recordings / "spoken_30min.wav"
    silent = args.recordings / "silent_6min.wav"

    with tempfile.TemporaryDirectory(prefix="long-audio-e2e-") as name:
        folder = Path(name)
        sparse = sparse_wav(folder / "five_hours.wav", 16000, 5 * 3600)
        log = folder / "server.log"
        models = [{"id": "stt", "family": "sense_asr", "task": "asr", "mode": "offline",
                   "path": str(args.model / "model.gguf"), "busy_timeout_ms": 0}]
        with Server(args.server, folder, models, lazy_load=False, arguments=["--log-file", str(log)]) as server:
            def transcribe(path, timeout=60):
                """Status, answer and the peak resident memory while it ran, in MiB."""
                server.reset_peak()
                status, answer = server.post(TRANSCRIBE, {"model": "stt", "audio": str(path)}, timeout=timeout)
                return status, answer, server.peak_kib() // 1024

            resident = server.resident_kib() // 1024
            status, answer, sparse_peak = transcribe(sparse)
            assert status == 400, (status, answer)
            message = answer["error"]["message"]
            assert message == "recording lasts 18000 s, longer than the server takes (max_audio_duration_sec = 14400)", \
                message
            # Five hours of 16-bit samples are 549 MiB, and 1099 MiB as floats.
            assert sparse_peak <= resident + 16, (resident, sparse_peak)

            encodes_before = log_lines(log, "sense_asr.encoder_ms")
            status, answer, _ = transcribe(silent, timeout=300)
            assert status == 200 and answer["text"] == "", (status, answer)
            assert answer["timing"]["audio_duration_ms"] == 360000, answer
            assert log_lines(log, "sense_asr.encoder_ms") == encodes_before, "silence went through the encoder"
            assert log_lines(log, "silero_vad.offline.windows") == 1, log.read_text()[-2000:]
            assert log_lines(log, "silero_vad.chunk.graph.compute_ms") == 0, "per-window lines were written"

            status, answer = multipart(server.port, {"model": "stt"}, "silence.wav", silent.read_bytes())
            assert status == 200 and answer["text"] == "", (status, answer)
            assert log_lines(log, "sense_asr.encoder_ms") == encodes_before, "uploaded silence was encoded"

            status, short, peak_30s = transcribe(spoken_30s, timeout=300)
            assert status == 200 and short["text"], (status, short)
            status, long, peak_30min = transcribe(spoken_30min, timeout=1800)
            assert status == 200 and len(long["text"]) > len(short["text"]), (status, long)
            assert peak_30min <= peak_30s + PEAK_BOUND_MIB, (peak_30s, peak_30min)
    print(f"five hours refused before decoding (peak {sparse_peak} MiB); silence not encoded; peak memory "
          f"{peak_30s} MiB for 30 s and {peak_30min} MiB for 30 minutes")


if __name__ == "__main__":
    main()
