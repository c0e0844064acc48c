// Storage types of model weights and the conversions between them.
//
// A weight is stored in a file in one element type and lives on the compute backend in the storage
// type its family chooses. This header names those choices (option words, stored dtype texts, ggml
// type ids) and turns stored bytes into bytes of the chosen type: decoding to 32-bit floats,
// encoding to F16, BF16 or a block-quantized type, byte-count checks and the final copy into a
// backend tensor. The conversion machinery itself (row conversions, dequantisers, the chunk
// quantiser, row sizes) is ggml's. All functions are plain functions of their arguments.
//
// Shapes here are logical (outermost first); a row is the innermost dimension.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <ggml.h>

#include "engine/modules/tensor_shape.h"

namespace engine::assets {

// The order is fixed (it is not ggml's order): values above 14 are invalid.
enum class TensorStorageType : int32_t {
    native = 0,  // the type the tensor is stored in; resolved before a backend tensor is made
    f32 = 1,
    f16 = 2,
    bf16 = 3,
    i8 = 4,
    q4_0 = 5,
    q4_1 = 6,
    q5_0 = 7,
    q5_1 = 8,
    q2_k = 9,
    q3_k = 10,
    q4_k = 11,
    q5_k = 12,
    q6_k = 13,
    q8_0 = 14,
};

// Bytes laid out in `shape`, row-major, in ggml type `type` (each row a whole number of blocks).
struct ConvertedTensor {
    modules::TensorShape shape;
    ggml_type type = GGML_TYPE_F32;
    std::vector<uint8_t> bytes;
};

// Bytes A-Z lowered, everything else unchanged.
std::string lowercase_ascii(std::string_view text);

// An option word ("native", "auto", "f16", "q8_0", ...); i8 cannot be chosen.
TensorStorageType parse_tensor_storage_type(std::string_view text);
// A stored dtype text ("F32", "bf16", "q4_K", ...) to its storage type; never native.
TensorStorageType parse_native_tensor_dtype(std::string_view dtype);
ggml_type storage_type_to_ggml_type(TensorStorageType type);
// A stored dtype text to the ggml type used to read it as floats (a wider set, integers included).
ggml_type dtype_to_ggml_type(std::string_view dtype);
// True only when the dtype text is the canonical name of `type` (aliases never match).
bool dtype_matches_ggml_type(std::string_view dtype, ggml_type type);

// Byte count must be row count x ggml row size of the row length.
void check_tensor_byte_size(std::string_view name, const modules::TensorShape& shape, ggml_type type,
                            size_t byte_count);
// An absent expected shape passes; a present one must equal `stored` (rank and every dimension).
void check_expected_shape(std::string_view name, const std::vector<int64_t>& stored,
                          const std::optional<std::vector<int64_t>>& expected);

// Stored bytes to floats, in stored order.
std::vector<float> decode_f32_values(std::string_view name, const ConvertedTensor& stored);
// Floats to bytes of `type` laid out in `shape`.
std::vector<uint8_t> encode_f32_values(std::string_view name, const std::vector<float>& values,
                                       const modules::TensorShape& shape, ggml_type type);
std::vector<uint8_t> encode_f16_values(const std::vector<float>& values);
std::vector<uint8_t> encode_bf16_values(const std::vector<float>& values);
// One run of ggml's chunk quantiser over all rows.
std::vector<uint8_t> quantize_f32_values(std::string_view name, const std::vector<float>& values,
                                         const modules::TensorShape& shape, ggml_type type);

// Copies finished bytes into an allocated backend tensor from offset 0; the byte count must equal
// the tensor's size. The copy is the last step, so a failure leaves the tensor unchanged.
void upload_tensor_bytes(ggml_tensor* tensor, const void* bytes, size_t byte_count, std::string_view name);
void encode_and_upload_f32_values(ggml_tensor* tensor, std::string_view name, const std::vector<float>& values,
                                  const modules::TensorShape& shape, ggml_type type);

}  // namespace engine::assets
