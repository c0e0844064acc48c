// Storage-type tables, decoding and encoding through ggml, and the default uploads of TensorSource.
#include "engine/assets/tensor_storage.h"

#include <ggml-backend.h>

#include <array>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/assets/tensor_source.h"
#include "engine/core/checked_size.h"

namespace engine::assets {
namespace {

// ggml types of the storage types f32 (1) .. q8_0 (14), indexed by value - 1.
constexpr std::array<ggml_type, 14> kStorageGgmlTypes = {
    GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_I8,   GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0,
    GGML_TYPE_Q5_1, GGML_TYPE_Q2_K, GGML_TYPE_Q3_K, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K, GGML_TYPE_Q8_0,
};

// The block-quantized storage types under their lower-case names.
constexpr std::array<std::pair<std::string_view, TensorStorageType>, 10> kQuantizedWords = {{
    {"q4_0", TensorStorageType::q4_0},
    {"q4_1", TensorStorageType::q4_1},
    {"q5_0", TensorStorageType::q5_0},
    {"q5_1", TensorStorageType::q5_1},
    {"q2_k", TensorStorageType::q2_k},
    {"q3_k", TensorStorageType::q3_k},
    {"q4_k", TensorStorageType::q4_k},
    {"q5_k", TensorStorageType::q5_k},
    {"q6_k", TensorStorageType::q6_k},
    {"q8_0", TensorStorageType::q8_0},
}};

// Compares exactly, so the caller must pass lowered text. No match is returned as none rather than
// thrown, which lets the parsers try other words or fail with their own message.
std::optional<TensorStorageType> quantized_word(std::string_view lower) {
    for (const auto& [word, type] : kQuantizedWords) {
        if (word == lower) {
            return type;
        }
    }
    return std::nullopt;
}

// Integer names are left out on purpose of the shared table: parse_native_tensor_dtype and
// dtype_to_ggml_type add them themselves, while parse_tensor_storage_type has no such line and
// therefore refuses "i8".
std::optional<TensorStorageType> float_word(std::string_view lower) {
    if (lower == "f32" || lower == "float32") return TensorStorageType::f32;
    if (lower == "f16" || lower == "float16" || lower == "fp16") return TensorStorageType::f16;
    if (lower == "bf16" || lower == "bfloat16") return TensorStorageType::bf16;
    return std::nullopt;
}

// A string_view need not end in a null byte, so the name is copied into a string first. Being
// noreturn, a call may stand as the last statement of a function that returns a value.
[[noreturn]] void fail(const std::string& message, std::string_view name) {
    throw std::runtime_error(message + std::string(name));
}

size_t element_count(const modules::TensorShape& shape) {
    return static_cast<size_t>(shape.element_count());
}

// ggml's row size, or none when the row is not a whole number of blocks (ggml would abort on it,
// and such a row can only come from a damaged or foreign file) or its byte size overflows.
std::optional<size_t> whole_block_row_size(ggml_type type, int64_t row_length) {
    // The sign is tested on its own because a remainder alone lets negatives through: -32 % 32 is
    // 0, and the cast below would turn the negative block count into a huge one.
    if (row_length < 0 || row_length % ggml_blck_size(type) != 0) {
        return std::nullopt;
    }
    // For example, a Q4_0 row of 64 elements is 2 blocks of 18 bytes, so 36 bytes.
    return core::checked_mul(static_cast<uint64_t>(row_length / ggml_blck_size(type)), ggml_type_size(type));
}

// Bytes of `row_count` rows of `type` and `row_length` elements, or none on overflow.
std::optional<size_t> whole_block_byte_size(ggml_type type, int64_t row_count, int64_t row_length) {
    const std::optional<size_t> row_bytes = whole_block_row_size(type, row_length);
    // Zero rows are accepted and give 0 bytes; a negative count must stop here, before the cast to
    // unsigned.
    if (!row_bytes || row_count < 0) {
        return std::nullopt;
    }
    return core::checked_mul(static_cast<uint64_t>(row_count), *row_bytes);
}

// Whether `byte_count` holds exactly `count` elements of `element_bytes` bytes each.
bool holds_elements(size_t byte_count, size_t count, size_t element_bytes) {
    // The product is checked so that an overflowing element count yields a mismatch and cannot
    // wrap round to the real byte count.
    const std::optional<uint64_t> expected = core::checked_mul(count, element_bytes);
    return expected && *expected == byte_count;
}

}  // namespace

// Works on plain ASCII ranges, so the locale has no influence and bytes of multi-byte characters
// pass through.
std::string lowercase_ascii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower;
}

// The failure message carries the text as given, not its lowered form.
TensorStorageType parse_tensor_storage_type(std::string_view text) {
    const std::string lower = lowercase_ascii(text);
    if (lower == "native" || lower == "auto" || lower == "orig" || lower == "source" || lower == "original") {
        return TensorStorageType::native;
    }
    if (auto type = float_word(lower)) return *type;
    if (auto type = quantized_word(lower)) return *type;
    fail("unsupported tensor storage type: ", text);
}

// "native" and its synonyms fail here, so the result can go straight to storage_type_to_ggml_type,
// which rejects native.
TensorStorageType parse_native_tensor_dtype(std::string_view dtype) {
    const std::string lower = lowercase_ascii(dtype);
    if (auto type = float_word(lower)) return *type;
    if (lower == "i8" || lower == "int8") return TensorStorageType::i8;
    if (auto type = quantized_word(lower)) return *type;
    fail("unsupported native tensor dtype: ", dtype);
}

// Native has its own message because it means a missing resolution step, not a bad value.
ggml_type storage_type_to_ggml_type(TensorStorageType type) {
    const auto value = static_cast<int32_t>(type);
    if (type == TensorStorageType::native) {
        throw std::runtime_error("native tensor storage type must be resolved before creating a ggml tensor");
    }
    // This range check guards the table index: f32 (1) reads entry 0 and q8_0 (14) reads entry 13,
    // while a number cast to the enum from outside could be anything.
    if (value < 1 || value > 14) {
        throw std::runtime_error("unknown tensor storage type");
    }
    return kStorageGgmlTypes[value - 1];
}

// Returns ggml types directly because I16, I32 and I64 have no storage type to go through.
// Booleans share I8, one byte per element.
ggml_type dtype_to_ggml_type(std::string_view dtype) {
    const std::string lower = lowercase_ascii(dtype);
    if (auto type = float_word(lower)) return storage_type_to_ggml_type(*type);
    if (auto type = quantized_word(lower)) return storage_type_to_ggml_type(*type);
    if (lower == "i8" || lower == "int8" || lower == "bool" || lower == "boolean") return GGML_TYPE_I8;
    if (lower == "i16" || lower == "int16") return GGML_TYPE_I16;
    if (lower == "i32" || lower == "int32") return GGML_TYPE_I32;
    if (lower == "i64" || lower == "int64") return GGML_TYPE_I64;
    fail("unsupported tensor dtype for GGUF: ", dtype);
}

// The loop limits matches to types that a storage type can name, so "I64" against GGML_TYPE_I64 is
// false although the names agree. Both sides are lowered because ggml writes some names in mixed
// case, such as "q4_K". An alias such as "float32" gives false, which sends convert_tensor down
// its decoding path.
bool dtype_matches_ggml_type(std::string_view dtype, ggml_type type) {
    for (ggml_type candidate : kStorageGgmlTypes) {
        if (candidate == type) {
            return lowercase_ascii(dtype) == lowercase_ascii(ggml_type_name(type));
        }
    }
    return false;
}

// Rows must be whole blocks here, unlike in decode_f32_values. An F16 tensor of shape {3, 5} needs
// 3 rows of 10 bytes, so 30; a partial block or an overflow is reported as the same mismatch.
void check_tensor_byte_size(std::string_view name, const modules::TensorShape& shape, ggml_type type,
                            size_t byte_count) {
    const std::optional<size_t> expected = whole_block_byte_size(type, shape.leading_count(), shape.last_dim());
    if (!expected || byte_count != *expected) {
        fail("tensor byte size mismatch for ", name);
    }
}

// Equal element counts are not enough: {6} against {2, 3} fails. A present but empty expected
// shape matches only a scalar.
void check_expected_shape(std::string_view name, const std::vector<int64_t>& stored,
                          const std::optional<std::vector<int64_t>>& expected) {
    if (expected && *expected != stored) {
        fail("tensor shape mismatch for ", name);
    }
}

// Float types are converted directly and others go through ggml's decoder for the type. In every
// branch the byte count is checked before the output is sized, so a damaged shape fails before it
// can cause a large allocation or a read past the stored bytes.
std::vector<float> decode_f32_values(std::string_view name, const ConvertedTensor& stored) {
    const size_t n = element_count(stored.shape);
    std::vector<float> values;
    switch (stored.type) {
        case GGML_TYPE_F32:
            if (!holds_elements(stored.bytes.size(), n, 4)) fail("invalid F32 tensor byte size: ", name);
            values.resize(n);
            std::memcpy(values.data(), stored.bytes.data(), stored.bytes.size());
            return values;
        case GGML_TYPE_F16:
            if (!holds_elements(stored.bytes.size(), n, 2)) fail("invalid F16 tensor byte size: ", name);
            values.resize(n);
            ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t*>(stored.bytes.data()), values.data(),
                                  static_cast<int64_t>(n));
            return values;
        case GGML_TYPE_BF16:
            if (!holds_elements(stored.bytes.size(), n, 2)) fail("invalid BF16 tensor byte size: ", name);
            values.resize(n);
            ggml_bf16_to_fp32_row(reinterpret_cast<const ggml_bf16_t*>(stored.bytes.data()), values.data(),
                                  static_cast<int64_t>(n));
            return values;
        default:
            break;
    }
    // Types without a float decoder in ggml, such as the plain integers, end here. An I8 tensor
    // can therefore pass through convert_tensor only by the byte-for-byte path.
    const auto* traits = ggml_get_type_traits(stored.type);
    if (traits == nullptr || traits->to_float == nullptr) {
        fail("tensor type is not readable as F32 data: ", name);
    }
    if (stored.shape.rank < 2) {
        fail("quantized tensor must have rank >= 2: ", name);
    }
    // Blocks follow each other in element order whatever the rows are: a tensor whose logical rows are
    // no whole number of blocks (a convolution kernel quantized across its kernel rows, as published
    // packages store them) decodes as one run of blocks.
    const std::optional<size_t> byte_size = whole_block_byte_size(stored.type, 1, static_cast<int64_t>(n));
    // Q8_0 packs 32 elements into 34 bytes, so shape {32, 3} with 96 elements needs 3 blocks, 102
    // bytes, although a row of 3 is no whole block. A total that is not a multiple of the block
    // size fails here too.
    if (!byte_size || stored.bytes.size() != *byte_size) {
        fail("quantized tensor byte size mismatch: ", name);
    }
    values.resize(n);
    traits->to_float(stored.bytes.data(), values.data(), static_cast<int64_t>(n));
    return values;
}

// No shape is needed: each value becomes two bytes on its own, with no blocks and no row limits.
std::vector<uint8_t> encode_f16_values(const std::vector<float>& values) {
    std::vector<uint8_t> bytes(values.size() * sizeof(ggml_fp16_t));
    ggml_fp32_to_fp16_row(values.data(), reinterpret_cast<ggml_fp16_t*>(bytes.data()),
                          static_cast<int64_t>(values.size()));
    return bytes;
}

std::vector<uint8_t> encode_bf16_values(const std::vector<float>& values) {
    std::vector<uint8_t> bytes(values.size() * sizeof(ggml_bf16_t));
    ggml_fp32_to_bf16_row(values.data(), reinterpret_cast<ggml_bf16_t*>(bytes.data()),
                          static_cast<int64_t>(values.size()));
    return bytes;
}

// The checks come first because ggml's quantiser takes raw pointers and trusts the sizes it is
// given. They run from the type to the shape to the value count, and only then is the output
// allocated.
std::vector<uint8_t> quantize_f32_values(std::string_view name, const std::vector<float>& values,
                                         const modules::TensorShape& shape, ggml_type type) {
    if (!ggml_is_quantized(type)) {
        throw std::runtime_error("tensor quantization target is not a quantized ggml type");
    }
    // The quantiser is called below with a null importance matrix, so a type that cannot do
    // without one must be refused.
    if (ggml_quantize_requires_imatrix(type)) {
        fail("tensor quantization target requires an importance matrix: ", name);
    }
    if (shape.rank < 2) {
        fail("quantized tensor must have rank >= 2: ", name);
    }
    const int64_t row_length = shape.last_dim();
    // Each row is quantized separately and no block may span two rows. With Q4_K's 256-element
    // blocks a row of 1024 passes as 4 blocks and a row of 1000 fails.
    if (row_length % ggml_blck_size(type) != 0) {
        fail("quantized tensor row size is not divisible by block size: ", name);
    }
    const int64_t row_count = shape.leading_count();
    // A row length of 0 passes the remainder test above, so it is caught here. The count must
    // match exactly, since the quantiser would read row_count x row_length floats whatever the
    // vector holds.
    if (row_length < 1 || row_count < 1 || static_cast<size_t>(shape.element_count()) != values.size()) {
        fail("quantized tensor shape does not match F32 value count: ", name);
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(row_count) * ggml_row_size(type, row_length), 0);
    // Starts at element 0 and covers all rows in one call. Shape {2, 64} in Q8_0 makes 2 rows of 2
    // blocks, so 4 x 34 = 136 bytes, and the returned size must agree with the buffer.
    const size_t written = ggml_quantize_chunk(type, values.data(), bytes.data(), 0, row_count, row_length, nullptr);
    if (written != bytes.size()) {
        fail("quantized tensor byte size mismatch: ", name);
    }
    return bytes;
}

// The shape matters only to the quantized types; the float branches encode whatever number of
// values they get. I8 falls into the default branch and is refused there, as it is not a quantized
// type.
std::vector<uint8_t> encode_f32_values(std::string_view name, const std::vector<float>& values,
                                       const modules::TensorShape& shape, ggml_type type) {
    switch (type) {
        case GGML_TYPE_BF16:
            return encode_bf16_values(values);
        case GGML_TYPE_F16:
            return encode_f16_values(values);
        case GGML_TYPE_F32: {
            std::vector<uint8_t> bytes(values.size() * sizeof(float));
            std::memcpy(bytes.data(), values.data(), bytes.size());
            return bytes;
        }
        default:
            return quantize_f32_values(name, values, shape, type);
    }
}

void upload_tensor_bytes(ggml_tensor* tensor, const void* bytes, size_t byte_count, std::string_view name) {
    // Must come before the size check, which reads the tensor's fields.
    if (tensor == nullptr) {
        fail("cannot upload to a null backend tensor: ", name);
    }
    // Only sizes are compared, not types: F16 bytes also fit a BF16 tensor of the same shape. The
    // caller must encode in the type the tensor was created with.
    if (byte_count != ggml_nbytes(tensor)) {
        fail("backend tensor byte size mismatch for ", name);
    }
    ggml_backend_tensor_set(tensor, bytes, 0, byte_count);
}

// Encoding finishes before the tensor is touched, so a failed encoding leaves it as it was.
void encode_and_upload_f32_values(ggml_tensor* tensor, std::string_view name, const std::vector<float>& values,
                                  const modules::TensorShape& shape, ggml_type type) {
    const std::vector<uint8_t> bytes = encode_f32_values(name, values, shape, type);
    upload_tensor_bytes(tensor, bytes.data(), bytes.size(), name);
}

// Validates both shapes and resolves the target type before loading, then either hands the stored
// bytes on unchanged or decodes them to floats and encodes those for the target shape. Only the
// shape is reinterpreted; no elements are transposed.
ConvertedTensor TensorSource::convert_tensor(std::string_view name, TensorStorageType type,
                                             const std::vector<int64_t>& stored_shape,
                                             const std::vector<int64_t>& target_shape) {
    const modules::TensorShape target = to_tensor_shape(target_shape);
    const std::optional<int64_t> stored_count = core::checked_element_count(stored_shape);
    // {2, 6} may become {3, 4} or {12}, but not {2, 5}. An overflowing stored count is reported as
    // the same mismatch.
    if (!stored_count || target.element_count() != *stored_count) {
        fail("tensor source shape element count mismatch for ", name);
    }
    const modules::TensorShape stored = to_tensor_shape(stored_shape);
    // Native becomes the type named by the stored dtype, so a reshaped native tensor is still
    // decoded and encoded again in that type.
    if (type == TensorStorageType::native) {
        type = parse_native_tensor_dtype(info(name).dtype);
    }
    const ggml_type target_type = storage_type_to_ggml_type(type);

    RawTensor raw = load(name);
    // The caller's stored shape was only a claim until now; the decoding below relies on it.
    check_expected_shape(name, raw.info.shape, stored_shape);
    // Both conditions are needed: the same type in another shape can have other row lengths, and a
    // quantized row must be whole blocks. Skipping the float round trip also keeps quantized data
    // exactly as stored.
    if (raw.info.shape == target_shape && dtype_matches_ggml_type(raw.info.dtype, target_type)) {
        // The bytes go out undecoded, so this is the one check of their length on this path.
        check_tensor_byte_size(name, target, target_type, raw.bytes.size());
        return ConvertedTensor{target, target_type, std::move(raw.bytes)};
    }
    const ggml_type stored_type = storage_type_to_ggml_type(parse_native_tensor_dtype(raw.info.dtype));
    const std::vector<float> values =
        decode_f32_values(name, ConvertedTensor{stored, stored_type, std::move(raw.bytes)});
    // For example, F16 data of shape {4, 8} with Q8_0 target {1, 32} is decoded to 32 floats and
    // encoded as one 34-byte block, which its stored rows of 8 could not form.
    return ConvertedTensor{target, target_type, encode_f32_values(name, values, target, target_type)};
}

void TensorSource::upload(ggml_tensor* tensor, std::string_view name, TensorStorageType type,
                          const std::vector<int64_t>& shape) {
    if (shape.empty() || shape.size() > 4) {
        throw std::runtime_error("tensor rank must be between 1 and 4");
    }
    // Passing one shape as both stored and target shape rules out reshaping, so a dtype already
    // spelled as the chosen type's ggml name is uploaded without decoding.
    const ConvertedTensor converted = convert_tensor(name, type, shape, shape);
    upload_tensor_bytes(tensor, converted.bytes.data(), converted.bytes.size(), name);
}

// Uses the source's own read_f32 instead of convert_tensor, so it sets no rank limit itself. The
// backend tensor must take 4 bytes per element.
void TensorSource::upload_f32(ggml_tensor* tensor, std::string_view name, const std::vector<int64_t>& shape) {
    const std::vector<float> values = read_f32(name, shape);
    upload_tensor_bytes(tensor, values.data(), values.size() * sizeof(float), name);
}

}  // namespace engine::assets
