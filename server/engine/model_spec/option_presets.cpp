// The contents of the preset table and of the shared option name registry.
#include "engine/model_spec/option_presets.h"

#include <stdexcept>

namespace engine::model_spec {
namespace {

// Turns the groups into one table entry per name, each holding its own copy of the group's whole
// type set. The groups are local to the call, so nothing of them remains once the table is
// returned.
SharedOptionTypeTable build_shared_option_types() {
    struct Group {
        std::unordered_set<std::string> types;
        std::vector<std::string> names;
    };
    // Each row gives the types first and then the names that may use them. A name with a choice of
    // types needs a row that lists them together: "duration_sec" stands under {"float",
    // "float_list"}, so either type fits it.
    const Group groups[] = {
        {{"enum"},
         {"audio_chunk_mode", "audio_encoder_weight_type", "ar_weight_type", "codec_weight_type",
          "connector_weight_type", "conv_weight_type", "decoder_weight_type", "matmul_weight_type", "pitch_extractor",
          "route", "sampler", "sampler_mode", "text_decoder_weight_type", "text_chunk_mode", "tokenizer_weight_type",
          "voice_id", "weight_type"}},
        {{"float"},
         {"audio_chunk_duration_sec",
          "audio_chunk_seconds",
          "audio_chunk_threshold_sec",
          "cross_fade_duration_sec",
          "duration_factor",
          "duration_scale",
          "edge_fade_duration_sec",
          "edge_pad_duration_sec",
          "guidance_scale",
          "length_penalty",
          "min_p",
          "reference_duration_sec",
          "repetition_penalty",
          "retrieval_blend",
          "rms_mix_rate",
          "spatio_temporal_guidance_scale",
          "target_duration_sec",
          "temperature",
          "text_temperature",
          "text_top_p",
          "top_p",
          "unvoiced_protection"}},
        {{"int"},
         {"audio_pad_duration_sec", "batch_size", "max_new_tokens", "max_tokens", "num_beams", "num_inference_steps",
          "output_sample_rate", "pitch_filter_radius", "repetition_window", "seed", "semitone_shift", "speaker_id",
          "split_center_sec", "split_query_sec", "split_threshold_sec", "text_chunk_size", "text_top_k", "top_k",
          "voice_cache_slots"}},
        {{"string"},
         {"guidance_rescale", "language", "lyrics", "negative_prompt", "reference_language", "reference_text",
          "target_text"}},
        {{"bool"}, {"do_sample", "mem_saver", "return_timestamps"}},
        {{"path"}, {"pitch_path", "retrieval_index_path", "voice_model_path"}},
        {{"audio_path"}, {"source_audio", "target_voice"}},
        {{"float", "float_list"}, {"duration_sec", "duration_seconds"}},
    };
    SharedOptionTypeTable table;
    for (const Group& group : groups) {
        for (const std::string& name : group.names) {
            // emplace keeps an entry that already exists. A name repeated in a later group would
            // silently keep the types of the earlier one, so every name must stand in one group
            // only.
            table.emplace(name, group.types);
        }
    }
    return table;
}

}  // namespace

// The order inside a value list matters, the order of the presets does not. An enum default must
// be one of the listed values, so dropping a value breaks contracts that default to it; "q8_0"
// fits weight_type_full but not weight_type_conv.
const OptionPresetTable& option_presets() {
    static const OptionPresetTable table = {
        {"best_of_n_language", {"auto", "en", "ja"}},
        {"perf_mode_flash_attention", {"off", "flash_attention"}},
        {"text_chunk_mode_full", {"word_budget", "tag_aware", "japanese", "endline"}},
        {"weight_type_codec_q8", {"native", "f32", "f16", "q8_0"}},
        {"weight_type_conv", {"native", "f32", "f16"}},
        {"weight_type_full", {"native", "f32", "f16", "bf16", "q8_0"}},
    };
    return table;
}

const std::vector<std::string>& find_option_preset(std::string_view name) {
    const OptionPresetTable& table = option_presets();
    // The map is keyed and hashed by std::string, which a string_view does not convert to
    // implicitly, hence the temporary key.
    const auto found = table.find(std::string(name));
    if (found == table.end()) {
        throw std::runtime_error("unknown model spec option preset: " + std::string(name));
    }
    // The reference points into the static table, so it outlives the call and needs no copy.
    return found->second;
}

const SharedOptionTypeTable& shared_option_types() {
    // If building throws, the static stays uninitialised and the next call builds again.
    static const SharedOptionTypeTable table = build_shared_option_types();
    return table;
}

}  // namespace engine::model_spec
