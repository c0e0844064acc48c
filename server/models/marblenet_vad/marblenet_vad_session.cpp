// Options, preparation and runs of the MarbleNet VAD session.
#include "models/marblenet_vad/marblenet_vad_session.h"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "engine/core/log.h"
#include "engine/runtime/option_accessors.h"
#include "engine/runtime/request_refusal.h"
#include "models/marblenet_vad/marblenet_vad_architecture.h"

namespace engine::models::marblenet_vad {

assets::TensorStorageType marblenet_weight_type(const runtime::OptionMap& session_values) {
    return runtime::weight_type_option(session_values, kWeightTypeOption);
}

float marblenet_threshold(const runtime::OptionMap& request_options) {
    return runtime::option_float(request_options, {kThresholdOption, kThresholdAlias}).value_or(kDefaultThreshold);
}

// The base class is constructed first, so backend() can be handed to the runtime. Members
// initialise in declaration order, so weight_type_ must stay declared before runtime_, which reads
// it.
MarbleNetVADSession::MarbleNetVADSession(runtime::TaskSpec spec, const runtime::SessionOptions& options,
                                         std::shared_ptr<const MarbleNetWeights> weights)
    : RuntimeSessionBase(options),
      spec_(spec),
      weight_type_(marblenet_weight_type(options.values)),
      runtime_(std::move(weights), backend(), weight_type_) {
    // A throw from the constructor body destroys the members already built, so a rejected task
    // also releases the runtime created above.
    if (spec_.task != runtime::VoiceTaskKind::Vad) {
        throw std::runtime_error("MarbleNet VAD only supports VoiceTaskKind::Vad");
    }
    if (spec_.mode != runtime::RunMode::Offline) {
        throw std::runtime_error("MarbleNet VAD only supports offline mode");
    }
}

std::string MarbleNetVADSession::family() const {
    return kFamily;
}

// Only the presence of the audio contract is checked and its contents are not read, so nothing is
// sized here; the graph is built during a run, once the frame count is known. A refusal throws
// before mark_prepared().
void MarbleNetVADSession::prepare(const runtime::SessionPrepareRequest& request) {
    if (!request.audio) {
        throw runtime::RequestRefusal("MarbleNet VAD prepare() requires an audio contract");
    }
    mark_prepared();
}

runtime::TaskResult MarbleNetVADSession::run(const runtime::TaskRequest& request) {
    require_prepared("MarbleNet VAD run()");
    if (!request.audio_input) {
        throw runtime::RequestRefusal("MarbleNet VAD run() requires audio_input");
    }
    const auto start = std::chrono::steady_clock::now();
    // The threshold is read before the audio is processed, so a value that fails to parse ends the
    // run without any inference.
    const float threshold = runtime::as_request_refusal([&] { return marblenet_threshold(request.options); });
    runtime::TaskResult result;
    result.segments = runtime_.speech_segments(*request.audio_input, threshold);
    // Reached only when segmentation succeeds, so a run that throws logs no time. The figure
    // covers reading the threshold as well as the detector, but not the checks before the clock
    // starts.
    core::log_timing("session.wall_ms",
                     std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    return result;
}

}  // namespace engine::models::marblenet_vad
