// KissFFT behind forward_real_fft_rows. KissFFT plans carry scratch memory, so every worker thread
// gets plans of its own; rows are split into contiguous blocks, one per worker.
#include "engine/audio/real_fft.h"

#include <kiss_fft.h>
#include <kiss_fftr.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace engine::audio {
namespace {

// Starting a thread costs tens of microseconds; a worker gets at least this many input samples
// (about a hundred 512-point rows) so that the split pays for itself.
constexpr int64_t kMinSamplesPerWorker = int64_t{1} << 16;

struct RealPlanFree {
    void operator()(kiss_fftr_cfg plan) const { kiss_fftr_free(plan); }
};
struct ComplexPlanFree {
    void operator()(kiss_fft_cfg plan) const { kiss_fft_free(plan); }
};
using RealPlan = std::unique_ptr<kiss_fftr_state, RealPlanFree>;
using ComplexPlan = std::unique_ptr<kiss_fft_state, ComplexPlanFree>;

// One worker's plans and scratch rows. Odd sizes have no real transform in KissFFT and go through the
// complex one with a zero imaginary part; a one-point transform is the sample itself.
class RowTransformer {
public:
    explicit RowTransformer(int n_fft) : n_fft_(n_fft), bins_(n_fft / 2 + 1) {
        if (n_fft_ >= 2 && n_fft_ % 2 == 0) {
            real_plan_.reset(kiss_fftr_alloc(n_fft_, 0, nullptr, nullptr));
            if (!real_plan_) throw std::runtime_error("FFT plan allocation failed");
            spectrum_.resize(static_cast<size_t>(bins_));
        } else if (n_fft_ > 1) {
            complex_plan_.reset(kiss_fft_alloc(n_fft_, 0, nullptr, nullptr));
            if (!complex_plan_) throw std::runtime_error("FFT plan allocation failed");
            signal_.resize(static_cast<size_t>(n_fft_));
            spectrum_.resize(static_cast<size_t>(n_fft_));
        }
    }

    void transform(const float* row, std::complex<float>* bins) {
        if (real_plan_) {
            kiss_fftr(real_plan_.get(), row, spectrum_.data());
        } else if (complex_plan_) {
            for (int j = 0; j < n_fft_; ++j) signal_[static_cast<size_t>(j)] = kiss_fft_cpx{row[j], 0.0f};
            kiss_fft(complex_plan_.get(), signal_.data(), spectrum_.data());
        } else {
            bins[0] = {row[0], 0.0f};
            return;
        }
        for (int k = 0; k < bins_; ++k)
            bins[k] = {spectrum_[static_cast<size_t>(k)].r, spectrum_[static_cast<size_t>(k)].i};
    }

private:
    int n_fft_;
    int bins_;
    RealPlan real_plan_;
    ComplexPlan complex_plan_;
    std::vector<kiss_fft_cpx> signal_;
    std::vector<kiss_fft_cpx> spectrum_;
};

// The CPUs this process may run on, so that a process pinned to one CPU stays on one thread.
int64_t usable_cpu_count() {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

int64_t worker_count(int64_t n_rows, int64_t n_fft, int32_t thread_count) {
    const int64_t limit = thread_count > 0 ? thread_count : usable_cpu_count();
    const int64_t by_work = std::max<int64_t>(1, n_rows * n_fft / kMinSamplesPerWorker);
    return std::clamp<int64_t>(std::min(limit, by_work), 1, std::max<int64_t>(1, n_rows));
}

}  // namespace

void forward_real_fft_rows(std::span<const float> input, std::span<std::complex<float>> output, int64_t n_rows,
                           int64_t n_fft, int32_t thread_count) {
    if (n_fft < 1 || n_fft > std::numeric_limits<int>::max()) throw std::runtime_error("FFT size is out of range");
    if (thread_count < 0) throw std::runtime_error("FFT thread count must not be negative");
    const int64_t n_bins = n_fft / 2 + 1;
    if (n_rows < 0 || n_rows > static_cast<int64_t>(input.size()) / n_fft ||
        static_cast<int64_t>(input.size()) != n_rows * n_fft ||
        static_cast<int64_t>(output.size()) != n_rows * n_bins) {
        throw std::runtime_error("FFT buffer sizes do not match the row count");
    }
    if (n_rows == 0) return;

    const int64_t n_workers = worker_count(n_rows, n_fft, thread_count);
    // Plans are made here, before any thread starts, so that a failed allocation throws on the caller's thread.
    std::vector<RowTransformer> transformers;
    transformers.reserve(static_cast<size_t>(n_workers));
    for (int64_t w = 0; w < n_workers; ++w) transformers.emplace_back(static_cast<int>(n_fft));

    auto run_block = [&](int64_t worker) {
        const int64_t first = n_rows * worker / n_workers;
        const int64_t last = n_rows * (worker + 1) / n_workers;
        RowTransformer& transformer = transformers[static_cast<size_t>(worker)];
        for (int64_t row = first; row < last; ++row) {
            transformer.transform(input.data() + row * n_fft, output.data() + row * n_bins);
        }
    };
    std::vector<std::jthread> helpers;
    helpers.reserve(static_cast<size_t>(n_workers - 1));
    for (int64_t w = 1; w < n_workers; ++w) helpers.emplace_back(run_block, w);
    run_block(0);
}

}  // namespace engine::audio
