// Test harness for graph modules: one no-alloc context per graph, inputs recorded as LogicalTensors
// and filled after every tensor of the context is placed in one CPU buffer, outputs read back through
// their strides, and a failed compute reported as a test failure.
#pragma once

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpp.h>
#include <ggml-cpu.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/modules/tensor_shape.h"
#include "engine/runtime/tensor_io.h"

namespace engine::modules::test {

// `count` consecutive values starting at `from`, such as the RoPE positions of a run of steps.
inline std::vector<int32_t> range(int32_t from, int32_t count) {
    std::vector<int32_t> values(static_cast<size_t>(count));
    std::iota(values.begin(), values.end(), from);
    return values;
}

// Values are uniform in [-scale, scale). The generator is created anew from the seed on each call,
// so equal count, seed and scale give equal values, which lets two separate graphs be built with
// identical weights.
inline std::vector<float> random_values(size_t count, uint32_t seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> values(count);
    for (float& v : values) {
        v = dist(rng);
    }
    return values;
}

// Largest |a - b| / max(1, |b|) over two equally long vectors (infinity when the lengths differ).
inline double max_relative_error(const std::vector<float>& actual, const std::vector<float>& expected) {
    if (actual.size() != expected.size()) {
        return INFINITY;
    }
    double worst = 0.0;
    for (size_t i = 0; i < actual.size(); ++i) {
        const double diff = std::fabs(double(actual[i]) - expected[i]);
        // The divisor never drops below 1, so expected values near zero are judged by absolute
        // error: 0.3 against 0.1 gives 0.2, while 110 against 100 gives 10 / 100 = 0.1.
        const double err = diff / std::max(1.0, std::fabs(double(expected[i])));
        // A NaN would be lost in std::max, so it is turned into infinity, which then stays the
        // maximum for the rest of the loop and fails any finite tolerance.
        worst = std::isnan(err) ? INFINITY : std::max(worst, err);
    }
    return worst;
}

// Usage runs in one direction: declare inputs, build modules on ctx(), then call compute(). The
// input methods only create tensors and keep the values beside them, because the tensors have no
// memory until compute() allocates it.
class ModuleGraph {
public:
    // max_tensors bounds both the context memory, which must hold the header of each tensor
    // created, intermediate results included, and the node capacity of the graph made in
    // compute(). The backend kind is only handed to the modules through ctx_; the computation
    // itself runs on the CPU backend in backend_.
    explicit ModuleGraph(runtime::BackendKind backend = runtime::BackendKind::cpu, size_t max_tensors = 8192)
        : ggml_(ggml_init(
              {max_tensors * ggml_tensor_overhead() + ggml_graph_overhead_custom(max_tensors, false), nullptr, true})),
          max_tensors_(max_tensors),
          ctx_{ggml_.get(), "module_test", backend} {}

    const ModuleBuildContext& ctx() const { return ctx_; }

    // The values stay float whatever the type; compute() picks the writer that matches F16, BF16
    // or F32. They should hold as many elements as the shape.
    LogicalTensor input(const TensorShape& shape, std::vector<float> values, ggml_type type = GGML_TYPE_F32) {
        LogicalTensor t = new_logical_tensor(ctx_, type, shape);
        inputs_.emplace_back(t, std::move(values));
        return t;
    }

    LogicalTensor input_i32(const TensorShape& shape, std::vector<int32_t> values) {
        LogicalTensor t = new_logical_tensor(ctx_, GGML_TYPE_I32, shape);
        int_inputs_.emplace_back(t, std::move(values));
        return t;
    }

    LogicalTensor input_i64(const TensorShape& shape, std::vector<int64_t> values) {
        LogicalTensor t = new_logical_tensor(ctx_, GGML_TYPE_I64, shape);
        long_inputs_.emplace_back(t, std::move(values));
        return t;
    }

    // Computes the outputs and returns each one's elements in ggml order; throws when compute fails.
    std::vector<std::vector<float>> compute(const std::vector<LogicalTensor>& outputs, int threads = 2) {
        // The graph object is taken from the same context as the tensors, which is why the
        // constructor adds the graph overhead to the memory size.
        ggml_cgraph* graph = ggml_new_graph_custom(ggml_.get(), max_tensors_, false);
        for (const LogicalTensor& out : outputs) {
            ggml_build_forward_expand(graph, out.tensor);
        }
        // Allocation covers the tensors that exist in the context at this moment, so modules have
        // to be built before it, and input data can only be written after it.
        buffer_.reset(ggml_backend_alloc_ctx_tensors(ggml_.get(), backend_.get()));
        if (!buffer_) {
            throw std::runtime_error("test buffer allocation failed");
        }
        for (auto& [tensor, values] : inputs_) {
            if (tensor.type == GGML_TYPE_F16) {
                runtime::write_tensor_f16(tensor, values);
            } else if (tensor.type == GGML_TYPE_BF16) {
                runtime::write_tensor_bf16(tensor, values);
            } else {
                runtime::write_tensor_f32(tensor, values);
            }
        }
        for (auto& [tensor, values] : int_inputs_) {
            runtime::write_tensor_i32(tensor, values);
        }
        for (auto& [tensor, values] : long_inputs_) {
            // The byte count comes from the vector, not the tensor, so values must have exactly
            // one entry per element of the shape.
            ggml_backend_tensor_set(tensor.tensor, values.data(), 0, values.size() * sizeof(int64_t));
        }
        ggml_backend_cpu_set_n_threads(backend_.get(), threads);
        if (ggml_backend_graph_compute(backend_.get(), graph) != GGML_STATUS_SUCCESS) {
            throw std::runtime_error("graph compute failed");
        }
        std::vector<std::vector<float>> results;
        for (const LogicalTensor& out : outputs) {
            results.push_back(runtime::read_tensor_f32(out.tensor));
        }
        return results;
    }

    // Wraps the output in an explicit vector to reach the overload above, then takes its only
    // result.
    std::vector<float> compute(const LogicalTensor& output, int threads = 2) {
        return compute(std::vector<LogicalTensor>{output}, threads)[0];
    }

private:
    // Declaration order matters: ctx_ is initialised from ggml_.get(), so ggml_ must come first.
    // Destruction runs in reverse, releasing buffer_ before backend_ and both before the context
    // that owns the tensor headers.
    ggml_context_ptr ggml_;
    size_t max_tensors_;
    ModuleBuildContext ctx_;
    ggml_backend_ptr backend_{ggml_backend_cpu_init()};
    ggml_backend_buffer_ptr buffer_;
    std::vector<std::pair<LogicalTensor, std::vector<float>>> inputs_;
    std::vector<std::pair<LogicalTensor, std::vector<int32_t>>> int_inputs_;
    std::vector<std::pair<LogicalTensor, std::vector<int64_t>>> long_inputs_;
};

}  // namespace engine::modules::test
