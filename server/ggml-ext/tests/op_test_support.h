// A tiny CPU harness for operator tests: tensors in one no-alloc context, every tensor of the context
// in one backend buffer, inputs written before the graph runs, and a failed compute as a test failure.
#pragma once

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpp.h>
#include <ggml-cpu.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include "ggml-ext/cpu_kernels.h"

#include <cstdint>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace engine::ggml_ext::test {

inline std::vector<float> random_values(size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> values(count);
    for (float& v : values) {
        v = dist(rng);
    }
    return values;
}

inline std::vector<float> round_to_f16(std::vector<float> values) {
    for (float& v : values) {
        v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
    }
    return values;
}

class OpGraph {
public:
    OpGraph() : ctx_(ggml_init({64 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true})) {}

    ggml_context* ctx() { return ctx_.get(); }

    // A new input tensor, filled with `values` (converted to its type) once the graph is allocated.
    ggml_tensor* input(ggml_type type, std::vector<int64_t> ne, std::vector<float> values) {
        ggml_tensor* t = ggml_new_tensor(ctx_.get(), type, static_cast<int>(ne.size()), ne.data());
        inputs_.emplace_back(t, std::move(values));
        return t;
    }

    // Computes `outputs` on `threads` CPU threads; returns false (after a test failure) when compute fails.
    bool compute(const std::vector<ggml_tensor*>& outputs, int threads) {
        ggml_cgraph* graph = ggml_new_graph(ctx_.get());
        for (ggml_tensor* out : outputs) {
            ggml_build_forward_expand(graph, out);
        }
        buffer_.reset(ggml_backend_alloc_ctx_tensors(ctx_.get(), backend_.get()));
        if (!buffer_) {
            ADD_FAILURE() << "buffer allocation failed";
            return false;
        }
        for (auto& [tensor, values] : inputs_) {
            if (tensor->type == GGML_TYPE_F16) {
                std::vector<ggml_fp16_t> half(values.size());
                ggml_fp32_to_fp16_row(values.data(), half.data(), static_cast<int64_t>(values.size()));
                ggml_backend_tensor_set(tensor, half.data(), 0, ggml_nbytes(tensor));
            } else {
                ggml_backend_tensor_set(tensor, values.data(), 0, ggml_nbytes(tensor));
            }
        }
        ggml_backend_cpu_set_n_threads(backend_.get(), threads);
        const ggml_status status = ggml_backend_graph_compute(backend_.get(), graph);
        EXPECT_EQ(status, GGML_STATUS_SUCCESS);
        return status == GGML_STATUS_SUCCESS;
    }

    // Every element of a contiguous F32 or F16 tensor, in ggml order.
    static std::vector<float> read(const ggml_tensor* t) {
        std::vector<float> values(static_cast<size_t>(ggml_nelements(t)));
        if (t->type == GGML_TYPE_F16) {
            std::vector<ggml_fp16_t> half(values.size());
            ggml_backend_tensor_get(t, half.data(), 0, ggml_nbytes(t));
            ggml_fp16_to_fp32_row(half.data(), values.data(), static_cast<int64_t>(values.size()));
        } else {
            ggml_backend_tensor_get(t, values.data(), 0, ggml_nbytes(t));
        }
        return values;
    }

private:
    ggml_context_ptr ctx_;
    ggml_backend_ptr backend_{ggml_backend_cpu_init()};
    ggml_backend_buffer_ptr buffer_;
    std::vector<std::pair<ggml_tensor*, std::vector<float>>> inputs_;
};

// Element-wise comparison of two results of one case; reports the first element out of tolerance.
inline void expect_all_near(const std::vector<float>& got, const std::vector<float>& expected, double tolerance,
                            const std::string& label) {
    ASSERT_EQ(got.size(), expected.size()) << label;
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_NEAR(got[i], expected[i], tolerance) << label << " element " << i;
    }
}

// Sets the level cap for one scope and puts the earlier one back.
class ScopedLevelCap {
public:
    explicit ScopedLevelCap(CpuLevel cap) : earlier_(cpu_level_cap()) { set_cpu_level_cap(cap); }
    ~ScopedLevelCap() { set_cpu_level_cap(earlier_); }
    ScopedLevelCap(const ScopedLevelCap&) = delete;
    ScopedLevelCap& operator=(const ScopedLevelCap&) = delete;

private:
    CpuLevel earlier_;
};

// Runs `check` once for each of `levels` with the cap set to it, when `level_in_use` (the operator's level
// under that cap) says the operator then runs that very level; the others are skipped with a message (a
// CPU without the instructions, or an operator without a form of that level). The test is skipped when
// no level ran.
inline void for_each_level(std::initializer_list<CpuLevel> levels, const std::function<CpuLevel()>& level_in_use,
                           const std::function<void(CpuLevel)>& check) {
    int ran = 0;
    for (const CpuLevel level : levels) {
        const ScopedLevelCap cap(level);
        if (level_in_use() != level) {
            std::cout << "[ SKIPPED  ] level " << cpu_level_name(level) << ": no form of it runs on this CPU\n";
            continue;
        }
        SCOPED_TRACE(std::string("level ") + cpu_level_name(level));
        check(level);
        ++ran;
    }
    if (ran == 0) {
        GTEST_SKIP() << "no level of this operator runs on this CPU";
    }
}

}  // namespace engine::ggml_ext::test
