/*
 * Checks a forward FFT over rows of real samples, each row of n_fft values giving n_fft / 2 + 1
 * complex bins. Accuracy is measured against a direct double-precision sum for several sizes and
 * thread counts. Further tests require the result to be independent of the number of threads, and
 * bad arguments to be refused while the output is still untouched.
 */
#include "engine/audio/real_fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <ostream>
#include <random>
#include <vector>

namespace engine::audio {
namespace {

std::vector<float> random_rows(int64_t n_rows, int64_t n_fft, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> values(static_cast<size_t>(n_rows * n_fft));
    for (float& v : values) v = dist(rng);
    return values;
}

// Plain O(n^2) DFT in double precision.
std::vector<std::complex<double>> direct_dft(const float* row, int64_t n_fft) {
    std::vector<std::complex<double>> bins(static_cast<size_t>(n_fft / 2 + 1));
    // Bins above n_fft / 2 are left out because for real input they are complex conjugates of the
    // lower ones. A row of 8 gives 5 bins, a row of 3 gives 2.
    for (int64_t k = 0; k <= n_fft / 2; ++k) {
        for (int64_t j = 0; j < n_fft; ++j) {
            // The phase repeats every n_fft steps, so the product is reduced first. This keeps the
            // angle within one turn, where the sine and cosine lose less precision.
            const double angle =
                -2.0 * std::numbers::pi * static_cast<double>(j * k % n_fft) / static_cast<double>(n_fft);
            bins[static_cast<size_t>(k)] += static_cast<double>(row[j]) * std::polar(1.0, angle);
        }
    }
    return bins;
}

struct FftCase {
    int64_t n_fft;
    int32_t threads;
    // GoogleTest finds this function by argument lookup and uses it to show the parameters of a
    // failing case.
    friend void PrintTo(const FftCase& c, std::ostream* os) { *os << "n_fft " << c.n_fft << ", threads " << c.threads; }
};

class RealFftAgainstDirectDft : public ::testing::TestWithParam<FftCase> {};

// The tolerance grows from 2 * n_fft inside the logarithm: 512 gives 1e-6 * 512 * 10 = 0.00512.
// The factor 2 keeps the bound above zero for n_fft 1, where log2(1) would be 0.
TEST_P(RealFftAgainstDirectDft, every_bin_of_every_row_matches_the_direct_sum) {
    const FftCase c = GetParam();
    const int64_t n_rows = 5;
    const int64_t n_bins = c.n_fft / 2 + 1;
    const std::vector<float> input = random_rows(n_rows, c.n_fft, static_cast<uint32_t>(c.n_fft));
    std::vector<std::complex<float>> output(static_cast<size_t>(n_rows * n_bins));
    forward_real_fft_rows(input, output, n_rows, c.n_fft, c.threads);
    // Single-precision FFT error grows with the row's size; scale the bound by it.
    const double tolerance = 1e-6 * static_cast<double>(c.n_fft) * std::log2(2.0 * static_cast<double>(c.n_fft));
    for (int64_t r = 0; r < n_rows; ++r) {
        const auto expected = direct_dft(input.data() + r * c.n_fft, c.n_fft);
        for (int64_t k = 0; k < n_bins; ++k) {
            const std::complex<double> got = output[static_cast<size_t>(r * n_bins + k)];
            ASSERT_NEAR(std::abs(got - expected[static_cast<size_t>(k)]), 0.0, tolerance)
                << "n_fft " << c.n_fft << " threads " << c.threads << " row " << r << " bin " << k;
        }
    }
}

// The sizes cover the smallest rows, powers of two, odd composites and the prime 401, so an
// algorithm limited to powers of two would fail.
INSTANTIATE_TEST_SUITE_P(SizesAndThreads, RealFftAgainstDirectDft,
                         ::testing::Values(FftCase{1, 1}, FftCase{2, 1}, FftCase{3, 1}, FftCase{8, 0}, FftCase{15, 2},
                                           FftCase{400, 1}, FftCase{401, 3}, FftCase{512, 0}, FftCase{512, 4}));

TEST(RealFft, worker_threads_give_the_same_bits_as_the_calling_thread_alone) {
    // Enough rows that the automatic choice and an explicit count both split the work.
    const int64_t n_rows = 1000;
    const int64_t n_fft = 512;
    const std::vector<float> input = random_rows(n_rows, n_fft, 7);
    std::vector<std::complex<float>> single(static_cast<size_t>(n_rows * (n_fft / 2 + 1)));
    forward_real_fft_rows(input, single, n_rows, n_fft, 1);
    // Neither 3 nor 64 divides 1000 rows evenly, so the shares differ in size. The comparison has
    // no tolerance: how rows are divided must not affect their values.
    for (int32_t threads : {0, 3, 64}) {
        std::vector<std::complex<float>> parallel(single.size());
        forward_real_fft_rows(input, parallel, n_rows, n_fft, threads);
        EXPECT_EQ(parallel, single) << "threads " << threads;
    }
}

TEST(RealFft, zero_rows_are_accepted_and_write_nothing) {
    // Zero rows need zero-length buffers, so empty spans are the matching sizes here and not an
    // error.
    std::vector<float> input;
    std::vector<std::complex<float>> output;
    EXPECT_NO_THROW(forward_real_fft_rows(input, output, 0, 512, 0));
}

TEST(RealFft, inconsistent_arguments_are_rejected_before_anything_is_written) {
    std::vector<float> input(2 * 8, 1.0f);
    // The value 9 is a marker. The buffer has the right size for two rows of 8, 2 * 5 bins, and
    // the final loop looks for any bin that was overwritten.
    std::vector<std::complex<float>> output(2 * 5, {9.0f, 9.0f});
    // The rows hold spans, so they share one output buffer and a single check at the end covers
    // them all. The first two also mismatch the buffer sizes, which means the FFT size must be
    // checked before them.
    struct Case {
        std::span<const float> input;
        std::span<std::complex<float>> output;
        int64_t n_rows;
        int64_t n_fft;
        int32_t threads;
        const char* message;
    } cases[] = {
        {input, output, 2, 0, 1, "FFT size is out of range"},
        {input, output, 2, int64_t{1} << 31, 1, "FFT size is out of range"},
        {input, output, 2, 8, -1, "FFT thread count must not be negative"},
        {input, output, 3, 8, 1, "FFT buffer sizes do not match the row count"},
        {input, std::span(output).first(9), 2, 8, 1, "FFT buffer sizes do not match the row count"},
        {input, output, -2, 8, 1, "FFT buffer sizes do not match the row count"},
    };
    for (const Case& c : cases) {
        try {
            forward_real_fft_rows(c.input, c.output, c.n_rows, c.n_fft, c.threads);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
    for (const auto& bin : output) EXPECT_EQ(bin, std::complex<float>(9.0f, 9.0f));
}

}  // namespace
}  // namespace engine::audio
