// Reading and checking a SenseVoice GGUF's metadata, on tiny GGUF files made here: only the
// presence of tensors is checked when assets are built, so one-value tensors stand in for weights.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <ggml-cpp.h>
#include <ggml.h>
#include <gguf.h>
#include <gtest/gtest.h>

#include "models/sense_asr/sense_asr_assets.h"

namespace sa = engine::community_models::sense_asr;
namespace fs = std::filesystem;

namespace {

// Each test writes a small weight file into its own temporary folder, registers it under the id
// "weights" or loads it by path, and then compares the resulting configuration or the exact
// exception text. The tensor names listed here are the base that the GGUF cases share, and a
// metadata callback adds the keys under test. Failures are turned into strings, so accepted and
// refused files can be checked with the same comparison.
const std::vector<std::string> kRequired{
    "embed.weight",
    "encoder.encoders0.0.self_attn.linear_q_k_v.weight",
    "encoder.encoders.0.self_attn.linear_q_k_v.weight",
    "encoder.after_norm.weight",
    "encoder.tp_encoders.0.self_attn.linear_q_k_v.weight",
    "encoder.tp_norm.weight",
    "ctc.ctc_lo.weight",
    "ctc.ctc_lo.bias",
};

// Owns the temporary folder and the helpers that go from tensor names to a file and from a file to
// assets or an error text.
class SenseAsrAssetsTest : public testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep tests that run in parallel processes from sharing
        // a folder, which TearDown of one would delete under the other.
        dir_ = fs::temp_directory_path() / ("sense_asr_assets_" + std::to_string(::getpid()) + "_" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A GGUF holding the named one-value tensors and whatever `metadata` sets.
    fs::path write_gguf(const std::vector<std::string>& tensors, const std::function<void(gguf_context*)>& metadata) {
        // The name is fixed, so a second call in the same test overwrites the first file. Finish
        // with one file before writing the next.
        const fs::path path = dir_ / "model.gguf";
        ggml_init_params params{};
        // With no_alloc left false by the zero initialisation, this 1 MiB holds the tensor data as
        // well as the headers, which is why tensor->data can be written below.
        params.mem_size = 1 << 20;
        // The GGUF context keeps pointers to tensor data that lives in this ggml context, so this
        // one is declared first and therefore destroyed last.
        const ggml_context_ptr ctx(ggml_init(params));
        const gguf_context_ptr gguf(gguf_init_empty());
        metadata(gguf.get());
        for (const std::string& name : tensors) {
            ggml_tensor* tensor = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 1);
            // The name must be set before gguf_add_tensor, which records the tensor under it. ggml
            // cuts names to its fixed limit, 64 bytes with the terminator by default.
            ggml_set_name(tensor, name.c_str());
            *static_cast<float*>(tensor->data) = 1.0f;
            gguf_add_tensor(gguf.get(), tensor);
        }
        // The last argument is only_meta; false writes the tensor data after the metadata.
        EXPECT_TRUE(gguf_write_to_file(gguf.get(), path.c_str(), false));
        return path;
    }

    std::shared_ptr<const sa::SenseAsrAssets> build(const fs::path& weights) {
        engine::assets::AssetRegistry registry(dir_);
        registry.add_tensor_resource("weights", weights, "");
        return sa::build_sense_asr_assets(std::move(registry));
    }

    // Gives the message of the exception that build throws, or "no exception", so one EXPECT_EQ
    // covers both outcomes.
    std::string build_error(const fs::path& weights) {
        try {
            build(weights);
        } catch (const std::exception& error) {
            return error.what();
        }
        return "no exception";
    }

    fs::path dir_;
};

const char* const kArchitectureMessage =
    "SenseVoice-Small GGUF config does not match the published architecture: 560-wide ReLU SAN-M encoder required";

}  // namespace

// Only the required tensors are present, so every value checked here except the weights comes from
// the defaults.
TEST_F(SenseAsrAssetsTest, file_without_sv_keys_loads_with_defaults) {
    const auto assets = build(write_gguf(kRequired, [](gguf_context*) {}));
    EXPECT_EQ(assets->config.architecture, "sensevoice-small");
    EXPECT_TRUE(assets->config.vocab.empty());
    EXPECT_EQ(assets->config.query_tokens, (std::vector<int32_t>{0, 1, 2, 14}));
    EXPECT_EQ(assets->config.encoder.linear_units, 2048);
    EXPECT_EQ(assets->config.frontend.sample_rate, 16000);
    EXPECT_NE(assets->weights, nullptr);
}

TEST_F(SenseAsrAssetsTest, keys_may_confirm_but_not_change_the_architecture) {
    struct Case {
        const char* key;
        uint32_t value;
        bool accepted;
    };
    // Each file sets a single key, so a refusal can only come from that key. Repeating the
    // built-in value passes (50 blocks), while a different one fails (49).
    const std::vector<Case> cases{{"sv.num_blocks", 50, true},    {"sv.num_blocks", 49, false},
                                  {"sv.blank_id", 1, false},      {"sv.output_size", 256, false},
                                  {"sv.vocab_size", 25055, true}, {"sv.kernel_size", 13, false}};
    for (const Case& c : cases) {
        const fs::path path = write_gguf(kRequired, [&](gguf_context* g) { gguf_set_val_u32(g, c.key, c.value); });
        EXPECT_EQ(build_error(path), c.accepted ? "no exception" : kArchitectureMessage) << c.key << "=" << c.value;
    }
}

TEST_F(SenseAsrAssetsTest, vocabulary_must_be_empty_or_complete) {
    // One piece short of the default count of 25055, which applies because the file has no
    // sv.vocab_size key.
    std::vector<std::string> pieces(25054, "x");
    const auto set_vocab = [&](gguf_context* g) {
        // The pointers are rebuilt on each call because the push_back below may move the strings.
        // The capture by reference lets the second call see the added piece.
        std::vector<const char*> texts;
        for (const auto& piece : pieces) {
            texts.push_back(piece.c_str());
        }
        gguf_set_arr_str(g, "sv.vocab", texts.data(), texts.size());
    };
    EXPECT_EQ(build_error(write_gguf(kRequired, set_vocab)),
              "SenseVoice-Small GGUF vocab size does not match sv.vocab_size");
    pieces.push_back("<|en|>");
    const auto assets = build(write_gguf(kRequired, set_vocab));
    EXPECT_EQ(assets->config.vocab.back(), "<|en|>");
}

// Building assets accepts a file without a vocabulary, as the defaults test shows; loading by path
// does not.
TEST_F(SenseAsrAssetsTest, a_model_without_a_vocabulary_is_refused_at_its_load) {
    // The contract is found in the repository's model_specs folder, above the test's working folder.
    const fs::path without = write_gguf(kRequired, [](gguf_context*) {});
    std::string message;
    try {
        sa::load_sense_asr_assets(without);
    } catch (const std::exception& error) {
        message = error.what();
    }
    EXPECT_EQ(message, "SenseVoice-Small GGUF has no vocabulary (sv.vocab)");
    std::vector<std::string> pieces(25055, "x");
    // These pointers stay valid because pieces is not changed after they are taken.
    std::vector<const char*> texts;
    for (const auto& piece : pieces) {
        texts.push_back(piece.c_str());
    }
    const fs::path with =
        write_gguf(kRequired, [&](gguf_context* g) { gguf_set_arr_str(g, "sv.vocab", texts.data(), texts.size()); });
    EXPECT_EQ(sa::load_sense_asr_assets(with)->config.vocab.size(), 25055u);
}

TEST_F(SenseAsrAssetsTest, query_tokens_and_architecture_name_come_from_the_file) {
    const auto assets = build(write_gguf(kRequired, [](gguf_context* g) {
        // The second token differs from the default list {0, 1, 2, 14}, so a reader that ignored
        // the key would fail. gguf copies the array, so a local one is enough.
        const int32_t tokens[] = {0, 4, 2, 14};
        gguf_set_arr_data(g, "sv.query_tokens", GGUF_TYPE_INT32, tokens, 4);
        gguf_set_val_str(g, "general.architecture", "other");
    }));
    EXPECT_EQ(assets->config.query_tokens, (std::vector<int32_t>{0, 4, 2, 14}));
    EXPECT_EQ(assets->config.architecture, "other");
}

// Covers a string where a number belongs, a number where an array belongs, and an array with the
// wrong element type.
TEST_F(SenseAsrAssetsTest, keys_of_the_wrong_type_are_refused) {
    EXPECT_EQ(build_error(write_gguf(kRequired, [](gguf_context* g) { gguf_set_val_str(g, "sv.num_blocks", "50"); })),
              "SenseVoice GGUF metadata key sv.num_blocks must be a uint32");
    EXPECT_EQ(build_error(write_gguf(kRequired, [](gguf_context* g) { gguf_set_val_u32(g, "sv.vocab", 1); })),
              "SenseVoice GGUF metadata key sv.vocab must be an array of strings");
    EXPECT_EQ(build_error(write_gguf(kRequired,
                                     [](gguf_context* g) {
                                         const float values[] = {1.0f};
                                         gguf_set_arr_data(g, "sv.query_tokens", GGUF_TYPE_FLOAT32, values, 1);
                                     })),
              "SenseVoice GGUF metadata key sv.query_tokens must be an array of 32-bit integers");
}

TEST_F(SenseAsrAssetsTest, first_missing_required_tensor_is_named) {
    std::vector<std::string> tensors = kRequired;
    // Index 5, counted from zero, is encoder.tp_norm.weight; reordering kRequired would change the
    // name expected below.
    tensors.erase(tensors.begin() + 5);
    EXPECT_EQ(build_error(write_gguf(tensors, [](gguf_context*) {})),
              "SenseVoice-Small is missing required tensor: encoder.tp_norm.weight");
}

TEST_F(SenseAsrAssetsTest, safetensors_weights_are_refused) {
    const fs::path path = dir_ / "model.safetensors";
    // A complete safetensors file is a length of 8 bytes, this JSON header and then the data. The
    // offsets [0,4] cover the one float written below, so the file is refused for its format and
    // not for being cut short.
    const std::string header = R"({"embed.weight":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})";
    std::ofstream out(path, std::ios::binary);
    const uint64_t length = header.size();
    out.write(reinterpret_cast<const char*>(&length), 8);
    out << header;
    const float value = 1.0f;
    out.write(reinterpret_cast<const char*>(&value), 4);
    // Closing flushes the buffered bytes to disk before build opens the file.
    out.close();
    // The message carries the resolved path, which differs from path when the temporary folder is
    // reached through a symbolic link.
    EXPECT_EQ(build_error(path), "SenseVoice failed to open GGUF metadata at " + fs::weakly_canonical(path).string());
}
