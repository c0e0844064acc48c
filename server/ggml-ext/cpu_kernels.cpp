// Run-time checks of the CPU's instruction sets (the kernels exist only in x86-64 builds).
#include "ggml-ext/cpu_kernels.h"

namespace engine::ggml_ext {

bool cpu_runs_avx512_kernels() {
#if defined(MELLORIN_AVX512_KERNELS)
    static const bool runs = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") != 0;
    }();
    return runs;
#else
    return false;
#endif
}

bool cpu_runs_avx512_vnni_kernels() {
#if defined(MELLORIN_AVX512_KERNELS)
    static const bool runs = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni");
    }();
    return runs;
#else
    return false;
#endif
}

}  // namespace engine::ggml_ext
