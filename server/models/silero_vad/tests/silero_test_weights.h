// Test fixtures of the Silero VAD tests: complete weights files with the fifteen tensors at full size
// and seeded random values, as safetensors or GGUF.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/assets/safetensors_format.h"
#include "ggml-cpp.h"
#include "gguf.h"
#include "models/silero_vad/silero_vad_architecture.h"
#include "test_support/temp_folder.h"

namespace engine::models::silero_vad::testing {

// The SenseVoice session tests still reach the shared folder through this header.
using TempFolder = engine::testing::TempFolder;

inline std::vector<int64_t> spec_dims(const TensorSpec& spec) {
    return {spec.dims.begin(), spec.dims.begin() + spec.rank};
}

// Values small enough that the network's probabilities stay away from 0 and 1.
inline std::vector<float> random_values(const TensorSpec& spec, std::mt19937& rng) {
    // Multiplies the dimensions up: {4, 3, 2} gives 24 values.
    int64_t count = 1;
    for (int64_t axis = 0; axis < spec.rank; ++axis) {
        count *= spec.dims[axis];
    }
    // The distribution is made anew for each tensor, so no half-used pair of normal values carries
    // over; only `rng` links one tensor to the next.
    std::normal_distribution<float> normal(0.0f, spec.role == TensorRole::bias ? 0.1f : 0.08f);
    std::vector<float> values(static_cast<size_t>(count));
    for (float& v : values) {
        v = normal(rng);
    }
    return values;
}

// `skip` names a tensor to leave out.
inline std::filesystem::path write_silero_safetensors(const std::filesystem::path& path, uint32_t seed = 7,
                                                      const std::string& skip = "") {
    // One generator runs through the specs in order. write_silero_gguf does the same, so equal
    // seeds give equal tensor values in both formats.
    std::mt19937 rng(seed);
    std::vector<assets::RawTensor> tensors;
    for (const TensorSpec& spec : tensor_specs) {
        // Drawn before the skip test on purpose: the generator advances for the omitted tensor
        // too, and the remaining tensors keep the values they have in a complete file.
        const std::vector<float> values = random_values(spec, rng);
        if (spec.name == skip) {
            continue;
        }
        assets::RawTensor tensor;
        tensor.info = {std::string(spec.name), "F32", spec_dims(spec)};
        tensor.bytes.resize(values.size() * sizeof(float));
        std::memcpy(tensor.bytes.data(), values.data(), tensor.bytes.size());
        tensors.push_back(std::move(tensor));
    }
    std::filesystem::create_directories(path.parent_path());
    assets::write_safetensors(path, tensors);
    return path;
}

// The parent folder must already exist; unlike write_silero_safetensors, this does not create it.
inline std::filesystem::path write_silero_gguf(const std::filesystem::path& path, uint32_t seed = 7) {
    std::mt19937 rng(seed);
    // An arena of 64 MiB with no_alloc false: ggml places the tensor data inside the context,
    // which is why tensor->data can be written below. All tensors together must fit.
    const ggml_init_params params{64u << 20, nullptr, false};
    ggml_context_ptr ctx(ggml_init(params));
    gguf_context_ptr gguf(gguf_init_empty());
    for (const TensorSpec& spec : tensor_specs) {
        const std::vector<float> values = random_values(spec, rng);
        const std::vector<int64_t> dims = spec_dims(spec);
        // ggml lists the fastest-varying dimension first, so {4, 3, 2} becomes {2, 3, 4}. The
        // values need no reordering, as the memory layout is the same.
        const std::vector<int64_t> ne(dims.rbegin(), dims.rend());
        ggml_tensor* tensor = ggml_new_tensor(ctx.get(), GGML_TYPE_F32, static_cast<int>(ne.size()), ne.data());
        ggml_set_name(tensor, std::string(spec.name).c_str());
        std::memcpy(tensor->data, values.data(), values.size() * sizeof(float));
        // Only the description and the data pointer are taken here; the bytes are read when the
        // file is written, so `ctx` must live until then.
        gguf_add_tensor(gguf.get(), tensor);
    }
    if (!gguf_write_to_file(gguf.get(), path.string().c_str(), false)) {
        throw std::runtime_error("cannot write " + path.string());
    }
    return path;
}

}  // namespace engine::models::silero_vad::testing
