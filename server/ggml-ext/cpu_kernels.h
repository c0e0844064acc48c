// Which instruction-set level the fused kernels run at. The kernels are compiled for their
// instructions whatever the build's baseline (see CMakeLists.txt), so each one chooses at run time the
// widest level that the CPU runs, that it has a form for, and that the cap allows.
//
// The cap comes from the environment variable MELLORIN_CPU_LEVEL ("scalar", "avx2", "avx_vnni" or
// "avx512"; unset means no cap) and can be lowered or raised again in-process with set_cpu_level_cap,
// so that tests and benchmarks exercise every level the machine supports. "scalar" turns the fused
// kernels off: the engine then builds ggml's own operators (added_op_enabled in added_ops.h, which the
// graph builders ask). Constructors record the level in their node, so a graph keeps the level it was
// built with.
#pragma once

#include <initializer_list>
#include <optional>
#include <string_view>

namespace engine::ggml_ext {

// Ordered from narrowest to widest.
enum class CpuLevel {
    scalar,    // the build's baseline instructions; as a cap, no fused kernel: ggml's own operators
    avx2,      // 256-bit AVX2 with FMA
    avx_vnni,  // AVX2 with FMA plus the 256-bit 8-bit multiply-adds (AVX-VNNI)
    avx512,    // AVX-512 (F for the float kernels; F, BW, VL and VNNI for the int8 product)
};

// The levels a kernel has a form of, written as a list: {CpuLevel::avx512, CpuLevel::avx2}. scalar in
// the set stands for a form built for the build's baseline instructions (the plain loops of
// vector_levels.h); an empty set for code that has no level at all.
class CpuLevels {
public:
    constexpr CpuLevels(std::initializer_list<CpuLevel> levels) {
        for (const CpuLevel level : levels) {
            bits_ |= bit(level);
        }
    }
    constexpr bool contains(CpuLevel level) const { return (bits_ & bit(level)) != 0; }
    constexpr bool empty() const { return bits_ == 0; }

private:
    static constexpr unsigned bit(CpuLevel level) { return 1u << static_cast<unsigned>(level); }
    unsigned bits_ = 0;
};

// "scalar", "avx2", "avx_vnni", "avx512".
const char* cpu_level_name(CpuLevel level);
// The level a name stands for, nothing for an unknown name.
std::optional<CpuLevel> parse_cpu_level(std::string_view name);

// True when this build has kernels of `level` and the CPU runs its instructions (AVX-512 here means F,
// BW, VL and VNNI, as the int8 product needs). scalar is always true.
bool cpu_runs_level(CpuLevel level);

// The cap: MELLORIN_CPU_LEVEL when set to a known name (read once), else avx512, until
// set_cpu_level_cap changes it. Thread-safe; a change applies to nodes constructed afterwards.
CpuLevel cpu_level_cap();
void set_cpu_level_cap(CpuLevel cap);

// The widest level up to the cap, among `levels` that a kernel has, that the CPU runs (scalar when none).
// A `float_kernel` needs AVX-512 F alone at the avx512 level.
CpuLevel choose_cpu_level(CpuLevels levels, bool float_kernel);

}  // namespace engine::ggml_ext
