/*
 * Checks a mel filterbank that stores, for each filter, the range of bins holding its non-zero
 * weights and sums over that range. A dense FeatureTensor of shape [filters, bins] goes into the
 * constructor, which derives row_start and row_end; apply then turns a magnitude buffer laid out
 * as [batch, bins, stride] into [batch, filters, frames]. The tests compare that result with a
 * plain sum over all bins. They also cover the two points of validation: the dense shape when the
 * object is built, and the metadata and call arguments when it is applied.
 */
#include "engine/audio/mel_filterbank.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace engine::audio {
namespace {

// The fixed seed makes the values repeatable from run to run. The range is half-open, so high
// itself is outside it.
std::vector<float> random_values(size_t count, uint32_t seed, float low, float high) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(low, high);
    std::vector<float> values(count);
    for (float& v : values) v = dist(rng);
    return values;
}

// Triangular filters spread over the bins, so that each has zeros on both sides of its band.
FeatureTensor triangular_filters(int64_t n_filters, int64_t n_bins) {
    FeatureTensor dense{std::vector<float>(static_cast<size_t>(n_filters * n_bins), 0.0f), {n_filters, n_bins}};
    for (int64_t m = 0; m < n_filters; ++m) {
        // Centres are spread evenly by integer division. With 40 filters over 257 bins, filter 0
        // has centre 257 / 41 = 6 and half width 7, so it covers bins 0 to 12, with weight 1 at
        // bin 6 and 1/7 at both ends.
        const int64_t centre = (m + 1) * n_bins / (n_filters + 1);
        const int64_t half = n_bins / (n_filters + 1) + 1;
        // The loop stops one bin short of centre - half and centre + half, where the weight would
        // be zero. The range check below keeps a band from spilling into the neighbouring filter's
        // row.
        for (int64_t k = centre - half + 1; k < centre + half; ++k) {
            if (k >= 0 && k < n_bins) {
                dense.values[static_cast<size_t>(m * n_bins + k)] =
                    1.0f - std::abs(static_cast<float>(k - centre)) / half;
            }
        }
    }
    return dense;
}

TEST(SparseMelFilterbank, bands_span_the_first_to_the_last_non_zero_weight) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const FeatureTensor dense{{0,   0.5f, 0, 0.25f, 0, 0,  //  band 1..4, with a zero inside
                               0,   0,    0, 0,     0, 0,  //  all zero: empty band
                               nan, 0,    0, 0,     0, 0,  //  NaN counts as non-zero
                               1,   1,    1, 1,     1, -1},
                              {4, 6}};
    const SparseMelFilterbank filterbank(dense);
    // Bands are half-open: the first row has weights at bins 1 and 3, giving start 1 and end 4,
    // and the zero at bin 2 stays inside. A row without weights gets start and end both equal to
    // the bin count, 6. The NaN and the closing -1 show that the scan must test for "not zero"; a
    // test for "greater than zero" would miss both.
    EXPECT_EQ(filterbank.row_start, (std::vector<int64_t>{1, 6, 0, 0}));
    EXPECT_EQ(filterbank.row_end, (std::vector<int64_t>{4, 6, 1, 6}));
    EXPECT_EQ(filterbank.shape, dense.shape);
}

TEST(SparseMelFilterbank, banded_sum_equals_the_dense_double_sum_over_the_power) {
    const int64_t batch = 2, n_filters = 40, n_bins = 257, stride = 120, frames = 101;
    FeatureTensor dense = triangular_filters(n_filters, n_bins);
    // Filter 5 is cleared: it must give 0 in every frame.
    std::fill_n(dense.values.begin() + 5 * n_bins, n_bins, 0.0f);
    const SparseMelFilterbank filterbank(dense);
    // Values past `frames` in each row are poison: they must never be read.
    std::vector<float> magnitudes = random_values(static_cast<size_t>(batch * n_bins * stride), 3, 0.0f, 10.0f);
    // A single read past the used frames would turn a sum into NaN, which compares unequal to
    // everything, so the exact comparison below would fail.
    for (int64_t row = 0; row < batch * n_bins; ++row) {
        std::fill_n(magnitudes.begin() + row * stride + frames, stride - frames,
                    std::numeric_limits<float>::quiet_NaN());
    }

    const FeatureTensor out = filterbank.apply(magnitudes, batch, n_bins, stride, frames);
    ASSERT_EQ(out.shape, (std::vector<int64_t>{batch, n_filters, frames}));
    for (int64_t b = 0; b < batch; ++b) {
        for (int64_t m = 0; m < n_filters; ++m) {
            for (int64_t t = 0; t < frames; ++t) {
                // The match is exact, so the reference fixes the arithmetic: square in float,
                // widen to double, add in rising bin order, and round to float once at the end.
                // Leaving out the zero weights outside a band does not change such a sum, because
                // the magnitudes used are finite.
                double sum = 0.0;
                for (int64_t k = 0; k < n_bins; ++k) {
                    const float x = magnitudes[static_cast<size_t>((b * n_bins + k) * stride + t)];
                    sum += static_cast<double>(dense.values[static_cast<size_t>(m * n_bins + k)]) *
                           static_cast<double>(x * x);
                }
                // The output is packed by frames, without the gap that stride leaves in the input.
                ASSERT_EQ(out.values[static_cast<size_t>((b * n_filters + m) * frames + t)], static_cast<float>(sum))
                    << "item " << b << " filter " << m << " frame " << t;
            }
        }
    }
    for (int64_t t = 0; t < frames; ++t) EXPECT_EQ(out.values[static_cast<size_t>(5 * frames + t)], 0.0f);
}

TEST(SparseMelFilterbank, malformed_filterbanks_are_rejected_when_built) {
    // The last two shapes have products that agree with their value counts, 0 = 0 and -2 * -3 = 6,
    // so comparing the product with the size is not enough; the dimensions must be checked for
    // being positive as well.
    struct Case {
        FeatureTensor dense;
        const char* message;
    } cases[] = {
        {{std::vector<float>(6), {6}}, "SparseMelFilterbank requires rank-2 filterbank"},
        {{std::vector<float>(6), {1, 2, 3}}, "SparseMelFilterbank requires rank-2 filterbank"},
        {{std::vector<float>(6), {2, 4}}, "SparseMelFilterbank filterbank shape mismatch"},
        {{{}, {0, 4}}, "SparseMelFilterbank filterbank shape mismatch"},
        {{std::vector<float>(6), {-2, -3}}, "SparseMelFilterbank filterbank shape mismatch"},
    };
    for (const Case& c : cases) {
        try {
            SparseMelFilterbank filterbank(c.dense);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

TEST(SparseMelFilterbank, inputs_and_metadata_that_disagree_are_rejected_when_applied) {
    const SparseMelFilterbank good(triangular_filters(4, 257));
    const SparseMelFilterbank one_filter(FeatureTensor{std::vector<float>(257, 1.0f), {1, 257}});
    // Returns a copy of the good filterbank with one field damaged after construction, which is
    // why apply has to check the metadata again.
    auto with = [&](auto change) {
        SparseMelFilterbank changed = good;
        change(changed);
        return changed;
    };
    // Each row breaks one rule. Negative batch and bin counts multiply to the right positive size,
    // so their signs need a check of their own. For the ranges, an end of 258 passes the 257 bins,
    // a start one above its end is refused, and so is a start of -1; a start equal to its end is
    // legal and means an empty band.
    struct Case {
        SparseMelFilterbank filterbank;
        size_t magnitude_count;
        int64_t batch, n_bins, stride, frames;
        const char* message;
    } cases[] = {
        {good, 2 * 257 * 100, 2, 257, 100, 101, "SparseMelFilterbank magnitude input size mismatch"},
        {good, 2 * 257 * 100, 2, 257, 100, 0, "SparseMelFilterbank magnitude input size mismatch"},
        {good, 2 * 257 * 100 - 1, 2, 257, 100, 100, "SparseMelFilterbank magnitude input size mismatch"},
        {good, 0, 0, 257, 100, 100, "SparseMelFilterbank magnitude input size mismatch"},
        {good, 2 * 257 * 100, -2, -257, 100, 100, "SparseMelFilterbank magnitude input size mismatch"},
        {one_filter, 256 * 100, 1, 256, 100, 100, "SparseMelFilterbank filterbank shape mismatch"},
        {with([](auto& f) { f.values.pop_back(); }), 2 * 257 * 100, 2, 257, 100, 100,
         "SparseMelFilterbank metadata shape mismatch"},
        {with([](auto& f) { f.row_start.pop_back(); }), 2 * 257 * 100, 2, 257, 100, 100,
         "SparseMelFilterbank metadata shape mismatch"},
        {with([](auto& f) { f.row_end.push_back(3); }), 2 * 257 * 100, 2, 257, 100, 100,
         "SparseMelFilterbank metadata shape mismatch"},
        {with([](auto& f) { f.row_end[1] = 258; }), 2 * 257 * 100, 2, 257, 100, 100,
         "SparseMelFilterbank metadata range mismatch"},
        {with([](auto& f) { f.row_start[2] = f.row_end[2] + 1; }), 2 * 257 * 100, 2, 257, 100, 100,
         "SparseMelFilterbank metadata range mismatch"},
        {with([](auto& f) { f.row_start[0] = -1; }), 2 * 257 * 100, 2, 257, 100, 100,
         "SparseMelFilterbank metadata range mismatch"},
    };
    for (const Case& c : cases) {
        try {
            c.filterbank.apply(std::vector<float>(c.magnitude_count, 1.0f), c.batch, c.n_bins, c.stride, c.frames);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
    // Every frame of a row may be used.
    EXPECT_NO_THROW(good.apply(std::vector<float>(2 * 257 * 100, 1.0f), 2, 257, 100, 100));
}

}  // namespace
}  // namespace engine::audio
