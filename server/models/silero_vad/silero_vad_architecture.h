// The fixed shape of the Silero VAD v5 network at 16 kHz: window and context sizes, layer widths and
// the table of the fifteen tensors of its weights file (names, logical shapes outermost first, and
// whether a tensor is a weight, stored in the session's type, or a bias, always F32).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace engine::models::silero_vad {

inline constexpr std::string_view family_name = "silero_vad";
inline constexpr std::string_view default_weights_file_name = "silero_vad_16k.safetensors";

inline constexpr int32_t model_sample_rate_hz = 16000;
inline constexpr int64_t samples_per_ms = model_sample_rate_hz / 1000;
// Each evaluation sees the last `context_samples` of the previous window followed by a new window.
inline constexpr int64_t window_samples = 512;
inline constexpr int64_t context_samples = 64;
inline constexpr int64_t input_samples = context_samples + window_samples;

// The STFT is a strided convolution over the input reflect-padded on the right.
inline constexpr int64_t stft_right_pad_samples = 64;
inline constexpr int64_t stft_kernel_samples = 256;
inline constexpr int32_t stft_hop_samples = 128;
inline constexpr int64_t n_freq = 129;  // bins of the real and of the imaginary half of the STFT output
inline constexpr int64_t stft_frames =
    (input_samples + stft_right_pad_samples - stft_kernel_samples) / stft_hop_samples + 1;

inline constexpr int64_t n_conv1 = 128;
inline constexpr int64_t n_conv2 = 64;
inline constexpr int64_t n_conv3 = 64;
inline constexpr int64_t n_conv4 = 128;
inline constexpr int64_t conv_kernel = 3;
inline constexpr int64_t n_hidden = 128;

enum class TensorRole { weight, bias };

struct TensorSpec {
    std::string_view name;
    std::array<int64_t, 3> dims;  // logical, outermost first; the first `rank` used
    int64_t rank;
    TensorRole role;
};

// In upload order.
inline constexpr std::array<TensorSpec, 15> tensor_specs{{
    {"stft_conv.weight", {2 * n_freq, 1, stft_kernel_samples}, 3, TensorRole::weight},
    {"conv1.weight", {n_conv1, n_freq, conv_kernel}, 3, TensorRole::weight},
    {"conv1.bias", {n_conv1}, 1, TensorRole::bias},
    {"conv2.weight", {n_conv2, n_conv1, conv_kernel}, 3, TensorRole::weight},
    {"conv2.bias", {n_conv2}, 1, TensorRole::bias},
    {"conv3.weight", {n_conv3, n_conv2, conv_kernel}, 3, TensorRole::weight},
    {"conv3.bias", {n_conv3}, 1, TensorRole::bias},
    {"conv4.weight", {n_conv4, n_conv3, conv_kernel}, 3, TensorRole::weight},
    {"conv4.bias", {n_conv4}, 1, TensorRole::bias},
    {"lstm_cell.weight_ih", {4 * n_hidden, n_conv4}, 2, TensorRole::weight},
    {"lstm_cell.weight_hh", {4 * n_hidden, n_hidden}, 2, TensorRole::weight},
    {"lstm_cell.bias_ih", {4 * n_hidden}, 1, TensorRole::bias},
    {"lstm_cell.bias_hh", {4 * n_hidden}, 1, TensorRole::bias},
    {"final_conv.weight", {1, n_hidden, 1}, 3, TensorRole::weight},
    {"final_conv.bias", {1}, 1, TensorRole::bias},
}};

}  // namespace engine::models::silero_vad
