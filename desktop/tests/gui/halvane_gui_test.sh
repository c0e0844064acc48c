#!/usr/bin/env bash
# The real program under a virtual display and a private session bus (the caller provides both):
# it starts, shows the widget, supervises a stand-in server, opens windows from the tray menu (driven
# through a fake StatusNotifier host), answers the speak hotkey sent with xdotool, takes a screenshot of
# each window, and leaves no process behind after Quit.
# Another program holds the dictation chord, so its registration fails and is reported.
#   halvane_gui_test.sh <halvane> <stand-in server> <tray_host.py> <grab_key> <screenshot folder>
set -euo pipefail
halvane=$1 standin=$2 tray_host=$3 grab_key=$4 shots=$5
source "$(dirname "${BASH_SOURCE[0]}")/test_run.sh"

start_run gui
# A failed run may leave halvane's server child behind: it is the only process that names our folder.
trap 'pkill -f -- "$work" 2>/dev/null || true; end_run' EXIT
mkdir -p "$shots"
export HALVANE_BIN=$standin
place_model_files
start_tray_host "$tray_host"

"$grab_key" space c >"$work/grab" &
pids+=($!)
wait_for 10 grep -q grabbed "$work/grab" || fail "the other program could not grab Ctrl+Space"

start_ns=$(date +%s%N)
"$halvane" 2>"$work/halvane.log" &
halvane_pid=$!
pids+=("$halvane_pid")

# Start-up: the main window and then the widget (shown once its page is ready).
wait_for 60 window_is_visible "Halvane" || fail "no window appeared"
shown_ns=$(date +%s%N)
wait_for 60 halvane_windows_are 2 || fail "the widget is not shown"
ready_ns=$(date +%s%N)
echo "start-up: main window mapped after $(((shown_ns - start_ns) / 1000000)) ms, widget with its page after $(((ready_ns - start_ns) / 1000000)) ms"

# Supervision: provisioning finds every file, writes server.json and starts the stand-in server.
health="http://127.0.0.1:$HALVANE_PORT/health"
wait_for 40 curl -sf "$health" || fail "the server child did not become healthy"
child=$(pgrep -P "$halvane_pid" -f "$standin" | head -1)
[[ -n "$child" ]] || fail "the server is not a child of halvane"
grep -q '"port": '"$HALVANE_PORT" "$HALVANE_HOME/server.json" || fail "server.json does not carry the port"

# The widget sits in the bottom-right corner of the 1280 x 800 screen, 24 pixels from its edges.
for id in $(find_windows '^Halvane$'); do
    geometry=$(xwininfo -id "$id")
    width=$(awk '/Width:/ {print $2}' <<<"$geometry")
    if ((width < 500)); then
        x=$(awk '/Absolute upper-left X:/ {print $4}' <<<"$geometry")
        y=$(awk '/Absolute upper-left Y:/ {print $4}' <<<"$geometry")
        [[ "$x,$y" == "916,692" ]] || fail "the widget is at $x,$y instead of 916,692"
        import -window "$id" "$shots/widget.png"
    else
        import -window "$id" "$shots/main.png"
    fi
done

# The chord held by the other program is reported: once in the log and once on the settings page.
grep -q "^\[halvane\] hotkey Control+Space: the shortcut Control+Space is already grabbed by another program$" \
    "$work/halvane.log" || fail "the taken dictation chord was not reported"
grep -q "^\[halvane\] hotkey bound: Control+Shift+Space$" "$work/halvane.log" || fail "the speak chord was not bound"

# The tray menu opens the windows.
declare -A titles=([Settings]="Halvane — Settings" ["Dictation history"]="Halvane — History" [Library]="Halvane — Library")
for item in Settings "Dictation history" Library; do
    tray_click "$item" || fail "tray item $item"
    wait_for 20 window_is_visible "${titles[$item]}" || fail "tray item $item did not show ${titles[$item]}"
done
sleep 1
shot settings "$(visible_window "Halvane — Settings")"
shot history "$(visible_window "Halvane — History")"
shot library "$(visible_window "Halvane — Library")"

# "Show / hide widget" twice: the widget goes and comes back.
tray_click "Show / hide widget"
wait_for 10 halvane_windows_are 1 || fail "the widget did not hide"
tray_click "Show / hide widget"
wait_for 10 halvane_windows_are 2 || fail "the widget did not return"

# The speak chord sent with xdotool reaches the handler, which opens the speak popup.
window_is_hidden "Speak" || fail "the speak window is visible before its hotkey"
xdotool key ctrl+shift+space
wait_for 10 window_is_visible "Speak" || fail "the speak hotkey did not open the speak window"
shot speak "$(visible_window "Speak")"

rss_kb=$(ps -o rss= -p "$halvane_pid" $(pgrep -P "$halvane_pid" -f WebKit | tr '\n' ' ') | awk '{s += $1} END {print s}')
echo "resident memory of halvane and its web processes: $((rss_kb / 1024)) MiB"

# Quit: the program ends with code 0 and the server child is gone.
tray_click "Quit"
status=0
wait "$halvane_pid" || status=$?
((status == 0)) || fail "halvane exited with $status after Quit"
if kill -0 "$child" 2>/dev/null; then fail "the server child $child is still running"; fi
curl -sf "$health" >/dev/null 2>&1 && fail "something still answers on the server port"
echo "PASS (screenshots in $shots)"
