// The PocketTTS family's entry into the engine: the loader the registry asks (its fourth built-in one)
// and the loaded model, which shares its read-only assets with every session it creates.
#pragma once

#include <filesystem>
#include <memory>

#include "engine/runtime/voice_model_interfaces.h"
#include "models/pocket_tts/pocket_tts_assets.h"

namespace engine::models::pocket_tts {

class PocketTTSLoadedModel final : public runtime::ILoadedVoiceModel {
public:
    explicit PocketTTSLoadedModel(std::shared_ptr<const PocketTTSAssets> assets);

    const runtime::LoadedModelInfo& info() const override { return info_; }
    const runtime::ModelCapabilities& capabilities() const override { return capabilities_; }
    // Throws "PocketTTS model is not loaded" without assets, the weights view capacity refusal of
    // require_flow_lm_weights_view_capacity, and the session constructor's messages.
    std::unique_ptr<runtime::IVoiceTaskSession> create_session(const runtime::TaskSpec& spec,
                                                               const runtime::SessionOptions& options) const override;

private:
    runtime::LoadedModelInfo info_;
    runtime::ModelCapabilities capabilities_;
    std::filesystem::path model_folder_;
    std::shared_ptr<const PocketTTSAssets> assets_;
};

// What a loaded model reports: tts offline, the assets' language, speaker references, no style or
// timestamps.
runtime::ModelCapabilities loaded_pocket_tts_capabilities(const std::string& language);

std::shared_ptr<runtime::IVoiceModelLoader> make_pocket_tts_loader();

}  // namespace engine::models::pocket_tts
