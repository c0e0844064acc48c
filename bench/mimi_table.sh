#!/usr/bin/env bash
# The Mimi codec benchmark table: mimi_codec_bench against its torch peer (tests/reference, eager, float32)
# on the same full-size synthetic weights, one process per measurement so that each peak memory is its own:
# decoding 10 s and 60 s of latents (full decoding on the CPU), encoding 10 s of audio, and step-by-step
# decoding (the streaming path, per latent of 80 ms; no torch peer), at each thread count. Prints the
# engine/torch lines and the speed-up, with the load average each ended at. Not a test: run it by hand after
# `cmake --build build --target mimi_codec_bench`.
#
#   bench/mimi_table.sh [--build-dir DIR] [--threads "1 2 8"] [--runs N] [--torch-runs N]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/env.sh
source "$root/scripts/env.sh"

build_dir=${MELLORIN_BUILD_DIR:-$root/build}
thread_counts="1 2 8"
runs=3
torch_runs=1
while (($# > 0)); do
    case "$1" in
    --build-dir) build_dir=$2 ;;
    --threads) thread_counts=$2 ;;
    --runs) runs=$2 ;;
    --torch-runs) torch_runs=$2 ;;
    *) echo "usage: $0 [--build-dir DIR] [--threads \"1 2 8\"] [--runs N] [--torch-runs N]" >&2
       exit 2 ;;
    esac
    shift 2
done
bench=$build_dir/bench/mimi_codec_bench
[[ -x "$bench" ]] || { echo "missing $bench: build the mimi_codec_bench target" >&2; exit 1; }
weights=$build_dir/bench/mimi_full.safetensors
[[ -f "$weights" ]] || /usr/bin/python3 "$root/tools/mimi/mimi_synthetic_weights.py" --size full --out "$weights"

field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2"; }

for threads in $thread_counts; do
    for job in "decode 10" "decode 60" "encode 10"; do
        set -- $job
        ours=$("$bench" --weights "$weights" --task "$1" --seconds "$2" --threads "$threads" --runs "$runs")
        peer=$(/usr/bin/python3 "$root/bench/mimi_torch.py" --weights "$weights" --task "$1" --seconds "$2" \
               --threads "$threads" --runs "$torch_runs" --warmup 0)
        echo "$ours"
        echo "$peer"
        awk -v a="$(field median_ms "$ours")" -v b="$(field median_ms "$peer")" -v t="$threads" -v j="$job" \
            'BEGIN { printf "ratio %s s, %d threads: engine %.2fx faster than torch\n", j, t, b / a }'
    done
    "$bench" --weights "$weights" --task step --seconds 4 --threads "$threads" --runs "$runs"
done
