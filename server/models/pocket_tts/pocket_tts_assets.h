// The host-side description of one PocketTTS model package: its resolved resources, the family
// configuration (from config.yaml, or the load language's defaults without one), the open weight
// source, five small FlowLM tensors read into host memory and the tokenizer vocabulary. Built once per
// model load and shared, read-only, by the loaded model, its sessions and their backend weights.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/assets/asset_registry.h"
#include "engine/assets/tensor_source.h"
#include "engine/model_spec/yaml_config.h"
#include "models/pocket_tts/sentencepiece_tokenizer.h"

namespace engine::models::pocket_tts {

inline constexpr const char* kFamily = "pocket_tts";
inline constexpr const char* kDefaultLanguage = "english";

// FlowLM tensors the host needs: the text embedding table, the begin-of-sequence latent, the optional
// begin-of-voice embedding, and the latent mean and deviation used to de-normalise generated latents.
struct FlowLMHostTensors {
    assets::HostTensor conditioner_embedding;  // [vocab, d_model]
    std::vector<float> bos_emb;
    std::optional<assets::HostTensor> bos_before_voice;
    std::vector<float> emb_mean;
    std::vector<float> emb_std;
};

// The flow network's residual block count of every published package (the "_24l" ones included, whose
// transformer alone is deeper), taken when no configuration names it.
inline constexpr int64_t kDefaultFlowDepth = 6;

// FlowLM dimensions taken by every FlowLM runtime. `flow_layers` is the flow network's residual block
// count: the configuration's "flow_lm.flow.depth" when it has one, else kDefaultFlowDepth.
struct FlowLMConfig {
    int64_t hidden_size = 0;
    int64_t num_heads = 0;
    int64_t intermediate_size = 0;
    int64_t latent_dim = 0;
    int64_t flow_dim = 0;
    int64_t num_layers = 0;
    int64_t flow_layers = 0;
    float norm_eps = 1e-5f;
    float flow_eps = 1e-6f;
};

struct PocketTTSAssets {
    assets::AssetRegistry registry{std::filesystem::path()};
    std::shared_ptr<assets::TensorSource> weights;
    std::filesystem::path weights_path;  // folder holding the weight file
    FlowLMHostTensors host_tensors;
    float default_temperature = 0.7f;
    int32_t sample_rate = 24000;
    float frame_rate = 12.5f;
    float planning_frame_rate = 12.5f;
    int64_t flow_num_layers = 6;
    int64_t flow_num_res_blocks = 6;
    int64_t flow_d_model = 1024;
    int64_t flow_num_heads = 16;
    int64_t flow_dim = 512;
    int64_t flow_intermediate_size = 4096;
    int64_t latent_dim = 32;
    int64_t mimi_num_layers = 2;
    int64_t mimi_d_model = 512;
    int64_t mimi_num_heads = 8;
    int64_t mimi_dim_feedforward = 2048;
    int64_t mimi_inner_dim = 32;
    int64_t mimi_outer_dim = 512;
    int64_t mimi_context = 250;
    int64_t seanet_dimension = 512;
    int64_t seanet_n_filters = 64;
    int64_t frame_stride = 16;
    bool pad_with_spaces_for_short_inputs = false;
    bool remove_semicolons = false;
    bool insert_bos_before_voice = true;
    std::optional<int32_t> recommended_frames_after_eos;
    SentencePieceVocabulary tokenizer_vocabulary;
    std::string language;
};

// Resolves `model_path` through the "pocket_tts" contract and builds the assets. Failures are
// exceptions; nothing is returned half-built.
std::shared_ptr<const PocketTTSAssets> load_pocket_tts_assets(const std::filesystem::path& model_path,
                                                              std::string language);
// The same from an already resolved registry (resources "weights", "tokenizer", optional "config").
std::shared_ptr<const PocketTTSAssets> build_pocket_tts_assets(assets::AssetRegistry registry, std::string language);

// The configuration part of the assets, from a parsed config.yaml or from the language's defaults.
// Throws "PocketTTS configuration needs a positive sample rate, frame rate and SEANet ratios" when the
// frame stride cannot be formed, and a one-line "PocketTTS configuration needs ..." naming the key for a
// value the model cannot take: a count below one (below zero for the frames after the end of speech), a
// head count that does not split its width into heads of an even width, a temperature that is not finite
// and positive, and a number that is not the key's whole text or a list or mapping in a number's place.
void apply_pocket_tts_config(const model_spec::YamlConfig& config, PocketTTSAssets& assets);
void apply_pocket_tts_language_defaults(const std::string& language, PocketTTSAssets& assets);

FlowLMConfig make_flow_lm_config(const PocketTTSAssets& assets);

}  // namespace engine::models::pocket_tts
