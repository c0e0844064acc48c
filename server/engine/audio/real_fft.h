// Forward real-to-complex FFTs for the audio front ends. This is the one place that knows which FFT
// library does the work (KissFFT), so exchanging it touches no other file.
#pragma once

#include <complex>
#include <cstdint>
#include <span>

namespace engine::audio {

// Transforms `n_rows` rows of `n_fft` real samples into rows of n_fft / 2 + 1 complex bins:
// bin k = sum over j of x[j] * exp(-2*pi*i*j*k / n_fft), unscaled (factor 1).
// `input` holds n_rows * n_fft floats, `output` n_rows * (n_fft / 2 + 1) values, both row after row.
// Any n_fft from 1 to 2^31 - 1 works; even sizes take the faster real transform.
//
// thread_count: 0 lets the function choose, from the CPUs this process may run on and the amount of
// work (small transforms stay on the calling thread); 1 keeps everything on the calling thread; n uses
// at most n threads, the calling one included. Extra threads end before the call returns.
//
// Throws std::runtime_error when the sizes disagree, n_fft is out of range or thread_count is negative;
// nothing is written then. Safe to call from several threads at once.
void forward_real_fft_rows(std::span<const float> input, std::span<std::complex<float>> output, int64_t n_rows,
                           int64_t n_fft, int32_t thread_count);

}  // namespace engine::audio
