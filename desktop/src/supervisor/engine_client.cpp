// Transcription requests, the transcribe command's temporary file, and the engine status probe.
#include "supervisor/engine_client.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "settings/settings.h"
#include "supervisor/http_fetch.h"
#include "supervisor/supervisor.h"
#include "util/base64.h"
#include "util/data_file.h"
#include "util/file_stamp.h"
#include "util/utf8.h"

namespace halvane {
namespace {

std::string engine_base() {
    return "http://127.0.0.1:" + std::to_string(engine_port());
}

// Covers the code points with the Unicode White_Space property, including the no-break space 0xa0.
// The zero width space 0x200b does not have that property and is not matched.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Returns 0 to 63, or -1 for anything outside the standard alphabet. The padding sign also gives
// -1, so the caller has to handle valid padding before asking.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

PostOutcome engine_post(const std::string& path, const std::string& json_body) {
    return http_post_json(engine_base() + path, json_body, {std::chrono::seconds(2), std::chrono::seconds(600)});
}

// Counts code points, not bytes, so a cut never splits a multi-byte character.
std::string first_characters(const std::string& text, std::size_t count) {
    std::string out;
    std::size_t taken = 0;
    for (std::size_t at = 0; at < text.size() && taken < count; ++taken) {
        auto point = next_code_point(text, at);
        if (!point) {
            // An invalid byte becomes U+FFFD and counts as one character; the loop header still
            // advances the count after the continue. The result is therefore valid UTF-8 even when
            // the input is not.
            out += "\xef\xbf\xbd";
            ++at;
            continue;
        }
        out.append(text, at, point->second);
        at += point->second;
    }
    return out;
}

std::string trim_unicode_space(const std::string& text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto point = next_code_point(text, begin);
        if (!point || !is_unicode_space(point->first)) break;
        begin += point->second;
    }
    // The tail is found by scanning forward, because code points are decoded from their first
    // byte. The end moves past each character that is not a space: for " a b " begin is 1, end
    // becomes 2 and then 4, and "a b" is returned. Text of spaces alone leaves both at its size
    // and gives an empty string.
    std::size_t end = begin;
    for (std::size_t at = begin; at < text.size();) {
        auto point = next_code_point(text, at);
        // An invalid byte counts as one byte of content, so it is kept and ends the trimming.
        std::size_t length = point ? point->second : 1;
        if (!point || !is_unicode_space(point->first)) end = at + length;
        at += length;
    }
    return text.substr(begin, end - begin);
}

// Strict decoding: the result is either the bytes or a message naming the offending offset. Line
// breaks are refused as symbols, and empty text gives empty bytes.
std::variant<std::vector<std::uint8_t>, std::string> decode_audio_b64(const std::string& text) {
    if (text.size() % 4 != 0) return "bad base64 audio: Invalid input length " + std::to_string(text.size());
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t at = 0; at < text.size(); at += 4) {
        int padding = 0;
        // Padding is recognised in the last group alone. A padding sign anywhere else reaches
        // base64_value and is reported as an invalid symbol.
        if (at + 4 == text.size() && text[at + 3] == '=') padding = text[at + 2] == '=' ? 2 : 1;
        std::uint32_t group = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            if (i >= 4 - static_cast<std::size_t>(padding)) {
                // A padded position still shifts in six zero bits, so the group is 24 bits wide in
                // every case and the byte shifts below need no special case.
                group <<= 6;
                continue;
            }
            int value = base64_value(text[at + i]);
            if (value < 0) {
                return "bad base64 audio: Invalid symbol " + std::to_string(static_cast<unsigned char>(text[at + i])) +
                       ", offset " + std::to_string(at + i) + ".";
            }
            group = (group << 6) | static_cast<std::uint32_t>(value);
        }
        // Canonical form: the bits that padding leaves over must be zero.
        if ((padding == 1 && (group & 0xff) != 0) || (padding == 2 && (group & 0xffff) != 0)) {
            // "TQ==" gives the group 0x4d0000 and the single byte 0x4d. "TR==" gives 0x4d1000,
            // whose low 16 bits are not zero, so it is refused at offset 1, the last symbol before
            // the padding.
            return std::string("bad base64 audio: Invalid last symbol, offset ") + std::to_string(at + 3 - padding) +
                   ".";
        }
        bytes.push_back(static_cast<std::uint8_t>(group >> 16));
        if (padding < 2) bytes.push_back(static_cast<std::uint8_t>(group >> 8));
        if (padding < 1) bytes.push_back(static_cast<std::uint8_t>(group));
    }
    return bytes;
}

// Both alternatives are strings, so only the index tells them apart: 0 is the transcript, 1 the
// error text. Results have to be built and read by index, since access by type does not compile
// here.
std::variant<std::string, std::string> transcribe_wav(const std::string& wav_path,
                                                      const std::optional<std::string>& model) {
    using Result = std::variant<std::string, std::string>;
    nlohmann::ordered_json body;
    // The request carries the path and not the audio itself, so the file has to stay in place
    // until the answer has arrived.
    body["audio"] = wav_path;
    body["model"] = model.value_or("stt");
    // A path or model name with invalid UTF-8 would make dump throw; this handler puts replacement
    // characters in instead.
    std::string request = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    PostOutcome answer = engine_post("/v1/audio/transcriptions", request);
    // The order of the checks decides the message: first no answer at all, then a bad status, then
    // a body that broke off under a good status.
    if (answer.error && !answer.headers_arrived) {
        return Result(std::in_place_index<1>, "transcription request: " + *answer.error);
    }
    if (answer.status < 200 || answer.status > 299) {
        // An error body that could not be read counts as empty.
        const std::string body = answer.error ? std::string() : answer.body;
        return Result(std::in_place_index<1>,
                      "transcription HTTP " + http_status_text(answer.status) + ": " + first_characters(body, 400));
    }
    // A failure after the status arrived happened while the body was read: the client's text alone.
    if (answer.error) return Result(std::in_place_index<1>, *answer.error);
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(answer.body);
    } catch (const nlohmann::json::exception& error) {
        return Result(std::in_place_index<1>, std::string("error decoding response body: ") + error.what());
    }
    if (document.is_object() && document.contains("text") && document["text"].is_string()) {
        return Result(std::in_place_index<0>, trim_unicode_space(document["text"].get<std::string>()));
    }
    // Valid JSON without a string "text" counts as a successful, empty transcript.
    return Result(std::in_place_index<0>, std::string());
}

std::variant<nlohmann::ordered_json, std::string> transcribe_task(const std::string& wav_b64,
                                                                  const std::optional<std::string>& model) {
    // Decoding comes first, so bad input is refused before a folder or file is created.
    auto decoded = decode_audio_b64(wav_b64);
    if (auto* error = std::get_if<std::string>(&decoded)) return *error;
    // The reported time covers writing the file and the request, but not the decoding.
    auto started = std::chrono::steady_clock::now();
    std::filesystem::path folder = app_data_dir() / "tmp";
    std::error_code error = create_private_folder(folder);
    if (error) return folder.string() + ": " + system_error_text(error);
    std::filesystem::path path = folder / ("stt-" + file_stamp() + ".wav");
    const auto& bytes = std::get<std::vector<std::uint8_t>>(decoded);
    if (auto write_error =
            write_private_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
        // A failed write can leave part of the file behind. The error code overload keeps a failed
        // removal from throwing, and the write error is what gets reported.
        std::filesystem::remove(path, error);
        return path.string() + ": " + system_error_text(write_error);
    }
    auto text = transcribe_wav(path.string(), model);
    // Removed before the result is looked at, so the recording goes away after a failed
    // transcription as well.
    std::filesystem::remove(path, error);
    if (text.index() == 1) return std::get<1>(text);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    nlohmann::ordered_json result;
    result["ms"] = elapsed.count();
    result["text"] = std::get<0>(text);
    return result;
}

// The members depend on the outcome: binPresent appears just when the engine is not reachable,
// models just when it is.
nlohmann::ordered_json engine_status_task() {
    nlohmann::ordered_json status;
    status["base"] = engine_base();
    if (!engine_healthy()) {
        std::error_code error;
        status["binPresent"] = std::filesystem::exists(engine_binary_path(), error);
        status["reachable"] = false;
        return status;
    }
    // Stays null when the request fails or its body is not JSON. The engine still counts as
    // reachable then, because the health check has already passed.
    nlohmann::json models = nullptr;
    auto answer = http_get(engine_base() + "/v1/models", {std::chrono::milliseconds(0), std::chrono::seconds(30)});
    if (auto* ok = std::get_if<HttpAnswer>(&answer)) {
        // With exceptions turned off, a parse failure yields a discarded value, which has to be
        // replaced by null before it goes into the record.
        models = nlohmann::json::parse(ok->body, nullptr, false);
        if (models.is_discarded()) models = nullptr;
    }
    status["models"] = models;
    status["reachable"] = true;
    return status;
}

}  // namespace halvane
