// Test fixtures for the tensor sources: file reads, byte views of values, and GGUF files with tensors
// written by ggml's own GGUF writer. Header-only.
#pragma once

#include <ggml-cpp.h>
#include <gguf.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/assets/tensor_source.h"

namespace engine::assets::testing {

// Binary mode keeps the bytes untranslated. A file that cannot be opened reads as an empty string,
// not as an exception.
inline std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Copies the values in host byte order, so T has to be trivially copyable; six floats give 24
// bytes.
template <typename T>
std::vector<uint8_t> bytes_of(const std::vector<T>& values) {
    std::vector<uint8_t> bytes(values.size() * sizeof(T));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// Builds a GGUF file tensor by tensor; ggml sizes are given innermost first, as GGUF stores them.
class GgufWriter {
public:
    // The arena holds 16 MiB, and the final false (no_alloc) makes ggml reserve the tensor data
    // inside it. That is why tensor() can write through t->data, and why one writer's tensors must
    // all fit in that space.
    GgufWriter() : gguf_(gguf_init_empty()), data_(ggml_init({16 * 1024 * 1024, nullptr, false})) {}

    GgufWriter& tensor(const std::string& name, ggml_type type, std::vector<int64_t> ne,
                       const std::vector<uint8_t>& bytes) {
        // Dimensions left out become 1, so {64, 2} turns into {64, 2, 1, 1}.
        ne.resize(4, 1);
        ggml_tensor* t = ggml_new_tensor_4d(data_.get(), type, ne[0], ne[1], ne[2], ne[3]);
        ggml_set_name(t, name.c_str());
        if (bytes.size() != ggml_nbytes(t)) {
            throw std::runtime_error("test tensor " + name + " has the wrong byte count");
        }
        std::memcpy(t->data, bytes.data(), bytes.size());
        // Only the tensor's description and data pointer are registered here. The bytes stay in
        // data_, which must live until write() has run.
        gguf_add_tensor(gguf_.get(), t);
        return *this;
    }
    GgufWriter& names(const std::vector<std::string>& names) {
        std::vector<const char*> pointers;
        for (const auto& name : names) pointers.push_back(name.c_str());
        gguf_set_arr_str(gguf_.get(), "mellorin.tensor_names", pointers.data(), pointers.size());
        return *this;
    }
    // gguf receives an untyped pointer and an element count, so type must describe T exactly, as
    // GGUF_TYPE_INT32 does for int32_t.
    template <typename T>
    GgufWriter& array(const char* key, gguf_type type, const std::vector<T>& values) {
        gguf_set_arr_data(gguf_.get(), key, type, values.data(), values.size());
        return *this;
    }
    // Takes one rank per tensor, with all dimensions run together outermost first. Ranks {2, 0}
    // with dims {80, 1} mean [80, 1] followed by a scalar.
    GgufWriter& exact_shapes(const std::vector<int32_t>& ranks, const std::vector<int64_t>& dims) {
        array("mellorin.tensor_ranks", GGUF_TYPE_INT32, ranks);
        return array("mellorin.tensor_shapes", GGUF_TYPE_INT64, dims);
    }
    // The false asks for the whole file, tensor data included, rather than the metadata alone.
    void write(const std::filesystem::path& path) const {
        if (!gguf_write_to_file(gguf_.get(), path.c_str(), false)) {
            throw std::runtime_error("cannot write " + path.string());
        }
    }

private:
    gguf_context_ptr gguf_;
    ggml_context_ptr data_;
};

}  // namespace engine::assets::testing
