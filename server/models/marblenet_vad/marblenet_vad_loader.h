// The MarbleNet VAD family for the loader registry: its definition for the self-described loader
// template (the loader, and the loaded model that creates sessions) and the load itself. The loader is
// stateless; a loaded model is immutable and shares its weights description with every session it
// creates. No backend is touched during a load.
#pragma once

#include <memory>

#include "engine/runtime/self_described_voice_model.h"
#include "engine/runtime/task_records.h"
#include "models/marblenet_vad/marblenet_vad_weights.h"

namespace engine::models::marblenet_vad {

runtime::ModelCapabilities marblenet_capabilities();

using MarbleNetVADModelDefinition = runtime::SelfDescribedModelDefinition<MarbleNetWeights>;
// Its sessions are MarbleNetVADSession objects with their own backend weights; they fail with the
// session's messages.
using MarbleNetVADLoadedModel = runtime::SelfDescribedLoadedVoiceModel<MarbleNetWeights>;

MarbleNetVADModelDefinition marblenet_vad_model_definition();

// Throws "MarbleNet VAD does not expose selectable config assets" for a named configuration, the
// unknown-weight-id failure, and the file and checkpoint errors.
std::unique_ptr<MarbleNetVADLoadedModel> load_marblenet_vad_model(const runtime::ModelLoadRequest& request);

std::shared_ptr<runtime::IVoiceModelLoader> make_marblenet_vad_loader();

}  // namespace engine::models::marblenet_vad
