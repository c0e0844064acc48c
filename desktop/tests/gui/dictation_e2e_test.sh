#!/usr/bin/env bash
# Dictation end to end, under a virtual display and a private session bus (the caller provides both) and a
# private PulseAudio: the real halvane supervises the real mellorin_server with a synthetic SenseVoice
# package (random weights: the text is gibberish, but deterministic and not empty), a GTK text field has
# the focus, and an espeak-ng sentence is played into the virtual microphone between two presses.
#   1. Hotkey: the transcript lands at the field's cursor, the clipboard is given back, the history entry is
#      "done" with its recording, and the server gives the same text for that recording.
#   2. Control endpoint, Russian layout (no Latin "v"), Shift held by the user: the paste waits until Shift
#      is released, then pastes; the toggle's answer carries the text.
#   3. Control endpoint while no X11 window has the focus in a Wayland session: nothing is pasted, the text
#      stays on the clipboard ("copied"), and the limitation is said once.
#   4. History page, opened from the tray (a fake StatusNotifier host) and driven with the keyboard: Retry of
#      an entry whose transcription failed transcribes its recording again and gives the same text.
# The start and stop cues of each dictation are heard on the virtual speaker.
#   dictation_e2e_test.sh <halvane> <mellorin_server> <text_field> <SenseVoice model.gguf> <silero_vad_v5.onnx>
set -euo pipefail
halvane=$(realpath "$1") server=$(realpath "$2") text_field=$(realpath "$3") stt_model=$(realpath "$4") vad_onnx=$5
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/test_run.sh"
python=/usr/bin/python3

for file in "$stt_model" "$vad_onnx"; do
    [[ -f "$file" ]] || {
        echo "FAIL: missing $file (build sense_asr_test_package; scripts/setup fetches the Silero model)" >&2
        exit 1
    }
done

start_run dictation
show_on_failure() {
    echo "--- history.json:"
    cat "$HALVANE_HOME/history.json"
}
# A member of the history entry at index $1 (0: the oldest), as text; empty when absent.
entry_member() {
    $python -c '
import json, sys
entries = json.load(open(sys.argv[1]))
index = int(sys.argv[2])
value = entries[index].get(sys.argv[3], "") if index < len(entries) else ""
print(value if isinstance(value, str) else json.dumps(value))' "$HALVANE_HOME/history.json" "$1" "$2"
}
entry_status_is() { [[ "$(entry_member "$1" status)" == "$2" ]]; }
entry_finished() { [[ "$(entry_member "$1" status)" =~ ^(done|failed|interrupted)$ ]]; }
field_text() { cat "$work/field.txt"; }
field_changed_from() { [[ "$(field_text)" != "$1" ]]; }
clipboard() { xclip -o -selection clipboard 2>/dev/null; }
clipboard_is() { [[ "$(clipboard)" == "$1" ]]; }
clipboard_is_not() { [[ "$(clipboard)" != "$1" ]]; }
set_clipboard() {
    # xclip serves the selection from a process of its own until another program takes it.
    printf %s "$1" | xclip -selection clipboard
    wait_for 5 clipboard_is "$1" || fail "the clipboard could not be set"
}
capturing() { pactl list source-outputs | grep -q 'media.name = "dictation"'; }
speak() { paplay --latency-msec=200 -d micfeed "$work/speech.wav"; }
# What the server answers for a recording, asked directly.
server_text() {
    local answer
    answer=$(curl -sf -X POST -H 'Content-Type: application/json' \
        -d "{\"audio\":\"$1\",\"model\":\"stt\"}" "http://127.0.0.1:$HALVANE_PORT/v1/audio/transcriptions") ||
        fail "the server did not transcribe $1"
    $python -c 'import json, sys; print(json.loads(sys.argv[1])["text"].strip())' "$answer"
}
toggle() { curl -sf -X POST "http://127.0.0.1:$control_port/toggle"; }
# The entry of dictation $1 (0-based) is done, delivered as $2, with text $3 and its recording on disk.
check_entry() {
    local index=$1 delivered=$2 text=$3 audio
    entry_status_is "$index" "done" ||
        fail "dictation $index ended $(entry_member "$index" status): $(entry_member "$index" error)"
    [[ "$(entry_member "$index" delivered)" == "$delivered" ]] ||
        fail "dictation $index was delivered as '$(entry_member "$index" delivered)', not $delivered"
    [[ "$(entry_member "$index" text)" == "$text" ]] || fail "dictation $index holds another text than was delivered"
    audio=$HALVANE_HOME/audio/$(entry_member "$index" audio)
    [[ "$(entry_member "$index" audio)" == "$(entry_member "$index" id).wav" && -f "$audio" ]] ||
        fail "dictation $index has no recording"
    (($(stat -c %s "$audio") > 44 + 32000)) || fail "the recording of dictation $index is shorter than a second"
    (($(entry_member "$index" seconds) >= 1)) || fail "dictation $index counts no seconds"
}

export HALVANE_BIN=$server
control_port=$(free_port)
private_pulse_start "$work/pulse" || fail "PulseAudio did not start"

# Only the speech-to-text model is real.
place_model_files "$stt_model"
place_voice_activity_model "$vad_onnx"
# The configuration provisioning writes, but with 2 compute threads instead of 8: with more threads than
# cores the server's compute slows down a hundredfold, and the test must run on a 2-core machine.
use_server_config 2
echo "{\"port\": $control_port}" >"$HALVANE_HOME/settings.json"

start_tray_host "$here/tray_host.py"

espeak-ng -w "$work/speech.wav" "Please write this down: the meeting moves to Thursday at ten." ||
    fail "espeak-ng could not speak"

start_s=$SECONDS
# The program believes it runs in a Wayland session (through XWayland): X11 windows with the focus get the
# chord, and the third dictation shows what happens when none has it.
XDG_SESSION_TYPE=wayland "$halvane" 2>"$work/halvane.log" &
halvane_pid=$!
pids+=("$halvane_pid")
wait_for 60 grep -q '^\[halvane\] hotkey bound: Control+Space$' "$work/halvane.log" ||
    fail "the dictation hotkey was not bound"
wait_for 60 curl -sf "http://127.0.0.1:$HALVANE_PORT/health" || fail "the server did not become healthy"
server_child=$(pgrep -P "$halvane_pid" -f -- "$server" | head -1)
[[ -n "$server_child" ]] || fail "the server is not a child of halvane"
pids+=("$server_child")
# The main window and the widget are shown at start; the text field comes after them so that no later
# window takes its focus.
wait_for 60 halvane_windows_are 2 || fail "the widget is not shown"

initial="Meeting notes: "
"$text_field" "$initial" "$work/field.txt" >"$work/field.out" &
pids+=($!)
wait_for 20 grep -q mapped "$work/field.out" || fail "the text field did not appear"
field_window=$(xdotool search --name '^Dictation target$' | head -1)
xdotool windowfocus --sync "$field_window"
[[ "$(xdotool getwindowfocus)" == "$field_window" ]] || fail "the text field does not have the focus"

capture_speaker

# 1. The hotkey, twice.
set_clipboard "clipboard before dictation 1"
xdotool key ctrl+space
wait_for 10 capturing || fail "the hotkey did not start a capture"
speak
sleep 0.3
xdotool key ctrl+space
wait_for 120 entry_finished 0 || fail "dictation 1 did not finish"
text1=$(entry_member 0 text)
[[ -n "$text1" ]] || fail "dictation 1 gave an empty transcript: nothing can be checked"
check_entry 0 pasted "$text1"
[[ "$(server_text "$HALVANE_HOME/audio/$(entry_member 0 audio)")" == "$text1" ]] ||
    fail "the history holds another text than the server gives for the recording"
[[ "$(field_text)" == "$initial$text1" ]] || fail "the field holds '$(field_text)' after dictation 1"
[[ "$(clipboard)" == "clipboard before dictation 1" ]] || fail "the clipboard was not given back after dictation 1"
echo "dictation 1 (hotkey): pasted '$text1'"

# 2. The control endpoint, with a layout that has no Latin "v" and Shift held while the text arrives.
setxkbmap ru
before=$(field_text)
set_clipboard "clipboard before dictation 2"
answer=$(toggle) || fail "POST /toggle failed"
[[ "$answer" == '{"ok":true,"phase":"recording"}' ]] || fail "the first /toggle answered $answer"
speak
sleep 0.3
xdotool keydown shift
toggle >"$work/toggle2" &
toggle_pid=$!
# The transcript is on the clipboard before the chord; the chord must wait for Shift.
wait_for 120 clipboard_is_not "clipboard before dictation 2" || fail "dictation 2 never reached the clipboard"
sleep 1
[[ "$(field_text)" == "$before" ]] || fail "the text was pasted while Shift was held: '$(field_text)'"
xdotool keyup shift
wait "$toggle_pid" || fail "the second /toggle failed"
answer=$(cat "$work/toggle2")
[[ "$(json_member "$answer" delivered)" == pasted && "$(json_member "$answer" ok)" == true ]] ||
    fail "the second /toggle answered $answer"
text2=$(json_member "$answer" text)
[[ -n "$text2" ]] || fail "dictation 2 gave an empty transcript"
check_entry 1 pasted "$text2"
[[ "$(field_text)" == "$before$text2" ]] || fail "the field holds '$(field_text)' after dictation 2"
[[ "$(clipboard)" == "clipboard before dictation 2" ]] || fail "the clipboard was not given back after dictation 2"
echo "dictation 2 (/toggle, ru layout, Shift held): pasted '$text2'"

# 3. No X11 window has the focus, as while a Wayland window has it.
$python -c '
import ctypes
x11 = ctypes.CDLL("libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
display = ctypes.c_void_p(x11.XOpenDisplay(None))
x11.XSetInputFocus(display, ctypes.c_ulong(0), 0, ctypes.c_ulong(0))  # None, RevertToNone, CurrentTime
x11.XCloseDisplay(display)'
before=$(field_text)
set_clipboard "clipboard before dictation 3"
toggle >/dev/null || fail "POST /toggle failed"
speak
sleep 0.3
answer=$(toggle) || fail "POST /toggle failed"
[[ "$(json_member "$answer" delivered)" == copied ]] || fail "without a focused X11 window /toggle answered $answer"
text3=$(json_member "$answer" text)
check_entry 2 copied "$text3"
[[ "$(clipboard)" == "$text3" ]] || fail "the text of dictation 3 is not left on the clipboard"
[[ "$(field_text)" == "$before" ]] || fail "the field changed without the focus"
(($(grep -c '^\[halvane\] Wayland session: the paste chord ' "$work/halvane.log") == 1)) ||
    fail "the Wayland limitation of the paste was not said exactly once"
grep -q '^\[halvane\] paste injection unavailable: ' "$work/halvane.log" || fail "the skipped chord was not logged"
echo "dictation 3 (no X11 focus): copied '$text3'"

# 4. Retry from the history page. The newest entry is turned into what a failed transcription leaves; the
# page, loaded at start, shows the list after "Refresh". With no entry in progress each card's buttons are
# Play, [Copy,] Retry, Save audio, Delete: from the top, Tab reaches Refresh; after the reload it keeps the
# focus, and Tab goes on to Clear all, then the newest card's Play and Retry.
$python -c '
import json, sys
path = sys.argv[1]
entries = json.load(open(path))
entry = entries[-1]
entry.update(status="failed", text="", error="transcription request: Connection refused")
entry.pop("delivered", None)
json.dump(entries, open(path, "w"), indent=2)' "$HALVANE_HOME/history.json"
tray_click "Dictation history" || fail "the tray has no history item"
wait_for 20 window_is_visible "Halvane — History" || fail "the history window did not open"
history=$(visible_window "Halvane — History")
xdotool windowfocus --sync "$history"
sleep 0.5
xdotool key Tab Return
# Until the reload has drawn the failed entry (its badge and error in the colour "warn"), the card has other
# buttons and Tab would land elsewhere.
wait_for 20 window_shows_colour "$history" e3a53a || fail "Refresh did not show the failed entry"
xdotool key Tab Tab Tab Return
wait_for 120 entry_status_is 2 "done" || fail "Retry on the history page did not transcribe the entry again"
[[ "$(entry_member 2 text)" == "$text3" ]] || fail "the retry gave '$(entry_member 2 text)' instead of '$text3'"
[[ -z "$(entry_member 2 error)" ]] || fail "the retried entry keeps its error"
echo "history retry: the same text again"

# Each dictation played its start and its stop cue on the speaker.
kill "$capture_pid"
wait "$capture_pid" 2>/dev/null || true
cues=$($python -c '
import array, sys
samples = array.array("h", open(sys.argv[1], "rb").read())
window = 160  # 10 ms at 16 kHz
loud = []
for start in range(0, len(samples) - window + 1, window):
    block = samples[start:start + window]
    loud.append(sum(v * v for v in block) / window > 1000 ** 2)
# A sound is a run of loud windows; gaps shorter than 50 ms (an underrun) do not split it.
sounds, quiet = 0, 99
for is_loud in loud:
    if is_loud:
        sounds += quiet >= 5
        quiet = 0
    else:
        quiet += 1
print(sounds)' "$work/speaker.raw")
((cues == 6)) || fail "the speaker played $cues sounds instead of a start and a stop cue for each of 3 dictations"

# Ending the program with SIGTERM stops its server child as Quit does.
stop_halvane
wait_for 10 bash -c "! kill -0 $server_child" || fail "the server child $server_child outlived halvane"

echo "PASS in $((SECONDS - start_s)) s after the set-up"
