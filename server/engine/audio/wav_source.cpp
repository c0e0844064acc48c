// The file form keeps its stream open and serialises reads on it; the memory form reads in place.
#include "engine/audio/wav_source.h"

#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>

#include "engine/runtime/buffered_audio_source.h"

namespace engine::audio {
namespace {

// Reads share one stream and so one file position; each call therefore seeks afresh under the lock
// and copies the bytes into the caller's scratch buffer.
class WavFileSource final : public WavSource {
public:
    WavFileSource(const WavLayout& layout, std::ifstream input) : WavSource(layout), input_(std::move(input)) {}

protected:
    const unsigned char* data_bytes(uint64_t offset, std::size_t size,
                                    std::vector<unsigned char>& scratch) const override {
        scratch.resize(size);
        std::lock_guard lock(mutex_);
        // The layout walk ends on a failed read, and an earlier short read leaves the same flags;
        // uncleared, they would make the seek and the read fail.
        input_.clear();
        // The offset is counted from the RIFF header but the seek from the start of the file, so
        // the header must be the file's first bytes.
        input_.seekg(static_cast<std::streamoff>(layout().data_offset + offset));
        input_.read(reinterpret_cast<char*>(scratch.data()), static_cast<std::streamsize>(size));
        // A short read, as when the file shrank after it was opened, gives null, which read_frames
        // turns into an exception.
        return !input_.fail() && static_cast<std::size_t>(input_.gcount()) == size ? scratch.data() : nullptr;
    }

private:
    // Guards input_, whose position and flags change even in const reads.
    mutable std::mutex mutex_;
    mutable std::ifstream input_;
};

// Needs no lock and no scratch buffer, as reading changes no state.
class WavBytesSource final : public WavSource {
public:
    WavBytesSource(const WavLayout& layout, const unsigned char* block) : WavSource(layout), block_(block) {}

protected:
    // The layout walk checked that the whole data chunk lies inside the block.
    const unsigned char* data_bytes(uint64_t offset, std::size_t, std::vector<unsigned char>&) const override {
        return block_ + layout().data_offset + offset;
    }

private:
    // Borrowed: the caller's block must outlive this source.
    const unsigned char* block_;
};

}  // namespace

WavSource::WavSource(const WavLayout& layout) : layout_(layout) {
    const int64_t samples = layout.sample_count();
    // The walk accepts any data chunk that is not empty, so a single byte of 16-bit audio gets
    // this far as 0 samples.
    if (samples < 1) {
        throw std::runtime_error("WAV data chunk is shorter than one sample");
    }
    // Ten bytes of 16-bit stereo are 5 samples and are refused; nine bytes of mono pass as 4, the
    // odd byte being ignored.
    require_whole_wav_frames(samples, layout.channels);
    frames_ = samples / layout.channels;
}

void WavSource::read_frames(int64_t start, int64_t end, std::vector<float>& samples) const {
    // Comes before the casts to unsigned, which would turn a negative position into a huge offset.
    runtime::check_source_range(start, end, frames_);
    if (start == end) {
        samples.clear();
        return;
    }
    // Bounded by the data chunk's declared size (32 bits), so none of these products can overflow.
    const auto channels = static_cast<uint64_t>(layout_.channels);
    const auto sample_bytes = static_cast<uint64_t>(wav_bytes_per_sample(layout_.encoding));
    const uint64_t count = static_cast<uint64_t>(end - start) * channels;
    std::vector<unsigned char> scratch;
    // Frames 100..150 of 24-bit stereo are 100 samples: 300 bytes from offset 600. The result may
    // point into `scratch`, which must therefore live until the decoding is done.
    const unsigned char* bytes =
        data_bytes(static_cast<uint64_t>(start) * channels * sample_bytes, count * sample_bytes, scratch);
    if (bytes == nullptr) {
        throw std::runtime_error("failed to read WAV data chunk");
    }
    // Resized only once the bytes are there, so a failed read leaves the caller's samples as they
    // were.
    samples.resize(count);
    decode_wav_samples(layout_.encoding, bytes, count, samples.data());
}

std::shared_ptr<const WavSource> open_wav_file_source(const std::filesystem::path& path) {
    return open_wav_file_source(open_wav_input_file(path));
}

std::shared_ptr<const WavSource> open_wav_file_source(std::ifstream input) {
    // The walk must finish before the stream is moved into the source.
    const WavLayout layout = read_wav_layout(input);
    return std::make_shared<WavFileSource>(layout, std::move(input));
}

std::shared_ptr<const WavSource> open_wav_bytes_source(const void* data, std::size_t size) {
    // Buffer and stream serve the walk only; the source keeps just the layout and the pointer.
    ReadOnlyMemoryStreamBuffer buffer(data, size);
    std::istream input(&buffer);
    const WavLayout layout = read_wav_layout(input);
    return std::make_shared<WavBytesSource>(layout, static_cast<const unsigned char*>(data));
}

}  // namespace engine::audio
