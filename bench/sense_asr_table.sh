#!/usr/bin/env bash
# The SenseVoice benchmark table: sense_asr_bench over a 10 s and a 60 s espeak-ng recording (16 kHz mono,
# made with sox; the 60 s one repeats the speech), with the synthetic q8_0 and f16 packages, at 1, 2 and 8
# threads. Each line runs the engine and, in the same run at the same thread count, its peers: the torch
# reference (eager) and its torch.onnx export on onnxruntime-node, float32 and with its linear layers
# dynamically quantised to int8. Prints every median, real-time factor and peak resident memory as a
# markdown table, then how the cost grows from 10 s to 60 s. Not a test: run it by hand on a quiet
# machine after `scripts/build --target sense_asr_bench`.
#
#   bench/sense_asr_table.sh [--build-dir DIR] [--runs N] [--warmup N] [--threads "1 2 8"]
#                            [--peer-weights "q8_0"] [--peers all|onnx|torch] [--levels "avx512,avx_vnni,avx2"]
#                            [--weights "q8_0 f16"] [--base-build-dir DIR]
#
# --levels runs the engine once per level of its fused kernels in every line (sense_asr_bench --levels,
# the levels taking turns run by run; the first is the engine column) and adds a table of each level's
# time against the first level and against onnxruntime int8 of the same line. Levels this CPU lacks
# are skipped.
#
# The peers expand every weight type to float32, so they cost the same on either package; by default they
# run with the q8_0 one only (--peer-weights "q8_0 f16" runs them on both). --peers onnx leaves torch out:
# on a busy machine its many-thread runs take minutes each. The 60 s recording is cut into
# two 30 s chunks by every side, as the engine cuts long audio without a voice-activity model. The first
# onnx run of a package installs onnxruntime-node and exports the graph (minutes; untimed); the packages
# are generated once into the per-user cache.
#
# --base-build-dir runs another build's engine (the same levels, no peers) beside this one in every line,
# just before and just after it, and adds a table of the two: the base's time is the mean of its two
# medians, so that a machine whose load drifts during the line weighs on both alike. --weights limits the
# packages the lines run on.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/env.sh
source "$root/scripts/env.sh"

build_dir=${MELLORIN_BUILD_DIR:-$root/build}
runs=5
warmup=1
thread_counts="1 2 8"
peer_weights="q8_0"
peers=all
levels=""
weight_types="q8_0 f16"
base_build_dir=""
while (($# > 0)); do
    case "$1" in
    --build-dir) build_dir=$2 ;;
    --runs) runs=$2 ;;
    --warmup) warmup=$2 ;;
    --threads) thread_counts=$2 ;;
    --peer-weights) peer_weights=$2 ;;
    --peers) peers=$2 ;;
    --levels) levels=$2 ;;
    --weights) weight_types=$2 ;;
    --base-build-dir) base_build_dir=$2 ;;
    *) echo "usage: $0 [--build-dir DIR] [--runs N] [--warmup N] [--threads \"1 2 8\"] [--peer-weights \"q8_0\"]" \
            "[--peers all|onnx|torch] [--levels \"avx512,avx2\"] [--weights \"q8_0 f16\"] [--base-build-dir DIR]" >&2
       exit 2 ;;
    esac
    shift 2
done
bench=$build_dir/bench/sense_asr_bench
[[ -x "$bench" ]] || { echo "missing $bench: run scripts/build --target sense_asr_bench" >&2; exit 1; }
base_bench=""
if [[ -n "$base_build_dir" ]]; then
    base_bench=$base_build_dir/bench/sense_asr_bench
    [[ -x "$base_bench" ]] || { echo "missing $base_bench: build its sense_asr_bench target" >&2; exit 1; }
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/mellorin-sense-table.XXXXXX")
trap 'rm -rf "$work"' EXIT

packages=$MELLORIN_CACHE_DIR/models/sense_asr-table
for weights in q8_0 f16; do
    [[ -f "$packages/$weights/model.gguf" ]] && continue
    echo "generating the synthetic $weights package into $packages/$weights" >&2
    PYTHONPATH="$MELLORIN_GGML_PREFIX/share/gguf-py" /usr/bin/python3 \
        "$root/tools/sense_asr/make_synthetic_package.py" --out-dir "$packages/$weights" --dtype "$weights" \
        --ctc-bias >/dev/null
done

espeak-ng -w "$work/raw.wav" "Benchmarks measure the time a dictation takes from the first sample to the last \
token. Each recording is spoken by a synthetic voice, resampled to sixteen kilohertz, and fed to the engine \
and to its peers in the same run, with the same weights and the same number of threads."
for seconds in 10 60; do
    # The speech (about 15 s) repeated and cut, so that each recording has exactly its nominal length.
    sox -D "$work/raw.wav" -r 16000 -c 1 -b 16 "$work/speech_${seconds}s.wav" repeat 9 trim 0 "$seconds"
done

# sense_asr_bench's summary of each side, and one line per side in the results: seconds weights threads side
# median_ms rtf peak_mib.
summary_line='^  (engine|torch eager|onnxruntime-node|onnxruntime-node int8) median ([0-9.]+) ms, RTF ([0-9.]+), peak RSS ([0-9.]+) MiB'
# With --levels, one line per level too (its memory is the process's, shared by the levels).
level_line='^  (level [a-z0-9_]+) median ([0-9.]+) ms, RTF ([0-9.]+),'
level_arguments=()
[[ -n "$levels" ]] && level_arguments=(--levels "$levels")
results=$work/results.tsv
: >"$results"
echo "machine load before: $(uptime)"
# The base build's engine once: one results line per level (or one for the engine without levels), its
# sides named "base ..." so that they never mix with this build's.
run_base() {
    local seconds=$1 weights=$2 threads=$3
    echo "-- base build: $base_build_dir"
    "$base_bench" --model "$packages/$weights" --wav "$work/speech_${seconds}s.wav" --threads "$threads" \
        --warmup "$warmup" --runs "$runs" --peer none "${level_arguments[@]}" | tee "$work/base.log"
    sed -nE "s/${summary_line}.*/$seconds\t$weights\t$threads\tbase \1\t\2\t\3\t\4/p" "$work/base.log" >>"$results"
    sed -nE "s/${level_line}.*/$seconds\t$weights\t$threads\tbase \1\t\2\t\3\t-/p" "$work/base.log" >>"$results"
}
for seconds in 10 60; do
    for weights in $weight_types; do
        peer=none
        [[ " $peer_weights " == *" $weights "* ]] && peer=$peers
        for threads in $thread_counts; do
            echo "== ${seconds} s, $weights, $threads threads, peers: $peer"
            [[ -n "$base_bench" ]] && run_base "$seconds" "$weights" "$threads"
            "$bench" --model "$packages/$weights" --wav "$work/speech_${seconds}s.wav" --threads "$threads" \
                --warmup "$warmup" --runs "$runs" --peer "$peer" "${level_arguments[@]}" | tee "$work/run.log"
            sed -nE "s/${summary_line}.*/$seconds\t$weights\t$threads\t\1\t\2\t\3\t\4/p" "$work/run.log" >>"$results"
            sed -nE "s/${level_line}.*/$seconds\t$weights\t$threads\t\1\t\2\t\3\t-/p" "$work/run.log" >>"$results"
            [[ -n "$base_bench" ]] && run_base "$seconds" "$weights" "$threads"
        done
    done
done
echo "machine load after: $(uptime)"

awk -F'\t' -v runs="$runs" -v warmup="$warmup" '
    # A side seen twice in a line (the base build, run before and after) counts with the mean of its times.
    { key = $1 SUBSEP $2 SUBSEP $3; seen_side = ((key, $4) in count); count[key, $4] += 1
      ms[key, $4] = seen_side ? (ms[key, $4] + $5) / 2 : $5; rtf[key, $4] = seen_side ? (rtf[key, $4] + $6) / 2 : $6
      mib[key, $4] = $7
      if ($4 ~ /^base / && !(($4) in base_seen)) { base_seen[$4] = 1; base_order[++base_count] = $4 }
      if (!(key in seen)) { seen[key] = 1; order[++n] = key }
      if ($4 ~ /^level / && !(($4) in level_seen)) { level_seen[$4] = 1; level_order[++level_count] = $4 } }
    function cell(key, side) {
        return ((key, side) in ms) ? sprintf("%.0f | %.4f | %.0f", ms[key, side], rtf[key, side], mib[key, side]) \
                                   : "- | - | -"
    }
    function growth(weights, threads, side,    short, long) {
        short = 10 SUBSEP weights SUBSEP threads; long = 60 SUBSEP weights SUBSEP threads
        if (!((short, side) in ms) || !((long, side) in ms)) return "-"
        return sprintf("%.2fx", ms[long, side] / ms[short, side])
    }
    END {
        printf "\nMedian of %d runs after %d warm-up; ms = wall time per transcription, ", runs, warmup
        print "RTF = ms / audio ms, MiB = peak RSS of the process.\n"
        printf "| audio | weights | threads | engine ms | engine RTF | engine MiB | torch ms | torch RTF | torch MiB "
        print "| onnx ms | onnx RTF | onnx MiB | onnx int8 ms | onnx int8 RTF | onnx int8 MiB |"
        print "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
        for (i = 1; i <= n; ++i) {
            split(order[i], k, SUBSEP)
            printf "| %s s | %s | %s | %s | %s | %s | %s |\n", k[1], k[2], k[3], cell(order[i], "engine"),
                   cell(order[i], "torch eager"), cell(order[i], "onnxruntime-node"),
                   cell(order[i], "onnxruntime-node int8")
        }
        print "\nCost growth: time of the 60 s recording over the 10 s one (6x the audio; 60 s is two 30 s chunks).\n"
        print "| weights | threads | engine | torch | onnx | onnx int8 |"
        print "|---|---|---|---|---|---|"
        for (i = 1; i <= n; ++i) {
            split(order[i], k, SUBSEP)
            if (k[1] != 10) continue
            printf "| %s | %s | %s | %s | %s | %s |\n", k[2], k[3], growth(k[2], k[3], "engine"),
                   growth(k[2], k[3], "torch eager"), growth(k[2], k[3], "onnxruntime-node"),
                   growth(k[2], k[3], "onnxruntime-node int8")
        }
        if (base_count > 0) {
            print "\nThis build against the base build (" base_dir "), the base run just before and just after each"
            print "line (its time the mean of the two): above 1.00x this build is faster.\n"
            print "| audio | weights | threads | side | base ms | ms | speed over base |"
            print "|---|---|---|---|---|---|---|"
            for (i = 1; i <= n; ++i) {
                split(order[i], k, SUBSEP)
                for (b = 1; b <= base_count; ++b) {
                    side = substr(base_order[b], 6)
                    if (!((order[i], base_order[b]) in ms) || !((order[i], side) in ms)) continue
                    printf "| %s s | %s | %s | %s | %.0f | %.0f | %.2fx |\n", k[1], k[2], k[3], side,
                           ms[order[i], base_order[b]], ms[order[i], side], ms[order[i], base_order[b]] / ms[order[i], side]
                }
            }
        }
        if (level_count == 0) exit
        print "\nLevels of the fused kernels, taking turns in each line: time against the first level and against"
        print "onnxruntime int8 of the same line (above 1.00x is slower than it).\n"
        print "| audio | weights | threads | level | ms | RTF | vs " substr(level_order[1], 7) " | vs onnx int8 |"
        print "|---|---|---|---|---|---|---|---|"
        for (i = 1; i <= n; ++i) {
            split(order[i], k, SUBSEP)
            for (l = 1; l <= level_count; ++l) {
                side = level_order[l]
                if (!((order[i], side) in ms)) continue
                first = ((order[i], level_order[1]) in ms) ? sprintf("%.2fx", ms[order[i], side] / ms[order[i], level_order[1]]) : "-"
                onnx = ((order[i], "onnxruntime-node int8") in ms) ? sprintf("%.2fx", ms[order[i], side] / ms[order[i], "onnxruntime-node int8"]) : "-"
                printf "| %s s | %s | %s | %s | %.0f | %.4f | %s | %s |\n", k[1], k[2], k[3], substr(side, 7),
                       ms[order[i], side], rtf[order[i], side], first, onnx
            }
        }
    }' base_dir="$base_build_dir" "$results"
