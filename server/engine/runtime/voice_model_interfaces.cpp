// Default bodies of the loader and streaming-session interfaces.
#include "engine/runtime/voice_model_interfaces.h"

#include <algorithm>
#include <exception>

namespace engine::runtime {

std::string IVoiceModelLoader::prompt_format() const {
    // Kept in a local because capabilities() returns by value: begin() and end() taken from two
    // calls would belong to different vectors.
    const ModelCapabilities caps = capabilities();
    const bool speech = std::any_of(caps.tasks.begin(), caps.tasks.end(),
                                    [](const TaskCapability& capability) { return is_speech_task(capability.task); });
    return speech ? "openai_instruct" : "none";
}

std::vector<std::string> IVoiceModelLoader::supported_endpoints() const {
    return endpoints_for_tasks(capabilities().tasks);
}

bool family_can_load(const ModelLoadRequest& request, const std::string& family, const std::function<void()>& check) {
    // Without a hint the decision is left to `check` alone; with a foreign one `check` is not run.
    if (request.family && *request.family != family) {
        return false;
    }
    try {
        check();
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

StreamConfig IStreamingVoiceTaskSession::stream_config() const { return StreamConfig{}; }

// The request is dropped here, so a session that needs its text, voice or options must override
// this.
void IStreamingVoiceTaskSession::start_stream(const TaskRequest& /*request*/) { reset(); }

std::optional<StreamEvent> IStreamingVoiceTaskSession::partial_result() { return std::nullopt; }

// The callback is not kept; a session that emits events through it must override this.
void IStreamingVoiceTaskSession::set_event_callback(StreamEventCallback /*callback*/) {}

TaskResult IStreamingVoiceTaskSession::finish() { return finalize(); }

}  // namespace engine::runtime
