#!/usr/bin/env bash
# What scripts/run prints while it sets up and builds, with stand-ins for the package tools and cmake first
# on PATH (the real ones would install and build for minutes):
#   - a first run says, before anything else, that it installs and builds for several minutes; set-up's own
#     lines follow (the packages it installs), never debconf's warning about apt-utils;
#   - the build's steps show as a line each when the output is no terminal, and in one line updated in place
#     on a terminal; its warnings and errors show as they come, and a failed build ends the script;
#   - a build of a tree that was built before says that sources changed, without the first-run estimate;
#   - a run with nothing to build prints what it printed before the build showed: no line of it;
#   - a synthetic package whose generation fails (here at a file-size limit) leaves nothing that a later run
#     would take for a real package, nor its partial folder, and says what the package needs; the next run
#     generates both packages whole, and removes what a stopped run left;
#   - Ctrl+C on a terminal while a package is generated stops the run without a traceback, and leaves no
#     package.
#   run_first_run_test.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$root/scripts/env.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/run-first-run.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# A cache of the run's own, with the ggml build and the npm packages of the user's (set-up checks them
# and finds them complete), and a voice-activity model in place (the stand-in server never reads it).
cache=$work/cache
mkdir -p "$cache/run/assets/framework/models/silero_vad"
ln -s "$MELLORIN_GGML_PREFIX" "$cache/$(basename "$MELLORIN_GGML_PREFIX")"
ln -s "$MELLORIN_CACHE_DIR/npm" "$cache/npm"
touch "$cache/run/assets/framework/models/silero_vad/silero_vad_16k.safetensors"
# Packages the run takes as synthetic ones it generated before.
models=$work/models
mkdir -p "$models/sense_asr" "$models/pocket_tts/languages/english"
touch "$models/sense_asr/model.gguf" "$models/sense_asr/SYNTHETIC" \
    "$models/pocket_tts/languages/english/model.safetensors" "$models/pocket_tts/SYNTHETIC"

bin=$work/bin
mkdir -p "$bin"
# Every package is installed but those in STAND_IN_MISSING.
cat >"$bin/dpkg-query" <<'SH'
#!/usr/bin/env bash
package=${!#}
[[ " ${STAND_IN_MISSING:-} " == *" $package "* ]] && exit 1
printf installed
SH
# apt prints through debconf what debconf prints: its warning when apt-utils is missing, unless warnings are
# off (Debconf::Log::warn and Debconf::Config::nowarnings).
cat >"$bin/apt-get" <<'SH'
#!/usr/bin/env bash
[[ " $* " == *" install "* ]] || exit 0
echo "Selecting previously unselected package ${!#}."
[[ "${DEBCONF_NOWARNINGS:-}" == yes ]] ||
    echo "debconf: delaying package configuration, since apt-utils is not installed" >&2
SH
printf '#!/bin/sh\nexec "$@"\n' >"$bin/sudo"
# cmake configures nothing; a build runs the steps of STAND_IN_BUILD (one a line, "!" before a line that goes
# to standard error), creates the server's binary, and ends with STAND_IN_STATUS.
cat >"$bin/cmake" <<'SH'
#!/usr/bin/env bash
[[ "$1" == --build ]] || exit 0
while IFS= read -r line; do
    if [[ "$line" == '!'* ]]; then echo "${line#!}" >&2; else echo "$line"; fi
done <<<"$STAND_IN_BUILD"
mkdir -p "$2/bin"
printf '#!/bin/sh\necho "stand-in server $*"\n' >"$2/bin/mellorin_server"
chmod +x "$2/bin/mellorin_server"
exit "${STAND_IN_STATUS:-0}"
SH
chmod +x "$bin"/*

steps='[  2%] Built target engine_core
[ 10%] Building CXX object server/engine/CMakeFiles/engine.dir/io/json_value.cpp.o
!server/engine/io/json_value.cpp:12:5: warning: unused variable n [-Wunused-variable]
[ 40%] Building CXX object server/app/CMakeFiles/mellorin_app.dir/http_request_reader.cpp.o
[ 70%] Built target engine
[ 95%] Linking CXX executable ../bin/mellorin_server
[100%] Built target mellorin_server'
step_names=(json_value.cpp http_request_reader.cpp mellorin_server)
up_to_date='[ 50%] Built target engine
[100%] Built target mellorin_server'

# Runs scripts/run on the build folder $build, with the stand-ins' variables of the caller; on a terminal when
# terminal=yes. Sets output (carriage returns kept, a terminal's line ends made plain) and status.
run_script() {
    local command
    status=0
    command=$(printf '%q ' env PATH="$bin:$PATH" MELLORIN_CACHE_DIR="$cache" MELLORIN_MODELS_DIR="$models" \
        MELLORIN_BUILD_DIR="$build" "$root/scripts/run")
    if [[ "${terminal:-}" == yes ]]; then
        output=$(TERM=xterm script -qec "$command" /dev/null </dev/null) || status=$?
        output=${output//$'\r\n'/$'\n'}
    else
        output=$(bash -c "$command" 2>&1 </dev/null) || status=$?
    fi
}
# The lines of the output that match $1, one a line.
lines_with() { grep -e "$1" <<<"$output" || true; }
# Fails unless the step lines of the output name the build's steps in their order, each once.
check_steps() {
    local shown name
    shown=$(lines_with '^\[run\] build [0-9]*%: ')
    for name in "${step_names[@]}"; do
        grep -q "%: $name$" <<<"$shown" || fail "no step line names $name: $output"
    done
    [[ "$(wc -l <<<"$shown")" == "${#step_names[@]}" ]] || fail "the step lines are not one a step: $output"
    [[ "$(sed 's/.*%: //' <<<"$shown" | tr '\n' ' ')" == "${step_names[*]} " ]] || fail "steps out of order: $output"
}

# 1. A first run on a machine that lacks a package, whose build fails: everything it does shows, then the error.
build=$work/build-1
STAND_IN_MISSING=sox STAND_IN_BUILD="$steps
!make[2]: *** [server/app/CMakeFiles/mellorin_app.dir/build.make:76] Error 1" STAND_IN_STATUS=2 run_script
((status != 0)) || fail "a failed build did not end the script: $output"
[[ "$(head -1 <<<"$output")" == "[run] "*"first time: several minutes"* ]] ||
    fail "the first line does not say that the first run takes minutes: $output"
[[ -n "$(lines_with '^\[setup\] installing Debian packages: sox$')" ]] || fail "set-up's lines do not show: $output"
[[ -z "$(lines_with debconf)" ]] || fail "debconf's warning shows: $output"
[[ -z "$(lines_with 'Built target\|Selecting')" ]] || fail "the output holds the tools' noise: $output"
check_steps
[[ -n "$(lines_with '^server/engine/io/json_value.cpp:12:5: warning')" && -n "$(lines_with 'Error 1$')" ]] ||
    fail "the build's warning and error do not show: $output"
[[ -z "$(lines_with 'SenseVoice\|stand-in server')" ]] || fail "the script went on after the failed build: $output"

# 2. The same on a terminal: the steps update one line in place, which the warning clears to show itself and
# starts anew after it; the run goes on to the server.
build=$work/build-2
STAND_IN_BUILD=$steps terminal=yes run_script
((status == 0)) || fail "the run on a terminal failed ($status): $output"
progress=$(lines_with '\[run\] build [0-9]*%: ')
[[ "$(wc -l <<<"$progress")" == 2 ]] || fail "the steps on a terminal do not share a line: $output"
[[ "$(tail -1 <<<"$progress")" == $'\r'"[run] build 40%: "*$'\r'"[run] build 95%: mellorin_server"* ]] ||
    fail "the steps after the warning do not update one line: $output"
[[ "$output" == *"json_value.cpp"*$'\r\e[K'"server/engine/io/json_value.cpp:12:5: warning"* ]] ||
    fail "the warning does not clear the step line: $output"
[[ -n "$(lines_with '^stand-in server ')" ]] || fail "the script did not start the server after the build: $output"

# 3. A tree built before: the build says that sources changed, and gives no first-run estimate.
build=$work/build-1
STAND_IN_BUILD=$steps run_script
((status == 0)) || fail "the rebuild failed ($status): $output"
[[ "$(head -1 <<<"$output")" == "[run] building mellorin_server: sources changed since the last build" ]] ||
    fail "the rebuild is not announced: $output"
[[ -z "$(lines_with 'first time\|\[setup\]')" ]] || fail "the rebuild says more than it does: $output"
check_steps

# 4. Nothing to build: the run prints only its own lines about the packages and the studio.
STAND_IN_BUILD=$up_to_date run_script
((status == 0)) || fail "the run with nothing to build failed ($status): $output"
expected="[run] SenseVoice weights are SYNTHETIC (random): transcripts are meaningless text; timing and the API are real
[run] PocketTTS weights are SYNTHETIC (random): speech is noise; timing and the API are real
[run] starting the server: once it says it listens, open http://127.0.0.1:8080/ in a browser for the studio
stand-in server --config $cache/run/server.json --backend cpu --host 127.0.0.1 --port 8080"
[[ "$output" == "$expected" ]] || fail "a run with nothing to build printed more: $(diff <(echo "$expected") \
    <(echo "$output") || true)"

# 5. Packages generated for real, first under a file-size limit of 2 MB that stops the generation.
models=$work/models-5
mkdir -p "$models"
(ulimit -f 2048 && STAND_IN_BUILD=$up_to_date run_script && echo "$status" >"$work/status-5" &&
    printf '%s' "$output" >"$work/output-5")
status=$(cat "$work/status-5") output=$(cat "$work/output-5")
((status == 1)) || fail "a failed generation did not end the run with status 1 ($status): $output"
[[ -n "$(lines_with "^\[run\] could not generate the synthetic SenseVoice package in $models (see above): it takes about 250 MB there$")" ]] ||
    fail "the failed generation does not say what the package needs: $output"
[[ ! -e "$models/sense_asr/model.gguf" && -z "$(find "$models" -name '*.partial*')" ]] ||
    fail "the failed generation left files: $(find "$models")"
mkdir -p "$models/pocket_tts.partial.4194304/languages"  # a stopped run's, whose process no longer exists
STAND_IN_BUILD=$up_to_date run_script
((status == 0)) || fail "the generation failed ($status): $output"
for file in sense_asr/model.gguf sense_asr/SYNTHETIC pocket_tts/SYNTHETIC pocket_tts/languages/english/model.safetensors \
    pocket_tts/languages/english/tokenizer.model pocket_tts/languages/english/config.yaml; do
    [[ -s "$models/$file" || "$file" == */SYNTHETIC && -f "$models/$file" ]] || fail "$file was not generated: $output"
done
[[ -z "$(find "$models" -maxdepth 1 -name '*.partial*')" ]] || fail "partial folders are left: $(ls "$models")"

# 6. Ctrl+C typed on the run's terminal a moment into the generation of the SenseVoice package.
models=$work/models-6
mkdir -p "$models"
mkfifo "$work/keys"
command=$(printf '%q ' env PATH="$bin:$PATH" MELLORIN_CACHE_DIR="$cache" MELLORIN_MODELS_DIR="$models" \
    MELLORIN_BUILD_DIR="$build" STAND_IN_BUILD="$up_to_date" "$root/scripts/run")
# A terminal's programs take Ctrl+C, where this test's background jobs are started ignoring it.
with_interrupts=(/usr/bin/python3 -c 'import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.execvp(sys.argv[1], sys.argv[1:])')
TERM=xterm "${with_interrupts[@]}" script -qefc "$command" /dev/null <"$work/keys" >"$work/output-6" 2>&1 &
terminal_pid=$!
exec 3>"$work/keys"
for ((i = 0; i < 300; ++i)); do
    grep -q 'generating a synthetic one' "$work/output-6" && break
    sleep 0.1
done
sleep 1
printf '\003' >&3
status=0
wait "$terminal_pid" || status=$?
exec 3>&-
output=$(tr -d '\r' <"$work/output-6")
((status != 0)) || fail "the run went on after Ctrl+C: $output"
[[ -z "$(lines_with 'Traceback\|KeyboardInterrupt')" ]] || fail "Ctrl+C printed a traceback: $output"
[[ ! -e "$models/sense_asr/model.gguf" ]] || fail "the stopped generation left a package: $(find "$models")"

# 7. Ctrl+C to each generator while it loads numpy, its first heavy import: a moment that the process's memory
# map shows, where a fixed delay would depend on how busy the machine is.
for generator in sense_asr pocket_tts; do
    "${with_interrupts[@]}" /usr/bin/python3 "$root/tools/$generator/make_synthetic_package.py" \
        --out-dir "$work/interrupted-$generator" >"$work/output-7" 2>&1 &
    writer=$!
    for ((i = 0; i < 2000; ++i)); do
        grep -q numpy "/proc/$writer/maps" 2>/dev/null && break
        sleep 0.005
    done
    kill -INT "$writer"
    status=0
    wait "$writer" || status=$?
    ((status == 130)) || fail "$generator stopped while loading ended with status $status: $(cat "$work/output-7")"
    ! grep -q 'Traceback\|KeyboardInterrupt' "$work/output-7" ||
        fail "$generator stopped while loading printed a traceback: $(cat "$work/output-7")"
done
echo PASS
