#!/usr/bin/env bash
# Runs a command on a virtual X display of its own:
#   virtual_display.sh <command...>
# Xvfb takes the first free display itself (-displayfd) and names it once it accepts clients, so no probe of
# lock files can hand two runs one display, and a display that was named takes a client before the command
# starts. When the command fails, the server's own log follows the command's output: a display that went
# away shows up there, not as a program that could not open it.
set -euo pipefail
run=$(mktemp -d "${TMPDIR:-/tmp}/virtual-display.XXXXXX")
xvfb_pid=
stop_display() {
    if [[ -n "$xvfb_pid" ]]; then
        kill "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
    fi
    rm -rf "$run"
}
trap stop_display EXIT

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$run/display" >"$run/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 300); do
    [[ -s "$run/display" ]] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
done
if [[ ! -s "$run/display" ]]; then
    echo "virtual_display: Xvfb did not start; its log:" >&2
    cat "$run/xvfb.log" >&2
    exit 1
fi
export DISPLAY=:$(cat "$run/display")
if ! xdpyinfo >/dev/null 2>"$run/client.log"; then
    echo "virtual_display: Xvfb named display $DISPLAY but refuses clients:" >&2
    cat "$run/client.log" "$run/xvfb.log" >&2
    exit 1
fi

status=0
"$@" || status=$?
if ((status != 0)); then
    if kill -0 "$xvfb_pid" 2>/dev/null; then
        echo "--- Xvfb on $DISPLAY was still running; its log:" >&2
    else
        echo "--- Xvfb on $DISPLAY had ended; its log:" >&2
    fi
    cat "$run/xvfb.log" >&2
fi
exit "$status"
