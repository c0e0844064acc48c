/*
 * Holds one contract-resolution context per thread and lets a scope object replace its override
 * and model path temporarily. The constructor saves both values and the destructor restores them,
 * so nested scopes must end in reverse order, on the thread that opened them. Both steps clear the
 * embedded-spec cache, since its content could belong to another model path.
 */
#include "engine/model_spec/model_spec_context.h"

#include <utility>

namespace engine::model_spec {
namespace {

void clear_embedded_cache(ModelSpecContext& context) {
    context.primed = false;
    context.embedded_spec.reset();
    context.embedded_spec_failure = nullptr;
}

}  // namespace

ModelSpecContext& model_spec_context() {
    thread_local ModelSpecContext context;
    return context;
}

ModelSpecResolutionScope::ModelSpecResolutionScope(std::optional<std::filesystem::path> spec_override,
                                                   const std::filesystem::path& model_path) {
    ModelSpecContext& context = model_spec_context();
    saved_override_ = context.spec_override;
    saved_model_path_ = context.model_path;
    // An empty override path is treated as no override.
    if (spec_override && spec_override->empty()) {
        spec_override.reset();
    }
    context.spec_override = std::move(spec_override);
    context.model_path = model_path.empty() ? std::nullopt : std::optional<std::filesystem::path>(model_path);
    clear_embedded_cache(context);
}

ModelSpecResolutionScope::~ModelSpecResolutionScope() {
    ModelSpecContext& context = model_spec_context();
    context.spec_override = std::move(saved_override_);
    context.model_path = std::move(saved_model_path_);
    clear_embedded_cache(context);
}

}  // namespace engine::model_spec
