// PocketTTS weights on the CPU backend from the tiny synthetic package: optional layer scales, the
// storage types the quantized matmul type falls back from, configurations that disagree with the weights
// and store contexts that are too small.
#include <ggml-cpp.h>
#include <ggml-cpu.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/assets/safetensors_format.h"
#include "ggml-ext/int8_mul_mat.h"
#include "models/pocket_tts/pocket_tts_assets.h"
#include "models/pocket_tts/pocket_tts_backend_weights.h"
#include "test_support/temp_folder.h"
#include "test_support/thrown_message.h"

namespace engine::models::pocket_tts {
namespace {

using assets::TensorStorageType;
using engine::testing::thrown_message;

const std::filesystem::path kPackage = POCKET_TTS_TINY_PACKAGE;

class PocketTTSBackendWeightsTest : public ::testing::Test {
protected:
    std::shared_ptr<PocketTTSBackendWeights> load(const BackendWeightTypes& types,
                                                  const BackendWeightContexts& contexts = {}) {
        return load_pocket_tts_backend_weights(*assets_, backend_.get(), runtime::BackendKind::cpu, types, contexts);
    }

    // The message of loading the package with the line `stored` of its configuration replaced by `edited`.
    std::string load_message_with(const std::string& stored, const std::string& edited) {
        std::ifstream config_file(kPackage / "languages" / "english" / "config.yaml");
        std::string config((std::istreambuf_iterator<char>(config_file)), std::istreambuf_iterator<char>());
        const size_t at = config.find(stored);
        if (at == std::string::npos) {
            return "the package's configuration has no line " + stored;
        }
        config.replace(at, stored.size(), edited);
        const engine::testing::TempFolder folder;
        std::filesystem::copy(kPackage, folder.path(), std::filesystem::copy_options::recursive);
        engine::testing::write_file(folder.path() / "languages" / "english" / "config.yaml", config);
        const auto assets = load_pocket_tts_assets(folder.path(), "english");
        return thrown_message(
            [&] { load_pocket_tts_backend_weights(*assets, backend_.get(), runtime::BackendKind::cpu, {}, {}); });
    }

    // The message of loading the package with its stored tensor `name` cut to its first `count` values.
    std::string load_message_with_cut(const std::string& name, int64_t count) {
        const engine::testing::TempFolder folder;
        std::filesystem::copy(kPackage, folder.path(), std::filesystem::copy_options::recursive);
        std::vector<assets::RawTensor> tensors;
        for (const assets::TensorInfo& info : assets_->weights->list()) {
            tensors.push_back(assets_->weights->load(info.name));
        }
        for (assets::RawTensor& tensor : tensors) {
            if (tensor.info.name == name) {
                const size_t value_bytes = tensor.bytes.size() / static_cast<size_t>(tensor.info.shape.back());
                tensor.info.shape = {count};
                tensor.bytes.resize(value_bytes * static_cast<size_t>(count));
            }
        }
        assets::write_safetensors(folder.path() / "languages" / "english" / "model.safetensors", tensors);
        const auto assets = load_pocket_tts_assets(folder.path(), "english");
        return thrown_message(
            [&] { load_pocket_tts_backend_weights(*assets, backend_.get(), runtime::BackendKind::cpu, {}, {}); });
    }

    std::shared_ptr<const PocketTTSAssets> assets_ = load_pocket_tts_assets(kPackage, "english");
    ggml_backend_ptr backend_{ggml_backend_cpu_init()};
};

// The package's FlowLM layers carry no layer scales (as published) while its Mimi layers do: both load,
// each with exactly what the file holds.
TEST_F(PocketTTSBackendWeightsTest, LayerScalesAreOptional) {
    const auto weights = load({});
    ASSERT_EQ(weights->flow_lm.layers.size(), 2u);
    for (const auto& layer : weights->flow_lm.layers) {
        EXPECT_FALSE(layer.layer_scale_1.has_value());
        EXPECT_FALSE(layer.layer_scale_2.has_value());
    }
    ASSERT_FALSE(weights->mimi_decoder.transformer.empty());
    EXPECT_TRUE(weights->mimi_decoder.transformer[0].layer_scale_1.has_value());
    EXPECT_TRUE(weights->mimi_decoder.transformer[0].layer_scale_2.has_value());
}

// q8_0 needs rows of whole 32-value blocks: the tiny package's latent-wide projections (8 columns) stay
// f32 while the 64-column FlowLM matrices and the 32-column Mimi attention are quantized; biases and
// norms stay f32 whatever the matmul type.
TEST_F(PocketTTSBackendWeightsTest, QuantizedMatmulsFallBackToF32ForShortRows) {
    const auto weights = load({TensorStorageType::q8_0, TensorStorageType::native});
    const auto& flow = weights->flow_lm;
    // Where this CPU has the int8 product, q8_0 matrices are held repacked for it.
    const ggml_type q8_0 = ggml_ext::int8_mul_mat_supported() ? GGML_TYPE_I8 : GGML_TYPE_Q8_0;
    const struct {
        const char* name;
        const modules::LogicalTensor& tensor;
        ggml_type type;
    } cases[] = {
        {"input_linear [64, 8]", flow.input_linear.weight, GGML_TYPE_F32},
        {"attention in-projection [192, 64]", flow.layers[0].self_attn_in_proj, q8_0},
        {"feed-forward linear2 [64, 128]", flow.layers[1].linear2.weight, q8_0},
        {"end-of-speech head [1, 64]", flow.out_eos.weight, q8_0},
        {"end-of-speech bias", *flow.out_eos.bias, GGML_TYPE_F32},
        {"layer norm", *flow.layers[0].norm1.weight, GGML_TYPE_F32},
        {"Mimi decoder attention [96, 32]", weights->mimi_decoder.transformer[0].self_attn_in_proj, q8_0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.tensor.tensor->type, c.type) << c.name;
    }
}

// A configuration that counts fewer layers or flow blocks than the weights hold is refused at load, where
// the network would otherwise run cut short and speak wrong audio with every request.
TEST_F(PocketTTSBackendWeightsTest, WeightsDeeperThanTheConfigurationAreRefused) {
    const struct {
        const char* stored;  // the package's line, in the indentation of its section
        const char* shallower;
        const char* refused;
    } cases[] = {
        {"    num_layers: 2\n    hidden_scale", "    num_layers: 1\n    hidden_scale", "flow_lm.transformer.layers.1."},
        {"    depth: 2", "    depth: 1", "flow_lm.flow_net.res_blocks.1."},
        // The encoder is declared before the decoder; both take this count.
        {"    num_layers: 2\n    dim_feedforward", "    num_layers: 1\n    dim_feedforward",
         "mimi.encoder_transformer.transformer.layers.1."},
    };
    for (const auto& c : cases) {
        const std::string message = load_message_with(c.stored, c.shallower);
        EXPECT_TRUE(
            message.starts_with(std::string("the weights hold more layers than the configuration's 1: ") + c.refused))
            << message;
    }
}

// A configuration whose dimensions disagree with the stored tensors is refused at load, naming the first
// tensor that disagrees, where the package loaded and then failed every request that read it (the encoder
// ones only when a voice was cloned).
TEST_F(PocketTTSBackendWeightsTest, WeightsOfAnotherShapeThanTheConfigurationsAreRefused) {
    const struct {
        const char* stored;  // the package's line, in the indentation of its section
        const char* edited;
        const char* refused;
    } cases[] = {
        {"    hidden_scale: 2", "    hidden_scale: 3",
         "flow_lm.transformer.layers.0.linear1.weight has shape [128, 64] but the configuration needs [192, 64]"},
        {"    dim: 32", "    dim: 16",
         "flow_lm.flow_net.time_embed.0.mlp.0.weight has shape [32, 256] but the configuration needs [16, 256]"},
        // The speaker projection reads the encoder's output, inner_dim values a frame.
        {"  inner_dim: 8", "  inner_dim: 16",
         "flow_lm.speaker_proj_weight has shape [64, 8] but the configuration needs [64, 16]"},
        {"    n_filters: 8", "    n_filters: 16",
         "mimi.encoder.model.0.conv.weight has shape [8, 1, 7] but the configuration needs [16, 1, 7]"},
        // The encoder's transformer is as wide as the SEANet dimension; the decoder's takes d_model.
        {"    d_model: 32", "    d_model: 64",
         "mimi.decoder_transformer.transformer.layers.0.norm1.weight has shape [32] but the configuration needs "
         "[64]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(load_message_with(c.stored, c.edited), std::string("the weight ") + c.refused);
    }
}

// The latent statistics give the decoder its channel count and are read one value a channel: a file whose
// statistics are shorter than the latents loaded and was read past their end at every request.
TEST_F(PocketTTSBackendWeightsTest, LatentStatisticsOfAnotherLengthAreRefused) {
    for (const char* name : {"flow_lm.emb_mean", "flow_lm.emb_std", "flow_lm.bos_emb"}) {
        EXPECT_EQ(load_message_with_cut(name, 7),
                  std::string("the weight ") + name + " has shape [7] but the configuration needs [8]");
    }
}

TEST_F(PocketTTSBackendWeightsTest, EmptyContextsFailAtTheirStore) {
    const struct {
        BackendWeightContexts contexts;
        const char* message;
    } cases[] = {
        {{0, 1ull << 20, 1ull << 20}, "PocketTTS.flow_lm.weights context bytes must be non-zero"},
        {{64ull << 20, 0, 1ull << 20}, "PocketTTS.mimi_encoder.weights context bytes must be non-zero"},
        {{64ull << 20, 64ull << 20, 0}, "PocketTTS.mimi_decoder.weights context bytes must be non-zero"},
        {{64ull << 20, 16, 64ull << 20}, "failed to create PocketTTS.mimi_encoder.weights weight tensor"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(thrown_message([&] { load({}, c.contexts); }), c.message);
    }
}

}  // namespace
}  // namespace engine::models::pocket_tts
