# shellcheck shell=bash
# The setting of the tests that run whole scripts/run --desktop sessions: a user without a display, session
# bus or sound server, with the programs of a build tree and its synthetic packages. Sourced with the test's
# arguments:
#   source run_desktop_support.sh <name> <build folder> <SenseVoice model.gguf> <PocketTTS package folder>
# It gives the test's folder `work` (removed at the end), the data folder `home` (not made; its name holds a
# space), the server's port `port`, `script_pid` (the script the test runs: its process group is ended if the
# test fails early), and the helpers below. Its EXIT trap is end_test, which a test with a trap of its own
# calls last.
build=$2 stt_model=$3 tts_package=$4
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$root/desktop/tests/gui/wait_and_ports.sh"
# The script builds with the project's cache (ggml and the voice-activity model), wherever XDG points.
source "$root/scripts/env.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
# With a space, as a user's folder may be: the session's own bus, sound server and display take it too.
home="$work/data folder"
script_pid=
# What the run left when the test fails early: the script's whole process group first.
end_test() {
    [[ -z "$script_pid" ]] || kill -TERM -- "-$script_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap end_test EXIT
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
