// The option rules of a SenseVoice session: the storage type of its weights, the checks of session
// and request option names against the model contract, folding the chunk-duration aliases, the
// per-request decoding options, the layout check of an audio buffer and the rule that joins
// transcript pieces. Pure functions shared by the offline and streaming paths.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/assets/tensor_storage.h"
#include "engine/model_spec/model_contract.h"
#include "engine/runtime/task_records.h"

namespace engine::community_models::sense_asr {

// What one transcription works on.
struct SenseDecodeRequest {
    runtime::AudioBuffer audio;
    std::string language = "auto";
    bool enable_itn = true;
    bool keep_tags = false;
};

// "sense_asr.weight_type" exactly; absent gives native; parse failures pass through.
assets::TensorStorageType read_sense_asr_weight_type(const runtime::SessionOptions& options);

// Every option named "<family>." + anything, and every option without a family prefix (no "."), must
// be a declared session option; throws the RequestRefusal "unknown <label> session option: <name>" for
// the first that is not. Names with another family's prefix are not checked.
void check_session_option_names(const runtime::SessionOptions& options, const model_spec::ModelContract& contract,
                                std::string_view family, std::string_view label);

// Moves each alias's value to its canonical name; both present throws "<label> <scope> options contain
// both <alias> and <canonical>; use <canonical>".
runtime::OptionMap rename_option_aliases(runtime::OptionMap options,
                                         const std::vector<std::pair<std::string, std::string>>& aliases,
                                         std::string_view label, std::string_view scope);

// Throws "unknown <label> request option: <name>" for the first undeclared name.
void check_request_option_names(const runtime::OptionMap& options, const model_spec::ModelContract& contract,
                                std::string_view label);

// The chunk-duration aliases folded to "audio_chunk_duration_sec", then every name checked.
runtime::OptionMap normalize_sense_asr_request_options(const runtime::OptionMap& options,
                                                       const model_spec::ModelContract& contract);

// Frames of a buffer; throws "SenseVoice audio requires a positive sample rate", "SenseVoice audio
// requires positive channels" or "SenseVoice audio samples must be divisible by channel count".
int64_t checked_frame_count(const runtime::AudioBuffer& audio);

// Throws "SenseVoice run() requires audio_input" without audio, the checks of checked_frame_count and
// the bool-option message for "enable_itn" / "keep_tags".
SenseDecodeRequest build_sense_decode_request(const runtime::TaskRequest& request);
// The language, "enable_itn" and "keep_tags" of build_sense_decode_request, with no audio.
SenseDecodeRequest read_sense_decode_options(const runtime::OptionMap& options);

// Appends the trimmed piece; one space only between two ASCII letters or digits.
void append_transcript_text(std::string& accumulated, const std::string& piece);

}  // namespace engine::community_models::sense_asr
