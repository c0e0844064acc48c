#!/usr/bin/python3
"""Writes the long recordings that the long-audio tests and benchmark use, 16 kHz mono 16-bit, into OUT_DIR:
spoken_30s.wav (espeak-ng sentences, 30 s), spoken_30min.wav (the same speech repeated to 30 minutes),
silent_6min.wav and silent_30min.wav. Files already there are kept, so the build makes them once.

Usage: make_long_recordings.py OUT_DIR
"""
import subprocess
import sys
import tempfile
from pathlib import Path

SENTENCES = [
    "The meeting about the new office moves to Thursday morning at ten.",
    "Please bring the printed budget and the list of open questions.",
    "After lunch we will walk through the plans for the second floor.",
    "Anyone who cannot come should send their notes before Wednesday evening.",
    "The kitchen will be closed for two days while the floor is replaced.",
]


def sox(*arguments):
    # -D: no dither, so that every build writes the same bytes.
    subprocess.run(["sox", "-D", *arguments], check=True)


def speech(folder):
    """Half a minute of speech with short pauses, 16 kHz mono."""
    pieces = []
    for index, sentence in enumerate(SENTENCES):
        raw = folder / f"raw{index}.wav"
        piece = folder / f"piece{index}.wav"
        subprocess.run(["espeak-ng", "-w", str(raw), sentence], check=True)
        sox(str(raw), "-r", "16000", "-c", "1", "-b", "16", str(piece), "pad", "0", "0.7")
        pieces.append(str(piece))
    block = folder / "block.wav"
    sox(*pieces, str(block))
    looped = folder / "looped.wav"
    sox(str(block), str(looped), "repeat", "3")
    return looped


def write(path, make):
    if path.is_file():
        return
    partial = path.with_suffix(".partial.wav")
    make(partial)
    partial.rename(path)


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="long-recordings-") as name:
        looped = speech(Path(name))
        write(out / "spoken_30s.wav", lambda path: sox(str(looped), str(path), "trim", "0", "30"))
        # 30 s x 60: the same half minute over and over, cut to exactly 30 minutes.
        write(out / "spoken_30min.wav",
              lambda path: sox(str(out / "spoken_30s.wav"), str(path), "repeat", "59", "trim", "0", "1800"))
    for minutes in (6, 30):
        write(out / f"silent_{minutes}min.wav",
              lambda path: sox("-n", "-r", "16000", "-c", "1", "-b", "16", str(path), "trim", "0", str(minutes * 60)))


if __name__ == "__main__":
    main()
