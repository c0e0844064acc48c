// Band search and the banded application of a dense mel filterbank.
#include "engine/audio/mel_filterbank.h"

#include <algorithm>
#include <stdexcept>

namespace engine::audio {

// Records for each filter the span from its first to its last non-zero weight, then sums weighted
// squared magnitudes over that span alone. The constructor copies the weights and fills the band
// arrays, which apply reads without changing any member. The fields are public and may have been
// altered or left empty since construction, so apply checks shape, sizes and bands again before it
// indexes with them.
SparseMelFilterbank::SparseMelFilterbank(const FeatureTensor& dense) {
    if (dense.shape.size() != 2) throw std::runtime_error("SparseMelFilterbank requires rank-2 filterbank");
    const int64_t n_filters = dense.shape[0];
    const int64_t n_bins = dense.shape[1];
    // The division comes first so that the product after it cannot overflow.
    if (n_filters < 1 || n_bins < 1 || n_filters > static_cast<int64_t>(dense.values.size()) / n_bins ||
        n_filters * n_bins != static_cast<int64_t>(dense.values.size())) {
        throw std::runtime_error("SparseMelFilterbank filterbank shape mismatch");
    }
    values = dense.values;
    shape = dense.shape;
    row_start.resize(static_cast<size_t>(n_filters));
    row_end.resize(static_cast<size_t>(n_filters));
    for (int64_t m = 0; m < n_filters; ++m) {
        const float* weights = values.data() + m * n_bins;
        // Weights 0, 0, 0.5, 1, 0 give the band [2, 4). Zeros between non-zero weights stay inside
        // it, and a row of zeros ends with both bounds at n_bins.
        int64_t start = 0;
        while (start < n_bins && weights[start] == 0.0f) ++start;
        int64_t end = n_bins;
        while (end > start && weights[end - 1] == 0.0f) --end;
        row_start[static_cast<size_t>(m)] = start;
        row_end[static_cast<size_t>(m)] = end;
    }
}

FeatureTensor SparseMelFilterbank::apply(const std::vector<float>& magnitudes, int64_t batch, int64_t n_bins,
                                         int64_t stride, int64_t frames) const {
    // The lower bounds must precede the divisions, which would otherwise divide by zero. The
    // quotient test keeps the product small, and the product test catches remainders: 25 values
    // for batch 2, 3 bins and stride 4 pass the first but not the second, which wants 24.
    if (frames > stride || batch < 1 || n_bins < 1 || stride < 1 || frames < 1 ||
        static_cast<int64_t>(magnitudes.size()) / stride / n_bins != batch ||
        static_cast<int64_t>(magnitudes.size()) != batch * n_bins * stride) {
        throw std::runtime_error("SparseMelFilterbank magnitude input size mismatch");
    }
    if (shape.size() != 2 || shape[1] != n_bins)
        throw std::runtime_error("SparseMelFilterbank filterbank shape mismatch");
    const int64_t n_filters = shape[0];
    if (n_filters < 1 || static_cast<int64_t>(values.size()) / n_bins != n_filters ||
        static_cast<int64_t>(values.size()) % n_bins != 0 || static_cast<int64_t>(row_start.size()) != n_filters ||
        static_cast<int64_t>(row_end.size()) != n_filters) {
        throw std::runtime_error("SparseMelFilterbank metadata shape mismatch");
    }
    // A band beyond n_bins would read the next filter's weights or run past the end, so all bands
    // are checked before any output is allocated.
    for (int64_t m = 0; m < n_filters; ++m) {
        const int64_t start = row_start[static_cast<size_t>(m)];
        const int64_t end = row_end[static_cast<size_t>(m)];
        if (start < 0 || start > end || end > n_bins)
            throw std::runtime_error("SparseMelFilterbank metadata range mismatch");
    }

    FeatureTensor result;
    result.shape = {batch, n_filters, frames};
    result.values.assign(static_cast<size_t>(batch * n_filters * frames), 0.0f);
    // One running sum per frame, reused for every filter and therefore cleared at the top of that
    // loop.
    std::vector<double> sums(static_cast<size_t>(frames));
    for (int64_t b = 0; b < batch; ++b) {
        for (int64_t m = 0; m < n_filters; ++m) {
            std::fill(sums.begin(), sums.end(), 0.0);
            const float* weights = values.data() + m * n_bins;
            // Bin-outer order keeps each frame's sum in increasing k while reading whole magnitude rows.
            for (int64_t k = row_start[static_cast<size_t>(m)]; k < row_end[static_cast<size_t>(m)]; ++k) {
                const double weight = weights[k];
                // Rows are stride apart even when fewer frames are used: batch 1, bin 2 with 3
                // bins and stride 4 starts at value 20.
                const float* row = magnitudes.data() + (b * n_bins + k) * stride;
                for (int64_t t = 0; t < frames; ++t) {
                    const float power = row[t] * row[t];
                    sums[static_cast<size_t>(t)] += weight * static_cast<double>(power);
                }
            }
            // Output rows are packed by frames, not by stride. An empty band writes zeros here.
            float* out = result.values.data() + (b * n_filters + m) * frames;
            for (int64_t t = 0; t < frames; ++t) out[t] = static_cast<float>(sums[static_cast<size_t>(t)]);
        }
    }
    return result;
}

}  // namespace engine::audio
