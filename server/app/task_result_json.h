// The generic task result and the stream events of the task endpoints as JSON text: text, audio as
// base64 WAV, named outputs, artifacts, segments, speaker turns, words and the caller's timing
// object. Built whole in memory; throws the WAV encoder's messages for audio it cannot encode.
#pragma once

#include <string>
#include <string_view>

#include "engine/runtime/task_records.h"

namespace quorvel::server {

// `timing` is a complete JSON object, inserted unchanged as the last member.
std::string write_task_result_json(const engine::runtime::TaskResult& result, std::string_view timing);
// One event of POST /v1/tasks/stream; "is_final" (the event's always_deliver) closes it.
std::string write_stream_event_json(const engine::runtime::StreamEvent& event);

}  // namespace quorvel::server
