// A mel filterbank that remembers each filter's non-zero band, so that applying it to a spectrum visits
// only the bins inside the bands.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/audio/feature_tensor.h"

namespace engine::audio {

struct SparseMelFilterbank {
    std::vector<float> values;       // dense weights [M, K], row-major: M filters over K frequency bins
    std::vector<int64_t> shape;      // {M, K}
    std::vector<int64_t> row_start;  // per filter, the first bin whose weight is not exactly 0 (NaN counts)
    std::vector<int64_t> row_end;    // per filter, one past the last such bin; equal to row_start when all are 0

    SparseMelFilterbank() = default;
    // Copies a dense [M, K] filterbank and finds its bands. Throws std::runtime_error
    // "SparseMelFilterbank requires rank-2 filterbank" or "SparseMelFilterbank filterbank shape mismatch".
    explicit SparseMelFilterbank(const FeatureTensor& dense);

    // Applies the filters to the power of `magnitudes`: out[b][m][t] = sum over the band of
    // weight[m][k] * x^2, x^2 in float, products and sum in double, in increasing k.
    // `magnitudes` holds [batch, K, stride] values of which the first `frames` of each row are used.
    // Returns shape [batch, M, frames]. Throws std::runtime_error "SparseMelFilterbank magnitude input
    // size mismatch", "SparseMelFilterbank filterbank shape mismatch", "SparseMelFilterbank metadata
    // shape mismatch" or "SparseMelFilterbank metadata range mismatch". Safe to call from several threads.
    FeatureTensor apply(const std::vector<float>& magnitudes, int64_t batch, int64_t n_bins, int64_t stride,
                        int64_t frames) const;
};

}  // namespace engine::audio
