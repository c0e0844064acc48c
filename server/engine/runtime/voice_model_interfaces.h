// The three layers through which the server drives any model family without knowing it:
// a loader turns a model path into a loaded model, the loaded model creates sessions, and a
// session runs tasks offline or as a stream. Loaders are shared and stateless; loaded models and
// sessions are exclusively owned by whoever created them and used by one thread at a time.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/runtime/task_records.h"

namespace engine::runtime {

class ILoadedVoiceModel;
class IVoiceTaskSession;

class IVoiceModelLoader {
public:
    virtual ~IVoiceModelLoader() = default;
    virtual std::string family() const = 0;
    // False when a family hint names another family, else whether the model's files resolve.
    virtual bool can_load(const ModelLoadRequest& request) const = 0;
    virtual ModelInspection inspect(const ModelLoadRequest& request) const = 0;
    virtual std::unique_ptr<ILoadedVoiceModel> load(const ModelLoadRequest& request) const = 0;
    virtual ModelCapabilities capabilities() const = 0;
    // "openai_instruct" for a model with a speech-producing task, else "none".
    virtual std::string prompt_format() const;
    virtual std::vector<std::string> supported_endpoints() const;
};

// The rule of every loader's can_load: false when the request's family hint names another family than
// `family`, else whether `check` returns; it throws for a model the family cannot load, and what it
// throws is not reported.
bool family_can_load(const ModelLoadRequest& request, const std::string& family, const std::function<void()>& check);

class ILoadedVoiceModel {
public:
    virtual ~ILoadedVoiceModel() = default;
    virtual const LoadedModelInfo& info() const = 0;
    virtual const ModelCapabilities& capabilities() const = 0;
    virtual std::unique_ptr<IVoiceTaskSession> create_session(const TaskSpec& spec,
                                                              const SessionOptions& options) const = 0;
};

// Common base of every session. prepare() must run before any run or stream operation.
class IVoiceTaskSession {
public:
    virtual ~IVoiceTaskSession() = default;
    virtual std::string family() const = 0;
    virtual VoiceTaskKind task_kind() const = 0;
    virtual RunMode run_mode() const = 0;
    virtual void prepare(const SessionPrepareRequest& request) = 0;
};

class IOfflineVoiceTaskSession : public virtual IVoiceTaskSession {
public:
    virtual TaskResult run(const TaskRequest& request) = 0;
    // Whether run() reads a request's audio_source itself, a piece at a time. A driver hands a session
    // that does not the whole recording decoded into audio_input instead.
    virtual bool reads_audio_source() const { return false; }
};

// A session fed in chunks. A driver calls, per stream: stream_config, set_event_callback,
// start_stream, process_audio_chunk per chunk, partial_result until empty (when asked), finish,
// and finally set_event_callback with an empty function, also when a step failed.
class IStreamingVoiceTaskSession : public virtual IVoiceTaskSession {
public:
    virtual StreamConfig stream_config() const;
    virtual void start_stream(const TaskRequest& request);
    virtual std::optional<StreamEvent> partial_result();
    virtual void set_event_callback(StreamEventCallback callback);
    virtual TaskResult finish();
    virtual void reset() = 0;
    virtual StreamEvent process_audio_chunk(const AudioChunk& chunk) = 0;
    virtual TaskResult finalize() = 0;
};

}  // namespace engine::runtime
