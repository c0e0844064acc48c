// libFuzzer target for the WAV reader and the WAV sources, from memory and through a file, so chunk sizes,
// formats and data lengths from the header meet every path; a source that opens is read whole and in a
// middle range. Exceptions are the expected answer to a bad file.
#include <cstdint>
#include <exception>
#include <vector>

#include "engine/audio/wav_reader.h"
#include "engine/audio/wav_source.h"
#include "fuzz_input_file.h"

namespace {

void read_source(const engine::audio::WavSource& source) {
    std::vector<float> samples;
    const int64_t frames = source.frame_count();
    source.read_frames(0, frames, samples);
    source.read_frames(frames / 3, frames - frames / 3, samples);
}

}  // namespace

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
    try {
        read_source(*engine::audio::open_wav_bytes_source(data, size));
    } catch (const std::exception&) {
    }
    try {
        read_source(*engine::audio::open_wav_file_source(file.write(data, size)));
    } catch (const std::exception&) {
    }
    return 0;
}
