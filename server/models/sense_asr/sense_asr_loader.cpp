// Wires the SenseVoice assets and session into the contract-backed loader template.
#include "models/sense_asr/sense_asr_loader.h"

#include <utility>

#include "models/sense_asr/sense_asr_session.h"

namespace engine::community_models::sense_asr {

// Fills a definition with the family name and two callbacks, one loading the assets from the
// request's model path and one making a session from them, and wraps it in the generic loader that
// make_sense_asr_loader returns.
SenseAsrModelDefinition sense_asr_model_definition() {
    SenseAsrModelDefinition definition;
    definition.family = std::string(kFamily);
    definition.load_assets = [](const runtime::ModelLoadRequest& request) {
        return load_sense_asr_assets(request.model_path);
    };
    definition.create_session =
        [](const runtime::TaskSpec& spec, const runtime::SessionOptions& options,
           SenseAsrModelDefinition::AssetsPtr assets,
           SenseAsrModelDefinition::ContractPtr contract) -> std::unique_ptr<runtime::IVoiceTaskSession> {
        auto session = std::make_unique<SenseAsrSession>(spec, options, std::move(assets), std::move(contract));
        // Only offline runs cut recordings by voice activity.
        if (spec.mode == runtime::RunMode::Offline) {
            // Done at creation rather than at first use, so a named voice-activity model that
            // cannot be loaded fails here and not in the middle of a run. Without that option the
            // call does nothing.
            session->load_named_vad_model();
        }
        return session;
    };
    return definition;
}

std::shared_ptr<runtime::IVoiceModelLoader> make_sense_asr_loader() {
    return std::make_shared<runtime::SpecBackedVoiceModelLoader<SenseAsrAssets>>(sense_asr_model_definition());
}

}  // namespace engine::community_models::sense_asr
