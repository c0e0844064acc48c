// Small MarbleNet packages written by the tests themselves: a hand-written safetensors file with
// deterministic values under the checkpoint's tensor names, the configuration document and a labels
// file, with any configuration member replaced by the test.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace engine::models::marblenet_vad::testing {

// write_safetensors takes the byte length from values and the header entry from shape without
// comparing them, so a test that builds one by hand has to make the product of shape equal the
// number of values.
struct TestTensor {
    std::vector<int64_t> shape;
    std::vector<float> values;
};
using TensorMap = std::map<std::string, TestTensor>;

// Tests fill this by position, so the member order is part of its use: {16, 1, 5, 2, 1, false,
// true} is 16 filters, one repeat, kernel 5, stride 2, dilation 1, separable. Stride and dilation
// reach only the configuration document, as no tensor shape depends on them.
struct TestBlock {
    int64_t filters = 8;
    int64_t repeat = 1;
    int64_t kernel = 3;
    int64_t stride = 1;
    int64_t dilation = 1;
    bool residual = false;
    bool separable = false;
};

inline constexpr int64_t kTestMels = 8;
// Gives 64 / 2 + 1 = 33 spectrum bins; the filterbank case in the checkpoint tests writes that 33
// out by hand.
inline constexpr int64_t kTestFft = 64;
inline constexpr int64_t kTestWindow = 40;  // 0.0025 s at 16000 Hz
inline constexpr int64_t kTestHop = 16;     // 0.001 s

// Writes the header length, the JSON header and then the data. Both loops walk the same sorted
// map, which is what keeps the offsets given in the header in step with the order of the data.
inline void write_safetensors(const std::filesystem::path& path, const TensorMap& tensors) {
    std::string header = "{";
    uint64_t offset = 0;
    for (const auto& [name, tensor] : tensors) {
        const uint64_t bytes = tensor.values.size() * sizeof(float);
        std::string shape;
        for (int64_t dim : tensor.shape) {
            shape += (shape.empty() ? "" : ",") + std::to_string(dim);
        }
        header += (header.size() > 1 ? "," : "") +
                  ("\"" + name + "\":{\"dtype\":\"F32\",\"shape\":[" + shape + "],\"data_offsets\":[" +
                   std::to_string(offset) + "," + std::to_string(offset + bytes) + "]}");
        offset += bytes;
    }
    header += "}";
    // JSON allows trailing spaces, so padding the header to a multiple of 8 leaves it readable
    // and, after the 8-byte length, starts the tensor data on an 8-byte boundary. The length
    // written below counts these spaces.
    while (header.size() % 8 != 0) {
        header += ' ';
    }
    std::ofstream out(path, std::ios::binary);
    const uint64_t length = header.size();
    out.write(reinterpret_cast<const char*>(&length), sizeof(length));
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    for (const auto& [name, tensor] : tensors) {
        out.write(reinterpret_cast<const char*>(tensor.values.data()),
                  static_cast<std::streamsize>(tensor.values.size() * sizeof(float)));
    }
}

// Deterministic values in [-scale, scale].
inline std::vector<float> pattern(size_t count, float scale, uint32_t seed) {
    std::vector<float> values(count);
    uint32_t state = seed * 2654435761u + 1u;
    for (float& value : values) {
        // Unsigned arithmetic wraps at 32 bits by definition, so a seed gives the same sequence on
        // every platform.
        state = state * 1664525u + 1013904223u;
        // The top 24 bits fit a float exactly. Divided by 2^23 they lie in [0, 2), so the result
        // runs from -scale up to just under scale.
        value = scale * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
    }
    return values;
}

// Every tensor drawn from pattern takes the next seed, so equal arguments give equal tensors.
// Tests rely on this to rebuild the contents of a package and change one entry.
inline TensorMap package_tensors(const std::vector<TestBlock>& blocks, int64_t classes) {
    TensorMap tensors;
    uint32_t seed = 1;
    auto conv = [&](const std::string& name, int64_t out, int64_t in, int64_t kernel) {
        // An output sums in * kernel products; dividing by the root of that count keeps
        // activations at a similar size whatever the layer's shape. For in = 1 and kernel = 4 the
        // scale is 0.5.
        const float scale = 1.0f / std::sqrt(static_cast<float>(in * kernel));
        tensors[name + ".weight"] = {{out, in, kernel}, pattern(static_cast<size_t>(out * in * kernel), scale, seed++)};
    };
    auto norm = [&](const std::string& name, int64_t channels) {
        const auto n = static_cast<size_t>(channels);
        // Adding 1 to values within 0.4 of zero puts weight and variance between 0.6 and 1.4, so
        // the square root of the variance is defined and no channel is scaled to nothing.
        std::vector<float> weight = pattern(n, 0.4f, seed++), var = pattern(n, 0.4f, seed++);
        for (size_t i = 0; i < n; ++i) {
            weight[i] += 1.0f;
            var[i] += 1.0f;
        }
        tensors[name + ".weight"] = {{channels}, weight};
        tensors[name + ".bias"] = {{channels}, pattern(n, 0.1f, seed++)};
        tensors[name + ".running_mean"] = {{channels}, pattern(n, 0.1f, seed++)};
        tensors[name + ".running_var"] = {{channels}, var};
    };
    std::vector<float> window(static_cast<size_t>(kTestWindow));
    for (size_t i = 0; i < window.size(); ++i) {
        // Dividing by length - 1 makes the window symmetric: index 0 and index 39 both come out at
        // about 0.
        window[i] = 0.5f - 0.5f * std::cos(6.2831853f * static_cast<float>(i) / static_cast<float>(kTestWindow - 1));
    }
    tensors["preprocessor.featurizer.window"] = {{kTestWindow}, window};
    const int64_t bins = kTestFft / 2 + 1;
    std::vector<float> bank(static_cast<size_t>(kTestMels * bins), 0.0f);
    for (int64_t m = 0; m < kTestMels; ++m) {
        // Band m covers bins 1 + 4m to 4 + 4m with weights that add up to 1: band 0 takes bins 1
        // to 4 and band 7 takes bins 29 to 32. Bin 0 belongs to no band.
        for (int64_t f = 1 + 4 * m; f < 1 + 4 * m + 4 && f < bins; ++f) {
            bank[static_cast<size_t>(m * bins + f)] = 0.25f;
        }
    }
    tensors["preprocessor.featurizer.fb"] = {{1, kTestMels, bins}, bank};
    int64_t channels = kTestMels;
    for (size_t b = 0; b < blocks.size(); ++b) {
        const std::string prefix = "encoder.encoder." + std::to_string(b);
        // Kept apart because channels moves on with the first repeat, while the residual
        // projection below still reads the block's own input.
        const int64_t block_in = channels;
        for (int64_t r = 0; r < blocks[b].repeat; ++r) {
            if (blocks[b].separable) {
                // A separable repeat takes five places in the index and a plain one three, so the
                // second repeat's first convolution is mconv.5 or mconv.3. The depthwise kernel is
                // stored with one input channel per group.
                conv(prefix + ".mconv." + std::to_string(5 * r) + ".conv", channels, 1, blocks[b].kernel);
                conv(prefix + ".mconv." + std::to_string(5 * r + 1) + ".conv", blocks[b].filters, channels, 1);
                norm(prefix + ".mconv." + std::to_string(5 * r + 2), blocks[b].filters);
            } else {
                conv(prefix + ".mconv." + std::to_string(3 * r) + ".conv", blocks[b].filters, channels,
                     blocks[b].kernel);
                norm(prefix + ".mconv." + std::to_string(3 * r + 1), blocks[b].filters);
            }
            channels = blocks[b].filters;
        }
        if (blocks[b].residual) {
            conv(prefix + ".res.0.0.conv", blocks[b].filters, block_in, 1);
            norm(prefix + ".res.0.1", blocks[b].filters);
        }
        channels = blocks[b].filters;
    }
    tensors["decoder.layer0.weight"] = {{classes, channels},
                                        pattern(static_cast<size_t>(classes * channels), 0.5f, seed++)};
    tensors["decoder.layer0.bias"] = {{classes}, pattern(static_cast<size_t>(classes), 0.1f, seed++)};
    return tensors;
}

inline std::string jasper_json(const std::vector<TestBlock>& blocks) {
    std::string text = "[";
    for (const TestBlock& b : blocks) {
        text += (text.size() > 1 ? "," : "") +
                ("{\"filters\":" + std::to_string(b.filters) + ",\"repeat\":" + std::to_string(b.repeat) +
                 ",\"kernel\":" + std::to_string(b.kernel) + ",\"stride\":" + std::to_string(b.stride) +
                 ",\"dilation\":" + std::to_string(b.dilation) + ",\"residual\":" + (b.residual ? "true" : "false") +
                 ",\"separable\":" + (b.separable ? "true" : "false") + "}");
    }
    return text + "]";
}

// Configuration members as JSON texts; a member mapped to an empty text is left out.
using ConfigMembers = std::map<std::string, std::string>;

// Values are JSON texts, so strings carry their own quotes. At 16000 Hz the stride of 0.001 s
// gives 16 samples and the size of 0.0025 s gives 40, matching kTestHop and the stored window.
inline ConfigMembers default_config(const std::vector<TestBlock>& blocks, int64_t classes) {
    return {{"sample_rate", "16000"},
            {"n_mels", std::to_string(kTestMels)},
            {"n_fft", std::to_string(kTestFft)},
            {"window_stride", "0.001"},
            {"window_size", "0.0025"},
            {"pad_to", "2"},
            {"num_classes", std::to_string(classes)},
            {"normalize", "\"None\""},
            {"window", "\"hann\""},
            {"labels_file", "\"labels.txt\""},
            {"jasper", jasper_json(blocks)}};
}

inline void write_config(const std::filesystem::path& path, const ConfigMembers& members) {
    std::string text = "{";
    for (const auto& [name, value] : members) {
        if (!value.empty()) {
            text += (text.size() > 1 ? "," : "") + ("\"" + name + "\":" + value);
        }
    }
    std::ofstream(path) << text << "}";
}

// A folder with "<stem>.safetensors", "<stem>_config.json" and "labels.txt"; returns the weights path.
inline std::filesystem::path write_package(const std::filesystem::path& dir, const std::vector<TestBlock>& blocks,
                                           int64_t classes = 2, const std::string& stem = "marblenet_vad",
                                           const ConfigMembers& overrides = {}) {
    std::filesystem::create_directories(dir);
    const std::filesystem::path weights = dir / (stem + ".safetensors");
    write_safetensors(weights, package_tensors(blocks, classes));
    ConfigMembers members = default_config(blocks, classes);
    // Overrides change the configuration only; the tensors still follow blocks and classes. That
    // is how a test makes the two disagree.
    for (const auto& [name, value] : overrides) {
        members[name] = value;
    }
    write_config(dir / (stem + "_config.json"), members);
    // The labels file has a fixed name and two lines whatever stem and classes are, so packages
    // written to one folder share it.
    std::ofstream(dir / "labels.txt") << "background\nspeech\n";
    return weights;
}

}  // namespace engine::models::marblenet_vad::testing
