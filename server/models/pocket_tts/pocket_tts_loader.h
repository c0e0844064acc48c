// The PocketTTS family's entry into the engine: its definition for the self-described loader template,
// which gives the loader the registry asks (its fourth built-in one) and the loaded model, which shares
// its read-only assets with every session it creates.
#pragma once

#include <memory>
#include <string>

#include "engine/runtime/self_described_voice_model.h"
#include "models/pocket_tts/pocket_tts_assets.h"

namespace engine::models::pocket_tts {

using PocketTTSModelDefinition = runtime::SelfDescribedModelDefinition<PocketTTSAssets>;
// Its create_session throws "PocketTTS model is not loaded" without assets, and the session
// constructor's messages.
using PocketTTSLoadedModel = runtime::SelfDescribedLoadedVoiceModel<PocketTTSAssets>;

// The family's definition: assets through load_pocket_tts_assets in the "language" load option's
// language (english without one), sessions as PocketTTSSession.
PocketTTSModelDefinition pocket_tts_model_definition();

// What a loaded model reports: tts offline, the assets' language, speaker references, no style or
// timestamps.
runtime::ModelCapabilities loaded_pocket_tts_capabilities(const std::string& language);

std::shared_ptr<runtime::IVoiceModelLoader> make_pocket_tts_loader();

}  // namespace engine::models::pocket_tts
