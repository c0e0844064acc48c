#!/usr/bin/env bash
# scripts/run --desktop never changes a data folder it did not lay out: a real data folder (downloaded
# models and voices, settings, dictations) named in HALVANE_HOME, or a file named there, is refused before
# anything is built, and stays byte for byte as it was, with nothing added.
#   run_desktop_folder_test.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/run-desktop-folder.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Every entry below $1 with its type, mode, size and link target, and the digest of every file.
fingerprint() {
    (cd "$1" && find . -printf '%p %y %m %s %l\n' | LC_ALL=C sort &&
        find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum)
}

# A data folder as halvane leaves it after a real first run: downloaded models and voices, settings, a
# dictation with its recording, and no placeholder for the text-to-speech model (its download failed).
real_folder=$work/real
models=$real_folder/models
mkdir -p "$models/SenseVoice-Small-GGUF" "$models/PocketTTS-GGUF/english/embeddings" "$real_folder/audio"
head -c 1500000 /dev/urandom >"$models/SenseVoice-Small-GGUF/sensevoice-small-q8-mellorin-v1.gguf"
for voice in alba anna paul; do head -c 6568 /dev/urandom >"$models/PocketTTS-GGUF/english/embeddings/$voice.safetensors"; done
printf '{"port": 7424}' >"$real_folder/settings.json"
printf '[{"id":"1","atMs":1,"status":"done","seconds":1,"text":"hi","audio":"1.wav","hasAudio":false}]' \
    >"$real_folder/history.json"
head -c 32044 /dev/urandom >"$real_folder/audio/1.wav"

a_file=$work/settings.json
printf '{}' >"$a_file"

for home in "$real_folder" "$a_file"; do
    before=$(fingerprint "$work")
    status=0
    output=$(HALVANE_HOME=$home MELLORIN_BUILD_DIR=$work/no-build "$root/scripts/run" --desktop 2>&1) || status=$?
    ((status != 0)) || fail "HALVANE_HOME=$home was not refused"
    [[ "$output" == *"HALVANE_HOME"* && "$output" == *"$home"* ]] || fail "the refusal does not name the folder: $output"
    [[ "$output" != *"[setup]"* && ! -e "$work/no-build" ]] || fail "something was built before the refusal: $output"
    [[ "$(fingerprint "$work")" == "$before" ]] || fail "HALVANE_HOME=$home was changed: $(diff <(echo "$before") \
        <(fingerprint "$work") || true)"
done
echo PASS
