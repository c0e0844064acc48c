// PocketTTS weights on the CPU backend from the tiny synthetic package: optional layer scales, the
// storage types the quantized matmul type falls back from, and store contexts that are too small.
#include <ggml-cpp.h>
#include <ggml-cpu.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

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
    const std::filesystem::path language = kPackage / "languages" / "english";
    std::ifstream config_file(language / "config.yaml");
    const std::string config((std::istreambuf_iterator<char>(config_file)), std::istreambuf_iterator<char>());
    for (const auto& c : cases) {
        const engine::testing::TempFolder folder;
        std::filesystem::copy(kPackage, folder.path(), std::filesystem::copy_options::recursive);
        std::string edited = config;
        const size_t at = edited.find(c.stored);
        ASSERT_NE(at, std::string::npos) << c.stored;
        edited.replace(at, std::string(c.stored).size(), c.shallower);
        engine::testing::write_file(folder.path() / "languages" / "english" / "config.yaml", edited);
        const auto shallower = load_pocket_tts_assets(folder.path(), "english");
        const std::string message = thrown_message([&] {
            load_pocket_tts_backend_weights(*shallower, backend_.get(), runtime::BackendKind::cpu, {}, {});
        });
        EXPECT_TRUE(message.starts_with(std::string("the weights hold more layers than the configuration's 1: ") +
                                        c.refused))
            << message;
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
