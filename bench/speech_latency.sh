#!/usr/bin/env bash
# Latency of a one-sentence speech request through the real mellorin_server: the server on the full-size
# synthetic PocketTTS package (real dimensions) with THREADS compute threads, warmed up, then timed
# requests of about 3 s of speech with a cached preset voice (bench/speech_latency.py prints the median
# answer and its split from the server's timing lines). Not a test: run it by hand on a quiet machine,
# after `cmake --build build --target mellorin_server pocket_tts_test_packages`.
#   bench/speech_latency.sh [--build-dir DIR] [--threads 2] [--requests 10] [--type q8_0] [--load N] [--cpus LIST]
#                           [--model DIR]
# --load N runs N CPU-bound processes (bench/cpu_load.sh) through the timed requests; --cpus LIST pins the
# server and the load to those CPUs (taskset syntax, e.g. 0,1); --model serves that package instead of the
# build's own (a build without test packages, such as a base build, measured on another build's package).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${MELLORIN_BUILD_DIR:-$root/build}
threads=2
requests=10
type=q8_0
load=0
cpus=
model=
while (($# > 0)); do
    case "$1" in
    --build-dir) build_dir=$2 ;;
    --threads) threads=$2 ;;
    --requests) requests=$2 ;;
    --type) type=$2 ;;
    --load) load=$2 ;;
    --cpus) cpus=$2 ;;
    --model) model=$2 ;;
    *) echo "usage: $0 [--build-dir DIR] [--threads 2] [--requests 10] [--type q8_0] [--load N] [--cpus LIST]" \
            "[--model DIR]" >&2
       exit 2 ;;
    esac
    shift 2
done
build_dir=$(cd "$build_dir" && pwd)
server=$build_dir/bin/mellorin_server
model=${model:-$build_dir/server/models/pocket_tts/packages/full}
[[ -x "$server" ]] || { echo "missing $server: build the mellorin_server target" >&2; exit 1; }
[[ -d "$model" ]] || { echo "missing $model: build the pocket_tts_test_packages target" >&2; exit 1; }
model=$(cd "$model" && pwd)
source "$root/bench/cpu_load.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/mellorin-speech-latency.XXXXXX")
server_pid=
trap 'cpu_load_stop; [[ -z "$server_pid" ]] || kill "$server_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/server.json" <<JSON
{"backend": "cpu", "host": "127.0.0.1", "port": $port, "threads": $threads, "lazy_load": false,
 "models": [{"id": "tts", "family": "pocket_tts", "task": "tts", "mode": "offline", "path": "$model",
             "session_options": {"pocket_tts.weight_type": "$type"}}]}
JSON
pin=()
[[ -z "$cpus" ]] || pin=(taskset -c "$cpus")
"${pin[@]}" "$server" --config "$work/server.json" --no-ui --log-file "$work/server.log" >"$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 600); do curl -sf "http://127.0.0.1:$port/health" >/dev/null && break; sleep 0.1; done
curl -sf "http://127.0.0.1:$port/health" >/dev/null || { cat "$work/server.out" >&2; exit 1; }

echo "model: full-size synthetic PocketTTS, $type weights; CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2)"
cpu_load_start "$load" "$cpus"
cpu_load_describe
/usr/bin/python3 "$root/bench/speech_latency.py" --port "$port" --log "$work/server.log" --requests "$requests" \
    --threads "$threads"
cpu_load_describe
