/*
 * Checks the per-thread context that holds the current override, the model path and the cached
 * embedded spec. A ModelSpecResolutionScope sets the first two for its lifetime and puts the
 * former values back when it ends, also during an exception. The cache is dropped at both ends of
 * a scope, since it belongs to one model path.
 */
#include "engine/model_spec/model_spec_context.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace engine::model_spec {
namespace {

using Path = std::filesystem::path;

TEST(ModelSpecContext, a_thread_that_opened_no_scope_has_no_override_and_no_model_path) {
    // A new thread starts with a fresh context, whatever the main thread did before. The join is
    // needed: destroying a joinable std::thread ends the program.
    std::thread([] {
        const ModelSpecContext& context = model_spec_context();
        EXPECT_FALSE(context.spec_override.has_value());
        EXPECT_FALSE(context.model_path.has_value());
        EXPECT_FALSE(context.primed);
    }).join();
}

TEST(ModelSpecContext, nested_scopes_restore_the_outer_values_with_an_empty_cache) {
    ModelSpecContext& context = model_spec_context();
    {
        const ModelSpecResolutionScope outer(Path("/specs"), Path("/models/a"));
        // The cache is filled by hand, as if a lookup had already run for "/models/a".
        context.primed = true;
        context.embedded_spec = assets::EmbeddedModelSpec{"demo", "{}"};
        {
            // Passing on the current override is how a nested scope changes the model and keeps
            // the override.
            const ModelSpecResolutionScope inner(context.spec_override, Path("/models/b"));
            EXPECT_EQ(context.spec_override, Path("/specs"));
            EXPECT_EQ(context.model_path, Path("/models/b"));
            EXPECT_FALSE(context.primed);
            EXPECT_FALSE(context.embedded_spec.has_value());
        }
        EXPECT_EQ(context.spec_override, Path("/specs"));
        EXPECT_EQ(context.model_path, Path("/models/a"));
        // The paths come back but the cache does not; the next lookup in the outer scope has to
        // read the model again.
        EXPECT_FALSE(context.primed);
        EXPECT_FALSE(context.embedded_spec.has_value());
        {
            // An empty path means "no model" and is stored as an empty optional, not as an empty
            // path.
            const ModelSpecResolutionScope cleared(std::nullopt, Path());
            EXPECT_FALSE(context.spec_override.has_value());
            EXPECT_FALSE(context.model_path.has_value());
        }
    }
    EXPECT_FALSE(context.spec_override.has_value());
    EXPECT_FALSE(context.model_path.has_value());
}

TEST(ModelSpecContext, an_exception_leaving_a_scope_restores_the_previous_values) {
    ModelSpecContext& context = model_spec_context();
    const ModelSpecResolutionScope outer(std::nullopt, Path("/models/a"));
    // The inner scope is destroyed while the stack unwinds, before the macro catches the
    // exception.
    EXPECT_THROW(
        {
            const ModelSpecResolutionScope inner(Path("/override.json"), Path("/models/b"));
            throw std::runtime_error("load failed");
        },
        std::runtime_error);
    EXPECT_FALSE(context.spec_override.has_value());
    EXPECT_EQ(context.model_path, Path("/models/a"));
}

TEST(ModelSpecContext, scopes_on_two_threads_do_not_see_each_other) {
    const ModelSpecResolutionScope scope(Path("/mine"), Path("/models/mine"));
    std::thread([] {
        EXPECT_FALSE(model_spec_context().model_path.has_value());
        const ModelSpecResolutionScope other(Path("/theirs"), Path("/models/theirs"));
        // The set of families already warned about is per thread too, so this insert must not show
        // up in the main thread.
        model_spec_context().legacy_warned_families.insert("demo");
        EXPECT_EQ(model_spec_context().model_path, Path("/models/theirs"));
    }).join();
    EXPECT_EQ(model_spec_context().spec_override, Path("/mine"));
    EXPECT_EQ(model_spec_context().model_path, Path("/models/mine"));
    EXPECT_FALSE(model_spec_context().legacy_warned_families.contains("demo"));
}

}  // namespace
}  // namespace engine::model_spec
