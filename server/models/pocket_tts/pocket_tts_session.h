// The PocketTTS offline text-to-speech session. The constructor reads the options and places the weights
// on the session's own backend; prepare fixes the voice and the generation values from a request (and
// warms the runtimes up for its text); run speaks the request's text chunk by chunk through the
// synthesis driver and returns 24 kHz mono audio. One thread at a time (the server's inference lock);
// with two workers or more, synthesize decodes every chunk's latents on a thread of its own as the
// caller's thread generates them, both within the session's workers, with the samples of generating and
// decoding each chunk in turn.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/runtime/runtime_session_base.h"
#include "engine/runtime/voice_model_interfaces.h"
#include "models/mimi/mimi_full_decoder.h"
#include "models/pocket_tts/acoustic_model.h"
#include "models/pocket_tts/pocket_tts_assets.h"
#include "models/pocket_tts/pocket_tts_backend_weights.h"
#include "models/pocket_tts/pocket_tts_options.h"
#include "models/pocket_tts/text_conditioner.h"
#include "models/pocket_tts/voice_conditioning.h"

namespace engine::models::pocket_tts {

struct SynthesizedAudio {
    std::vector<float> samples;
    int32_t sample_rate = 0;
};

// The refusal of a request that names no voice for a model that has no default one. Each route names the
// voice by a member of its own, and only the speech route takes the model's default.
inline constexpr const char* kMissingVoiceMessage =
    "PocketTTS speech needs a voice: name one in the request (\"voice\" for /v1/audio/speech, \"voice_id\" for "
    "/v1/tasks/run), or give the model a default_voice_preset for /v1/audio/speech";

class PocketTTSSession final : public runtime::RuntimeSessionBase, public runtime::IOfflineVoiceTaskSession {
public:
    // Throws the options' messages, the weights' messages, "pocket_tts.voice_state_cache_slots must be
    // non-negative", "PocketTTS only supports VoiceTaskKind::Tts", "PocketTTS only supports offline mode",
    // "PocketTTS graph capacity mode=unsupported is not implemented", "PocketTTS fixed prompt graph capacity
    // must be positive", "PocketTTS fixed generation graph capacity must be positive".
    PocketTTSSession(runtime::TaskSpec task_spec, const runtime::SessionOptions& options,
                     std::shared_ptr<const PocketTTSAssets> assets, std::filesystem::path model_folder);
    ~PocketTTSSession() override;

    std::string family() const override { return kFamily; }
    runtime::VoiceTaskKind task_kind() const override { return task_spec_.task; }
    runtime::RunMode run_mode() const override { return task_spec_.mode; }
    void prepare(const runtime::SessionPrepareRequest& request) override;
    runtime::TaskResult run(const runtime::TaskRequest& request) override;

    // The synthesis driver: the request's text in chunks, one voice state, audio joined end to end.
    SynthesizedAudio synthesize(const PocketTTSSynthesisRequest& request);
    // The voice state of a voice spec through the cache (also what an export writes).
    modules::TransformerKVCacheState voice_state_for(const PocketTTSVoiceSpec& spec);
    const PocketTTSSynthesisRequest& synthesis_request() const { return request_; }
    const AcousticModel& acoustic_model() const { return acoustic_; }
    const VoiceStateCache& voice_state_cache() const { return cache_; }

private:
    struct ChunkPreparation {
        TextPrompt prompt;
        PocketTTSGenerationPlan plan;
        AcousticPreparation acoustic;
    };
    // The stages' times of one synthesis, in milliseconds.
    struct StageTimes {
        double text_ms = 0;
        double prepare_ms = 0;
        double generate_ms = 0;
        double decode_ms = 0;
    };

    void warm_up(const PocketTTSSynthesisRequest& request);
    std::vector<std::string> text_chunks(const PocketTTSSynthesisRequest& request) const;
    modules::TransformerKVCacheState voice_state(const PocketTTSVoiceSource& source);
    // Adds the text conditioning's and the acoustic preparation's times to `times` when given.
    ChunkPreparation prepare_chunk(const std::string& chunk, const PocketTTSSynthesisRequest& request,
                                   const modules::TransformerKVCacheState& voice, StageTimes* times);
    // Normalised latents of one chunk to samples in `out` (replaced), on this thread.
    void decode_chunk(const AcousticLatents& latents, std::vector<float>& out);
    // The chunks generated in turn and decoded in turn, on this thread; their samples joined end to end.
    std::vector<float> generate_then_decode(const std::vector<std::string>& chunks,
                                            const PocketTTSSynthesisRequest& request,
                                            const modules::TransformerKVCacheState& voice, StageTimes& times);
    // The chunks generated in turn on this thread while a thread of its own decodes every latent as it
    // comes on the decoding backend, one decoder stream a chunk, so that the samples are those of
    // generate_then_decode.
    std::vector<float> generate_beside_decoding(const std::vector<std::string>& chunks,
                                                const PocketTTSSynthesisRequest& request,
                                                const modules::TransformerKVCacheState& voice, StageTimes& times);
    mimi::MimiDecodeOptions decode_options() const;
    // Whether decoding may run beside generation.
    bool can_overlap_decoding() const;

    runtime::TaskSpec task_spec_;
    std::shared_ptr<const PocketTTSAssets> assets_;
    std::filesystem::path model_folder_;
    PocketTTSSessionOptions options_;
    std::shared_ptr<PocketTTSBackendWeights> weights_;
    // Where Mimi decodes beside generation: a second backend sharing the session's workers, so that
    // decoding can run while FlowLM generates on the session's own; null where that cannot be (one worker,
    // or not a CPU).
    std::unique_ptr<runtime::SessionBackend> decode_backend_;
    TextConditioner text_;
    VoiceConditioner voice_;
    AcousticModel acoustic_;
    mimi::MimiFullDecoder decoder_;
    VoiceStateCache cache_;
    PocketTTSSynthesisRequest request_;
};

}  // namespace engine::models::pocket_tts
