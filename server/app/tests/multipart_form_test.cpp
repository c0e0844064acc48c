#include "app/multipart_form.h"

#include <gtest/gtest.h>

namespace quorvel::server {
namespace {

TEST(MultipartBoundary, boundaries_come_from_any_multipart_type) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"multipart/form-data; boundary=XyZ", "XyZ"},
        {"Multipart/Form-Data; BOUNDARY=XyZ", "XyZ"},
        {"multipart/mixed; boundary=\"a b\"", "a b"},
        {"multipart/form-data; boundary=XyZ ; charset=x", "XyZ"},
        {"multipart/form-data; xboundary=q", "q"},
        {"multipart/form-data; boundary=; charset=x", std::nullopt},
        {"multipart/form-data; boundary=\"\"", std::nullopt},
        {"multipart/form-data", std::nullopt},
        {"text/plain; boundary=x", std::nullopt},
        {"multipart/", std::nullopt},
        {"multi", std::nullopt},
    };
    for (const auto& [content_type, boundary] : cases) {
        EXPECT_EQ(multipart_boundary(content_type), boundary) << content_type;
    }
}

constexpr char kWavRaw[] = "RIFF\0\r\n\x01\xff--not-a-delimiter\r\n";
const std::string kWavBytes(kWavRaw, sizeof(kWavRaw) - 1);

TEST(MultipartForm, parts_keep_their_names_file_names_and_exact_bytes) {
    const std::string body =
        "preamble\r\n--XyZ\r\n"
        "Content-Disposition: form-data; name=\"model\"\r\n\r\n"
        "stt\r\n--XyZ\r\n"
        "Content-Disposition: form-data; name=file; filename=a.wav\r\n"
        "Content-Type: audio/wav\r\n\r\n" +
        kWavBytes + "\r\n--XyZ--\r\n";
    const std::vector<MultipartPart> parts = parse_multipart(body, "XyZ");
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].name, "model");
    EXPECT_EQ(parts[0].filename, "");
    EXPECT_EQ(parts[0].data, "stt");
    EXPECT_EQ(parts[1].name, "file");
    EXPECT_EQ(parts[1].filename, "a.wav");
    EXPECT_EQ(parts[1].data, kWavBytes);
    // The data is the body's own bytes, not a copy: an upload is held once.
    EXPECT_EQ(parts[1].data.data(), body.data() + body.find(kWavBytes));
}

TEST(MultipartForm, a_delimiter_counts_only_where_a_line_begins) {
    // Audio whose bytes happen to hold "--zz": a short boundary a client picked by hand.
    constexpr char kAudio[] = "RIFF\0--zz\x01--zz--\r\nx--zz";
    const std::string audio(kAudio, sizeof(kAudio) - 1);
    const std::string body = "pre--zz\r\n--zz\r\nContent-Disposition: form-data; name=file; filename=a.wav\r\n\r\n" +
                             audio + "\r\n--zz\r\nContent-Disposition: form-data; name=model\r\n\r\nstt\n--zz--";
    const std::vector<MultipartPart> parts = parse_multipart(body, "zz");
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].filename, "a.wav");
    EXPECT_EQ(parts[0].data, audio);
    EXPECT_EQ(parts[1].data, "stt");
    EXPECT_TRUE(parse_multipart("x--zz\r\n\r\ndata\r\n--zz--", "zz").empty());
    // Nor does a line that only begins with it.
    const std::vector<MultipartPart> begun =
        parse_multipart("--zz\r\nContent-Disposition: form-data; name=a\r\n\r\none\n--zzTOP\r\n--zz--", "zz");
    ASSERT_EQ(begun.size(), 1u);
    EXPECT_EQ(begun[0].data, "one\n--zzTOP");
}

TEST(MultipartForm, bare_line_feeds_and_odd_dispositions_are_read_leniently) {
    const std::string body =
        "--b\n"
        "content-disposition: form-data; filename=x.wav\n\n"
        "one\n--b\n"
        "Content-Disposition: form-data; name=\"open; filename=y\n\n"
        "two\n--b\n"
        "Content-Disposition: form-data;\tname=tabbed\n\n"
        "three\n--b\n"
        "no blank line after this header\n--b--";
    const std::vector<MultipartPart> parts = parse_multipart(body, "b");
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[0].name, "");
    EXPECT_EQ(parts[0].filename, "x.wav");
    EXPECT_EQ(parts[0].data, "one");
    EXPECT_EQ(parts[1].name, "open; filename=y");  // an unclosed quote runs to the end of the value
    EXPECT_EQ(parts[1].filename, "y");
    EXPECT_EQ(parts[2].name, "");  // a tab before the key does not count
    EXPECT_EQ(parts[3].name, "");
    EXPECT_EQ(parts[3].data, "");
}

TEST(MultipartForm, missing_delimiters_lose_parts_but_never_fail) {
    EXPECT_TRUE(parse_multipart("no delimiter here", "XyZ").empty());
    EXPECT_TRUE(parse_multipart("--", "XyZ").empty());
    EXPECT_TRUE(parse_multipart("", "").empty());
    const std::vector<MultipartPart> unterminated = parse_multipart(
        "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--XyZ\r\n"
        "Content-Disposition: form-data; name=b\r\n\r\n2",
        "XyZ");
    ASSERT_EQ(unterminated.size(), 1u);
    EXPECT_EQ(unterminated[0].name, "a");
    // An empty boundary makes every "--" a delimiter; the walk still ends.
    EXPECT_NO_THROW(parse_multipart("------\r\n--\r\n\r\nx--", ""));
}

TEST(MultipartBody, the_last_part_that_no_delimiter_ends_is_kept_aside_with_every_byte_after_its_headers) {
    const std::string first = "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--XyZ\r\n";
    const std::string body = first + "Content-Disposition: form-data; name=file; filename=b.mp3\r\n\r\nID3\x04\r\n--Xy";
    const MultipartBody parsed = parse_multipart_body(body, "XyZ");
    ASSERT_EQ(parsed.parts.size(), 1u);
    EXPECT_EQ(parsed.parts[0].name, "a");
    ASSERT_TRUE(parsed.unterminated.has_value());
    EXPECT_EQ(parsed.unterminated->name, "file");
    EXPECT_EQ(parsed.unterminated->filename, "b.mp3");
    EXPECT_EQ(parsed.unterminated->data, "ID3\x04\r\n--Xy");
    EXPECT_EQ(parsed.unterminated->data.data(), body.data() + body.find("ID3"));
    // Its header block may end in bare line feeds, as an ended part's may.
    const MultipartBody bare = parse_multipart_body(first + "Content-Disposition: form-data; name=b\n\n2", "XyZ");
    ASSERT_TRUE(bare.unterminated.has_value());
    EXPECT_EQ(bare.unterminated->name, "b");
    EXPECT_EQ(bare.unterminated->data, "2");
    // Nothing is kept aside after a closing delimiter, or from a header block that never ends.
    EXPECT_FALSE(parse_multipart_body(first + "Content-Disposition: form-data; name=b\r\n\r\n2\r\n--XyZ--", "XyZ")
                     .unterminated.has_value());
    EXPECT_FALSE(parse_multipart_body(first + "Content-Disposition: form-data; na", "XyZ").unterminated.has_value());
}

TEST(MultipartStart, every_prefix_of_a_body_gives_its_ended_parts_and_a_prefix_of_the_part_still_arriving) {
    // The file part follows another part; its data holds a line break, a near-delimiter, a line that begins
    // with the delimiter and goes on, and NUL bytes.
    constexpr char kFileRaw[] = "RIFF\0\0\0\0WAVE\r\n--Xy\r\n-\n\n--XyZ9\n";
    const std::string file = std::string(kFileRaw, sizeof(kFileRaw) - 1) + std::string(40, 'a');
    const std::string body =
        "--XyZ\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nstt\r\n--XyZ\r\n"
        "Content-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n\r\n" +
        file + "\r\n--XyZ--\r\n";
    // A delimiter ends its part once what follows it has come: its line break, or the closing "--".
    const std::size_t model_end = body.find("--XyZ", 5) + 5 + 2;
    const std::size_t header_end = body.find(file);
    const std::size_t file_end = header_end + file.size() + 2 + 5 + 2;
    for (std::size_t size = 0; size <= body.size(); ++size) {
        const std::string prefix = body.substr(0, size);  // the parts are views into it
        const MultipartStart start = parse_multipart_start(prefix, "XyZ");
        const std::size_t ended = size >= file_end ? 2 : size >= model_end ? 1 : 0;
        ASSERT_EQ(start.complete.size(), ended) << size;
        if (ended > 0) {
            EXPECT_EQ(start.complete[0].name, "model") << size;
            EXPECT_EQ(start.complete[0].data, "stt") << size;
        }
        if (ended == 2) {
            EXPECT_EQ(start.complete[1].data, file) << size;
            EXPECT_FALSE(start.arriving.has_value()) << size << ": nothing arrives after the closing delimiter";
            continue;
        }
        if (size < header_end) {
            // Before the file part's header block is in, only the model part can be arriving.
            EXPECT_TRUE(!start.arriving || (ended == 0 && start.arriving->name == "model")) << size;
            continue;
        }
        ASSERT_TRUE(start.arriving.has_value()) << size;
        EXPECT_EQ(start.arriving->name, "file") << size;
        EXPECT_EQ(start.arriving->filename, "a.wav") << size;
        EXPECT_TRUE(file.starts_with(start.arriving->data)) << size << ": " << start.arriving->data;
    }
    EXPECT_TRUE(parse_multipart_start(body, "other").complete.empty());
}

}  // namespace
}  // namespace quorvel::server
