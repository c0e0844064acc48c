// The generic task request: a JSON object turned into one engine TaskRequest (text, audio, voice,
// style controls, and an option map in which every generation parameter travels as text). A value
// given twice (in "options" and as a member) must give the same text. Pure; failures are
// std::runtime_error with one-line messages.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/audio_input.h"
#include "app/option_map.h"
#include "engine/io/json_value.h"
#include "engine/runtime/task_records.h"

namespace quorvel::server {

// Inserts the pair, accepts the same text again, throws "conflicting request option value for <name>".
void check_option_conflict(OptionMap& options, const std::string& name, const std::string& text);
// Missing or null: nothing; a string: its text; otherwise "json value is not a string".
std::optional<std::string> optional_string_member(const engine::io::json::Value& object, std::string_view name);
// The members of a task request that name files.
inline constexpr std::array<std::string_view, 6> kTaskPathMembers = {"audio",        "voice_ref",   "source_audio",
                                                                     "target_voice", "prosody_ref", "style_ref"};
// Absolute paths unchanged, others under `base_dir`; the file is not opened.
std::filesystem::path resolve_request_path(const std::filesystem::path& base_dir, const std::string& text);
// A value that is not an object parses as an empty request. "audio" becomes the request's audio_source
// (open_audio_file, within `limits`), "voice_ref" a decoded reference recording (load_audio_file).
engine::runtime::TaskRequest parse_task_request(const engine::io::json::Value& request,
                                                const std::filesystem::path& base_dir,
                                                const AudioInputLimits& limits = {});

}  // namespace quorvel::server
