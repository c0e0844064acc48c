#!/usr/bin/env bash
# scripts/run refuses what it cannot use before anything is built, with one line that names the fault, and
# changes nothing: a data folder it did not lay out (a real data folder with downloaded models, voices,
# settings and dictations, or a file) named in HALVANE_HOME; a folder that another user owns, which may have
# been planted in a shared place to be written through (the user who called sudo owns folders of the run's
# own); a folder whose session.lock is a folder; a port variable that is no port; an argument it does not
# take (the port and folders are variables).
#   run_desktop_folder_test.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/run-desktop-folder.XXXXXX")
trap 'rm -rf "$work"' EXIT
data=$work/data
mkdir -p "$data" "$work/bin"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Every entry below $1 with its type, mode, owner, size and link target, and the digest of every file.
fingerprint() {
    (cd "$1" && find . -printf '%p %y %m %u %s %l\n' | LC_ALL=C sort &&
        find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum)
}

# A build that starts is a refusal that came too late: the stand-in says so instead of building for minutes.
printf '#!/bin/sh\necho "cmake was called: $*" >&2\nexit 97\n' >"$work/bin/cmake"
chmod +x "$work/bin/cmake"

# A data folder as halvane leaves it after a real first run: downloaded models and voices, settings, a
# dictation with its recording, and no placeholder for the text-to-speech model (its download failed).
real_folder=$data/real
models=$real_folder/models
mkdir -p "$models/SenseVoice-Small-GGUF" "$models/PocketTTS-GGUF/english/embeddings" "$real_folder/audio"
head -c 1500000 /dev/urandom >"$models/SenseVoice-Small-GGUF/sensevoice-small-q8-mellorin-v1.gguf"
for voice in alba anna paul; do head -c 6568 /dev/urandom >"$models/PocketTTS-GGUF/english/embeddings/$voice.safetensors"; done
printf '{"port": 7424}' >"$real_folder/settings.json"
printf '[{"id":"1","atMs":1,"status":"done","seconds":1,"text":"hi","audio":"1.wav","hasAudio":false}]' \
    >"$real_folder/history.json"
head -c 32044 /dev/urandom >"$real_folder/audio/1.wav"

a_file=$data/settings.json
printf '{}' >"$a_file"

# Folders of the script's own (marked) with a session.lock that is a folder.
mark=.laid-out-by-scripts-run
mkdir -p "$data/locked/session.lock"
touch "$data/locked/$mark"

# A folder of the test's (never made), so that a run that went on would not reach the user's default folder.
new_home=HALVANE_HOME=$data/new
# One case a line: the arguments, the pattern the refusal matches, then the environment of the run.
cases=(
    "--port 9000|*unknown argument \"--port\" (usage: scripts/run *|"
    "--desktop --port 9000|*unknown argument \"--port\"*|$new_home"
    "--desktop|*refusing $real_folder:*HALVANE_HOME*|HALVANE_HOME=$real_folder"
    "--desktop|*HALVANE_HOME=$a_file is not a folder*|HALVANE_HOME=$a_file"
    "--desktop|*refusing $data/locked: its session.lock is a folder*|HALVANE_HOME=$data/locked"
)
for value in abc 0 65536 -1 +8080 8080x 80.5 99999999999; do
    cases+=("|*MELLORIN_PORT must be a whole number in 1..65535, not \"$value\"*|MELLORIN_PORT=$value")
    for variable in HALVANE_PORT HALVANE_CONTROL_PORT; do
        cases+=("--desktop|*$variable must be a whole number in 1..65535, not \"$value\"*|$variable=$value $new_home")
    done
done
# Another user's folders: only root can make them.
if ((EUID == 0)); then
    mkdir -p "$data/planted" "$data/planted-empty" "$data/sudoer/session.lock"
    touch "$data/planted/$mark" "$data/sudoer/$mark"
    chown -R nobody "$data/planted" "$data/planted-empty" "$data/sudoer"
    cases+=(
        "--desktop|*refusing $data/planted: it belongs to the user nobody*|HALVANE_HOME=$data/planted"
        "--desktop|*refusing $data/planted-empty: it belongs to the user nobody*|HALVANE_HOME=$data/planted-empty"
        # The owner is the user who called sudo: the folder passes, and the next check refuses it.
        "--desktop|*refusing $data/sudoer: its session.lock is a folder*|HALVANE_HOME=$data/sudoer SUDO_USER=nobody"
    )
else
    echo "not root: the folders of another user are not tried"
fi

for case in "${cases[@]}"; do
    IFS='|' read -r arguments pattern environment <<<"$case"
    read -ra words <<<"$arguments"
    read -ra assignments <<<"$environment"
    before=$(fingerprint "$data")
    status=0
    output=$(env PATH="$work/bin:$PATH" MELLORIN_BUILD_DIR="$work/no-build" "${assignments[@]}" \
        "$root/scripts/run" "${words[@]}" 2>&1) || status=$?
    ((status != 0)) || fail "$environment was not refused: $output"
    # shellcheck disable=SC2053
    [[ "$output" == $pattern ]] || fail "the refusal of $environment does not match '$pattern': $output"
    [[ "$output" == "[run] "* && "$output" != *$'\n'* ]] || fail "the refusal of $environment is not one line: $output"
    [[ ! -e "$work/no-build" ]] || fail "something was built before the refusal of $environment: $output"
    [[ "$(fingerprint "$data")" == "$before" ]] || fail "$environment changed the folders: $(diff <(echo "$before") \
        <(fingerprint "$data") || true)"
done
echo PASS
