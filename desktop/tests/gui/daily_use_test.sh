#!/usr/bin/env bash
# The real program in daily use under a virtual display, a private session bus (the caller provides both)
# and a private PulseAudio, with a slow stand-in server (every transcription takes minutes):
#   1. In a (pretended) Wayland session, the limits of global hotkeys are said once.
#   2. A second start shows the running program's main window and ends; no second widget appears.
#   3. Four Retry presses on the history page leave four transcriptions waiting on the server; the dictation
#      hotkey, held past the keyboard's repeat delay, still starts a dictation at once, and only one: it is
#      still recording after the key is released.
#   4. When halvane is killed, its server child ends with it.
#   daily_use_test.sh <halvane> <stand-in server> <tray_host.py>
set -euo pipefail
halvane=$(realpath "$1") standin=$(realpath "$2") tray_host=$3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/test_run.sh"
python=/usr/bin/python3

start_run daily
show_on_failure() {
    echo "--- history.json:"
    cat "$HALVANE_HOME/history.json"
}
capturing() { pactl list source-outputs | grep -q 'media.name = "dictation"'; }
not_capturing() { ! capturing; }
entries_with_status() {
    $python -c '
import json, sys
print(sum(e["status"] == sys.argv[2] for e in json.load(open(sys.argv[1]))))' "$HALVANE_HOME/history.json" "$1"
}
entries_transcribing_are() { (($(entries_with_status transcribing) == $1)); }
alive() { [[ -e /proc/$1 ]] && ! grep -q '^State:.*Z' "/proc/$1/status" 2>/dev/null; }
gone() { ! alive "$1"; }

export HALVANE_BIN=$standin HALVANE_STANDIN_TRANSCRIBE_MS=300000
export WAYLAND_DISPLAY=wayland-halvane-test   # halvane itself always talks X11
private_pulse_start "$work/pulse" || fail "the private PulseAudio did not start"

place_model_files
mkdir -p "$HALVANE_HOME/audio"
# Four dictations whose transcription failed, each with its recording.
$python -c '
import json, struct, sys
home = sys.argv[1]
entries = []
for i in range(4):
    entry_id = str(1700000000000 + i * 1000)
    with open(f"{home}/audio/{entry_id}.wav", "wb") as wav:
        wav.write(b"RIFF" + struct.pack("<I", 36 + 32000) + b"WAVEfmt " +
                  struct.pack("<IHHIIHH", 16, 1, 1, 16000, 32000, 2, 16) + b"data" + struct.pack("<I", 32000) +
                  bytes(32000))
    entries.append({"id": entry_id, "atMs": int(entry_id), "status": "failed", "seconds": 1, "text": "",
                    "error": "transcription request: Connection refused", "audio": f"{entry_id}.wav"})
json.dump(entries, open(f"{home}/history.json", "w"), indent=2)' "$HALVANE_HOME"

start_tray_host "$tray_host"

"$halvane" 2>"$work/halvane.log" &
halvane_pid=$!
pids+=("$halvane_pid")
wait_for 60 halvane_windows_are 2 || fail "the main window and the widget are not shown"
wait_for 40 curl -sf "http://127.0.0.1:$HALVANE_PORT/health" || fail "the server child did not become healthy"
server_child=$(pgrep -P "$halvane_pid" -f -- "$standin" | head -1)
[[ -n "$server_child" ]] || fail "the server is not a child of halvane"
pids+=("$server_child")

# 1. The hotkeys are bound, and their limits in this session are said once.
grep -q '^\[halvane\] hotkey bound: Control+Space$' "$work/halvane.log" || fail "the dictation hotkey was not bound"
notices=$(grep -c '^\[halvane\] Wayland session: global hotkeys ' "$work/halvane.log" || true)
((notices == 1)) || fail "the Wayland limit of global hotkeys was said $notices times"

# 2. A second start: the hidden main window of the first comes back, and the second ends.
main=$(main_window_id) || fail "the main window is not shown"
[[ -n "$main" ]] || fail "no main window"
xdotool windowunmap --sync "$main"
halvane_windows_are 1 || fail "the main window could not be hidden"
status=0
timeout 20 "$halvane" 2>"$work/second.log" || status=$?
((status == 0)) || fail "the second start ended with $status: $(cat "$work/second.log")"
grep -q '^\[halvane\] already running' "$work/second.log" || fail "the second start did not hand over"
wait_for 10 halvane_windows_are 2 || fail "the main window did not come back"
sleep 1
halvane_windows_are 2 || fail "a second start added windows"
kill -0 "$halvane_pid" || fail "the first halvane ended"

# 3. Four Retry presses from the history page, driven with the keyboard. Each failed card has Play, Retry,
# Save audio and Delete; from the top, Tab reaches Refresh, Clear all, then the first card's buttons. A
# pressed Retry leaves its card's buttons in place (disabled) until the answer, which takes minutes here.
tray_click "Dictation history" || fail "the tray has no history item"
wait_for 20 window_is_visible "Halvane — History" || fail "the history window did not open"
history=$(visible_window "Halvane — History")
xdotool windowfocus --sync "$history"
sleep 1
# The Tab presses count on the four failed cards (badges and errors in the colour "warn") being drawn.
wait_for 20 window_shows_colour "$history" e3a53a || fail "the history page does not show the failed entries"
xdotool key Tab Tab Tab Tab Return
wait_for 10 entries_transcribing_are 1 || fail "the first Retry did not start"
for retry in 2 3 4; do
    # From the disabled Retry: Save audio, Delete, then the next card's Play and Retry.
    xdotool key Tab Tab Tab Tab Return
    wait_for 10 entries_transcribing_are "$retry" || fail "Retry $retry did not start"
done
sleep 1

# The dictation chord, held past the keyboard's repeat delay (660 ms): one dictation starts at once although
# four transcriptions are waiting, and it is still recording after the release.
xdotool keydown ctrl+space
wait_for 10 capturing || fail "the hotkey did not start a dictation while four retries wait on the server"
sleep 2.5
xdotool keyup ctrl+space
sleep 1
capturing || fail "holding the hotkey started and stopped the dictation"
xdotool key ctrl+space
wait_for 10 not_capturing || fail "the next press did not stop the dictation"
wait_for 10 entries_transcribing_are 5 || fail "the dictation is not transcribing"

# 4. A crash of halvane takes its server child with it.
kill -KILL "$halvane_pid"
wait "$halvane_pid" 2>/dev/null || true
forget_pid "$halvane_pid"
wait_for 10 gone "$server_child" || fail "the server child $server_child outlived halvane"
forget_pid "$server_child"
echo "PASS"
