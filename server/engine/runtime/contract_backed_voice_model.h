// A loader and a loaded model for any family whose identity, capabilities and options come from its
// schema-v1 model contract. A family supplies only its name, a function that turns a load request (its
// model path, and the load options its contract declares) into shared host-side assets, and a session
// factory; the templates know nothing else of the family.
// Families without a contract use the same shape in self_described_voice_model.h.
//
// Requirement on `Assets`: a member `registry` whose `model_root()` gives the model's root folder.
// Nothing is cached: every call resolves the contract (and, except `capabilities`, the assets) again,
// within the calling thread's contract-resolution scope. The loader is stateless; the loaded model
// keeps its own copy of the definition, so it outlives the loader. Contract and assets are immutable
// and shared with every session, so sessions may be created from several threads.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/model_spec/model_contract.h"
#include "engine/model_spec/model_resources.h"
#include "engine/model_spec/model_spec_search.h"
#include "engine/runtime/voice_model_interfaces.h"

namespace engine::runtime {

template <typename Assets>
struct SpecBackedModelDefinition {
    using AssetsPtr = std::shared_ptr<const Assets>;
    using ContractPtr = std::shared_ptr<const model_spec::ModelContract>;

    std::string family;
    std::function<AssetsPtr(const ModelLoadRequest&)> load_assets;
    std::function<std::unique_ptr<IVoiceTaskSession>(const TaskSpec&, const SessionOptions&, AssetsPtr, ContractPtr)>
        create_session;
};

// The family's runtime contract; throws family + " requires a schema v1 model contract" when the contract
// found for it has no "schema_version".
inline std::shared_ptr<const model_spec::ModelContract> load_family_model_contract(const std::string& family) {
    std::optional<model_spec::ModelContract> contract = model_spec::read_model_runtime_contract(family);
    if (!contract) {
        throw std::runtime_error(family + " requires a schema v1 model contract");
    }
    return std::make_shared<const model_spec::ModelContract>(std::move(*contract));
}

template <typename Assets>
class SpecBackedLoadedVoiceModel final : public ILoadedVoiceModel {
public:
    using Definition = SpecBackedModelDefinition<Assets>;

    // Throws std::invalid_argument family + " loaded model requires a model contract" / " requires assets".
    SpecBackedLoadedVoiceModel(Definition definition, typename Definition::ContractPtr contract,
                               typename Definition::AssetsPtr assets)
        : definition_(std::move(definition)), contract_(std::move(contract)), assets_(std::move(assets)) {
        if (!contract_) {
            throw std::invalid_argument(definition_.family + " loaded model requires a model contract");
        }
        if (!assets_) {
            throw std::invalid_argument(definition_.family + " loaded model requires assets");
        }
    }

    const LoadedModelInfo& info() const override { return contract_->info; }
    const ModelCapabilities& capabilities() const override { return contract_->capabilities; }

    std::unique_ptr<IVoiceTaskSession> create_session(const TaskSpec& spec,
                                                      const SessionOptions& options) const override {
        return definition_.create_session(spec, options, assets_, contract_);
    }

private:
    Definition definition_;
    typename Definition::ContractPtr contract_;
    typename Definition::AssetsPtr assets_;
};

template <typename Assets>
class SpecBackedVoiceModelLoader final : public IVoiceModelLoader {
public:
    using Definition = SpecBackedModelDefinition<Assets>;

    // Throws std::invalid_argument "spec-backed model loader requires a family", family + " spec-backed
    // model loader requires an asset loader" or family + " spec-backed model loader requires a session factory".
    explicit SpecBackedVoiceModelLoader(Definition definition) : definition_(std::move(definition)) {
        if (definition_.family.empty()) {
            throw std::invalid_argument("spec-backed model loader requires a family");
        }
        if (!definition_.load_assets) {
            throw std::invalid_argument(definition_.family + " spec-backed model loader requires an asset loader");
        }
        if (!definition_.create_session) {
            throw std::invalid_argument(definition_.family + " spec-backed model loader requires a session factory");
        }
    }

    std::string family() const override { return definition_.family; }

    // Whether the family's contract resolves for the path and its files exist; the weights are not
    // opened as the family would open them, so `load` can still refuse a path accepted here.
    bool can_load(const ModelLoadRequest& request) const override {
        return family_can_load(request, definition_.family,
                               [&] { model_spec::load_model_assets(request.model_path, definition_.family); });
    }

    ModelInspection inspect(const ModelLoadRequest& request) const override {
        const typename Definition::AssetsPtr assets = definition_.load_assets(request);
        const typename Definition::ContractPtr contract = load_family_model_contract(definition_.family);
        const std::filesystem::path spec_path = model_spec::resolve_model_spec_path(definition_.family);
        ModelInspection inspection;
        inspection.info = contract->info;
        inspection.capabilities = contract->capabilities;
        inspection.request_option_specs = contract->request_option_specs;
        inspection.session_option_specs = contract->session_option_specs;
        inspection.load_option_specs = contract->load_option_specs;
        inspection.model_root = assets->registry.model_root();
        inspection.discovered_configs =
            model_spec::discover_model_resources(request.model_path, spec_path, model_spec::ModelResourceGroup::files);
        inspection.discovered_weights = model_spec::discover_model_resources(request.model_path, spec_path,
                                                                             model_spec::ModelResourceGroup::tensors);
        return inspection;
    }

    std::unique_ptr<ILoadedVoiceModel> load(const ModelLoadRequest& request) const override {
        typename Definition::AssetsPtr assets = definition_.load_assets(request);
        typename Definition::ContractPtr contract = load_family_model_contract(definition_.family);
        return std::make_unique<SpecBackedLoadedVoiceModel<Assets>>(definition_, std::move(contract),
                                                                    std::move(assets));
    }

    ModelCapabilities capabilities() const override {
        return load_family_model_contract(definition_.family)->capabilities;
    }

private:
    Definition definition_;
};

}  // namespace engine::runtime
