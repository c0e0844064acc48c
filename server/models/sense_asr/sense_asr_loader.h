// The SenseVoice family's entry into the engine: its loader for the registry ("sense_asr"), built on
// the contract-driven loader template with the family's assets and session.
#pragma once

#include <memory>

#include "engine/runtime/contract_backed_voice_model.h"
#include "models/sense_asr/sense_asr_assets.h"

namespace engine::community_models::sense_asr {

using SenseAsrModelDefinition = runtime::SpecBackedModelDefinition<SenseAsrAssets>;

// The family's definition: assets through load_sense_asr_assets, sessions as SenseAsrSession.
SenseAsrModelDefinition sense_asr_model_definition();

std::shared_ptr<runtime::IVoiceModelLoader> make_sense_asr_loader();

}  // namespace engine::community_models::sense_asr
