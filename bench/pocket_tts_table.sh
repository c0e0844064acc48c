#!/usr/bin/env bash
# The PocketTTS benchmark table: pocket_tts_bench on the full-size synthetic package (one process per
# measurement, so that each peak memory is its own) and its torch peer's FlowLM step on the same weights,
# at each thread count and weight type, each line followed by the load average it ended at. Not a test:
# run it by hand after `cmake --build build --target pocket_tts_bench pocket_tts_test_packages`.
#
#   bench/pocket_tts_table.sh [--build-dir DIR] [--threads "1 2 8"] [--types "native q8_0 f32"] [--chars "200"]
#                             [--conv-types "native"] [--model DIR] [--base-build-dir DIR] [--repeats N]
#                             [--torch yes|no] [--cpus LIST]
# --conv-types runs each line once per type of the Mimi convolution kernels (native: as the package stores
# them, f16 in the synthetic one; f32 widened at load), side by side in the same run.
# --base-build-dir runs every line with that build's pocket_tts_bench first, on the same package (--model,
# else the one under --build-dir), --repeats times each, alternating, so that both share the machine's state;
# --cpus pins every run (taskset syntax). MELLORIN_CPU_LEVEL in the environment caps the kernels' level of both.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${MELLORIN_BUILD_DIR:-$root/build}
thread_counts="1 2 8"
types="native q8_0 f32"
lengths="200"
conv_types="native"
model=
base_build_dir=
repeats=1
torch=yes
cpus=
while (($# > 0)); do
    case "$1" in
    --build-dir) build_dir=$2 ;;
    --threads) thread_counts=$2 ;;
    --types) types=$2 ;;
    --chars) lengths=$2 ;;
    --conv-types) conv_types=$2 ;;
    --model) model=$2 ;;
    --base-build-dir) base_build_dir=$2 ;;
    --repeats) repeats=$2 ;;
    --torch) torch=$2 ;;
    --cpus) cpus=$2 ;;
    *) echo "usage: $0 [--build-dir DIR] [--threads \"1 2 8\"] [--types \"native q8_0 f32\"] [--chars \"200\"]" \
            "[--conv-types \"native f32\"] [--model DIR] [--base-build-dir DIR] [--repeats N] [--torch yes|no]" \
            "[--cpus LIST]" >&2
       exit 2 ;;
    esac
    shift 2
done
bench=$build_dir/bench/pocket_tts_bench
model=${model:-$build_dir/server/models/pocket_tts/packages/full}
[[ -x "$bench" ]] || { echo "missing $bench: build the pocket_tts_bench target" >&2; exit 1; }
[[ -d "$model" ]] || { echo "missing $model: build the pocket_tts_test_packages target" >&2; exit 1; }
benches=("$bench")
if [[ -n "$base_build_dir" ]]; then
    [[ -x "$base_build_dir/bench/pocket_tts_bench" ]] || { echo "missing $base_build_dir/bench/pocket_tts_bench" >&2; exit 1; }
    benches=("$base_build_dir/bench/pocket_tts_bench" "$bench")
fi
pin=()
[[ -z "$cpus" ]] || pin=(taskset -c "$cpus")
echo "package: $model; CPU level cap: ${MELLORIN_CPU_LEVEL:-none}"

for threads in $thread_counts; do
    for chars in $lengths; do
        for type in $types; do
            for conv_type in $conv_types; do
                for ((repeat = 1; repeat <= repeats; repeat++)); do
                    for each in "${benches[@]}"; do
                        echo "== engine $each: $threads threads, $type weights, $conv_type convolutions, $chars characters"
                        "${pin[@]}" "$each" --model "$model" --threads "$threads" --weight-type "$type" \
                            --conv-type "$conv_type" --chars "$chars" --repeats 1 --log 2>&1 |
                            grep -E "^(threads|run|first|peak)|acoustic.generate_ms|mimi_decoder_ms|flow_lm.step.graph.compute_ms|flow_lm.prompt.graph.compute_ms|voice.prepare_ms" |
                            sed 's/^\[TIMING ts=[^]]*\] /  /'
                        echo "   load average: $(cut -d' ' -f1-3 /proc/loadavg)"
                    done
                done
            done
        done
    done
    if [[ "$torch" == yes ]]; then
        echo "== torch: $threads threads"
        "${pin[@]}" /usr/bin/python3 "$root/bench/pocket_tts_torch.py" --model "$model" --threads "$threads"
        echo "   load average: $(cut -d' ' -f1-3 /proc/loadavg)"
    fi
done
