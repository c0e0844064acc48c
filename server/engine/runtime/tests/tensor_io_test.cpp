/*
 * Checks the functions that copy values between host vectors and ggml tensors. Writers must reject
 * a wrong element type, then a wrong count, before they touch the tensor; readers must reject a
 * wrong type and follow a view's own layout. The fixture allocates small tensors of the four
 * written types on the CPU backend, and a raw read through ggml serves as the reference where the
 * module's own readers should not be relied on.
 */
#include "engine/runtime/tensor_io.h"

#include <ggml-backend.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support/cpu_backend_tensors.h"
#include "test_support/thrown_message.h"

namespace engine::runtime {
namespace {

using engine::testing::thrown_message;
using modules::LogicalTensor;
using modules::TensorShape;

// Tensors of every written type, allocated in one CPU buffer, plus a transposed view.
class TensorIoTest : public ::testing::Test {
protected:
    TensorIoTest() {
        modules::ModuleBuildContext ctx{cpu.context(), "tensor_io_test", BackendKind::cpu};
        f32 = modules::new_logical_tensor(ctx, GGML_TYPE_F32, TensorShape({4, 6}));
        ggml_set_name(f32.tensor, "matrix");
        f16 = modules::new_logical_tensor(ctx, GGML_TYPE_F16, TensorShape({2, 3}));
        bf16 = modules::new_logical_tensor(ctx, GGML_TYPE_BF16, TensorShape({2, 3}));
        i32 = modules::new_logical_tensor(ctx, GGML_TYPE_I32, TensorShape({5}));
        // The view has no storage of its own: it shares the matrix's data with the two dimensions
        // swapped, so writing f32 also changes what the view reads.
        transposed = ggml_transpose(cpu.context(), f32.tensor);
        cpu.allocate();
    }

    // Goes straight to the ggml backend, so that a fault in the module's readers cannot hide one
    // in its writers. The 24 is the 4 * 6 elements of f32.
    std::vector<float> raw_f32() const {
        std::vector<float> values(24);
        ggml_backend_tensor_get(f32.tensor, values.data(), 0, sizeof(float) * values.size());
        return values;
    }

    engine::testing::CpuBackendTensors cpu;
    LogicalTensor f32, f16, bf16, i32;
    ggml_tensor* transposed = nullptr;
};

TEST_F(TensorIoTest, type_is_checked_before_count_and_nothing_is_written_on_failure) {
    const std::vector<float> zeros(24, 0.0f);
    // Gives the matrix known contents, against which the last check of this test detects a partial
    // write.
    write_tensor_f32(f32, zeros);
    // Two values fit none of the tensors, so where the type is wrong as well, the message tells
    // which check came first.
    const std::vector<float> two(2, 7.0f);
    struct Case {
        std::function<void()> write;
        std::string message;
    };
    const std::vector<Case> cases = {
        {[&] { write_tensor_f16(f32, two); }, "write_tensor_f16 requires GGML_TYPE_F16 tensor"},
        {[&] { write_tensor_bf16(f32, two); }, "write_tensor_bf16 requires GGML_TYPE_BF16 tensor"},
        {[&] { write_tensor_f32(f16, two); }, "write_tensor_f32 requires GGML_TYPE_F32 tensor"},
        {[&] { write_tensor_f32_slice(i32, 0, two.data(), 2); },
         "write_tensor_f32_slice requires GGML_TYPE_F32 tensor"},
        {[&] {
             write_tensor_i32(f32, {1, 2});
         },
         "write_tensor_i32 requires GGML_TYPE_I32 tensor"},
        {[&] { write_tensor_f32(f32, two); },
         "write_tensor_f32 value count does not match tensor shape for tensor 'matrix': expected 24, got 2"},
        {[&] { write_tensor_f16(f16, two); }, "write_tensor_f16 value count does not match tensor shape for tensor '" +
                                                  std::string(f16.tensor->name) + "': expected 6, got 2"},
        {[&] { write_tensor_bf16(bf16, two); },
         "write_tensor_bf16 value count does not match tensor shape for tensor '" + std::string(bf16.tensor->name) +
             "': expected 6, got 2"},
        {[&] {
             write_tensor_i32(i32, {1, 2});
         },
         "write_tensor_i32 value count does not match tensor shape"},
        {[&] { write_tensor_f32(LogicalTensor{}, two); },
         "write_tensor_f32 value count does not match tensor shape for tensor '<null>': expected 1, got 2"},
    };
    // Every message must match in full. The i32 count error is the one without a tensor name, and
    // a default LogicalTensor expects one value, as a shape without dimensions has an element
    // count of 1.
    for (const Case& c : cases) {
        EXPECT_EQ(thrown_message<std::runtime_error>(c.write), c.message);
    }
    EXPECT_EQ(raw_f32(), zeros);
}

TEST_F(TensorIoTest, slices_write_only_their_range_and_may_be_empty_at_the_end) {
    write_tensor_f32(f32, std::vector<float>(24, 0.0f));
    const std::vector<float> three = {1.0f, 2.0f, 3.0f};
    // The last range that fits: 21 + 3 = 24, exactly the element count.
    write_tensor_f32_slice(f32, 21, three.data(), 3);
    write_tensor_f32_slice(f32, 24, three.data(), 0);
    std::vector<float> expected(24, 0.0f);
    expected[21] = 1.0f;
    expected[22] = 2.0f;
    expected[23] = 3.0f;
    EXPECT_EQ(raw_f32(), expected);
    // 22 + 3 = 25 goes one past the end, and must fail as a whole rather than write the two values
    // that would fit.
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { write_tensor_f32_slice(f32, 22, three.data(), 3); }),
              "write_tensor_f32_slice range exceeds tensor shape");
    // An empty slice is still checked: offset 24 is allowed as the end, 25 is not.
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { write_tensor_f32_slice(f32, 25, three.data(), 0); }),
              "write_tensor_f32_slice range exceeds tensor shape");
    EXPECT_EQ(raw_f32(), expected);
}

TEST_F(TensorIoTest, half_precision_values_round_trip_through_their_conversions) {
    // Exactly representable in both 16-bit formats, so the round trip is exact.
    const std::vector<float> values = {0.5f, -1.25f, 3.0f, 1024.0f, -0.0078125f, 7.5f};
    write_tensor_f16(f16, values);
    write_tensor_bf16(bf16, values);
    EXPECT_EQ(read_tensor_f16_as_f32(f16.tensor), values);
    EXPECT_EQ(read_tensor_bf16_as_f32(bf16.tensor), values);

    // 1/3 is not representable: each format rounds it to its nearest value.
    const std::vector<float> third(6, 1.0f / 3.0f);
    write_tensor_f16(f16, third);
    write_tensor_bf16(bf16, third);
    // Both results are exact binary fractions, so plain equality is right: 1365/4096 for the
    // 16-bit IEEE format, with more mantissa bits, and 171/512 for BF16.
    EXPECT_EQ(read_tensor_f16_as_f32(f16.tensor)[0], 0.333251953125f);
    EXPECT_EQ(read_tensor_bf16_as_f32(bf16.tensor)[0], 0.333984375f);

    std::vector<uint16_t> raw;
    read_tensor_typed(bf16.tensor, GGML_TYPE_BF16, raw);
    // As a 32-bit float 1/3 is 0x3eaaaaab. BF16 keeps the upper half, and the lower half 0xaaab is
    // above the midpoint 0x8000, so 0x3eaa rounds up to 0x3eab; truncation would leave 0x3eaa.
    EXPECT_EQ(raw[0], 0x3eab);
}

TEST_F(TensorIoTest, integers_are_written_as_given) {
    write_tensor_i32(i32, {-2, -1, 0, 1, 2147483647});
    // Reading into unsigned words of the same size shows the stored bits: -2 appears as 0xfffffffe
    // in two's complement.
    std::vector<uint32_t> raw;
    read_tensor_typed(i32.tensor, GGML_TYPE_I32, raw);
    EXPECT_EQ(raw, (std::vector<uint32_t>{0xfffffffeu, 0xffffffffu, 0u, 1u, 2147483647u}));
}

TEST_F(TensorIoTest, reads_check_the_element_type) {
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { read_tensor_f32(f16.tensor); }),
              "read_tensor_typed type mismatch");
    // F16 and BF16 elements are both two bytes wide, so a size check would not notice the mix-up;
    // the values would just decode wrongly.
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { read_tensor_f16_as_f32(bf16.tensor); }),
              "read_tensor_typed type mismatch");
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { read_tensor_bf16_as_f32(f32.tensor); }),
              "read_tensor_typed type mismatch");
}

TEST_F(TensorIoTest, a_transposed_view_reads_in_its_own_order) {
    std::vector<float> values(24);
    // Each element holds its own index, so a misplaced one shows where it came from.
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
    write_tensor_f32(f32, values);
    EXPECT_EQ(read_tensor_f32(f32.tensor), values);

    // The view's ne is {4, 6}: element (i0, i1) of the view is element (i1, i0) of the matrix.
    ASSERT_FALSE(ggml_is_contiguous(transposed));
    const std::vector<float> read = read_tensor_f32(transposed);
    ASSERT_EQ(read.size(), 24u);
    for (int64_t i1 = 0; i1 < 6; ++i1) {
        for (int64_t i0 = 0; i0 < 4; ++i0) {
            // For i0 = 2, i1 = 1 the view's position is 1 * 4 + 2 = 6, and the matrix's is 2 * 6 +
            // 1 = 13, so read[6] must be 13.
            EXPECT_EQ(read[i1 * 4 + i0], values[i0 * 6 + i1]) << i0 << "," << i1;
        }
    }
}

}  // namespace
}  // namespace engine::runtime
