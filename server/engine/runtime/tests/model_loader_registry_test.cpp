/*
 * Checks how a ModelLoaderRegistry picks a loader for a request, what it validates first, what
 * context the loader sees and what is traced. Scripted loaders append each can_load, inspect and
 * load call to one shared CallLog, so a test can assert both which loaders were asked and in what
 * order. The fixture owns a temporary folder with a model file, the log and the loaders, and the
 * registries share those loader objects. Later tests cover choosing families from a configuration
 * file and splitting comma lists.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/log.h"
#include "engine/model_spec/model_spec_context.h"
#include "engine/runtime/model_loader_registry.h"
#include "test_support/temp_folder.h"
#include "test_support/thrown_message.h"

namespace engine::runtime {
namespace {

namespace fs = std::filesystem;
using engine::testing::thrown_message;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Shared by reference between the loaders of a test, so calls to different loaders stand in one
// sequence.
struct CallLog {
    std::vector<std::string> calls;
};

// Its one task, two languages and timestamp support are the numbers the trace test expects to read
// back. Sessions are null because these tests stop at the loaded model.
class ScriptedModel : public ILoadedVoiceModel {
public:
    explicit ScriptedModel(std::string family) {
        info_.family = std::move(family);
        info_.variant = "v1";
        caps_.tasks = {{VoiceTaskKind::Asr, {RunMode::Offline}}};
        caps_.languages = {"en", "ja"};
        caps_.supports_timestamps = true;
    }
    const LoadedModelInfo& info() const override { return info_; }
    const ModelCapabilities& capabilities() const override { return caps_; }
    std::unique_ptr<IVoiceTaskSession> create_session(const TaskSpec&, const SessionOptions&) const override {
        return nullptr;
    }

private:
    LoadedModelInfo info_;
    ModelCapabilities caps_;
};

// A loader that records what it was asked and what contract context it saw.
class ScriptedLoader : public IVoiceModelLoader {
public:
    ScriptedLoader(std::string family, bool claims, CallLog& log)
        : family_(std::move(family)), claims_(claims), log_(log) {}
    std::string family() const override { return family_; }
    // Records the call even when the answer is no, so a test can prove that a loader was not asked
    // at all.
    bool can_load(const ModelLoadRequest&) const override {
        log_.calls.push_back(family_ + ".can_load");
        return claims_;
    }
    ModelInspection inspect(const ModelLoadRequest&) const override {
        log_.calls.push_back(family_ + ".inspect");
        // The call is logged before the throw, so a failed inspection still shows in the log.
        if (inspect_fails) throw std::runtime_error("inspection failed");
        // One weight and no configuration file give the trace its counts of 1 and 0, and the root
        // its path.
        ModelInspection inspection;
        inspection.model_root = "/models/root";
        inspection.discovered_weights.push_back({"weights", "/models/root/w.gguf"});
        return inspection;
    }
    std::unique_ptr<ILoadedVoiceModel> load(const ModelLoadRequest&) const override {
        // Copied during the call, because the context holds the request's paths only while the
        // load runs.
        const model_spec::ModelSpecContext& context = model_spec::model_spec_context();
        seen_override = context.spec_override;
        seen_model_path = context.model_path;
        log_.calls.push_back(family_ + ".load");
        return std::make_unique<ScriptedModel>(family_);
    }
    ModelCapabilities capabilities() const override { return {}; }

    bool inspect_fails = false;
    // Mutable because load is const but has to leave behind what it saw.
    mutable std::optional<fs::path> seen_override;
    mutable std::optional<fs::path> seen_model_path;

private:
    std::string family_;
    bool claims_;
    // A reference, so the log must outlive the loader.
    CallLog& log_;
};

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The content is a dummy; the path has to exist because the registry checks that before
        // choosing a loader.
        model_ = folder_.write("model.gguf", "x");
        // Tests address these by index: 0 silero_vad, 1 marblenet_vad, 2 sense_asr, 3 pocket_tts.
        // All decline in can_load, so without a hint nothing loads until a test swaps in a loader
        // that claims the path.
        for (const char* family : {"silero_vad", "marblenet_vad", "sense_asr", "pocket_tts"}) {
            loaders_.push_back(std::make_shared<ScriptedLoader>(family, false, log_));
        }
    }
    // Logging is configured outside the fixture, so it is switched off here even when a test ends
    // early, and the next one starts without a trace.
    void TearDown() override { core::configure_logging(core::LogConfig{false, std::nullopt}); }

    // Takes the loaders as they are at the call, so a test that replaces entries of loaders_ must
    // do it first.
    ModelLoaderRegistry registry_of_all() {
        ModelLoaderRegistry registry;
        for (const auto& loader : loaders_) registry.register_loader(loader);
        return registry;
    }
    // The same object the registry holds, so changing it also affects a registry built earlier.
    ScriptedLoader& loader(std::size_t index) { return *loaders_[index]; }
    LoaderList builtin() const { return LoaderList(loaders_.begin(), loaders_.end()); }

    engine::testing::TempFolder folder_;
    fs::path model_;
    // Declared before loaders_, so it is destroyed after the loaders that refer to it.
    CallLog log_;
    std::vector<std::shared_ptr<ScriptedLoader>> loaders_;
};

TEST_F(RegistryTest, a_family_hint_goes_straight_to_that_loader) {
    ModelLoaderRegistry registry = registry_of_all();
    ModelLoadRequest request{model_, std::nullopt, "pocket_tts", std::nullopt, std::nullopt, {}};
    auto model = registry.load(request);
    EXPECT_EQ(model->info().family, "pocket_tts");
    // There is no can_load entry: the hint alone decides, and this loader would have declined the
    // path.
    EXPECT_THAT(log_.calls, ElementsAre("pocket_tts.load"));
}

TEST_F(RegistryTest, without_a_hint_the_first_loader_that_claims_the_path_wins) {
    // Two loaders claim the path; sense_asr stays out of the log because the search stops at
    // silero_vad.
    loaders_[0] = std::make_shared<ScriptedLoader>("silero_vad", true, log_);
    loaders_[2] = std::make_shared<ScriptedLoader>("sense_asr", true, log_);
    ModelLoaderRegistry registry = registry_of_all();
    auto model = registry.load(ModelLoadRequest{model_, {}, {}, {}, {}, {}});
    EXPECT_EQ(model->info().family, "silero_vad");
    EXPECT_THAT(log_.calls, ElementsAre("silero_vad.can_load", "silero_vad.load"));

    ModelLoaderRegistry nobody;
    nobody.register_loader(loaders_[1]);
    EXPECT_EQ(thrown_message([&] {
                  nobody.load(ModelLoadRequest{model_, {}, {}, {}, {}, {}});
              }),
              "no registered model loader can load: " + model_.string());
}

TEST_F(RegistryTest, requests_are_checked_in_order_before_any_loader_is_asked) {
    ModelLoaderRegistry registry = registry_of_all();
    const fs::path missing = folder_ / "missing";
    // The first request has three faults, the second two and the third one, so the messages prove
    // the order: model path, family hint, override path.
    EXPECT_EQ(thrown_message([&] {
                  registry.load({missing, missing, "nope", {}, {}, {}});
              }),
              "model path does not exist: " + missing.string());
    EXPECT_EQ(thrown_message([&] {
                  registry.load({model_, missing, "nope", {}, {}, {}});
              }),
              "unsupported model family hint: nope");
    EXPECT_EQ(thrown_message([&] {
                  registry.load({model_, missing, "sense_asr", {}, {}, {}});
              }),
              "model spec override path does not exist: " + missing.string());
    EXPECT_TRUE(log_.calls.empty());
}

TEST_F(RegistryTest, the_load_sees_the_request_contract_scope_and_the_scope_is_restored) {
    ModelLoaderRegistry registry = registry_of_all();
    const fs::path override_file = folder_.write("override.json", "{}");
    registry.load({model_, override_file, "sense_asr", {}, {}, {}});
    EXPECT_EQ(loader(2).seen_override, override_file);
    EXPECT_EQ(loader(2).seen_model_path, model_);
    EXPECT_FALSE(model_spec::model_spec_context().spec_override.has_value());
    EXPECT_FALSE(model_spec::model_spec_context().model_path.has_value());

    // With logging on the registry also inspects, and the inspection throws. The context must be
    // cleared on this way out too, or the override would leak into the next load.
    loader(2).inspect_fails = true;
    core::configure_logging(core::LogConfig{true, (folder_ / "trace.log").string()});
    EXPECT_EQ(thrown_message([&] {
                  registry.load({model_, override_file, "sense_asr", {}, {}, {}});
              }),
              "inspection failed");
    EXPECT_FALSE(model_spec::model_spec_context().spec_override.has_value());
}

TEST_F(RegistryTest, inspection_happens_only_when_logging_and_feeds_the_trace) {
    ModelLoaderRegistry registry = registry_of_all();
    registry.load({model_, {}, "sense_asr", {}, {}, {}});
    // Without logging the loader is not inspected, which spares that work.
    EXPECT_THAT(log_.calls, ElementsAre("sense_asr.load"));

    const fs::path trace = folder_ / "trace.log";
    core::configure_logging(core::LogConfig{true, trace.string()});
    registry.load({model_, {}, "sense_asr", {}, {}, {}});
    // Switched off before the trace is read back, so nothing more is written to it.
    core::configure_logging(core::LogConfig{false, std::nullopt});

    std::ifstream in(trace);
    std::vector<std::string> lines;
    // Keeps what follows the first "] ", so the varying start of a line does not matter.
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find("] ") + 2));
    // The loader's own capabilities() is empty, so the task and language counts can only come from
    // the loaded model, while root and file counts come from the inspection.
    EXPECT_THAT(lines, ElementsAre("runtime.model.family sense_asr", "runtime.model.variant v1",
                                   "runtime.model.root /models/root", "runtime.model.discovered_config_count 0",
                                   "runtime.model.discovered_weight_count 1", "runtime.model.task_count 1",
                                   "runtime.model.language_count 2", "runtime.model.supports_speaker_reference 0",
                                   "runtime.model.supports_style_condition 0", "runtime.model.supports_timestamps 1"));
}

TEST_F(RegistryTest, a_configuration_file_selects_and_orders_the_families) {
    // Spaces around names are dropped, but order and repeats are kept: three names give three
    // entries, the first and last being the same loader object.
    const fs::path twice = folder_.write("twice.conf", "families = sense_asr , silero_vad,sense_asr\n");
    ModelLoaderRegistry registry = registry_for_families(read_registry_families(twice), builtin());
    ASSERT_EQ(registry.loaders().size(), 3u);
    EXPECT_EQ(registry.loaders()[0], loaders_[2]);
    EXPECT_EQ(registry.loaders()[1], loaders_[0]);
    EXPECT_EQ(registry.loaders()[2], loaders_[2]);

    // "families" wins even when it is empty.
    const fs::path empty = folder_.write("empty.conf", "families=\nloaders=sense_asr\n");
    EXPECT_TRUE(read_registry_families(empty).empty());
    const fs::path fallback = folder_.write("fallback.conf", "loaders=pocket_tts\n");
    // "loaders" is read only when the file has no "families" key.
    EXPECT_THAT(read_registry_families(fallback), ElementsAre("pocket_tts"));

    EXPECT_EQ(thrown_message([&] { registry_for_families({"whisper"}, builtin()); }),
              "registry config requested unknown loader family: whisper");
    EXPECT_EQ(thrown_message([&] { make_model_loader_registry(folder_ / "none.conf"); }),
              "registry config path does not exist: " + (folder_ / "none.conf").string());
}

TEST(RegistryBasics, comma_lists_and_null_loaders) {
    // Items are trimmed and blank ones dropped, so a trailing comma adds nothing.
    EXPECT_THAT(split_comma_list("a, ,b,"), ElementsAre("a", "b"));
    EXPECT_TRUE(split_comma_list("").empty());
    EXPECT_THAT(split_comma_list(" \tone\n"), ElementsAre("one"));
    ModelLoaderRegistry registry;
    EXPECT_THROW(registry.register_loader(nullptr), std::invalid_argument);
    EXPECT_EQ(thrown_message([&] { registry.register_loader(nullptr); }), "model loader must not be null");
}

}  // namespace
}  // namespace engine::runtime
