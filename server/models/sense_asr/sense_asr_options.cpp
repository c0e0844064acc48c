// Option checks and normalisation of SenseVoice sessions and requests.
#include "models/sense_asr/sense_asr_options.h"

#include <stdexcept>

#include "engine/core/text_utils.h"
#include "engine/runtime/option_accessors.h"
#include "engine/runtime/request_refusal.h"

namespace engine::community_models::sense_asr {
namespace {

// Checks and reads the string options of sessions and requests, and holds the small audio and text
// rules that go with them. For a request, normalize_sense_asr_request_options comes first,
// renaming aliases and then checking names; read_sense_decode_options then picks out the fields it
// knows. Problems are reported by exception: the session name check throws a RequestRefusal, the
// checks here on requests and audio a runtime_error.
constexpr const char* kWeightTypeOption = "sense_asr.weight_type";

// Plain ranges do not depend on the locale, and the bytes of non-ASCII UTF-8 characters never
// match.
bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

assets::TensorStorageType read_sense_asr_weight_type(const runtime::SessionOptions& options) {
    const auto found = options.values.find(kWeightTypeOption);
    if (found == options.values.end()) {
        return assets::TensorStorageType::native;
    }
    return assets::parse_tensor_storage_type(found->second);
}

void check_session_option_names(const runtime::SessionOptions& options, const model_spec::ModelContract& contract,
                                std::string_view family, std::string_view label) {
    // The dot belongs to the prefix, so with family "sense_asr" a name such as "sense_asr2.x" is
    // not taken for the family's own.
    const std::string prefix = std::string(family) + ".";
    for (const auto& [name, value] : options.values) {
        // Nothing reads a name without a prefix from a SenseVoice session (its internal voice-activity
        // session is made with options of its own): unchecked, such a name would be ignored without a
        // word. Names with another family's prefix are that family's to judge.
        const bool own = name.compare(0, prefix.size(), prefix) == 0;
        const bool unprefixed = name.find('.') == std::string::npos;
        if ((own || unprefixed) && contract.session_option_names.count(name) == 0) {
            throw runtime::RequestRefusal("unknown " + std::string(label) + " session option: " + name);
        }
    }
}

runtime::OptionMap rename_option_aliases(runtime::OptionMap options,
                                         const std::vector<std::pair<std::string, std::string>>& aliases,
                                         std::string_view label, std::string_view scope) {
    // Works on its own copy of the map, taken by value, so the caller's options stay as they were.
    for (const auto& [alias, canonical] : aliases) {
        const auto found = options.find(alias);
        if (found == options.end()) {
            continue;
        }
        // Also catches two aliases of one name: the first has already been renamed, so the second
        // finds the canonical name present, although the caller never wrote it.
        if (options.count(canonical) != 0) {
            throw std::runtime_error(std::string(label) + " " + std::string(scope) + " options contain both " + alias +
                                     " and " + canonical + "; use " + canonical);
        }
        // The value is moved out before erase destroys the entry that holds it.
        std::string value = std::move(found->second);
        options.erase(found);
        options.emplace(canonical, std::move(value));
    }
    return options;
}

void check_request_option_names(const runtime::OptionMap& options, const model_spec::ModelContract& contract,
                                std::string_view label) {
    for (const auto& [name, value] : options) {
        if (contract.request_option_names.count(name) == 0) {
            throw std::runtime_error("unknown " + std::string(label) + " request option: " + name);
        }
    }
}

runtime::OptionMap normalize_sense_asr_request_options(const runtime::OptionMap& options,
                                                       const model_spec::ModelContract& contract) {
    static const std::vector<std::pair<std::string, std::string>> kAliases{
        {"audio_chunk_seconds", "audio_chunk_duration_sec"},
        {"audio_chunk_duration_seconds", "audio_chunk_duration_sec"},
        {"audio_chunk_duration", "audio_chunk_duration_sec"},
    };
    runtime::OptionMap normalized = rename_option_aliases(options, kAliases, "SenseVoice", "request");
    // Checked after renaming, so the contract needs to declare only the canonical name, not the
    // aliases.
    check_request_option_names(normalized, contract, "SenseVoice");
    return normalized;
}

int64_t checked_frame_count(const runtime::AudioBuffer& audio) {
    if (audio.sample_rate < 1) {
        throw std::runtime_error("SenseVoice audio requires a positive sample rate");
    }
    if (audio.channels < 1) {
        throw std::runtime_error("SenseVoice audio requires positive channels");
    }
    // channels is at least 1 by now, so the remainder cannot divide by zero and the cast keeps the
    // value.
    if (audio.samples.size() % static_cast<size_t>(audio.channels) != 0) {
        throw std::runtime_error("SenseVoice audio samples must be divisible by channel count");
    }
    // A frame is one sample per channel: 96000 samples in 2 channels are 48000 frames.
    return static_cast<int64_t>(audio.samples.size()) / audio.channels;
}

SenseDecodeRequest build_sense_decode_request(const runtime::TaskRequest& request) {
    if (!request.audio_input) {
        throw std::runtime_error("SenseVoice run() requires audio_input");
    }
    // Called only for its exceptions; the count is not needed.
    checked_frame_count(*request.audio_input);
    // Reads the options as given: aliases are not renamed and names are not checked on this path.
    SenseDecodeRequest decode = read_sense_decode_options(request.options);
    decode.audio = *request.audio_input;
    return decode;
}

// A field changes only when its option is present, so the defaults of SenseDecodeRequest hold
// otherwise: language "auto", ITN on, tags dropped.
SenseDecodeRequest read_sense_decode_options(const runtime::OptionMap& options) {
    SenseDecodeRequest decode;
    if (auto language = runtime::option_string(options, {"language"})) {
        decode.language = std::move(*language);
    }
    if (auto itn = runtime::option_string(options, {"enable_itn"})) {
        decode.enable_itn = runtime::parse_bool_option(*itn, "enable_itn");
    }
    if (auto keep = runtime::option_string(options, {"keep_tags"})) {
        decode.keep_tags = runtime::parse_bool_option(*keep, "keep_tags");
    }
    return decode;
}

void append_transcript_text(std::string& accumulated, const std::string& piece) {
    const std::string trimmed = core::trim_whitespace(piece);
    // Leaves before front() is called on an empty string, and keeps a silent chunk from adding a
    // space.
    if (trimmed.empty()) {
        return;
    }
    // "hello" and "world" become "hello world", while two pieces of Chinese text are joined
    // directly, as their bytes are not ASCII letters.
    if (!accumulated.empty() && is_ascii_alnum(accumulated.back()) && is_ascii_alnum(trimmed.front())) {
        accumulated += ' ';
    }
    accumulated += trimmed;
}

}  // namespace engine::community_models::sense_asr
