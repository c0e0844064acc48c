#!/bin/sh
# Speaks the four demo voice transcripts with espeak-ng and converts each recording with sox to the
# format the server ships: 48000 Hz, 2 channels, 16-bit PCM WAV. Run by the build.
# Usage: make_demo_voices.sh <prompt_text> <output folder>
set -eu
prompts="$1"
out="$2"
mkdir -p "$out"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
while IFS='|' read -r name text; do
    case "$name" in
        demo_1_man) voice=en-us+m3 ;;
        demo_2_man) voice=cmn+m1 ;;
        demo_3_woman) voice=cmn+f2 ;;
        demo_4_woman) voice=cmn+f4 ;;
        *) echo "unknown demo voice: $name" >&2; exit 1 ;;
    esac
    espeak-ng -v "$voice" -s 150 -w "$scratch/$name.wav" "$text"
    sox "$scratch/$name.wav" -r 48000 -c 2 -b 16 -e signed-integer "$out/$name.wav"
done < "$prompts"
cp "$prompts" "$out/prompt_text"
