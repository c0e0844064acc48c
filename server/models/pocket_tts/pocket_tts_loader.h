// The PocketTTS family's entry into the engine: its definition for the contract-backed loader template,
// which gives the loader the registry asks (its fourth built-in one) and the loaded model, which shares
// its read-only assets with every session it creates. Identity, capabilities and option declarations
// are those of the family's contract (model_specs/pocket_tts.json), the same before and after a load.
#pragma once

#include <memory>

#include "engine/runtime/contract_backed_voice_model.h"
#include "models/pocket_tts/pocket_tts_assets.h"

namespace engine::models::pocket_tts {

using PocketTTSModelDefinition = runtime::SpecBackedModelDefinition<PocketTTSAssets>;
// Its create_session throws the session constructor's messages.
using PocketTTSLoadedModel = runtime::SpecBackedLoadedVoiceModel<PocketTTSAssets>;

// The family's definition: assets through load_pocket_tts_assets in the "language" load option's
// language (english without one, or with an empty one), sessions as PocketTTSSession over the folder
// that holds the weight file.
PocketTTSModelDefinition pocket_tts_model_definition();

std::shared_ptr<runtime::IVoiceModelLoader> make_pocket_tts_loader();

}  // namespace engine::models::pocket_tts
