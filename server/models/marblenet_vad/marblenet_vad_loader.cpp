// The MarbleNet VAD family's definition for the loader template, and its load.
#include "models/marblenet_vad/marblenet_vad_loader.h"

#include <filesystem>
#include <stdexcept>
#include <utility>

#include "engine/model_spec/weight_candidates.h"
#include "models/marblenet_vad/marblenet_vad_architecture.h"
#include "models/marblenet_vad/marblenet_vad_files.h"
#include "models/marblenet_vad/marblenet_vad_session.h"

namespace engine::models::marblenet_vad {
namespace {

// Connects the family to the self-described loader template through one definition holding its
// capabilities and its check, inspect, load and session callbacks. Each path through it first
// settles on a weights file and then requires the configuration and labels that belong to it.
// Inspection stops at that point and reports what it found, while a load goes on to fetch the
// shared weights description. Both refuse a named configuration before they look at the disk.
void reject_config_selection(const runtime::ModelLoadRequest& request) {
    if (request.config) {
        throw std::runtime_error("MarbleNet VAD does not expose selectable config assets");
    }
}

runtime::LoadedModelInfo model_info(const std::filesystem::path& weights_path) {
    runtime::LoadedModelInfo info;
    info.family = kFamily;
    // The variant is the chosen file's name without its extension, so "vad_small.bin" reports
    // "vad_small".
    info.variant = weights_path.stem().string();
    info.description = kDescription;
    info.weight_files = {kDefaultWeightsFileName};
    return info;
}

runtime::ModelInspection inspect_marblenet_model(const runtime::ModelLoadRequest& request) {
    reject_config_selection(request);
    const std::filesystem::path weights_path = resolve_marblenet_weights_path(request.model_path);
    // Run for its checks as well as for the root: a missing configuration or labels file fails the
    // inspection.
    const MarbleNetModelFiles files = resolve_marblenet_model_files(weights_path);
    runtime::ModelInspection inspection;
    inspection.info = model_info(weights_path);
    inspection.capabilities = marblenet_capabilities();
    inspection.model_root = files.model_root;
    inspection.discovered_weights = discover_marblenet_weights(request.model_path);
    return inspection;
}

runtime::SelfDescribedModel<MarbleNetWeights> load_requested_weights(const runtime::ModelLoadRequest& request) {
    reject_config_selection(request);
    const std::vector<runtime::DiscoveredAsset> candidates = discover_marblenet_weights(request.model_path);
    // Null means no candidate was picked. The fallback below then resolves the path itself, and
    // for a missing path or an empty folder throws an error that names what is absent.
    const runtime::DiscoveredAsset* selected = model_spec::select_candidate(candidates, request.weight, "weight");
    const std::filesystem::path weights_path =
        selected != nullptr ? selected->path : resolve_marblenet_weights_path(request.model_path);
    // Done before the weights are fetched, so an incomplete model fails without reading the
    // checkpoint.
    const MarbleNetModelFiles files = resolve_marblenet_model_files(weights_path);
    runtime::LoadedModelInfo info = model_info(weights_path);
    // Going through the cache lets several loads of one file share a description while any of them
    // is alive.
    return {std::move(info), marblenet_capabilities(), load_shared_marblenet_weights(files.weights)};
}

}  // namespace

// The definition, the inspection and the load all call this, which keeps their answers identical.
runtime::ModelCapabilities marblenet_capabilities() {
    runtime::ModelCapabilities capabilities;
    capabilities.tasks = {runtime::TaskCapability{runtime::VoiceTaskKind::Vad, {runtime::RunMode::Offline}}};
    capabilities.supports_timestamps = true;
    return capabilities;
}

MarbleNetVADModelDefinition marblenet_vad_model_definition() {
    MarbleNetVADModelDefinition definition;
    definition.family = kFamily;
    definition.capabilities = marblenet_capabilities();
    // The resolved paths are dropped; returning without an exception is the whole result.
    definition.check_model = [](const runtime::ModelLoadRequest& request) {
        resolve_marblenet_model_files(resolve_marblenet_weights_path(request.model_path));
    };
    definition.inspect = inspect_marblenet_model;
    definition.load = load_requested_weights;
    // The template instance fixes the session type, so the generic loaded model can create
    // sessions without knowing this family.
    definition.create_session = runtime::construct_session<MarbleNetVADSession, MarbleNetWeights>;
    return definition;
}

std::unique_ptr<MarbleNetVADLoadedModel> load_marblenet_vad_model(const runtime::ModelLoadRequest& request) {
    return runtime::load_self_described_model(marblenet_vad_model_definition(), request);
}

// Built from the same definition as the direct load above, so both routes behave alike.
std::shared_ptr<runtime::IVoiceModelLoader> make_marblenet_vad_loader() {
    return std::make_shared<runtime::SelfDescribedVoiceModelLoader<MarbleNetWeights>>(marblenet_vad_model_definition());
}

}  // namespace engine::models::marblenet_vad
