// PocketTTS assets from the synthetic package, the configuration keys and the language defaults, and
// the tokenizer wrapper's processor cache.
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "models/pocket_tts/pocket_tts_assets.h"
#include "test_support/temp_folder.h"
#include "test_support/thrown_message.h"

namespace engine::models::pocket_tts {
namespace {

using engine::testing::TempFolder;
using engine::testing::thrown_message;
using engine::testing::write_file;

const std::filesystem::path kPackage = POCKET_TTS_TINY_PACKAGE;

constexpr const char* kConfig = R"(default_temperature: 0.5
remove_semicolons: true
model_recommended_frames_after_eos: 6
flow_lm:
  transformer: {d_model: 64, num_heads: 4, num_layers: 24, hidden_scale: 4}
  flow: {dim: 32, depth: 6}
mimi:
  sample_rate: 24000
  frame_rate: 12.5
  inner_dim: 32
  outer_dim: 512
  quantizer: {dimension: 32}
  transformer: {d_model: 512, num_heads: 8, num_layers: 2, dim_feedforward: 2048, context: 250}
  seanet: {dimension: 512, n_filters: 64, ratios: [6, 5, 4]}
)";

PocketTTSAssets configured(const std::string& text) {
    PocketTTSAssets assets;
    apply_pocket_tts_config(model_spec::parse_yaml_config(text), assets);
    return assets;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

TEST(PocketTTSAssets, SyntheticPackageLoadsThroughTheContract) {
    const auto assets = load_pocket_tts_assets(kPackage, "english");
    EXPECT_EQ(assets->language, "english");
    EXPECT_EQ(assets->flow_d_model, 64);
    EXPECT_EQ(assets->flow_num_layers, 2);
    EXPECT_EQ(assets->flow_intermediate_size, 128);
    EXPECT_EQ(assets->latent_dim, 8);
    EXPECT_EQ(assets->frame_stride, 4);  // the tiny codec runs at 50 latent frames per second
    EXPECT_TRUE(assets->insert_bos_before_voice);
    EXPECT_FALSE(assets->recommended_frames_after_eos.has_value());
    EXPECT_EQ(assets->weights_path, std::filesystem::weakly_canonical(kPackage / "languages" / "english"));
    EXPECT_FALSE(assets->tokenizer_vocabulary.empty());
    EXPECT_EQ(assets->host_tensors.conditioner_embedding.shape.at(0),
              static_cast<int64_t>(assets->tokenizer_vocabulary.size()));
    EXPECT_EQ(assets->host_tensors.bos_emb.size(), 8u);
    EXPECT_TRUE(assets->host_tensors.bos_before_voice.has_value());
    const FlowLMConfig flow = make_flow_lm_config(*assets);
    EXPECT_EQ(flow.hidden_size, 64);
    EXPECT_EQ(flow.flow_layers, 2);
    EXPECT_FLOAT_EQ(flow.flow_eps, 1e-6f);
}

TEST(PocketTTSAssets, ConfigurationKeysAndFlowDepth) {
    const PocketTTSAssets deep = configured(kConfig);
    EXPECT_FLOAT_EQ(deep.default_temperature, 0.5f);
    EXPECT_TRUE(deep.remove_semicolons);
    EXPECT_FALSE(deep.pad_with_spaces_for_short_inputs);
    EXPECT_FALSE(deep.insert_bos_before_voice);  // switches default to false with a config.yaml
    EXPECT_EQ(deep.recommended_frames_after_eos, 6);
    EXPECT_EQ(deep.flow_num_layers, 24);
    EXPECT_EQ(deep.flow_num_res_blocks, 6);  // the published 24-layer models keep 6 flow blocks
    EXPECT_EQ(deep.flow_intermediate_size, 256);
    EXPECT_EQ(deep.frame_stride, 16);

    const PocketTTSAssets plain = configured(replaced(replaced(kConfig, "depth: 6", "mlp: 1"),
                                                      "default_temperature: 0.5\n", ""));
    EXPECT_EQ(plain.flow_num_res_blocks, 6);  // no depth given: the published flow depth, not the transformer's
    EXPECT_FLOAT_EQ(plain.default_temperature, 0.7f);
    EXPECT_EQ(configured(replaced(kConfig, "[6, 5, 4]", "[8, 6, 5, 4]")).frame_stride, 2);

    const struct {
        std::string text;
        std::string message;
    } failures[] = {
        {replaced(kConfig, "remove_semicolons: true", "remove_semicolons: yes"),
         "yaml boolean key has invalid value: remove_semicolons"},
        {replaced(kConfig, "  sample_rate: 24000\n", ""), "Missing yaml scalar key: mimi.sample_rate"},
        {replaced(kConfig, ", ratios: [6, 5, 4]", ""), "Missing yaml list key: mimi.seanet.ratios"},
        {replaced(kConfig, "frame_rate: 12.5", "frame_rate: 0"),
         "PocketTTS configuration needs a positive sample rate, frame rate and SEANet ratios"},
        {replaced(kConfig, "[6, 5, 4]", "[6, 0, 4]"),
         "PocketTTS configuration needs a positive sample rate, frame rate and SEANet ratios"},
        {replaced(kConfig, "frame_rate: 12.5", "frame_rate: 1e-30"),
         "PocketTTS configuration's sample rate, frame rate and SEANet ratios give a frame stride of more than "
         "2147483647 samples"},
        // The attention divides by the heads: none, or a count that does not split d_model, is refused here.
        {replaced(kConfig, "num_heads: 4", "num_heads: 0"),
         "PocketTTS configuration needs flow_lm.transformer.num_heads to be positive and divide "
         "flow_lm.transformer.d_model"},
        {replaced(kConfig, "num_heads: 4", "num_heads: 3"),
         "PocketTTS configuration needs flow_lm.transformer.num_heads to be positive and divide "
         "flow_lm.transformer.d_model"},
        {replaced(kConfig, "num_heads: 8", "num_heads: 0"),
         "PocketTTS configuration needs mimi.transformer.num_heads to be positive and divide mimi.transformer.d_model"},
        {replaced(kConfig, "num_heads: 8", "num_heads: -8"),
         "PocketTTS configuration needs mimi.transformer.num_heads to be positive and divide mimi.transformer.d_model"},
        // No layers loads no weights for them, and every request then failed with "vector::_M_default_append".
        {replaced(kConfig, "num_layers: 24", "num_layers: -1"),
         "PocketTTS configuration needs a positive flow_lm.transformer.num_layers"},
        {replaced(kConfig, "num_layers: 2,", "num_layers: -1,"),
         "PocketTTS configuration needs a positive mimi.transformer.num_layers"},
        // No width: zero heads divide it, and each request then failed on the voice cache's size.
        {replaced(kConfig, "d_model: 64", "d_model: 0"),
         "PocketTTS configuration needs a positive flow_lm.transformer.d_model"},
        {replaced(kConfig, "d_model: 512", "d_model: -512"),
         "PocketTTS configuration needs a positive mimi.transformer.d_model"},
    };
    for (const auto& failure : failures) {
        EXPECT_EQ(thrown_message([&] { configured(failure.text); }), failure.message);
    }
}

// kConfig with the value of the dotted `key` replaced by `value`: each part of the key is found after the
// one before it, and the value ends with its list, where its flow mapping goes on, or with its line.
std::string with_value(const std::string& key, const std::string& value) {
    std::string text = kConfig;
    size_t at = 0;
    for (size_t begin = 0, dot = 0; dot != std::string::npos; begin = dot + 1) {
        dot = key.find('.', begin);
        const std::string part = key.substr(begin, dot == std::string::npos ? dot : dot - begin) + ":";
        at = text.find(part, at);
        EXPECT_NE(at, std::string::npos) << key;
        at += part.size() + 1;  // the space after the colon, or the section's line end
    }
    const size_t end = text[at] == '[' ? text.find(']', at) + 1 : text.find_first_of(",}\n", at);
    return text.replace(at, end - at, value);
}

// Values that no tensor's shape checks: the loader took each as it came, so that a list read as no value and
// the default was taken, "1e30" and "2.5" read as 1 and 2 (one attention head, a one-frame window), a window
// of none masked every frame from every query, an infinite temperature answered noise, and a head of odd
// width or a head count that does not split the encoder's width failed every request. Each is refused at load now, naming
// the key; the values the published and the synthetic packages hold still load.
TEST(PocketTTSAssets, ScalarsOutsideWhatTheModelTakesAreRefusedNamingTheKey) {
    const struct {
        const char* key;
        const char* value;
        const char* refused;  // a fragment of the one-line message; null: the value loads
    } cases[] = {
        {"default_temperature", "[1, 2]", "needs a finite positive default_temperature"},
        {"default_temperature", "{a: 1}", "needs a finite positive default_temperature"},
        {"default_temperature", "0", "needs a finite positive default_temperature"},
        {"default_temperature", "-1", "needs a finite positive default_temperature"},
        {"default_temperature", "nan", "needs a finite positive default_temperature"},
        {"default_temperature", "inf", "needs a finite positive default_temperature"},
        {"default_temperature", "0.7x", "needs a finite positive default_temperature"},
        {"default_temperature", "1e-3", nullptr},
        {"mimi.transformer.context", "0", "needs a positive mimi.transformer.context"},
        {"mimi.transformer.context", "-1", "needs a positive mimi.transformer.context"},
        {"mimi.transformer.context", "1e30", "needs a positive mimi.transformer.context"},
        {"mimi.transformer.context", "2.5", "needs a positive mimi.transformer.context"},
        {"mimi.transformer.context", "[1, 2]", "needs a positive mimi.transformer.context"},
        {"mimi.transformer.context", "99999999999", "needs a positive mimi.transformer.context"},
        {"mimi.transformer.context", "1", nullptr},
        {"flow_lm.transformer.num_heads", "1e30", "needs flow_lm.transformer.num_heads to be positive and divide"},
        {"flow_lm.transformer.num_heads", "2.5", "needs flow_lm.transformer.num_heads to be positive and divide"},
        {"flow_lm.transformer.num_heads", "{a: 1}", "needs flow_lm.transformer.num_heads to be positive and divide"},
        {"flow_lm.transformer.num_heads", "64",
         "needs flow_lm.transformer.num_heads to split flow_lm.transformer.d_model into heads of an even width"},
        {"flow_lm.transformer.num_heads", "32", nullptr},
        {"mimi.transformer.num_heads", "1e30", "needs mimi.transformer.num_heads to be positive and divide"},
        {"mimi.transformer.num_heads", "512",
         "needs mimi.transformer.num_heads to split mimi.transformer.d_model into heads of an even width"},
        {"mimi.seanet.dimension", "516",
         "needs mimi.transformer.num_heads to be positive and divide mimi.seanet.dimension"},
        {"mimi.seanet.dimension", "-512", "needs a positive mimi.seanet.dimension"},
        {"mimi.outer_dim", "0", "needs a positive mimi.outer_dim"},
        {"mimi.outer_dim", "-1", "needs a positive mimi.outer_dim"},
        {"mimi.outer_dim", "1e30", "needs a positive mimi.outer_dim"},
        {"mimi.inner_dim", "2.5", "needs a positive mimi.inner_dim"},
        {"mimi.quantizer.dimension", "0", "needs a positive mimi.quantizer.dimension"},
        {"mimi.transformer.dim_feedforward", "-1", "needs a positive mimi.transformer.dim_feedforward"},
        {"mimi.seanet.n_filters", "1e30", "needs a positive mimi.seanet.n_filters"},
        {"flow_lm.flow.dim", "0", "needs a positive flow_lm.flow.dim"},
        {"flow_lm.flow.depth", "[1, 2]", "needs a positive flow_lm.flow.depth"},
        {"flow_lm.flow.depth", "-1", "needs a positive flow_lm.flow.depth"},
        {"flow_lm.transformer.hidden_scale", "2.5", "needs a positive flow_lm.transformer.hidden_scale"},
        {"flow_lm.transformer.num_layers", "2.5", "needs a positive flow_lm.transformer.num_layers"},
        {"mimi.transformer.num_layers", "[2]", "needs a positive mimi.transformer.num_layers"},
        {"mimi.sample_rate", "24000.5", "needs a positive mimi.sample_rate"},
        {"mimi.sample_rate", "{a: 1}", "needs a positive mimi.sample_rate"},
        {"mimi.frame_rate", "[12.5]", "needs a positive mimi.frame_rate"},
        {"mimi.frame_rate", "12.5 Hz", "needs a positive mimi.frame_rate"},
        {"mimi.frame_rate", "inf", "needs a positive sample rate, frame rate and SEANet ratios"},
        {"mimi.seanet.ratios", "[6, 5, 4.5]", "needs a positive sample rate, frame rate and SEANet ratios"},
        {"model_recommended_frames_after_eos", "-1", "needs a non-negative model_recommended_frames_after_eos"},
        {"model_recommended_frames_after_eos", "[6]", "needs a non-negative model_recommended_frames_after_eos"},
        {"model_recommended_frames_after_eos", "0", nullptr},
        {"remove_semicolons", "[true]", "yaml boolean key has invalid value: remove_semicolons"},
    };
    for (const auto& c : cases) {
        const std::string message = thrown_message([&] { configured(with_value(c.key, c.value)); });
        if (c.refused == nullptr) {
            EXPECT_EQ(message, "no error") << c.key << ": " << c.value;
            continue;
        }
        EXPECT_NE(message.find(c.refused), std::string::npos) << c.key << ": " << c.value << " gave " << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
}

TEST(PocketTTSAssets, LanguageDefaultsWithoutConfiguration) {
    const struct {
        const char* language;
        float temperature;
        bool pad, semicolons, bos_before_voice;
        int64_t layers, inner_dim;
        std::optional<int32_t> frames_after_eos;
    } cases[] = {
        {"english", 0.3f, false, false, true, 6, 32, std::nullopt},
        {"english_2026-04", 0.3f, false, false, true, 6, 32, std::nullopt},
        {"english_2026-01", 0.7f, true, false, false, 6, 512, std::nullopt},
        {"french_24l", 0.7f, false, true, true, 24, 32, 8},
        {"german_24l", 0.7f, false, false, true, 24, 32, std::nullopt},
    };
    for (const auto& c : cases) {
        PocketTTSAssets assets;
        apply_pocket_tts_language_defaults(c.language, assets);
        EXPECT_FLOAT_EQ(assets.default_temperature, c.temperature) << c.language;
        EXPECT_EQ(assets.pad_with_spaces_for_short_inputs, c.pad) << c.language;
        EXPECT_EQ(assets.remove_semicolons, c.semicolons) << c.language;
        EXPECT_EQ(assets.insert_bos_before_voice, c.bos_before_voice) << c.language;
        EXPECT_EQ(assets.flow_num_layers, c.layers) << c.language;
        EXPECT_EQ(assets.flow_num_res_blocks, 6) << c.language;
        EXPECT_EQ(assets.mimi_inner_dim, c.inner_dim) << c.language;
        EXPECT_EQ(assets.recommended_frames_after_eos, c.frames_after_eos) << c.language;
    }
}

// The tokenizer bytes with the root unit of the normaliser's trie replaced: SentencePiece loads such
// a file and then reads far outside the map on the first text it normalises.
std::string with_broken_normalization_map(std::string bytes) {
    // The normaliser spec holds its name, then the map: tag 0x12, a varint length, the trie byte count.
    size_t at = bytes.find("nmt_nfkc");
    EXPECT_NE(at, std::string::npos);
    at += 8;
    EXPECT_EQ(bytes[at], '\x12');
    for (++at; (static_cast<unsigned char>(bytes[at]) & 0x80) != 0; ++at) {
    }
    const uint32_t far_offset = 0xfffffc00u;
    std::memcpy(bytes.data() + at + 1 + 4, &far_offset, sizeof(far_offset));
    return bytes;
}

TEST(SentencePieceTokenizer, ProcessorsAreFoundByTheFilesBytesAndOnlyUsableFilesLoad) {
    const auto path = kPackage / "languages" / "english" / "tokenizer.model";
    const SentencePieceVocabulary vocabulary = load_sentencepiece_vocabulary(path);
    ASSERT_GT(vocabulary.size(), 3u);
    EXPECT_EQ(vocabulary.entries[0].type, kPieceUnknown);
    const std::vector<int32_t> ids = encode_with_sentencepiece(vocabulary, "The river ran slowly.");
    EXPECT_FALSE(ids.empty());
    EXPECT_TRUE(encode_with_sentencepiece(vocabulary, "").empty());
    EXPECT_EQ(load_sentencepiece_vocabulary(path).model_key, vocabulary.model_key);

    TempFolder folder;
    std::ifstream file(path, std::ios::binary);
    const std::string healthy((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The same pieces in other bytes (an extra field SentencePiece keeps as unknown) get their own key.
    write_file(folder / "same_pieces.model", healthy + std::string("\xa0\x06\x01", 3));
    const SentencePieceVocabulary same_pieces = load_sentencepiece_vocabulary(folder / "same_pieces.model");
    EXPECT_NE(same_pieces.model_key, vocabulary.model_key);
    EXPECT_EQ(same_pieces.size(), vocabulary.size());
    EXPECT_EQ(encode_with_sentencepiece(same_pieces, "The river ran slowly."), ids);

    // A damaged map is refused at load, and the healthy tokenizer with the same pieces keeps working.
    write_file(folder / "broken.model", with_broken_normalization_map(healthy));
    EXPECT_EQ(thrown_message([&] { load_sentencepiece_vocabulary(folder / "broken.model"); }),
              "failed to load SentencePiece model: SentencePiece normalization map points outside itself");
    EXPECT_EQ(encode_with_sentencepiece(vocabulary, "The river ran slowly."), ids);
    EXPECT_EQ(encode_with_sentencepiece(vocabulary, "123 \xe2\x80\x94").empty(), false);

    SentencePieceVocabulary unknown = vocabulary;
    unknown.model_key ^= 1;
    EXPECT_EQ(thrown_message([&] { encode_with_sentencepiece(unknown, "text"); }),
              "SentencePiece processor cache miss for the provided piece inventory");
    for (const char* name : {"missing.model", "truncated.model"}) {
        if (std::string(name) == "truncated.model") {
            write_file(folder / name, healthy.substr(0, healthy.size() / 2));
        }
        EXPECT_EQ(thrown_message([&] {
                      load_sentencepiece_vocabulary(folder / name);
                  }).rfind("failed to load SentencePiece model: ", 0),
                  0u)
            << name;
    }
}

}  // namespace
}  // namespace engine::models::pocket_tts
