// The tiny synthetic Mimi weights every unit test shares, on one CPU session backend. Header-only.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include <gtest/gtest.h>

#include "models/mimi/tests/mimi_test_weights.h"

namespace engine::models::mimi::testing {

// Builds the backend and weights once per suite instead of once per test, and shares them as
// statics. The accessors return const references, which are valid only between set-up and
// teardown.
class MimiTinyWeightsTest : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        runtime::SessionOptions options;
        options.threads = 2;
        backend_ = std::make_unique<runtime::SessionBackend>(options);
        size_ = std::make_unique<MimiSyntheticSize>(mimi_synthetic_size("tiny"));
        // Comes last because it reads both the backend and the size made above.
        weights_ = std::make_unique<MimiTestWeights>(*backend_, MIMI_TINY_WEIGHTS, *size_);
    }
    static void TearDownTestSuite() {
        // The weights were loaded onto the backend, so they go first and the backend last.
        weights_.reset();
        size_.reset();
        backend_.reset();
    }

    static const runtime::SessionBackend& backend() { return *backend_; }
    static const MimiSyntheticSize& size() { return *size_; }
    static const MimiTestWeights& weights() { return *weights_; }
    static MimiDecoderBinding binding() { return {*backend_, runtime::BackendKind::cpu, weights_->decoder}; }

private:
    static inline std::unique_ptr<runtime::SessionBackend> backend_;
    static inline std::unique_ptr<MimiSyntheticSize> size_;
    static inline std::unique_ptr<MimiTestWeights> weights_;
};

// Seeded values in [-scale, scale).
inline std::vector<float> seeded_values(size_t count, uint32_t seed, float scale = 1.0f) {
    std::vector<float> values(count);
    uint32_t state = seed * 2654435761u + 1u;
    for (float& v : values) {
        // Unsigned arithmetic wraps modulo 2^32 by definition, so a seed gives the same sequence
        // on each platform.
        state = state * 1664525u + 1013904223u;
        // The shift leaves 24 bits, which a float holds exactly. Dividing by 2^23 gives [0, 2),
        // and subtracting 1 gives [-1, 1).
        v = scale * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
    }
    return values;
}

inline float max_abs_difference(const std::vector<float>& a, const std::vector<float>& b) {
    // Vectors of different length start at infinity, so a check against a tolerance fails instead
    // of passing on the common part.
    float worst = a.size() == b.size() ? 0.0f : std::numeric_limits<float>::infinity();
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        worst = std::max(worst, std::abs(a[i] - b[i]));
    }
    return worst;
}

}  // namespace engine::models::mimi::testing
