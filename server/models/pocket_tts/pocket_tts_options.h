// PocketTTS configuration at its two levels: the session options read once when a session is made,
// and the synthesis request that prepare fixes from a request's options and run uses.
//
// File names in request options are outside input: "voice_embedding_path" and "noise_file" may only
// name files inside the model's folder or the voice folder of the session option "pocket_tts.voice_dir"
// (which the server sets to its configured voice folder), and "export_voice_state_path" may only write
// inside that voice folder. Such paths are resolved (symbolic links included) and refused when they leave
// their folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/assets/tensor_storage.h"
#include "engine/runtime/graph_capacity.h"
#include "engine/runtime/task_records.h"
#include "models/pocket_tts/voice_source.h"

namespace engine::models::pocket_tts {

struct PocketTTSSessionOptions {
    runtime::GraphCapacityMode capacity_mode = runtime::GraphCapacityMode::tiered;
    int64_t prompt_graph_capacity = 0;
    int32_t generation_graph_capacity = 0;
    uint64_t flow_weight_context_bytes = 0;
    uint64_t mimi_encoder_weight_context_bytes = 0;
    uint64_t mimi_decoder_weight_context_bytes = 0;
    uint64_t flow_weights_view_context_bytes = 0;
    uint64_t flow_step_graph_context_bytes = 0;
    uint64_t mimi_encoder_graph_context_bytes = 0;
    uint64_t mimi_conv_graph_context_bytes = 0;
    uint64_t mimi_transformer_graph_context_bytes = 0;
    uint64_t mimi_tail_graph_context_bytes = 0;
    int64_t mimi_full_chunk_frames = 90;
    int64_t mimi_stage2_chunk_frames = 900;
    bool use_full_mimi = true;
    assets::TensorStorageType matmul_weight_type = assets::TensorStorageType::native;
    assets::TensorStorageType conv_weight_type = assets::TensorStorageType::native;
    std::optional<std::filesystem::path> voice_dir;  // where request files may be read and voices exported
    int64_t voice_state_cache_slots = 4;
};

struct PocketTTSSynthesisRequest {
    std::string text;
    PocketTTSVoiceSpec voice;
    int32_t max_steps = 0;
    int32_t max_tokens = 50;
    std::optional<int64_t> text_chunk_size;
    int32_t frames_after_eos = -1;
    float temperature = 0.7f;
    float noise_clamp = -1.0f;
    float eos_threshold = -4.0f;
    uint32_t seed = 1234;
    std::filesystem::path noise_file;
};

// Reads the session options in their fixed order; the first bad one throws its message (the accessors'
// messages, " currently supports only ..." for a storage type outside the allowed list,
// "pocket_tts.generation_graph_capacity exceeds int range", "pocket_tts.voice_state_cache_slots must be
// non-negative").
PocketTTSSessionOptions read_pocket_tts_session_options(const runtime::SessionOptions& options);

// The request options that prepare reads, over `request` (whose other fields stay). Path options are
// confined as the file comment says; a refusal throws "<option> must name a file inside the model
// folder or the voice folder". Returns the export path when one was asked for: it must lie inside the
// voice folder ("<option> requires a configured voice folder" without one, "<option> must name a file
// inside the voice folder" otherwise).
std::optional<std::filesystem::path> read_prepare_options(const runtime::OptionMap& values,
                                                          const PocketTTSSessionOptions& session,
                                                          const std::filesystem::path& model_folder,
                                                          PocketTTSSynthesisRequest& request);

// "frames_after_eos" and the text chunk size of a run.
void read_run_options(const runtime::OptionMap& values, PocketTTSSynthesisRequest& request);

// True when `path`, made absolute and resolved like `folder`, lies strictly inside `folder`.
bool path_is_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace engine::models::pocket_tts
