#include "ggml-ext/cpu_kernels.h"

#include <gtest/gtest.h>

#include "ggml-ext/int8_mul_mat.h"
#include "ggml-ext/packed_attention.h"
#include "ggml-ext/tests/op_test_support.h"

namespace engine::ggml_ext {
namespace {

TEST(CpuLevel, names_read_back_and_unknown_names_are_refused) {
    for (const CpuLevel level : {CpuLevel::scalar, CpuLevel::avx2, CpuLevel::avx_vnni, CpuLevel::avx512}) {
        EXPECT_EQ(parse_cpu_level(cpu_level_name(level)), level) << cpu_level_name(level);
    }
    for (const char* name : {"", "AVX2", "avx", "avx512_vnni", "native"}) {
        EXPECT_EQ(parse_cpu_level(name), std::nullopt) << name;
    }
}

// Whatever the CPU, no kernel runs above the cap, and the scalar cap turns the fused operators off so
// that the engine builds ggml's own.
TEST(CpuLevel, the_cap_bounds_every_kernels_level) {
    for (const CpuLevel cap : {CpuLevel::scalar, CpuLevel::avx2, CpuLevel::avx_vnni, CpuLevel::avx512}) {
        const test::ScopedLevelCap scoped(cap);
        EXPECT_LE(int8_mul_mat_level(), cap) << cpu_level_name(cap);
        EXPECT_LE(packed_attention_level(), cap) << cpu_level_name(cap);
        EXPECT_EQ(int8_mul_mat_supported(), int8_mul_mat_level() != CpuLevel::scalar) << cpu_level_name(cap);
        // The int8 product has a form of every level, so it runs the cap whenever the CPU does.
        if (cpu_runs_level(cap)) {
            EXPECT_EQ(int8_mul_mat_level(), cap) << cpu_level_name(cap);
        }
    }
    const test::ScopedLevelCap scalar(CpuLevel::scalar);
    EXPECT_FALSE(int8_mul_mat_supported());
    EXPECT_FALSE(packed_attention_supported());
}

}  // namespace
}  // namespace engine::ggml_ext
