#!/usr/bin/env bash
# Peak memory of MarbleNet voice-activity detection against the length of the recording, in the real
# mellorin_server on loopback: for each length, a fresh server runs one offline /v1/tasks/run on a
# recording of that many minutes, and its peak resident memory (VmHWM) is printed beside the idle
# server's as the peer. A seeded MarbleNet package with the published model's widths (128 filters) is
# generated once. Not a test: run it by hand.
#   bench/marblenet_memory.sh [BUILD_DIR] [MINUTES...]      (default lengths: 1 5 10)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/env.sh"
build_dir=$(cd "${1:-$root/build}" && pwd)
shift || true
lengths=("$@")
[[ ${#lengths[@]} -gt 0 ]] || lengths=(1 5 10)

work=$(mktemp -d "${TMPDIR:-/tmp}/mellorin-marblenet-memory.XXXXXX")
server_pid=
trap 'if [[ -n "$server_pid" ]]; then kill "$server_pid" 2>/dev/null || true; fi; rm -rf "$work"' EXIT
package=$MELLORIN_CACHE_DIR/models/marblenet_vad-bench
if [[ ! -f "$package/marblenet_vad.safetensors" ]]; then
    /usr/bin/python3 - "$root/tools/marblenet_vad" "$package" <<'PY' >/dev/null
import sys
sys.path.insert(0, sys.argv[1])
import make_marblenet_package as generator
block = {"repeat": 1, "stride": 1, "dilation": 1, "separable": True}
jasper = [dict(block, filters=128, kernel=11, stride=2, residual=False)]
jasper += [dict(block, filters=128, kernel=k, residual=True) for k in (13, 15, 17)]
jasper += [dict(block, filters=128, kernel=29, dilation=2, residual=False),
           dict(block, filters=128, kernel=1, residual=False, separable=False)]
generator.make_package(sys.argv[2], jasper=jasper)
PY
fi

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2), load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%8s %14s %14s %14s\n' minutes idle_kB peak_kB growth_kB
for minutes in "${lengths[@]}"; do
    sox -D -n -r 16000 -c 1 -b 16 "$work/recording.wav" synth "$((minutes * 60))" pinknoise vol 0.2
    port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    cat >"$work/server.json" <<JSON
{"backend": "cpu", "host": "127.0.0.1", "port": $port, "threads": ${MELLORIN_THREADS:-4}, "lazy_load": false,
 "models": [{"id": "vad", "family": "marblenet_vad", "task": "vad", "mode": "offline", "path": "$package",
             "busy_timeout_ms": 600000}]}
JSON
    (cd "$work" && exec "$build_dir/bin/mellorin_server" --config "$work/server.json" --no-ui >"$work/server.log" 2>&1) &
    server_pid=$!
    for _ in $(seq 300); do curl -sf "http://127.0.0.1:$port/health" >/dev/null && break; sleep 0.1; done
    kill -0 "$server_pid" 2>/dev/null || { echo "the server did not start:"; cat "$work/server.log"; exit 1; }
    idle=$(awk '/VmHWM/ {print $2}' "/proc/$server_pid/status")
    curl -sf "http://127.0.0.1:$port/v1/tasks/run" -H 'Content-Type: application/json' \
        -d "{\"model\": \"vad\", \"audio\": \"$work/recording.wav\"}" >"$work/answer.json" ||
        { echo "the run failed:"; cat "$work/server.log"; exit 1; }
    peak=$(awk '/VmHWM/ {print $2}' "/proc/$server_pid/status")
    printf '%8s %14s %14s %14s\n' "$minutes" "$idle" "$peak" "$((peak - idle))"
    kill -INT "$server_pid"
    wait "$server_pid" || true
    server_pid=
done
