// Marks a plain C++ loop function to be compiled for AVX-512, for AVX2 and for the baseline, the
// loader choosing the widest the CPU runs (GCC on x86-64; elsewhere one baseline version). Internal to
// server/ggml-ext; the files using it are built with -O3 so that their loops vectorize.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define MELLORIN_VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define MELLORIN_VECTOR_CLONES
#endif
