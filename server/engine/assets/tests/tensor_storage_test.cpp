/*
 * Checks how tensor values move between stored dtypes and ggml types: parsing type words, decoding
 * to floats, quantizing, encoding half precision, and converting and uploading a source's tensors.
 * Small decoders and a bf16 encoder written out here act as the reference, so results are not
 * judged only by the library's own routines. The first tests call free functions. Later ones use a
 * fixture with an in-memory source, and a fixture derived from it adds tensors on a CPU backend.
 * Failures are compared by their whole message text, so a changed wording breaks these tests too.
 */
#include "engine/assets/tensor_storage.h"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/assets/tensor_source.h"
#include "engine/assets/tests/memory_tensor_source.h"
#include "test_support/cpu_backend_tensors.h"
#include "test_support/thrown_message.h"

namespace engine::assets {
namespace {

using engine::testing::backend_tensor_bytes;
using engine::testing::thrown_message;
using modules::TensorShape;
using testing::MemoryTensorSource;

// IEEE half to float, written out from the format's definition.
float naive_half_to_float(uint16_t h) {
    // The fields are 1 sign bit, 5 exponent bits and 10 mantissa bits.
    const int sign = (h >> 15) & 1;
    const int exponent = (h >> 10) & 0x1f;
    const int mantissa = h & 0x3ff;
    // Exponent 0 marks zero and subnormals, which lack the implicit leading 1. Otherwise 1024
    // stands for that bit: 0x3c00 has exponent 15 and mantissa 0, giving 1024 * 2^-10 = 1.
    // Exponent 31 gets no special treatment, so the function is for finite halves only.
    double value = exponent == 0 ? std::ldexp(mantissa, -24) : std::ldexp(1024 + mantissa, exponent - 25);
    return static_cast<float>(sign ? -value : value);
}

// Low byte first: the bytes 0x00, 0x3c give 0x3c00.
uint16_t read_u16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// q8_0: per 32 values a half scale d, then 32 signed bytes q; value = d * q.
std::vector<float> naive_dequantize_q8_0(const std::vector<uint8_t>& bytes) {
    std::vector<float> values;
    // A block is 2 bytes of scale plus 32 of values. Trailing bytes that do not fill a block are
    // ignored, so callers check the size separately where it matters.
    for (size_t block = 0; block + 34 <= bytes.size(); block += 34) {
        const float d = naive_half_to_float(read_u16(&bytes[block]));
        for (int j = 0; j < 32; ++j) {
            // The cast to int8_t restores the sign: byte 0xff must count as -1, not 255.
            values.push_back(d * static_cast<float>(static_cast<int8_t>(bytes[block + 2 + j])));
        }
    }
    return values;
}

// q4_0: per 32 values a half scale d, then 16 bytes; value j is (low nibble - 8) * d, value j + 16
// the high nibble.
std::vector<float> naive_dequantize_q4_0(const std::vector<uint8_t>& bytes) {
    std::vector<float> values;
    for (size_t block = 0; block + 18 <= bytes.size(); block += 18) {
        const float d = naive_half_to_float(read_u16(&bytes[block]));
        // The two values of one byte lie 16 places apart, so a block is assembled here before it
        // is appended.
        float out[32];
        for (int j = 0; j < 16; ++j) {
            // Byte 0x9a, for example, has low nibble 10 and high nibble 9, so value j is 2 * d and
            // value j + 16 is 1 * d.
            out[j] = static_cast<float>((bytes[block + 2 + j] & 0x0f) - 8) * d;
            out[j + 16] = static_cast<float>((bytes[block + 2 + j] >> 4) - 8) * d;
        }
        values.insert(values.end(), out, out + 32);
    }
    return values;
}

// bfloat16 by round to nearest even on the upper 16 bits.
uint16_t naive_bf16(float value) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, 4);
    // Adding 0x7fff plus the lowest kept bit carries into the upper half when the dropped part
    // exceeds 0x8000, or equals it and the kept part is odd. So 1.00390625 (0x3f808000) rounds
    // down to 0x3f80, while 1.01171875 (0x3f818000) rounds up to 0x3f82.
    return static_cast<uint16_t>((bits + 0x7fff + ((bits >> 16) & 1)) >> 16);
}

// A sine of amplitude scale plus an offset of 0 to 0.06, so no magnitude exceeds scale + 0.06. The
// tolerances below rely on this bound: scale 3 stays under 3.1 and scale 2 under 2.1.
std::vector<float> ramp(size_t count, float scale) {
    std::vector<float> values(count);
    for (size_t i = 0; i < count; ++i) {
        values[i] = scale * std::sin(0.37f * static_cast<float>(i)) + 0.01f * static_cast<float>(i % 7);
    }
    return values;
}

// Gives the values' exact bit patterns, so comparisons built on it allow no rounding difference.
std::vector<uint8_t> f32_bytes(const std::vector<float>& values) {
    std::vector<uint8_t> bytes(values.size() * 4);
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

TEST(TensorStorageTest, option_words_are_read_case_insensitively) {
    // Four different words ask for the same thing: keep the type the tensor is stored in.
    EXPECT_EQ(parse_tensor_storage_type("AUTO"), TensorStorageType::native);
    EXPECT_EQ(parse_tensor_storage_type("Original"), TensorStorageType::native);
    EXPECT_EQ(parse_tensor_storage_type("Source"), TensorStorageType::native);
    EXPECT_EQ(parse_tensor_storage_type("orig"), TensorStorageType::native);
    EXPECT_EQ(parse_tensor_storage_type("BFloat16"), TensorStorageType::bf16);
    EXPECT_EQ(parse_tensor_storage_type("fp16"), TensorStorageType::f16);
    EXPECT_EQ(parse_tensor_storage_type("Q4_K"), TensorStorageType::q4_k);
    EXPECT_EQ(parse_tensor_storage_type("q8_0"), TensorStorageType::q8_0);
    // As an option word i8 is refused, although the enum has an i8 value and the stored-dtype
    // parser below accepts int8.
    EXPECT_EQ(thrown_message<std::runtime_error>([] { parse_tensor_storage_type("i8"); }),
              "unsupported tensor storage type: i8");
    EXPECT_EQ(thrown_message<std::runtime_error>([] { parse_tensor_storage_type("FLOAT64"); }),
              "unsupported tensor storage type: FLOAT64");
}

TEST(TensorStorageTest, stored_dtypes_map_to_storage_types) {
    EXPECT_EQ(parse_native_tensor_dtype("BF16"), TensorStorageType::bf16);
    EXPECT_EQ(parse_native_tensor_dtype("q4_K"), TensorStorageType::q4_k);
    EXPECT_EQ(parse_native_tensor_dtype("F32"), TensorStorageType::f32);
    EXPECT_EQ(parse_native_tensor_dtype("int8"), TensorStorageType::i8);
    EXPECT_EQ(thrown_message<std::runtime_error>([] { parse_native_tensor_dtype("BOOL"); }),
              "unsupported native tensor dtype: BOOL");
    // "native" is a request about storage, not a type that data can have, so it is no valid stored
    // dtype.
    EXPECT_EQ(thrown_message<std::runtime_error>([] { parse_native_tensor_dtype("native"); }),
              "unsupported native tensor dtype: native");
}

// The ids are written as plain integers, not as ggml enum names, because GGUF files store these
// numbers. A renumbering on either side would show up here.
TEST(TensorStorageTest, storage_types_map_to_ggml_type_ids) {
    const std::vector<std::pair<TensorStorageType, int>> table = {
        {TensorStorageType::f32, 0},   {TensorStorageType::f16, 1},   {TensorStorageType::bf16, 30},
        {TensorStorageType::i8, 24},   {TensorStorageType::q4_0, 2},  {TensorStorageType::q4_1, 3},
        {TensorStorageType::q5_0, 6},  {TensorStorageType::q5_1, 7},  {TensorStorageType::q2_k, 10},
        {TensorStorageType::q3_k, 11}, {TensorStorageType::q4_k, 12}, {TensorStorageType::q5_k, 13},
        {TensorStorageType::q6_k, 14}, {TensorStorageType::q8_0, 8},
    };
    for (const auto& [storage, id] : table) {
        EXPECT_EQ(static_cast<int>(storage_type_to_ggml_type(storage)), id) << static_cast<int>(storage);
    }
    // native only says "as stored"; without a source tensor there is no ggml type to give back.
    EXPECT_EQ(thrown_message<std::runtime_error>([] { storage_type_to_ggml_type(TensorStorageType::native); }),
              "native tensor storage type must be resolved before creating a ggml tensor");
    // Values cast from outside the enum, above and below its range, must end in the error and not
    // in some arbitrary type.
    EXPECT_EQ(thrown_message<std::runtime_error>([] { storage_type_to_ggml_type(static_cast<TensorStorageType>(15)); }),
              "unknown tensor storage type");
    EXPECT_EQ(thrown_message<std::runtime_error>([] { storage_type_to_ggml_type(static_cast<TensorStorageType>(-1)); }),
              "unknown tensor storage type");
}

TEST(TensorStorageTest, only_canonical_dtype_names_match_a_ggml_type) {
    EXPECT_TRUE(dtype_matches_ggml_type("F32", GGML_TYPE_F32));
    EXPECT_TRUE(dtype_matches_ggml_type("BF16", GGML_TYPE_BF16));
    EXPECT_TRUE(dtype_matches_ggml_type("q4_K", GGML_TYPE_Q4_K));
    EXPECT_TRUE(dtype_matches_ggml_type("I8", GGML_TYPE_I8));
    // Aliases do not match even when they name the same type, although the letter case of q4_K did
    // not matter above. The lookup by dtype_to_ggml_type is more lenient and accepts int64.
    EXPECT_FALSE(dtype_matches_ggml_type("float32", GGML_TYPE_F32));
    EXPECT_FALSE(dtype_matches_ggml_type("fp16", GGML_TYPE_F16));
    EXPECT_FALSE(dtype_matches_ggml_type("int8", GGML_TYPE_I8));
    EXPECT_FALSE(dtype_matches_ggml_type("i64", GGML_TYPE_I64));
    // BOOL maps to I8 here, yet parse_native_tensor_dtype refuses it.
    EXPECT_EQ(dtype_to_ggml_type("BOOL"), GGML_TYPE_I8);
    EXPECT_EQ(dtype_to_ggml_type("int64"), GGML_TYPE_I64);
    EXPECT_EQ(dtype_to_ggml_type("q5_1"), GGML_TYPE_Q5_1);
    EXPECT_EQ(thrown_message<std::runtime_error>([] { dtype_to_ggml_type("F64"); }),
              "unsupported tensor dtype for GGUF: F64");
}

TEST(TensorStorageTest, decoding_checks_byte_counts_and_readability) {
    // There are 64 elements, so F32 needs 256 bytes, F16 and BF16 need 128, and Q8_0 needs two
    // blocks of 34. The I64 and I8 cases have the right size, so there only the type can be the
    // reason for refusal.
    const TensorShape shape({2, 32});
    struct Case {
        ggml_type type;
        size_t bytes;
        std::string message;
    };
    const std::vector<Case> cases = {
        {GGML_TYPE_F32, 4 * 64 - 1, "invalid F32 tensor byte size: w"},
        {GGML_TYPE_F16, 2 * 64 + 2, "invalid F16 tensor byte size: w"},
        {GGML_TYPE_BF16, 2, "invalid BF16 tensor byte size: w"},
        {GGML_TYPE_I64, 8 * 64, "tensor type is not readable as F32 data: w"},
        {GGML_TYPE_I8, 64, "tensor type is not readable as F32 data: w"},
        {GGML_TYPE_Q8_0, 34, "quantized tensor byte size mismatch: w"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(thrown_message<std::runtime_error>([&] {
                      // The buffers are zero-filled, since only their length and type matter for
                      // these errors.
                      decode_f32_values("w", ConvertedTensor{shape, c.type, std::vector<uint8_t>(c.bytes)});
                  }),
                  c.message);
    }
    EXPECT_EQ(thrown_message<std::runtime_error>([] {
                  // 32 values in 34 bytes are exactly one block, which leaves the rank as the only
                  // thing wrong.
                  decode_f32_values("w", ConvertedTensor{TensorShape({32}), GGML_TYPE_Q8_0, std::vector<uint8_t>(34)});
              }),
              "quantized tensor must have rank >= 2: w");
    // A row that is not a whole number of blocks is refused, not handed to ggml.
    EXPECT_EQ(
        thrown_message<std::runtime_error>([] {
            // Forty elements do not fill a whole number of blocks. 68 bytes is what two blocks
            // take, so a size computed by rounding each row of 20 up to 32 would agree with it.
            decode_f32_values("w", ConvertedTensor{TensorShape({2, 20}), GGML_TYPE_Q8_0, std::vector<uint8_t>(68)});
        }),
        "quantized tensor byte size mismatch: w");
    EXPECT_EQ(thrown_message<std::runtime_error>([] {
                  // The stand-alone size check has to refuse the same shape and byte count, with
                  // its own wording.
                  check_tensor_byte_size("w", TensorShape({2, 20}), GGML_TYPE_Q8_0, 68);
              }),
              "tensor byte size mismatch for w");
}

TEST(TensorStorageTest, quantized_blocks_decode_like_the_format_definition) {
    const std::vector<float> values = ramp(4 * 64, 3.0f);
    const TensorShape shape({4, 64});
    for (ggml_type type : {GGML_TYPE_Q8_0, GGML_TYPE_Q4_0}) {
        const std::vector<uint8_t> bytes = quantize_f32_values("w", values, shape, type);
        // A row of 64 values is two blocks: 68 bytes as Q8_0 and 36 as Q4_0, so the four rows take
        // 272 and 144 bytes. The reference decoders skip an incomplete tail, hence the size check
        // first.
        ASSERT_EQ(bytes.size(), 4 * ggml_row_size(type, 64));
        const std::vector<float> reference =
            type == GGML_TYPE_Q8_0 ? naive_dequantize_q8_0(bytes) : naive_dequantize_q4_0(bytes);
        // The decoder must agree with the reference exactly. The tolerance further down covers
        // only the loss from quantizing.
        EXPECT_EQ(decode_f32_values("w", ConvertedTensor{shape, type, bytes}), reference) << ggml_type_name(type);
        // With amax the block's largest magnitude (below 3.1 here): q8_0 steps by amax / 127 and rounds
        // to the nearest step; q4_0 maps the signed extreme to -8 steps of amax / 8, so the opposite
        // side (at most +7 steps) can be off by a whole step. Plus the scale's half-precision rounding.
        const float tolerance = type == GGML_TYPE_Q8_0 ? 0.5f * 3.1f / 127.0f + 2e-3f : 3.1f / 8.0f + 2e-3f;
        for (size_t i = 0; i < values.size(); ++i) {
            EXPECT_NEAR(reference[i], values[i], tolerance) << ggml_type_name(type) << " at " << i;
        }
    }
    // A kernel [out, in, kernel] quantized across its rows (kernel 12: no whole blocks per row) is one
    // run of blocks in element order.
    const std::vector<float> kernel = ramp(4 * 2 * 12, 1.0f);
    // The 96 values are quantized as one row of three blocks, 102 bytes. Decoding them as [4, 2,
    // 12] works because the total is a whole number of blocks, even though a row of 12 is not.
    const std::vector<uint8_t> across = quantize_f32_values("k", kernel, TensorShape({1, 96}), GGML_TYPE_Q8_0);
    EXPECT_EQ(decode_f32_values("k", ConvertedTensor{TensorShape({4, 2, 12}), GGML_TYPE_Q8_0, across}),
              naive_dequantize_q8_0(across));
}

TEST(TensorStorageTest, quantizing_checks_rank_blocks_and_counts) {
    const std::vector<float> values = ramp(128, 1.0f);
    EXPECT_EQ(thrown_message<std::runtime_error>([&] {
                  // Quantizing to I8 is refused, as ggml treats I8 as a plain integer type without
                  // blocks or scales.
                  quantize_f32_values("w", values, TensorShape({2, 64}), GGML_TYPE_I8);
              }),
              "tensor quantization target is not a quantized ggml type");
    EXPECT_EQ(thrown_message<std::runtime_error>(
                  [&] { quantize_f32_values("w", values, TensorShape({128}), GGML_TYPE_Q8_0); }),
              "quantized tensor must have rank >= 2: w");
    EXPECT_EQ(thrown_message<std::runtime_error>([&] {
                  // Q4_K works on blocks of 256 values, and a row here has just 64.
                  quantize_f32_values("w", values, TensorShape({2, 64}), GGML_TYPE_Q4_K);
              }),
              "quantized tensor row size is not divisible by block size: w");
    EXPECT_EQ(thrown_message<std::runtime_error>([&] {
                  // The rows fit the block size, but [3, 64] needs 192 values and only 128 are
                  // given.
                  quantize_f32_values("w", values, TensorShape({3, 64}), GGML_TYPE_Q8_0);
              }),
              "quantized tensor shape does not match F32 value count: w");
    EXPECT_EQ(thrown_message<std::runtime_error>([&] {
                  // IQ2_XXS also has blocks of 256, so a row of 64 would fail the divisibility
                  // check as well. Expecting this message fixes the order: the importance matrix
                  // is checked first.
                  quantize_f32_values("w", values, TensorShape({2, 64}), GGML_TYPE_IQ2_XXS);
              }),
              "tensor quantization target requires an importance matrix: w");
}

TEST(TensorStorageTest, half_precision_encodings_round_to_nearest_even) {
    // The last two values lie exactly halfway between neighbouring bf16 numbers, one rounding down
    // and the other up, so plain truncation or always rounding up would fail.
    const std::vector<float> values = {1.0f / 3.0f, -2.7182817f, 65504.0f, 1e-8f, 0.0f, 1.00390625f, 1.01171875f};
    const std::vector<uint8_t> bf16 = encode_bf16_values(values);
    for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(read_u16(&bf16[2 * i]), naive_bf16(values[i])) << values[i];
    }
    const std::vector<uint8_t> f16 = encode_f16_values(values);
    // Each half takes two bytes, so value i starts at byte 2 * i: offset 0 is 1/3 and offset 4 is
    // 65504.
    EXPECT_EQ(read_u16(&f16[0]), 0x3555);  // 1/3 -> 0.333251953125
    EXPECT_EQ(read_u16(&f16[4]), 0x7bff);  // the largest half
}

// A memory source with one tensor of every road through the conversion matrix.
class ConvertTensorTest : public ::testing::Test {
protected:
    ConvertTensorTest() {
        source.add_f32("f32.wide", {2, 64}, ramp(128, 2.0f));
        source.add_f32("f32.small", {2, 3}, {1, 2, 3, 4, 5, 6});
        // 64 values are two whole q8_0 blocks, so a quantized target can only be refused for the
        // rank of 1.
        source.add_f32("f32.row", {64}, ramp(64, 1.0f));
        source.add("f16", "F16", {2, 3}, encode_f16_values({1.0f / 3.0f, 0.1f, -7.0f, 1e-3f, 2.5f, 1.00390625f}));
        source.add("i8", "I8", {4}, {1, 2, 3, 4});
        source.add("i64", "I64", {2}, std::vector<uint8_t>(16, 0));
        // Kept beside the source so that tests can tell a plain copy from a second quantization.
        // It is 4 rows of 68 bytes, 272 in all.
        q8_bytes = quantize_f32_values("q8", ramp(256, 1.5f), TensorShape({4, 64}), GGML_TYPE_Q8_0);
        source.add("q8", "q8_0", {4, 64}, q8_bytes);
    }
    // googletest builds a new fixture for each test, so tensors that one test adds are not seen by
    // another.
    MemoryTensorSource source;
    std::vector<uint8_t> q8_bytes;
};

TEST_F(ConvertTensorTest, quantized_targets_need_rank_two_and_whole_blocks) {
    EXPECT_EQ(thrown_message<std::runtime_error>([&] {
                  source.convert_tensor("f32.wide", TensorStorageType::q4_k, {2, 64}, {2, 64});
              }),
              "quantized tensor row size is not divisible by block size: f32.wide");
    const ConvertedTensor q8 = source.convert_tensor("f32.wide", TensorStorageType::q8_0, {2, 64}, {2, 64});
    EXPECT_EQ(q8.type, GGML_TYPE_Q8_0);
    EXPECT_EQ(q8.bytes.size(), 2u * 68u);
    const std::vector<float> original = ramp(128, 2.0f);
    const std::vector<float> reference = naive_dequantize_q8_0(q8.bytes);
    for (size_t i = 0; i < original.size(); ++i) {
        // Magnitudes stay below 2.1, so 2.1 / 127 is one whole q8_0 step. Rounding to the nearest
        // step costs at most half of that, and the rest leaves room for the scale's own rounding
        // to half precision.
        EXPECT_NEAR(reference[i], original[i], 2.1f / 127.0f) << i;
    }
    EXPECT_EQ(thrown_message<std::runtime_error>(
                  [&] { source.convert_tensor("f32.row", TensorStorageType::q8_0, {64}, {64}); }),
              "quantized tensor must have rank >= 2: f32.row");
    EXPECT_EQ(thrown_message<std::runtime_error>([&] {
                  // A float source can reach other types only by float encoding or by quantizing.
                  // i8 ends up on the quantizing road and is refused there.
                  source.convert_tensor("f32.wide", TensorStorageType::i8, {2, 64}, {2, 64});
              }),
              "tensor quantization target is not a quantized ggml type");
}

TEST_F(ConvertTensorTest, a_reshape_keeps_element_order_and_counts_must_agree) {
    // The third argument is the shape the source must have and the fourth is the shape of the
    // result.
    const ConvertedTensor reshaped = source.convert_tensor("f32.small", TensorStorageType::f32, {2, 3}, {3, 2});
    EXPECT_EQ(reshaped.shape, TensorShape({3, 2}));
    EXPECT_EQ(reshaped.bytes, f32_bytes({1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(thrown_message<std::runtime_error>([&] {
                  // Six elements cannot be viewed as seven.
                  source.convert_tensor("f32.small", TensorStorageType::f32, {2, 3}, {7});
              }),
              "tensor source shape element count mismatch for f32.small");
    EXPECT_EQ(thrown_message<std::runtime_error>([&] {
                  // [3, 2] has the right element count but is not the stored shape [2, 3]. The
                  // expected source shape must match exactly; only the target shape may differ.
                  source.convert_tensor("f32.small", TensorStorageType::f32, {3, 2}, {3, 2});
              }),
              "tensor shape mismatch for f32.small");
}

TEST_F(ConvertTensorTest, stored_types_take_the_roads_of_the_conversion_matrix) {
    // f16 to bf16 goes through floats: exact widening, then round to nearest even.
    const std::vector<float> halves = source.read_f32("f16", std::nullopt);
    const ConvertedTensor bf16 = source.convert_tensor("f16", TensorStorageType::bf16, {2, 3}, {2, 3});
    for (size_t i = 0; i < halves.size(); ++i) {
        EXPECT_EQ(read_u16(&bf16.bytes[2 * i]), naive_bf16(halves[i])) << i;
    }
    // native keeps the stored type, so the bytes must equal what load returns, with no trip
    // through floats.
    EXPECT_EQ(source.convert_tensor("f16", TensorStorageType::native, {2, 3}, {2, 3}).bytes, source.load("f16").bytes);
    // A q8_0 tensor uploaded as stored is copied block for block, never quantised again.
    const ConvertedTensor q8 = source.convert_tensor("q8", TensorStorageType::native, {4, 64}, {4, 64});
    EXPECT_EQ(q8.type, GGML_TYPE_Q8_0);
    EXPECT_EQ(q8.bytes, q8_bytes);
    const ConvertedTensor dequantized = source.convert_tensor("q8", TensorStorageType::f32, {4, 64}, {4, 64});
    // Dequantizing must give the reference's floats bit for bit, since the comparison is on bytes.
    EXPECT_EQ(dequantized.bytes, f32_bytes(naive_dequantize_q8_0(q8_bytes)));
    // i8 can only be copied.
    EXPECT_EQ(source.convert_tensor("i8", TensorStorageType::i8, {4}, {4}).bytes, (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(
        thrown_message<std::runtime_error>([&] { source.convert_tensor("i8", TensorStorageType::f32, {4}, {4}); }),
        "tensor type is not readable as F32 data: i8");
    // Here native is resolved from the stored dtype, and I64 has no storage type. The message
    // therefore names the dtype, not the tensor.
    EXPECT_EQ(
        thrown_message<std::runtime_error>([&] { source.convert_tensor("i64", TensorStorageType::native, {2}, {2}); }),
        "unsupported native tensor dtype: I64");
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { source.read_f32("i64", std::nullopt); }),
              "tensor type is not readable as F32 data: i64");
    EXPECT_EQ(thrown_message<std::runtime_error>([&] {
                  // An invalid storage type must fail for an existing tensor with correct shapes
                  // too, rather than being treated as native.
                  source.convert_tensor("f32.small", static_cast<TensorStorageType>(15), {2, 3}, {2, 3});
              }),
              "unknown tensor storage type");
}

TEST_F(ConvertTensorTest, source_helpers_follow_the_interface_contract) {
    EXPECT_EQ(source.read_host_tensor("f32.small").shape, TensorShape({2, 3}));
    // The try_ forms report a missing tensor as an empty optional, while read_f32 throws for the
    // same name.
    EXPECT_FALSE(source.try_read_host_tensor("nothing").has_value());
    EXPECT_FALSE(source.try_read_f32("nothing", std::nullopt).has_value());
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { source.read_f32("nothing", std::nullopt); }),
              "missing tensor: nothing");
    // A flat view of six values is refused as well: the expected shape must be the stored one, not
    // just have the same count.
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { source.read_f32_values("f32.small", {6}); }),
              "tensor shape mismatch for f32.small");
    // The source can hold a rank 0 tensor; it is turning its shape into a TensorShape, which
    // starts at rank 1, that fails.
    source.add_f32("scalar", {}, {4.0f});
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { source.read_host_tensor("scalar"); }),
              "tensor rank must be between 1 and 4");
    EXPECT_EQ(thrown_message<std::runtime_error>([] {
                  to_tensor_shape({1, 1, 1, 1, 1});
              }),
              "tensor rank must be between 1 and 4");
    EXPECT_EQ(thrown_message<std::runtime_error>([] {
                  // The rank of 2 is fine here, so the zero dimension is what gets refused.
                  to_tensor_shape({1, 0});
              }),
              "Tensor dimensions must be positive");
}

// Adds real destination tensors on a CPU backend to the source fixture, so uploads can be checked
// by reading the bytes back.
class DefaultUploadTest : public ConvertTensorTest {
protected:
    DefaultUploadTest() {
        // ggml sizes are innermost first: 3, 2 matches the source shape [2, 3] and takes 24 bytes.
        // Both tensors have to be created before allocate(), which gives them their memory.
        small = ggml_new_tensor_2d(cpu.context(), GGML_TYPE_F32, 3, 2);
        wide_f16 = ggml_new_tensor_2d(cpu.context(), GGML_TYPE_F16, 64, 2);
        cpu.allocate();
    }
    engine::testing::CpuBackendTensors cpu;
    // Both pointers belong to the context inside cpu and are valid only as long as it is.
    ggml_tensor* small = nullptr;
    ggml_tensor* wide_f16 = nullptr;
};

TEST_F(DefaultUploadTest, converted_bytes_reach_the_backend_tensor_or_nothing_does) {
    source.upload(small, "f32.small", TensorStorageType::native, {2, 3});
    EXPECT_EQ(backend_tensor_bytes(small), f32_bytes({1, 2, 3, 4, 5, 6}));
    // The source is F32 and the destination F16, so the values are encoded on the way: 128 values
    // become 256 bytes.
    source.upload(wide_f16, "f32.wide", TensorStorageType::f16, {2, 64});
    EXPECT_EQ(backend_tensor_bytes(wide_f16), encode_f16_values(ramp(128, 2.0f)));

    // 128 F32 bytes do not fit a tensor of 24 bytes: the tensor keeps its old content.
    EXPECT_EQ(
        thrown_message<std::runtime_error>([&] { source.upload(small, "f32.row", TensorStorageType::f32, {64}); }),
        "backend tensor byte size mismatch for f32.row");
    // f32.row holds 64 floats, 256 bytes against the destination's 24. upload_f32 must refuse this
    // just as upload does, and the check below shows that neither wrote a part of it.
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { source.upload_f32(small, "f32.row", {64}); }),
              "backend tensor byte size mismatch for f32.row");
    EXPECT_EQ(backend_tensor_bytes(small), f32_bytes({1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(thrown_message<std::runtime_error>([&] {
                  // The message names the source tensor, as a null destination has no name to
                  // report.
                  source.upload(nullptr, "f32.small", TensorStorageType::f32, {2, 3});
              }),
              "cannot upload to a null backend tensor: f32.small");
    EXPECT_EQ(
        thrown_message<std::runtime_error>([&] { source.upload(small, "f32.small", TensorStorageType::f32, {}); }),
        "tensor rank must be between 1 and 4");
    // upload_f32 of an F16 tensor writes its widened values.
    source.upload_f32(small, "f16", {2, 3});
    // Six halves widen to six floats, exactly the 24 bytes of small, and replace the earlier
    // content.
    EXPECT_EQ(backend_tensor_bytes(small), f32_bytes(source.read_f32("f16", std::nullopt)));
}

}  // namespace
}  // namespace engine::assets
