// Making model records and reading their presets and defaults.
#include "app/model_record.h"

#include "app/audio_input.h"

namespace quorvel::server {
namespace {

using engine::runtime::TaskRequest;

// Builds a record in one pass, from the configuration entry through parsed task and mode to
// presets with their audio read, and leaves the engine model and session empty for a later load.
// The other functions work on a finished record: they drop its loaded parts, exchange its contents
// with another record, or let a request pick up its defaults. Release and swap take no lock
// themselves and rely on the caller's.
LoadedVoicePreset load_preset(const VoicePreset& preset) {
    LoadedVoicePreset loaded;
    loaded.voice_id = preset.voice_id;
    loaded.reference_text = preset.reference_text;
    if (preset.voice_ref) {
        loaded.reference_audio = load_audio_file(*preset.voice_ref);
    }
    return loaded;
}

}  // namespace

void ModelRecord::release_model() {
    // The views point into the session, so they are cleared before it is destroyed; the session in
    // turn goes before the model that created it.
    offline = nullptr;
    streaming = nullptr;
    session.reset();
    model.reset();
    loaded.store(false);
}

void swap_model_contents(ModelRecord& a, ModelRecord& b) {
    using std::swap;
    swap(a.config, b.config);
    swap(a.spec, b.spec);
    swap(a.model, b.model);
    swap(a.session, b.session);
    // The views travel with the session they point into. The session objects themselves do not
    // move, so the pointers stay valid.
    swap(a.offline, b.offline);
    swap(a.streaming, b.streaming);
    swap(a.voice_presets, b.voice_presets);
    swap(a.default_voice_preset, b.default_voice_preset);
    // The exchange puts a's flag into b and hands back b's old one for a: with a false and b true,
    // b turns false and a true. The pair is not one atomic step.
    a.loaded.store(b.loaded.exchange(a.loaded.load()));
}

void build_voice_presets(ModelRecord& record) {
    const ServerModelConfig& config = record.config;
    for (const auto& [name, preset] : config.voice_presets) {
        // A repeated name leaves the first preset in place and makes emplace report false. Running
        // this twice on a record with named presets therefore throws.
        if (!record.voice_presets.emplace(name, load_preset(preset)).second) {
            throw std::runtime_error("duplicate runtime voice preset for model " + config.id + ": " + name);
        }
    }
    // A default given by name wins over one given inline, and must be among the presets just read.
    if (config.default_voice_preset_name) {
        const auto found = record.voice_presets.find(*config.default_voice_preset_name);
        if (found == record.voice_presets.end()) {
            throw std::runtime_error("default_voice_preset for model " + config.id +
                                     " was not loaded: " + *config.default_voice_preset_name);
        }
        record.default_voice_preset = found->second;
    } else if (config.default_voice_preset) {
        record.default_voice_preset = load_preset(*config.default_voice_preset);
    }
}

std::unique_ptr<ModelRecord> make_loaded_model(ServerModelConfig config) {
    auto record = std::make_unique<ModelRecord>();
    // The parameter is moved from here, so the parsers below read the record's copy.
    record->config = std::move(config);
    record->spec.task = engine::runtime::parse_task_kind(record->config.task);
    record->spec.mode = engine::runtime::parse_run_mode(record->config.mode);
    build_voice_presets(*record);
    return record;
}

TaskRequest apply_default_request_options(const ModelRecord& record, TaskRequest request) {
    // Starts from the defaults and writes the request's options over them: defaults a=1, b=2 with
    // a request's b=3 give a=1, b=3. The lock covers only the copy.
    OptionMap merged;
    {
        std::shared_lock lock(record.state_mutex);
        merged = record.config.default_request_options;
    }
    if (merged.empty()) {
        return request;
    }
    for (auto& [name, value] : request.options) {
        merged[name] = std::move(value);
    }
    request.options = std::move(merged);
    return request;
}

// The result points into the record, so it may be used only while the state mutex is held. An
// unknown name gives null with by_name false, the same answer as no preset at all.
const LoadedVoicePreset* find_voice_preset(const ModelRecord& record, const engine::io::json::Value& request,
                                           bool& by_name) {
    by_name = false;
    if (const auto* voice = request.find("voice")) {
        const auto found = record.voice_presets.find(voice->as_string());
        if (found == record.voice_presets.end()) {
            return nullptr;
        }
        by_name = true;
        return &found->second;
    }
    // A request that brings its own reference must not be given the default preset.
    if (request.find("voice_ref") != nullptr) {
        return nullptr;
    }
    return record.default_voice_preset ? &*record.default_voice_preset : nullptr;
}

}  // namespace quorvel::server
