// The one session class of the SenseVoice family, offline and streaming. Construction checks the task
// and the session options, uploads the encoder weights to the session's own backend and releases the
// mapped weights file. An offline run cuts long audio into chunks (fixed, or around speech found by an
// internal Silero session) and joins the chunk texts; a stream collects audio and transcribes whole
// windows of the chunk duration, reporting text deltas.
//
// A session is driven by one thread at a time and is never shared; the assets and the contract are
// shared read-only with the loaded model and other sessions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "engine/assets/tensor_storage.h"
#include "engine/audio/audio_chunking.h"
#include "engine/model_spec/model_contract.h"
#include "engine/runtime/runtime_session_base.h"
#include "engine/runtime/voice_model_interfaces.h"
#include "models/sense_asr/sense_asr_assets.h"
#include "models/sense_asr/sense_asr_options.h"
#include "models/sense_asr/sense_voice_encoder.h"

namespace engine::community_models::sense_asr {

class SenseAsrSession final : public runtime::RuntimeSessionBase,
                              public runtime::IOfflineVoiceTaskSession,
                              public runtime::IStreamingVoiceTaskSession {
public:
    // Throws, in this order: "SenseVoice session requires a model contract", "SenseVoice only supports
    // VoiceTaskKind::Asr", "SenseVoice supports offline and streaming sessions", the weight-type message,
    // "unknown SenseVoice session option: <name>", backend failures, "SenseVoice session requires
    // assets", then the option, front-end and encoder messages.
    SenseAsrSession(runtime::TaskSpec task_spec, runtime::SessionOptions options,
                    std::shared_ptr<const SenseAsrAssets> assets,
                    std::shared_ptr<const model_spec::ModelContract> contract);
    ~SenseAsrSession() override;

    std::string family() const override;
    runtime::VoiceTaskKind task_kind() const override { return task_spec_.task; }
    runtime::RunMode run_mode() const override { return task_spec_.mode; }
    // Throws "SenseVoice prepare() requires an audio contract" when the request has none.
    void prepare(const runtime::SessionPrepareRequest& request) override;

    // Reads the request's audio_input, or else its audio_source a chunk at a time: only the chunk being
    // transcribed is decoded and held. Request mistakes (options, missing audio, a recording too long
    // for audio_chunk_mode=none) are refused with runtime::RequestRefusal.
    runtime::TaskResult run(const runtime::TaskRequest& request) override;
    bool reads_audio_source() const override { return task_spec_.mode == runtime::RunMode::Offline; }

    runtime::StreamConfig stream_config() const override;
    void start_stream(const runtime::TaskRequest& request) override;
    void set_event_callback(runtime::StreamEventCallback callback) override;
    runtime::TaskResult finish() override { return finalize(); }
    void reset() override;
    // Without an event callback the returned event carries every delta of the windows transcribed since
    // the last delivered one, so text computed in one call is never dropped.
    runtime::StreamEvent process_audio_chunk(const runtime::AudioChunk& chunk) override;
    runtime::TaskResult finalize() override;

    // Loads the voice-activity model that "sense_asr.vad_model_path" names, when it names one, so that a
    // path it cannot use fails the model's load instead of every later run; the loader calls it after
    // construction. Throws "SenseVoice sense_asr.vad_model_path cannot be used: " + the cause.
    void load_named_vad_model();

    uint64_t encoder_graph_arena_bytes() const { return encoder_graph_arena_bytes_; }
    assets::TensorStorageType weight_type() const { return weight_type_; }
    const std::filesystem::path& vad_model_path() const { return vad_model_path_; }

private:
    runtime::TaskResult transcribe(const SenseDecodeRequest& request);
    std::vector<audio::AudioChunkRange> plan_sense_asr_chunks(const runtime::AudioSource& input,
                                                              audio::AudioChunkMode mode, float duration_sec);
    std::vector<audio::AudioChunkRange> plan_vad_chunks(const runtime::AudioSource& input, float duration_sec);
    // Whether `frames` at `sample_rate_hz` make few enough feature rows for the encoder's positions.
    bool fits_encoder(int64_t frames, int32_t sample_rate_hz) const;
    runtime::IOfflineVoiceTaskSession& internal_vad_session();

    runtime::StreamEvent drain_stream_windows(bool flush);
    // Transcribes one window and appends its text to the stream text.
    void transcribe_stream_window(runtime::AudioBuffer window);
    // The stream text not yet reported, as an event (empty when there is none); marks it reported.
    runtime::StreamEvent take_undelivered_delta();
    void clear_stream_state();

    runtime::TaskSpec task_spec_;
    std::shared_ptr<const SenseAsrAssets> assets_;
    std::shared_ptr<const model_spec::ModelContract> contract_;
    uint64_t encoder_graph_arena_bytes_ = 0;
    assets::TensorStorageType weight_type_ = assets::TensorStorageType::native;
    SenseVoiceFrontendConfig frontend_config_;
    std::optional<SenseVoiceEncoderRuntime> encoder_runtime_;
    // The last transcription's logits, kept so that the next one reuses their storage.
    SenseVoiceMatrix scores_;
    std::filesystem::path vad_model_path_;
    std::unique_ptr<runtime::ILoadedVoiceModel> vad_model_;
    std::unique_ptr<runtime::IVoiceTaskSession> vad_session_;

    runtime::TaskRequest stream_request_;
    runtime::TaskResult stream_result_;
    runtime::AudioBuffer pending_audio_;
    int64_t pending_offset_ = 0;
    std::string stream_text_;
    int64_t emitted_text_length_ = 0;
    int64_t stream_windows_ = 0;
    runtime::StreamEventCallback event_callback_;
    bool stream_started_ = false;
    int64_t stream_start_ns_ = 0;
};

}  // namespace engine::community_models::sense_asr
