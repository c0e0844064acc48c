// The PocketTTS family's definition for the contract-backed loader template.
#include "models/pocket_tts/pocket_tts_loader.h"

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "engine/runtime/option_accessors.h"
#include "models/pocket_tts/pocket_tts_session.h"

namespace engine::models::pocket_tts {

// Fills in the two callbacks the loader template calls: one turns a load request into shared
// assets, the other turns those assets into a session. Neither lambda captures anything, so the
// definition carries no state from one load to the next.
PocketTTSModelDefinition pocket_tts_model_definition() {
    PocketTTSModelDefinition definition;
    definition.family = kFamily;
    definition.load_assets = [](const runtime::ModelLoadRequest& request) {
        // The language picks the configuration defaults of a package that has no config.yaml.
        std::string language = runtime::option_string(request.load_options, {"language"}).value_or(kDefaultLanguage);
        return load_pocket_tts_assets(request.model_path, std::move(language));
    };
    definition.create_session =
        [](const runtime::TaskSpec& spec, const runtime::SessionOptions& options,
           PocketTTSModelDefinition::AssetsPtr assets,
           PocketTTSModelDefinition::ContractPtr) -> std::unique_ptr<runtime::IVoiceTaskSession> {
        // Copied out in a statement of its own because the next one moves `assets` away; reading
        // the path inside that call would depend on argument order.
        std::filesystem::path model_folder = assets->weights_path;
        return std::make_unique<PocketTTSSession>(spec, options, std::move(assets), std::move(model_folder));
    };
    return definition;
}

// Each call makes a new loader around a fresh definition.
std::shared_ptr<runtime::IVoiceModelLoader> make_pocket_tts_loader() {
    return std::make_shared<runtime::SpecBackedVoiceModelLoader<PocketTTSAssets>>(pocket_tts_model_definition());
}

}  // namespace engine::models::pocket_tts
