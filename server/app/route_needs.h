// What a route asks of the model a request names: a task it can serve and, for the routes that stream a
// model's events as they come, the streaming run mode. A route checks both when it starts, so that a
// request for the wrong model is refused (400) before anything runs or streams, and the runs check them
// again while they hold the model, so that a reload between the two checks can never hand a request a
// model of another task or mode.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "app/model_record.h"

namespace quorvel::server {

struct RouteNeeds {
    std::string_view route;                                 // the route's path, for messages
    std::span<const engine::runtime::VoiceTaskKind> tasks;  // the tasks it serves; empty: any task
    // Non-empty: the route needs a model configured for streaming and refuses any other with this text.
    std::string streaming_refusal;
};

inline constexpr engine::runtime::VoiceTaskKind kSpeechTasks[] = {
    engine::runtime::VoiceTaskKind::Tts, engine::runtime::VoiceTaskKind::Clon, engine::runtime::VoiceTaskKind::Vdes};
inline constexpr engine::runtime::VoiceTaskKind kTranscriptionTasks[] = {engine::runtime::VoiceTaskKind::Asr};

// Throws RequestRefusal "model '<id>' has task <task>, but <route> needs task <a>, <b> or <c>" when the
// spec's task is not among the route's.
void require_route_task(const std::string& id, const engine::runtime::TaskSpec& spec, const RouteNeeds& needs);

// The task check, then the streaming refusal when the route needs one and the spec is not streaming. The
// caller holds the record's inference mutex or its state mutex, so that `spec` cannot change meanwhile.
void require_route_needs(const std::string& id, const engine::runtime::TaskSpec& spec, const RouteNeeds& needs);

// The two checks above on the record's configuration, read under its state mutex (shared).
void require_route_task(const ModelRecord& record, const RouteNeeds& needs);
void require_route_needs(const ModelRecord& record, const RouteNeeds& needs);

}  // namespace quorvel::server
