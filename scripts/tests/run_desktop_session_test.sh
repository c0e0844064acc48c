#!/usr/bin/env bash
# scripts/run --desktop with the programs of a build tree and its synthetic packages, as a user runs it
# without a display, session bus or sound server: it brings its own, starts halvane, which starts the
# server; Ctrl+C (SIGINT to the script's process group), and then SIGTERM to the script alone, end
# everything it started. Nothing is left behind: no process, no server.pid, no session folder, no open
# server port. Between the two runs halvane is taken to have downloaded the speech-to-text model and the
# voices in place of the script's links; the second run keeps them byte for byte.
#   run_desktop_session_test.sh <build folder> <SenseVoice model.gguf> <PocketTTS package folder>
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/run_desktop_support.sh" run-desktop-session "$@"

# Starts the script, waits for halvane's server, sends $1 to $2 ("group" or "script") and checks the end.
run_and_stop() {
    local signal=$1 target=$2 expected_status=$3 status=0
    HALVANE_HOME=$home "$root/scripts/run" --desktop >"$work/run.log" 2>&1 &
    script_pid=$!
    wait_for 180 server_answers || fail "halvane's server did not come up"
    if [[ "$target" == group ]]; then kill "-$signal" -- "-$script_pid"; else kill "-$signal" "$script_pid"; fi
    wait "$script_pid" || status=$?
    script_pid=
    ((status == expected_status)) || fail "the script ended with $status after SIG$signal, not $expected_status"
    ! grep -q "unbound variable" "$work/run.log" || fail "the script failed in its clean-up"
    wait_for 10 nothing_left || fail "SIG$signal left processes ($(our_processes | tr '\n' ' ')), server.pid" \
        "or the session folder behind"
}

run_and_stop INT group 130

# halvane fetched the real files where the script's links were.
models=$home/models
[[ -L "$models/SenseVoice-Small-GGUF/sensevoice-small-q8-mellorin-v1.gguf" ]] || fail "the model was not linked"
rm "$models/SenseVoice-Small-GGUF/sensevoice-small-q8-mellorin-v1.gguf" "$models/PocketTTS-GGUF/english/embeddings"
head -c 1500000 /dev/urandom >"$models/SenseVoice-Small-GGUF/sensevoice-small-q8-mellorin-v1.gguf"
mkdir "$models/PocketTTS-GGUF/english/embeddings"
head -c 6568 /dev/urandom >"$models/PocketTTS-GGUF/english/embeddings/alba.safetensors"
downloaded=$(cd "$models" && sha256sum SenseVoice-Small-GGUF/* PocketTTS-GGUF/english/embeddings/*)

run_and_stop TERM script 143
[[ "$(cd "$models" && sha256sum SenseVoice-Small-GGUF/* PocketTTS-GGUF/english/embeddings/*)" == "$downloaded" ]] ||
    fail "the files that halvane downloaded were changed"
grep -q "keeping $models/SenseVoice-Small-GGUF/sensevoice-small-q8-mellorin-v1.gguf" "$work/run.log" ||
    fail "the script does not say that it keeps the downloaded model"
echo PASS
