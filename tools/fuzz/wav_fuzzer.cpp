// libFuzzer target for the WAV reader, from memory and through a file, so chunk sizes, formats and
// data lengths from the header meet both paths. Exceptions are the expected answer to a bad file.
#include <cstdint>
#include <exception>

#include "engine/audio/wav_reader.h"
#include "fuzz_input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzzing::InputFile file("input.wav");
    try {
        engine::audio::read_wav_bytes(data, size);
    } catch (const std::exception&) {
    }
    try {
        engine::audio::read_wav_file(file.write(data, size));
    } catch (const std::exception&) {
    }
    return 0;
}
