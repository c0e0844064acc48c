// The Silero VAD session: option reading, the prepare guard and run-mode checks in front of the runtime.
#include "models/silero_vad/silero_vad_session.h"

#include <chrono>
#include <stdexcept>

#include "engine/core/elapsed_time.h"
#include "engine/core/log.h"
#include "engine/runtime/option_accessors.h"
#include "engine/runtime/request_refusal.h"
#include "models/silero_vad/silero_vad_architecture.h"

namespace engine::models::silero_vad {
namespace {

using Clock = std::chrono::steady_clock;

using core::elapsed_ms;

}  // namespace

// The base is built first, so the initialisers can read its stored options. They name
// RuntimeSessionBase::options() in full because the parameter `options` hides the inherited
// function here. Members are initialised in the order of their declaration in the class, and
// runtime_ must stay last there: it takes weight_type_.
SileroVADSession::SileroVADSession(runtime::TaskSpec spec, const runtime::SessionOptions& options,
                                   std::shared_ptr<const SileroWeights> weights)
    : RuntimeSessionBase(options),
      spec_(spec),
      options_(parse_silero_vad_options(RuntimeSessionBase::options().values)),
      weight_type_(runtime::weight_type_option(RuntimeSessionBase::options().values, "silero_vad.weight_type")),
      runtime_(std::move(weights), backend(), weight_type_) {
    // Checked after the members are built, so a bad option or a failed runtime construction is
    // reported ahead of a wrong task kind.
    if (spec_.task != runtime::VoiceTaskKind::Vad) {
        throw std::runtime_error("Silero VAD only supports VoiceTaskKind::Vad");
    }
}

std::string SileroVADSession::family() const {
    return std::string(family_name);
}

void SileroVADSession::prepare(const runtime::SessionPrepareRequest& request) {
    const int32_t rate =
        request.audio && request.audio->sample_rate > 0 ? request.audio->sample_rate : model_sample_rate_hz;
    // The guard is set only once the runtime has accepted the rate; if this throws,
    // mark_prepared() is not reached.
    runtime_.prepare(rate);
    mark_prepared();
}

runtime::TaskResult SileroVADSession::run(const runtime::TaskRequest& request) {
    require_prepared("Silero VAD run()");
    if (spec_.mode != runtime::RunMode::Offline) {
        throw std::runtime_error("Silero VAD offline run called on non-offline session");
    }
    if (!request.audio_input && !request.audio_source) {
        throw runtime::RequestRefusal("Silero VAD offline run requires audio_input");
    }
    // Request values are laid over options_, which stays unchanged: with a session threshold of
    // 0.6, a request giving only min_silence_duration_ms still runs at 0.6, and the next run
    // starts from options_ again.
    const SileroVADOptions options =
        runtime::as_request_refusal([&] { return parse_silero_vad_options(request.options, options_); });
    const auto start = Clock::now();
    runtime::TaskResult result = request.audio_input ? runtime_.run_offline(*request.audio_input, options)
                                                     : runtime_.run_offline(*request.audio_source, options);
    core::log_timing("session.wall_ms", elapsed_ms(start));
    return result;
}

void SileroVADSession::reset() {
    require_prepared("Silero VAD reset()");
    runtime_.reset_stream();
}

runtime::StreamEvent SileroVADSession::process_audio_chunk(const runtime::AudioChunk& chunk) {
    require_prepared("Silero VAD process_audio_chunk()");
    // A stream asked of a model configured offline is the request's mistake, not the model's failure.
    if (spec_.mode != runtime::RunMode::Streaming) {
        throw runtime::RequestRefusal("Silero VAD process_audio_chunk called on non-streaming session");
    }
    const auto start = Clock::now();
    // Chunks carry no options, so a stream runs on those fixed at construction; finalize() passes
    // the same ones, keeping the closing segments consistent with the events already reported.
    runtime::StreamEvent event = runtime_.process_stream_chunk(chunk, options_);
    // A full chunk is 512 samples, 32 ms at 16 kHz, so unconditional logging would write about 31
    // lines per second of audio.
    if (core::chunk_logging_enabled()) {
        core::log_timing("session.wall_ms", elapsed_ms(start));
    }
    return event;
}

runtime::TaskResult SileroVADSession::finalize() {
    require_prepared("Silero VAD finalize()");
    if (spec_.mode != runtime::RunMode::Streaming) {
        throw runtime::RequestRefusal("Silero VAD finalize called on non-streaming session");
    }
    return runtime_.finalize_stream(options_);
}

}  // namespace engine::models::silero_vad
