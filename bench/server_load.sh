#!/usr/bin/env bash
# Load run against the real mellorin_server on loopback: /health, then the transcription route with the
# synthetic SenseVoice package, each under 64 connections for 30 s (wrk, Debian). Prints requests per
# second, latency percentiles, non-2xx answers and the server's resident memory before and after, and
# fails if the server died. Not a test: run it by hand on a quiet machine.
#   bench/server_load.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/env.sh"
build_dir=$(cd "${1:-$root/build}" && pwd)
seconds=${2:-30}
command -v wrk >/dev/null || { echo "wrk is missing: apt-get install wrk" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/mellorin-load.XXXXXX")
trap 'kill "$server_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
package=$MELLORIN_CACHE_DIR/models/sense_asr-bench
[[ -f "$package/model.gguf" ]] || PYTHONPATH="$MELLORIN_GGML_PREFIX/share/gguf-py" /usr/bin/python3 \
    "$root/tools/sense_asr/make_synthetic_package.py" --out-dir "$package" --dtype q8_0 >/dev/null
espeak-ng -w "$work/raw.wav" "Short dictation for the load run."
sox -D "$work/raw.wav" -r 16000 -c 1 -b 16 "$work/dictation.wav"

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/server.json" <<JSON
{"backend": "cpu", "host": "127.0.0.1", "port": $port, "threads": ${MELLORIN_THREADS:-$(nproc)}, "lazy_load": false,
 "models": [{"id": "stt", "family": "sense_asr", "task": "asr", "mode": "offline",
             "path": "$package/model.gguf", "busy_timeout_ms": 600000}]}
JSON
(cd "$work" && exec "$build_dir/bin/mellorin_server" --config "$work/server.json" --no-ui >"$work/server.log" 2>&1) &
server_pid=$!
for _ in $(seq 300); do curl -sf "http://127.0.0.1:$port/health" >/dev/null && break; sleep 0.1; done
rss() { awk '/VmRSS/ {print $2 " kB"}' "/proc/$(pgrep -P "$server_pid" mellorin_server || echo "$server_pid")/status"; }

cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"model": "stt", "audio": "$work/dictation.wav", "options": {"audio_chunk_mode": "fixed"}}'
LUA
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2)"
echo "rss at start: $(rss)"
echo "== GET /health, 64 connections, ${seconds}s"
wrk -t 4 -c 64 -d "${seconds}s" --latency "http://127.0.0.1:$port/health" | grep -E 'Requests/sec|99%|50%|Non-2xx|Socket errors'
echo "rss: $(rss)"
echo "== POST /v1/audio/transcriptions (3.0 s of speech), 64 connections, ${seconds}s"
wrk -t 4 -c 64 -d "${seconds}s" --timeout 120s --latency -s "$work/post.lua" \
    "http://127.0.0.1:$port/v1/audio/transcriptions" | grep -E 'Requests/sec|99%|50%|Non-2xx|Socket errors'
echo "rss: $(rss)"
curl -sf "http://127.0.0.1:$port/health" >/dev/null && echo "server alive after the run"
