// Loader and loaded model of the MarbleNet VAD family.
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

void reject_config_selection(const runtime::ModelLoadRequest& request) {
    if (request.config) {
        throw std::runtime_error("MarbleNet VAD does not expose selectable config assets");
    }
}

runtime::LoadedModelInfo model_info(const std::filesystem::path& weights_path) {
    runtime::LoadedModelInfo info;
    info.family = kFamily;
    info.variant = weights_path.stem().string();
    info.description = kDescription;
    info.weight_files = {kDefaultWeightsFileName};
    return info;
}

class MarbleNetVADLoader final : public runtime::IVoiceModelLoader {
public:
    std::string family() const override { return kFamily; }

    bool can_load(const runtime::ModelLoadRequest& request) const override {
        if (request.family && *request.family != kFamily) {
            return false;
        }
        try {
            resolve_marblenet_model_files(resolve_marblenet_weights_path(request.model_path));
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    runtime::ModelInspection inspect(const runtime::ModelLoadRequest& request) const override {
        reject_config_selection(request);
        const std::filesystem::path weights_path = resolve_marblenet_weights_path(request.model_path);
        const MarbleNetModelFiles files = resolve_marblenet_model_files(weights_path);
        runtime::ModelInspection inspection;
        inspection.info = model_info(weights_path);
        inspection.capabilities = marblenet_capabilities();
        inspection.model_root = files.model_root;
        inspection.discovered_weights = discover_marblenet_weights(request.model_path);
        return inspection;
    }

    std::unique_ptr<runtime::ILoadedVoiceModel> load(const runtime::ModelLoadRequest& request) const override {
        return load_marblenet_vad_model(request);
    }

    runtime::ModelCapabilities capabilities() const override { return marblenet_capabilities(); }
};

}  // namespace

runtime::ModelCapabilities marblenet_capabilities() {
    runtime::ModelCapabilities capabilities;
    capabilities.tasks = {runtime::TaskCapability{runtime::VoiceTaskKind::Vad, {runtime::RunMode::Offline}}};
    capabilities.supports_timestamps = true;
    return capabilities;
}

MarbleNetVADLoadedModel::MarbleNetVADLoadedModel(runtime::LoadedModelInfo info, runtime::ModelCapabilities capabilities,
                                                 std::shared_ptr<const MarbleNetWeights> weights)
    : info_(std::move(info)), capabilities_(std::move(capabilities)), weights_(std::move(weights)) {}

std::unique_ptr<runtime::IVoiceTaskSession> MarbleNetVADLoadedModel::create_session(
    const runtime::TaskSpec& spec, const runtime::SessionOptions& options) const {
    return std::make_unique<MarbleNetVADSession>(spec, options, weights_);
}

std::unique_ptr<MarbleNetVADLoadedModel> load_marblenet_vad_model(const runtime::ModelLoadRequest& request) {
    reject_config_selection(request);
    const std::vector<runtime::DiscoveredAsset> candidates = discover_marblenet_weights(request.model_path);
    const runtime::DiscoveredAsset* selected = model_spec::select_candidate(candidates, request.weight, "weight");
    const std::filesystem::path weights_path =
        selected != nullptr ? selected->path : resolve_marblenet_weights_path(request.model_path);
    const MarbleNetModelFiles files = resolve_marblenet_model_files(weights_path);
    runtime::LoadedModelInfo info = model_info(weights_path);
    std::shared_ptr<const MarbleNetWeights> weights = load_shared_marblenet_weights(files.weights);
    return std::make_unique<MarbleNetVADLoadedModel>(std::move(info), marblenet_capabilities(), std::move(weights));
}

std::shared_ptr<runtime::IVoiceModelLoader> make_marblenet_vad_loader() {
    return std::make_shared<MarbleNetVADLoader>();
}

}  // namespace engine::models::marblenet_vad
