/*
 * Checks the path from interleaved audio to mono samples at a target rate, first for whole buffers
 * and WAV files, then for a source that is read piece by piece. Whole conversion averages the
 * channels of each frame and then resamples linearly. That result serves as the reference for
 * MonoAudioSource, which must give the same floats however its output range is cut up. A recording
 * wrapper between the view and the underlying source measures how much the view asks for at a
 * time.
 */
#include "engine/audio/mono_audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/audio/linear_resampler.h"
#include "engine/audio/mono_audio_source.h"
#include "engine/runtime/buffered_audio_source.h"
#include "test_support/temp_folder.h"

namespace engine::audio {
namespace {

// Does no checking, so the tests can also build buffers whose rate, channel count and sample count
// contradict each other.
runtime::AudioBuffer buffer(int32_t rate_hz, int32_t channels, std::vector<float> samples) {
    runtime::AudioBuffer audio;
    audio.sample_rate = rate_hz;
    audio.channels = channels;
    audio.samples = std::move(samples);
    return audio;
}

TEST(MonoAudio, frames_become_the_mean_of_their_channels) {
    EXPECT_EQ(mono_audio_at_rate(buffer(16000, 2, {1, 3, 2, 2}), 16000), (std::vector<float>{2, 2}));
    // Three channels per frame: (1 + 2 + 6) / 3 = 3 and (-3 + 0 + 0) / 3 = -1.
    EXPECT_EQ(downmix_to_mono({1, 2, 6, -3, 0, 0}, 3), (std::vector<float>{3, -1}));
    EXPECT_EQ(downmix_to_mono({0.5f, -0.25f}, 1), (std::vector<float>{0.5f, -0.25f}));
    EXPECT_TRUE(downmix_to_mono({}, 2).empty());
}

TEST(MonoAudio, another_rate_is_reached_by_linear_resampling_after_the_downmix) {
    // Three stereo frames with means of about 0.3, -0.3 and 0.5, which become six samples when the
    // rate doubles. Both overloads must agree exactly with the two steps done by hand.
    const std::vector<float> stereo{0.2f, 0.4f, -0.6f, 0.0f, 1.0f, 0.0f};
    const std::vector<float> expected = resample_linear_mono(downmix_to_mono(stereo, 2), 8000, 16000);
    EXPECT_EQ(mono_audio_at_rate(buffer(8000, 2, stereo), 16000), expected);
    EXPECT_EQ(mono_audio_at_rate(stereo, 8000, 2, 16000), expected);
}

TEST(MonoAudio, bad_formats_are_rejected_with_rates_checked_first) {
    // The second row is wrong in both rate and channel count, and the rate message must win. The
    // channel count has to be checked before divisibility, since a remainder by zero is undefined.
    struct Case {
        runtime::AudioBuffer audio;
        int32_t target_hz;
        const char* message;
    } cases[] = {
        {buffer(16000, 1, {1}), 0, "audio sample rates must be positive"},
        {buffer(0, 0, {1, 2, 3}), 16000, "audio sample rates must be positive"},
        {buffer(16000, 0, {1}), 16000, "audio channel count must be positive"},
        {buffer(16000, 2, {1, 2, 3}), 16000, "interleaved audio sample count must be divisible by channel count"},
    };
    for (const Case& c : cases) {
        try {
            mono_audio_at_rate(c.audio, c.target_hz);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

// A 16-bit PCM WAV file with the given interleaved samples.
void write_pcm16_wav(const std::filesystem::path& path, int32_t rate_hz, int16_t channels,
                     const std::vector<int16_t>& samples) {
    // WAV fields are little-endian, so the low byte is written first whatever the byte order of
    // the host.
    auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    const uint32_t data_bytes = static_cast<uint32_t>(samples.size() * 2);
    // The RIFF size leaves out its own 8-byte header: 36 is 4 for "WAVE", 24 for the fmt chunk
    // with its header and 8 for the data header. Four samples give 8 data bytes and a RIFF size of
    // 44.
    std::string bytes = "RIFF" + u32(36 + data_bytes) + "WAVE" + "fmt " + u32(16) + u16(1) +
                        u16(static_cast<uint16_t>(channels)) + u32(static_cast<uint32_t>(rate_hz)) +
                        u32(static_cast<uint32_t>(rate_hz * channels * 2)) + u16(static_cast<uint16_t>(channels * 2)) +
                        u16(16) + "data" + u32(data_bytes);
    // The cast keeps the two's complement bits, so -8192 becomes 0xE000 and is stored as 00 E0.
    for (int16_t sample : samples) bytes += u16(static_cast<uint16_t>(sample));
    engine::testing::write_file(path, bytes);
}

TEST(MonoAudio, wav_files_are_read_downmixed_and_resampled) {
    const engine::testing::TempFolder folder;
    const std::filesystem::path path = folder.path() / "stereo.wav";
    // Frames (0.5, -0.25) and (0.25, 0.25) at 8000 Hz.
    write_pcm16_wav(path, 8000, 2, {16384, -8192, 8192, 8192});
    // Samples are scaled by 1 / 32768, so the frame means are 0.125 and 0.25. These are exact in
    // binary, which allows comparison without a tolerance.
    EXPECT_EQ(load_wav_mono_at_rate(path, 8000), (std::vector<float>{0.125f, 0.25f}));
    EXPECT_EQ(load_wav_mono_at_rate(path, 16000), resample_linear_mono({0.125f, 0.25f}, 8000, 16000));
    try {
        load_wav_mono_at_rate(folder.path() / "missing.wav", 16000);
        ADD_FAILURE() << "a missing file was read";
    } catch (const std::runtime_error& error) {
        // Searching backwards from position 0 can match at the start alone, so this is a prefix
        // test; the rest of the message is left open.
        EXPECT_EQ(std::string(error.what()).rfind("could not open WAV input: ", 0), 0u) << error.what();
    }
}

TEST(MonoAudioSource, pieces_read_from_any_layout_and_rate_equal_the_whole_conversion) {
    struct Case {
        int32_t rate_hz;
        int32_t channels;
        int32_t target_hz;
    };
    for (const Case& c : {Case{44100, 2, 16000}, Case{16000, 2, 16000}, Case{8000, 1, 16000}, Case{22050, 3, 16000},
                          Case{16000, 1, 16000}}) {
        runtime::AudioBuffer audio;
        audio.sample_rate = c.rate_hz;
        audio.channels = c.channels;
        // 3001 frames do not divide evenly: at 44100 Hz they become 1089 output samples, read
        // below as three pieces of 337 and one of 78.
        for (int i = 0; i < 3001 * c.channels; ++i) {
            audio.samples.push_back(std::sin(0.013f * static_cast<float>(i)) + 0.001f * static_cast<float>(i % 7));
        }
        const std::vector<float> whole = mono_audio_at_rate(audio, c.target_hz);
        const runtime::BufferedAudioSource input(audio);
        const MonoAudioSource view(input, c.target_hz);
        ASSERT_EQ(view.frame_count(), static_cast<int64_t>(whole.size())) << c.rate_hz;
        // Pieces of uneven sizes, the last one reaching the held final sample.
        std::vector<float> joined;
        std::vector<float> piece;
        for (int64_t start = 0; start < view.frame_count(); start += 337) {
            // The same vector is passed each time, so read_frames must replace its contents. If it
            // appended, earlier pieces would show up twice in the joined result.
            view.read_frames(start, std::min(view.frame_count(), start + 337), piece);
            joined.insert(joined.end(), piece.begin(), piece.end());
        }
        EXPECT_EQ(joined, whole) << c.rate_hz << " Hz, " << c.channels << " channels";
        // The vector still holds the last piece here, so an empty range has to clear it and not
        // just return early.
        view.read_frames(5, 5, piece);
        EXPECT_TRUE(piece.empty());
    }
}

// Counts what each read of the wrapped source asks for.
class ReadSizeRecorder final : public runtime::AudioSource {
public:
    // Keeps a reference, so the wrapped source must outlive the recorder.
    explicit ReadSizeRecorder(const runtime::AudioSource& source) : source_(source) {}
    int32_t sample_rate() const override { return source_.sample_rate(); }
    int32_t channels() const override { return source_.channels(); }
    int64_t frame_count() const override { return source_.frame_count(); }
    void read_frames(int64_t start, int64_t end, std::vector<float>& samples) const override {
        largest_read_samples = std::max(largest_read_samples, (end - start) * channels());
        source_.read_frames(start, end, samples);
    }
    // Mutable because read_frames is const in the interface but has to update this maximum.
    mutable int64_t largest_read_samples = 0;

private:
    const runtime::AudioSource& source_;
};

TEST(MonoAudioSource, many_channels_are_read_in_blocks_bounded_in_samples_not_frames) {
    // One rate equals the target and the other needs resampling, so the bound is checked with and
    // without interpolation.
    for (const int32_t rate_hz : {16000, 22050}) {
        runtime::AudioBuffer audio;
        audio.sample_rate = rate_hz;
        audio.channels = 3000;
        audio.samples.resize(static_cast<size_t>(900) * 3000);
        for (size_t i = 0; i < audio.samples.size(); ++i) {
            audio.samples[i] = static_cast<float>(i % 11) * 0.01f - 0.05f;
        }
        const runtime::BufferedAudioSource input(audio);
        const ReadSizeRecorder recorder(input);
        const MonoAudioSource view(recorder, 16000);
        std::vector<float> all;
        // The whole range is requested in one call, 2.7 million source samples in all, so any
        // splitting into blocks has to happen inside the view.
        view.read_frames(0, view.frame_count(), all);
        EXPECT_EQ(all, mono_audio_at_rate(audio, 16000)) << rate_hz;
        // Without this check, a recorder that was bypassed would leave the maximum at 0 and pass
        // the upper bound below.
        EXPECT_GT(recorder.largest_read_samples, 0);
        EXPECT_LE(recorder.largest_read_samples, kMaxSourceReadSamples) << rate_hz;
    }
}

}  // namespace
}  // namespace engine::audio
