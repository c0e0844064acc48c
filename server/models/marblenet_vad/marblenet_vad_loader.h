// The MarbleNet VAD family for the loader registry: the loader, the loaded model that creates
// sessions, and the load itself. The loader is stateless; a loaded model is immutable and shares its
// weights description with every session it creates. No backend is touched during a load.
#pragma once

#include <memory>

#include "engine/runtime/task_records.h"
#include "engine/runtime/voice_model_interfaces.h"
#include "models/marblenet_vad/marblenet_vad_weights.h"

namespace engine::models::marblenet_vad {

runtime::ModelCapabilities marblenet_capabilities();

class MarbleNetVADLoadedModel final : public runtime::ILoadedVoiceModel {
public:
    MarbleNetVADLoadedModel(runtime::LoadedModelInfo info, runtime::ModelCapabilities capabilities,
                            std::shared_ptr<const MarbleNetWeights> weights);

    const runtime::LoadedModelInfo& info() const override { return info_; }
    const runtime::ModelCapabilities& capabilities() const override { return capabilities_; }
    // A new MarbleNetVADSession with its own backend weights; fails with the session's messages.
    std::unique_ptr<runtime::IVoiceTaskSession> create_session(const runtime::TaskSpec& spec,
                                                               const runtime::SessionOptions& options) const override;

    const std::shared_ptr<const MarbleNetWeights>& weights() const { return weights_; }

private:
    runtime::LoadedModelInfo info_;
    runtime::ModelCapabilities capabilities_;
    std::shared_ptr<const MarbleNetWeights> weights_;
};

// Throws "MarbleNet VAD does not expose selectable config assets" for a named configuration, the
// unknown-weight-id failure, and the file and checkpoint errors.
std::unique_ptr<MarbleNetVADLoadedModel> load_marblenet_vad_model(const runtime::ModelLoadRequest& request);

std::shared_ptr<runtime::IVoiceModelLoader> make_marblenet_vad_loader();

}  // namespace engine::models::marblenet_vad
