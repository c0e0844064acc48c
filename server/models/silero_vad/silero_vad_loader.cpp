// The weights lookup of a Silero VAD model path and the family's definition for the loader template.
#include "models/silero_vad/silero_vad_loader.h"

#include <stdexcept>
#include <string>

#include "engine/model_spec/weight_candidates.h"
#include "models/silero_vad/silero_vad_architecture.h"
#include "models/silero_vad/silero_vad_session.h"

namespace engine::models::silero_vad {
namespace fs = std::filesystem;
namespace {

// Turns a model path into the one weights file and wires that lookup into the definition that both
// the registry loader and the direct load run through. Inspection and loading each refuse a named
// configuration first, then resolve the path, so a bad path throws before anything is reported or
// opened. The code keeps no state of its own: each call looks at the file system afresh.
constexpr const char* config_assets_message = "Silero VAD does not expose selectable config assets";

runtime::ModelInspection inspect_silero_model(const runtime::ModelLoadRequest& request) {
    if (request.config) {
        throw std::runtime_error(config_assets_message);
    }
    // Resolving comes before discovery because discovery merely lists nothing for a missing file,
    // while this throws with the path in the message.
    const SileroModelFiles files = resolve_silero_model_files(request.model_path);
    runtime::ModelInspection inspection;
    inspection.info = silero_model_info();
    inspection.capabilities = silero_capabilities();
    inspection.model_root = files.model_root;
    inspection.discovered_weights = discover_silero_weights(request.model_path);
    return inspection;
}

// The candidate chosen by weight id wins; with none chosen, the path's own lookup supplies the
// file or throws the precise reason.
runtime::SelfDescribedModel<SileroWeights> load_requested_weights(const runtime::ModelLoadRequest& request) {
    if (request.config) {
        throw std::runtime_error(config_assets_message);
    }
    const std::vector<runtime::DiscoveredAsset> candidates = discover_silero_weights(request.model_path);
    const runtime::DiscoveredAsset* chosen = model_spec::select_candidate(candidates, request.weight, "weight");
    const fs::path weights_path =
        chosen != nullptr ? chosen->path : resolve_silero_model_files(request.model_path).weights;
    // The chosen path is a file by now, so this second pass takes the regular-file branch; a file
    // removed since discovery fails here instead of at opening.
    const SileroModelFiles files = resolve_silero_model_files(weights_path);
    return {silero_model_info(), silero_capabilities(), load_shared_silero_weights(files.weights)};
}

}  // namespace

// Symbolic links are followed: for a file path that links to /blobs/a.safetensors, the weights are
// that target and the root is /blobs.
SileroModelFiles resolve_silero_model_files(const fs::path& model_path) {
    if (fs::is_regular_file(model_path)) {
        SileroModelFiles files;
        files.weights = fs::weakly_canonical(model_path);
        files.model_root = files.weights.parent_path();
        return files;
    }
    if (!fs::is_directory(model_path)) {
        throw std::runtime_error("Silero VAD model path does not exist: " + model_path.string());
    }
    const fs::path candidate = model_path / default_weights_file_name;
    if (!fs::is_regular_file(candidate)) {
        throw std::runtime_error("Silero VAD weights not found: " + candidate.string());
    }
    return {fs::weakly_canonical(model_path), fs::weakly_canonical(candidate)};
}

std::vector<runtime::DiscoveredAsset> discover_silero_weights(const fs::path& model_path) {
    if (fs::is_regular_file(model_path)) {
        return {{"default", fs::weakly_canonical(model_path)}};
    }
    return model_spec::collect_named_candidates(fs::weakly_canonical(model_path),
                                                {std::string(default_weights_file_name)});
}

// Fixed facts of the family that take no request, so the default file name is listed even when the
// model was opened from a file of another name.
runtime::LoadedModelInfo silero_model_info() {
    runtime::LoadedModelInfo info;
    info.family = std::string(family_name);
    info.variant = "16k";
    info.description = "Silero VAD loaded from safetensors weights.";
    info.weight_files = {std::string(default_weights_file_name)};
    return info;
}

runtime::ModelCapabilities silero_capabilities() {
    runtime::ModelCapabilities capabilities;
    capabilities.tasks = {{runtime::VoiceTaskKind::Vad, {runtime::RunMode::Offline, runtime::RunMode::Streaming}}};
    capabilities.supports_timestamps = true;
    return capabilities;
}

SileroVADModelDefinition silero_vad_model_definition() {
    SileroVADModelDefinition definition;
    definition.family = std::string(family_name);
    definition.capabilities = silero_capabilities();
    // Only the throw matters here, so the resolved files are dropped; a named configuration is
    // left to inspection and loading.
    definition.check_model = [](const runtime::ModelLoadRequest& request) {
        resolve_silero_model_files(request.model_path);
    };
    definition.inspect = inspect_silero_model;
    definition.load = load_requested_weights;
    definition.create_session = runtime::construct_session<SileroVADSession, SileroWeights>;
    return definition;
}

std::unique_ptr<SileroVADLoadedModel> load_silero_vad_model(const runtime::ModelLoadRequest& request) {
    return runtime::load_self_described_model(silero_vad_model_definition(), request);
}

std::shared_ptr<runtime::IVoiceModelLoader> make_silero_vad_loader() {
    return std::make_shared<runtime::SelfDescribedVoiceModelLoader<SileroWeights>>(silero_vad_model_definition());
}

}  // namespace engine::models::silero_vad
