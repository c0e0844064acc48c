// Test fixtures: GGUF files written with ggml's own GGUF writer. Header-only, for the tests of the
// assets and model_spec folders.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "ggml-cpp.h"
#include "gguf.h"

namespace engine::test_files {

// Collects metadata and writes a GGUF file without tensors.
class GgufFile {
public:
    // The smart pointer owns the context and frees it, which makes this class movable but not
    // copyable.
    GgufFile() : context_(gguf_init_empty()) {}

    // Like the other setters, returns the object itself so that calls can be chained. Setting a
    // key again replaces its value, which lets a test spoil one field of an otherwise valid file.
    GgufFile& set_u32(const char* key, uint32_t value) {
        gguf_set_val_u32(context_.get(), key, value);
        return *this;
    }
    GgufFile& set_i32(const char* key, int32_t value) {
        gguf_set_val_i32(context_.get(), key, value);
        return *this;
    }
    GgufFile& set_u64(const char* key, uint64_t value) {
        gguf_set_val_u64(context_.get(), key, value);
        return *this;
    }
    GgufFile& set_string(const char* key, const std::string& value) {
        // Passed as a C string, so a value ends at its first zero byte; `set_bytes` passes a
        // length and keeps such bytes.
        gguf_set_val_str(context_.get(), key, value.c_str());
        return *this;
    }
    GgufFile& set_strings(const char* key, const std::vector<std::string>& values) {
        // Holds borrowed pointers into `values`. That is enough because gguf copies the strings
        // during the call.
        std::vector<const char*> pointers;
        for (const std::string& value : values) {
            pointers.push_back(value.c_str());
        }
        gguf_set_arr_str(context_.get(), key, pointers.data(), pointers.size());
        return *this;
    }
    GgufFile& set_u64s(const char* key, const std::vector<uint64_t>& values) {
        gguf_set_arr_data(context_.get(), key, GGUF_TYPE_UINT64, values.data(), values.size());
        return *this;
    }
    GgufFile& set_bytes(const char* key, const std::string& bytes) {
        gguf_set_arr_data(context_.get(), key, GGUF_TYPE_UINT8, bytes.data(), bytes.size());
        return *this;
    }
    // The three keys of an embedded model contract, version 1.
    GgufFile& embed_spec(const std::string& family, const std::string& json) {
        set_u32("mellorin.model_spec.version", 1);
        set_string("mellorin.model_spec.family", family);
        return set_string("mellorin.model_spec.json", json);
    }

    std::filesystem::path write(const std::filesystem::path& path) const {
        // Lets tests name subfolders such as `pkg` without creating them first; folders that
        // already exist are no error.
        std::filesystem::create_directories(path.parent_path());
        if (!gguf_write_to_file(context_.get(), path.c_str(), /*only_meta=*/false)) {
            throw std::runtime_error("cannot write test GGUF " + path.string());
        }
        // Returning the path lets a test write a file and use it in one expression.
        return path;
    }

private:
    gguf_context_ptr context_;
};

}  // namespace engine::test_files
