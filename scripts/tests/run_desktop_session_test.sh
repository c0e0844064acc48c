#!/usr/bin/env bash
# scripts/run --desktop with the programs of a build tree and its synthetic packages, as a user runs it
# without a display, session bus or sound server: it brings its own, starts halvane, which starts the
# server. Each run below ends in another way, and nothing is left behind: no process, no server.pid, no
# session folder, no open server port. A tree that is built already builds without a line.
#   1. Started from a terminal's shell (a process group of its own), ended by Ctrl+C (SIGINT to that group).
#      Its session.lock is a link to another file, which it replaces and leaves as it was. Its control port
#      comes from HALVANE_CONTROL_PORT, and the command it prints reaches halvane as soon as it is printed.
#   2. Ended by SIGTERM to the script alone, after the program that read its output has ended (a closed
#      terminal, a `| tee` gone). Between runs 1 and 2 halvane is taken to have downloaded the
#      speech-to-text model and the voices in place of the script's links; the second run keeps them byte for
#      byte.
#   3. Started with & by a shell without job control, which makes it ignore SIGINT: SIGINT to its process
#      group ends nothing of the session, its sound server included, and SIGTERM then ends all. Its control
#      port is taken by a listener of the test's, which the script names, and it prints no command for it.
#   4. The server's port is taken by a listener of the test's: the script names it and ends with status 1
#      before it starts anything.
#   run_desktop_session_test.sh <build folder> <SenseVoice model.gguf> <PocketTTS package folder>
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/run_desktop_support.sh" run-desktop-session "$@"
listener_pid=
trap '[[ -z "$listener_pid" ]] || kill "$listener_pid" 2>/dev/null || true
      end_test' EXIT

# Starts the script as $1 says ("terminal" or "background"), with the environment in "${@:2}", and waits for
# halvane's server. Sets script_pid to the script and group_pid to its process group.
start_script() {
    local start=$1
    shift
    if [[ "$start" == terminal ]]; then
        # The output goes through a reader of its own, as to a terminal or a `| tee`.
        rm -f "$work/output"
        mkfifo "$work/output"
        cat "$work/output" >"$work/run.log" &
        reader_pid=$!
        env HALVANE_HOME="$home" "$@" "$root/scripts/run" --desktop >"$work/output" 2>&1 &
        script_pid=$! group_pid=$!
    else
        # The shell ignores SIGINT itself so that it stays to tell the script's status.
        env HALVANE_HOME="$home" "$@" bash -c 'trap "" INT
            "$1" --desktop >"$2" 2>&1 &
            echo $! >"$3"
            wait $!' background "$root/scripts/run" "$work/run.log" "$work/script.pid" &
        group_pid=$!
        wait_for 10 test -s "$work/script.pid" || fail "the shell did not start the script"
        script_pid=$(cat "$work/script.pid")
    fi
    wait_for 180 server_answers || fail "halvane's server did not come up"
    ! grep -q '^\[run\] build\|^\[run\] first run\|^\[setup\]' "$work/run.log" ||
        fail "a tree built already printed build lines"
}

# Sends $1 to $2 ("group" or "script"), and checks that the script ends with status $3, leaving nothing.
stop_script() {
    local signal=$1 target=$2 expected_status=$3 status=0
    if [[ "$target" == group ]]; then kill "-$signal" -- "-$group_pid"; else kill "-$signal" "$script_pid"; fi
    wait "$group_pid" || status=$?
    script_pid=
    ((status == expected_status)) || fail "the script ended with $status after SIG$signal, not $expected_status"
    ! grep -q "unbound variable" "$work/run.log" || fail "the script failed in its clean-up"
    wait_for 10 nothing_left || fail "SIG$signal left processes ($(our_processes | tr '\n' ' ')), server.pid" \
        "or the session folder behind"
}

# The session's lasting processes (the script and a shell that started it, the helpers, halvane and its
# server) as "pid:name" words.
session_processes() {
    local pid name
    for pid in $(our_processes); do
        name=$(cat "/proc/$pid/comm" 2>/dev/null) || continue
        case "$name" in
            bash | Xvfb | dbus-daemon | pulseaudio | pacat | halvane | mellorin_server) printf '%s:%s ' "$pid" "$name" ;;
        esac
    done
}

# 1.
mkdir -p "$home"
touch "$home/.laid-out-by-scripts-run"
echo precious >"$work/victim"
ln -s "$work/victim" "$home/session.lock"
control_port=$(free_port)
start_script terminal HALVANE_CONTROL_PORT="$control_port"
grep -q "^\[run\] replacing $home/session.lock, a link to $work/victim, " "$work/run.log" ||
    fail "the script does not say that it replaced the link"
[[ -f "$home/session.lock" && ! -L "$home/session.lock" ]] || fail "session.lock is not a file of its own"
wait_for 60 grep -q "dictate without the hotkey" "$work/run.log" || fail "the script printed no control command"
grep -q "curl -X POST http://127.0.0.1:$control_port/toggle .*curl -X POST http://127.0.0.1:$control_port/speak$" \
    "$work/run.log" || fail "the control commands do not name port $control_port"
[[ "$(curl -s -X POST "http://127.0.0.1:$control_port/speak")" == ok ]] ||
    fail "the printed command did not reach halvane when it was printed"
stop_script INT group 130
[[ "$(cat "$work/victim")" == precious ]] || fail "the link's target was written: $(cat "$work/victim")"

# halvane fetched the real files where the script's links were.
models=$home/models
[[ -L "$models/SenseVoice-Small-GGUF/sensevoice-small-q8-mellorin-v1.gguf" ]] || fail "the model was not linked"
rm "$models/SenseVoice-Small-GGUF/sensevoice-small-q8-mellorin-v1.gguf" "$models/PocketTTS-GGUF/english/embeddings"
head -c 1500000 /dev/urandom >"$models/SenseVoice-Small-GGUF/sensevoice-small-q8-mellorin-v1.gguf"
mkdir "$models/PocketTTS-GGUF/english/embeddings"
head -c 6568 /dev/urandom >"$models/PocketTTS-GGUF/english/embeddings/alba.safetensors"
downloaded=$(cd "$models" && sha256sum SenseVoice-Small-GGUF/* PocketTTS-GGUF/english/embeddings/*)

# 2. The control port is the one that run 1 wrote into the settings.
start_script terminal
wait_for 60 grep -q "curl -X POST http://127.0.0.1:$control_port/toggle" "$work/run.log" ||
    fail "the second run does not keep the control port of the settings"
kill "$reader_pid"
wait "$reader_pid" 2>/dev/null || true
stop_script TERM script 143
[[ "$(cd "$models" && sha256sum SenseVoice-Small-GGUF/* PocketTTS-GGUF/english/embeddings/*)" == "$downloaded" ]] ||
    fail "the files that halvane downloaded were changed"
grep -q "keeping $models/SenseVoice-Small-GGUF/sensevoice-small-q8-mellorin-v1.gguf" "$work/run.log" ||
    fail "the script does not say that it keeps the downloaded model"

# Listens on 127.0.0.1:$1 and answers nothing, as another program would; sets listener_pid.
start_listener() {
    /usr/bin/python3 -c '
import signal, socket, sys
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
listener.bind(("127.0.0.1", int(sys.argv[1])))
listener.listen()
print("listening", flush=True)
signal.pause()' "$1" >"$work/listener-$1.log" &
    listener_pid=$!
    wait_for 10 grep -q listening "$work/listener-$1.log" || fail "the test's listener did not listen"
}

# 3.
taken_port=$(free_port)
start_listener "$taken_port"
start_script background HALVANE_CONTROL_PORT="$taken_port"
grep -q "^\[run\] the control port $taken_port is taken by python3 (pid $listener_pid): " "$work/run.log" ||
    fail "the script does not name what holds the control port"
before=$(session_processes)
kill -INT -- "-$group_pid"
sleep 1
after=$(session_processes)
[[ "$after" == "$before" ]] || fail "SIGINT ended processes of the session: $before, now $after"
server_answers >/dev/null || fail "the server no longer answers after SIGINT"
env -u PULSE_SERVER PULSE_RUNTIME_PATH="$home/session/runtime/pulse" pactl info >/dev/null ||
    fail "the sound server no longer answers"
stop_script TERM script 143
! grep -q "curl -X POST" "$work/run.log" || fail "the script printed a control command for a port taken"

# 4.
kill "$listener_pid"
wait "$listener_pid" 2>/dev/null || true
start_listener "$port"
status=0
env HALVANE_HOME="$home" "$root/scripts/run" --desktop >"$work/run.log" 2>&1 || status=$?
((status == 1)) || fail "the script ended with $status beside a program on the server's port, not 1"
grep -q "^\[run\] the server port $port is taken by python3 (pid $listener_pid), .* name a free port in HALVANE_PORT$" \
    "$work/run.log" || fail "the script does not name what holds the server's port, and the variable to change"
[[ -z "$(our_processes)" && ! -e "$home/session" ]] || fail "the refused run left processes or its session"
echo PASS
