// Reading and checking a SenseVoice-Small model's GGUF metadata. Every key is type-checked before
// it is read: ggml's typed getters abort the process on a type mismatch, and a model file is outside
// input.
#include "models/sense_asr/sense_asr_assets.h"

#include <array>
#include <stdexcept>
#include <utility>

#include <ggml-cpp.h>
#include <gguf.h>

#include "engine/model_spec/model_resources.h"

namespace engine::community_models::sense_asr {
namespace {

// Looked up by name only; shapes and element types are not examined by this check.
constexpr std::array<const char*, 8> kRequiredTensors{
    kEmbedTensor,
    "encoder.encoders0.0.self_attn.linear_q_k_v.weight",
    "encoder.encoders.0.self_attn.linear_q_k_v.weight",
    kAfterNormWeight,
    "encoder.tp_encoders.0.self_attn.linear_q_k_v.weight",
    kTpNormWeight,
    "ctc.ctc_lo.weight",
    "ctc.ctc_lo.bias",
};

// Being noreturn, it lets the readers place their typed getter right after the type test, with no
// path that reaches the getter on a mismatch.
[[noreturn]] void fail_key_type(const char* key, const char* expected) {
    throw std::runtime_error(std::string("SenseVoice GGUF metadata key ") + key + " must be " + expected);
}

// An absent key leaves `value` as it was, so the caller's default stands. The widening to int64
// keeps the full uint32 range, and the result is never negative.
void read_u32(const gguf_context* gguf, const char* key, int64_t& value) {
    const int64_t id = gguf_find_key(gguf, key);
    if (id < 0) {
        return;
    }
    if (gguf_get_kv_type(gguf, id) != GGUF_TYPE_UINT32) {
        fail_key_type(key, "a uint32");
    }
    value = static_cast<int64_t>(gguf_get_val_u32(gguf, id));
}

// An absent key and an empty string look the same to the caller. The text is copied into the
// result, so it outlives the GGUF context.
std::string read_string(const gguf_context* gguf, const char* key) {
    const int64_t id = gguf_find_key(gguf, key);
    if (id < 0) {
        return {};
    }
    if (gguf_get_kv_type(gguf, id) != GGUF_TYPE_STRING) {
        fail_key_type(key, "a string");
    }
    return gguf_get_val_str(gguf, id);
}

// An absent key keeps the tokens already in the vector, while a present but empty array replaces
// them with none.
void read_query_tokens(const gguf_context* gguf, std::vector<int32_t>& tokens) {
    const char* key = "sv.query_tokens";
    const int64_t id = gguf_find_key(gguf, key);
    if (id < 0) {
        return;
    }
    // The order of the tests matters: the array getters run only once the value is known to be an
    // array. The element type of an empty array is not looked at.
    if (gguf_get_kv_type(gguf, id) != GGUF_TYPE_ARRAY ||
        (gguf_get_arr_n(gguf, id) > 0 && gguf_get_arr_type(gguf, id) != GGUF_TYPE_INT32 &&
         gguf_get_arr_type(gguf, id) != GGUF_TYPE_UINT32)) {
        fail_key_type(key, "an array of 32-bit integers");
    }
    const size_t count = gguf_get_arr_n(gguf, id);
    tokens.assign(count, 0);
    if (count > 0) {
        // Both accepted element types are 32 bits wide, so unsigned elements can be read through a
        // signed pointer; values below 2^31 come out unchanged.
        const auto* data = static_cast<const int32_t*>(gguf_get_arr_data(gguf, id));
        tokens.assign(data, data + count);
    }
}

// An absent key leaves the vocabulary empty, which build_sense_asr_assets accepts and
// load_sense_asr_assets refuses. Pieces are appended in array order, because a piece's position is
// its token id.
void read_vocab(const gguf_context* gguf, std::vector<std::string>& vocab) {
    const char* key = "sv.vocab";
    const int64_t id = gguf_find_key(gguf, key);
    if (id < 0) {
        return;
    }
    if (gguf_get_kv_type(gguf, id) != GGUF_TYPE_ARRAY ||
        (gguf_get_arr_n(gguf, id) > 0 && gguf_get_arr_type(gguf, id) != GGUF_TYPE_STRING)) {
        fail_key_type(key, "an array of strings");
    }
    const size_t count = gguf_get_arr_n(gguf, id);
    vocab.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        vocab.emplace_back(gguf_get_arr_str(gguf, id, i));
    }
}

// Exact equality on each field, with no range of supported sizes. The positional capacity is left
// out because it is set from a constant and not read from the file.
bool matches_published_architecture(const SenseVoiceEncoderConfig& e) {
    return e.input_size == kInputSize && e.output_size == kOutputSize && e.attention_heads == kAttentionHeads &&
           e.linear_units == kLinearUnits && e.num_blocks == kNumBlocks && e.tp_blocks == kTpBlocks &&
           e.kernel_size == kKernelSize && e.vocab_size == kVocabSize && e.blank_id == kBlankId;
}

}  // namespace

std::shared_ptr<const SenseAsrAssets> load_sense_asr_assets(const std::filesystem::path& model_path) {
    std::shared_ptr<const SenseAsrAssets> assets =
        build_sense_asr_assets(model_spec::load_model_assets(model_path, std::string(kFamily)));
    // Tested after the build, so a model with the wrong architecture or a missing tensor is
    // reported as that first.
    if (assets->config.vocab.empty()) {
        throw std::runtime_error("SenseVoice-Small GGUF has no vocabulary (sv.vocab)");
    }
    return assets;
}

// Takes over the registry and fills a private object that is returned only after the last check; a
// failure on the way throws and discards it.
std::shared_ptr<const SenseAsrAssets> build_sense_asr_assets(assets::AssetRegistry registry) {
    auto built = std::make_shared<SenseAsrAssets>();
    built->registry = std::move(registry);
    std::shared_ptr<assets::TensorSource> weights = built->registry.tensor_source("weights");
    if (!weights) {
        throw std::runtime_error("SenseVoice-Small is missing its GGUF weights");
    }

    // The file is opened a second time just for its metadata. With no_alloc set and no ggml
    // context asked for, the tensor data is not loaded. The smart pointer frees the GGUF context
    // on each way out, including the exceptions below.
    const std::filesystem::path& path = weights->path();
    gguf_init_params params{};
    params.no_alloc = true;
    params.ctx = nullptr;
    const gguf_context_ptr gguf(gguf_init_from_file(path.string().c_str(), params));
    if (!gguf) {
        throw std::runtime_error("SenseVoice failed to open GGUF metadata at " + path.string());
    }

    // Starts from the header's defaults, so a key missing from the file counts as the published
    // value and passes the architecture check.
    SenseAsrConfig config;
    config.architecture = read_string(gguf.get(), "general.architecture");
    if (config.architecture.empty()) {
        config.architecture = std::string(kDefaultArchitecture);
    }
    SenseVoiceEncoderConfig& encoder = config.encoder;
    read_u32(gguf.get(), "sv.input_size", encoder.input_size);
    read_u32(gguf.get(), "sv.output_size", encoder.output_size);
    read_u32(gguf.get(), "sv.attention_heads", encoder.attention_heads);
    read_u32(gguf.get(), "sv.num_blocks", encoder.num_blocks);
    read_u32(gguf.get(), "sv.tp_blocks", encoder.tp_blocks);
    read_u32(gguf.get(), "sv.kernel_size", encoder.kernel_size);
    read_u32(gguf.get(), "sv.vocab_size", encoder.vocab_size);
    read_u32(gguf.get(), "sv.blank_id", encoder.blank_id);
    // Not read from the file but derived, so it has to follow the output_size read: 512 gives
    // 2048. The architecture check then compares the derived number.
    encoder.linear_units = 4 * encoder.output_size;
    encoder.positional_capacity = kPositionalCapacity;
    read_query_tokens(gguf.get(), config.query_tokens);
    read_vocab(gguf.get(), config.vocab);

    if (!matches_published_architecture(encoder)) {
        throw std::runtime_error(
            "SenseVoice-Small GGUF config does not match the published architecture: 560-wide ReLU SAN-M encoder "
            "required");
    }
    // An empty vocabulary is let through here. Otherwise the sizes must agree, or a token id could
    // index past the last piece.
    if (!config.vocab.empty() && static_cast<int64_t>(config.vocab.size()) != encoder.vocab_size) {
        throw std::runtime_error("SenseVoice-Small GGUF vocab size does not match sv.vocab_size");
    }
    for (const char* name : kRequiredTensors) {
        if (!weights->has(name)) {
            throw std::runtime_error(std::string("SenseVoice-Small is missing required tensor: ") + name);
        }
    }

    // The moves come last because the checks above still use both objects, and `path` refers into
    // the weights.
    built->config = std::move(config);
    built->weights = std::move(weights);
    return built;
}

}  // namespace engine::community_models::sense_asr
