// The PocketTTS family's definition for the loader template.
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

runtime::ModelCapabilities family_capabilities() {
    runtime::ModelCapabilities capabilities;
    capabilities.tasks = {{runtime::VoiceTaskKind::Tts, {runtime::RunMode::Offline}}};
    capabilities.supports_speaker_reference = true;
    capabilities.supports_style_condition = true;
    capabilities.supports_timestamps = false;
    return capabilities;
}

runtime::ModelInspection inspect_pocket_tts_model(const runtime::ModelLoadRequest& request) {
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
    inspection.discovered_weights =
        model_spec::discover_model_resources(request.model_path, spec_path, model_spec::ModelResourceGroup::tensors);
    return inspection;
}

runtime::SelfDescribedModel<PocketTTSAssets> load_pocket_tts_model(const runtime::ModelLoadRequest& request) {
    std::shared_ptr<const PocketTTSAssets> assets = load_pocket_tts_assets(request.model_path, load_language(request));
    runtime::LoadedModelInfo info = loaded_info(*assets);
    runtime::ModelCapabilities capabilities = loaded_pocket_tts_capabilities(assets->language);
    return {std::move(info), std::move(capabilities), std::move(assets)};
}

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

PocketTTSModelDefinition pocket_tts_model_definition() {
    PocketTTSModelDefinition definition;
    definition.family = kFamily;
    definition.capabilities = family_capabilities();
    definition.check_model = [](const runtime::ModelLoadRequest& request) {
        model_spec::load_model_assets(request.model_path, kFamily);
    };
    definition.inspect = inspect_pocket_tts_model;
    definition.load = load_pocket_tts_model;
    definition.create_session =
        [](const runtime::TaskSpec& spec, const runtime::SessionOptions& options,
           PocketTTSModelDefinition::AssetsPtr assets) -> std::unique_ptr<runtime::IVoiceTaskSession> {
        if (!assets) {
            throw std::runtime_error("PocketTTS model is not loaded");
        }
        std::filesystem::path model_folder = assets->weights_path;
        return std::make_unique<PocketTTSSession>(spec, options, std::move(assets), std::move(model_folder));
    };
    return definition;
}

std::shared_ptr<runtime::IVoiceModelLoader> make_pocket_tts_loader() {
    return std::make_shared<runtime::SelfDescribedVoiceModelLoader<PocketTTSAssets>>(pocket_tts_model_definition());
}

}  // namespace engine::models::pocket_tts
