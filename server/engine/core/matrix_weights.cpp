// Projection matrices: stored as requested, or repacked for the int8 product.
#include "engine/core/matrix_weights.h"

#include <ggml.h>

#include <stdexcept>

#include "engine/runtime/compute_backend.h"
#include "ggml-ext/int8_mul_mat.h"

namespace engine::core {

modules::LogicalTensor add_matrix_weight(BackendWeightStore& store, assets::TensorSource& source,
                                         const std::string& name, assets::TensorStorageType type,
                                         const std::vector<int64_t>& dims, int64_t row_blocks) {
    if (dims.size() != 2) {
        throw std::runtime_error(store.label() + " matrix weight " + name + " must be [out, in]");
    }
    const modules::TensorShape shape(dims);
    const int64_t rows = dims[0];
    const int64_t cols = dims[1];
    const bool whole_tiles = row_blocks > 0 && rows % row_blocks == 0 &&
                             (row_blocks == 1 || (rows / row_blocks) % ggml_ext::kInt8TileRows == 0);
    // resolve_weight_type gives q8_0 only for rows of whole 32-value blocks, as the packing needs.
    if (store.kind() != runtime::BackendKind::cpu || !ggml_ext::int8_mul_mat_supported() || !whole_tiles ||
        store.resolve_weight_type(source, name, type, shape) != assets::TensorStorageType::q8_0) {
        return store.add_weight(source, name, type, dims);
    }
    const size_t tile_bytes = ggml_ext::int8_packed_tile_bytes(cols);
    const int64_t tiles = ggml_ext::int8_packed_tiles(rows);
    const modules::LogicalTensor packed =
        store.new_weight_tensor(modules::TensorShape{tiles, static_cast<int64_t>(tile_bytes)}, GGML_TYPE_I8);
    store.add_produced_bytes(packed.tensor, [&source, name, dims, rows, cols, tile_bytes, tiles] {
        const assets::ConvertedTensor q8_0 = source.convert_tensor(name, assets::TensorStorageType::q8_0, dims, dims);
        if (q8_0.bytes.size() != ggml_row_size(GGML_TYPE_Q8_0, cols) * static_cast<size_t>(rows)) {
            throw std::runtime_error("q8_0 bytes of " + name + " do not match its shape");
        }
        std::vector<uint8_t> bytes(tile_bytes * static_cast<size_t>(tiles));
        ggml_ext::pack_q8_0_rows(q8_0.bytes.data(), rows, cols, bytes.data());
        return bytes;
    });
    return modules::LogicalTensor{packed.tensor, shape, GGML_TYPE_I8};
}

}  // namespace engine::core
