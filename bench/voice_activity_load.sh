#!/usr/bin/env bash
# Voice activity through the real mellorin_server, quiet and under CPU-bound load in the same run:
# POST /v1/tasks/run on a Silero model (the real v5 weights, converted from the ONNX file that setup
# fetched) and on a MarbleNet model (the seeded package of tools/marblenet_vad), and POST
# /v1/audio/transcriptions on SenseVoice (the synthetic q8_0 package) cut by Silero voice activity
# (audio_chunk_mode vad), each on a 5 s espeak-ng dictation at 16 kHz. For each route: the median wall
# time of RUNS requests after one warm-up, quiet and loaded side by side, their ratio, and
# /proc/loadavg at the start and end of each phase. Not a test: run it by hand.
#   bench/voice_activity_load.sh [--load N] [--cpus LIST] [--threads N] [BUILD_DIR] [RUNS]
# --load N: CPU-bound processes of the loaded phase (default 6, bench/cpu_load.sh); --cpus LIST pins the
# server and the load to those CPUs (taskset syntax, e.g. 0,1); --threads N: the server's compute
# threads (default 8, as provisioning writes them). Needs the targets mellorin_server and
# sense_asr_test_package of BUILD_DIR.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/env.sh"
source "$root/desktop/tests/gui/wait_and_ports.sh"
source "$root/bench/cpu_load.sh"

load=6
cpus=
threads=8
while [[ "${1:-}" == --* ]]; do
    case "$1" in
    --load) load=$2 ;;
    --cpus) cpus=$2 ;;
    --threads) threads=$2 ;;
    *) echo "usage: $0 [--load N] [--cpus LIST] [--threads N] [BUILD_DIR] [RUNS]" >&2; exit 2 ;;
    esac
    shift 2
done
build_dir=$(realpath "${1:-$root/build}")
runs=${2:-10}
python=/usr/bin/python3
server_bin=$build_dir/bin/mellorin_server
stt_model=$build_dir/server/models/sense_asr/packages/q8_0/model.gguf
vad_onnx=$MELLORIN_CACHE_DIR/npm/silero-vad/silero_vad_v5.onnx
for file in "$server_bin" "$stt_model" "$vad_onnx"; do
    [[ -e "$file" ]] || { echo "missing $file" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/mellorin-vad-load.XXXXXX")
server_pid=
cleanup() {
    cpu_load_stop
    [[ -z "$server_pid" ]] || kill "$server_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/silero"
$python "$root/tools/silero_vad/convert_onnx.py" "$vad_onnx" "$work/silero/silero_vad_16k.safetensors" >/dev/null
$python "$root/tools/marblenet_vad/make_marblenet_package.py" "$work/marblenet" >/dev/null
# The dictation of bench/dictation_latency.sh: speech, then silence up to 5 s.
espeak-ng -w "$work/raw.wav" "Please add this to the minutes: the budget review moves to Thursday morning."
sox -D "$work/raw.wav" -r 16000 -c 1 -b 16 "$work/padded.wav" pad 0 5
sox "$work/padded.wav" "$work/speech.wav" trim 0 5

port=$(free_port)
cat >"$work/server.json" <<JSON
{"backend": "cpu", "host": "127.0.0.1", "port": $port, "threads": $threads, "lazy_load": true,
 "models": [
  {"id": "silero", "family": "silero_vad", "task": "vad", "mode": "offline", "path": "$work/silero"},
  {"id": "marblenet", "family": "marblenet_vad", "task": "vad", "mode": "offline", "path": "$work/marblenet"},
  {"id": "stt", "family": "sense_asr", "task": "asr", "mode": "offline", "path": "$stt_model",
   "session_options": {"sense_asr.vad_model_path": "$work/silero"}}]}
JSON
pin=()
[[ -z "$cpus" ]] || pin=(taskset -c "$cpus")
(cd "$work" && exec "${pin[@]}" "$server_bin" --config "$work/server.json" --no-ui >"$work/server.log" 2>&1) &
server_pid=$!
wait_for 60 curl -sf "http://127.0.0.1:$port/health" || { cat "$work/server.log" >&2; exit 1; }

routes=(silero marblenet stt)
declare -A path body label
path[silero]=/v1/tasks/run
body[silero]="{\"model\": \"silero\", \"audio\": \"$work/speech.wav\"}"
label[silero]="Silero /v1/tasks/run"
path[marblenet]=/v1/tasks/run
body[marblenet]="{\"model\": \"marblenet\", \"audio\": \"$work/speech.wav\"}"
label[marblenet]="MarbleNet /v1/tasks/run"
path[stt]=/v1/audio/transcriptions
body[stt]="{\"model\": \"stt\", \"audio\": \"$work/speech.wav\", \"options\": {\"audio_chunk_mode\": \"vad\"}}"
label[stt]="SenseVoice, Silero chunking"

# Prints the median milliseconds of RUNS requests to route $1, after one untimed request.
time_route() {
    local route=$1 i code seconds times=()
    for ((i = 0; i <= runs; i++)); do
        read -r code seconds < <(curl -s -o "$work/answer.json" -w '%{http_code} %{time_total}\n' \
            -H 'Content-Type: application/json' -d "${body[$route]}" "http://127.0.0.1:$port${path[$route]}")
        if [[ "$code" != 200 ]]; then
            echo "${label[$route]} answered $code: $(cat "$work/answer.json")" >&2
            exit 1
        fi
        ((i == 0)) || times+=("$seconds")
    done
    printf '%s\n' "${times[@]}" | sort -g | awk '{ms[NR] = $1 * 1000} END {printf "%.1f", ms[int((NR + 1) / 2)]}'
}

declare -A quiet loaded
# The first requests load the models; the quiet phase then runs on warm sessions.
for route in "${routes[@]}"; do time_route "$route" >/dev/null; done
echo "machine: $(nproc) CPUs,$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2); server threads: $threads${cpus:+; server on CPUs $cpus}"
echo "utterance: 5.0 s; runs: $runs after one warm-up; medians"
cpu_load_describe
for route in "${routes[@]}"; do quiet[$route]=$(time_route "$route"); done
cpu_load_describe
cpu_load_start "$load" "$cpus"
cpu_load_describe
for route in "${routes[@]}"; do loaded[$route]=$(time_route "$route"); done
cpu_load_describe
cpu_load_stop

printf '%-30s %12s %12s %8s\n' route "quiet ms" "loaded ms" ratio
for route in "${routes[@]}"; do
    printf '%-30s %12s %12s %8s\n' "${label[$route]}" "${quiet[$route]}" "${loaded[$route]}" \
        "$(awk -v q="${quiet[$route]}" -v l="${loaded[$route]}" 'BEGIN {printf "%.2f", l / q}')"
done
kill -0 "$server_pid" && echo "server alive after the run"
