# shellcheck shell=bash
# A private PulseAudio server for desktop tests, in user mode (root too): the null sink "speaker" is the
# default output, tests play into the null sink "micfeed", and "mic" (the monitor of micfeed, remapped) is the
# default input. Sourced by the test scripts:
#   private_pulse_start <state folder> [--own-session]
#       XDG_RUNTIME_DIR must name a folder of ours; it is made 0700. With --own-session the server and its
#       feeders run in a session of their own, which signals to the caller's process group (Ctrl+C) do not
#       reach; the caller must not have job control on (setsid would fork, and the recorded pids be wrong).
#   paplay --latency-msec=200 -d micfeed speech.wav      feeds the microphone
#   parec -d speaker.monitor ...                          records what the program played
#   private_pulse_stop <state folder>    stops every process it started, by pid
# Never use module-pipe-source instead of the null sink: a late reader blocks it for ever.

private_pulse_start() {
    local state=$1 detached=()
    if [[ "${2:-}" == --own-session ]]; then detached=(setsid); fi
    mkdir -p "$state" "$XDG_RUNTIME_DIR"
    chmod 700 "$XDG_RUNTIME_DIR"
    # Clients must find this server and no other one of the machine.
    unset PULSE_SERVER PULSE_SINK PULSE_SOURCE
    export PULSE_RUNTIME_PATH=$XDG_RUNTIME_DIR/pulse PULSE_STATE_PATH=$state
    "${detached[@]}" pulseaudio --daemonize=no -n --exit-idle-time=-1 --realtime=false --high-priority=false \
        --log-target="file:$state/pulse.log" \
        --load="module-native-protocol-unix auth-anonymous=1" \
        --load="module-null-sink sink_name=speaker rate=48000 channels=2" \
        --load="module-null-sink sink_name=micfeed rate=48000 channels=1" \
        --load="module-remap-source master=micfeed.monitor source_name=mic channels=1" \
        --load="module-always-sink" &
    echo $! >"$state/pulseaudio.pid"
    local i
    for ((i = 0; i < 200; ++i)); do
        pactl info >/dev/null 2>&1 && break
        sleep 0.05
    done
    pactl info >/dev/null 2>&1 || return 1
    pactl set-default-sink speaker
    pactl set-default-source mic
    # A null sink renders in 2 s blocks unless some stream asks for a low latency, and a capture from its
    # monitor then stalls for 2 s at a time: a silent low-latency stream keeps each sink ticking.
    local sink
    for sink in micfeed speaker; do
        "${detached[@]}" pacat --playback --latency-msec=20 -d "$sink" --raw --format=s16le --rate=48000 --channels=1 \
            /dev/zero &
        echo $! >"$state/feeder-$sink.pid"
    done
    # The first 2 s block of each new null sink has to drain before captures run smoothly.
    sleep 2.2
}

private_pulse_stop() {
    local state=$1 file pid i
    for file in "$state"/feeder-*.pid "$state/pulseaudio.pid"; do
        [[ -f "$file" ]] || continue
        pid=$(cat "$file")
        kill "$pid" 2>/dev/null
        for ((i = 0; i < 50; ++i)); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.05
        done
        kill -0 "$pid" 2>/dev/null && kill -9 "$pid" 2>/dev/null
        rm -f "$file"
    done
    return 0
}
