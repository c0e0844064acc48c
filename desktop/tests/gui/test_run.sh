# shellcheck shell=bash
# The frame of the whole-program tests of halvane (it sources wait_and_ports.sh and private_pulse.sh):
#   start_run <name>        makes the run's folder $work, exports a private data folder, XDG folders and
#                           server port, and ends the run on exit: kills every pid in `pids`, stops the private
#                           PulseAudio when one was started in $work/pulse, removes $work
#   fail <message>          ends the test with the message, halvane's error stream ($work/halvane.log) and what
#                           the test's own `show_on_failure` prints, when it defines one
#   place_model_files [stt] the model files where provisioning looks for them, the speech-to-text model linked
#                           to `stt` when given, else placeholders large enough to count as downloaded
#   place_speech_package <package>  the preset voices of a PocketTTS package
#   place_voice_activity_model <silero_vad_v5.onnx>, use_server_config <threads> [PocketTTS package]   for runs
#                           of the real server
#   start_tray_host <tray_host.py>, tray_click <item>   a fake StatusNotifier host and clicks on the tray menu
#   capture_speaker, capture_size, heard_since <byte>   what the program plays on the private speaker
#   window_shows_colour <window id> <rrggbb> [pixels]    whether a page has drawn something of that colour
#   from_top, focus_control <n>, press <n>   the keyboard on the page of the main window $main
# and helpers for windows (found by their exact title), files and JSON answers.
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
    # The web views' helper processes of a halvane that was killed end a moment after it and may still write
    # their shader cache under $work while it is removed: the removal is tried again, and a folder left
    # behind does not change the test's verdict.
    for _ in 1 2 3 4 5; do
        rm -rf "$work" 2>/dev/null && return 0
        sleep 1
    done
    echo "warning: could not remove $work" >&2
}

# Takes a pid out of `pids` once the test has reaped it, so that the end of the run never signals a reused pid.
forget_pid() {
    local kept=() pid
    for pid in "${pids[@]}"; do [[ "$pid" == "$1" ]] || kept+=("$pid"); done
    pids=("${kept[@]}")
}

# On the Podcast tab: types a two-speaker script and splits it into dialogue lines.
enter_podcast_script() {
    focus_control 10 # the script, after the Host A, Host B and Gap controls
    xdotool type --delay 20 "Alex: Welcome to the show."
    xdotool key Return
    xdotool type --delay 20 "Sam: Thanks for having me."
    xdotool key Tab Return # Split into dialogue
}

# Ends halvane with SIGTERM, as the session does at logout, and fails unless it exits cleanly.
stop_halvane() {
    local status=0
    kill -TERM "$halvane_pid"
    wait "$halvane_pid" || status=$?
    forget_pid "$halvane_pid"
    ((status == 0)) || fail "halvane exited with $status after SIGTERM"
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

# A PocketTTS package of the safetensors layout beside the placeholders. The desktop offers the voices of the
# embeddings folder beside the text-to-speech model, where the server finds them too: that folder becomes
# the package's own.
place_speech_package() {
    local english=$HALVANE_HOME/models/PocketTTS-GGUF/english
    rm -r "$english/embeddings"
    ln -s "$1/languages/english/embeddings" "$english/embeddings"
}

# SenseVoice cuts audio by voice activity with the Silero model of the server's working folder, which is
# the data folder when HALVANE_HOME is set.
place_voice_activity_model() {
    local folder=$HALVANE_HOME/assets/framework/models/silero_vad
    mkdir -p "$folder"
    /usr/bin/python3 "$test_run_root/tools/silero_vad/convert_onnx.py" "$1" "$folder/silero_vad_16k.safetensors" \
        >/dev/null
}

# Names in HALVANE_CONFIG a configuration of our own: the one provisioning writes, with $1 compute threads,
# and with the text-to-speech model at the PocketTTS package folder $2 when given (provisioning names a GGUF
# file there, which the synthetic package does not have).
use_server_config() {
    local models=$HALVANE_HOME/models
    local tts=${2:-$models/PocketTTS-GGUF/english/pocket-tts-english-q8_0.gguf}
    export HALVANE_CONFIG=$work/server.json
    cat >"$HALVANE_CONFIG" <<JSON
{"backend": "cpu", "host": "127.0.0.1", "lazy_load": true, "port": $HALVANE_PORT, "threads": $1,
 "models": [
  {"family": "sense_asr", "id": "stt", "mode": "offline", "task": "asr",
   "path": "$models/SenseVoice-Small-GGUF/sensevoice-small-q8-mellorin-v1.gguf"},
  {"default_voice_preset": {"voice_id": "alba"}, "family": "pocket_tts", "id": "tts", "mode": "offline",
   "task": "tts", "path": "$tts"}]}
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

# Records the private speaker into $work/speaker.raw (16 kHz mono, 16-bit) for the rest of the run, and
# returns once the recording runs (the speaker's silent feeder keeps data coming), so that no sound played
# afterwards is missed.
capture_speaker() {
    parec -d speaker.monitor --raw --format=s16le --rate=16000 --channels=1 >"$work/speaker.raw" &
    pids+=($!)
    capture_pid=$!
    wait_for 20 test -s "$work/speaker.raw" || fail "the recording of the speaker did not start"
}
capture_size() { stat -c %s "$work/speaker.raw"; }
# Whether at least half a second of sound reached the speaker after byte $1 of the capture.
heard_since() {
    /usr/bin/python3 -c '
import array, sys
data = open(sys.argv[1], "rb").read()[int(sys.argv[2]):]
samples = array.array("h", data[: len(data) // 2 * 2])
window = 160  # 10 ms at 16 kHz
loud = sum(1 for at in range(0, len(samples) - window, window)
           if sum(v * v for v in samples[at:at + window]) / window > 1000 ** 2)
sys.exit(0 if loud >= 50 else 1)' "$work/speaker.raw" "$1"
}

# Whether window $1 shows at least $3 (default 20) pixels of the colour $2 (rrggbb) now: what a page has
# drawn, seen from outside. The window is raised first, since without a window manager windows overlap.
window_shows_colour() {
    [[ -n "$1" ]] || return 1
    xdotool windowraise "$1"
    import -window "$1" -depth 8 rgb:- | /usr/bin/python3 -c '
import sys
sys.exit(0 if sys.stdin.buffer.read().count(bytes.fromhex(sys.argv[1])) >= int(sys.argv[2]) else 1)' "$2" "${3:-20}"
}

# The ids of the visible windows whose name matches the regular expression $1. A window that goes away while
# xdotool walks the window tree ends the search with an X error (BadWindow) and a partial list: such a
# search is run again. Fails when no window matches, as xdotool does.
find_windows() {
    local answer _
    for _ in 1 2 3 4 5; do
        answer=$(xdotool search --onlyvisible --name "$1" 2>&1) || true
        [[ "$answer" == *"X Error"* ]] || { grep -E '^[0-9]+$' <<<"$answer"; return; }
        sleep 0.1
    done
    return 1
}
visible_window() { find_windows "^$1\$" | head -1; }
window_is_visible() { [[ -n "$(visible_window "$1")" ]]; }
window_is_hidden() { [[ -z "$(visible_window "$1")" ]]; }
halvane_windows() { find_windows '^Halvane$' | wc -l; }
halvane_windows_are() { (($(halvane_windows) == $1)); }
# The main window: of the two windows titled Halvane, the wide one (the other is the widget).
main_window() {
    local id width
    for id in $(find_windows '^Halvane$'); do
        width=$(xwininfo -id "$id" 2>/dev/null | awk '/Width:/ {print $2}')
        if ((${width:-0} >= 500)); then
            echo "$id"
            return
        fi
    done
}
# The main window's id, once it is shown; fails rather than answer an empty id, which would send import
# to an interactive pick that waits for a click.
main_window_id() {
    local id
    wait_for 60 main_window_is_shown || return 1
    id=$(main_window)
    [[ -n "$id" ]] && echo "$id"
}
# The widget may be shown before the main window: wait for this one, not for any window titled Halvane.
main_window_is_shown() { [[ -n "$(main_window)" ]]; }
# Without a window manager every window sits at (0, 0): raise one before its picture is taken.
#   shot <name> <window id>    writes $shots/<name>.png
shot() {
    [[ -n "$2" ]] || fail "no window for the picture $1"
    xdotool windowraise "$2"
    sleep 0.5
    import -window "$2" "$shots/$1.png"
}

tabs() {
    local i
    for ((i = 0; i < $1; ++i)); do xdotool key Tab; done
}
# Focuses the main window and puts the page's keyboard position before its first control.
from_top() {
    xdotool windowraise "$main" windowfocus --sync "$main"
    xdotool mousemove --window "$main" 300 6 click 1
    sleep 0.2
}
# Moves the keyboard to the $1th control from the top, or presses it.
focus_control() {
    from_top
    tabs "$1"
}
press() {
    focus_control "$1"
    xdotool key Return
}

one_file() { compgen -G "$1" | head -1; }
count_files() { compgen -G "$1" | wc -l; }
files_are() { (($(count_files "$1") == $2)); }

# A member of the JSON object $1, as text.
json_member() {
    /usr/bin/python3 -c '
import json, sys
value = json.loads(sys.argv[1])[sys.argv[2]]
print(value if isinstance(value, str) else json.dumps(value))' "$1" "$2"
}
