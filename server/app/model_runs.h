// Driving a streaming session from an audio source: the chunk loop, the event filter and the
// always-cleared event handler. The server state's runs (model_runs.cpp) call these while they hold
// the model's lease; they are exposed here so that their chunking can be tested on a bare session.
#pragma once

#include "app/audio_input.h"
#include "engine/runtime/voice_model_interfaces.h"

namespace quorvel::server {

// A chunk source over `audio`, which must outlive it and hold whole frames of at least one channel, with
// the buffer's rate and channels. Each read takes the whole frames that fit in its sample count, and at
// least one frame while any is left.
app::AudioChunkStream buffer_audio_stream(const engine::runtime::AudioBuffer& audio);
// The same reading `audio`, which must outlive it, a chunk of frames at a time.
app::AudioChunkStream source_audio_stream(const engine::runtime::AudioSource& audio);

// One stream on `session` fed from `source` (null: no audio). The session keeps no event handler
// afterwards, also when a step fails. Chunks are whole frames, at least one. Throws the six streaming-input
// messages (a source that gives nothing while it says more follows is one) and the session's own.
engine::runtime::TaskResult feed_audio_stream(engine::runtime::IStreamingVoiceTaskSession& session,
                                              const engine::runtime::TaskRequest& request,
                                              app::AudioChunkStream* source,
                                              const engine::runtime::StreamEventCallback& on_event);

// As above, from the request's own audio_input when it has samples, else from its audio_source. Without
// either, a session that consumes audio is refused (engine::runtime::RequestRefusal).
engine::runtime::TaskResult feed_audio_stream(engine::runtime::IStreamingVoiceTaskSession& session,
                                              const engine::runtime::TaskRequest& request,
                                              const engine::runtime::StreamEventCallback& on_event);

}  // namespace quorvel::server
