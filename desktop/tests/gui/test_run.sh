# shellcheck shell=bash
# The frame of the whole-program tests of halvane (it sources wait_and_ports.sh and private_pulse.sh):
#   start_run <name>        makes the run's folder $work, exports a private data folder, XDG folders and
#                           server port, and ends the run on exit: kills every pid in `pids`, stops the private
#                           PulseAudio when one was started in $work/pulse, removes $work
#   fail <message>          ends the test with the message, halvane's error stream ($work/halvane.log) and what
#                           the test's own `show_on_failure` prints, when it defines one
#   place_model_files [stt] the model files where provisioning looks for them, the speech-to-text model linked
#                           to `stt` when given, else placeholders large enough to count as downloaded
#   place_voice_activity_model <silero_vad_v5.onnx>, use_server_config <threads>   for runs of the real server
#   start_tray_host <tray_host.py>, tray_click <item>   a fake StatusNotifier host and clicks on the tray menu
# and helpers for windows (found by their exact title) and JSON answers.
test_run_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
source "$test_run_root/desktop/tests/gui/wait_and_ports.sh"
source "$test_run_root/desktop/tests/gui/private_pulse.sh"

start_run() {
    work=$(mktemp -d "${TMPDIR:-/tmp}/halvane-$1.XXXXXX")
    pids=()
    trap end_run EXIT
    export HALVANE_HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data
    export XDG_CACHE_HOME=$work/cache XDG_RUNTIME_DIR=$work/runtime NO_AT_BRIDGE=1
    HALVANE_PORT=$(free_port)
    export HALVANE_PORT
    # Nothing must be downloaded: every model file is present.
    export HALVANE_MODEL_HOST=http://127.0.0.1:9
    mkdir -p "$HALVANE_HOME" "$XDG_RUNTIME_DIR"
    chmod 700 "$XDG_RUNTIME_DIR"
}

end_run() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    private_pulse_stop "$work/pulse"
    rm -rf "$work"
}

# Takes a pid out of `pids` once the test has reaped it, so that the end of the run never signals a reused pid.
forget_pid() {
    local kept=() pid
    for pid in "${pids[@]}"; do [[ "$pid" == "$1" ]] || kept+=("$pid"); done
    pids=("${kept[@]}")
}

fail() {
    echo "FAIL: $*" >&2
    echo "--- halvane's error stream:" >&2
    cat "$work/halvane.log" >&2 || true
    if declare -F show_on_failure >/dev/null; then show_on_failure >&2 || true; fi
    exit 1
}

place_model_files() {
    local models=$HALVANE_HOME/models voice
    mkdir -p "$models/SenseVoice-Small-GGUF" "$models/PocketTTS-GGUF/english/embeddings"
    if [[ -n "${1:-}" ]]; then
        ln -s "$1" "$models/SenseVoice-Small-GGUF/sensevoice-small-q8-mellorin-v1.gguf"
    else
        truncate -s 1000001 "$models/SenseVoice-Small-GGUF/sensevoice-small-q8-mellorin-v1.gguf"
    fi
    truncate -s 1000001 "$models/PocketTTS-GGUF/english/pocket-tts-english-q8_0.gguf"
    for voice in alba anna jane mary charles george michael paul; do
        truncate -s 1001 "$models/PocketTTS-GGUF/english/embeddings/$voice.safetensors"
    done
}

# SenseVoice cuts audio by voice activity with the Silero model of the server's working folder, which is
# the data folder when HALVANE_HOME is set.
place_voice_activity_model() {
    local folder=$HALVANE_HOME/assets/framework/models/silero_vad
    mkdir -p "$folder"
    /usr/bin/python3 "$test_run_root/tools/silero_vad/convert_onnx.py" "$1" "$folder/silero_vad_16k.safetensors" \
        >/dev/null
}

# Names in HALVANE_CONFIG a configuration of our own: the one provisioning writes, with $1 compute threads.
use_server_config() {
    local models=$HALVANE_HOME/models
    export HALVANE_CONFIG=$work/server.json
    cat >"$HALVANE_CONFIG" <<JSON
{"backend": "cpu", "host": "127.0.0.1", "lazy_load": true, "port": $HALVANE_PORT, "threads": $1,
 "models": [
  {"family": "sense_asr", "id": "stt", "mode": "offline", "task": "asr",
   "path": "$models/SenseVoice-Small-GGUF/sensevoice-small-q8-mellorin-v1.gguf"},
  {"default_voice_preset": {"voice_id": "alba"}, "family": "pocket_tts", "id": "tts", "mode": "offline",
   "task": "tts", "path": "$models/PocketTTS-GGUF/english/pocket-tts-english-q8_0.gguf"}]}
JSON
}

start_tray_host() {
    tray_host_script=$1
    /usr/bin/python3 "$tray_host_script" serve "$work/tray" &
    pids+=($!)
    wait_for 10 dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetNameOwner \
        string:org.kde.StatusNotifierWatcher || fail "the fake tray host did not start"
}

# Clicks the item of the tray menu whose label is $1, once halvane's icon has registered.
tray_click() {
    wait_for 20 test -s "$work/tray" || fail "the tray icon did not register with the StatusNotifier host"
    /usr/bin/python3 "$tray_host_script" click "$work/tray" "$1"
}

visible_window() { xdotool search --onlyvisible --name "^$1\$" | head -1; }
window_is_visible() { [[ -n "$(visible_window "$1")" ]]; }
window_is_hidden() { [[ -z "$(visible_window "$1")" ]]; }
halvane_windows() { xdotool search --onlyvisible --name '^Halvane$' | wc -l; }
halvane_windows_are() { (($(halvane_windows) == $1)); }
# The main window: of the two windows titled Halvane, the wide one (the other is the widget).
main_window() {
    local id
    for id in $(xdotool search --onlyvisible --name '^Halvane$'); do
        if (($(xwininfo -id "$id" | awk '/Width:/ {print $2}') >= 500)); then
            echo "$id"
            return
        fi
    done
}
# Without a window manager every window sits at (0, 0): raise one before its picture is taken.
#   shot <name> <window id>    writes $shots/<name>.png
shot() {
    xdotool windowraise "$2"
    sleep 0.5
    import -window "$2" "$shots/$1.png"
}

# A member of the JSON object $1, as text.
json_member() {
    /usr/bin/python3 -c '
import json, sys
value = json.loads(sys.argv[1])[sys.argv[2]]
print(value if isinstance(value, str) else json.dumps(value))' "$1" "$2"
}
