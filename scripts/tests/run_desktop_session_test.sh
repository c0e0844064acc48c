#!/usr/bin/env bash
# scripts/run --desktop with the programs of a build tree and its synthetic packages, as a user runs it
# without a display, session bus or sound server: it brings its own, starts halvane, which starts the
# server; Ctrl+C (SIGINT to the script's process group), and then SIGTERM to the script alone, end
# everything it started. Nothing is left behind: no process, no server.pid, no session folder, no open
# server port. Between the two runs halvane is taken to have downloaded the speech-to-text model and the
# voices in place of the script's links; the second run keeps them byte for byte.
#   run_desktop_session_test.sh <build folder> <SenseVoice model.gguf> <PocketTTS package folder>
set -euo pipefail
build=$1 stt_model=$2 tts_package=$3
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$root/desktop/tests/gui/wait_and_ports.sh"
# The script builds with the project's cache (ggml and the voice-activity model), wherever XDG points.
source "$root/scripts/env.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/run-desktop-session.XXXXXX")
home=$work/home
script_pid=
# What the run left when the test fails early: the script's whole process group first.
trap '[[ -n "$script_pid" ]] && kill -TERM -- "-$script_pid" 2>/dev/null; rm -rf "$work"' EXIT
# Each `&` job gets a process group of its own, as the shell of a terminal gives the script.
set -m

fail() {
    echo "FAIL: $*" >&2
    echo "--- the script's output:" >&2
    cat "$work/run.log" >&2 || true
    exit 1
}

mkdir -p "$work/models/sense_asr" "$work/runtime" "$work/xdg"
ln -s "$stt_model" "$work/models/sense_asr/model.gguf"
ln -s "$tts_package" "$work/models/pocket_tts"
chmod 700 "$work/runtime"
port=$(free_port)
unset DISPLAY DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY
export HALVANE_PORT=$port MELLORIN_BUILD_DIR=$build MELLORIN_MODELS_DIR=$work/models
export MELLORIN_CACHE_DIR HALVANE_MODEL_HOST=http://127.0.0.1:9 XDG_RUNTIME_DIR=$work/runtime
export XDG_CONFIG_HOME=$work/xdg/config XDG_DATA_HOME=$work/xdg/data XDG_CACHE_HOME=$work/xdg/cache
# No sound server answers here, so the script starts its own.
export PULSE_SERVER=unix:$work/no-pulse

# Processes of this run: every one carries the data folder in its environment (the test's own do not).
our_processes() {
    grep -lsx --null-data "HALVANE_HOME=$home" /proc/[0-9]*/environ | cut -d/ -f3 || true
}
nothing_left() {
    [[ -z "$(our_processes)" && ! -e "$home/server.pid" && ! -e "$home/session" ]] &&
        ! curl -sf "http://127.0.0.1:$port/health" >/dev/null 2>&1
}
server_answers() { [[ -f "$home/server.pid" ]] && curl -sf "http://127.0.0.1:$port/health"; }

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
