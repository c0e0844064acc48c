// The PocketTTS offline text-to-speech session. The constructor reads the options and places the weights
// on the session's own backend; prepare fixes the voice and the generation values from a request (and
// warms the runtimes up for its text); run speaks the request's text chunk by chunk through the
// synthesis driver and returns 24 kHz mono audio. One thread at a time (the server's inference lock);
// with two workers or more, synthesize decodes each chunk on a thread of its own while the caller's
// thread generates the next one, both within the session's workers, and a text of one chunk has its
// latents decoded step by step as they are generated.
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

// The refusal of a request that names no voice for a model that has no default one.
inline constexpr const char* kMissingVoiceMessage =
    "PocketTTS speech needs a voice: give \"voice\" in the request, or set default_voice_preset for the model";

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

    void warm_up(const PocketTTSSynthesisRequest& request);
    std::vector<std::string> text_chunks(const PocketTTSSynthesisRequest& request) const;
    modules::TransformerKVCacheState voice_state(const PocketTTSVoiceSource& source);
    ChunkPreparation prepare_chunk(const std::string& chunk, const PocketTTSSynthesisRequest& request,
                                   const modules::TransformerKVCacheState& voice, double* text_ms, double* prepare_ms);
    // Normalised latents of one chunk to samples in `out` (replaced), on the decoding backend.
    void decode_chunk(const AcousticLatents& latents, std::vector<float>& out);
    // One chunk generated on this thread while a thread of its own decodes each latent as it comes (the
    // step-by-step decoder, so the samples are those of decoding in turn with use_full_mimi false).
    // Adds the stages' times to the two counters.
    std::vector<float> generate_while_decoding(const ChunkPreparation& prepared,
                                               const modules::TransformerKVCacheState& voice, double& generate_ms,
                                               double& decode_ms);
    mimi::MimiDecodeOptions decode_options() const;
    // Whether a chunk's decoding may run beside the next chunk's generation.
    bool can_overlap_decoding() const;

    runtime::TaskSpec task_spec_;
    std::shared_ptr<const PocketTTSAssets> assets_;
    std::filesystem::path model_folder_;
    PocketTTSSessionOptions options_;
    std::shared_ptr<PocketTTSBackendWeights> weights_;
    // Where Mimi decodes: a second backend sharing the session's workers, so that decoding can run while
    // FlowLM generates on the session's own; null where that cannot be (one worker, or not a CPU).
    std::unique_ptr<runtime::SessionBackend> decode_backend_;
    TextConditioner text_;
    VoiceConditioner voice_;
    AcousticModel acoustic_;
    mimi::MimiFullDecoder decoder_;
    VoiceStateCache cache_;
    PocketTTSSynthesisRequest request_;
};

}  // namespace engine::models::pocket_tts
