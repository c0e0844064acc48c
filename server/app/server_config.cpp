// Reading the configuration file. Root and model members that have a default are lenient (a member
// of the wrong JSON kind keeps the default), members that must be text where present are strict, and
// every 32-bit field is range-checked before it is narrowed, so that a huge value can never wrap into
// a small valid one.
#include "app/server_config.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "engine/runtime/compute_backend.h"

namespace quorvel::server {
namespace {

namespace json = engine::io::json;
namespace fs = std::filesystem;

// Up to this value a double holds whole numbers exactly. 2^53 + 1 cannot be represented and reads
// as 2^53, so stopping one below 2^53 refuses such rounded numbers as well.
constexpr double kLargestSafeInteger = 9007199254740991.0;  // 2^53 - 1
// Held as int64_t so that the wide values read from the file are compared in 64 bits, before
// anything is narrowed.
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min();

// The noreturn mark lets functions that return a value, such as parse_backend_name, end in a call
// of fail without a return after it.
[[noreturn]] void fail(const std::string& message) {
    throw std::runtime_error(message);
}

// With the folder /srv/cfg, "voices/a.wav" becomes /srv/cfg/voices/a.wav, while /data/a.wav stays
// as it is. An empty text counts as relative and yields the folder itself. Nothing here tests
// whether the path exists.
fs::path config_relative_path(const fs::path& config_folder, const std::string& text) {
    fs::path path(text);
    return path.is_absolute() ? path : config_folder / path;
}

// Lenient readers: a member of another kind keeps the current value.
void read_string(const json::Value& object, std::string_view key, std::string& target) {
    const json::Value* member = object.find(key);
    if (member != nullptr && member->is_string()) {
        target = member->as_string();
    }
}

void read_bool(const json::Value& object, std::string_view key, bool& target) {
    const json::Value* member = object.find(key);
    if (member != nullptr && member->is_bool()) {
        target = member->as_bool();
    }
}

void read_integer(const json::Value& object, std::string_view key, int64_t& target) {
    const json::Value* member = object.find(key);
    if (member != nullptr && member->is_number()) {
        target = member->as_int64();
    }
}

// Absent and empty stay distinct: a missing key gives nullopt, "" gives a set but empty text. The
// kind is not tested here, so a member that is no text is left to as_string, unlike in
// read_string.
std::optional<std::string> optional_string(const json::Value& object, std::string_view key) {
    const json::Value* member = object.find(key);
    if (member == nullptr) {
        return std::nullopt;
    }
    return member->as_string();
}

std::optional<fs::path> optional_path(const fs::path& config_folder, const json::Value& object, std::string_view key) {
    std::optional<std::string> text = optional_string(object, key);
    if (!text) {
        return std::nullopt;
    }
    return config_relative_path(config_folder, *text);
}

uint64_t read_max_request_body_bytes(const json::Value& member) {
    if (!member.is_number()) {
        fail("server max_request_body_bytes must be a number");
    }
    const double value = member.as_number();
    if (value < 0) {
        fail("server max_request_body_bytes must be non-negative");
    }
    if (std::trunc(value) != value) {
        fail("server max_request_body_bytes must be an integer");
    }
    if (value > kLargestSafeInteger) {
        fail("server max_request_body_bytes must be <= 2^53 - 1");
    }
    return static_cast<uint64_t>(value);
}

// The object is parsed over the built-in limits merely to validate it. Afterwards just the members
// present in the file are copied, so the others stay unset and later fall back to the server's
// values. If a model names max_body_bytes alone, its idle_timeout_ms remains the server's, not the
// built-in one.
LiveIngestOverrides read_model_live_ingest(const json::Value& member, const std::string& id) {
    const std::string context = "live_ingest for model " + id;
    if (!member.is_object()) {
        fail(context + " must be an object");
    }
    const LiveIngestLimits limits = parse_live_ingest_limits(member, LiveIngestLimits{}, context);
    LiveIngestOverrides overrides;
    // The test is for the key, not for a changed value: a member that repeats the built-in default
    // still counts as an override of the server's limit.
    if (member.find("idle_timeout_ms") != nullptr) {
        overrides.idle_timeout_ms = limits.idle_timeout_ms;
    }
    if (member.find("total_timeout_ms") != nullptr) {
        overrides.total_timeout_ms = limits.total_timeout_ms;
    }
    if (member.find("max_body_bytes") != nullptr) {
        overrides.max_body_bytes = limits.max_body_bytes;
    }
    if (member.find("max_chunk_bytes") != nullptr) {
        overrides.max_chunk_bytes = limits.max_chunk_bytes;
    }
    if (member.find("send_timeout_ms") != nullptr) {
        overrides.send_timeout_ms = limits.send_timeout_ms;
    }
    return overrides;
}

// Needs model.id to be set, as the messages name the model. The presets are read before the
// default, which may refer to one of them by name.
void read_voice_presets(const fs::path& config_folder, const json::Value& entry, ServerModelConfig& model) {
    if (const json::Value* presets = entry.find("voice_presets")) {
        if (!presets->is_object()) {
            fail("voice_presets for model " + model.id + " must be an object");
        }
        for (const auto& [name, value] : presets->as_object()) {
            if (name.empty()) {
                fail("voice_presets for model " + model.id + " cannot use an empty preset name");
            }
            model.voice_presets[name] =
                parse_voice_preset(config_folder, value, "voice preset " + name + " for model " + model.id);
        }
    }
    // Text refers to a preset by name, and any other kind is handed to parse_voice_preset, which
    // refuses everything but an object. One branch runs, so the named and the inline default are
    // never both set.
    if (const json::Value* preset = entry.find("default_voice_preset")) {
        const std::string context = "default_voice_preset for model " + model.id;
        if (preset->is_string()) {
            const std::string& name = preset->as_string();
            if (name.empty()) {
                fail(context + " cannot be empty");
            }
            // A named default without a voice_presets member also ends here, since the map is then
            // empty.
            if (model.voice_presets.find(name) == model.voice_presets.end()) {
                fail(context + " does not match a configured voice_presets entry: " + name);
            }
            model.default_voice_preset_name = name;
        } else {
            model.default_voice_preset = parse_voice_preset(config_folder, *preset, context);
        }
    }
}

ServerModelConfig read_model(const fs::path& config_folder, const json::Value& entry, bool lazy_default) {
    ServerModelConfig model;
    // The id is read first because the later messages name the model by it.
    model.id = entry.at("id").as_string();
    model.path = config_relative_path(config_folder, entry.at("path").as_string());
    model.model_spec_override = optional_path(config_folder, entry, "model_spec_override");
    model.family = entry.at("family").as_string();
    read_string(entry, "task", model.task);
    read_string(entry, "mode", model.mode);
    // The server's lazy_load is put in before the entry is read, so the entry's own boolean wins:
    // with lazy_load true, "lazy": false gives false, and an entry without the member gives true.
    model.lazy = lazy_default;
    read_bool(entry, "lazy", model.lazy);
    // An absent key leaves the optional unset, which means the server's bound applies. A given 0
    // is a set value that turns the guard off, so the two must not be merged.
    if (const json::Value* member = entry.find("busy_timeout_ms")) {
        // A bound of another JSON kind disables the guard for this model, as the file format has it.
        const int64_t timeout_ms = member->is_number() ? member->as_int64() : 0;
        if (timeout_ms < 0) {
            fail("busy_timeout_ms for model " + model.id + " must be >= 0 (0 disables the guard)");
        }
        if (timeout_ms > kInt32Max) {
            fail("busy_timeout_ms for model " + model.id + " must be <= 2147483647");
        }
        model.busy_timeout_ms = static_cast<int32_t>(timeout_ms);
    }
    if (const json::Value* member = entry.find("live_ingest")) {
        model.live_ingest = read_model_live_ingest(*member, model.id);
    }
    model.config = optional_string(entry, "config");
    model.weight = optional_string(entry, "weight");
    // The results of find are passed on untested: json_to_option_map receives a null pointer for
    // each of the three members the entry lacks.
    model.load_options = json_to_option_map(entry.find("load_options"));
    model.session_options = json_to_option_map(entry.find("session_options"));
    model.default_request_options = json_to_option_map(entry.find("default_request_options"));
    read_voice_presets(config_folder, entry, model);
    return model;
}

}  // namespace

// Works on its own copy of the limits, so the caller's record is unchanged. An override counts by
// being set, not by being nonzero: a server idle timeout of 30000 with a model override of 0 gives
// 0.
LiveIngestLimits apply_live_ingest_overrides(LiveIngestLimits limits, const LiveIngestOverrides& overrides) {
    limits.idle_timeout_ms = overrides.idle_timeout_ms.value_or(limits.idle_timeout_ms);
    limits.total_timeout_ms = overrides.total_timeout_ms.value_or(limits.total_timeout_ms);
    limits.max_body_bytes = overrides.max_body_bytes.value_or(limits.max_body_bytes);
    limits.max_chunk_bytes = overrides.max_chunk_bytes.value_or(limits.max_chunk_bytes);
    limits.send_timeout_ms = overrides.send_timeout_ms.value_or(limits.send_timeout_ms);
    return limits;
}

BackendKind default_server_backend() {
    return engine::runtime::first_available_backend();
}

BackendKind parse_backend_name(std::string_view text) {
    if (text == "cpu") return BackendKind::cpu;
    if (text == "cuda") return BackendKind::cuda;
    // Two spellings lead to one backend, so "rocm" comes back from backend_name as "hip". Matching
    // is exact: "CUDA" is refused.
    if (text == "hip" || text == "rocm") return BackendKind::hip;
    if (text == "vulkan") return BackendKind::vulkan;
    if (text == "metal") return BackendKind::metal;
    if (text == "best") return BackendKind::best;
    fail("unsupported backend: " + std::string(text));
}

BackendKind parse_server_backend(std::string_view text) {
    const BackendKind backend = parse_backend_name(text);
    // Unknown names have already been refused by parse_backend_name with its own message; this
    // adds the one name that is valid there but not for a server.
    if (backend == BackendKind::best) {
        fail("unsupported server backend: " + std::string(text));
    }
    return backend;
}

// These names must stay readable by parse_backend_name: load_server_config turns the default
// backend into its name and parses it again. A backend added to one function but not the other
// would break the load of files that name no backend.
std::string backend_name(BackendKind backend) {
    switch (backend) {
        case BackendKind::cpu:
            return "cpu";
        case BackendKind::cuda:
            return "cuda";
        case BackendKind::hip:
            return "hip";
        case BackendKind::vulkan:
            return "vulkan";
        case BackendKind::metal:
            return "metal";
        case BackendKind::best:
            return "best";
    }
    // Reached for values outside the listed cases. Without a default label, compilers can warn
    // when a new enumerator has no case.
    return "unknown";
}

// An empty text is returned as it is; the fallback stands in for a missing member or one of
// another kind, not for "".
std::string json_string_or(const json::Value& value, std::string_view key, std::string_view fallback) {
    const json::Value* member = value.find(key);
    if (member != nullptr && member->is_string()) {
        return member->as_string();
    }
    return std::string(fallback);
}

// A missing member fails like one of the wrong kind, so callers with a fallback test for the key
// first. The value stays a double, leaving the narrowing and any tighter limit to them. -1.5 is
// reported as not an integer, -2 as below 0.
double config_nonnegative_integer(const json::Value& object, std::string_view key, std::string_view context) {
    const std::string prefix = std::string(context) + " " + std::string(key);
    const json::Value* member = object.find(key);
    if (member == nullptr || !member->is_number()) {
        fail(prefix + " must be a number");
    }
    const double value = member->as_number();
    if (std::trunc(value) != value) {
        fail(prefix + " must be an integer");
    }
    if (value < 0) {
        fail(prefix + " must be >= 0 (0 disables the bound)");
    }
    if (value > kLargestSafeInteger) {
        fail(prefix + " must be <= 2^53 - 1");
    }
    return value;
}

int32_t config_int(const json::Value& object, std::string_view key, int32_t fallback, std::string_view context) {
    if (object.find(key) == nullptr) {
        return fallback;
    }
    const double value = config_nonnegative_integer(object, key, context);
    // 3000000000 is a whole number and passes the shared checks, but does not fit 32 bits. It has
    // to be stopped before the cast, whose result would be undefined.
    if (value > static_cast<double>(kInt32Max)) {
        fail(std::string(context) + " " + std::string(key) + " must be <= " + std::to_string(kInt32Max) + " ms");
    }
    return static_cast<int32_t>(value);
}

uint64_t config_size(const json::Value& object, std::string_view key, uint64_t fallback, std::string_view context) {
    if (object.find(key) == nullptr) {
        return fallback;
    }
    // No further limit is needed, as 2^53 - 1 fits easily into 64 unsigned bits.
    return static_cast<uint64_t>(config_nonnegative_integer(object, key, context));
}

LiveIngestLimits parse_live_ingest_limits(const json::Value& value, const LiveIngestLimits& defaults,
                                          std::string_view context) {
    if (!value.is_object()) {
        fail(std::string(context) + " must be an object");
    }
    LiveIngestLimits limits;
    limits.idle_timeout_ms = config_int(value, "idle_timeout_ms", defaults.idle_timeout_ms, context);
    limits.total_timeout_ms = config_int(value, "total_timeout_ms", defaults.total_timeout_ms, context);
    limits.max_body_bytes = config_size(value, "max_body_bytes", defaults.max_body_bytes, context);
    limits.max_chunk_bytes = config_size(value, "max_chunk_bytes", defaults.max_chunk_bytes, context);
    // Tests the merged value, so a zero coming from the defaults is refused too. A 0 in the other
    // four members passes.
    if (limits.max_chunk_bytes == 0) {
        fail(std::string(context) +
             " max_chunk_bytes must be > 0: a chunk is held in memory, so it cannot be unbounded");
    }
    limits.send_timeout_ms = config_int(value, "send_timeout_ms", defaults.send_timeout_ms, context);
    return limits;
}

VoicePreset parse_voice_preset(const fs::path& config_folder, const json::Value& value, std::string_view context) {
    if (!value.is_object()) {
        fail(std::string(context) + " must be an object");
    }
    VoicePreset preset;
    preset.voice_id = optional_string(value, "voice_id");
    preset.voice_ref = optional_path(config_folder, value, "voice_ref");
    preset.reference_text = optional_string(value, "reference_text");
    // Other keys are not looked at, so an object holding just a misspelt member fails here instead
    // of giving a preset without a voice.
    if (!preset.voice_id && !preset.voice_ref && !preset.reference_text) {
        fail(std::string(context) + " must set voice_id, voice_ref, or reference_text");
    }
    return preset;
}

ServerConfig load_server_config(const fs::path& config_path) {
    const json::Value root = json::parse_json_file(config_path);
    const fs::path config_folder = config_path.parent_path();

    // The member initialisers of ServerConfig supply the defaults; each reader below replaces a
    // value or leaves it.
    ServerConfig config;
    // 32-bit fields are read wide and narrowed only after their checks.
    int64_t port = config.port;
    int64_t device = config.device;
    int64_t threads = config.threads;
    int64_t busy_timeout_ms = config.busy_timeout_ms;

    read_string(root, "host", config.host);
    read_integer(root, "port", port);
    read_string(root, "cors_origins", config.cors_origins);
    read_bool(root, "ui", config.ui);
    read_bool(root, "ui_management", config.ui_management);
    // A backend of another JSON kind falls back to the default, whereas a text that is unknown or
    // "best" ends the load.
    config.backend = parse_server_backend(json_string_or(root, "backend", backend_name(default_server_backend())));
    read_integer(root, "device", device);
    read_integer(root, "threads", threads);
    read_bool(root, "lazy_load", config.lazy_load);
    read_bool(root, "log_request_body", config.log_request_body);
    if (const json::Value* member = root.find("max_request_body_bytes")) {
        config.max_request_body_bytes = read_max_request_body_bytes(*member);
    }
    // Stricter than the neighbouring read_integer calls: a text, fraction or negative number here
    // ends the load instead of keeping the default or being passed on.
    config.max_audio_duration_sec =
        config_size(root, "max_audio_duration_sec", config.max_audio_duration_sec, "server");
    read_integer(root, "busy_timeout_ms", busy_timeout_ms);
    if (const json::Value* member = root.find("live_ingest")) {
        config.live_ingest = parse_live_ingest_limits(*member, LiveIngestLimits{}, "server live_ingest");
    }
    config.model_spec_override = optional_path(config_folder, root, "model_spec_override");
    if (const json::Value* member = root.find("voice_dir")) {
        if (!member->is_string()) {
            fail("server voice_dir must be a string");
        }
        config.voice_dir = config_relative_path(config_folder, member->as_string());
    }

    // The range checks run after the root members are read, so a bad backend is reported before a
    // bad port. A port given as text has kept the default by now and passes.
    if (port < 1 || port > 65535) {
        fail("server port must be in 1..65535");
    }
    if (busy_timeout_ms < 0) {
        fail("server busy_timeout_ms must be >= 0 (0 disables the guard)");
    }
    if (busy_timeout_ms > kInt32Max) {
        fail("server busy_timeout_ms must be <= 2147483647");
    }
    if (threads < 1) {
        fail("server threads must be positive");
    }
    // Narrowed without this check, 4294967297 would turn into 1 and look like a valid thread
    // count.
    if (threads > kInt32Max) {
        fail("server threads must be <= 2147483647");
    }
    if (device < kInt32Min || device > kInt32Max) {
        fail("server device must be between -2147483648 and 2147483647");
    }
    config.port = static_cast<int32_t>(port);
    config.device = static_cast<int32_t>(device);
    config.threads = static_cast<int32_t>(threads);
    config.busy_timeout_ms = static_cast<int32_t>(busy_timeout_ms);

    const json::Value* models = root.find("models");
    // The array must be present even when management is on; that setting merely allows it to be
    // empty.
    if (models == nullptr || !models->is_array()) {
        fail("server config requires a models array");
    }
    // Asks the file itself, so the rule does not hang on the default of config.ui_management. The
    // command line is applied after this load, so "--ui-management" cannot excuse an empty array
    // here.
    const json::Value* file_ui_management = root.find("ui_management");
    const bool file_enables_management =
        file_ui_management != nullptr && file_ui_management->is_bool() && file_ui_management->as_bool();
    if (models->as_array().empty() && !file_enables_management) {
        fail("server config requires a non-empty models array unless ui_management is enabled");
    }
    for (const json::Value& entry : models->as_array()) {
        // Runs after lazy_load has been read, because each entry takes it as its default. Models
        // keep the file's order, and the first faulty entry ends the load.
        config.models.push_back(read_model(config_folder, entry, config.lazy_load));
    }
    return config;
}

}  // namespace quorvel::server
