#!/usr/bin/env bash
# Peak memory and wall time of transcribing long recordings in the real mellorin_server on loopback, with
# the synthetic full-size SenseVoice package of the build, default chunking (voice activity, 30 s chunks)
# and 2 threads. Recordings: 30 s of espeak-ng speech (the peer), 30 minutes of silence and 30 minutes of
# speech, 16 kHz mono. Each run starts a fresh server with the model loaded, resets its high-water mark
# to its idle resident size, sends one /v1/audio/transcriptions request and reads VmHWM after it, timing
# the request; the table gives the medians over RUNS runs (default 3) and the growth over the idle server.
# With a second build folder, its server is measured in the same run on the same package and recordings
# (for example a build of an earlier commit), the runs of the two alternating.
# Not a test: run it by hand. The machine may be busy: read the medians, not single runs.
#   bench/long_audio_memory.sh [BUILD_DIR] [PEER_BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/env.sh"
build_dir=$(cd "${1:-$root/build}" && pwd)
builds=("$build_dir")
[[ -n "${2:-}" ]] && builds+=("$(cd "$2" && pwd)")
runs=${RUNS:-3}
package=$build_dir/server/models/sense_asr/packages/q8_0/model.gguf
[[ -f "$package" ]] || cmake --build "$build_dir" --target sense_asr_test_package >/dev/null
recordings=$MELLORIN_CACHE_DIR/bench/long_audio
/usr/bin/python3 "$root/server/app/tests/make_long_recordings.py" "$recordings"

work=$(mktemp -d "${TMPDIR:-/tmp}/mellorin-long-audio.XXXXXX")
server_pid=
trap 'if [[ -n "$server_pid" ]]; then kill "$server_pid" 2>/dev/null || true; fi; rm -rf "$work"' EXIT

median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# One fresh server, one request: "idle_kB peak_kB wall_s status".
measure() {
    local build=$1 recording=$2 port
    port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    cat >"$work/server.json" <<JSON
{"backend": "cpu", "host": "127.0.0.1", "port": $port, "threads": 2, "lazy_load": false,
 "models": [{"id": "stt", "family": "sense_asr", "task": "asr", "mode": "offline", "path": "$package",
             "busy_timeout_ms": 0}]}
JSON
    (cd "$work" && exec "$build/bin/mellorin_server" --config "$work/server.json" --no-ui >"$work/server.log" 2>&1) &
    server_pid=$!
    for _ in $(seq 600); do curl -sf "http://127.0.0.1:$port/health" >/dev/null && break; sleep 0.1; done
    kill -0 "$server_pid" 2>/dev/null || { echo "the server did not start:" >&2; cat "$work/server.log" >&2; exit 1; }
    local idle peak result
    # The model's load leaves a high-water mark above what a request then needs: reset it to the idle
    # resident size (Linux 4.0+), so that the peak read afterwards is the request's own.
    echo 5 >"/proc/$server_pid/clear_refs"
    idle=$(awk '/VmRSS/ {print $2}' "/proc/$server_pid/status")
    result=$(curl -s -o "$work/answer.json" -w '%{time_total} %{http_code}' "http://127.0.0.1:$port/v1/audio/transcriptions" \
        -H 'Content-Type: application/json' -d "{\"model\": \"stt\", \"audio\": \"$recording\"}")
    peak=$(awk '/VmHWM/ {print $2}' "/proc/$server_pid/status")
    kill -INT "$server_pid"
    wait "$server_pid" || true
    server_pid=
    echo "$idle $peak $result"
}

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "threads: 2, runs: $runs (medians), package: $package"
printf '%-20s %-14s %10s %10s %10s %10s %8s\n' build recording idle_MiB peak_MiB growth_MiB wall_s status
# Runs alternate between the builds, so that a change in the machine's load falls on both alike.
for name in spoken_30s silent_30min spoken_30min; do
    declare -A idles=() peaks=() walls=() statuses=()
    for _ in $(seq "$runs"); do
        for build in "${builds[@]}"; do
            read -r idle peak wall status < <(measure "$build" "$recordings/$name.wav")
            idles[$build]+="$idle " peaks[$build]+="$peak " walls[$build]+="$wall " statuses[$build]+="$status "
        done
    done
    for build in "${builds[@]}"; do
        idle=$(printf '%s\n' ${idles[$build]} | median)
        peak=$(printf '%s\n' ${peaks[$build]} | median)
        wall=$(printf '%s\n' ${walls[$build]} | median)
        awk -v label="$(basename "$(dirname "$build")")" -v name="$name" -v idle="$idle" -v peak="$peak" \
            -v wall="$wall" -v status="$(printf '%s\n' ${statuses[$build]} | sort -u | tr '\n' ' ')" \
            'BEGIN {printf "%-20s %-14s %10.0f %10.0f %10.0f %10.2f %8s\n", label, name, idle / 1024, peak / 1024,
                    (peak - idle) / 1024, wall, status}'
    done
done
