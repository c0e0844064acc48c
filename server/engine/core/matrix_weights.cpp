// Projection matrices: stored as requested, or repacked for the int8 product.
#include "engine/core/matrix_weights.h"

#include <ggml.h>

#include <stdexcept>

#include "engine/runtime/compute_backend.h"
#include "ggml-ext/added_ops.h"
#include "ggml-ext/f32_mul_mat.h"
#include "ggml-ext/int8_mul_mat.h"

namespace engine::core {

namespace {

// Whether `row_blocks` equal blocks of `rows` each start and end at a packed group of `group_rows`.
bool blocks_are_whole_groups(int64_t rows, int64_t row_blocks, int64_t group_rows) {
    // Testing `row_blocks` for zero first keeps the modulo and the division from dividing by zero.
    // A single block may end inside a group, since nothing splits it there. For groups of 16, 64
    // rows in 4 blocks give 16 each and pass, while 8 blocks give 8 each and fail.
    return row_blocks > 0 && rows % row_blocks == 0 && (row_blocks == 1 || (rows / row_blocks) % group_rows == 0);
}

// The F32 matrix repacked into the F32 product's panels: recorded [out, in] F32 over ne [16 in, panels].
modules::LogicalTensor add_packed_f32_matrix(BackendWeightStore& store, assets::TensorSource& source,
                                             const std::string& name, const std::vector<int64_t>& dims) {
    const int64_t rows = dims[0];
    const int64_t cols = dims[1];
    const modules::LogicalTensor packed = store.new_weight_tensor(
        modules::TensorShape{ggml_ext::f32_packed_panels(rows), ggml_ext::kF32PanelRows * cols}, GGML_TYPE_F32);
    // The function runs only when the store uploads, so it copies the name and the shape but keeps
    // a reference to `source`, which must still be alive then.
    store.add_produced_bytes(packed.tensor, [&source, name, dims, rows, cols] {
        const assets::ConvertedTensor f32 = source.convert_tensor(name, assets::TensorStorageType::f32, dims, dims);
        // The packer gets bare pointers and dimensions, so a buffer of another size has to be
        // refused before it is read.
        if (f32.bytes.size() != sizeof(float) * static_cast<size_t>(rows * cols)) {
            throw std::runtime_error("f32 bytes of " + name + " do not match its shape");
        }
        std::vector<uint8_t> bytes(ggml_ext::f32_packed_matrix_bytes(rows, cols));
        ggml_ext::pack_f32_matrix(reinterpret_cast<const float*>(f32.bytes.data()), rows, cols,
                                  reinterpret_cast<float*>(bytes.data()));
        return bytes;
    });
    // The caller sees the logical [out, in] shape while the tensor itself keeps the panel layout.
    return modules::LogicalTensor{packed.tensor, modules::TensorShape(dims), GGML_TYPE_F32};
}

}  // namespace

modules::LogicalTensor add_matrix_weight(BackendWeightStore& store, assets::TensorSource& source,
                                         const std::string& name, assets::TensorStorageType type,
                                         const std::vector<int64_t>& dims, int64_t row_blocks) {
    if (dims.size() != 2) {
        throw std::runtime_error(store.label() + " matrix weight " + name + " must be [out, in]");
    }
    const modules::TensorShape shape(dims);
    const int64_t rows = dims[0];
    const int64_t cols = dims[1];
    // Other backends get the plain weight before any packing question is asked.
    if (store.kind() != runtime::BackendKind::cpu) {
        return store.add_weight(source, name, type, dims);
    }
    // resolve_weight_type gives q8_0 only for rows of whole 32-value blocks, as the packing needs.
    const assets::TensorStorageType resolved = store.resolve_weight_type(source, name, type, shape);
    // An f32 weight that fails this test falls through to the next one, which refuses everything
    // but q8_0, and so ends up stored plainly.
    if (resolved == assets::TensorStorageType::f32 && ggml_ext::added_op_enabled(ggml_ext::AddedOp::f32_mul_mat) &&
        blocks_are_whole_groups(rows, row_blocks, ggml_ext::kF32PanelRows)) {
        return add_packed_f32_matrix(store, source, name, dims);
    }
    if (!ggml_ext::int8_mul_mat_supported() || !blocks_are_whole_groups(rows, row_blocks, ggml_ext::kInt8TileRows) ||
        resolved != assets::TensorStorageType::q8_0) {
        // This passes the requested type, not `resolved`, so add_weight goes through its own
        // resolution.
        return store.add_weight(source, name, type, dims);
    }
    const size_t tile_bytes = ggml_ext::int8_packed_tile_bytes(cols);
    const int64_t tiles = ggml_ext::int8_packed_tiles(rows);
    const modules::LogicalTensor packed =
        store.new_weight_tensor(modules::TensorShape{tiles, static_cast<int64_t>(tile_bytes)}, GGML_TYPE_I8);
    // As with the panels, conversion and packing wait for the upload, and `source` must outlive
    // it.
    store.add_produced_bytes(packed.tensor, [&source, name, dims, rows, cols, tile_bytes, tiles] {
        const assets::ConvertedTensor q8_0 = source.convert_tensor(name, assets::TensorStorageType::q8_0, dims, dims);
        // A q8_0 block holds 32 values in 34 bytes, so a row of 384 values takes 12 * 34 = 408
        // bytes and 100 such rows take 40800.
        if (q8_0.bytes.size() != ggml_row_size(GGML_TYPE_Q8_0, cols) * static_cast<size_t>(rows)) {
            throw std::runtime_error("q8_0 bytes of " + name + " do not match its shape");
        }
        std::vector<uint8_t> bytes(tile_bytes * static_cast<size_t>(tiles));
        ggml_ext::pack_q8_0_rows(q8_0.bytes.data(), rows, cols, tile_bytes, bytes.data());
        return bytes;
    });
    // Type I8 together with the [out, in] shape marks the weight as repacked, because the tensor's
    // own dimensions are tiles and bytes per tile.
    return modules::LogicalTensor{packed.tensor, shape, GGML_TYPE_I8};
}

}  // namespace engine::core
