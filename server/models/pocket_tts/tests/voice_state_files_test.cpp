// Voice-state files: export and read back, the accepted cache layouts, the layer pattern, the refusals
// with their messages and a preset the model lacks; and the import of stored layers into a FlowLM cache
// state.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/assets/safetensors_format.h"
#include "engine/runtime/request_refusal.h"
#include "models/pocket_tts/voice_state_files.h"
#include "models/pocket_tts/voice_state_import.h"
#include "test_support/temp_folder.h"
#include "test_support/thrown_message.h"

namespace engine::models::pocket_tts {
namespace {

using engine::testing::TempFolder;
using engine::testing::thrown_message;

// The byte count comes from the values alone, so callers keep the product of the shape equal to
// the number of values. Tests that need a bad tensor pass a wrong shape or alter the result
// afterwards.
assets::RawTensor f32_tensor(const std::string& name, std::vector<int64_t> shape, const std::vector<float>& values) {
    assets::RawTensor tensor;
    tensor.info = {name, "F32", std::move(shape)};
    tensor.bytes.resize(values.size() * sizeof(float));
    std::memcpy(tensor.bytes.data(), values.data(), tensor.bytes.size());
    return tensor;
}

// The shape is {1} with eight bytes of data, the form in which the reader accepts an offset.
assets::RawTensor i64_tensor(const std::string& name, int64_t value) {
    assets::RawTensor tensor;
    tensor.info = {name, "I64", {1}};
    tensor.bytes.resize(sizeof(value));
    std::memcpy(tensor.bytes.data(), &value, sizeof(value));
    return tensor;
}

// Rising values make a shifted or swapped block visible: ramp(3, 50) gives 50, 51, 52.
std::vector<float> ramp(size_t count, float start) {
    std::vector<float> values(count);
    for (size_t i = 0; i < count; ++i) {
        values[i] = start + static_cast<float>(i);
    }
    return values;
}

// `row` is the number of floats per step, that is heads times head size. Keys of layer i start at
// 100 * i and values at -100 * i - 1, so with 4 steps of 6 floats layer 1 holds keys 100 to 123
// and values -101 to -78. Mixing up layers, or keys with values, therefore fails a comparison.
modules::TransformerKVCacheState make_state(int64_t layers, int64_t steps, int64_t row) {
    modules::TransformerKVCacheState state;
    state.offset = steps;
    for (int64_t i = 0; i < layers; ++i) {
        state.layers.push_back({steps, ramp(static_cast<size_t>(steps * row), 100.0f * i),
                                ramp(static_cast<size_t>(steps * row), -100.0f * i - 1)});
    }
    return state;
}

TEST(VoiceStateFiles, ExportReadsBackWithItsStepsKeysAndValues) {
    TempFolder folder;
    const modules::TransformerKVCacheState state = make_state(3, 4, 2 * 3);
    write_voice_state_file(folder / "voice.safetensors", state, 2, 3);
    const std::vector<VoiceStateLayer> layers = read_voice_state_file(folder / "voice.safetensors");
    ASSERT_EQ(layers.size(), 3u);
    for (size_t i = 0; i < layers.size(); ++i) {
        // The export holds just the filled steps, so the cached length and the offset read back as
        // the same number.
        EXPECT_EQ(layers[i].cached_steps, 4);
        EXPECT_EQ(layers[i].offset, 4);
        EXPECT_EQ(layers[i].num_heads, 2);
        EXPECT_EQ(layers[i].head_dim, 3);
        EXPECT_EQ(layers[i].keys, state.layers[i].keys);
        EXPECT_EQ(layers[i].values, state.layers[i].values);
    }
    const assets::SafetensorsHeader header = assets::read_safetensors_header(folder / "voice.safetensors");
    // The axes are the key/value pair, a single batch entry, steps, heads and head size: 2 * 1 * 4
    // * 2 * 3 = 48 floats, 24 of keys and 24 of values.
    EXPECT_EQ(header.tensors.at("transformer.layers.2.self_attn/cache").shape, (std::vector<int64_t>{2, 1, 4, 2, 3}));
    // The round trip through the FlowLM import keeps everything for a matching configuration.
    FlowLMConfig config;
    // The hidden size has to equal heads times head size, here 2 * 3 = 6, for the configuration to
    // match the file.
    config.hidden_size = 6;
    config.num_heads = 2;
    config.num_layers = 3;
    const modules::TransformerKVCacheState imported = import_voice_state_layers(config, layers);
    EXPECT_EQ(imported.offset, 4);
    EXPECT_EQ(imported.layers[1].keys, state.layers[1].keys);
}

TEST(VoiceStateFiles, ExportRefusesStatesThatCannotBeReadBack) {
    TempFolder folder;
    const auto path = folder / "bad.safetensors";
    modules::TransformerKVCacheState misaligned = make_state(2, 3, 4);
    // The state's offset stays at 3 while the second layer now claims 2 steps.
    misaligned.layers[1].valid_steps = 2;
    modules::TransformerKVCacheState short_lists = make_state(1, 3, 4);
    // Three steps of 4 floats need 12 values, so 11 is one short while the keys are still
    // complete.
    short_lists.layers[0].values.resize(11);
    const struct {
        modules::TransformerKVCacheState state;
        int64_t heads, head_dim;
        const char* message;
    } cases[] = {
        {{}, 2, 2, "PocketTTS voice state export requires cache layers"},
        {make_state(1, 3, 4), 0, 4, "PocketTTS voice state export received invalid cache shape"},
        {make_state(1, 0, 4), 2, 2, "PocketTTS voice state export requires at least one cached step"},
        {misaligned, 2, 2, "PocketTTS voice state export requires aligned layer offsets"},
        {short_lists, 2, 2, "PocketTTS voice state export cache is smaller than its offset"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(thrown_message([&] { write_voice_state_file(path, c.state, c.heads, c.head_dim); }), c.message);
        // The path is shared by the rows, and no row may leave a file there: the state has to be
        // checked before anything is written.
        EXPECT_FALSE(std::filesystem::exists(path)) << c.message;
    }
}

TEST(VoiceStateFiles, ReaderAcceptsOtherCacheRanksCurrentEndAndSkipsForeignTensors) {
    TempFolder folder;
    const auto path = folder / "voice.safetensors";
    // These 20 floats are 10 of keys followed by 10 of values. The tensors below reuse them under
    // different shapes, so only the shape tells the reader how they are laid out.
    const std::vector<float> cache = ramp(2 * 5 * 1 * 2, 0.0f);  // T 5, H 1, D 2
    assets::write_safetensors(
        path, {f32_tensor("transformer.layers.5.self_attn/cache", {1, 2, 5, 1, 2}, cache),
               f32_tensor("transformer.layers.5.self_attn/current_end", {3}, {0, 0, 0}),
               f32_tensor("transformer.layers.0.self_attn/cache", {2, 5, 1, 2}, cache),
               i64_tensor("transformer.layers.0.self_attn/offset", 4),
               f32_tensor("transformer.layers.0.self_attn/extra", {1}, {1}),
               f32_tensor("transformer.layers.1.self_attn/cache", {2, 1, 5, 1, 2}, cache),
               f32_tensor("flow_lm.transformer.layers.0.self_attn/cache", {2, 1, 5, 1, 2}, cache),
               f32_tensor("transformer.layers.x.self_attn/cache", {2, 1, 5, 1, 2}, cache),
               f32_tensor("no_slash", {1}, {1})});
    const std::vector<VoiceStateLayer> layers = read_voice_state_file(path);
    // Layers are ordered by number, although layer 5 comes first in the list written above. A
    // prefix before "transformer", a layer number that is not numeric, an unknown suffix and a
    // name without a slash are skipped without an error.
    ASSERT_EQ(layers.size(), 3u);  // layers 0, 1 and 5 in that order
    EXPECT_EQ(layers[0].offset, 4);
    // Layer 1 has neither an offset nor a current_end tensor; that is accepted and read as offset
    // 0.
    EXPECT_EQ(layers[1].offset, 0);
    // The offset is the length of current_end, not its content: the tensor has three elements and
    // all of them are zero.
    EXPECT_EQ(layers[2].offset, 3);
    // With shape {1, 2, 5, 1, 2} the pair is the second axis. As the first axis has size 1, the
    // keys are still the first half of the data.
    EXPECT_EQ(layers[2].keys, std::vector<float>(cache.begin(), cache.begin() + 10));
    EXPECT_EQ(layers[2].values, std::vector<float>(cache.begin() + 10, cache.end()));
}

TEST(VoiceStateFiles, ReaderRefusesMalformedFilesWithTheirMessages) {
    TempFolder folder;
    const auto path = folder / "voice.safetensors";
    const std::string module = "transformer.layers.0.self_attn";
    // This offset is wrong twice over, being F32 and holding two elements.
    assets::RawTensor wrong_offset = f32_tensor(module + "/offset", {2}, {1, 2});
    assets::RawTensor f16_cache = f32_tensor(module + "/cache", {2, 1, 1, 1, 1}, {1, 2});
    f16_cache.info.dtype = "F16";
    // Two F16 elements take 4 bytes, so the data still agrees with the shape and the type is the
    // one thing left to refuse.
    f16_cache.bytes.resize(4);
    const struct {
        std::vector<assets::RawTensor> tensors;
        std::string message;
    } cases[] = {
        {{wrong_offset}, "Voice state offset tensor must be an I64 scalar: " + module + "/offset"},
        {{f16_cache}, "Voice state cache tensor must be F32: " + module + "/cache"},
        {{f32_tensor(module + "/cache", {2, 3}, ramp(6, 0))},
         "Voice state cache tensor must have rank 4 or 5: " + module + "/cache"},
        {{f32_tensor(module + "/cache", {3, 1, 1, 2}, ramp(6, 0))},
         "Voice state cache tensor size mismatch: " + module + "/cache"},
        {{i64_tensor(module + "/offset", 3)}, "Incomplete voice state cache layer in " + path.string()},
        {{f32_tensor("flow_lm.transformer.layers.0.self_attn/cache", {2, 1, 1, 1, 1}, {1, 2})},
         "No transformer voice cache layers found in " + path.string()},
    };
    // Each row overwrites the same file, so the messages that contain the path can be built once,
    // before the loop.
    for (const auto& c : cases) {
        assets::write_safetensors(path, c.tensors);
        EXPECT_EQ(thrown_message([&] { read_voice_state_file(path); }), c.message);
    }
    // A layer number past 64 bits left the conversion's out_of_range, answered as a 500 "stoll"; it is a
    // refusal that names the tensor. The largest 64-bit number is still a layer.
    const struct {
        std::string name;
        std::string message;
    } numbers[] = {
        {"transformer.layers.99999999999999999999999.self_attn/cache",
         "Voice state layer number is out of range: transformer.layers.99999999999999999999999.self_attn/cache"},
        {"transformer.layers.9223372036854775808.self_attn/cache",
         "Voice state layer number is out of range: transformer.layers.9223372036854775808.self_attn/cache"},
        {"transformer.layers.9223372036854775807.self_attn/cache", "no error"},
    };
    for (const auto& c : numbers) {
        // The smallest complete cache, one key and one value, leaves the layer number as the only
        // possible reason for a refusal.
        assets::write_safetensors(path, {f32_tensor(c.name, {2, 1, 1, 1, 1}, {1, 2})});
        // The helper returns "no error" when nothing is thrown, which is how the largest accepted
        // number shares this loop with the refused ones.
        EXPECT_EQ(thrown_message<runtime::RequestRefusal>([&] { read_voice_state_file(path); }), c.message);
    }
}

TEST(VoiceStateFiles, APresetTheModelLacksIsRefusedByNameWithoutTheServerFolder) {
    TempFolder folder;
    std::filesystem::create_directories(folder / "embeddings");
    // Two steps of 4 floats, split into 2 heads of size 2, make a small preset that can be loaded.
    write_voice_state_file(folder / "embeddings" / "alba.safetensors", make_state(1, 2, 4), 2, 2);
    PocketTTSVoiceSpec spec;
    spec.preset_name = "alba";
    // Loading a preset that exists first shows that the folder is set up correctly, so the refusal
    // below can only come from the name.
    EXPECT_EQ(load_voice_state_asset(resolve_voice_source(folder.path(), spec)).size(), 1u);
    // The name comes from the request, so a missing preset is the client's mistake (a 400), and the
    // answer must not reveal where the server keeps its models.
    spec.preset_name = "nobody";
    // The whole message is compared, so a path added to it would fail the test.
    EXPECT_EQ(thrown_message<runtime::RequestRefusal>(
                  [&] { load_voice_state_asset(resolve_voice_source(folder.path(), spec)); }),
              "PocketTTS preset voice not found: nobody");
}

TEST(VoiceStateImport, KeepsValidStepsAndRefusesMismatchedLayers) {
    FlowLMConfig config;
    config.hidden_size = 4;
    config.num_heads = 2;
    config.num_layers = 2;
    // Each step has 2 heads of size 2, hence 4 floats. Keys count up from 0 and values from 50,
    // both sized by the cached steps rather than by the offset.
    auto layer = [](int64_t cached, int64_t offset) {
        return VoiceStateLayer{2, 2, cached, offset, ramp(static_cast<size_t>(cached * 4), 0),
                               ramp(static_cast<size_t>(cached * 4), 50)};
    };
    // Six steps are stored but the offset is 3, so the import keeps 3 * 4 = 12 of the 24 floats in
    // each list: the values 50 to 61, with the unused tail dropped.
    const modules::TransformerKVCacheState state = import_voice_state_layers(config, {layer(6, 3), layer(6, 3)});
    EXPECT_EQ(state.offset, 3);
    EXPECT_EQ(state.layers[1].valid_steps, 3);
    EXPECT_EQ(state.layers[1].values, ramp(12, 50));
    // Offset 0 is valid and gives layers with no keys, unlike the export, which refuses a state
    // without steps.
    EXPECT_EQ(import_voice_state_layers(config, {layer(2, 0), layer(2, 0)}).layers[0].keys.size(), 0u);

    VoiceStateLayer short_keys = layer(6, 3);
    // Leaves 23 keys where 6 * 2 * 2 = 24 are required. The layer is placed second in its row
    // below, so checking the first layer alone would not catch it.
    short_keys.keys.pop_back();
    const struct {
        std::vector<VoiceStateLayer> layers;
        const char* message;
    } cases[] = {
        {{}, "PocketTTS voice assets do not contain FlowLM cache layers"},
        {{layer(6, 3)}, "PocketTTS voice assets layer count does not match FlowLM configuration"},
        {{layer(6, 3), layer(6, 2)}, "PocketTTS voice cache offsets are inconsistent across layers"},
        {{layer(2, 3), layer(2, 3)}, "PocketTTS voice cache offset must be within cached_steps"},
        {{layer(6, 3), short_keys},
         "PocketTTS voice cache tensor sizes do not match cached_steps * num_heads * head_dim"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(thrown_message([&] { import_voice_state_layers(config, c.layers); }), c.message);
    }
}

TEST(VoiceStateImport, PadsCloneAudioToWholeFrames) {
    // One sample more than a frame of 1920 needs a second frame, so the length grows to 2 * 1920 =
    // 3840.
    const std::vector<float> padded = pad_audio_to_multiple(std::vector<float>(1921, 1.0f), 1920);
    ASSERT_EQ(padded.size(), 3840u);
    // Index 1920 is the last real sample; from 1921 on the padding is silence.
    EXPECT_EQ(padded[1920], 1.0f);
    EXPECT_EQ(padded[1921], 0.0f);
    EXPECT_EQ(padded.back(), 0.0f);
    // A length that is already a multiple gets no extra frame, and empty audio stays empty instead
    // of becoming a frame of silence.
    EXPECT_EQ(pad_audio_to_multiple(std::vector<float>(1920, 1.0f), 1920).size(), 1920u);
    EXPECT_TRUE(pad_audio_to_multiple({}, 1920).empty());
    // A multiple of zero has no valid padded length, so it is refused with its own message.
    EXPECT_EQ(thrown_message([] { pad_audio_to_multiple({1.0f}, 0); }),
              "audio sample padding multiple must be positive");
}

}  // namespace
}  // namespace engine::models::pocket_tts
