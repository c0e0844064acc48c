# CPU-bound load for the benchmarks that measure the engine on a busy machine; source it.
#   cpu_load_start COUNT [CPU_LIST]   starts COUNT busy processes (yes > /dev/null), pinned to CPU_LIST
#                                     (taskset syntax, e.g. 0,1) when given
#   cpu_load_stop                     ends them
#   cpu_load_describe                 one line: the load started and the current /proc/loadavg
# Each process ends by itself after MELLORIN_LOAD_SECONDS (default 900) even when the benchmark dies
# before its cleanup runs; call cpu_load_stop from the benchmark's EXIT trap as well.

cpu_load_pids=()
cpu_load_count=0
cpu_load_cpus=

cpu_load_start() {
    cpu_load_count=$1
    cpu_load_cpus=${2:-}
    local pin=() i
    [[ -n "$cpu_load_cpus" ]] && pin=(taskset -c "$cpu_load_cpus")
    for ((i = 0; i < cpu_load_count; i++)); do
        timeout -s KILL "${MELLORIN_LOAD_SECONDS:-900}" "${pin[@]}" yes >/dev/null &
        cpu_load_pids+=("$!")
    done
    # Long enough for the kernel to place them and for /proc/loadavg's runnable count to show them.
    ((cpu_load_count == 0)) || sleep 1
}

cpu_load_stop() {
    local pid
    for pid in "${cpu_load_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${cpu_load_pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    cpu_load_pids=()
    cpu_load_count=0
}

cpu_load_describe() {
    local where=${cpu_load_cpus:+ on CPUs $cpu_load_cpus}
    echo "load: $cpu_load_count CPU-bound processes$where; /proc/loadavg: $(cat /proc/loadavg)"
}
