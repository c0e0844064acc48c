// The key/value cache of a causal transformer: per layer, the keys and values of every position seen so
// far, in backend tensors that graphs read as an attention prefix and write new steps into directly,
// plus host snapshots (TransformerKVCacheState) to store and restore a prepared prefix.
//
// Every tensor holds `capacity` steps of `step_elems` values, step-major (step t at elements
// [t step_elems, (t + 1) step_elems)), so the valid steps are always a prefix of the tensor. The cache
// refers to the tensors; their memory belongs to the owner's context and buffer and must outlive the
// cache. The host side is always float32. Not thread-safe: one step runtime uses a cache at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/modules/tensor_shape.h"

namespace engine::modules {

struct TransformerKVCacheLayer {
    LogicalTensor key;
    LogicalTensor value;
    std::vector<float> key_staging;    // capacity * step_elems floats reused by import_state
    std::vector<float> value_staging;  // (empty when capacity is 0)
};

struct TransformerKVCacheLayerState {
    int64_t valid_steps = 0;
    std::vector<float> keys;    // valid_steps * step_elems values, step-major
    std::vector<float> values;  // the same for values
};

struct TransformerKVCacheState {
    int64_t offset = 0;  // absolute position of the next step
    std::vector<TransformerKVCacheLayerState> layers;
};

class TransformerKVCache {
public:
    // Keys and values pairwise, one of each per layer. Tensors must be F32, or F16 / BF16 when allowed,
    // and hold exactly capacity * step_elems elements. A negative capacity counts as 0. Throws
    // "TransformerKVCache requires positive step_elems", "TransformerKVCache key/value layer counts must match",
    // "TransformerKVCache requires f32 cache tensors" (or "... supports only f32/f16/bf16 cache tensors when
    // enabled" when a flag is set), "TransformerKVCache tensors must hold capacity * step_elems elements".
    TransformerKVCache(int64_t capacity, int64_t step_elems, std::vector<LogicalTensor> keys,
                       std::vector<LogicalTensor> values, bool allow_f16 = false, bool allow_bf16 = false);

    // Replaces the contents: offset first, then valid_steps, then each layer written whole (steps behind
    // valid_steps zeroed). A failure part-way leaves earlier layers written and the state's counters.
    void import_state(const TransformerKVCacheState& state);
    // The current offset, valid steps and the first valid_steps * step_elems values of every tensor.
    TransformerKVCacheState export_state() const;
    // Commits n steps a graph appended behind the valid ones; n <= 0 does nothing. Throws
    // "TransformerKVCache direct append exceeds cache capacity" and changes nothing when they do not fit.
    void advance(int64_t n);

    int64_t offset() const { return offset_; }
    int64_t capacity() const { return capacity_; }
    int64_t step_elems() const { return step_elems_; }
    int64_t valid_steps() const { return valid_steps_; }
    size_t layer_count() const { return layers_.size(); }
    // Layer i's tensors; std::out_of_range for i >= layer_count().
    const LogicalTensor& key_cache(size_t i) const { return layers_.at(i).key; }
    const LogicalTensor& value_cache(size_t i) const { return layers_.at(i).value; }

private:
    void check_type(const LogicalTensor& tensor) const;
    void write(const LogicalTensor& tensor, const std::vector<float>& values) const;
    std::vector<float> read(const LogicalTensor& tensor) const;

    int64_t capacity_;
    int64_t step_elems_;
    int64_t valid_steps_ = 0;
    int64_t offset_ = 0;
    bool allow_f16_;
    bool allow_bf16_;
    std::vector<TransformerKVCacheLayer> layers_;
};

}  // namespace engine::modules
