#!/usr/bin/env bash
# The PocketTTS benchmark table: pocket_tts_bench on the full-size synthetic package (one process per
# measurement, so that each peak memory is its own) and its torch peer's FlowLM step on the same weights,
# at each thread count and weight type, each line followed by the load average it ended at. Not a test:
# run it by hand after `cmake --build build --target pocket_tts_bench pocket_tts_test_packages`.
#
#   bench/pocket_tts_table.sh [--build-dir DIR] [--threads "1 2 8"] [--types "native q8_0 f32"] [--chars "200"]
#                             [--conv-types "native"]
# --conv-types runs each line once per type of the Mimi convolution kernels (native: as the package stores
# them, f16 in the synthetic one; f32 widened at load), side by side in the same run.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${MELLORIN_BUILD_DIR:-$root/build}
thread_counts="1 2 8"
types="native q8_0 f32"
lengths="200"
conv_types="native"
while (($# > 0)); do
    case "$1" in
    --build-dir) build_dir=$2 ;;
    --threads) thread_counts=$2 ;;
    --types) types=$2 ;;
    --chars) lengths=$2 ;;
    --conv-types) conv_types=$2 ;;
    *) echo "usage: $0 [--build-dir DIR] [--threads \"1 2 8\"] [--types \"native q8_0 f32\"] [--chars \"200\"]" \
            "[--conv-types \"native f32\"]" >&2
       exit 2 ;;
    esac
    shift 2
done
bench=$build_dir/bench/pocket_tts_bench
model=$build_dir/server/models/pocket_tts/packages/full
[[ -x "$bench" ]] || { echo "missing $bench: build the pocket_tts_bench target" >&2; exit 1; }
[[ -d "$model" ]] || { echo "missing $model: build the pocket_tts_test_packages target" >&2; exit 1; }

for threads in $thread_counts; do
    for chars in $lengths; do
        for type in $types; do
            for conv_type in $conv_types; do
                echo "== engine: $threads threads, $type weights, $conv_type convolutions, $chars characters"
                "$bench" --model "$model" --threads "$threads" --weight-type "$type" --conv-type "$conv_type" \
                    --chars "$chars" --repeats 1 --log 2>&1 |
                    grep -E "^(threads|run|first|peak)|acoustic.generate_ms|mimi_decoder_ms|flow_lm.step.graph.compute_ms|flow_lm.prompt.graph.compute_ms|voice.prepare_ms" |
                    sed 's/^\[TIMING ts=[^]]*\] /  /'
                echo "   load average: $(cut -d' ' -f1-3 /proc/loadavg)"
            done
        done
    done
    echo "== torch: $threads threads"
    /usr/bin/python3 "$root/bench/pocket_tts_torch.py" --model "$model" --threads "$threads"
    echo "   load average: $(cut -d' ' -f1-3 /proc/loadavg)"
done
