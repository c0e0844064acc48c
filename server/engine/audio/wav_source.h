// A WAV recording as an audio source: opening walks the header once (read_wav_layout) and checks that
// the data holds whole frames; every read decodes just the frames asked for, from the file or from a
// block in memory, so a long recording is never held decoded. Safe to read from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "engine/audio/wav_reader.h"
#include "engine/runtime/audio_source.h"

namespace engine::audio {

class WavSource : public runtime::AudioSource {
public:
    explicit WavSource(const WavLayout& layout);

    int32_t sample_rate() const override { return layout_.sample_rate; }
    int32_t channels() const override { return layout_.channels; }
    int64_t frame_count() const override { return frames_; }
    // Throws the range message, and "failed to read WAV data chunk" when the bytes are gone (a file cut
    // short after it was opened).
    void read_frames(int64_t start, int64_t end, std::vector<float>& samples) const override;

    const WavLayout& layout() const { return layout_; }

protected:
    // `size` bytes from `offset` of the data chunk's payload: a pointer into the source's own memory, or
    // into `scratch` after filling it; null when they cannot be read.
    virtual const unsigned char* data_bytes(uint64_t offset, std::size_t size,
                                            std::vector<unsigned char>& scratch) const = 0;

private:
    WavLayout layout_;
    int64_t frames_ = 0;
};

// The file at `path` (open_wav_input_file's refusals and messages, read_wav_layout's), kept open. Throws
// "WAV data chunk is shorter than one sample" and "WAV data holds <n> samples, not whole frames of <c>
// channels".
std::shared_ptr<const WavSource> open_wav_file_source(const std::filesystem::path& path);
// The same over a file that open_wav_input_file opened, positioned at its start; the source keeps it.
std::shared_ptr<const WavSource> open_wav_file_source(std::ifstream input);
// The same over a block in memory, which is not copied and must outlive the source.
std::shared_ptr<const WavSource> open_wav_bytes_source(const void* data, std::size_t size);

}  // namespace engine::audio
