// Reading the server's WAV files, bad ones included (every case must end in a clear text, never a crash
// or a read past the buffer: run under the sanitizer build too), writing a PCM header, and joining clips
// with silence.
#include <gtest/gtest.h>

#include "audio/podcast.h"
#include "audio/wav_file.h"
#include "recorder/wav_encoding.h"

namespace halvane::audio {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends the characters of the tag without a terminating zero.
void put(Bytes& out, std::string_view tag) {
    out.insert(out.end(), tag.begin(), tag.end());
}
// Writes the lowest byte first, as RIFF files store numbers: 24000 is 0x5dc0, so 4 bytes give c0
// 5d 00 00. Higher bytes that do not fit are dropped.
void put_le(Bytes& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A chunk with the given declared size and body (the body may be shorter or longer than declared).
Bytes chunk(std::string_view tag, std::uint32_t declared, const Bytes& body) {
    Bytes out;
    put(out, tag);
    // The declared size goes in as given, which lets a test claim 4 GiB over a body of four bytes.
    put_le(out, declared, 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}
// Declares the true size. No pad byte is added after an odd body, so a test that needs one puts
// `Bytes{0}` behind the chunk.
Bytes chunk(std::string_view tag, const Bytes& body) {
    return chunk(tag, static_cast<std::uint32_t>(body.size()), body);
}

// Builds the 16 bytes common to every format: code, channels, rate, byte rate, block size, bits
// per sample.
Bytes fmt_body(std::uint16_t format, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
    Bytes body;
    put_le(body, format, 2);
    put_le(body, channels, 2);
    put_le(body, rate, 4);
    // For 2 channels of 24 bits this is 48 / 8 = 6 bytes per frame. With extreme rates the product
    // below wraps, which does not disturb reading: `locate_wav` looks at neither the byte rate nor
    // the block size.
    const std::uint32_t block = std::uint32_t{channels} * bits / 8;
    put_le(body, rate * block, 4);
    put_le(body, block, 2);
    put_le(body, bits, 2);
    return body;
}

// A WAVE_FORMAT_EXTENSIBLE body: the 16 common bytes, cbSize 22, valid bits, channel mask, then the
// sub-format GUID whose first two bytes are the old-style format code.
Bytes extensible_fmt_body(std::uint16_t subformat_code, std::uint16_t channels, std::uint32_t rate,
                          std::uint16_t bits) {
    Bytes body = fmt_body(0xfffe, channels, rate, bits);
    put_le(body, 22, 2);
    put_le(body, bits, 2);
    // The channel mask: 3 is front left plus front right, 4 is front centre.
    put_le(body, channels == 2 ? 3 : 4, 4);
    put_le(body, subformat_code, 2);
    // The rest of the GUID that all old-style codes share. The body is then 16 + 2 + 2 + 4 + 2 +
    // 14 = 40 bytes, with the GUID starting at offset 24.
    const Bytes guid_tail = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
    body.insert(body.end(), guid_tail.begin(), guid_tail.end());
    return body;
}

// Lays the chunks end to end behind the 12-byte RIFF header, without padding, so a test controls
// each offset.
Bytes riff(std::initializer_list<Bytes> chunks) {
    Bytes out;
    put(out, "RIFF");
    put_le(out, 0, 4);  // the size field is not examined
    put(out, "WAVE");
    for (const Bytes& c : chunks) out.insert(out.end(), c.begin(), c.end());
    return out;
}

// Folds both results into one text, so a table can expect either an error or a format such as
// "24000/1/16 data 4".
std::string outcome(const std::variant<WavData, std::string>& result) {
    if (auto* error = std::get_if<std::string>(&result)) return *error;
    const WavData& wav = std::get<WavData>(result);
    return std::to_string(wav.sample_rate_hz) + "/" + std::to_string(wav.channels) + "/" +
           std::to_string(wav.bits_per_sample) + " data " + std::to_string(wav.data.size());
}

TEST(ReadWav, a_recording_reads_back_with_its_format_and_exact_samples) {
    const std::vector<std::int16_t> samples = {0, 1, -1, 32767, -32768, 1234};
    Bytes file = recorder::encode_wav(samples);
    auto wav = read_wav(file);
    // Six samples of 2 bytes are 12 data bytes. The assertion is fatal because the next line takes
    // the WAV out of the variant.
    ASSERT_EQ(outcome(wav), "16000/1/16 data 12");
    EXPECT_EQ(std::get<WavData>(wav).data, Bytes(file.begin() + 44, file.end()));
}

// The expected texts also fix which error wins when several apply: first the RIFF header, then a
// missing data chunk, then a broken fmt chunk, and last a format that is not PCM.
TEST(ReadWav, walks_chunks_and_survives_every_kind_of_bad_file) {
    const Bytes pcm = fmt_body(1, 1, 24000, 16);
    const Bytes four = {1, 2, 3, 4};
    struct Case {
        const char* what;
        Bytes file;
        std::string expected;
    };
    Bytes bare_riff = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    // Claims 4294967295 bytes where four follow; the reader must give the four.
    Bytes huge_data = riff({chunk("fmt ", pcm), chunk("data", 0xffffffffu, four)});
    // The skipped chunk claims to reach far past the end, so the walk stops there and the data
    // chunk behind it is not found. A 32-bit sum would wrap to a small offset instead.
    Bytes huge_skipped = riff({chunk("LIST", 0xfffffff0u, four), chunk("data", four)});
    // The fmt chunk ends at offset 36, the one-byte body of "odd " lies at 44 and its pad byte at
    // 45, so "data" starts at 46. A walk that ignored the pad would look for the tag at 45.
    Bytes odd = riff({chunk("fmt ", pcm), chunk("odd ", {7}), Bytes{0}, chunk("data", four)});
    const Case cases[] = {
        {"empty", {}, "not a RIFF/WAVE file"},
        {"11 bytes", Bytes(bare_riff.begin(), bare_riff.begin() + 11), "not a RIFF/WAVE file"},
        {"RIFX",
         [&] {
             Bytes b = riff({chunk("data", four)});
             // Turns "RIFF" into "RIFX", the name of the big-endian variant.
             b[3] = 'X';
             return b;
         }(),
         "not a RIFF/WAVE file"},
        {"AVI",
         [&] {
             Bytes b = riff({chunk("data", four)});
             b[8] = 'A';
             return b;
         }(),
         "not a RIFF/WAVE file"},
        {"header alone", bare_riff, "WAV has no data chunk"},
        {"19 bytes",
         [&] {
             Bytes b = riff({chunk("data", four)});
             // Leaves 7 bytes after the 12-byte header, one too few for the tag and size of a
             // chunk.
             b.resize(19);
             return b;
         }(),
         "WAV has no data chunk"},
        {"fmt chunk cut short",
         [&] {
             Bytes b = riff({chunk("fmt ", pcm)});
             // Leaves 3 of the 16 fmt bytes. The missing data chunk is still the reported error,
             // as it is checked first.
             b.resize(23);
             return b;
         }(),
         "WAV has no data chunk"},
        {"LIST before fmt and data", riff({chunk("LIST", {9, 9, 9, 9, 9, 9}), chunk("fmt ", pcm), chunk("data", four)}),
         "24000/1/16 data 4"},
        {"odd chunk followed by its pad byte", odd, "24000/1/16 data 4"},
        {"data longer than the file gives the rest", huge_data, "24000/1/16 data 4"},
        {"a skipped chunk near 4 GiB ends the walk", huge_skipped, "WAV has no data chunk"},
        {"44-byte file with empty data", riff({chunk("fmt ", pcm), chunk("data", {})}), "24000/1/16 data 0"},
        {"the last data chunk counts", riff({chunk("data", {1}), Bytes{0}, chunk("fmt ", pcm), chunk("data", four)}),
         "24000/1/16 data 4"},
        {"IEEE float", riff({chunk("fmt ", fmt_body(3, 2, 48000, 32)), chunk("data", four)}),
         "WAV is not PCM (format code 0x0003)"},
        {"A-law", riff({chunk("fmt ", fmt_body(6, 1, 8000, 8)), chunk("data", four)}),
         "WAV is not PCM (format code 0x0006)"},
        {"mu-law", riff({chunk("fmt ", fmt_body(7, 1, 8000, 8)), chunk("data", four)}),
         "WAV is not PCM (format code 0x0007)"},
        {"format code 0", riff({chunk("fmt ", fmt_body(0, 1, 24000, 16)), chunk("data", four)}),
         "WAV is not PCM (format code 0x0000)"},
        {"extensible with a PCM sub-format",
         riff({chunk("fmt ", extensible_fmt_body(1, 2, 48000, 24)), chunk("data", four)}), "48000/2/24 data 4"},
        {"extensible with a float sub-format",
         riff({chunk("fmt ", extensible_fmt_body(3, 2, 48000, 32)), chunk("data", four)}),
         "WAV is not PCM (format code 0xfffe)"},
        {"extensible whose GUID is cut off",
         riff({chunk("fmt ", fmt_body(0xfffe, 1, 24000, 16)), chunk("data", four)}),
         "WAV is not PCM (format code 0xfffe)"},
        {"extensible whose GUID is cut by the end of the file",
         [&] {
             // The data chunk comes first, so that cutting the last byte of the file harms only
             // the fmt chunk. 39 of its 40 bytes remain, too few for the GUID to be compared.
             Bytes b = riff({chunk("data", four), chunk("fmt ", extensible_fmt_body(1, 1, 24000, 16))});
             b.resize(b.size() - 1);
             return b;
         }(),
         "WAV is not PCM (format code 0xfffe)"},
        {"the last fmt chunk decides the format",
         riff({chunk("fmt ", fmt_body(3, 1, 24000, 32)), chunk("fmt ", pcm), chunk("data", four)}),
         "24000/1/16 data 4"},
        {"a float fmt with zero channels is a broken fmt first",
         riff({chunk("fmt ", fmt_body(3, 0, 24000, 32)), chunk("data", four)}), "WAV missing a valid fmt chunk"},
        {"zero channels", riff({chunk("fmt ", fmt_body(1, 0, 24000, 16)), chunk("data", four)}),
         "WAV missing a valid fmt chunk"},
        {"zero rate", riff({chunk("fmt ", fmt_body(1, 1, 0, 16)), chunk("data", four)}),
         "WAV missing a valid fmt chunk"},
        {"zero bits", riff({chunk("fmt ", fmt_body(1, 1, 24000, 0)), chunk("data", four)}),
         "WAV missing a valid fmt chunk"},
        {"fmt shorter than 16 bytes", riff({chunk("fmt ", Bytes(pcm.begin(), pcm.begin() + 14)), chunk("data", four)}),
         "WAV missing a valid fmt chunk"},
        {"fmt cut by the end of the file",
         riff({chunk("data", four), chunk("fmt ", 16, Bytes(pcm.begin(), pcm.begin() + 10))}),
         "WAV missing a valid fmt chunk"},
        {"no fmt at all", riff({chunk("data", four)}), "WAV missing a valid fmt chunk"},
        {"broken fmt and no data", riff({chunk("fmt ", fmt_body(1, 0, 0, 0))}), "WAV has no data chunk"},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(read_wav(c.file)), c.expected) << c.what;
}

TEST(WriteWav, writes_the_pcm_header_with_the_block_size_of_the_format) {
    struct Case {
        std::uint32_t rate;
        std::uint16_t channels, bits;
        std::uint32_t byte_rate;
        std::uint16_t block;
    };
    // Block size is bytes per sample times channels, and byte rate is rate times block: 24 bits in
    // stereo give 3 x 2 = 6, and 44100 x 6 = 264600.
    const Case cases[] = {{24000, 1, 16, 48000, 2}, {44100, 2, 24, 264600, 6}, {8000, 2, 8, 16000, 2}};
    for (const Case& c : cases) {
        Bytes data = {1, 2, 3, 4, 5, 6};
        Bytes file = write_wav({{}, c.rate, c.channels, c.bits}, data);
        // The expected file comes from this file's own builders, not from the writer's helpers, so
        // a mistake in those cannot cancel itself out.
        Bytes expected = riff({chunk("fmt ", fmt_body(1, c.channels, c.rate, c.bits)), chunk("data", data)});
        // 36 is "WAVE" (4), the fmt chunk (24) and the data chunk's header (8). The sum 42 fits
        // one byte, and `riff` left the other three at zero.
        expected[4] = 36 + 6;  // the RIFF size: 36 + D
        EXPECT_EQ(file, expected) << c.rate << " " << c.channels << " " << c.bits;
        // Three bytes are enough for the largest rate here, 264600 = 0x040998.
        EXPECT_EQ(file[28] | file[29] << 8 | file[30] << 16, static_cast<int>(c.byte_rate));
        EXPECT_EQ(file[32], c.block);
    }
}

// The LIST chunk moves the samples away from offset 44, so a join that cut off a fixed header
// would fail. `fill` marks which clip a byte came from.
Bytes clip(std::uint32_t rate, std::uint16_t channels, std::uint16_t bits, std::size_t data_bytes, std::uint8_t fill) {
    return riff({chunk("LIST", {1, 2}), chunk("fmt ", fmt_body(1, channels, rate, bits)),
                 chunk("data", Bytes(data_bytes, fill))});
}

TEST(JoinClips, puts_whole_frames_of_silence_between_clips_under_a_fresh_header) {
    struct Case {
        std::uint32_t gap_ms, rate;
        std::uint16_t channels, bits;
        std::uint64_t gap_bytes;
    };
    const Case cases[] = {
        {350, 24000, 1, 16, 16800},                                                    // the default gap: 8400 frames
        {0, 24000, 1, 16, 0},        {50, 24000, 1, 16, 2400}, {1, 22050, 1, 16, 44},  // 22.05 frames rounded down
        {1, 22050, 2, 24, 132},                                                        // block (24 / 8) x 2
        {1200, 48000, 2, 8, 115200},
    };
    for (const Case& c : cases) {
        auto joined = join_clips({clip(c.rate, c.channels, c.bits, 2000, 1), clip(c.rate, c.channels, c.bits, 4000, 2)},
                                 c.gap_ms);
        ASSERT_TRUE(std::holds_alternative<Bytes>(joined)) << std::get<std::string>(joined);
        auto wav = read_wav(std::get<Bytes>(joined));
        ASSERT_TRUE(std::holds_alternative<WavData>(wav));
        const Bytes& data = std::get<WavData>(wav).data;
        ASSERT_EQ(data.size(), 2000 + c.gap_bytes + 4000) << c.gap_ms << " ms at " << c.rate;
        EXPECT_EQ(std::get<Bytes>(joined).size(), 44 + data.size());
        // Both borders are checked: the last byte of the first clip, zeros only in the gap, then
        // the first byte of the second clip.
        EXPECT_EQ(data[1999], 1);
        EXPECT_EQ(std::count(data.begin() + 2000, data.begin() + 2000 + c.gap_bytes, 0), c.gap_bytes);
        EXPECT_EQ(data[2000 + c.gap_bytes], 2);
    }
}

// The 350 ms gap adds nothing when there is no second clip, and the LIST chunk of the input is
// gone from the result.
TEST(JoinClips, one_clip_is_that_clip_alone_under_a_fresh_header) {
    Bytes only = clip(24000, 1, 16, 10, 5);
    auto joined = join_clips({only}, 350);
    ASSERT_TRUE(std::holds_alternative<Bytes>(joined));
    EXPECT_EQ(std::get<Bytes>(joined), write_wav({{}, 24000, 1, 16}, Bytes(10, 5)));
}

TEST(JoinClips, refuses_mismatched_unreadable_and_too_long_clips) {
    const Bytes ok = clip(24000, 1, 16, 10, 1);
    // A join that unexpectedly succeeds gives "<joined>", so the comparison fails with a readable
    // text instead of throwing.
    auto error = [](const std::variant<Bytes, std::string>& result) {
        return std::holds_alternative<std::string>(result) ? std::get<std::string>(result) : "<joined>";
    };
    // Clips are numbered from 1 and compared with the first one.
    EXPECT_EQ(error(join_clips({ok, ok, clip(22050, 1, 16, 10, 1)}, 0)),
              "clip 3 format mismatch: 22050Hz/1ch/16bit vs 24000Hz/1ch/16bit");
    EXPECT_EQ(error(join_clips({ok, clip(24000, 2, 16, 10, 1)}, 0)),
              "clip 2 format mismatch: 24000Hz/2ch/16bit vs 24000Hz/1ch/16bit");
    // An unreadable clip gives the reader's own text, without a clip number.
    EXPECT_EQ(error(join_clips({ok, Bytes{'n', 'o'}}, 0)), "not a RIFF/WAVE file");
    EXPECT_EQ(error(join_clips({riff({chunk("data", {})}), ok}, 0)), "WAV missing a valid fmt chunk");
    // 4294967295 ms at 24000 Hz is about 206 GB of silence: refused before anything is allocated; the gap
    // arithmetic of 32 bits would have wrapped to a small number instead.
    EXPECT_EQ(error(join_clips({ok, ok}, 0xffffffffu)), "the podcast is too long for one WAV file");
    // Every factor at its largest: milliseconds times rate just fits 64 bits, but multiplied by a
    // frame of 8191 x 65535 bytes the size does not. The refusal must hold here as well.
    EXPECT_EQ(error(join_clips({clip(0xffffffffu, 0xffff, 0xffff, 2, 1), clip(0xffffffffu, 0xffff, 0xffff, 2, 1)},
                               0xffffffffu)),
              "the podcast is too long for one WAV file");
    // 179 s at 24000 Hz mono 16-bit fits, and the 64-bit product of milliseconds and rate is not cut.
    EXPECT_EQ(gap_bytes(179000, {{}, 24000, 1, 16}), 179000ull * 48);
    EXPECT_EQ(gap_bytes(200000, {{}, 24000, 1, 16}), 200000ull * 48);
}

}  // namespace
}  // namespace halvane::audio
