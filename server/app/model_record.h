// One configured model as the server holds it for its whole life: the configuration entry, the task
// and run mode parsed from it, its resolved voice presets and, while loaded, the engine's loaded model
// with the one session created for the entry's task and mode.
//
// Locking: `inference_mutex` guards `model`, `session`, `offline` and `streaming` (whoever uses them
// holds it, a lazy load included); `state_mutex` guards `config`, `spec` and the presets, which are
// written only with both held (state exclusive) and read with either held. Lock order: inference
// mutex, then state mutex. `loaded` is atomic so that listings can read it without either lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "app/server_config.h"
#include "engine/runtime/voice_model_interfaces.h"

namespace quorvel::server {

// A configured voice preset with its reference recording read (once, when the record is made).
struct LoadedVoicePreset {
    std::optional<std::string> voice_id;
    std::optional<engine::runtime::AudioBuffer> reference_audio;
    std::optional<std::string> reference_text;
};

struct ModelRecord {
    ServerModelConfig config;
    engine::runtime::TaskSpec spec;
    std::unique_ptr<engine::runtime::ILoadedVoiceModel> model;
    std::unique_ptr<engine::runtime::IVoiceTaskSession> session;
    engine::runtime::IOfflineVoiceTaskSession* offline = nullptr;      // view of `session`, not owning
    engine::runtime::IStreamingVoiceTaskSession* streaming = nullptr;  // view of `session`, not owning
    std::atomic<bool> loaded{false};
    mutable std::shared_mutex state_mutex;
    std::unordered_map<std::string, LoadedVoicePreset> voice_presets;
    std::optional<LoadedVoicePreset> default_voice_preset;
    std::timed_mutex inference_mutex;
    std::atomic<int64_t> inference_started_ms{0};

    // Drops the session and the loaded model, views first; keeps configuration and presets. The
    // caller holds `inference_mutex`.
    void release_model();
};

// Exchanges everything but the locks and the busy clock between two records: configuration, task,
// presets, loaded model and session. The caller holds both records' inference mutexes, or knows that
// no other thread sees one of them, and the state mutexes exclusively.
void swap_model_contents(ModelRecord& a, ModelRecord& b);

// Reads every configured preset's reference recording. Throws "duplicate runtime voice preset for
// model <id>: <name>", "default_voice_preset for model <id> was not loaded: <name>" or the WAV
// reader's messages.
void build_voice_presets(ModelRecord& record);

// A new record from the entry: task and mode parsed (their parsers' messages), presets read. Not loaded.
std::unique_ptr<ModelRecord> make_loaded_model(ServerModelConfig config);

// The record's default request options laid under the request's own (a request value wins).
engine::runtime::TaskRequest apply_default_request_options(const ModelRecord& record,
                                                           engine::runtime::TaskRequest request);

// The preset a speech request selects, or null; `by_name` tells whether "voice" named it. The caller
// holds the record's state mutex shared. Throws "json value is not a string" for a non-text "voice".
const LoadedVoicePreset* find_voice_preset(const ModelRecord& record, const engine::io::json::Value& request,
                                           bool& by_name);

}  // namespace quorvel::server
