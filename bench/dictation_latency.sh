#!/usr/bin/env bash
# Dictation latency of the whole program, measured from outside: the real halvane supervises the real
# mellorin_server (the server.json of provisioning: 8 compute threads) with the synthetic q8_0 SenseVoice
# package, under a virtual display, a private session bus and a private PulseAudio. dictation_latency.py
# presses the hotkey, plays a 5 s espeak-ng utterance into the virtual microphone, presses again and times
# the way to the text in a GTK field, with its breakdown. Not a test: run it by hand on a quiet machine.
#   bench/dictation_latency.sh [--load N] [--cpus LIST] [BUILD_DIR] [RUNS] [THREADS]
# THREADS, when given, replaces provisioning's server.json by one with that many compute threads.
# --load N runs N CPU-bound processes (bench/cpu_load.sh) through the timed dictations, as other programs
# would; --cpus LIST pins the server (taskset syntax, e.g. 0,1) and the load to those CPUs.
# Needs the targets halvane, mellorin_server, halvane_text_field and sense_asr_test_package of BUILD_DIR.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/env.sh"

if [[ "${1:-}" != --inside ]]; then
    exec bash "$root/desktop/tests/gui/virtual_display.sh" dbus-run-session -- bash "$0" --inside "$@"
fi
shift
load=0
cpus=
while [[ "${1:-}" == --* ]]; do
    case "$1" in
    --load) load=$2 ;;
    --cpus) cpus=$2 ;;
    *) echo "usage: $0 [--load N] [--cpus LIST] [BUILD_DIR] [RUNS] [THREADS]" >&2; exit 2 ;;
    esac
    shift 2
done
build_dir=$(realpath "${1:-$root/build}")
runs=${2:-10}
threads=${3:-}
python=/usr/bin/python3
stt_model=$build_dir/server/models/sense_asr/packages/q8_0/model.gguf
vad_onnx=$MELLORIN_CACHE_DIR/npm/silero-vad/silero_vad_v5.onnx
for file in "$build_dir/desktop/halvane" "$build_dir/bin/mellorin_server" "$build_dir/desktop/halvane_text_field" \
    "$stt_model" "$vad_onnx"; do
    [[ -e "$file" ]] || { echo "missing $file" >&2; exit 1; }
done
source "$root/desktop/tests/gui/test_run.sh"
source "$root/bench/cpu_load.sh"

start_run latency
trap 'cpu_load_stop; end_run' EXIT
private_pulse_start "$work/pulse"
place_model_files "$stt_model"
place_voice_activity_model "$vad_onnx"
mkdir -p "$HALVANE_HOME/audio"
# The server as halvane starts it, plus a log file whose request and timing lines mark the server's part.
pin=${cpus:+taskset -c $cpus}
cat >"$work/server.sh" <<SH
#!/bin/sh
exec $pin "$build_dir/bin/mellorin_server" "\$@" --log-file "$work/server.log"
SH
chmod +x "$work/server.sh"
: >"$work/server.log"
export HALVANE_BIN=$work/server.sh

[[ -z "$threads" ]] || use_server_config "$threads"

# A 5.0 s utterance: speech, then silence up to 5 s.
espeak-ng -w "$work/raw.wav" "Please add this to the minutes: the budget review moves to Thursday morning."
sox -D "$work/raw.wav" -r 16000 -c 1 -b 16 "$work/padded.wav" pad 0 5
sox "$work/padded.wav" "$work/speech.wav" trim 0 5

"$build_dir/desktop/halvane" 2>"$work/halvane.log" &
halvane_pid=$!
pids+=("$halvane_pid")
for _ in $(seq 600); do curl -sf "http://127.0.0.1:$HALVANE_PORT/health" >/dev/null && break; sleep 0.1; done
server_child=$(pgrep -P "$halvane_pid" -f -- "$build_dir/bin/mellorin_server" | head -1 || true)
[[ -z "$server_child" ]] || pids+=("$server_child")
for _ in $(seq 600); do
    (($(xdotool search --onlyvisible --name '^Halvane$' | wc -l) >= 2)) && break
    sleep 0.1
done

cpu_load_start "$load" "$cpus"
cpu_load_describe
$python "$root/bench/dictation_latency.py" --text-field "$build_dir/desktop/halvane_text_field" \
    --home "$HALVANE_HOME" --server-log "$work/server.log" --speech "$work/speech.wav" --runs "$runs" \
    --server-threads "$($python -c 'import json,sys; print(json.load(open(sys.argv[1]))["threads"])' \
        "${HALVANE_CONFIG:-$HALVANE_HOME/server.json}")"
cpu_load_describe
