// The key/value cache: type checks, snapshots through host staging buffers, and the step counters.
#include "engine/modules/transformer_kv_cache.h"

#include <ggml.h>

#include <algorithm>
#include <stdexcept>

#include "engine/runtime/tensor_io.h"

namespace engine::modules {

// The limits are clamped to 0 in the initializers, but the step check looks at the raw argument,
// so 0 and negative step sizes are refused while a negative capacity is accepted as 0. The layer
// counts must match before the loop, which indexes values by the positions of keys.
TransformerKVCache::TransformerKVCache(int64_t capacity, int64_t step_elems, std::vector<LogicalTensor> keys,
                                       std::vector<LogicalTensor> values, bool allow_f16, bool allow_bf16)
    : capacity_(std::max<int64_t>(capacity, 0)),
      step_elems_(std::max<int64_t>(step_elems, 0)),
      allow_f16_(allow_f16),
      allow_bf16_(allow_bf16) {
    if (step_elems < 1) {
        throw std::runtime_error("TransformerKVCache requires positive step_elems");
    }
    if (keys.size() != values.size()) {
        throw std::runtime_error("TransformerKVCache key/value layer counts must match");
    }
    layers_.reserve(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        check_type(keys[i]);
        check_type(values[i]);
        // An import writes capacity * step_elems values and an export reads that many: a tensor of another
        // size would be written short or read past its end.
        for (const LogicalTensor* t : {&keys[i], &values[i]}) {
            // The null test comes first because ggml_nelements reads the tensor. With capacity 0
            // neither test applies, so such a cache may hold handles without a tensor, though
            // their type was still checked above.
            if (capacity_ > 0 && (t->tensor == nullptr || ggml_nelements(t->tensor) != capacity_ * step_elems_)) {
                throw std::runtime_error("TransformerKVCache tensors must hold capacity * step_elems elements");
            }
        }
        // One float per tensor element, whatever the tensor's own type: capacity 4 with 3 values
        // per step gives 12.
        const auto staging = static_cast<size_t>(capacity_ * step_elems_);
        layers_.push_back(TransformerKVCacheLayer{std::move(keys[i]), std::move(values[i]),
                                                  std::vector<float>(staging, 0.0f),
                                                  std::vector<float>(staging, 0.0f)});
    }
}

// Each flag admits only its own type. The message depends on whether either flag is set, so an f16
// tensor with only bf16 allowed gets the "when enabled" wording.
void TransformerKVCache::check_type(const LogicalTensor& tensor) const {
    const bool accepted = tensor.type == GGML_TYPE_F32 || (allow_f16_ && tensor.type == GGML_TYPE_F16) ||
                          (allow_bf16_ && tensor.type == GGML_TYPE_BF16);
    if (accepted) {
        return;
    }
    if (allow_f16_ || allow_bf16_) {
        throw std::runtime_error("TransformerKVCache supports only f32/f16/bf16 cache tensors when enabled");
    }
    throw std::runtime_error("TransformerKVCache requires f32 cache tensors");
}

// Converts host floats to the tensor's type. The last branch can assume f32 because check_type()
// has let through nothing else. import_state() passes a full staging buffer, so the whole tensor
// is replaced.
void TransformerKVCache::write(const LogicalTensor& tensor, const std::vector<float>& values) const {
    check_type(tensor);
    if (tensor.type == GGML_TYPE_F16) {
        runtime::write_tensor_f16(tensor, values);
    } else if (tensor.type == GGML_TYPE_BF16) {
        runtime::write_tensor_bf16(tensor, values);
    } else {
        runtime::write_tensor_f32(tensor, values);
    }
}

// Returns the whole tensor as floats, including steps behind the valid ones; export_state() does
// the trimming.
std::vector<float> TransformerKVCache::read(const LogicalTensor& tensor) const {
    check_type(tensor);
    if (tensor.type == GGML_TYPE_F16) {
        return runtime::read_tensor_f16_as_f32(tensor.tensor);
    }
    if (tensor.type == GGML_TYPE_BF16) {
        return runtime::read_tensor_bf16_as_f32(tensor.tensor);
    }
    return runtime::read_tensor_f32(tensor.tensor);
}

void TransformerKVCache::import_state(const TransformerKVCacheState& state) {
    offset_ = state.offset;
    // A cache without layers takes over the offset and ignores whatever layers the state carries.
    if (layers_.empty()) {
        valid_steps_ = 0;
        return;
    }
    if (state.layers.size() != layers_.size()) {
        throw std::runtime_error("TransformerKVCache state layer count does not match cache layer count");
    }
    // The first layer sets the count that the others must match. front() is valid here because the
    // sizes are equal and the cache has at least one layer.
    const int64_t valid = state.layers.front().valid_steps;
    if (valid > capacity_) {
        throw std::runtime_error("TransformerKVCache state valid_steps exceeds cache capacity");
    }
    valid_steps_ = valid;
    for (size_t i = 0; i < layers_.size(); ++i) {
        const TransformerKVCacheLayerState& source = state.layers[i];
        if (source.valid_steps != valid) {
            throw std::runtime_error("TransformerKVCache requires consistent valid_steps across all layers");
        }
        if (source.keys.size() != source.values.size()) {
            throw std::runtime_error("TransformerKVCache source key/value sizes must match");
        }
        // Keys and values are already known to be equally long, so testing the keys covers both.
        // Together with the capacity check this guarantees that the copies below fit in staging.
        if (static_cast<int64_t>(source.keys.size()) != valid * step_elems_) {
            throw std::runtime_error("TransformerKVCache source tensors do not match valid_steps * step_elems");
        }
        // Nothing can be stored and the tensors may be null, so the write is skipped, but only
        // after the layer has passed the checks above.
        if (capacity_ == 0) {
            continue;
        }
        TransformerKVCacheLayer& layer = layers_[i];
        // Staging still holds the previous import, so it is cleared before the shorter copy. With
        // 2 valid steps of 3 in a capacity of 4, floats 0 to 5 are copied and 6 to 11 stay 0.
        std::fill(layer.key_staging.begin(), layer.key_staging.end(), 0.0f);
        std::fill(layer.value_staging.begin(), layer.value_staging.end(), 0.0f);
        std::copy(source.keys.begin(), source.keys.end(), layer.key_staging.begin());
        std::copy(source.values.begin(), source.values.end(), layer.value_staging.begin());
        write(layer.key, layer.key_staging);
        write(layer.value, layer.value_staging);
    }
}

TransformerKVCacheState TransformerKVCache::export_state() const {
    TransformerKVCacheState state;
    state.offset = offset_;
    state.layers.reserve(layers_.size());
    const auto count = static_cast<size_t>(valid_steps_ * step_elems_);
    for (const TransformerKVCacheLayer& layer : layers_) {
        TransformerKVCacheLayerState out;
        out.valid_steps = valid_steps_;
        // Skipping the read when nothing is valid saves the transfer and keeps null tensors of a
        // zero-capacity cache untouched, as such a cache can never gain a valid step. The empty
        // vectors still satisfy the size check of a later import.
        if (count > 0) {
            std::vector<float> keys = read(layer.key);
            std::vector<float> values = read(layer.value);
            // Steps are stored one after another from the start, so cutting the tail keeps exactly
            // the valid ones, for example 6 of 12 floats.
            keys.resize(count);
            values.resize(count);
            out.keys = std::move(keys);
            out.values = std::move(values);
        }
        state.layers.push_back(std::move(out));
    }
    return state;
}

// Only the counters move: the graph must already have written the n steps into the tensors. Both
// grow by the same n, so an imported offset of 17 with 2 valid steps becomes 18 and 3 after one
// step.
void TransformerKVCache::advance(int64_t n) {
    if (n <= 0) {
        return;
    }
    if (valid_steps_ + n > capacity_) {
        throw std::runtime_error("TransformerKVCache direct append exceeds cache capacity");
    }
    valid_steps_ += n;
    offset_ += n;
}

}  // namespace engine::modules
