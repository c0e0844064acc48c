/*
 * Pins the behaviour of logical shapes and tensor handles, in which sizes run from the outermost
 * axis to the innermost while ggml lists them the other way round. The plain tests cover shape
 * values, axis mapping and the empty handle. The fixture tests build graph nodes in a
 * metadata-only ggml context and inspect their sizes, ops and sources, so no data is allocated and
 * no graph is computed. Failures are compared by exact message, which also fixes the order in
 * which the checks run when an input breaks several rules.
 */
#include "engine/modules/tensor_shape.h"

#include <ggml-cpp.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "test_support/thrown_message.h"

namespace engine::modules {
namespace {

using engine::testing::thrown_message;

class LogicalTensorGraphTest : public ::testing::Test {
protected:
    // The last argument is no_alloc: tensors made here have sizes, strides and ops but no data, so
    // a test must not read or write their elements. This member must stay declared before ctx,
    // whose initializer takes the raw pointer from it.
    ggml_context_ptr ggml{ggml_init({16 * 1024 * 1024, nullptr, true})};
    ModuleBuildContext ctx{ggml.get(), "tensor_shape_test", runtime::BackendKind::cpu};
};

TEST(TensorShapeTest, construction_checks_rank_before_sizes) {
    struct Case {
        std::vector<int64_t> sizes;
        const char* message;
    };
    // Five zeros break both the rank rule and the size rule, so the rank message there shows which
    // check comes first. Without that row the order could change unnoticed.
    const std::vector<Case> cases = {
        {{}, "Tensor rank must be between 1 and 4"},
        {{1, 2, 3, 4, 5}, "Tensor rank must be between 1 and 4"},
        {{0, 0, 0, 0, 0}, "Tensor rank must be between 1 and 4"},
        {{2, 0}, "Tensor dimensions must be positive"},
        {{-3}, "Tensor dimensions must be positive"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(thrown_message<std::runtime_error>([&] { TensorShape shape(c.sizes); }), c.message)
            << ::testing::PrintToString(c.sizes);
    }
}

TEST(TensorShapeTest, ggml_order_is_the_logical_order_reversed_and_padded) {
    EXPECT_EQ(TensorShape({2, 3}).to_ggml_ne(), (std::array<int64_t, 4>{3, 2, 1, 1}));
    // The leading 1 lands among the padding ones, so [1, 80, 3000] and [80, 3000] give the same
    // ggml sizes. The logical rank therefore has to be kept in the shape and cannot be recovered
    // from the tensor.
    EXPECT_EQ(TensorShape({1, 80, 3000}).to_ggml_ne(), (std::array<int64_t, 4>{3000, 80, 1, 1}));
    EXPECT_EQ(TensorShape({2, 3, 4, 5}).to_ggml_ne(), (std::array<int64_t, 4>{5, 4, 3, 2}));
    EXPECT_EQ(TensorShape({1, 80, 3000}).to_string(), "[1, 80, 3000]");
    // A default shape has rank 0, a state that the constructor taking sizes refuses.
    EXPECT_EQ(TensorShape().to_string(), "[]");
}

TEST(TensorShapeTest, counts_and_accessors_follow_the_logical_order) {
    const TensorShape shape({2, 3, 4});
    EXPECT_EQ(shape.at(0), 2);
    EXPECT_EQ(shape.at(2), 4);
    EXPECT_EQ(shape.last_dim(), 4);
    // Everything but the last axis is multiplied: 2 * 3 = 6, and 6 * 4 gives the 24 elements
    // below.
    EXPECT_EQ(shape.leading_count(), 6);
    EXPECT_EQ(shape.element_count(), 24);
    // With no axis before the last, the product is empty and counts as 1. The rank 0 shape on the
    // next line gets its element count of 1 in the same way.
    EXPECT_EQ(TensorShape({7}).leading_count(), 1);
    EXPECT_EQ(TensorShape().element_count(), 1);
    EXPECT_EQ(shape.with_last_dim(9), TensorShape({2, 3, 9}));
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { (void)shape.at(3); }), "TensorShape index out of range");
    EXPECT_EQ(thrown_message<std::runtime_error>([] { (void)TensorShape().last_dim(); }),
              "TensorShape index out of range");
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { (void)shape.with_last_dim(0); }),
              "Tensor dimensions must be positive");
    // The replaced shape goes through the rank rule, so an empty shape fails here with the
    // construction message, whereas last_dim() on it fails as an index error.
    EXPECT_EQ(thrown_message<std::runtime_error>([] { (void)TensorShape().with_last_dim(3); }),
              "Tensor rank must be between 1 and 4");
}

// The mapping is rank - 1 - axis, so for rank 3 axis 0 becomes 2 and the middle axis stays 1.
// Negative axes are not counted from the end: -1 is refused just like 3, the first index past the
// last axis.
TEST(TensorShapeTest, logical_axes_map_to_reversed_ggml_axes) {
    EXPECT_EQ(logical_to_ggml_axis(3, 0), 2);
    EXPECT_EQ(logical_to_ggml_axis(3, 1), 1);
    EXPECT_EQ(logical_to_ggml_axis(3, 2), 0);
    EXPECT_EQ(thrown_message<std::runtime_error>([] { logical_to_ggml_axis(3, -1); }), "Logical axis out of range");
    EXPECT_EQ(thrown_message<std::runtime_error>([] { logical_to_ggml_axis(3, 3); }), "Logical axis out of range");
}

TEST(LogicalTensorTest, the_empty_handle_fails_every_expectation_with_its_name) {
    const LogicalTensor empty;
    EXPECT_FALSE(empty.is_valid());
    EXPECT_FALSE(empty.is_dense());
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { empty.expect_shape(TensorShape({1}), "input"); }),
              "input is invalid");
    // A null name falls back to the word "tensor" in the message. Validity is tested ahead of the
    // sizes, so an empty handle reports itself as invalid and not as a mismatch.
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { empty.expect_last_dim(1, nullptr); }), "tensor is invalid");
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { empty.expect_rank_between(1, 4, "weight"); }),
              "weight is invalid");
}

TEST_F(LogicalTensorGraphTest, expectations_report_expected_and_actual_shapes) {
    const LogicalTensor weight = new_logical_tensor(ctx, GGML_TYPE_F32, TensorShape({512, 256, 3}));
    EXPECT_EQ(thrown_message<std::runtime_error>([&] {
                  weight.expect_shape(TensorShape({512, 512, 3}), "weight");
              }),
              "weight shape mismatch: expected [512, 512, 3], got [512, 256, 3]");
    // Rank is compared before sizes, so a shape that is a pure prefix of the actual one gets the
    // rank message and not the shape message.
    EXPECT_EQ(thrown_message<std::runtime_error>([&] {
                  weight.expect_shape(TensorShape({512, 256}), "weight");
              }),
              "weight rank mismatch: expected [512, 256], got [512, 256, 3]");
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { weight.expect_last_dim(4, "weight"); }),
              "weight last dimension mismatch: expected 4, got 3");
    // The label in the message is whatever the caller passes, here "input" for a tensor called
    // weight elsewhere in the test. Both bounds are inclusive: 2 to 2 admits rank 2 alone, and 3
    // to 4 below admits this rank 3 tensor.
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { weight.expect_rank_between(2, 2, "input"); }),
              "input rank mismatch: expected between 2 and 2, got 3");
    EXPECT_NO_THROW(weight.expect_shape(TensorShape({512, 256, 3}), "weight"));
    EXPECT_NO_THROW(weight.expect_rank_between(3, 4, "weight"));
}

TEST_F(LogicalTensorGraphTest, new_tensors_carry_ggml_sizes_in_reverse_order) {
    const LogicalTensor t = new_logical_tensor(ctx, GGML_TYPE_F16, TensorShape({2, 3, 5}));
    ASSERT_TRUE(t.is_valid());
    EXPECT_EQ(t.type, GGML_TYPE_F16);
    EXPECT_EQ(t.tensor->type, GGML_TYPE_F16);
    // ggml_n_dims ignores trailing sizes of 1, so this gives 3 only because the outermost logical
    // size is 2. With an outermost size of 1 it would report fewer dimensions than the logical
    // rank.
    EXPECT_EQ(ggml_n_dims(t.tensor), 3);
    EXPECT_EQ(t.tensor->ne[0], 5);
    EXPECT_EQ(t.tensor->ne[1], 3);
    EXPECT_EQ(t.tensor->ne[2], 2);
    EXPECT_EQ(thrown_message<std::runtime_error>(
                  [&] { new_logical_tensor(ModuleBuildContext{}, GGML_TYPE_F32, TensorShape({1})); }),
              "ModuleBuildContext.ggml is null");
    // A rank 0 shape can exist as a value but cannot become a tensor, so creation repeats the rank
    // check that the default constructor does not make.
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { new_logical_tensor(ctx, GGML_TYPE_F32, TensorShape()); }),
              "Tensor rank must be between 1 and 4");
}

TEST_F(LogicalTensorGraphTest, wrapping_compares_only_the_first_rank_sizes) {
    // The ggml sizes are 80, 1, which reversed read as [1, 80]. Passing them in ggml order as [80,
    // 1] expects 1, 80 and is rejected, which catches a caller that forgot to reverse.
    ggml_tensor* column = ggml_new_tensor_2d(ggml.get(), GGML_TYPE_F32, 80, 1);
    EXPECT_EQ(wrap_logical_tensor(column, TensorShape({1, 80}), GGML_TYPE_F32).shape, TensorShape({1, 80}));
    EXPECT_EQ(thrown_message<std::runtime_error>([&] {
                  wrap_logical_tensor(column, TensorShape({80, 1}), GGML_TYPE_F32);
              }),
              "Wrapped ggml tensor shape does not match logical shape [80, 1]");
    ggml_tensor* four = ggml_new_tensor_4d(ggml.get(), GGML_TYPE_F32, 4, 3, 2, 2);
    // Rank 3 means three comparisons: 4, 3, 2 against the reversed [2, 3, 4]. The fourth ggml
    // size, 2, takes no part, so wrapping succeeds.
    EXPECT_NO_THROW(wrap_logical_tensor(four, TensorShape({2, 3, 4}), GGML_TYPE_F32));
    EXPECT_EQ(thrown_message<std::runtime_error>([] { wrap_logical_tensor(nullptr, TensorShape({1}), GGML_TYPE_F32); }),
              "Cannot wrap null ggml tensor");
    // With rank 0 there would be no size to compare and any tensor would match, so the rank is
    // checked as well.
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { wrap_logical_tensor(column, TensorShape(), GGML_TYPE_F32); }),
              "Tensor rank must be between 1 and 4");
}

TEST_F(LogicalTensorGraphTest, reshape_keeps_the_type_and_checks_element_counts) {
    const LogicalTensor t = new_logical_tensor(ctx, GGML_TYPE_F32, TensorShape({2, 3}));
    const LogicalTensor r = reshape_logical_tensor(ctx, t, TensorShape({3, 2}));
    EXPECT_EQ(r.shape, TensorShape({3, 2}));
    // Reshaping adds a graph node over the same elements; 2 * 3 and 3 * 2 both count 6, while the
    // [7] tried below does not.
    EXPECT_EQ(r.tensor->op, GGML_OP_RESHAPE);
    EXPECT_EQ(r.tensor->ne[0], 2);
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { reshape_logical_tensor(ctx, t, TensorShape({7})); }),
              "Reshape element count mismatch");
    EXPECT_EQ(
        thrown_message<std::runtime_error>([&] { reshape_logical_tensor(ctx, LogicalTensor{}, TensorShape({1})); }),
        "Cannot reshape an invalid tensor");
    EXPECT_EQ(
        thrown_message<std::runtime_error>([&] { reshape_logical_tensor(ModuleBuildContext{}, t, TensorShape({6})); }),
        "ModuleBuildContext.ggml is null");
    // An empty shape counts as one element, so against 6 elements it already fails the count
    // check. Only a one-element source passes that check and reaches the rank message tested at
    // the end.
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { reshape_logical_tensor(ctx, t, TensorShape()); }),
              "Reshape element count mismatch");
    const LogicalTensor single = new_logical_tensor(ctx, GGML_TYPE_F32, TensorShape({1}));
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { reshape_logical_tensor(ctx, single, TensorShape()); }),
              "Unsupported reshape rank");
}

TEST_F(LogicalTensorGraphTest, materialize_copies_only_views_that_are_not_dense) {
    const LogicalTensor t = new_logical_tensor(ctx, GGML_TYPE_F32, TensorShape({4, 6}));
    const LogicalTensor same = materialize_logical_tensor(ctx, t);
    // A tensor that is already dense comes back as the same node, so calling materialize on it
    // adds nothing to the graph.
    EXPECT_EQ(same.tensor, t.tensor);

    // The first two rows of the outermost axis: contiguous and at offset 0, so no copy is needed.
    ggml_tensor* head = ggml_view_2d(ggml.get(), t.tensor, 6, 2, t.tensor->nb[1], 0);
    const LogicalTensor head_handle = wrap_logical_tensor(head, TensorShape({2, 6}), GGML_TYPE_F32);
    EXPECT_TRUE(head_handle.is_dense());
    EXPECT_EQ(materialize_logical_tensor(ctx, head_handle).tensor, head);

    // The last two rows are contiguous too, but begin 2 * 24 = 48 bytes into the parent (six
    // floats of 4 bytes per row). The offset alone makes the view not dense.
    ggml_tensor* tail = ggml_view_2d(ggml.get(), t.tensor, 6, 2, t.tensor->nb[1], 2 * t.tensor->nb[1]);
    EXPECT_FALSE(wrap_logical_tensor(tail, TensorShape({2, 6}), GGML_TYPE_F32).is_dense());

    // Transposing swaps sizes and strides without moving data: ggml sizes 6, 4 become 4, 6, read
    // logically as [6, 4], and neighbours along the last axis are now a whole old row apart.
    const LogicalTensor transposed =
        wrap_logical_tensor(ggml_transpose(ggml.get(), t.tensor), TensorShape({6, 4}), GGML_TYPE_F32);
    EXPECT_FALSE(transposed.is_dense());
    const LogicalTensor copy = materialize_logical_tensor(ctx, transposed);
    EXPECT_NE(copy.tensor, transposed.tensor);
    // The copy is a CONT node that reads the transposed view. It is only recorded here; the
    // elements move when a graph containing it is computed.
    EXPECT_EQ(copy.tensor->op, GGML_OP_CONT);
    EXPECT_EQ(copy.tensor->src[0], transposed.tensor);
    EXPECT_EQ(copy.shape, TensorShape({6, 4}));
    EXPECT_TRUE(copy.is_dense());
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { materialize_logical_tensor(ctx, LogicalTensor{}); }),
              "Cannot materialize an invalid tensor");
}

}  // namespace
}  // namespace engine::modules
