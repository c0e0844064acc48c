#!/usr/bin/env bash
# The main window's Speak, Transcribe and Podcast panels and the speak popup in the real program, under a
# virtual display, a private session bus (the caller provides both) and a private PulseAudio, against the
# stand-in server (speech as tones pitched by voice, transcripts that describe the WAV it was sent). The pages
# are driven with the keyboard: a click into the page's top margin, then Tab presses from the top.
#   1. Speak: Generate plays the speech on the speaker; Download writes it; Save to Library keeps it in the
#      library on disk (library.json and the audio in the library folder).
#   2. Transcribe: a stereo 44.1 kHz file chosen in the file dialog reaches the server as 16 kHz mono.
#   3. Podcast: a two-line labelled script renders into one WAV of two voices with the gap between them,
#      downloaded and kept in the library.
#   4. Closing the main window only hides it: reopened from the tray, the podcast is still there to download.
#   5. The speak hotkey opens the popup, Ctrl+Enter speaks, Escape hides it; reopened, its text is selected.
# A screenshot of each view is kept.
#   speech_pages_test.sh <halvane> <stand-in server> <tray_host.py> <screenshot folder>
set -euo pipefail
halvane=$(realpath "$1") standin=$(realpath "$2") tray_host=$(realpath "$3") shots=$4
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/test_run.sh"
python=/usr/bin/python3

start_run speech
show_on_failure() {
    import -window root "$shots/failure.png" 2>/dev/null
    echo "--- requests to the server:"
    cut -c1-300 "$work/requests.txt"
    echo "--- library.json:"
    cat "$HALVANE_HOME/library.json"
}
requests_of() { grep -c "^$1 " "$work/requests.txt" 2>/dev/null || true; }
has_requests() { (($(requests_of "$1") >= $2)); }
last_request() { grep "^$1 " "$work/requests.txt" | tail -1 | cut -d' ' -f2-; }
# Clicks the middle of the one button filled with the accent colour in window $1.
click_accent_button() {
    local geometry width height point
    geometry=$(xwininfo -id "$1")
    width=$(awk '/Width:/ {print $2}' <<<"$geometry")
    height=$(awk '/Height:/ {print $2}' <<<"$geometry")
    point=$(import -window "$1" -depth 8 rgb:- | $python -c '
import sys
width, height = int(sys.argv[1]), int(sys.argv[2])
pixels = sys.stdin.buffer.read()
def accent(x, y):
    r, g, b = pixels[3 * (y * width + x): 3 * (y * width + x) + 3]
    return abs(r - 0x3f) < 4 and abs(g - 0xb9) < 4 and abs(b - 0xc4) < 4
rows = [[x for x in range(width) if accent(x, y)] for y in range(height)]
# A filled button is a run of at least 12 rows with 30 accent pixels or more; a tab underline is 2 rows.
run = []
for y, xs in enumerate(rows + [[]]):
    if len(xs) >= 30:
        run.append((y, xs))
    elif len(run) >= 12:
        break
    else:
        run = []
if len(run) < 12:
    sys.exit(1)
y, xs = run[len(run) // 2]
print((min(xs) + max(xs)) // 2, y)' "$width" "$height") || return 1
    xdotool windowraise "$1" windowfocus --sync "$1"
    xdotool mousemove --window "$1" ${point% *} ${point#* } click 1
}
# Lists file $1 as recently used, where the file dialog's "Recent" view (its first view) finds it.
offer_recent_file() {
    local now
    now=$(date -u +%Y-%m-%dT%H:%M:%SZ)
    mkdir -p "$XDG_DATA_HOME"
    cat >"$XDG_DATA_HOME/recently-used.xbel" <<XBEL
<?xml version="1.0" encoding="UTF-8"?>
<xbel version="1.0" xmlns:bookmark="http://www.freedesktop.org/standards/desktop-bookmarks"
      xmlns:mime="http://www.freedesktop.org/standards/shared-mime-info">
  <bookmark href="file://$1" added="$now" modified="$now" visited="$now">
    <info><metadata owner="http://freedesktop.org"><mime:mime-type type="audio/x-wav"/>
      <bookmark:applications><bookmark:application name="sox" exec="&apos;sox %u&apos;" modified="$now" count="1"/>
      </bookmark:applications></metadata></info>
  </bookmark>
</xbel>
XBEL
}
# Double-clicks the first file listed in the file dialog $1, once the list shows one: the first line of dark
# text right of the places sidebar (the column titles are grey).
open_first_listed_file() {
    local geometry width height point
    geometry=$(xwininfo -id "$1")
    width=$(awk '/Width:/ {print $2}' <<<"$geometry")
    height=$(awk '/Height:/ {print $2}' <<<"$geometry")
    point=$(import -window "$1" -depth 8 rgb:- | $python -c '
import sys
width, height = int(sys.argv[1]), int(sys.argv[2])
pixels = sys.stdin.buffer.read()
def dark(x, y):
    return sum(pixels[3 * (y * width + x): 3 * (y * width + x) + 3]) < 300
left, right = width // 6, width // 2
rows = [y for y in range(height * 3 // 4) if sum(dark(x, y) for x in range(left, right)) >= 3]
if not rows:
    sys.exit(1)
top = bottom = rows[0]
while bottom + 1 in rows:
    bottom += 1
xs = [x for y in range(top, bottom + 1) for x in range(left, right) if dark(x, y)]
print((min(xs) + max(xs)) // 2, (top + bottom) // 2)' "$width" "$height") || return 1
    xdotool mousemove --window "$1" ${point% *} ${point#* } click --repeat 2 --delay 80 1
}
library_items() {
    $python -c 'import json, sys; print(len(json.load(open(sys.argv[1]))["items"]))' "$HALVANE_HOME/library.json" \
        2>/dev/null || echo 0
}
library_items_are() { (($(library_items) == $1)); }
# What library.json says of item $1 (0: the newest) and the size of its audio in the library folder, as one
# line of JSON; the audio must be the same bytes as the file $2.
library_item() {
    $python - "$HALVANE_HOME" "$1" "$2" <<'PY'
import json, os, sys
home, index, same_as = sys.argv[1], int(sys.argv[2]), sys.argv[3]
item = json.load(open(os.path.join(home, "library.json")))["items"][index]
audio = open(os.path.join(home, "library", item["key"]), "rb").read()
if audio != open(same_as, "rb").read():
    sys.exit(f"the library's audio {item['key']} is not the bytes of {same_as}")
facts = {key: item[key] for key in ("kind", "title", "seconds", "bytes", "voices", "backend")}
facts["text"] = item.get("text")
facts["audioBytes"] = len(audio)
print(json.dumps(facts, sort_keys=True, separators=(",", ":")))
PY
}
# Asks window $1 to close, as a window manager's close button does (WM_DELETE_WINDOW).
close_window() {
    $python - "$1" <<'PY'
import ctypes, sys
x11 = ctypes.CDLL("libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XInternAtom.restype = ctypes.c_ulong
x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
display = ctypes.c_void_p(x11.XOpenDisplay(None))
class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]
class Event(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]
event = Event()
event.xclient.type = 33  # ClientMessage
event.xclient.window = int(sys.argv[1])
event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
event.xclient.format = 32
event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x11.XSendEvent(display, int(sys.argv[1]), 0, 0, ctypes.byref(event))
x11.XCloseDisplay(display)
PY
}

mkdir -p "$shots"
export HOME=$work/user HALVANE_BIN=$standin HALVANE_STANDIN_REQUESTS=$work/requests.txt
mkdir -p "$HOME/Downloads"
private_pulse_start "$work/pulse" || fail "PulseAudio did not start"
place_model_files
echo "{\"port\": $(free_port)}" >"$HALVANE_HOME/settings.json"
sox -n -r 44100 -c 2 -b 16 "$work/talk.wav" synth 2 sine 440 gain -6 || fail "sox could not make the test file"
offer_recent_file "$work/talk.wav"

start_tray_host "$tray_host"

capture_speaker

"$halvane" 2>"$work/halvane.log" &
halvane_pid=$!
pids+=("$halvane_pid")
wait_for 60 main_window_is_shown || fail "the main window is not shown"
main=$(main_window_id) || fail "the main window is not shown"
wait_for 40 curl -sf "http://127.0.0.1:$HALVANE_PORT/health" || fail "the server child did not become healthy"
# The page asks for the models once it has seen the server running, and loads the voices with them.
wait_for 20 has_requests /v1/models 1 || fail "the main page never saw the server running"
sleep 1
shot main-status "$main"

# 1. Speak.
press 4 # the Speak tab
focus_control 7 # the text
xdotool type --delay 20 "Hello from the speak panel"
heard_from=$(capture_size)
tabs 3 # voice, speed, Generate
xdotool key Return
wait_for 20 has_requests /v1/audio/speech 1 || fail "Generate sent no speech request"
request=$(last_request /v1/audio/speech)
[[ "$request" == '{"model":"tts","input":"Hello from the speak panel","voice":"alba","speaking_rate":1.0}' ]] ||
    fail "Generate sent $request"
wait_for 10 heard_since "$heard_from" || fail "the speech was not played"
shot main-speak "$main"
press 12 # Download
wait_for 10 files_are "$HOME/Downloads/voiceover-*.wav" 1 || fail "Download wrote no file"
(($(stat -c %s "$(one_file "$HOME/Downloads/voiceover-*.wav")") == 44 + 26 * 1000 * 2)) ||
    fail "the downloaded speech is not the server's WAV"
press 11 # Save to Library
wait_for 10 library_items_are 1 || fail "Save to Library kept nothing in library.json"
saved=$(library_item 0 "$(one_file "$HOME/Downloads/voiceover-*.wav")" 2>&1) || fail "$saved"
[[ "$saved" == '{"audioBytes":52044,"backend":"disk","bytes":52044,"kind":"voiceover","seconds":1,"text":"Hello from the speak panel","title":"Hello from the speak panel","voices":["alba"]}' ]] ||
    fail "the library keeps $saved"
echo "speak panel: played, downloaded and saved"

# 2. Transcribe a chosen file.
press 5 # the Transcribe tab
windows_before=$(find_windows '.' | sort)
press 8 # Choose file…
dialog_shown() {
    dialog=$(comm -13 <(echo "$windows_before") <(find_windows '.' | sort) | head -1)
    [[ -n "$dialog" ]]
}
wait_for 10 dialog_shown || fail "Choose file… opened no dialog"
dialog=$(comm -13 <(echo "$windows_before") <(find_windows '.' | sort) | head -1)
# The file is taken from the dialog's recent files: a path typed into its location bar is dropped when Return
# comes before the dialog has taken the path in, and nothing on screen tells when it has.
wait_for 20 open_first_listed_file "$dialog" || fail "the file dialog does not list the recent file"
dialog_closed() { ! find_windows '.' | grep -qx "$dialog"; }
wait_for 10 dialog_closed || fail "the file dialog did not take the file"
# The player's own controls come between the file and Transcribe, and how many take the focus is the web
# view's choice: the button is found by its colour, the only filled accent on the panel. It is dimmed while
# disabled, until the page has decoded the file.
wait_for 20 click_accent_button "$main" || fail "no Transcribe button to click"
wait_for 20 has_requests answer 1 || fail "Transcribe sent nothing to the server"
answer=$(last_request answer)
[[ "$(json_member "$answer" text)" == "32000 frames at 16000 Hz, 1 channel(s), 16 bit" ]] ||
    fail "the server was sent another WAV than 2 s of 16 kHz mono: $answer"
sleep 0.5
shot main-transcribe "$main"
echo "transcribe panel: the chosen file arrived as $(json_member "$answer" text)"

# 3. Podcast.
press 6  # the Podcast tab
enter_podcast_script
speech_before=$(requests_of /v1/audio/speech)
heard_from=$(capture_size)
press 26 # Generate podcast, after the script's actions and two lines of six controls
wait_for 20 has_requests /v1/audio/speech $((speech_before + 2)) || fail "Generate podcast did not speak both lines"
lines=$(grep '^/v1/audio/speech ' "$work/requests.txt" | tail -2 | cut -d' ' -f2-)
[[ "$lines" == '{"model":"tts","input":"Welcome to the show.","voice":"alba","speaking_rate":1.0}
{"model":"tts","input":"Thanks for having me.","voice":"anna","speaking_rate":1.0}' ]] || fail "the podcast asked for $lines"
wait_for 10 heard_since "$heard_from" || fail "the podcast was not played"
shot main-podcast "$main"
press 28 # Download
wait_for 10 files_are "$HOME/Downloads/podcast-*.wav" 1 || fail "Download wrote no podcast"
$python - "$(one_file "$HOME/Downloads/podcast-*.wav")" <<'PY' || fail "the podcast WAV is not two voices joined by 350 ms of silence"
import array, struct, sys
data = open(sys.argv[1], "rb").read()
riff, size, wave, fmt, fmt_size, pcm, channels, rate, byte_rate, block, bits, tag, length = struct.unpack(
    "<4sI4s4sIHHIIHH4sI", data[:44])
assert (riff, wave, fmt, tag) == (b"RIFF", b"WAVE", b"fmt ", b"data")
assert (pcm, channels, rate, byte_rate, block, bits) == (1, 1, 24000, 48000, 2, 16)
first, gap, second = 20 * 1000, 8400, 21 * 1000  # samples: 1000 per byte of each line, 350 ms at 24 kHz
assert length == 2 * (first + gap + second) == len(data) - 44 and size == 36 + length
samples = array.array("h", data[44:])
def crossings_per_second(part):
    return sum(1 for a, b in zip(part, part[1:]) if (a < 0) != (b < 0)) * 24000 / len(part) / 2
assert not any(samples[first:first + gap])
low, high = crossings_per_second(samples[:first]), crossings_per_second(samples[first + gap:])
assert abs(low - high) > 50, (low, high)
PY
press 27 # Save to Library
wait_for 10 library_items_are 2 || fail "Save to Library did not keep the podcast in library.json"
saved=$(library_item 0 "$(one_file "$HOME/Downloads/podcast-*.wav")" 2>&1) || fail "$saved"
[[ "$saved" == '{"audioBytes":98844,"backend":"disk","bytes":98844,"kind":"podcast","seconds":2,"text":"A: Welcome to the show.\nB: Thanks for having me.","title":"Welcome to the show.","voices":["alba","anna"]}' ]] ||
    fail "the library keeps $saved"
echo "podcast panel: two voices rendered into one WAV, played, downloaded and saved"

# 4. Closing the main window keeps its page: the podcast can still be downloaded after reopening it.
close_window "$main"
wait_for 10 bash -c "! xdotool search --onlyvisible --name '^Halvane\$' | grep -qx $main" || fail "closing did not hide the main window"
tray_click "Open Halvane" || fail "the tray has no Open Halvane item"
wait_for 10 bash -c "xdotool search --onlyvisible --name '^Halvane\$' | grep -qx $main" || fail "Open Halvane did not show the main window"
press 27 # Download of the kept podcast (Save to Library stays disabled once saved)
wait_for 10 files_are "$HOME/Downloads/podcast-*.wav" 2 || fail "the reopened page lost its podcast"
echo "main window: closed and reopened with its podcast kept"

# 5. The speak popup.
window_is_hidden "Speak" || fail "the speak popup is shown before its hotkey"
xdotool key ctrl+shift+space
wait_for 10 window_is_visible "Speak" || fail "the speak hotkey did not open the popup"
popup=$(visible_window "Speak")
xdotool windowraise "$popup" windowfocus --sync "$popup"
sleep 0.3
# Long enough to be heard: the stand-in speaks 1000 samples a byte, and half a second must come through.
xdotool type --delay 20 "The popup speaks aloud"
speech_before=$(requests_of /v1/audio/speech)
heard_from=$(capture_size)
xdotool key ctrl+Return
wait_for 20 has_requests /v1/audio/speech $((speech_before + 1)) || fail "Ctrl+Enter in the popup sent nothing"
[[ "$(json_member "$(last_request /v1/audio/speech)" input)" == "The popup speaks aloud" ]] || fail "the popup spoke another text"
wait_for 10 heard_since "$heard_from" || fail "the popup's speech was not played"
shot speak-popup "$popup"
xdotool key Escape
wait_for 10 window_is_hidden "Speak" || fail "Escape did not hide the popup"
xdotool key ctrl+shift+space
wait_for 10 window_is_visible "Speak" || fail "the hotkey did not open the popup again"
popup=$(visible_window "Speak")
xdotool windowraise "$popup" windowfocus --sync "$popup"
sleep 0.3
xdotool type --delay 20 "Again" # replaces the selected old text
xdotool key ctrl+Return
wait_for 20 has_requests /v1/audio/speech $((speech_before + 2)) || fail "the reopened popup did not speak"
[[ "$(json_member "$(last_request /v1/audio/speech)" input)" == "Again" ]] ||
    fail "the reopened popup did not select its old text: it spoke $(last_request /v1/audio/speech)"
xdotool key Escape
wait_for 10 window_is_hidden "Speak" || fail "Escape did not hide the popup again"
echo "speak popup: opened by its hotkey, spoke, hid, and selected its text when reopened"

stop_halvane
echo "PASS (screenshots in $shots)"
