// The server configuration: the records that hold it and the reader of the configuration file (one
// JSON document, read once at start). The command line overrides single fields afterwards
// (server_command_line.h); the final record is then copied into the server state and never changes.
//
// Paths in the file that are not absolute are joined to the folder part of the configuration path as
// given (not made absolute), so a bare file name leaves them relative. Readers throw std::runtime_error
// (or the JSON reader's errors) with one-line messages; they keep no state and may run on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/audio_input.h"
#include "app/live_ingest_limits.h"
#include "app/option_map.h"
#include "engine/io/json_value.h"
#include "engine/runtime/task_vocabulary.h"

namespace quorvel::server {

using engine::runtime::BackendKind;

// The backend of a configuration that names none: the first this build has (the CPU when it has no other).
BackendKind default_server_backend();

// A configured voice: at least one of the three is present (an empty text counts as present).
struct VoicePreset {
    std::optional<std::string> voice_id;
    std::optional<std::filesystem::path> voice_ref;  // reference recording (WAV)
    std::optional<std::string> reference_text;
};

struct ServerModelConfig {
    std::string id;
    std::filesystem::path path;
    std::optional<std::filesystem::path> model_spec_override;
    std::string family;
    std::string task = "tts";      // a task kind's short name, checked when the model is registered
    std::string mode = "offline";  // a run mode's name, checked when the model is registered
    bool lazy = false;
    std::optional<int32_t> busy_timeout_ms;  // replaces the server's bound for this model; 0: no bound
    LiveIngestOverrides live_ingest;
    std::optional<std::string> config;  // selectable configuration asset, a name
    std::optional<std::string> weight;  // selectable weight asset, a name
    OptionMap load_options;
    OptionMap session_options;
    OptionMap default_request_options;
    std::map<std::string, VoicePreset> voice_presets;
    // The preset used when a request names no voice: by name (a key of voice_presets) or inline. At
    // most one of the two is set.
    std::optional<std::string> default_voice_preset_name;
    std::optional<VoicePreset> default_voice_preset;
};

struct ServerConfig {
    std::string host = "127.0.0.1";
    int32_t port = 8080;
    std::string cors_origins;  // empty (CORS off) or "*"
    bool ui = true;
    bool ui_management = false;
    BackendKind backend = default_server_backend();
    int32_t device = 0;
    int32_t threads = 1;
    bool lazy_load = false;
    bool log_request_body = false;
    uint64_t max_request_body_bytes = kDefaultMaxRequestBodyBytes;
    uint64_t max_audio_duration_sec = kDefaultMaxAudioDurationSec;  // longest recording taken; 0: no bound
    int32_t busy_timeout_ms = 300000;                               // 0: wait without bound
    LiveIngestLimits live_ingest;
    std::optional<std::filesystem::path> model_spec_override;
    std::optional<std::filesystem::path> voice_dir;
    std::vector<ServerModelConfig> models;
};

// Reads and checks the configuration file. The first fault ends the read; nothing of the file is used.
ServerConfig load_server_config(const std::filesystem::path& config_path);

// "cpu", "cuda", "hip", "rocm" (hip), "vulkan", "metal", "best"; otherwise throws
// "unsupported backend: " + text.
BackendKind parse_backend_name(std::string_view text);
// As parse_backend_name, but "best" throws "unsupported server backend: " + text: the server always
// names its backend.
BackendKind parse_server_backend(std::string_view text);
// "cpu", "cuda", "hip", "vulkan", "metal", "best"; "unknown" for any other value.
std::string backend_name(BackendKind backend);

// The member's text when `value` is an object holding `key` as a string; otherwise `fallback`.
std::string json_string_or(const engine::io::json::Value& value, std::string_view key, std::string_view fallback);

// A member that must be a whole number in 0..2^53-1; messages are `context` + " " + key + " must be ...".
double config_nonnegative_integer(const engine::io::json::Value& object, std::string_view key,
                                  std::string_view context);
// `fallback` when the key is absent; else as config_nonnegative_integer and at most 2147483647.
int32_t config_int(const engine::io::json::Value& object, std::string_view key, int32_t fallback,
                   std::string_view context);
uint64_t config_size(const engine::io::json::Value& object, std::string_view key, uint64_t fallback,
                     std::string_view context);

// Validates a live_ingest object over `defaults`; a max_chunk_bytes of 0 is refused.
LiveIngestLimits parse_live_ingest_limits(const engine::io::json::Value& value, const LiveIngestLimits& defaults,
                                          std::string_view context);

VoicePreset parse_voice_preset(const std::filesystem::path& config_folder, const engine::io::json::Value& value,
                               std::string_view context);

}  // namespace quorvel::server
