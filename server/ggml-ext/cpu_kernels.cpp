// Run-time checks of the CPU's instruction sets and the level cap (the kernels exist only in x86-64
// builds).
#include "ggml-ext/cpu_kernels.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

namespace engine::ggml_ext {
namespace {

// Picks the vector level a kernel runs at from what the CPU reports and a process-wide cap. The
// CPU is probed once and the answer kept; the cap starts from the environment on first use and can
// be replaced later through an atomic. choose_cpu_level combines both with the levels a kernel has
// and falls back to scalar. Parsing compares against cpu_level_name, so names are spelled for both
// directions in one place.
struct CpuFeatures {
    bool avx2 = false;  // with FMA
    bool avx_vnni = false;
    bool avx512f = false;
    bool avx512_vnni = false;  // with F, BW and VL
};

const CpuFeatures& cpu_features() {
    static const CpuFeatures features = [] {
        // Without the x86 kernels every flag stays false, and cpu_runs_level then accepts scalar
        // alone.
        CpuFeatures found;
#if defined(MELLORIN_X86_KERNELS)
        __builtin_cpu_init();
        found.avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
        // Tied to found.avx2, so a CPU that passes for avx_vnni also passes for avx2.
        found.avx_vnni = found.avx2 && __builtin_cpu_supports("avxvnni");
        found.avx512f = __builtin_cpu_supports("avx512f") != 0;
        found.avx512_vnni = found.avx512f && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
                            __builtin_cpu_supports("avx512vnni");
#endif
        return found;
    }();
    return features;
}

constexpr const char* kCapVariable = "MELLORIN_CPU_LEVEL";

CpuLevel cap_from_environment() {
    const char* text = std::getenv(kCapVariable);
    if (text == nullptr || *text == '\0') {
        // The highest enumerator, so as a cap it excludes nothing.
        return CpuLevel::avx512;
    }
    if (const auto level = parse_cpu_level(text)) {
        return *level;
    }
    // An unknown name must not silently change what runs; say once which names work.
    std::fprintf(stderr, "%s=%s is not scalar, avx2, avx_vnni or avx512: ignored\n", kCapVariable, text);
    return CpuLevel::avx512;
}

std::atomic<CpuLevel>& cap_storage() {
    // Initialized on first use, so a bad name is reported once and a store from set_cpu_level_cap
    // always lands after the environment's value.
    static std::atomic<CpuLevel> cap{cap_from_environment()};
    return cap;
}

}  // namespace

const char* cpu_level_name(CpuLevel level) {
    switch (level) {
        case CpuLevel::scalar:
            return "scalar";
        case CpuLevel::avx2:
            return "avx2";
        case CpuLevel::avx_vnni:
            return "avx_vnni";
        case CpuLevel::avx512:
            return "avx512";
    }
    return "scalar";
}

std::optional<CpuLevel> parse_cpu_level(std::string_view name) {
    for (const CpuLevel level : {CpuLevel::scalar, CpuLevel::avx2, CpuLevel::avx_vnni, CpuLevel::avx512}) {
        if (name == cpu_level_name(level)) {
            return level;
        }
    }
    return std::nullopt;
}

bool cpu_runs_level(CpuLevel level) {
    const CpuFeatures& features = cpu_features();
    switch (level) {
        case CpuLevel::scalar:
            return true;
        case CpuLevel::avx2:
            return features.avx2;
        case CpuLevel::avx_vnni:
            return features.avx_vnni;
        case CpuLevel::avx512:
            return features.avx512_vnni;
    }
    return false;
}

CpuLevel cpu_level_cap() {
    return cap_storage().load(std::memory_order_relaxed);
}

void set_cpu_level_cap(CpuLevel cap) {
    cap_storage().store(cap, std::memory_order_relaxed);
}

// Candidates rise from narrow to wide, so the last match wins. With levels {avx2, avx512} and cap
// avx_vnni, avx512 fails the cap and avx2 is returned. On a CPU with AVX-512 F but no VNNI, only a
// float kernel can get avx512.
CpuLevel choose_cpu_level(CpuLevels levels, bool float_kernel) {
    const CpuLevel cap = cpu_level_cap();
    CpuLevel chosen = CpuLevel::scalar;
    for (const CpuLevel level : {CpuLevel::avx2, CpuLevel::avx_vnni, CpuLevel::avx512}) {
        const bool runs = level == CpuLevel::avx512 && float_kernel ? cpu_features().avx512f : cpu_runs_level(level);
        if (levels.contains(level) && level <= cap && runs) {
            chosen = level;
        }
    }
    return chosen;
}

}  // namespace engine::ggml_ext
