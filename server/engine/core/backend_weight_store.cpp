// The weight store: declared weights, one weight buffer, uploads through the tensor sources.
#include "engine/core/backend_weight_store.h"

#include <ggml-alloc.h>
#include <ggml.h>

#include <stdexcept>
#include <utility>

namespace engine::core {
namespace {

// Ranks outside 1 to 4 are refused here, before any tensor exists, because a ggml tensor has at
// most four dimensions.
modules::TensorShape weight_shape(const std::vector<int64_t>& dims) {
    if (dims.empty() || dims.size() > 4) {
        throw std::runtime_error("weight tensor rank must be between 1 and 4");
    }
    return modules::TensorShape(dims);
}

}  // namespace

BackendWeightStore::BackendWeightStore(ggml_backend_t backend, runtime::BackendKind kind, std::string label,
                                       uint64_t context_bytes)
    : backend_(backend), kind_(kind), label_(std::move(label)) {
    // The messages use label_ because the parameter was already moved from in the initializer
    // list.
    if (backend_ == nullptr) {
        throw std::runtime_error(label_ + " backend is not initialized");
    }
    if (context_bytes == 0) {
        throw std::runtime_error(label_ + " context bytes must be non-zero");
    }
    context_ = OwnedGgmlContext(context_bytes, true, label_ + " weight");
}

// The buffer goes before the context that describes its tensors.
BackendWeightStore::~BackendWeightStore() {
    buffer_.reset();
    pending_.clear();
    context_.reset();
}

// The type is settled before the tensor is created, since a ggml tensor's type fixes its row
// layout. The name is copied into the queue because the view may not live until upload, while the
// source is kept only as an address.
modules::LogicalTensor BackendWeightStore::add_weight(assets::TensorSource& source, std::string_view name,
                                                      assets::TensorStorageType type, std::vector<int64_t> dims) {
    const modules::TensorShape shape = weight_shape(dims);
    const assets::TensorStorageType resolved = resolve_weight_type(source, name, type, shape);
    const modules::LogicalTensor tensor = new_weight_tensor(shape, assets::storage_type_to_ggml_type(resolved));
    pending_.push_back(
        {tensor.tensor, &source, std::string(name), resolved, std::move(dims), UploadKind::typed_source, {}, {}});
    return tensor;
}

modules::LogicalTensor BackendWeightStore::add_f32_weight(assets::TensorSource& source, std::string_view name,
                                                          std::vector<int64_t> dims) {
    const modules::TensorShape shape = weight_shape(dims);
    const modules::LogicalTensor tensor = new_weight_tensor(shape, GGML_TYPE_F32);
    pending_.push_back({tensor.tensor, &source, std::string(name), assets::TensorStorageType::f32, std::move(dims),
                        UploadKind::f32_source, {}, {}});
    return tensor;
}

void BackendWeightStore::upload() {
    // A set buffer_ is also the store's closed flag, read by new_weight_tensor and
    // expect_queueable. If a source throws in the loop below, the flag stays set, so a second call
    // throws here and does not resume the queue.
    if (buffer_) {
        throw std::runtime_error(label_ + " weights were already uploaded");
    }
    // Every tensor declared in the context gets its place now, which is why the writes below may
    // go straight to the backend.
    buffer_.reset(ggml_backend_alloc_ctx_tensors(context_.get(), backend_));
    if (!buffer_) {
        throw std::runtime_error("failed to allocate " + label_ + " backend weight buffer");
    }
    // ggml's scheduler uses this mark to favour running an operation on the backend that holds its
    // weights.
    ggml_backend_buffer_set_usage(buffer_.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    for (PendingWeight& weight : pending_) {
        switch (weight.upload_kind) {
            case UploadKind::typed_source:
                weight.source->upload(weight.tensor, weight.name, weight.storage_type, weight.dims);
                break;
            case UploadKind::f32_source:
                weight.source->upload_f32(weight.tensor, weight.name, weight.dims);
                break;
            case UploadKind::host_bytes:
                upload_host_bytes(weight.tensor, weight.host_bytes);
                std::vector<uint8_t>().swap(weight.host_bytes);  // host copies go as soon as they are sent
                break;
            case UploadKind::produced_bytes:
                // The produced bytes are a temporary that dies at the end of this statement,
                // before the next queued weight is handled. Their size is first checked inside
                // upload_host_bytes.
                upload_host_bytes(weight.tensor, weight.produce());
                // Dropping the function also frees whatever it captured.
                weight.produce = nullptr;
                break;
        }
    }
    // Swapping with an empty vector gives back the queue's storage, names and shapes; clear()
    // would keep the capacity for the life of the store.
    std::vector<PendingWeight>().swap(pending_);
}

assets::TensorStorageType BackendWeightStore::resolve_weight_type(const assets::TensorSource& source,
                                                                  std::string_view name,
                                                                  assets::TensorStorageType requested,
                                                                  const modules::TensorShape& shape) const {
    assets::TensorStorageType type = requested;
    // Only a native request reads the source's metadata. The type found there still passes the
    // block check below, so a stored quantized type can end as f32 too.
    if (type == assets::TensorStorageType::native) {
        type = assets::parse_native_tensor_dtype(source.info(name).dtype);
        // The switch to f16 applies only to a type found through native; a caller who asks for
        // bf16 by name keeps it on every backend.
        if (type == assets::TensorStorageType::bf16 &&
            (kind_ == runtime::BackendKind::vulkan || kind_ == runtime::BackendKind::metal)) {
            type = assets::TensorStorageType::f16;
        }
    }
    const ggml_type ggml_type = assets::storage_type_to_ggml_type(type);
    if (!ggml_is_quantized(ggml_type)) {
        return type;
    }
    // Quantized rows are stored as whole blocks. With blocks of 32 values, a last dimension of 96
    // makes three blocks and keeps the type, while 80 leaves 16 values over and falls through to
    // f32.
    if (shape.rank >= 2 && shape.last_dim() % ggml_blck_size(ggml_type) == 0) {
        return type;
    }
    return assets::TensorStorageType::f32;
}

modules::LogicalTensor BackendWeightStore::new_weight_tensor(const modules::TensorShape& shape, ggml_type type) {
    // The buffer is sized from the tensors present when upload starts, so a tensor added later
    // would have no storage in it.
    if (buffer_) {
        throw std::runtime_error(label_ + " cannot add weights after upload");
    }
    // ggml aborts when its context is full; a store given too few context bytes must fail instead.
    if (ggml_get_mem_size(context_.get()) - ggml_used_mem(context_.get()) < ggml_tensor_overhead()) {
        throw std::runtime_error("failed to create " + label_ + " weight tensor");
    }
    // ggml lists sizes innermost first while the shape is outermost first, so [512, 80] becomes ne
    // {80, 512}.
    const auto ne = shape.to_ggml_ne();
    ggml_tensor* tensor = ggml_new_tensor(context_.get(), type, static_cast<int>(shape.rank), ne.data());
    if (tensor == nullptr) {
        throw std::runtime_error("failed to create " + label_ + " weight tensor");
    }
    return modules::wrap_logical_tensor(tensor, shape, type);
}

void BackendWeightStore::expect_queueable(const ggml_tensor* tensor) const {
    if (buffer_) {
        throw std::runtime_error(label_ + " cannot add weights after upload");
    }
    if (tensor == nullptr) {
        throw std::runtime_error(label_ + " cannot upload a null tensor");
    }
}

// The size is checked when the bytes are queued, so a mismatch is reported to the caller that made
// them and not later during upload. The source, name and dims of the entry stay at their defaults,
// since upload does not read them for this kind.
void BackendWeightStore::add_host_bytes(ggml_tensor* tensor, std::vector<uint8_t> bytes) {
    expect_queueable(tensor);
    if (bytes.size() != ggml_nbytes(tensor)) {
        throw std::runtime_error(label_ + " tensor byte size mismatch");
    }
    PendingWeight weight;
    weight.tensor = tensor;
    weight.upload_kind = UploadKind::host_bytes;
    weight.host_bytes = std::move(bytes);
    pending_.push_back(std::move(weight));
}

// The function runs during upload, after this call has returned, so anything it captures by
// reference must live until then. An empty function is accepted here and makes upload throw
// std::bad_function_call.
void BackendWeightStore::add_produced_bytes(ggml_tensor* tensor, std::function<std::vector<uint8_t>()> produce) {
    expect_queueable(tensor);
    PendingWeight weight;
    weight.tensor = tensor;
    weight.upload_kind = UploadKind::produced_bytes;
    weight.produce = std::move(produce);
    pending_.push_back(std::move(weight));
}

// Upload uses this for both host kinds, and it can also be called directly. A direct call must
// come after upload has allocated the buffer, because ggml_backend_tensor_set asserts that the
// tensor has one. The size must match exactly; partial writes are refused.
void BackendWeightStore::upload_host_bytes(ggml_tensor* tensor, const std::vector<uint8_t>& bytes) {
    if (tensor == nullptr) {
        throw std::runtime_error(label_ + " cannot upload a null tensor");
    }
    if (bytes.size() != ggml_nbytes(tensor)) {
        throw std::runtime_error(label_ + " tensor byte size mismatch");
    }
    ggml_backend_tensor_set(tensor, bytes.data(), 0, bytes.size());
}

std::shared_ptr<BackendWeightStore> make_backend_weight_store(ggml_backend_t backend, runtime::BackendKind kind,
                                                              const char* label, uint64_t context_bytes) {
    return std::make_shared<BackendWeightStore>(backend, kind, label, context_bytes);
}

}  // namespace engine::core
