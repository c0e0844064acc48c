#include "models/pocket_tts/pocket_tts_assets.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "engine/core/number_parsing.h"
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

// The text the configuration gives `key`, or none when it gives nothing. The flattening files a list under
// the key itself and a mapping's values under "key.": either in the place of a value is refused with
// `refusal`, as the getters would find no value there and take a default or call the key missing.
std::optional<std::string> scalar_text_of(const model_spec::YamlConfig& config, const std::string& key,
                                          const std::string& refusal) {
    const std::string below = key + ".";
    const auto holds_below = [&](const auto& entries) {
        return std::any_of(entries.begin(), entries.end(),
                           [&](const auto& entry) { return entry.first.starts_with(below); });
    };
    if (config.lists.contains(key) || holds_below(config.scalars) || holds_below(config.lists)) {
        throw std::runtime_error(refusal);
    }
    const auto found = config.scalars.find(key);
    if (found == config.scalars.end()) {
        return std::nullopt;
    }
    return found->second;
}

// The whole text must be the number: the plain conversions stop at the first character that cannot
// continue it and read "2.5" and "1e30" as 2 and 1 (one attention head instead of none asked for).
template <class Number>
Number whole_text_number(const std::string& text, Number (*parse_prefix)(std::string_view, std::size_t*),
                         const std::string& refusal) {
    std::size_t consumed = 0;
    Number value{};
    try {
        value = parse_prefix(text, &consumed);
    } catch (const std::logic_error&) {  // no number at all, or one beyond the type's range
        throw std::runtime_error(refusal);
    }
    if (consumed != text.size()) {
        throw std::runtime_error(refusal);
    }
    return value;
}

int32_t whole_number_of(const std::string& text, const std::string& refusal) {
    return whole_text_number(text, core::parse_stoi_prefix, refusal);
}

float finite_number_of(const std::string& text, const std::string& refusal) {
    return whole_text_number(text, core::parse_stof_prefix, refusal);
}

// A whole number of at least `minimum` when the configuration gives `key` one; anything else there is
// refused with `refusal`.
std::optional<int32_t> find_int_at_least(const model_spec::YamlConfig& config, const std::string& key, int32_t minimum,
                                         const std::string& refusal) {
    const std::optional<std::string> text = scalar_text_of(config, key, refusal);
    if (!text) {
        return std::nullopt;
    }
    const int32_t value = whole_number_of(*text, refusal);
    if (value < minimum) {
        throw std::runtime_error(refusal);
    }
    return value;
}

// A key the configuration must give: absent, the configuration's own "Missing yaml scalar key: " + key.
int32_t required_int(const model_spec::YamlConfig& config, const std::string& key, std::optional<int32_t> value) {
    return value ? *value : config.get_int(key);
}

// A layer count or width below one loads no layers at all, or rows of no values, and each request then
// fails on a size of its own; a count that no tensor carries (the attention window, the sample rate)
// would be taken as it is.
int32_t positive_int_of(const model_spec::YamlConfig& config, const std::string& key) {
    return required_int(config, key,
                        find_int_at_least(config, key, 1, "PocketTTS configuration needs a positive " + key));
}

// The heads split the transformer's width evenly: the attention divides by their count, so a count of zero
// would end the process at the first request rather than refuse the package. The rotary embedding turns
// each head's values in pairs, so a head of odd width failed every request.
int32_t attention_heads_of(const model_spec::YamlConfig& config, const std::string& transformer,
                           const std::string& width_key, int32_t width) {
    const std::string key = transformer + ".num_heads";
    const std::string refusal = "PocketTTS configuration needs " + key + " to be positive and divide " + width_key;
    const int32_t heads = required_int(config, key, find_int_at_least(config, key, 1, refusal));
    if (width % heads != 0) {
        throw std::runtime_error(refusal);
    }
    if ((width / heads) % 2 != 0) {
        throw std::runtime_error("PocketTTS configuration needs " + key + " to split " + width_key +
                                 " into heads of an even width");
    }
    return heads;
}

// The flow network's noise has the temperature as its variance: none, a negative one or NaN fails every
// request that keeps the default, and an infinite one answers noise.
float default_temperature_of(const model_spec::YamlConfig& config) {
    const std::string refusal = "PocketTTS configuration needs a finite positive default_temperature";
    const std::optional<std::string> text = scalar_text_of(config, "default_temperature", refusal);
    if (!text) {
        return 0.7f;
    }
    const float temperature = finite_number_of(*text, refusal);
    if (!(temperature > 0.0f) || !std::isfinite(temperature)) {
        throw std::runtime_error(refusal);
    }
    return temperature;
}

// Zero, negative, NaN and infinite rates are refused with the frame stride they cannot form.
float frame_rate_of(const model_spec::YamlConfig& config) {
    const std::string key = "mimi.frame_rate";
    const std::optional<std::string> text =
        scalar_text_of(config, key, "PocketTTS configuration needs a positive " + key);
    return text ? finite_number_of(*text, "PocketTTS configuration needs a positive " + key) : config.get_float(key);
}

std::vector<int32_t> seanet_ratios_of(const model_spec::YamlConfig& config) {
    std::vector<int32_t> ratios;
    for (const std::string& item : config.list("mimi.seanet.ratios")) {
        ratios.push_back(whole_number_of(
            item, "PocketTTS configuration needs a positive sample rate, frame rate and SEANet ratios"));
    }
    return ratios;
}

// A list or a mapping in the place of a flag would read as its absence.
bool flag_of(const model_spec::YamlConfig& config, const std::string& key, bool default_value) {
    scalar_text_of(config, key, "yaml boolean key has invalid value: " + key);
    return config.get_bool(key, default_value);
}

}  // namespace

void apply_pocket_tts_config(const model_spec::YamlConfig& config, PocketTTSAssets& assets) {
    assets.default_temperature = default_temperature_of(config);
    assets.pad_with_spaces_for_short_inputs = flag_of(config, "pad_with_spaces_for_short_inputs", false);
    assets.remove_semicolons = flag_of(config, "remove_semicolons", false);
    assets.insert_bos_before_voice = flag_of(config, "flow_lm.insert_bos_before_voice", false);
    assets.recommended_frames_after_eos =
        find_int_at_least(config, "model_recommended_frames_after_eos", 0,
                          "PocketTTS configuration needs a non-negative model_recommended_frames_after_eos");
    assets.sample_rate = positive_int_of(config, "mimi.sample_rate");
    assets.frame_rate = frame_rate_of(config);
    assets.planning_frame_rate = assets.frame_rate;
    assets.flow_num_layers = positive_int_of(config, "flow_lm.transformer.num_layers");
    assets.flow_d_model = positive_int_of(config, "flow_lm.transformer.d_model");
    assets.flow_num_heads = attention_heads_of(config, "flow_lm.transformer", "flow_lm.transformer.d_model",
                                               static_cast<int32_t>(assets.flow_d_model));
    assets.flow_dim = positive_int_of(config, "flow_lm.flow.dim");
    // Published packages whose transformer is deeper than the flow network name its depth here; every
    // published package has a flow network of kDefaultFlowDepth blocks, whatever its transformer's depth.
    assets.flow_num_res_blocks = find_int_at_least(config, "flow_lm.flow.depth", 1,
                                                   "PocketTTS configuration needs a positive flow_lm.flow.depth")
                                     .value_or(kDefaultFlowDepth);
    const int32_t hidden_scale = positive_int_of(config, "flow_lm.transformer.hidden_scale");
    assets.flow_intermediate_size =
        static_cast<int32_t>(static_cast<uint32_t>(hidden_scale) * static_cast<uint32_t>(assets.flow_d_model));
    assets.latent_dim = positive_int_of(config, "mimi.quantizer.dimension");
    assets.mimi_num_layers = positive_int_of(config, "mimi.transformer.num_layers");
    assets.mimi_d_model = positive_int_of(config, "mimi.transformer.d_model");
    assets.mimi_num_heads = attention_heads_of(config, "mimi.transformer", "mimi.transformer.d_model",
                                               static_cast<int32_t>(assets.mimi_d_model));
    assets.mimi_dim_feedforward = positive_int_of(config, "mimi.transformer.dim_feedforward");
    assets.mimi_inner_dim = positive_int_of(config, "mimi.inner_dim");
    assets.mimi_outer_dim = positive_int_of(config, "mimi.outer_dim");
    // The encoder attends over this many frames: a window below one masks every frame from every query.
    assets.mimi_context = positive_int_of(config, "mimi.transformer.context");
    assets.seanet_dimension = positive_int_of(config, "mimi.seanet.dimension");
    // The encoder's transformer is as wide as the SEANet dimension and has the same heads.
    attention_heads_of(config, "mimi.transformer", "mimi.seanet.dimension",
                       static_cast<int32_t>(assets.seanet_dimension));
    assets.seanet_n_filters = positive_int_of(config, "mimi.seanet.n_filters");
    assets.frame_stride = frame_stride_of(assets.sample_rate, seanet_ratios_of(config), assets.frame_rate);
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
