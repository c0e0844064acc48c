// Compiles a plain C++ loop function once per level (AVX-512, AVX2 with FMA, and the build's baseline)
// so that its caller picks the form by the level it recorded (cpu_kernels.h); with GCC on x86-64 only,
// elsewhere every level runs the baseline. Internal to server/ggml-ext; the files using it are built
// with -O3 so that their loops vectorize.
//
//   MELLORIN_FORCE_INLINE void scale_rows_body(...) { loops }
//   MELLORIN_VECTOR_LEVELS(scale_rows, scale_rows_body)
//   ... scale_rows(level, arguments...);
#pragma once

#include "ggml-ext/cpu_kernels.h"

#define MELLORIN_FORCE_INLINE inline __attribute__((always_inline))

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define MELLORIN_VECTOR_LEVELS(name, body)                                              \
    template <class... Arguments>                                                       \
    __attribute__((target("avx512f,fma"))) void name##_avx512(Arguments... arguments) { \
        body(arguments...);                                                             \
    }                                                                                   \
    template <class... Arguments>                                                       \
    __attribute__((target("avx2,fma"))) void name##_avx2(Arguments... arguments) {      \
        body(arguments...);                                                             \
    }                                                                                   \
    template <class... Arguments>                                                       \
    void name(CpuLevel level, Arguments... arguments) {                                 \
        if (level == CpuLevel::avx512) {                                                \
            name##_avx512(arguments...);                                                \
        } else if (level >= CpuLevel::avx2) {                                           \
            name##_avx2(arguments...);                                                  \
        } else {                                                                        \
            body(arguments...);                                                         \
        }                                                                               \
    }
#else
#define MELLORIN_VECTOR_LEVELS(name, body)                  \
    template <class... Arguments>                           \
    void name(CpuLevel /*level*/, Arguments... arguments) { \
        body(arguments...);                                 \
    }
#endif

namespace engine::ggml_ext::detail {

// The forms MELLORIN_VECTOR_LEVELS compiles a loop in: AVX-512 F, AVX2 with FMA and the baseline.
inline constexpr CpuLevels kVectorLoopLevels{CpuLevel::avx512, CpuLevel::avx2, CpuLevel::scalar};

// The level a float loop kernel built now runs at: AVX-512 F or AVX2, within the cap.
inline CpuLevel vector_loop_level() {
    return choose_cpu_level(kVectorLoopLevels, true);
}

}  // namespace engine::ggml_ext::detail
