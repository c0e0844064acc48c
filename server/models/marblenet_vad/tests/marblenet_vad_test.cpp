// Loading, options, features, graph and segments of the MarbleNet VAD family, on
// small packages that the tests write themselves.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <ggml.h>

#include "engine/runtime/compute_backend.h"
#include "engine/runtime/model_loader_registry.h"
#include "engine/runtime/request_refusal.h"
#include "models/marblenet_vad/marblenet_vad_architecture.h"
#include "models/marblenet_vad/marblenet_vad_features.h"
#include "models/marblenet_vad/marblenet_vad_files.h"
#include "models/marblenet_vad/marblenet_vad_loader.h"
#include "models/marblenet_vad/marblenet_vad_segments.h"
#include "models/marblenet_vad/marblenet_vad_session.h"
#include "models/marblenet_vad/tests/marblenet_test_package.h"
#include "test_support/temp_folder.h"
#include "test_support/thrown_message.h"

namespace engine::models::marblenet_vad {
namespace {

namespace fs = std::filesystem;
using engine::testing::thrown_message;
using testing::TestBlock;

// Channels go from 8 mel bands to 16, 16 and 8, and the frame rate is halved once. Tensor names,
// error texts and the 29 output rows expected further down are worked out from these numbers, so a
// change here has to be carried into them.
const std::vector<TestBlock> kSmallEncoder = {
    {16, 1, 5, 2, 1, false, true},  // separable prologue, stride 2
    {16, 2, 3, 1, 1, true, true},   // residual separable
    {8, 1, 3, 1, 2, true, false},   // residual plain, dilation 2
};

// An empty folder for one test's files, inside a private folder removed when the tests end.
fs::path fresh_dir(const std::string& name) {
    static const engine::testing::TempFolder tests_folder;
    const fs::path dir = tests_folder / name;
    // Removing the folder first means that a name used a second time does not inherit files from
    // the earlier use.
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// An empty weight type leaves the option unset, which differs from setting it to an empty text:
// the session test shows that the latter is refused.
runtime::SessionOptions cpu_options(const std::string& weight_type = "") {
    runtime::SessionOptions options;
    options.threads = 1;
    if (!weight_type.empty()) {
        options.values[kWeightTypeOption] = weight_type;
    }
    return options;
}

// Interleaves the channels and gives channel c a frequency c + 1 times the first, so that stereo
// averaging has unlike channels to work on. 3000 stereo frames make 6000 samples.
runtime::AudioBuffer tone(int32_t rate, int32_t channels, int64_t frames) {
    runtime::AudioBuffer audio{rate, channels, {}};
    for (int64_t i = 0; i < frames; ++i) {
        for (int32_t c = 0; c < channels; ++c) {
            audio.samples.push_back(0.3f * std::sin(0.05f * static_cast<float>(i) * static_cast<float>(c + 1)));
        }
    }
    return audio;
}

// ---- configuration and checkpoint ----

struct ConfigCase {
    const char* member;
    const char* json;
    const char* message;
};

// Replaces one configuration member per case while the checkpoint stays valid, so the expected
// message can only come from that member. An empty JSON text leaves the member out altogether.
TEST(MarbleNetWeightsTest, invalid_configuration_members_are_rejected_with_their_messages) {
    const ConfigCase cases[] = {
        {"normalize", "\"per_feature\"", "unsupported MarbleNet normalize mode: per_feature"},
        {"normalize", "\"NONE\"", "unsupported MarbleNet normalize mode: NONE"},
        {"normalize", "null", "json value is not a string"},
        {"window", "\"Hann\"", "unsupported MarbleNet window: Hann"},
        {"sample_rate", "0", "invalid MarbleNet metadata values"},
        {"num_classes", "0", "invalid MarbleNet metadata values"},
        {"n_fft", "64.5", "json number is not an integer"},
        {"jasper", "[]", "empty MarbleNet jasper config"},
        {"jasper", "[{\"filters\":8,\"repeat\":1}]", "invalid MarbleNet jasper block metadata"},
        {"jasper", "[{\"filters\":8,\"repeat\":1,\"kernel\":3,\"residual\":1}]", "json value is not a bool"},
        {"jasper", "[3]", "json value is not an object"},
        {"n_mels", "", "missing required json key: n_mels"},
        {"labels_file", "3", "MarbleNet config is missing labels_file"},
        // Every recording's features are padded up to a multiple of pad_to: a huge one would have each
        // request allocate that many frames.
        {"pad_to", "16385", "unsupported MarbleNet pad_to: 16385 (at most 16384 feature frames)"},
        {"pad_to", "1000000000000000", "unsupported MarbleNet pad_to: 1000000000000000 (at most 16384 feature frames)"},
        // Members past 64 bits when multiplied: a kernel's reach, stride^repeat, and a repeat count that
        // no checkpoint holds (the walk stops at the first missing tensor rather than reserve for it).
        {"jasper", "[{\"filters\":8,\"repeat\":1,\"kernel\":4611686018427387904,\"dilation\":4}]",
         "invalid MarbleNet jasper block metadata"},
        {"jasper", "[{\"filters\":8,\"repeat\":64,\"kernel\":3,\"stride\":2}]",
         "invalid MarbleNet jasper block metadata"},
        {"jasper",
         "[{\"filters\":16,\"repeat\":1,\"kernel\":5,\"stride\":2,\"separable\":true},"
         "{\"filters\":16,\"repeat\":4294967296,\"kernel\":3,\"residual\":true,\"separable\":true},"
         "{\"filters\":8,\"repeat\":1,\"kernel\":3,\"dilation\":2,\"residual\":true}]",
         "missing tensor: encoder.encoder.1.mconv.10.conv.weight"},
    };
    const fs::path dir = fresh_dir("config");
    for (const ConfigCase& c : cases) {
        // The whole package is written again for each case, so the member broken by the previous
        // case is back at its default.
        const fs::path weights = testing::write_package(dir, kSmallEncoder, 2, "marblenet_vad", {{c.member, c.json}});
        EXPECT_EQ(thrown_message([&] { load_marblenet_weights(weights); }), c.message) << c.member << " = " << c.json;
    }
    // A rate past 32 bits, with the window and hop scaled to keep their sample counts: the features would be
    // taken at the rate's low 32 bits (16000 Hz) and the segments timed by the whole rate.
    const fs::path wide = testing::write_package(dir, kSmallEncoder, 2, "marblenet_vad",
                                                 {{"sample_rate", "4294983296"},
                                                  {"window_stride", "3.725276420725805e-09"},
                                                  {"window_size", "9.313191051814513e-09"}});
    // 4294983296 is 2^32 + 16000. Multiplied by the two durations it still gives a hop of 16 and a
    // window of 40 samples, so hop and window stay valid and the rate itself is what gets refused.
    EXPECT_EQ(thrown_message([&] { load_marblenet_weights(wide); }), "invalid MarbleNet metadata values");
}

TEST(MarbleNetWeightsTest, geometry_and_total_stride_follow_the_jasper_elements) {
    // Strides 2, 1 and 3, the last block repeating twice: every repeat strides, 2 * 1 * 3 * 3 = 18.
    const std::vector<TestBlock> blocks = {
        {8, 1, 4, 2, 1, false, false}, {8, 1, 5, 1, 2, false, true}, {8, 2, 1, 3, 1, false, false}};
    const fs::path weights_path = testing::write_package(fresh_dir("geometry"), blocks);
    const MarbleNetWeights weights = load_marblenet_weights(weights_path);
    // 0.001 s at 16000 Hz is 16 samples, and 0.0025 s below is 40; the document holds seconds and
    // the loaded description holds samples.
    EXPECT_EQ(weights.hop_length, testing::kTestHop);
    EXPECT_EQ(weights.win_length, testing::kTestWindow);
    EXPECT_EQ(weights.total_stride, 18);
    // An even kernel has no exact half: (4 - 1) / 2 rounds down to 1, so such a convolution gives
    // one frame less than it takes at stride 1.
    EXPECT_EQ(weights.blocks[0].conv_repeats[0].conv.padding, 1);  // kernel 4, dilation 1
    const MarbleNetConvSpec& depthwise = weights.blocks[1].separable_repeats[0].depthwise;
    EXPECT_EQ(depthwise.padding, 4);  // kernel 5, dilation 2
    // A depthwise convolution has one group per input channel. The count comes from the 8 channels
    // that block 0 puts out, because the stored weight only shows one channel per group.
    EXPECT_EQ(depthwise.groups, 8);
    EXPECT_EQ(depthwise.in_channels, 8);
    EXPECT_EQ(depthwise.weight_name, "encoder.encoder.1.mconv.0.conv.weight");
    // The second repeat of a plain block starts at index 3, since such a repeat takes up three
    // places in the module list.
    EXPECT_EQ(weights.blocks[2].conv_repeats[1].conv.weight_name, "encoder.encoder.2.mconv.3.conv.weight");
    // The classifier is linear, and its record states that as a kernel of one frame.
    EXPECT_EQ(weights.decoder.kernel_size, 1);
    EXPECT_EQ(*weights.decoder.bias_name, "decoder.layer0.bias");
}

// Spoils one tensor per case under an otherwise valid configuration, covering absent tensors,
// wrong ranks and a projection whose channel count disagrees with its block.
TEST(MarbleNetWeightsTest, misshapen_or_missing_checkpoint_tensors_are_rejected) {
    struct Case {
        const char* name;
        testing::TestTensor replacement;  // empty shape: remove the tensor
        const char* message;
    };
    const Case cases[] = {
        {"decoder.layer0.bias", {}, "missing tensor: decoder.layer0.bias"},
        {"preprocessor.featurizer.fb",
         {{testing::kTestMels, 33}, std::vector<float>(8 * 33)},
         "tensor shape mismatch for preprocessor.featurizer.fb"},
        {"encoder.encoder.0.mconv.1.conv.weight",
         {{16, 8}, std::vector<float>(128)},
         "conv weight must be 3D at encoder.encoder.0.mconv.1.conv"},
        {"encoder.encoder.0.mconv.2.weight",
         {{16, 1}, std::vector<float>(16)},
         "batch norm weight must be 1D at encoder.encoder.0.mconv.2"},
        {"decoder.layer0.weight", {{2, 8, 1}, std::vector<float>(16)}, "linear weight must be 2D at decoder.layer0"},
        // The residual projection must give the block's filters too, or the sum would add unlike shapes.
        {"encoder.encoder.1.res.0.0.conv.weight",
         {{12, 16, 1}, std::vector<float>(192)},
         "MarbleNet jasper block 1 filters 16 does not match encoder.encoder.1.res.0.0.conv.weight "
         "(output channels 12)"},
    };
    const fs::path dir = fresh_dir("tensors");
    for (const Case& c : cases) {
        const fs::path weights = testing::write_package(dir, kSmallEncoder);
        // Gives the same values that write_package has just stored, because the seeds run in the
        // same order; the replaced entry is the only difference.
        testing::TensorMap tensors = testing::package_tensors(kSmallEncoder, 2);
        if (c.replacement.shape.empty()) {
            tensors.erase(c.name);
        } else {
            tensors[c.name] = c.replacement;
        }
        // Overwrites the weights alone. The configuration and labels from write_package stay in
        // place, so loading gets as far as the tensors.
        testing::write_safetensors(weights, tensors);
        EXPECT_EQ(thrown_message([&] { load_marblenet_weights(weights); }), c.message) << c.name;
    }
}

// Returns a copy of the small encoder with one member changed. The pointer to member lets the
// table below name the member as data, for example &TestBlock::kernel with 20000001.
std::vector<TestBlock> small_encoder_with(size_t block, int64_t TestBlock::*member, int64_t value) {
    std::vector<TestBlock> blocks = kSmallEncoder;
    blocks[block].*member = value;
    return blocks;
}

TEST(MarbleNetWeightsTest, jasper_geometry_must_agree_with_the_checkpoint_tensors) {
    // The padding is computed from the configuration and the convolution from the weights: a kernel of
    // 20000001 against stored kernels of 5 padded every request by ten million frames, and a stride or
    // dilation past 32 bits ran as its low bits. Every case but the bound itself is refused at load.
    struct Case {
        size_t block;
        int64_t TestBlock::*member;
        int64_t value;
        const char* message;
    };
    const Case cases[] = {
        {0, &TestBlock::kernel, 20000001,
         "MarbleNet jasper block 0 kernel 20000001 does not match encoder.encoder.0.mconv.0.conv.weight "
         "(kernel size 5)"},
        {2, &TestBlock::kernel, 5,
         "MarbleNet jasper block 2 kernel 5 does not match encoder.encoder.2.mconv.0.conv.weight (kernel size 3)"},
        {1, &TestBlock::filters, 32,
         "MarbleNet jasper block 1 filters 32 does not match encoder.encoder.1.mconv.1.conv.weight "
         "(output channels 16)"},
        {2, &TestBlock::filters, 4,
         "MarbleNet jasper block 2 filters 4 does not match encoder.encoder.2.mconv.0.conv.weight "
         "(output channels 8)"},
        {0, &TestBlock::stride, 2147483648, "unsupported MarbleNet jasper block 0 stride: 2147483648 (at most 1024)"},
        {2, &TestBlock::dilation, 4294967297,
         "unsupported MarbleNet jasper block 2 dilation: 4294967297 (at most 1024)"},
        {2, &TestBlock::dilation, 1025, "unsupported MarbleNet jasper block 2 dilation: 1025 (at most 1024)"},
        {2, &TestBlock::dilation, 1024, "no error"},
    };
    const fs::path dir = fresh_dir("geometry_against_tensors");
    for (const Case& c : cases) {
        // Only the JSON text takes the changed block; the tensors written next still follow
        // kSmallEncoder, which creates the disagreement under test.
        const std::string jasper = testing::jasper_json(small_encoder_with(c.block, c.member, c.value));
        const fs::path weights = testing::write_package(dir, kSmallEncoder, 2, "marblenet_vad", {{"jasper", jasper}});
        // thrown_message gives "no error" when nothing is thrown. The dilation of 1024 expects
        // that: the bound is inclusive, and no stored shape can contradict a dilation.
        EXPECT_EQ(thrown_message([&] { load_marblenet_weights(weights); }), c.message) << jasper;
    }
    // The classifier was written with two outputs, so three classes in the configuration cannot be
    // right even though 3 is a valid count by itself.
    const fs::path weights = testing::write_package(dir, kSmallEncoder, 2, "marblenet_vad", {{"num_classes", "3"}});
    EXPECT_EQ(thrown_message([&] { load_marblenet_weights(weights); }),
              "MarbleNet num_classes 3 does not match decoder.layer0.weight (outputs 2)");
}

// ---- files, loader and cache ----

TEST(MarbleNetFilesTest, model_paths_resolve_to_their_files_or_fail_with_the_missing_path) {
    const fs::path dir = fresh_dir("files");
    const fs::path weights = testing::write_package(dir / "model", kSmallEncoder);
    // The expected path is canonicalised because the resolved one is; the temporary folder may
    // itself be reached through a symbolic link.
    EXPECT_EQ(resolve_marblenet_weights_path(dir / "model"), fs::weakly_canonical(weights));
    EXPECT_EQ(resolve_marblenet_weights_path(weights), fs::weakly_canonical(weights));
    EXPECT_EQ(thrown_message([&] { resolve_marblenet_weights_path(dir / "none"); }),
              "MarbleNet VAD model path does not exist: " + (dir / "none").string());
    fs::create_directories(dir / "empty");
    // A folder is searched for the default file name only, and the error names the exact path that
    // was tried.
    EXPECT_EQ(thrown_message([&] { resolve_marblenet_weights_path(dir / "empty"); }),
              "MarbleNet VAD weights not found: " + (dir / "empty" / "marblenet_vad.safetensors").string());
    // Discovery answers with an empty list where resolving throws, so a caller can ask about a
    // path that holds no model.
    EXPECT_TRUE(discover_marblenet_weights(dir / "empty").empty());
    EXPECT_TRUE(discover_marblenet_weights(dir / "none").empty());
    // The id depends on how the model was addressed: by folder it is the file's stem, by file it
    // is "default". The loader cases below rely on the same rule.
    EXPECT_EQ(discover_marblenet_weights(dir / "model").at(0).id, "marblenet_vad");
    EXPECT_EQ(discover_marblenet_weights(weights).at(0).id, "default");

    // The configuration's name follows the weights file, so vad.safetensors goes with
    // vad_config.json.
    const fs::path vad = testing::write_package(dir / "other", kSmallEncoder, 2, "vad");
    EXPECT_EQ(marblenet_config_path(vad), dir / "other" / "vad_config.json");
    fs::create_directories(dir / "other" / "labels");
    // The configuration still names labels.txt, so moving the file makes resolving fail; the
    // rewritten document below then points to the new place.
    fs::rename(dir / "other" / "labels.txt", dir / "other" / "labels" / "vad.txt");
    EXPECT_EQ(thrown_message([&] { resolve_marblenet_model_files(vad); }),
              "asset resource file does not exist: " + (dir / "other" / "labels.txt").string());
    testing::ConfigMembers members = testing::default_config(kSmallEncoder, 2);
    members["labels_file"] = "\"labels/vad.txt\"";
    testing::write_config(dir / "other" / "vad_config.json", members);
    // labels_file is taken relative to the model folder and may lead into a subfolder.
    EXPECT_EQ(resolve_marblenet_model_files(vad).labels, fs::weakly_canonical(dir / "other" / "labels" / "vad.txt"));
}

// Goes through selection by id first, then the refusals, and last a package with another stem. The
// steps share one folder and change it as they go, so their order matters.
TEST(MarbleNetLoaderTest, loads_select_weights_by_id_and_report_the_family) {
    const fs::path dir = fresh_dir("loader");
    const fs::path weights = testing::write_package(dir, kSmallEncoder);
    const auto loader = make_marblenet_vad_loader();
    struct Case {
        fs::path path;
        std::optional<std::string> weight;
        std::string error;
    };
    const Case cases[] = {
        {dir, std::nullopt, ""},
        {dir, "marblenet_vad", ""},
        {weights, "default", ""},
        {dir, "default", "unknown weight id: default"},
        {weights, "marblenet_vad", "unknown weight id: marblenet_vad"},
    };
    for (const Case& c : cases) {
        runtime::ModelLoadRequest request;
        request.model_path = c.path;
        // With no id the single weights file is used. An id has to suit the kind of path:
        // "default" fails for the folder and "marblenet_vad" fails for the file.
        request.weight = c.weight;
        if (c.error.empty()) {
            const auto model = loader->load(request);
            EXPECT_EQ(model->info().family, "marblenet_vad");
            EXPECT_EQ(model->info().variant, "marblenet_vad");
            EXPECT_EQ(model->info().weight_files, std::vector<std::string>{"marblenet_vad.safetensors"});
        } else {
            EXPECT_EQ(thrown_message([&] { loader->load(request); }), c.error);
        }
    }

    // A request for a named configuration is refused by load and inspect alike, since the
    // configuration is found from the weights file and is not a choice.
    runtime::ModelLoadRequest request;
    request.model_path = dir;
    request.config = "x";
    EXPECT_EQ(thrown_message([&] { loader->load(request); }), "MarbleNet VAD does not expose selectable config assets");
    EXPECT_EQ(thrown_message([&] { loader->inspect(request); }),
              "MarbleNet VAD does not expose selectable config assets");
    // can_load still agrees although the request carries the config refused above: it looks at the
    // family and the files, and load reports the rest.
    EXPECT_TRUE(loader->can_load(request));
    request.family = "silero_vad";
    EXPECT_FALSE(loader->can_load(request));
    request.family = "marblenet_vad";
    // With the labels gone the package is incomplete, and can_load refuses it even under the right
    // family name. From here on dir no longer holds a loadable model, so the next part writes its
    // own package.
    fs::remove(dir / "labels.txt");
    EXPECT_FALSE(loader->can_load(request));

    const fs::path small = testing::write_package(dir / "small", kSmallEncoder, 2, "vad_small");
    runtime::ModelLoadRequest small_request;
    small_request.model_path = small;
    const auto model = loader->load(small_request);
    // The variant follows the stem of the file, while weight_files goes on listing the family's
    // default name.
    EXPECT_EQ(model->info().variant, "vad_small");
    EXPECT_EQ(model->info().weight_files, std::vector<std::string>{"marblenet_vad.safetensors"});
    const runtime::ModelInspection inspection = loader->inspect(small_request);
    EXPECT_EQ(inspection.discovered_weights.at(0).id, "default");
    // The request named a file, yet the root is the folder that holds it.
    EXPECT_EQ(inspection.model_root, fs::weakly_canonical(dir / "small"));
}

// Breaks and repairs the configuration around the loads. Whether a load throws then tells whether
// it read the files or was served from the cache.
TEST(MarbleNetLoaderTest, weights_are_shared_while_held_and_a_failed_load_caches_nothing) {
    const fs::path dir = fresh_dir("cache");
    const fs::path weights =
        testing::write_package(dir, kSmallEncoder, 2, "marblenet_vad", {{"window", "\"hamming\""}});
    EXPECT_EQ(thrown_message([&] { load_shared_marblenet_weights(weights); }), "unsupported MarbleNet window: hamming");
    // Writes a valid package to the same path. The next load succeeds, which shows that the
    // failure above was not remembered.
    testing::write_package(dir, kSmallEncoder);
    {
        const auto first = load_shared_marblenet_weights(weights);
        // A hit reads nothing, so a checkpoint broken in the meantime goes unnoticed while the weights are held.
        testing::ConfigMembers members = testing::default_config(kSmallEncoder, 2);
        members["window"] = "\"hamming\"";
        testing::write_config(dir / "marblenet_vad_config.json", members);
        // The extra "." spells the same file differently; the equal pointers below show that the
        // cache does not treat it as a second model.
        const auto second = load_shared_marblenet_weights(dir / "." / "marblenet_vad.safetensors");
        EXPECT_EQ(first.get(), second.get());
    }
    // Both holders went out of scope with the block. The load reads the files again and meets the
    // broken configuration, so the cache alone does not keep weights alive.
    EXPECT_EQ(thrown_message([&] { load_shared_marblenet_weights(weights); }), "unsupported MarbleNet window: hamming");
}

// Pins the order of the built-in loaders, then takes one request from the registry through to
// segments.
TEST(MarbleNetLoaderTest, marblenet_is_the_second_builtin_family) {
    const runtime::LoaderList loaders = runtime::make_builtin_model_loaders();
    ASSERT_GE(loaders.size(), 2u);
    EXPECT_EQ(loaders[0]->family(), "silero_vad");
    EXPECT_EQ(loaders[1]->family(), "marblenet_vad");
    EXPECT_EQ(loaders[1]->supported_endpoints(), std::vector<std::string>{"/v1/tasks/run"});
    EXPECT_EQ(loaders[1]->prompt_format(), "none");

    // Without a family hint the registry passes the MarbleNet folder on to this family.
    runtime::ModelLoadRequest request;
    // write_package returns the weights file; its parent is the folder that a user would name.
    request.model_path = testing::write_package(fresh_dir("registry"), kSmallEncoder).parent_path();
    const auto model = runtime::make_model_loader_registry().load(request);
    EXPECT_EQ(model->info().family, "marblenet_vad");
    const auto session = model->create_session({runtime::VoiceTaskKind::Vad, runtime::RunMode::Offline}, cpu_options());
    runtime::TaskRequest task;
    // The audio is at half the model's rate, so the segment end checked below also covers the way
    // back from model frames to the caller's samples.
    task.audio_input = tone(8000, 1, 1500);
    // No probability is below 0, so every frame counts as speech and exactly one segment covers
    // the recording.
    task.options["threshold"] = "0";
    session->prepare(runtime::make_prepare_request(task));
    // The cast to a reference throws std::bad_cast if the session does not run offline, so no null
    // check is needed.
    const runtime::TaskResult result = dynamic_cast<runtime::IOfflineVoiceTaskSession&>(*session).run(task);
    ASSERT_EQ(result.segments.size(), 1u);
    EXPECT_EQ(result.segments[0].end_sample, 1500);
}

// ---- session ----

TEST(MarbleNetSessionTest, weight_type_and_task_are_checked_when_the_session_is_created) {
    runtime::ModelLoadRequest request;
    request.model_path = testing::write_package(fresh_dir("session"), kSmallEncoder);
    const auto model = load_marblenet_vad_model(request);
    const runtime::TaskSpec vad{runtime::VoiceTaskKind::Vad, runtime::RunMode::Offline};
    struct Case {
        std::string weight_type;
        runtime::TaskSpec spec;
        std::string error;
    };
    // Case and the alias fp16 are accepted. q4_0 is a type the parser knows but this family
    // refuses, while int8 and an empty text already fail in the parser, hence the different
    // messages.
    const Case cases[] = {
        {"Q8_0", vad, ""},
        {"fp16", vad, ""},
        {"q4_0", vad, "marblenet_vad.weight_type currently supports only native, f32, f16, bf16, and q8_0"},
        {"int8", vad, "unsupported tensor storage type: int8"},
        {"", vad, "unsupported tensor storage type: "},
        {"f32",
         {runtime::VoiceTaskKind::Asr, runtime::RunMode::Offline},
         "MarbleNet VAD only supports VoiceTaskKind::Vad"},
        {"f32", {runtime::VoiceTaskKind::Vad, runtime::RunMode::Streaming}, "MarbleNet VAD only supports offline mode"},
    };
    for (const Case& c : cases) {
        runtime::SessionOptions options;
        options.values[kWeightTypeOption] = c.weight_type;
        if (c.error.empty()) {
            const auto session = model->create_session(c.spec, options);
            EXPECT_NE(dynamic_cast<runtime::IOfflineVoiceTaskSession*>(session.get()), nullptr);
            // An offline session must not offer the streaming interface as well, so that a caller
            // probing by cast is not misled.
            EXPECT_EQ(dynamic_cast<runtime::IStreamingVoiceTaskSession*>(session.get()), nullptr);
        } else {
            EXPECT_EQ(thrown_message([&] { model->create_session(c.spec, options); }), c.error) << c.weight_type;
        }
    }
}

// Follows one session through its life: refused before prepare, prepared once, then run several
// times with different options.
TEST(MarbleNetSessionTest, runs_need_prepare_audio_and_valid_thresholds) {
    runtime::ModelLoadRequest load;
    load.model_path = testing::write_package(fresh_dir("run"), kSmallEncoder);
    const auto model = load_marblenet_vad_model(load);
    const auto session = model->create_session({runtime::VoiceTaskKind::Vad, runtime::RunMode::Offline}, cpu_options());
    auto& offline = dynamic_cast<runtime::IOfflineVoiceTaskSession&>(*session);
    runtime::TaskRequest request;
    request.audio_input = tone(16000, 2, 3000);
    EXPECT_EQ(thrown_message([&] { offline.run(request); }),
              "session prepare() must be called before MarbleNet VAD run()");
    EXPECT_EQ(thrown_message([&] { session->prepare({}); }), "MarbleNet VAD prepare() requires an audio contract");
    session->prepare(runtime::make_prepare_request(request));
    // A refused prepare leaves the earlier one in force: the runs below succeed without another
    // call.
    EXPECT_EQ(thrown_message([&] { session->prepare({}); }), "MarbleNet VAD prepare() requires an audio contract");

    struct Case {
        runtime::OptionMap options;
        std::string error;
        size_t segments;  // with no error
    };
    // A threshold of -1 lets every frame through and gives one segment; 1.5 lies above any
    // probability and gives none. The option is known by a short and a prefixed name, and
    // differing values under the two are refused instead of one winning.
    const Case cases[] = {
        {{{"threshold", "-1"}}, "", 1},
        {{{"marblenet_vad.threshold", "1.5"}}, "", 0},
        {{{"marblenet_vad.threshold", "0.3"}, {"threshold", "0.4"}},
         "conflicting option values for marblenet_vad.threshold and threshold",
         0},
        {{{"threshold", "0.3x"}}, "threshold must be a float", 0},
    };
    for (const Case& c : cases) {
        request.options = c.options;
        if (c.error.empty()) {
            const runtime::TaskResult result = offline.run(request);
            ASSERT_EQ(result.segments.size(), c.segments);
            EXPECT_FALSE(result.text.has_value());
            if (c.segments == 1) {
                EXPECT_EQ(result.segments[0].start_sample, 0);
                EXPECT_EQ(result.segments[0].end_sample, 3000);  // stereo frames, never past the audio
            }
        } else {
            EXPECT_EQ(thrown_message([&] { offline.run(request); }), c.error);
        }
    }
    request.audio_input.reset();
    // The last case left "0.3x" in the options; clearing it leaves the missing audio as the only
    // thing wrong with the request.
    request.options.clear();
    EXPECT_EQ(thrown_message([&] { offline.run(request); }), "MarbleNet VAD run() requires audio_input");
    // An empty text counts as no threshold, which gives the default of 0.5.
    EXPECT_FLOAT_EQ(marblenet_threshold({{"threshold", ""}}), 0.5f);
}

// ---- features ----

MarbleNetWeights feature_weights(int64_t n_fft, int64_t hop, int64_t win, int64_t n_mels, int64_t pad_to) {
    // Fills only what the front end reads. There are no blocks and no tensor source, so the result
    // can be used for features but not to build a graph.
    MarbleNetWeights weights;
    weights.sample_rate = 16000;
    weights.n_mels = n_mels;
    weights.n_fft = n_fft;
    weights.hop_length = hop;
    weights.win_length = win;
    weights.pad_to = pad_to;
    weights.window_values.assign(static_cast<size_t>(win), 1.0f);
    weights.filterbank_values.assign(static_cast<size_t>(n_mels * (n_fft / 2 + 1)), 0.0f);
    for (int64_t m = 1; m < n_mels; ++m) {  // band 0 stays zero everywhere
        // Band m passes bin m alone, with weight 1, in a row-major [n_mels, n_fft / 2 + 1] matrix.
        weights.filterbank_values[static_cast<size_t>(m * (n_fft / 2 + 1) + m)] = 1.0f;
    }
    return weights;
}

TEST(MarbleNetFeaturesTest, frame_count_padding_and_guard_follow_the_front_end) {
    const MarbleNetWeights weights = feature_weights(512, 160, 400, 4, 2);
    const std::vector<float> features = extract_marblenet_features(weights, tone(16000, 1, 16000));
    ASSERT_EQ(features.size(), 102u * 4);  // 16000 / 160 + 1 = 101 frames, padded to 102
    // Features are stored frame by frame, so index 101 * 4 begins the last frame. Padding frames
    // are exactly 0 and not the logarithm of the guard, which tells them apart from silence.
    for (int64_t m = 0; m < 4; ++m) {
        EXPECT_EQ(features[101 * 4 + m], 0.0f);
    }
    // The guard 2^-24 is added before the logarithm, so a band without energy gives 24 * -0.6931 =
    // -16.6355 and not minus infinity.
    EXPECT_NEAR(features[0], std::log(5.9604645e-8f), 1e-5);  // the all-zero band
    EXPECT_NEAR(features[0], -16.6355f, 1e-3);

    // Stereo at 48 kHz is averaged and resampled first: 48000 frames become 16000 samples.
    EXPECT_EQ(extract_marblenet_features(weights, tone(48000, 2, 48000)).size(), 102u * 4);
    // One sample still makes a frame, 1 / 160 + 1 = 1, and with pad_to at 0 nothing is added: 4
    // values. Padding to a multiple of 2 would have given 8.
    EXPECT_EQ(extract_marblenet_features(feature_weights(512, 160, 400, 4, 0), tone(16000, 1, 1)).size(), 4u);
}

TEST(MarbleNetFeaturesTest, inconsistent_inputs_are_rejected_before_any_transform) {
    MarbleNetWeights wrong_window = feature_weights(512, 160, 400, 4, 2);
    // The window has to hold win_length values, here 400; one already widened to the FFT size of
    // 512 is refused.
    wrong_window.window_values.resize(512);
    MarbleNetWeights wrong_bank = feature_weights(512, 160, 400, 4, 2);
    // Leaves 1027 of the 4 * 257 = 1028 values, the smallest possible mismatch.
    wrong_bank.filterbank_values.pop_back();
    const MarbleNetWeights good = feature_weights(512, 160, 400, 4, 2);
    EXPECT_EQ(thrown_message([&] { extract_marblenet_features(wrong_window, tone(16000, 1, 100)); }),
              "unexpected window size in checkpoint");
    EXPECT_EQ(thrown_message([&] { extract_marblenet_features(wrong_bank, tone(16000, 1, 100)); }),
              "unexpected mel filterbank size in checkpoint");
    // No sample left at the model's rate is the request's to fix, also one sample at 48 kHz.
    for (const runtime::AudioBuffer& audio :
         {runtime::AudioBuffer{16000, 1, {}}, runtime::AudioBuffer{48000, 1, {0.1f}}}) {
        // The message reports the length as the caller sent it, 1 for the recording at 48 kHz,
        // although resampling leaves nothing of it.
        EXPECT_EQ(thrown_message([&] { extract_marblenet_features(good, audio); }),
                  "MarbleNet VAD audio is too short to classify: " + std::to_string(audio.frame_count()) + " samples");
        // The type matters as well as the text: it marks the request as being at fault and not the
        // model.
        EXPECT_THROW(extract_marblenet_features(good, audio), runtime::RequestRefusal);
    }
    // One value cannot fill a stereo frame, so the buffer is refused before any averaging.
    EXPECT_EQ(thrown_message([&] {
                  extract_marblenet_features(good, runtime::AudioBuffer{16000, 2, {0.1f}});
              }),
              "interleaved audio sample count must be divisible by channel count");
}

// ---- graph and runtime ----

TEST(MarbleNetRuntimeTest, graphs_are_reused_per_frame_count_and_odd_groups_are_refused) {
    runtime::ModelLoadRequest request;
    request.model_path = testing::write_package(fresh_dir("graph"), kSmallEncoder);
    const auto model = load_marblenet_vad_model(request);
    const runtime::SessionBackend backend(cpu_options());
    MarbleNetRuntime runtime(model->assets(), backend, assets::TensorStorageType::native);
    // 800 / 16 + 1 = 51 frames, padded to 52. 801 samples come to the same count, so the second
    // call finds its graph ready and the build counter stays at 1.
    runtime.compute_logits(tone(16000, 1, 800));
    runtime.compute_logits(tone(16000, 1, 801));  // same frame count after padding
    EXPECT_EQ(runtime.context_builds(), 1);
    const MarbleNetLogits logits = runtime.compute_logits(tone(16000, 1, 900));
    EXPECT_EQ(runtime.context_builds(), 2);
    EXPECT_EQ(logits.cols, 2);
    EXPECT_EQ(logits.rows, 29);  // 900 / 16 + 1 = 57 frames, padded to 58, halved by the prologue
    EXPECT_EQ(thrown_message([&] { runtime.execution_context(0); }), "frames must be positive");

    // Two groups over 8 channels is neither a regular convolution (1 group) nor a depthwise one (8
    // groups), the two kinds that can be built.
    MarbleNetConvLayer grouped;
    grouped.in_channels = 8;
    grouped.out_channels = 4;
    grouped.groups = 2;
    grouped.kernel_size = 1;
    grouped.stride = grouped.dilation = 1;
    // One MiB of bookkeeping with no_alloc set: tensors are described but get no data. That is
    // enough, as the refusal comes while the graph is being built.
    ggml_init_params params{1 << 20, nullptr, true};
    ggml_context_ptr ctx(ggml_init(params));
    const modules::ModuleBuildContext build{ctx.get(), "test", runtime::BackendKind::cpu};
    const auto input = modules::new_logical_tensor(build, GGML_TYPE_F32, {1, 8, 10});
    EXPECT_EQ(thrown_message([&] { build_marblenet_conv(build, input, grouped); }),
              "MarbleNet only supports regular or depthwise Conv1d groups");
}

TEST(MarbleNetRuntimeTest, a_long_recording_runs_in_windows_that_give_the_whole_graphs_logits) {
    runtime::ModelLoadRequest request;
    // Two repeats striding by 2, an even kernel (which shortens the frame axis) and a dilated residual.
    const std::vector<TestBlock> encoder = {
        {16, 2, 5, 2, 1, false, true}, {16, 1, 4, 1, 1, false, true}, {8, 1, 3, 1, 2, true, false}};
    request.model_path = testing::write_package(fresh_dir("windows"), encoder);
    const auto model = load_marblenet_vad_model(request);
    const runtime::SessionBackend backend(cpu_options());
    MarbleNetRuntime runtime(model->assets(), backend, assets::TensorStorageType::native);
    // 48000 / 16 + 1 = 3001 frames, padded to 3002. Both ways of running get these same features,
    // so only the cutting into windows can make a difference.
    const std::vector<float> features = extract_marblenet_features(*model->assets(), tone(16000, 1, 16000 * 3));
    const auto frames = static_cast<int64_t>(features.size()) / model->assets()->n_mels;

    MarbleNetExecutionContext& whole_graph = runtime.execution_context(frames);
    std::size_t every_tensor_bytes = 0;
    // Adds up what the nodes would need if none shared memory, as the measure for the buffer
    // actually held.
    for (int i = 0; i < ggml_graph_n_nodes(whole_graph.graph()); ++i) {
        every_tensor_bytes += ggml_nbytes(ggml_graph_node(whole_graph.graph(), i));
    }
    // Tensors share the graph's buffer: a place for every one of them is what grew with the length.
    EXPECT_LT(whole_graph.graph_buffer_bytes() * 3, every_tensor_bytes);
    // The results are copied out here, before the windowed runs work on the same runtime.
    const MarbleNetLogits expected = whole_graph.compute(features);

    // Windows of a few frames, cut at odd places, edges included.
    for (const int64_t core : {int64_t{1}, int64_t{7}, int64_t{32}, int64_t{100}, frames}) {
        const MarbleNetLogits windowed = runtime.compute_logits_in_windows(features, core);
        // The row count must not depend on the window size; a frame lost or doubled at a seam
        // would show here. It also keeps the value loop within both arrays.
        ASSERT_EQ(windowed.rows, expected.rows) << core;
        ASSERT_EQ(windowed.cols, expected.cols) << core;
        for (size_t i = 0; i < expected.values.size(); ++i) {
            ASSERT_NEAR(windowed.values[i], expected.values[i], 1e-5f) << "core " << core << " value " << i;
        }
    }
}

TEST(MarbleNetRuntimeTest, batch_norm_must_match_its_convolution) {
    const fs::path dir = fresh_dir("bn");
    const fs::path weights = testing::write_package(dir, kSmallEncoder);
    testing::TensorMap tensors = testing::package_tensors(kSmallEncoder, 2);
    // All four vectors change to 15 together, so the batch norm is consistent in itself and passes
    // its own length check. What remains is the mismatch with the 16 channels of the pointwise
    // convolution before it.
    for (const char* suffix : {".weight", ".bias", ".running_mean", ".running_var"}) {
        tensors[std::string("encoder.encoder.0.mconv.2") + suffix] = {{15}, std::vector<float>(15, 1.0f)};
    }
    testing::write_safetensors(weights, tensors);
    runtime::ModelLoadRequest request;
    request.model_path = dir;
    // Loading succeeds; the mismatch is reported only when the session is created.
    const auto model = load_marblenet_vad_model(request);
    EXPECT_EQ(thrown_message([&] {
                  model->create_session({runtime::VoiceTaskKind::Vad, runtime::RunMode::Offline}, cpu_options());
              }),
              "MarbleNet batch norm channel count does not match conv output");
}

// ---- probabilities and segments ----

TEST(MarbleNetSegmentsTest, probabilities_use_sigmoid_or_the_first_two_classes) {
    // The braces give rows, columns and values. With one column each logit goes through a sigmoid:
    // 0 gives 0.5 and 2 gives about 0.881.
    const std::vector<float> one = marblenet_speech_probabilities({2, 1, {0.0f, 2.0f}});
    EXPECT_FLOAT_EQ(one[0], 0.5f);
    EXPECT_NEAR(one[1], 1.0f / (1.0f + std::exp(-2.0f)), 1e-6);
    // The first two logits are equal and give 0.5. The 100 in the third column would swamp the
    // result if it took part in the softmax.
    const std::vector<float> three = marblenet_speech_probabilities({1, 3, {1.0f, 1.0f, 100.0f}});
    EXPECT_FLOAT_EQ(three[0], 0.5f);
    EXPECT_EQ(thrown_message([] {
                  marblenet_speech_probabilities({1, 0, {}});
              }),
              "MarbleNet VAD output must have at least one class");
}

TEST(MarbleNetSegmentsTest, runs_of_speech_frames_become_segments_at_the_audio_rate) {
    // A comparison with NaN is false, so a NaN frame is not speech even at a threshold of 0; in
    // the cases it splits one run into two segments.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> probabilities;
        float threshold;
        MarbleNetFrameTiming timing;
        std::vector<runtime::Segment> expected;
    };
    // The timing reads as model samples per output frame, model rate, audio rate and audio length.
    // In the first case frames 1 and 2 give 160 to 480 with the mean confidence (0.7 + 0.9) / 2 =
    // 0.8. At 44100 Hz frame 3 starts at 960 * 44100 / 16000 = 2646, and its end at 3528 is cut to
    // the 3000 samples present.
    const Case cases[] = {
        {{0.2f, 0.7f, 0.9f, 0.4f, 0.8f}, 0.5f, {160, 16000, 16000, 800}, {{160, 480, 0.8f, ""}, {640, 800, 0.8f, ""}}},
        {{0.5f, 0.4f}, 0.5f, {160, 16000, 16000, 320}, {{0, 160, 0.5f, ""}}},  // equal counts as speech
        {{0.9f, nan, 0.9f}, 0.0f, {160, 16000, 16000, 480}, {{0, 160, 0.9f, ""}, {320, 480, 0.9f, ""}}},
        {{0.1f, 0.9f}, 0.5f, {320, 16000, 8000, 320}, {{160, 320, 0.9f, ""}}},  // halved
        {{0.1f, 0.1f, 0.1f, 0.9f}, 0.5f, {320, 16000, 44100, 3000}, {{2646, 3000, 0.9f, ""}}},
        // The last frame reaches past the audio: the end stops at the last sample, and a run lying
        // wholly in the padding gives nothing.
        {{0.9f, 0.1f, 0.9f}, 0.5f, {640, 16000, 16000, 1000}, {{0, 640, 0.9f, ""}}},
        {{0.1f, 0.9f, 0.9f}, 0.5f, {640, 16000, 16000, 1000}, {{640, 1000, 0.9f, ""}}},
        {{0.1f, 0.2f}, 0.5f, {160, 16000, 16000, 320}, {}},
    };
    for (const Case& c : cases) {
        const std::vector<runtime::Segment> segments =
            marblenet_speech_segments(c.probabilities, c.threshold, c.timing);
        ASSERT_EQ(segments.size(), c.expected.size());
        for (size_t i = 0; i < segments.size(); ++i) {
            EXPECT_EQ(segments[i].start_sample, c.expected[i].start_sample);
            EXPECT_EQ(segments[i].end_sample, c.expected[i].end_sample);
            // The confidence is a mean taken in floating point, so it is compared within a few
            // units in the last place, while the bounds above have to match exactly.
            EXPECT_FLOAT_EQ(segments[i].confidence, c.expected[i].confidence);
            EXPECT_TRUE(segments[i].text.empty());
        }
    }
}

}  // namespace
}  // namespace engine::models::marblenet_vad
