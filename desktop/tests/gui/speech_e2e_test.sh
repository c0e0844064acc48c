#!/usr/bin/env bash
# Speech end to end, under a virtual display and a private session bus (the caller provides both) and a
# private PulseAudio: the real halvane supervises the real mellorin_server with the synthetic tiny PocketTTS
# package (random weights: the speech is noise, but it is the server's). The package's preset voices are the
# embeddings folder beside the model, which the desktop lists and the server speaks with. The main window
# is driven with the keyboard, as in speech_pages_test.sh.
#   1. Voices: the server lists the package's eight presets, and the Speak panel's picker holds them: a voice
#      picked by typing its name is the one the server is asked for.
#   2. Speak: Generate plays the server's speech on the speaker; the server's log holds the request.
#   3. Podcast: a two-line labelled script renders into one WAV: each line as long as the server's speech
#      of it, in Host A's and Host B's voices, with 350 ms of silence between them.
# A screenshot of the speak panel after Generate is kept.
#   speech_e2e_test.sh <halvane> <mellorin_server> <PocketTTS package folder> <screenshot folder>
set -euo pipefail
halvane=$(realpath "$1") server=$(realpath "$2") package=$3 shots=$4
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/test_run.sh"
python=/usr/bin/python3

[[ -f "$package/languages/english/model.safetensors" ]] || {
    echo "FAIL: no PocketTTS package in $package (build pocket_tts_test_packages)" >&2
    exit 1
}
package=$(realpath "$package")

start_run speech-e2e
show_on_failure() {
    import -window root "$shots/speech-e2e-failure.png" 2>/dev/null
    echo "--- the server's log:"
    cut -c1-300 "$work/server.log"
}
speech_url=http://127.0.0.1:$HALVANE_PORT/v1/audio/speech
# The bodies of the speech requests the server was sent, one a line, and how many it has spoken.
speech_bodies() { awk '/^\[REQUEST_BODY\] POST \/v1\/audio\/speech$/ { getline; print }' "$work/server.log"; }
speeches_served() { grep -c '\] session\.wall_ms ' "$work/server.log" || true; }
served_at_least() { (($(speeches_served) >= $1)); }
# Whether the page shows the server running: the header's dot in the colour of "ok".
page_sees_server() { import -window "$main" -depth 8 rgb:- | $python -c '
import sys
sys.exit(0 if sys.stdin.buffer.read().count(bytes.fromhex("5cc98a")) >= 20 else 1)'; }

mkdir -p "$shots"
# The server's own output goes nowhere: through this wrapper it logs the body of every POST it is sent.
printf '#!/bin/sh\nexec %q --log-file %q "$@"\n' "$server" "$work/server.log" >"$work/mellorin_server"
chmod +x "$work/mellorin_server"
export HOME=$work/user HALVANE_BIN=$work/mellorin_server
mkdir -p "$HOME/Downloads"
private_pulse_start "$work/pulse" || fail "PulseAudio did not start"
place_model_files
place_speech_package "$package"
use_server_config 2 "$package"
$python -c '
import json, sys
config = json.load(open(sys.argv[1]))
config["log_request_body"] = True
json.dump(config, open(sys.argv[1], "w"))' "$HALVANE_CONFIG"
echo "{\"port\": $(free_port)}" >"$HALVANE_HOME/settings.json"
capture_speaker

start_s=$SECONDS
"$halvane" 2>"$work/halvane.log" &
halvane_pid=$!
pids+=("$halvane_pid")
wait_for 60 main_window_is_shown || fail "the main window is not shown"
main=$(main_window_id) || fail "the main window is not shown"
wait_for 60 curl -sf --max-time 5 "http://127.0.0.1:$HALVANE_PORT/health" || fail "the server did not become healthy"
# The page loads the voices once it has seen the server running.
wait_for 20 page_sees_server || fail "the main page never saw the server running"
sleep 1

# 1. and 2. Speak, in a voice picked from the list.
voices=$(curl -sf --max-time 10 "http://127.0.0.1:$HALVANE_PORT/v1/audio/voices?model=tts") ||
    fail "the server lists no voices"
[[ "$voices" == '{"voices":["alba","anna","charles","george","jane","mary","michael","paul"]}' ]] ||
    fail "the server lists $voices"
press 4 # the Speak tab
focus_control 7 # the text
xdotool type --delay 20 "Hello from the real server"
xdotool key Tab
xdotool type --delay 50 george # the picker's type-ahead
heard_from=$(capture_size)
press 10 # Generate, after the voice and the speed
wait_for 60 served_at_least 1 || fail "Generate got no speech from the server"
request=$(speech_bodies)
[[ "$request" == '{"model":"tts","input":"Hello from the real server","voice":"george","speaking_rate":1.0}' ]] ||
    fail "the server was sent $request"
wait_for 20 heard_since "$heard_from" || fail "the server's speech was not played"
shot speech-e2e-speak "$main"
echo "speak panel: the server spoke in the voice george, and it was played"

# 3. Podcast.
press 6 # the Podcast tab
enter_podcast_script
press 26 # Generate podcast, after the script's actions and two lines of six controls
wait_for 60 served_at_least 3 || fail "Generate podcast did not get both lines spoken"
lines=$(speech_bodies | tail -2)
[[ "$lines" == '{"model":"tts","input":"Welcome to the show.","voice":"alba","speaking_rate":1.0}
{"model":"tts","input":"Thanks for having me.","voice":"anna","speaking_rate":1.0}' ]] || fail "the podcast asked for $lines"
press 28 # Download
wait_for 20 files_are "$HOME/Downloads/podcast-*.wav" 1 || fail "Download wrote no podcast"
# The same requests, sent again, give each line's length: the synthetic package never ends speech before its
# step budget, so a line's length follows its text alone.
index=0
while read -r body; do
    curl -sf --max-time 60 -H 'Content-Type: application/json' -d "$body" -o "$work/line$index.wav" "$speech_url" ||
        fail "the server did not speak $body again"
    index=$((index + 1))
done <<<"$lines"
podcast=$(one_file "$HOME/Downloads/podcast-*.wav")
$python - "$podcast" "$work/line0.wav" "$work/line1.wav" <<'PY' || fail "the podcast WAV is not the lines with the gap"
import array, struct, sys, wave
data = open(sys.argv[1], "rb").read()
riff, size, wave_tag, fmt, fmt_size, pcm, channels, rate, byte_rate, block, bits, tag, length = struct.unpack(
    "<4sI4s4sIHHIIHH4sI", data[:44])
assert (riff, wave_tag, fmt, tag) == (b"RIFF", b"WAVE", b"fmt ", b"data"), data[:44]
assert (pcm, channels, rate, byte_rate, block, bits) == (1, 1, 24000, 48000, 2, 16), data[:44]
assert length == len(data) - 44 and size == 36 + length, (length, size, len(data))
first, second = (wave.open(name).getnframes() for name in sys.argv[2:])
gap = 24000 * 350 // 1000
assert length == 2 * (first + gap + second), (length, first, gap, second)
samples = array.array("h", data[44:])
assert not any(samples[first:first + gap]), "the gap is not silent"
for line, part in enumerate((samples[:first], samples[first + gap:])):
    assert sum(v * v for v in part) / len(part) > 100 ** 2, f"line {line + 1} is silent"
print(f"podcast: {first} + {gap} + {second} samples")
PY
echo "podcast panel: two voices rendered by the server into one WAV"

stop_halvane
echo "PASS in $((SECONDS - start_s)) s after the set-up (screenshot in $shots)"
