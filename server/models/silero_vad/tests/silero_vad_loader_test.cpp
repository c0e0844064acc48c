// The Silero VAD loader: where a model path leads, which weight ids can be chosen, what a load and an
// inspection answer, and the sharing of one opened file between loads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "engine/runtime/model_loader_registry.h"
#include "models/silero_vad/silero_vad_loader.h"
#include "silero_test_weights.h"
#include "test_support/temp_folder.h"
#include "test_support/thrown_message.h"

namespace engine::models::silero_vad {
namespace {

namespace fs = std::filesystem;
using engine::testing::TempFolder;
using engine::testing::thrown_message;
using ::testing::HasSubstr;

// Leaves family, weight and config as default-constructed; tests that need a hint or a choice set
// it on the returned request.
runtime::ModelLoadRequest request_for(const fs::path& path) {
    runtime::ModelLoadRequest request;
    request.model_path = path;
    return request;
}

// GoogleTest builds a new fixture for each test, so every test gets its own folder and weights
// file. `folder` must be declared before `weights`, whose initialiser writes into it. The file
// name matters too: a folder is searched for exactly silero_vad_16k.safetensors.
class SileroLoaderTest : public ::testing::Test {
protected:
    TempFolder folder;
    fs::path weights = testing::write_silero_safetensors(folder / "model" / "silero_vad_16k.safetensors");
    std::shared_ptr<runtime::IVoiceModelLoader> loader = make_silero_vad_loader();
};

TEST_F(SileroLoaderTest, loader_names_its_family_and_offers_offline_and_streaming_vad) {
    EXPECT_EQ(loader->family(), "silero_vad");
    const runtime::ModelCapabilities caps = loader->capabilities();
    // ASSERT rather than EXPECT, because the next lines index tasks[0].
    ASSERT_EQ(caps.tasks.size(), 1u);
    EXPECT_EQ(caps.tasks[0].task, runtime::VoiceTaskKind::Vad);
    // The vectors compare in order, so Offline has to be listed before Streaming.
    EXPECT_EQ(caps.tasks[0].modes, (std::vector{runtime::RunMode::Offline, runtime::RunMode::Streaming}));
    EXPECT_TRUE(caps.languages.empty());
    EXPECT_TRUE(caps.supports_timestamps);
    EXPECT_FALSE(caps.supports_speaker_reference);
    EXPECT_EQ(loader->prompt_format(), "none");
    EXPECT_EQ(loader->supported_endpoints(), std::vector<std::string>{"/v1/tasks/run"});
}

// Pins the position in the built-in list, not mere membership: registering another family ahead of
// this one fails here.
TEST_F(SileroLoaderTest, silero_is_the_first_builtin_family) {
    const runtime::LoaderList loaders = runtime::make_builtin_model_loaders();
    ASSERT_FALSE(loaders.empty());
    EXPECT_EQ(loaders.front()->family(), "silero_vad");
}

TEST_F(SileroLoaderTest, folder_with_the_weights_file_offers_one_named_candidate) {
    const auto candidates = discover_silero_weights(folder / "model");
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates[0].id, "silero_vad_16k");
    // Candidates carry the canonical path; comparing with the raw one would fail wherever the
    // temporary folder is reached through a symbolic link.
    EXPECT_EQ(candidates[0].path, fs::weakly_canonical(weights));

    runtime::ModelLoadRequest request = request_for(folder / "model");
    request.weight = "silero_vad_16k";
    EXPECT_NE(load_silero_vad_model(request), nullptr);
    // "default" is the id given to a file named directly; through its folder the same file answers
    // only to "silero_vad_16k".
    request.weight = "default";
    EXPECT_EQ(thrown_message([&] { load_silero_vad_model(request); }), "unknown weight id: default");
}

TEST_F(SileroLoaderTest, any_regular_file_is_loaded_and_still_reported_under_the_family_name) {
    const fs::path renamed = folder / "other" / "my_detector.safetensors";
    // copy_file does not create the destination's folder.
    fs::create_directories(renamed.parent_path());
    fs::copy_file(weights, renamed);
    const fs::path gguf = testing::write_silero_gguf(folder / "detector.gguf");
    for (const fs::path& path : {renamed, gguf}) {
        const auto candidates = discover_silero_weights(path);
        ASSERT_EQ(candidates.size(), 1u);
        EXPECT_EQ(candidates[0].id, "default");
        runtime::ModelLoadRequest request = request_for(path);
        request.weight = "default";
        const auto model = load_silero_vad_model(request);
        EXPECT_EQ(model->info().family, "silero_vad");
        EXPECT_EQ(model->info().variant, "16k");
        // The description and the file list are fixed texts, the same for the renamed copy and the
        // GGUF file. Which file was really opened shows only in the source's path, checked below.
        EXPECT_EQ(model->info().description, "Silero VAD loaded from safetensors weights.");
        EXPECT_EQ(model->info().weight_files, std::vector<std::string>{"silero_vad_16k.safetensors"});
        EXPECT_TRUE(model->info().config_files.empty());
        EXPECT_EQ(model->assets()->source->path(), fs::weakly_canonical(path));
        EXPECT_TRUE(loader->can_load(request_for(path)));
    }
}

// Two cases with different messages: a folder that exists without the weights file names the file
// expected in it, while an absent path is itself reported. Discovery answers both with an empty
// list instead of throwing, and can_load with false.
TEST_F(SileroLoaderTest, missing_files_are_refused_with_the_path_in_the_message) {
    const fs::path empty = folder / "empty";
    fs::create_directories(empty);
    const fs::path absent = folder / "absent";
    EXPECT_TRUE(discover_silero_weights(empty).empty());
    EXPECT_TRUE(discover_silero_weights(absent).empty());
    const std::string not_found = "Silero VAD weights not found: " + (empty / "silero_vad_16k.safetensors").string();
    EXPECT_EQ(thrown_message([&] { load_silero_vad_model(request_for(empty)); }), not_found);
    EXPECT_EQ(thrown_message([&] { loader->inspect(request_for(empty)); }), not_found);
    EXPECT_EQ(thrown_message([&] { load_silero_vad_model(request_for(absent)); }),
              "Silero VAD model path does not exist: " + absent.string());
    EXPECT_FALSE(loader->can_load(request_for(empty)));
    EXPECT_FALSE(loader->can_load(request_for(absent)));
}

// The family hint decides can_load: another family's name turns down a file that would load. A
// config choice does not affect can_load; it is refused only by inspect and by the load.
TEST_F(SileroLoaderTest, family_hint_and_config_assets_decide_as_specified) {
    runtime::ModelLoadRequest request = request_for(weights);
    request.family = "marblenet_vad";
    EXPECT_FALSE(loader->can_load(request));
    request.family = "silero_vad";
    EXPECT_TRUE(loader->can_load(request));
    request.config = "config";
    EXPECT_TRUE(loader->can_load(request));
    EXPECT_EQ(thrown_message([&] { loader->inspect(request); }), "Silero VAD does not expose selectable config assets");
    EXPECT_EQ(thrown_message([&] { load_silero_vad_model(request); }),
              "Silero VAD does not expose selectable config assets");
}

TEST_F(SileroLoaderTest, inspection_reports_root_and_weight_candidates_without_configs) {
    const runtime::ModelInspection inspection = loader->inspect(request_for(folder / "model"));
    EXPECT_EQ(inspection.info.family, "silero_vad");
    EXPECT_EQ(inspection.model_root, fs::weakly_canonical(folder / "model"));
    EXPECT_TRUE(inspection.discovered_configs.empty());
    ASSERT_EQ(inspection.discovered_weights.size(), 1u);
    EXPECT_EQ(inspection.discovered_weights[0].id, "silero_vad_16k");
    EXPECT_EQ(inspection.capabilities.tasks.size(), 1u);
}

TEST_F(SileroLoaderTest, loads_through_different_path_forms_share_one_weights_object_while_alive) {
    auto first = load_silero_vad_model(request_for(weights));
    // Normalises to the path of `weights`, so both loads arrive at the same cache key.
    const fs::path dotted = folder / "model" / "." / ".." / "model" / "silero_vad_16k.safetensors";
    auto second = load_silero_vad_model(request_for(dotted));
    EXPECT_EQ(first->assets().get(), second->assets().get());

    // A weak reference watches the object without keeping it alive. That it expires once both
    // models are gone proves that the cache owns nothing.
    std::weak_ptr<const SileroWeights> old = first->assets();
    first.reset();
    second.reset();
    EXPECT_TRUE(old.expired());
    // The cache now holds an expired entry, so this load has to open the file again. Only non-null
    // is checked: a new object may reuse the old address, so comparing pointers would prove
    // nothing.
    auto third = load_silero_vad_model(request_for(folder / "model"));
    EXPECT_NE(third->assets(), nullptr);
}

// can_load claims the path without the contents having to be a tensor file; the format error
// appears only when the load opens it.
TEST_F(SileroLoaderTest, a_file_that_is_no_tensor_file_fails_the_load_but_is_claimed) {
    const fs::path text = folder / "notes.txt";
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // the file closed before the loader looks at it.
    std::ofstream(text) << "not weights";
    EXPECT_TRUE(loader->can_load(request_for(text)));
    EXPECT_THAT(thrown_message([&] { load_silero_vad_model(request_for(text)); }),
                HasSubstr("unsupported tensor source format: "));
}

}  // namespace
}  // namespace engine::models::silero_vad
