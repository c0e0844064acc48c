#!/usr/bin/env bash
# Mimi decoding of 10 s of latents by two builds in one run: mimi_codec_bench of a base build and of a new
# one on the same full-size synthetic weights, one process per measurement, alternating base and new
# within every round, at each CPU level and thread count; then the medians over the rounds, the speed-up
# of the new build, and (with --profile) one node profile of each at each level and thread count. The
# real-time factor of a line is 10 s over its median. Each line ends with the load average it ended at.
# Not a test: run it by hand after building mimi_codec_bench in both builds, pinned as wanted, e.g.
#
#   taskset -c 13-14 bench/mimi_builds.sh --base-build-dir /work/base/build-avx2 --build-dir build-avx2 \
#       --levels avx2 --threads "2" --rounds 5
#
#   bench/mimi_builds.sh --base-build-dir DIR [--build-dir DIR] [--levels "avx2 avx512"] [--threads "2 4"]
#                        [--rounds 5] [--profile 1]
# --build-dir is the new build (by default $MELLORIN_BUILD_DIR, else build), --base-build-dir the base one.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
base=""
new=${MELLORIN_BUILD_DIR:-$root/build}
levels="avx2 avx512"
thread_counts="2 4"
rounds=5
profile=0
while (($# > 0)); do
    case "$1" in
    --base-build-dir) base=$2 ;;
    --build-dir) new=$2 ;;
    --levels) levels=$2 ;;
    --threads) thread_counts=$2 ;;
    --rounds) rounds=$2 ;;
    --profile) profile=$2 ;;
    *) echo "usage: $0 --base-build-dir DIR [--build-dir DIR] [--levels \"avx2 avx512\"] [--threads \"2 4\"]" \
            "[--rounds 5] [--profile 1]" >&2
       exit 2 ;;
    esac
    shift 2
done
for dir in "$base" "$new"; do
    [[ -x "$dir/bench/mimi_codec_bench" ]] || { echo "missing $dir/bench/mimi_codec_bench" >&2; exit 1; }
done
weights=$new/bench/mimi_full.safetensors
[[ -f "$weights" ]] || /usr/bin/python3 "$root/tools/mimi/mimi_synthetic_weights.py" --size full --out "$weights"

median_ms() { # one decode measurement: the median of 3 runs after a warm-up
    MELLORIN_CPU_LEVEL=$2 "$1/bench/mimi_codec_bench" --weights "$weights" --task decode --seconds 10 \
        --threads "$3" --runs 3 | sed -n 's/.* median_ms=\([^ ]*\).*/\1/p'
}
middle() { tr ' ' '\n' | sed '/^$/d' | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

for level in $levels; do
    for threads in $thread_counts; do
        base_runs=""
        new_runs=""
        for ((round = 0; round < rounds; ++round)); do
            base_runs+=" $(median_ms "$base" "$level" "$threads")"
            new_runs+=" $(median_ms "$new" "$level" "$threads")"
        done
        b=$(middle <<<"$base_runs")
        n=$(middle <<<"$new_runs")
        awk -v l="$level" -v t="$threads" -v b="$b" -v n="$n" -v br="$base_runs" -v nr="$new_runs" \
            -v load="$(cut -d' ' -f1 /proc/loadavg)" 'BEGIN {
                printf "level %s, %d threads: base %.1f ms (%.1fx real time), new %.1f ms (%.1fx real time),", l, t, b, 10000 / b, n, 10000 / n
                printf " new %.2fx faster; rounds base [%s ] new [%s ] load %s\n", b / n, br, nr, load }'
        if [[ "$profile" == 1 ]]; then
            for dir in "$base" "$new"; do
                echo "== profile of $dir, level $level, $threads threads"
                MELLORIN_CPU_LEVEL=$level "$dir/bench/mimi_codec_bench" --weights "$weights" --task decode \
                    --seconds 10 --threads "$threads" --runs 1 --profile 1 | tail -n +2
            done
        fi
    done
done
