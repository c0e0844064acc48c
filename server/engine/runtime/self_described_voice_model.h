// A loader and a loaded model for any family that describes itself in code rather than through a model
// contract: the contract-less form of contract_backed_voice_model.h, wired the same way. A family
// supplies its name and loader capabilities, a check that a request's model is one it can load, its
// inspection, a load that returns the shared assets with the identity and capabilities a loaded model
// reports, and a session factory; the templates hold the rest.
//
// The loader is stateless. A loaded model is immutable, keeps its own copy of the definition (so it
// outlives the loader) and shares its assets with every session it creates, so sessions may be created
// from several threads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "engine/runtime/voice_model_interfaces.h"

namespace engine::runtime {

// What a load gives: the assets and what the loaded model reports of them.
template <typename Assets>
struct SelfDescribedModel {
    LoadedModelInfo info;
    ModelCapabilities capabilities;
    std::shared_ptr<const Assets> assets;
};

template <typename Assets>
struct SelfDescribedModelDefinition {
    using AssetsPtr = std::shared_ptr<const Assets>;

    std::string family;
    // What the loader reports before any model is loaded.
    ModelCapabilities capabilities;
    // Throws unless the request's model is one the family can load; reads no weights.
    std::function<void(const ModelLoadRequest&)> check_model;
    std::function<ModelInspection(const ModelLoadRequest&)> inspect;
    std::function<SelfDescribedModel<Assets>(const ModelLoadRequest&)> load;
    // Receives the loaded model's assets as they are (null for a model made without any).
    std::function<std::unique_ptr<IVoiceTaskSession>(const TaskSpec&, const SessionOptions&, AssetsPtr)> create_session;
};

template <typename Assets>
class SelfDescribedLoadedVoiceModel final : public ILoadedVoiceModel {
public:
    using Definition = SelfDescribedModelDefinition<Assets>;

    SelfDescribedLoadedVoiceModel(Definition definition, SelfDescribedModel<Assets> model)
        : definition_(std::move(definition)), model_(std::move(model)) {}

    const LoadedModelInfo& info() const override { return model_.info; }
    const ModelCapabilities& capabilities() const override { return model_.capabilities; }
    // The definition's session factory with a further reference to the assets; its failures propagate.
    std::unique_ptr<IVoiceTaskSession> create_session(const TaskSpec& spec,
                                                      const SessionOptions& options) const override {
        return definition_.create_session(spec, options, model_.assets);
    }

    const typename Definition::AssetsPtr& assets() const { return model_.assets; }

private:
    Definition definition_;
    SelfDescribedModel<Assets> model_;
};

// A session factory for families whose session is constructed from the task spec, the options and the
// shared assets, as `definition.create_session = construct_session<FamilySession, FamilyAssets>;`.
template <typename Session, typename Assets>
std::unique_ptr<IVoiceTaskSession> construct_session(const TaskSpec& spec, const SessionOptions& options,
                                                     std::shared_ptr<const Assets> assets) {
    return std::make_unique<Session>(spec, options, std::move(assets));
}

// The definition's load wrapped in its loaded model: what the loader's load returns, typed.
template <typename Assets>
std::unique_ptr<SelfDescribedLoadedVoiceModel<Assets>> load_self_described_model(
    const SelfDescribedModelDefinition<Assets>& definition, const ModelLoadRequest& request) {
    return std::make_unique<SelfDescribedLoadedVoiceModel<Assets>>(definition, definition.load(request));
}

template <typename Assets>
class SelfDescribedVoiceModelLoader final : public IVoiceModelLoader {
public:
    using Definition = SelfDescribedModelDefinition<Assets>;

    explicit SelfDescribedVoiceModelLoader(Definition definition) : definition_(std::move(definition)) {}

    std::string family() const override { return definition_.family; }

    bool can_load(const ModelLoadRequest& request) const override {
        return family_can_load(request, definition_.family, [&] { definition_.check_model(request); });
    }

    ModelInspection inspect(const ModelLoadRequest& request) const override { return definition_.inspect(request); }

    std::unique_ptr<ILoadedVoiceModel> load(const ModelLoadRequest& request) const override {
        return load_self_described_model(definition_, request);
    }

    ModelCapabilities capabilities() const override { return definition_.capabilities; }

private:
    Definition definition_;
};

}  // namespace engine::runtime
