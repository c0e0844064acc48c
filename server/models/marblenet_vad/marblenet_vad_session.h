// The offline MarbleNet VAD session: one recording in, its speech segments out. It owns its compute
// backend (through RuntimeSessionBase) and a runtime holding its own copy of the weights on that
// backend. Used by one thread at a time; any number of runs once prepared.
#pragma once

#include <memory>

#include "engine/assets/tensor_storage.h"
#include "engine/runtime/runtime_session_base.h"
#include "engine/runtime/voice_model_interfaces.h"
#include "models/marblenet_vad/marblenet_vad_runtime.h"
#include "models/marblenet_vad/marblenet_vad_weights.h"

namespace engine::models::marblenet_vad {

// The session option "marblenet_vad.weight_type" (exact name; absent: native). Throws "unsupported
// tensor storage type: <value>" or "marblenet_vad.weight_type currently supports only native, f32, f16,
// bf16, and q8_0".
assets::TensorStorageType marblenet_weight_type(const runtime::OptionMap& session_values);

// The request option "marblenet_vad.threshold" or "threshold"; 0.5 when absent or empty.
float marblenet_threshold(const runtime::OptionMap& request_options);

class MarbleNetVADSession final : public runtime::RuntimeSessionBase, public runtime::IOfflineVoiceTaskSession {
public:
    // Creates the backend, uploads the weights, and only then checks the task: "MarbleNet VAD only
    // supports VoiceTaskKind::Vad", "MarbleNet VAD only supports offline mode".
    MarbleNetVADSession(runtime::TaskSpec spec, const runtime::SessionOptions& options,
                        std::shared_ptr<const MarbleNetWeights> weights);

    std::string family() const override;
    runtime::VoiceTaskKind task_kind() const override { return spec_.task; }
    runtime::RunMode run_mode() const override { return spec_.mode; }
    // Needs the audio contract ("MarbleNet VAD prepare() requires an audio contract"); nothing else.
    void prepare(const runtime::SessionPrepareRequest& request) override;
    // Segments only; "MarbleNet VAD run() requires audio_input" without audio.
    runtime::TaskResult run(const runtime::TaskRequest& request) override;

    MarbleNetRuntime& runtime() { return runtime_; }

private:
    runtime::TaskSpec spec_;
    assets::TensorStorageType weight_type_;
    MarbleNetRuntime runtime_;
};

}  // namespace engine::models::marblenet_vad
