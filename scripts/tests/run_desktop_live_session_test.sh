#!/usr/bin/env bash
# What a user does beside a running scripts/run --desktop session, which was started from the test's folder
# with the data, models and build folders named relatively:
#   1. the microphone command that the script prints works pasted into another shell, in another folder: the
#      dictation that it feeds through the control endpoint is transcribed;
#   2. a second run on the same data folder (named absolutely) is refused with a line that names the running
#      script and its halvane, and leaves the session as it was: its session folder stays, it dictates on;
#   3. a run whose script is killed leaves its halvane running: a later run is refused and names that halvane;
#      once it has ended, the helpers that the killed script left (Xvfb, D-Bus daemon, PulseAudio) keep no run
#      out of the folder.
#   run_desktop_live_session_test.sh <build folder> <SenseVoice model.gguf> <PocketTTS package folder>
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/run_desktop_support.sh" run-desktop-live "$@"
python=/usr/bin/python3
leftovers=()
second_pid=
# Besides the script: a second run that went on, and what a killed run left.
trap '[[ -z "$second_pid" ]] || kill -TERM -- "-$second_pid" 2>/dev/null || true
      for pid in "${leftovers[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
      end_test' EXIT

# The folder is the script's own, with a control port of the test's.
control_port=$(free_port)
mkdir -p "$home"
touch "$home/.laid-out-by-scripts-run"
echo "{\"port\": $control_port}" >"$home/settings.json"
espeak-ng -w "$work/speech.wav" "Please write this down: the meeting moves to Thursday at ten." ||
    fail "espeak-ng could not speak"

json_member() { $python -c 'import json, sys; print(json.dumps(json.loads(sys.argv[1]).get(sys.argv[2])))' "$1" "$2"; }
toggle() { curl -sf -X POST "http://127.0.0.1:$control_port/toggle"; }
# Whether process $1 has ended (a zombie that nobody reaps has).
has_ended() { [[ ! -e "/proc/$1" ]] || grep -q '^[0-9]* (.*) Z ' "/proc/$1/stat" 2>/dev/null; }
up_or_ended() { server_answers || has_ended "$script_pid"; }
halvane_of() { pgrep -x -P "$1" halvane; }
halvane_quit() { has_ended "$halvane_pid" && [[ ! -e "$home/server.pid" ]]; }
# What runs apart from the helpers that a killed run left.
others() { our_processes | grep -vxF -f <(printf '%s\n' "${leftovers[@]}") || true; }
nothing_else_left() { [[ -z "$(others)" && ! -e "$home/server.pid" && ! -e "$home/session" ]]; }
no_process_left() { [[ -z "$(our_processes)" ]]; }

# Starts the script on the test's data folder in the background, with the environment in "$@" (name=value
# words that may name the folder otherwise), waits for its halvane's server and sets script_pid.
start_session() {
    env HALVANE_HOME="$home" "$@" "$root/scripts/run" --desktop >"$work/run.log" 2>&1 &
    script_pid=$!
    wait_for 180 up_or_ended || fail "halvane's server did not come up"
    server_answers >/dev/null || fail "the script ended before halvane's server came up"
}

# One dictation through the control endpoint, fed with the command the script printed, as pasted into a
# shell of this user in another folder (whose runtime folder and sound server are not the session's).
dictate_with_printed_command() {
    local feed answer
    feed=$(sed -n 's/^\[run\] no sound server: .*feed the microphone with: //p' "$work/run.log")
    [[ "$feed" == *" file.wav" ]] || fail "the script printed no command to feed the microphone"
    feed=${feed% file.wav}\ $(printf %q "$work/speech.wav")
    answer=$(toggle) || fail "POST /toggle failed"
    [[ "$answer" == '{"ok":true,"phase":"recording"}' ]] || fail "the first /toggle answered $answer"
    (cd / && bash -c "$feed") || fail "the printed command failed: $feed"
    sleep 0.3
    answer=$(toggle) || fail "POST /toggle failed"
    [[ "$(json_member "$answer" ok)" == true && "$(json_member "$answer" text)" != '""' ]] ||
        fail "the dictation fed by the printed command answered $answer"
}

# What a second run could take from the session: its session folder's entries, and the configuration.
session_fingerprint() {
    find "$home/session" -printf '%p %y %i %l\n' | LC_ALL=C sort
    stat -c '%n %i %Y %s' "$home/run-server.json" "$home/session.lock"
}

# A run on the test's data folder that must be refused: it may not start a session, and must end by itself.
run_refused() {
    local status=0
    HALVANE_HOME=$home "$root/scripts/run" --desktop >"$work/second.log" 2>&1 &
    second_pid=$!
    wait_for 120 has_ended "$second_pid" || fail "a second run on the folder in use went on: $(cat "$work/second.log")"
    wait "$second_pid" || status=$?
    second_pid=
    ((status != 0)) || fail "a second run on the folder in use succeeded: $(cat "$work/second.log")"
    grep -q "^\[run\] refusing: .*$home" "$work/second.log" || fail "the refusal does not name the folder: $(cat "$work/second.log")"
}

# 1. Relative folders, and the printed command.
cd "$work"
start_session HALVANE_HOME="${home##*/}" MELLORIN_MODELS_DIR=models MELLORIN_BUILD_DIR="$(realpath --relative-to=. "$build")"
dictate_with_printed_command
echo "the printed microphone command fed a dictation"

# 2. A second run while the first runs.
halvane_pid=$(halvane_of "$script_pid") || fail "no halvane runs under the script"
before=$(session_fingerprint)
run_refused
if ! grep -q "scripts/run pid $script_pid\b" "$work/second.log" || ! grep -q "halvane pid $halvane_pid\b" "$work/second.log"; then
    fail "the refusal does not name the running session: $(cat "$work/second.log")"
fi
[[ "$(session_fingerprint)" == "$before" ]] ||
    fail "the second run changed the session: $(diff <(echo "$before") <(session_fingerprint) || true)"
dictate_with_printed_command
echo "a second run was refused: $(cat "$work/second.log")"
kill -INT -- "-$script_pid"
status=0
wait "$script_pid" || status=$?
script_pid=
((status == 130)) || fail "the script ended with $status after Ctrl+C, not 130"
wait_for 10 nothing_left || fail "Ctrl+C left processes ($(our_processes | tr '\n' ' ')), server.pid or the session folder"

# 3. A killed script: its halvane still runs in the folder and keeps other runs out until it ends; the helpers
# that it leaves do not.
start_session
halvane_pid=$(halvane_of "$script_pid") || fail "no halvane runs under the script"
kill -KILL "$script_pid"
wait "$script_pid" || true
script_pid=
mapfile -t leftovers < <(our_processes)
run_refused
if ! grep -q "halvane pid $halvane_pid\b" "$work/second.log" || grep -q "scripts/run pid" "$work/second.log"; then
    fail "the refusal does not name the halvane that runs on: $(cat "$work/second.log")"
fi
kill -TERM "$halvane_pid"
wait_for 30 halvane_quit || fail "halvane did not quit on SIGTERM"
mapfile -t leftovers < <(our_processes)
((${#leftovers[@]} > 0)) || fail "the killed script left no helper behind: the case is not shown"
start_session
still=0
for pid in "${leftovers[@]}"; do has_ended "$pid" || still=$((still + 1)); done
((still > 0)) || fail "the helpers of the killed run ended meanwhile: the case is not shown"
kill -INT -- "-$script_pid"
status=0
wait "$script_pid" || status=$?
script_pid=
((status == 130)) || fail "the script ended with $status after Ctrl+C, not 130"
wait_for 10 nothing_else_left ||
    fail "Ctrl+C left processes ($(others | tr '\n' ' ')), server.pid or the session folder"
# Only the killed run's helpers are left, for the test to end (the PulseAudio among them makes its runtime
# folder in the session folder again as it ends).
for pid in "${leftovers[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
wait_for 10 no_process_left || fail "the killed run's helpers did not end: $(our_processes | tr '\n' ' ')"
leftovers=()
echo PASS
