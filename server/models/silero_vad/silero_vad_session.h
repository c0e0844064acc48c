// The Silero VAD session for the task kind vad: offline, one request's audio yields the speech
// segments of the whole recording; streaming, mono 16 kHz chunks of 512 samples are fed one at a
// time, each may report the start or end of speech, and finalisation yields the stream's segments.
//
// Session options: the segmentation options (see SileroVADOptions; request options override them for
// one offline run) and "silero_vad.weight_type" (native, f32, f16, bf16 or q8_0). A session is used by
// one thread at a time.
#pragma once

#include <memory>
#include <string>

#include "engine/assets/tensor_storage.h"
#include "engine/runtime/runtime_session_base.h"
#include "engine/runtime/voice_model_interfaces.h"
#include "models/silero_vad/silero_vad_runtime.h"
#include "models/silero_vad/silero_vad_segments.h"
#include "models/silero_vad/silero_vad_weights.h"

namespace engine::models::silero_vad {

class SileroVADSession final : public runtime::RuntimeSessionBase,
                               public runtime::IOfflineVoiceTaskSession,
                               public runtime::IStreamingVoiceTaskSession {
public:
    // Reads the options, uploads the weights to the session's backend; throws "Silero VAD only supports
    // VoiceTaskKind::Vad", the weight-type messages and the runtime's.
    SileroVADSession(runtime::TaskSpec spec, const runtime::SessionOptions& options,
                     std::shared_ptr<const SileroWeights> weights);

    std::string family() const override;
    runtime::VoiceTaskKind task_kind() const override { return spec_.task; }
    runtime::RunMode run_mode() const override { return spec_.mode; }
    // The contract's sample rate when above 0, else 16000; only 16000 is accepted.
    void prepare(const runtime::SessionPrepareRequest& request) override;

    // The request's audio_input, or else its audio_source read a block at a time. A request without audio
    // or with options that do not parse is refused (runtime::RequestRefusal).
    runtime::TaskResult run(const runtime::TaskRequest& request) override;
    bool reads_audio_source() const override { return spec_.mode == runtime::RunMode::Offline; }

    void reset() override;
    runtime::StreamEvent process_audio_chunk(const runtime::AudioChunk& chunk) override;
    runtime::TaskResult finalize() override;

    const SileroVADOptions& vad_options() const { return options_; }
    assets::TensorStorageType weight_type() const { return weight_type_; }
    const SileroVADRuntime& vad_runtime() const { return runtime_; }

private:
    runtime::TaskSpec spec_;
    SileroVADOptions options_;
    assets::TensorStorageType weight_type_;
    SileroVADRuntime runtime_;
};

}  // namespace engine::models::silero_vad
