// Encoding and queueing of host-side weight tensors for a backend weight store.
#include "engine/core/derived_weight_tensors.h"

#include <cstring>
#include <stdexcept>
#include <utility>

namespace engine::core {
namespace {

// Messages passed here start with a space, since the label is joined to them directly.
std::runtime_error store_error(const BackendWeightStore& store, const char* message) {
    return std::runtime_error(store.label() + message);
}

// Ranks 2 and 3 may be exchanged, while 1 and 4 must stay as they are. Thus [512, 80] may become
// [512, 80, 1], but a flat [40960] may not become [512, 80].
bool reshape_ranks_supported(size_t checkpoint_rank, int64_t target_rank) {
    switch (target_rank) {
        case 1:
            return checkpoint_rank == 1;
        case 2:
        case 3:
            return checkpoint_rank == 2 || checkpoint_rank == 3;
        case 4:
            return checkpoint_rank == 4;
        default:
            return false;
    }
}

}  // namespace

modules::LogicalTensor add_reshaped_weight_tensor(BackendWeightStore& store, assets::TensorSource& source,
                                                  const std::string& name, assets::TensorStorageType type,
                                                  const std::vector<int64_t>& checkpoint_dims,
                                                  const modules::TensorShape& target) {
    // The type is resolved against the target, because its last dimension is the row that would be
    // quantized. With blocks of 32 values, [512, 96] could stay quantized, but as [512, 96, 1] its
    // rows hold one value and it becomes f32.
    const assets::TensorStorageType resolved = store.resolve_weight_type(source, name, type, target);
    modules::LogicalTensor tensor = store.new_weight_tensor(target, assets::storage_type_to_ggml_type(resolved));
    if (checkpoint_dims.empty() || checkpoint_dims.size() > 4) {
        throw store_error(store, " source tensor rank must be between 1 and 4");
    }
    if (!reshape_ranks_supported(checkpoint_dims.size(), target.rank)) {
        throw store_error(store, " unsupported tensor reshape rank");
    }
    // Only the first rank entries of the target's dims belong to the shape, so the copy stops
    // there.
    const std::vector<int64_t> target_dims(target.dims.begin(), target.dims.begin() + target.rank);
    assets::ConvertedTensor converted = source.convert_tensor(name, resolved, checkpoint_dims, target_dims);
    store.add_host_bytes(tensor.tensor, std::move(converted.bytes));
    return tensor;
}

modules::LogicalTensor add_derived_weight_tensor(BackendWeightStore& store, const modules::TensorShape& shape,
                                                 assets::TensorStorageType type, std::vector<float> values) {
    const std::vector<float> owned = std::move(values);
    // Host floats have no stored dtype to look up, so native is mapped to F32 here and not through
    // resolve_weight_type.
    ggml_type ggml_kind =
        type == assets::TensorStorageType::native ? GGML_TYPE_F32 : assets::storage_type_to_ggml_type(type);
    // This is the store's own block rule, repeated because resolve_weight_type needs a source. It
    // also keeps the rank and row errors of encode_derived_tensor from arising on this path.
    if (ggml_is_quantized(ggml_kind) && (shape.rank < 2 || shape.last_dim() % ggml_blck_size(ggml_kind) != 0)) {
        ggml_kind = GGML_TYPE_F32;
    }
    modules::LogicalTensor tensor = store.new_weight_tensor(shape, ggml_kind);
    // The count must be checked before encoding: the quantizer takes its length from the shape and
    // would read past the end of a shorter vector.
    if (static_cast<int64_t>(owned.size()) != shape.element_count()) {
        throw store_error(store, " derived tensor value count does not match shape");
    }
    store.add_host_bytes(tensor.tensor, encode_derived_tensor(store, shape, ggml_kind, owned));
    return tensor;
}

modules::LogicalTensor add_f32_weight_tensor(BackendWeightStore& store, const modules::TensorShape& shape,
                                             std::vector<float> values) {
    const std::vector<float> owned = std::move(values);
    modules::LogicalTensor tensor = store.new_weight_tensor(shape, GGML_TYPE_F32);
    if (static_cast<int64_t>(owned.size()) != shape.element_count()) {
        throw store_error(store, " F32 tensor value count does not match shape");
    }
    // The floats are copied unchanged, four bytes each, so 80 values queue 320 bytes, the size
    // add_host_bytes expects of an F32 tensor.
    std::vector<uint8_t> bytes(owned.size() * sizeof(float));
    std::memcpy(bytes.data(), owned.data(), bytes.size());
    store.add_host_bytes(tensor.tensor, std::move(bytes));
    return tensor;
}

// The three float formats are sized from the values alone; the shape matters only for quantized
// types. A direct caller must therefore make sure that the values fill the shape before asking for
// a quantized type.
std::vector<uint8_t> encode_derived_tensor(const BackendWeightStore& store, const modules::TensorShape& shape,
                                           ggml_type type, const std::vector<float>& values) {
    const auto count = static_cast<int64_t>(values.size());
    if (type == GGML_TYPE_F32) {
        std::vector<uint8_t> bytes(values.size() * sizeof(float));
        std::memcpy(bytes.data(), values.data(), bytes.size());
        return bytes;
    }
    if (type == GGML_TYPE_F16) {
        std::vector<uint8_t> bytes(values.size() * sizeof(ggml_fp16_t));
        ggml_fp32_to_fp16_row(values.data(), reinterpret_cast<ggml_fp16_t*>(bytes.data()), count);
        return bytes;
    }
    if (type == GGML_TYPE_BF16) {
        std::vector<uint8_t> bytes(values.size() * sizeof(ggml_bf16_t));
        ggml_fp32_to_bf16_row(values.data(), reinterpret_cast<ggml_bf16_t*>(bytes.data()), count);
        return bytes;
    }
    if (!ggml_is_quantized(type)) {
        throw store_error(store, " unsupported derived tensor storage type");
    }
    // ggml_quantize_chunk asserts that such types come with an importance matrix, and none is
    // passed below, so they are refused with an exception first.
    if (ggml_quantize_requires_imatrix(type)) {
        throw store_error(store, " derived tensor storage type requires an importance matrix");
    }
    if (shape.rank < 2) {
        throw store_error(store, " cannot quantize rank-1 derived tensor");
    }
    const int64_t row_length = shape.last_dim();
    if (row_length % ggml_blck_size(type) != 0) {
        throw store_error(store, " derived tensor row size is not divisible by quant block size");
    }
    // Every dimension but the last is folded into a row count. For Q8_0, which packs 32 values
    // into 34 bytes, a [4, 64] tensor has 4 rows of 2 blocks, giving 68 x 4 = 272 bytes.
    const int64_t rows = shape.leading_count();
    const size_t byte_count = ggml_row_size(type, row_length) * static_cast<size_t>(rows);
    std::vector<uint8_t> bytes(byte_count, 0);
    const size_t written = ggml_quantize_chunk(type, values.data(), bytes.data(), 0, rows, row_length, nullptr);
    // The quantizer returns the bytes it wrote; comparing them with the computed size stops a
    // partly filled image from being queued.
    if (written != byte_count) {
        throw store_error(store, " derived quantized tensor byte size mismatch");
    }
    return bytes;
}

}  // namespace engine::core
