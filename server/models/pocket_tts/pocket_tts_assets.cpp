#include "models/pocket_tts/pocket_tts_assets.h"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "engine/model_spec/model_resources.h"

namespace engine::models::pocket_tts {
namespace {

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// sample_rate / (product of the SEANet ratios) / frame_rate, rounded half away from zero. Zero or
// negative inputs would divide by zero or give a meaningless stride, so they are refused here.
int64_t frame_stride_of(int32_t sample_rate, const std::vector<int32_t>& ratios, float frame_rate) {
    int32_t product = 1;
    bool ratios_positive = !ratios.empty();
    for (int32_t ratio : ratios) {
        ratios_positive = ratios_positive && ratio > 0;
        product = static_cast<int32_t>(static_cast<uint32_t>(product) * static_cast<uint32_t>(ratio));
    }
    if (sample_rate <= 0 || !ratios_positive || product <= 0 || !(frame_rate > 0.0f) || !std::isfinite(frame_rate)) {
        throw std::runtime_error("PocketTTS configuration needs a positive sample rate, frame rate and SEANet ratios");
    }
    const double stride = std::round(static_cast<double>(sample_rate) / product / static_cast<double>(frame_rate));
    if (stride < 1.0) {
        throw std::runtime_error("PocketTTS configuration needs a positive sample rate, frame rate and SEANet ratios");
    }
    // A tiny frame rate gives a stride past any integer (and any decoder's weights): it is refused before
    // the conversion, which would leave a meaningless negative stride.
    constexpr double kMaxStride = 2147483647.0;
    if (stride > kMaxStride) {
        throw std::runtime_error(
            "PocketTTS configuration's sample rate, frame rate and SEANet ratios give a frame "
            "stride of more than 2147483647 samples");
    }
    return static_cast<int64_t>(stride);
}

// The heads split d_model evenly: the attention divides by their count, so a count of zero would end
// the process at the first request rather than refuse the package.
int32_t attention_heads_of(const model_spec::YamlConfig& config, const std::string& transformer, int32_t d_model) {
    const int32_t heads = config.get_int(transformer + ".num_heads");
    if (heads < 1 || d_model % heads != 0) {
        throw std::runtime_error("PocketTTS configuration needs " + transformer +
                                 ".num_heads to be positive and divide " + transformer + ".d_model");
    }
    return heads;
}

// A layer count or width below one loads no layers at all, or rows of no values, and each request then
// fails on a size of its own.
int32_t positive_int_of(const model_spec::YamlConfig& config, const std::string& key) {
    const int32_t value = config.get_int(key);
    if (value < 1) {
        throw std::runtime_error("PocketTTS configuration needs a positive " + key);
    }
    return value;
}

}  // namespace

void apply_pocket_tts_config(const model_spec::YamlConfig& config, PocketTTSAssets& assets) {
    assets.default_temperature = config.find_float("default_temperature").value_or(0.7f);
    assets.pad_with_spaces_for_short_inputs = config.get_bool("pad_with_spaces_for_short_inputs", false);
    assets.remove_semicolons = config.get_bool("remove_semicolons", false);
    assets.insert_bos_before_voice = config.get_bool("flow_lm.insert_bos_before_voice", false);
    assets.recommended_frames_after_eos = config.find_int("model_recommended_frames_after_eos");
    assets.sample_rate = config.get_int("mimi.sample_rate");
    assets.frame_rate = config.get_float("mimi.frame_rate");
    assets.planning_frame_rate = assets.frame_rate;
    assets.flow_num_layers = positive_int_of(config, "flow_lm.transformer.num_layers");
    assets.flow_d_model = positive_int_of(config, "flow_lm.transformer.d_model");
    assets.flow_num_heads = attention_heads_of(config, "flow_lm.transformer", assets.flow_d_model);
    assets.flow_dim = config.get_int("flow_lm.flow.dim");
    // Published packages whose transformer is deeper than the flow network name its depth here; every
    // published package has a flow network of kDefaultFlowDepth blocks, whatever its transformer's depth.
    assets.flow_num_res_blocks = config.find_int("flow_lm.flow.depth").value_or(kDefaultFlowDepth);
    const int32_t hidden_scale = config.get_int("flow_lm.transformer.hidden_scale");
    assets.flow_intermediate_size = static_cast<int32_t>(static_cast<uint32_t>(hidden_scale) *
                                                         static_cast<uint32_t>(assets.flow_d_model));
    assets.latent_dim = config.get_int("mimi.quantizer.dimension");
    assets.mimi_num_layers = positive_int_of(config, "mimi.transformer.num_layers");
    assets.mimi_d_model = positive_int_of(config, "mimi.transformer.d_model");
    assets.mimi_num_heads = attention_heads_of(config, "mimi.transformer", assets.mimi_d_model);
    assets.mimi_dim_feedforward = config.get_int("mimi.transformer.dim_feedforward");
    assets.mimi_inner_dim = config.get_int("mimi.inner_dim");
    assets.mimi_outer_dim = config.get_int("mimi.outer_dim");
    assets.mimi_context = config.get_int("mimi.transformer.context");
    assets.seanet_dimension = config.get_int("mimi.seanet.dimension");
    assets.seanet_n_filters = config.get_int("mimi.seanet.n_filters");
    assets.frame_stride = frame_stride_of(assets.sample_rate, config.get_int_list("mimi.seanet.ratios"),
                                          assets.frame_rate);
}

void apply_pocket_tts_language_defaults(const std::string& language, PocketTTSAssets& assets) {
    const bool january = language == "english_2026-01";
    const bool french_24l = contains(language, "french_24l");
    assets.default_temperature = (language == "english" || language == "english_2026-04") ? 0.3f : 0.7f;
    assets.pad_with_spaces_for_short_inputs = january;
    assets.remove_semicolons = french_24l;
    assets.insert_bos_before_voice = !january;
    assets.recommended_frames_after_eos = french_24l ? std::optional<int32_t>(8) : std::nullopt;
    assets.sample_rate = 24000;
    assets.frame_rate = 12.5f;
    assets.planning_frame_rate = 12.5f;
    assets.flow_num_layers = contains(language, "_24l") ? 24 : 6;
    assets.flow_num_res_blocks = kDefaultFlowDepth;
    assets.flow_d_model = 1024;
    assets.flow_num_heads = 16;
    assets.flow_dim = 512;
    assets.flow_intermediate_size = 4096;
    assets.latent_dim = 32;
    assets.mimi_num_layers = 2;
    assets.mimi_d_model = 512;
    assets.mimi_num_heads = 8;
    assets.mimi_dim_feedforward = 2048;
    assets.mimi_inner_dim = january ? 512 : 32;
    assets.mimi_outer_dim = 512;
    assets.mimi_context = 250;
    assets.seanet_dimension = 512;
    assets.seanet_n_filters = 64;
    assets.frame_stride = 16;
}

std::shared_ptr<const PocketTTSAssets> build_pocket_tts_assets(assets::AssetRegistry registry, std::string language) {
    auto built = std::make_shared<PocketTTSAssets>();
    built->registry = std::move(registry);
    if (built->registry.has_file("config")) {
        apply_pocket_tts_config(built->registry.read_yaml("config"), *built);
    } else {
        apply_pocket_tts_language_defaults(language, *built);
    }
    built->weights = built->registry.tensor_source("weights");
    built->weights_path = built->weights->path().parent_path();
    assets::TensorSource& source = *built->weights;
    FlowLMHostTensors& host = built->host_tensors;
    host.conditioner_embedding = source.read_host_tensor("flow_lm.conditioner.embed.weight");
    host.bos_emb = source.read_f32("flow_lm.bos_emb", std::nullopt);
    host.bos_before_voice = source.try_read_host_tensor("flow_lm.bos_before_voice");
    host.emb_mean = source.read_f32("flow_lm.emb_mean", std::nullopt);
    host.emb_std = source.read_f32("flow_lm.emb_std", std::nullopt);
    built->tokenizer_vocabulary = load_sentencepiece_vocabulary(built->registry.file_path("tokenizer"));
    built->language = std::move(language);
    return built;
}

std::shared_ptr<const PocketTTSAssets> load_pocket_tts_assets(const std::filesystem::path& model_path,
                                                              std::string language) {
    return build_pocket_tts_assets(model_spec::load_model_assets(model_path, kFamily), std::move(language));
}

FlowLMConfig make_flow_lm_config(const PocketTTSAssets& assets) {
    FlowLMConfig config;
    config.hidden_size = assets.flow_d_model;
    config.num_heads = assets.flow_num_heads;
    config.intermediate_size = assets.flow_intermediate_size;
    config.latent_dim = assets.latent_dim;
    config.flow_dim = assets.flow_dim;
    config.num_layers = assets.flow_num_layers;
    config.flow_layers = assets.flow_num_res_blocks;
    return config;
}

}  // namespace engine::models::pocket_tts
