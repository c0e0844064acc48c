// A tensor source over tensors held in memory, for tests of code that reads through TensorSource.
// It follows the interface contract (messages, sorted list) and leaves the uploads to the base class.
#pragma once

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/assets/tensor_source.h"
#include "engine/assets/tensor_storage.h"

namespace engine::assets::testing {

class MemoryTensorSource : public TensorSource {
public:
    // Stores the tensor under its name and replaces one already there. The bytes are not checked
    // against the shape or dtype, so a test can build an inconsistent tensor.
    void add(std::string name, std::string dtype, std::vector<int64_t> shape, std::vector<uint8_t> bytes) {
        // The name is copied, not moved: the right side is evaluated first, so a move there would
        // leave an empty key for the map.
        tensors_[name] = RawTensor{TensorInfo{name, std::move(dtype), std::move(shape)}, std::move(bytes)};
    }
    void add_f32(std::string name, std::vector<int64_t> shape, const std::vector<float>& values) {
        // The byte count follows the values and not the shape: four floats give 16 bytes, whatever
        // shape is passed.
        std::vector<uint8_t> bytes(values.size() * sizeof(float));
        std::memcpy(bytes.data(), values.data(), bytes.size());
        add(std::move(name), "F32", std::move(shape), std::move(bytes));
    }

    // Tests read these counters to see which calls reached this source. load_count also rises
    // through read_f32 and a successful try_read_f32, but not through info or read_i64_scalar.
    int release_count = 0;
    int load_count = 0;

    const std::filesystem::path& path() const override { return path_; }
    bool has(std::string_view name) const override { return tensors_.count(std::string(name)) != 0; }
    TensorInfo info(std::string_view name) const override { return find(name).info; }
    std::vector<TensorInfo> list() const override {
        std::vector<TensorInfo> infos;
        for (const auto& [name, tensor] : tensors_) {
            infos.push_back(tensor.info);
        }
        return infos;  // std::map already orders names byte by byte
    }
    // Only counts the call; the tensors stay readable afterwards.
    void release() override { ++release_count; }
    RawTensor load(std::string_view name) override {
        ++load_count;
        return find(name);
    }
    std::vector<float> read_f32(std::string_view name, const ExpectedShape& expected) override {
        // Loading comes first, so an absent name is reported as missing before its shape is
        // compared.
        const RawTensor raw = load(name);
        check_expected_shape(name, raw.info.shape, expected);
        // A scalar has an empty shape but one value, so it is decoded as shape {1}.
        const auto shape = raw.info.shape.empty() ? modules::TensorShape({1}) : to_tensor_shape(raw.info.shape);
        return decode_f32_values(name, ConvertedTensor{shape, dtype_to_ggml_type(raw.info.dtype), raw.bytes});
    }
    // Only an absent name gives nullopt; a shape mismatch or an unreadable dtype still throws.
    std::optional<std::vector<float>> try_read_f32(std::string_view name, const ExpectedShape& expected) override {
        if (!has(name)) {
            return std::nullopt;
        }
        return read_f32(name, expected);
    }
    int64_t read_i64_scalar(std::string_view name) override {
        const RawTensor& raw = find(name);
        // The dtype is compared by case and the size by bytes, so shapes {} and {1} both pass
        // while "i64" is refused.
        if (raw.info.dtype != "I64" || raw.bytes.size() != 8) {
            throw std::runtime_error("tensor is not an I64 scalar: " + std::string(name));
        }
        int64_t value = 0;
        std::memcpy(&value, raw.bytes.data(), 8);
        return value;
    }

private:
    // The shared lookup behind info, load and read_i64_scalar, which gives them the same error for
    // an absent name. The reference stays valid while other tensors are added.
    const RawTensor& find(std::string_view name) const {
        auto it = tensors_.find(std::string(name));
        if (it == tensors_.end()) {
            throw std::runtime_error("missing tensor: " + std::string(name));
        }
        return it->second;
    }

    std::filesystem::path path_ = "memory";
    std::map<std::string, RawTensor> tensors_;
};

}  // namespace engine::assets::testing
