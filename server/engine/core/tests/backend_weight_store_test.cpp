/*
 * Exercises the weight store from declaration through upload to reading back, together with the
 * helpers that declare projection matrices and convolution kernels in it. Weights come from an
 * in-memory source filled with reproducible waves, so a test can regenerate the expected values
 * instead of keeping a copy. The stores labelled vulkan and metal sit on the same CPU backend:
 * only the kind they are given differs, which is enough to check the type and packing choices
 * without a GPU. Adding a weight only declares it; its data can be read once upload has run.
 * Failures are checked by their exact message.
 */
#include "engine/core/backend_weight_store.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpp.h>
#include <ggml-cpu.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/assets/tensor_storage.h"
#include "engine/assets/tests/memory_tensor_source.h"
#include "engine/core/conv_kernels.h"
#include "engine/core/matrix_weights.h"
#include "engine/modules/convolution.h"
#include "engine/runtime/compute_backend.h"
#include "engine/runtime/tensor_io.h"
#include "ggml-ext/int8_mul_mat.h"
#include "test_support/thrown_message.h"

namespace engine::core {
namespace {

using assets::TensorStorageType;
using assets::testing::MemoryTensorSource;
using engine::testing::thrown_message;
using ggml_ext::ConvKernelOrder;
using modules::TensorShape;
using runtime::BackendKind;

// The result depends only on `count` and `phase`, so calling it again with the same arguments
// gives the expected contents of a weight. Amplitudes run from 0.5 to 0.596, which keeps every
// value below 1 in magnitude; the multiplication tolerances rely on that.
std::vector<float> wave(size_t count, float phase) {
    std::vector<float> values(count);
    for (size_t i = 0; i < count; ++i) {
        values[i] = std::sin(phase + 0.61f * static_cast<float>(i)) * (0.5f + 0.001f * static_cast<float>(i % 97));
    }
    return values;
}

// Room for 64 tensor descriptions. The weight data is not counted, because it goes into a backend
// buffer at upload.
const size_t kContextBytes = 64 * ggml_tensor_overhead();

// GoogleTest builds a new fixture for each test, so weights that a test adds to `source` do not
// reach the others. Stores are locals of the test bodies and are therefore destroyed before the
// backend they point to.
class WeightStoreTest : public ::testing::Test {
protected:
    WeightStoreTest() {
        source.add_f32("bias", {384}, wave(384, 0.1f));
        // The two large matrices have the same number of elements but swapped dimensions: rows of
        // 100 values here do not divide into 32-value blocks, while the rows of 384 in conv.weight
        // make exactly 12.
        source.add_f32("proj.weight", {384, 100}, wave(38400, 0.2f));
        source.add_f32("conv.weight", {100, 384}, wave(38400, 0.3f));
        source.add_f32("small.weight", {64, 128}, wave(8192, 0.4f));
        source.add("bf16.weight", "BF16", {2, 32}, assets::encode_bf16_values(wave(64, 0.5f)));
        source.add("i8.weight", "I8", {2, 32}, std::vector<uint8_t>(64, 1));
        source.add("bool.weight", "BOOL", {4}, std::vector<uint8_t>(4, 1));
    }
    ggml_backend_ptr backend{ggml_backend_cpu_init()};
    MemoryTensorSource source;
};

TEST_F(WeightStoreTest, requested_types_resolve_per_weight) {
    // All three stores share one CPU backend and are never uploaded, so what varies between them
    // is only the kind that type resolution looks at.
    BackendWeightStore cpu(backend.get(), BackendKind::cpu, "test.weights", kContextBytes);
    BackendWeightStore vulkan(backend.get(), BackendKind::vulkan, "test.weights", kContextBytes);
    BackendWeightStore metal(backend.get(), BackendKind::metal, "test.weights", kContextBytes);
    struct Case {
        BackendWeightStore* store;
        const char* name;
        TensorStorageType requested;
        std::vector<int64_t> dims;
        int32_t expected;
    };
    // Rows of 100 values are 3 blocks of 32 and 4 left over, so q8_0 gives way to F32. The
    // 128-value rows of small.weight are shorter than the 256-value block of the q4_k format and
    // fall back too. The bias stays F32 although 384 is a multiple of 32, because it is a vector.
    // BF16 turns into F16 on the GPU kinds only when the type is native; an explicit bf16 request
    // is kept.
    const std::vector<Case> cases = {
        {&cpu, "bf16.weight", TensorStorageType::native, {2, 32}, GGML_TYPE_BF16},
        {&vulkan, "bf16.weight", TensorStorageType::native, {2, 32}, GGML_TYPE_F16},
        {&metal, "bf16.weight", TensorStorageType::native, {2, 32}, GGML_TYPE_F16},
        {&vulkan, "bf16.weight", TensorStorageType::bf16, {2, 32}, GGML_TYPE_BF16},
        {&cpu, "bias", TensorStorageType::q8_0, {384}, GGML_TYPE_F32},
        {&cpu, "proj.weight", TensorStorageType::q8_0, {384, 100}, GGML_TYPE_F32},
        {&cpu, "conv.weight", TensorStorageType::q8_0, {100, 384}, GGML_TYPE_Q8_0},
        {&cpu, "small.weight", TensorStorageType::q4_k, {64, 128}, GGML_TYPE_F32},
        {&cpu, "i8.weight", TensorStorageType::i8, {2, 32}, GGML_TYPE_I8},
        {&cpu, "conv.weight", TensorStorageType::native, {100, 384}, GGML_TYPE_F32},
    };
    for (const Case& c : cases) {
        const modules::LogicalTensor t = c.store->add_weight(source, c.name, c.requested, c.dims);
        EXPECT_EQ(t.type, c.expected) << c.name << " as " << static_cast<int>(c.requested);
        // The recorded type and the type of the ggml tensor are separate fields, so both are
        // compared.
        EXPECT_EQ(t.tensor->type, c.expected) << c.name;
        EXPECT_EQ(t.shape, TensorShape(c.dims));
    }
    // Both errors come from the declaration itself, with no upload needed.
    EXPECT_EQ(thrown_message<std::runtime_error>(
                  [&] { cpu.add_weight(source, "bool.weight", TensorStorageType::native, {4}); }),
              "unsupported native tensor dtype: BOOL");
    EXPECT_EQ(
        thrown_message<std::runtime_error>([&] { cpu.add_weight(source, "absent", TensorStorageType::native, {4}); }),
        "missing tensor: absent");
}

TEST_F(WeightStoreTest, construction_and_shape_errors_name_the_store) {
    // The context size is zero here as well, so this also fixes the order of the checks: the
    // missing backend is reported first.
    EXPECT_EQ(thrown_message<std::runtime_error>(
                  [] { BackendWeightStore(nullptr, BackendKind::cpu, "silero_vad.weights", 0); }),
              "silero_vad.weights backend is not initialized");
    EXPECT_EQ(thrown_message<std::runtime_error>(
                  [&] { BackendWeightStore(backend.get(), BackendKind::cpu, "silero_vad.weights", 0); }),
              "silero_vad.weights context bytes must be non-zero");
    BackendWeightStore store(backend.get(), BackendKind::cpu, "silero_vad.weights", kContextBytes);
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { store.add_weight(source, "bias", TensorStorageType::f32, {}); }),
              "weight tensor rank must be between 1 and 4");
    EXPECT_EQ(thrown_message<std::runtime_error>([&] {
                  store.add_f32_weight(source, "bias", {1, 2, 3, 4, 5});
              }),
              "weight tensor rank must be between 1 and 4");
    EXPECT_EQ(thrown_message<std::runtime_error>([&] {
                  store.add_f32_weight(source, "bias", {0, 2});
              }),
              "Tensor dimensions must be positive");
    // A shape whose element count wraps around 64 bits never reaches ggml.
    EXPECT_EQ(thrown_message<std::runtime_error>([&] {
                  // 3 * 3074457345618258603 is 2^63 + 1, and times 32 that is 2^68 + 32, which
                  // wraps to 32 in 64 bits. An unchecked product would look like a small valid
                  // tensor.
                  store.add_f32_weight(source, "bias", {3, 3074457345618258603, 32});
              }),
              "Tensor element count overflows 64 bits");

    // A context pool no machine can grant fails with an exception; ggml would end the process.
    EXPECT_EQ(thrown_message<std::runtime_error>(
                  [&] { BackendWeightStore(backend.get(), BackendKind::cpu, "huge.weights", uint64_t{1} << 62); }),
              "cannot allocate 4611686018427387904 bytes for the huge.weights weight context");

    // A context too small for another description fails instead of aborting inside ggml.
    BackendWeightStore tiny(backend.get(), BackendKind::cpu, "tiny.weights", ggml_tensor_overhead());
    // The pool holds exactly one description, so this one fits and the next finds no room.
    tiny.add_f32_weight(source, "bias", {384});
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { tiny.add_f32_weight(source, "bias", {384}); }),
              "failed to create tiny.weights weight tensor");
}

TEST_F(WeightStoreTest, upload_happens_once_and_closes_the_store) {
    auto store = make_backend_weight_store(backend.get(), BackendKind::cpu, "silero_vad.weights", kContextBytes);
    const modules::LogicalTensor bias = store->add_f32_weight(source, "bias", {384});
    store->upload();
    // A tensor gets its memory from the upload, so reading it back is possible only from here on.
    EXPECT_EQ(runtime::read_tensor_f32(bias.tensor), wave(384, 0.1f));
    // The usage mark tells ggml that the buffer holds weights rather than intermediate results.
    EXPECT_EQ(ggml_backend_buffer_get_usage(bias.tensor->buffer), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { store->upload(); }),
              "silero_vad.weights weights were already uploaded");
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { store->add_f32_weight(source, "bias", {384}); }),
              "silero_vad.weights cannot add weights after upload");

    const std::vector<float> replacement(384, 0.25f);
    std::vector<uint8_t> bytes(384 * 4);
    std::memcpy(bytes.data(), replacement.data(), bytes.size());
    // Replacing the contents of an uploaded tensor is still allowed after the store has closed to
    // new weights, because it needs no new memory.
    store->upload_host_bytes(bias.tensor, bytes);
    EXPECT_EQ(runtime::read_tensor_f32(bias.tensor), replacement);
    // One byte less, 1535 against the tensor's 1536, is enough to be refused.
    bytes.pop_back();
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { store->upload_host_bytes(bias.tensor, bytes); }),
              "silero_vad.weights tensor byte size mismatch");
    // The byte vector is still one short, but a null tensor has no size to compare with, so the
    // null message is the one expected.
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { store->upload_host_bytes(nullptr, bytes); }),
              "silero_vad.weights cannot upload a null tensor");
}

TEST_F(WeightStoreTest, host_bytes_travel_in_the_same_upload_in_the_order_added) {
    BackendWeightStore store(backend.get(), BackendKind::cpu, "folded.weights", kContextBytes);
    const modules::LogicalTensor bias = store.add_f32_weight(source, "bias", {384});
    // This tensor has no counterpart in the source; its 24 bytes are supplied by the test.
    const modules::LogicalTensor folded = store.new_weight_tensor(modules::TensorShape({2, 3}), GGML_TYPE_F32);
    const std::vector<float> values = {1, 2, 3, 4, 5, 6};
    std::vector<uint8_t> bytes(values.size() * sizeof(float));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    // Host bytes are already at hand when they are added, so a wrong size is refused here and not
    // at upload. Neither refused call prevents the valid one below for the same tensor.
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { store.add_host_bytes(folded.tensor, std::vector<uint8_t>(5)); }),
              "folded.weights tensor byte size mismatch");
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { store.add_host_bytes(nullptr, bytes); }),
              "folded.weights cannot upload a null tensor");
    store.add_host_bytes(folded.tensor, bytes);
    store.upload();
    EXPECT_EQ(runtime::read_tensor_f32(folded.tensor), values);
    EXPECT_EQ(runtime::read_tensor_f32(bias.tensor), wave(384, 0.1f));
    // Sharing one buffer shows that weights read from the source and weights given as bytes were
    // allocated together.
    EXPECT_EQ(folded.tensor->buffer, bias.tensor->buffer);
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { store.add_host_bytes(folded.tensor, bytes); }),
              "folded.weights cannot add weights after upload");
}

// Produced bytes are made only when the upload reaches them, and are checked like host bytes.
TEST_F(WeightStoreTest, produced_bytes_are_made_during_the_upload_and_size_checked) {
    BackendWeightStore store(backend.get(), BackendKind::cpu, "packed.weights", kContextBytes);
    const modules::LogicalTensor packed = store.new_weight_tensor(modules::TensorShape({2, 3}), GGML_TYPE_F32);
    const std::vector<float> values = {6, 5, 4, 3, 2, 1};
    int calls = 0;
    // Capturing by reference is sound because the upload that calls this happens while the locals
    // are still in scope.
    store.add_produced_bytes(packed.tensor, [&] {
        ++calls;
        std::vector<uint8_t> bytes(values.size() * sizeof(float));
        std::memcpy(bytes.data(), values.data(), bytes.size());
        return bytes;
    });
    // The count is still zero after the declaration, so large converted copies need not exist in
    // memory until their turn comes.
    EXPECT_EQ(calls, 0);
    store.upload();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(runtime::read_tensor_f32(packed.tensor), values);

    BackendWeightStore short_store(backend.get(), BackendKind::cpu, "short.weights", kContextBytes);
    const modules::LogicalTensor short_tensor =
        short_store.new_weight_tensor(modules::TensorShape({2, 3}), GGML_TYPE_F32);
    // The null tensor is refused at once, before the empty function could matter.
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { short_store.add_produced_bytes(nullptr, {}); }),
              "short.weights cannot upload a null tensor");
    // Five bytes are accepted here because the size is unknown until the function has run; the
    // mismatch with the tensor's 24 bytes shows up in the upload.
    short_store.add_produced_bytes(short_tensor.tensor, [] { return std::vector<uint8_t>(5); });
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { short_store.upload(); }),
              "short.weights tensor byte size mismatch");
}

TEST_F(WeightStoreTest, a_source_failure_during_upload_leaves_the_store_uploaded) {
    BackendWeightStore store(backend.get(), BackendKind::cpu, "test.weights", kContextBytes);
    // Declared with a shape the source does not hold: the upload's shape check refuses it.
    source.add_f32("late", {2, 3}, wave(6, 0.0f));
    // {3, 2} and {2, 3} both hold 6 elements, so a comparison of element counts or bytes would let
    // this pass; only comparing the dimensions catches it. The declaration itself does not look at
    // the stored shape.
    store.add_f32_weight(source, "late", {3, 2});
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { store.upload(); }), "tensor shape mismatch for late");
    // The failed attempt counts as the one upload, so a caller cannot retry on the same store and
    // has to build a new one.
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { store.upload(); }),
              "test.weights weights were already uploaded");
}

// y = W x on the CPU backend with W uploaded in a storage type, against a plain loop over the
// original F32 weights.
std::vector<float> multiply_on_backend(ggml_backend_t backend, const modules::LogicalTensor& weight,
                                       const std::vector<float>& x, int64_t n_cols) {
    // The context is created without data memory, so 1 MiB only has to hold the tensor
    // descriptions and the graph. The graph allocator below provides the memory for the values.
    ggml_context_ptr ggml(ggml_init({1024 * 1024, nullptr, true}));
    ggml_tensor* input = ggml_new_tensor_1d(ggml.get(), GGML_TYPE_F32, n_cols);
    ggml_set_input(input);
    // ggml lists the innermost dimension first, so a weight declared {rows, cols} has ne[0] =
    // cols, which must equal the input's length. The result has one value per row.
    ggml_tensor* output = ggml_mul_mat(ggml.get(), weight.tensor, input);
    ggml_set_output(output);
    ggml_cgraph* graph = ggml_new_graph(ggml.get());
    ggml_build_forward_expand(graph, output);
    // The weight already has memory from its store and stays there; the allocator places the input
    // and the output. It owns their buffer, so it has to live until the result has been read.
    ggml_gallocr_ptr allocator(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend)));
    EXPECT_TRUE(ggml_gallocr_alloc_graph(allocator.get(), graph));
    // The input has no memory before the graph is allocated, so writing it has to come after that
    // step and before the computation.
    runtime::write_tensor_f32(modules::wrap_logical_tensor(input, TensorShape({n_cols}), GGML_TYPE_F32), x);
    EXPECT_EQ(ggml_backend_graph_compute(backend, graph), GGML_STATUS_SUCCESS);
    // Returning a copy of the values is necessary, since the context and the allocator are
    // released on return.
    return runtime::read_tensor_f32(output);
}

TEST_F(WeightStoreTest, uploaded_weights_multiply_like_a_plain_loop) {
    constexpr int64_t n_rows = 100;
    constexpr int64_t n_cols = 384;
    // Same count and phase as conv.weight in the fixture, so this is the matrix that the store
    // will upload.
    const std::vector<float> w = wave(n_rows * n_cols, 0.3f);
    const std::vector<float> x = wave(n_cols, 1.7f);
    // The reference sums are kept in double so that their own rounding is negligible beside the
    // tolerances.
    std::vector<double> expected(n_rows, 0.0);
    for (int64_t r = 0; r < n_rows; ++r) {
        for (int64_t c = 0; c < n_cols; ++c) {
            // Rows lie one after another: element (1, 0) is at index 1 * 384 + 0 = 384.
            expected[r] += static_cast<double>(w[r * n_cols + c]) * x[c];
        }
    }
    BackendWeightStore store(backend.get(), BackendKind::cpu, "matmul.weights", kContextBytes);
    struct Case {
        TensorStorageType type;
        ggml_type ggml;
        double tolerance;  // absolute, on sums of 384 products of magnitude below 1
    };
    // f16 and q8_0 weights make the CPU backend round the input to the same type before the dot
    // product, so the error covers both roundings: about 384 * 2^-11 * |w x| for f16, and a few
    // percent of a step of 1/127 per product for q8_0.
    const std::vector<Case> cases = {
        {TensorStorageType::f32, GGML_TYPE_F32, 1e-4},
        {TensorStorageType::f16, GGML_TYPE_F16, 1e-2},
        {TensorStorageType::q8_0, GGML_TYPE_Q8_0, 6e-2},
    };
    std::vector<modules::LogicalTensor> weights;
    for (const Case& c : cases) {
        // The same source matrix is declared three times in one store, once per type, so that the
        // results differ only by storage.
        weights.push_back(store.add_weight(source, "conv.weight", c.type, {n_rows, n_cols}));
        // A silent fallback to another type would make the tolerance below meaningless, so the
        // test stops here if the type is not the one asked for.
        ASSERT_EQ(weights.back().type, c.ggml);
    }
    store.upload();
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::vector<float> y = multiply_on_backend(backend.get(), weights[i], x, n_cols);
        // The loop below indexes `y` by row, so a wrong size must end the test first.
        ASSERT_EQ(y.size(), static_cast<size_t>(n_rows));
        double worst = 0.0;
        for (int64_t r = 0; r < n_rows; ++r) {
            worst = std::max(worst, std::abs(y[r] - expected[r]));
        }
        EXPECT_LT(worst, cases[i].tolerance) << ggml_type_name(cases[i].ggml);
    }
}

// Only a q8_0 matrix on the CPU, where the int8 product runs, is repacked, and a matrix split into row
// blocks only when each block is whole tiles of 16 rows; it keeps its logical shape either way.
TEST_F(WeightStoreTest, matrix_weights_are_repacked_for_the_int8_product_only_where_it_applies) {
    BackendWeightStore cpu(backend.get(), BackendKind::cpu, "test.weights", kContextBytes);
    BackendWeightStore vulkan(backend.get(), BackendKind::vulkan, "test.weights", kContextBytes);
    // Where the int8 product is not supported, the matrix is expected to stay Q8_0, so the test
    // holds on any CPU.
    const ggml_type packed = ggml_ext::int8_mul_mat_supported() ? GGML_TYPE_I8 : GGML_TYPE_Q8_0;
    struct Case {
        BackendWeightStore* store;
        const char* name;
        TensorStorageType requested;
        std::vector<int64_t> dims;
        int64_t row_blocks;
        ggml_type expected;
    };
    // A single block of 100 rows is packed although 100 is 6 tiles of 16 and 4 rows over. 64 rows
    // in 4 blocks make one tile each, while 8 blocks leave half a tile each. 100 rows do not
    // divide by 3 at all. In the proj.weight case the request has already fallen back to F32
    // because of its 100-value rows, and F32 is the expected tensor type whether or not the F32
    // product repacks it.
    const std::vector<Case> cases = {
        {&cpu, "conv.weight", TensorStorageType::q8_0, {100, 384}, 1, packed},
        {&cpu, "small.weight", TensorStorageType::q8_0, {64, 128}, 4, packed},
        {&cpu, "small.weight", TensorStorageType::q8_0, {64, 128}, 8, GGML_TYPE_Q8_0},
        {&cpu, "conv.weight", TensorStorageType::q8_0, {100, 384}, 3, GGML_TYPE_Q8_0},
        {&vulkan, "conv.weight", TensorStorageType::q8_0, {100, 384}, 1, GGML_TYPE_Q8_0},
        {&cpu, "proj.weight", TensorStorageType::q8_0, {384, 100}, 1, GGML_TYPE_F32},
        {&cpu, "conv.weight", TensorStorageType::f16, {100, 384}, 1, GGML_TYPE_F16},
    };
    for (const Case& c : cases) {
        const modules::LogicalTensor t = add_matrix_weight(*c.store, source, c.name, c.requested, c.dims, c.row_blocks);
        EXPECT_EQ(t.tensor->type, c.expected) << c.name << " in " << c.row_blocks << " blocks";
        // Callers work with the logical shape, so it must equal the declared one even where the
        // tensor's own dimensions are tiles.
        EXPECT_EQ(t.shape, TensorShape(c.dims)) << c.name;
    }
    EXPECT_EQ(thrown_message<std::runtime_error>(
                  [&] { add_matrix_weight(cpu, source, "bias", TensorStorageType::q8_0, {384}); }),
              "test.weights matrix weight bias must be [out, in]");
}

// Convolution kernels are packed for the direct convolution on a CPU store where it runs: the stored
// shape kept as the logical one, half precision kept as F16, anything else as F32, and after the upload
// the packed groups hold the stored values; other stores keep the kernel as stored.
TEST_F(WeightStoreTest, conv_kernels_are_packed_for_the_direct_convolution_where_it_runs) {
    const int64_t out = 20, in = 6, taps = 3;
    const std::vector<float> values = wave(static_cast<size_t>(out * in * taps), 0.7f);
    // 20 * 6 * 3 = 360 values; the source belongs to this test's fixture alone.
    source.add_f32("kernel", {out, in, taps}, values);
    BackendWeightStore cpu(backend.get(), BackendKind::cpu, "test.weights", kContextBytes);
    BackendWeightStore vulkan(backend.get(), BackendKind::vulkan, "test.weights", kContextBytes);
    const bool packs = ggml_ext::direct_conv_supported();
    const modules::LogicalTensor f32 =
        add_conv_kernel(cpu, source, "kernel", TensorStorageType::f32, {out, in, taps}, ConvKernelOrder::out_in_taps);
    // The order argument says which of the first two dimensions is the output, so the same stored
    // block is taken here as 20 inputs by 6 outputs.
    const modules::LogicalTensor f16 =
        add_conv_kernel(cpu, source, "kernel", TensorStorageType::f16, {out, in, taps}, ConvKernelOrder::in_out_taps);
    const modules::LogicalTensor widened =
        add_conv_kernel(cpu, source, "kernel", TensorStorageType::q8_0, {out, in, taps}, ConvKernelOrder::out_in_taps);
    const modules::LogicalTensor stored = add_conv_kernel(vulkan, source, "kernel", TensorStorageType::f32,
                                                          {out, in, taps}, ConvKernelOrder::out_in_taps);
    for (const modules::LogicalTensor* t : {&f32, &f16, &widened, &stored}) {
        EXPECT_EQ(t->shape, TensorShape({out, in, taps}));
    }
    EXPECT_EQ(modules::is_packed_conv_kernel(f32, ConvKernelOrder::out_in_taps), packs);
    EXPECT_EQ(modules::is_packed_conv_kernel(f16, ConvKernelOrder::in_out_taps), packs);
    EXPECT_EQ(f16.tensor->type, GGML_TYPE_F16);
    EXPECT_EQ(widened.tensor->type, packs ? GGML_TYPE_F32 : GGML_TYPE_Q8_0);
    // The vulkan store shares the CPU backend, so it is the kind given to the store that rules out
    // packing.
    EXPECT_FALSE(modules::is_packed_conv_kernel(stored, ConvKernelOrder::out_in_taps));
    // An unpacked kernel keeps its taps innermost, which ggml reports as ne[0].
    EXPECT_EQ(stored.tensor->ne[0], taps);
    cpu.upload();
    if (packs) {
        // The size function returns bytes, hence the division to get a count of floats.
        std::vector<float> expected(ggml_ext::direct_conv_packed_bytes(GGML_TYPE_F32, out, in, taps) / sizeof(float));
        ggml_ext::pack_direct_conv_kernel(values.data(), GGML_TYPE_F32, ConvKernelOrder::out_in_taps, out, in, taps,
                                          expected.data());
        // The expected groups come from the same packing function, so this checks that the store
        // passes the right values, order and dimensions to it, not the packed layout itself.
        EXPECT_EQ(runtime::read_tensor_f32(f32.tensor), expected);
    }
    // The rank is checked on a store that does not pack, so the rule applies there too, and the
    // message names the dimensions in the order that was requested.
    EXPECT_EQ(thrown_message<std::runtime_error>([&] {
                  add_conv_kernel(vulkan, source, "conv.weight", TensorStorageType::f32, {100, 384},
                                  ConvKernelOrder::in_out_taps);
              }),
              "test.weights convolution kernel conv.weight must be [in, out, taps]");
}

}  // namespace
}  // namespace engine::core
