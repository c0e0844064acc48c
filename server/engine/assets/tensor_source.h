// The one interface through which model code reads named tensors from model files.
//
// A source answers which tensors exist (name, dtype as the file names it, logical shape outermost
// first), hands out stored bytes, reads a tensor as 32-bit floats and writes it into an allocated
// backend tensor in a chosen storage type. Concrete sources (safetensors, GGUF, sharded, views and
// derived sources) are private to their files, created by factories and held by shared_ptr.
//
// Threads: no operation locks. `release` drops the file's mapped data and the next byte access maps
// it again; those two must not overlap any other call on the same source. Metadata queries (`path`,
// `has`, `info`, `list`) only read and may run side by side.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/assets/tensor_storage.h"
#include "engine/modules/tensor_shape.h"

struct ggml_tensor;

namespace engine::assets {

struct TensorInfo {
    std::string name;            // as this source exposes it (exact bytes)
    std::string dtype;           // as the file spells it ("F32", "BF16", "q4_k", ...)
    std::vector<int64_t> shape;  // logical, outermost first; empty for a scalar
};

// A tensor as stored: bytes exactly as in the file, row-major, innermost dimension contiguous.
struct RawTensor {
    TensorInfo info;
    std::vector<uint8_t> bytes;
};

// A tensor read as floats, row-major.
struct HostTensor {
    modules::TensorShape shape;
    std::vector<float> values;
};

// When present, the stored shape must equal it exactly.
using ExpectedShape = std::optional<std::vector<int64_t>>;

class TensorSource {
public:
    virtual ~TensorSource() = default;

    virtual const std::filesystem::path& path() const = 0;
    // Never throws.
    virtual bool has(std::string_view name) const = 0;
    virtual TensorInfo info(std::string_view name) const = 0;
    // Sorted ascending by name, byte by byte.
    virtual std::vector<TensorInfo> list() const = 0;
    // Gives back the memory holding the file's data; the source stays usable.
    virtual void release() = 0;
    virtual RawTensor load(std::string_view name) = 0;
    virtual std::vector<float> read_f32(std::string_view name, const ExpectedShape& expected) = 0;
    // Absent when `has` is false; otherwise `read_f32` with its failures.
    virtual std::optional<std::vector<float>> try_read_f32(std::string_view name, const ExpectedShape& expected);
    // Writes the tensor, encoded in `type` (native: as stored), into an allocated backend tensor of
    // exactly the encoded size. `shape` must equal the stored shape and have rank 1 to 4.
    virtual void upload(ggml_tensor* tensor, std::string_view name, TensorStorageType type,
                        const std::vector<int64_t>& shape);
    virtual void upload_f32(ggml_tensor* tensor, std::string_view name, const std::vector<int64_t>& shape);
    // The value of a tensor holding exactly one stored I64 (8 bytes).
    virtual int64_t read_i64_scalar(std::string_view name) = 0;

    HostTensor read_host_tensor(std::string_view name);
    std::optional<HostTensor> try_read_host_tensor(std::string_view name);
    // `read_f32` with `shape` as the expected shape.
    std::vector<float> read_f32_values(std::string_view name, const std::vector<int64_t>& shape);
    // The named tensor encoded in `type` and laid out in `target_shape` (same element count as
    // `stored_shape`); element i of the stored tensor is element i of the result.
    ConvertedTensor convert_tensor(std::string_view name, TensorStorageType type,
                                   const std::vector<int64_t>& stored_shape, const std::vector<int64_t>& target_shape);
};

// A TensorShape from a dimension list; throws "tensor rank must be between 1 and 4" for 0 or more
// than 4 dimensions.
modules::TensorShape to_tensor_shape(const std::vector<int64_t>& dims);

}  // namespace engine::assets
