// A session's model weights on its compute backend.
//
// A family's loader first declares every weight (name in its tensor source, storage type, logical
// shape, outermost first) and gets a graph-ready handle at once; then `upload` allocates one backend
// buffer for all of them, marked as weights, and has each source write its tensor converted to the
// storage type. Declaring first lets graphs be built before any data moves and keeps all weights in
// one allocation. The store decides per weight whether a requested quantized type can be used.
//
// Ownership: the backend and the sources are not owned; sources must outlive `upload`. Handles stay
// valid for the life of the store, their data only after `upload`. One thread fills and uploads a
// store; afterwards it is only read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <ggml-backend.h>
#include <ggml-cpp.h>

#include "engine/assets/tensor_source.h"
#include "engine/assets/tensor_storage.h"
#include "engine/core/ggml_context_memory.h"
#include "engine/modules/tensor_shape.h"
#include "engine/runtime/task_vocabulary.h"

namespace engine::core {

class BackendWeightStore {
public:
    // `label` names the store in every message ("silero_vad.weights"); `context_bytes` only has to
    // cover the tensor descriptions (the context allocates no data).
    BackendWeightStore(ggml_backend_t backend, runtime::BackendKind kind, std::string label, uint64_t context_bytes);
    BackendWeightStore(const BackendWeightStore&) = delete;
    BackendWeightStore& operator=(const BackendWeightStore&) = delete;
    ~BackendWeightStore();

    // A weight of `dims` (1 to 4, outermost first) stored as the resolved type; queued for upload.
    modules::LogicalTensor add_weight(assets::TensorSource& source, std::string_view name,
                                      assets::TensorStorageType type, std::vector<int64_t> dims);
    // An F32 weight queued for the source's float upload.
    modules::LogicalTensor add_f32_weight(assets::TensorSource& source, std::string_view name,
                                          std::vector<int64_t> dims);
    // Once only: allocates the weight buffer and uploads every queued weight in the order added.
    void upload();

    // native becomes the stored dtype's type (bf16 read as f16 on Vulkan and Metal); a quantized type
    // falls back to f32 below rank 2 or when the row is not a whole number of blocks.
    assets::TensorStorageType resolve_weight_type(const assets::TensorSource& source, std::string_view name,
                                                  assets::TensorStorageType requested,
                                                  const modules::TensorShape& shape) const;
    modules::LogicalTensor new_weight_tensor(const modules::TensorShape& shape, ggml_type type);
    // Queues bytes computed on the host (folded or relabelled weights) for a tensor of this store made
    // with new_weight_tensor; they reach the backend in the same single upload, in the order added.
    // Throws label + " cannot add weights after upload", " cannot upload a null tensor" or
    // " tensor byte size mismatch" (the bytes must be ggml_nbytes of the tensor).
    void add_host_bytes(ggml_tensor* tensor, std::vector<uint8_t> bytes);
    // Queues a tensor of this store made with new_weight_tensor whose bytes `produce` computes during
    // the upload, when its turn comes: one such host copy exists at a time (a weight repacked from its
    // source, say). Throws as add_host_bytes, the size check applying to what `produce` returns.
    void add_produced_bytes(ggml_tensor* tensor, std::function<std::vector<uint8_t>()> produce);
    // Copies host bytes of exactly the tensor's size into an uploaded weight tensor.
    void upload_host_bytes(ggml_tensor* tensor, const std::vector<uint8_t>& bytes);

    const std::string& label() const { return label_; }
    runtime::BackendKind kind() const { return kind_; }

private:
    // Throws unless the store still takes weights and `tensor` is not null.
    void expect_queueable(const ggml_tensor* tensor) const;

    enum class UploadKind { typed_source, f32_source, host_bytes, produced_bytes };

    struct PendingWeight {
        ggml_tensor* tensor = nullptr;
        assets::TensorSource* source = nullptr;
        std::string name;
        assets::TensorStorageType storage_type = assets::TensorStorageType::f32;
        std::vector<int64_t> dims;
        UploadKind upload_kind = UploadKind::typed_source;
        std::vector<uint8_t> host_bytes;
        std::function<std::vector<uint8_t>()> produce;
    };

    ggml_backend_t backend_;
    runtime::BackendKind kind_;
    std::string label_;
    OwnedGgmlContext context_;
    ggml_backend_buffer_ptr buffer_;
    std::vector<PendingWeight> pending_;
};

std::shared_ptr<BackendWeightStore> make_backend_weight_store(ggml_backend_t backend, runtime::BackendKind kind,
                                                              const char* label, uint64_t context_bytes);

}  // namespace engine::core
