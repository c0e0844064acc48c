#!/usr/bin/env bash
# Builds the libFuzzer targets of the file readers (tensor tables of safetensors and GGUF files,
# voice-state files, WAV, SentencePiece tokenizer loads) with AddressSanitizer and UBSan, seeds each
# with well-formed and hostile files, and runs each for the given time.
#   tools/fuzz/run_file_fuzzers.sh [seconds per target, default 60] [target names...]
# Needs clang and libclang-rt-14-dev (scripts/setup installs them). CTest runs it briefly; run it
# longer by hand. Crashes go to each target's artifacts folder: turn each into a test of its reader.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$root/scripts/env.sh"
seconds=${1:-60}
shift || true
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(tensor_table voice_state wav tokenizer)
work=${MELLORIN_FUZZ_DIR:-$root/build-fuzz/files}
mkdir -p "$work"

assets=(server/engine/assets/safetensors_format.cpp server/engine/assets/mapped_file.cpp
    server/engine/core/number_parsing.cpp server/engine/core/checked_size.cpp)
tensor_sources=("${assets[@]}" server/engine/assets/safetensors_tensor_source.cpp
    server/engine/assets/gguf_tensor_source.cpp server/engine/assets/tensor_storage.cpp
    server/engine/assets/tensor_source.cpp server/engine/modules/tensor_shape.cpp)
declare -A sources=(
    [tensor_table]="${tensor_sources[*]}"
    [voice_state]="${assets[*]} server/models/pocket_tts/voice_state_files.cpp server/models/pocket_tts/voice_state_import.cpp"
    [wav]="server/engine/audio/wav_reader.cpp server/engine/audio/wav_source.cpp server/engine/runtime/buffered_audio_source.cpp"
    [tokenizer]="server/models/pocket_tts/sentencepiece_tokenizer.cpp server/models/pocket_tts/sentencepiece_processor_cache.cpp
        server/models/pocket_tts/sentencepiece_model_check.cpp"
)
ggml_libs=("$MELLORIN_GGML_PREFIX/lib/libggml.a" "$MELLORIN_GGML_PREFIX/lib/libggml-cpu.a"
    "$MELLORIN_GGML_PREFIX/lib/libggml-base.a")

build() {
    local target=$1 binary=$work/$1/fuzzer
    mkdir -p "$work/$target/corpus" "$work/$target/artifacts"
    # shellcheck disable=SC2086
    (cd "$root" && clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
        -I server -I tools/fuzz -I "$MELLORIN_GGML_PREFIX/include" ${sources[$target]} \
        "tools/fuzz/${target}_fuzzer.cpp" "${ggml_libs[@]}" $(pkg-config --cflags --libs sentencepiece) \
        -lpthread -o "$binary")
}

"${MELLORIN_PYTHON:-/usr/bin/python3}" "$here/make_file_seeds.py" "$work"
for target in "${targets[@]}"; do
    build "$target" &
done
wait
for target in "${targets[@]}"; do
    echo "[fuzz] $target for ${seconds}s"
    # Run inside the target's folder: libFuzzer writes its logs to the current folder. A fixed seed
    # (MELLORIN_FUZZ_SEED to change) makes a run repeat the same inputs, so a failure can be run again.
    (cd "$work/$target" && ./fuzzer corpus seeds -artifact_prefix=artifacts/ -max_total_time="$seconds" \
        -seed="${MELLORIN_FUZZ_SEED:-1}" \
        -max_len=300000 -rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=20 -print_final_stats=1 2>&1 |
        tail -n 12)
done
