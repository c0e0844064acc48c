#include "models/pocket_tts/pocket_tts_loader.h"

#include <stdexcept>
#include <utility>

#include "engine/model_spec/model_resources.h"
#include "engine/model_spec/model_spec_search.h"
#include "engine/runtime/option_accessors.h"
#include "models/pocket_tts/pocket_tts_session.h"

namespace engine::models::pocket_tts {
namespace {

runtime::LoadedModelInfo loaded_info(const PocketTTSAssets& assets) {
    runtime::LoadedModelInfo info;
    info.family = kFamily;
    info.variant = assets.language;
    info.description = "PocketTTS loaded from local assets.";
    return info;
}

std::string load_language(const runtime::ModelLoadRequest& request) {
    return runtime::option_string(request.load_options, {"language"}).value_or(kDefaultLanguage);
}

class PocketTTSLoader final : public runtime::IVoiceModelLoader {
public:
    std::string family() const override { return kFamily; }

    bool can_load(const runtime::ModelLoadRequest& request) const override {
        if (request.family && *request.family != kFamily) {
            return false;
        }
        try {
            model_spec::load_model_assets(request.model_path, kFamily);
        } catch (const std::exception&) {
            return false;
        }
        return true;
    }

    runtime::ModelInspection inspect(const runtime::ModelLoadRequest& request) const override {
        const auto assets = load_pocket_tts_assets(request.model_path, load_language(request));
        runtime::ModelInspection inspection;
        inspection.info = loaded_info(*assets);
        inspection.capabilities = loaded_pocket_tts_capabilities(assets->language);
        model_spec::OptionSpec slots;
        slots.name = "pocket_tts.voice_state_cache_slots";
        slots.type_text = "n";
        slots.description = "Prepared voice-state cache slots; default 4, set 0 to disable.";
        inspection.request_option_specs.push_back(std::move(slots));
        inspection.model_root = assets->registry.model_root();
        const std::filesystem::path spec_path = model_spec::resolve_model_spec_path(kFamily);
        inspection.discovered_configs =
            model_spec::discover_model_resources(request.model_path, spec_path, model_spec::ModelResourceGroup::files);
        inspection.discovered_weights = model_spec::discover_model_resources(request.model_path, spec_path,
                                                                             model_spec::ModelResourceGroup::tensors);
        return inspection;
    }

    std::unique_ptr<runtime::ILoadedVoiceModel> load(const runtime::ModelLoadRequest& request) const override {
        return std::make_unique<PocketTTSLoadedModel>(
            load_pocket_tts_assets(request.model_path, load_language(request)));
    }

    runtime::ModelCapabilities capabilities() const override {
        runtime::ModelCapabilities capabilities;
        capabilities.tasks = {{runtime::VoiceTaskKind::Tts, {runtime::RunMode::Offline}}};
        capabilities.supports_speaker_reference = true;
        capabilities.supports_style_condition = true;
        capabilities.supports_timestamps = false;
        return capabilities;
    }
};

}  // namespace

runtime::ModelCapabilities loaded_pocket_tts_capabilities(const std::string& language) {
    runtime::ModelCapabilities capabilities;
    capabilities.tasks = {{runtime::VoiceTaskKind::Tts, {runtime::RunMode::Offline}}};
    capabilities.languages = {language};
    capabilities.supports_speaker_reference = true;
    capabilities.supports_style_condition = false;
    capabilities.supports_timestamps = false;
    return capabilities;
}

PocketTTSLoadedModel::PocketTTSLoadedModel(std::shared_ptr<const PocketTTSAssets> assets) : assets_(std::move(assets)) {
    if (assets_) {
        info_ = loaded_info(*assets_);
        capabilities_ = loaded_pocket_tts_capabilities(assets_->language);
        model_folder_ = assets_->weights_path;
    }
}

std::unique_ptr<runtime::IVoiceTaskSession> PocketTTSLoadedModel::create_session(
    const runtime::TaskSpec& spec, const runtime::SessionOptions& options) const {
    if (!assets_) {
        throw std::runtime_error("PocketTTS model is not loaded");
    }
    return std::make_unique<PocketTTSSession>(spec, options, assets_, model_folder_);
}

std::shared_ptr<runtime::IVoiceModelLoader> make_pocket_tts_loader() {
    return std::make_shared<PocketTTSLoader>();
}

}  // namespace engine::models::pocket_tts
