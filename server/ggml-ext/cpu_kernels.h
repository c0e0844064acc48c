// Which of this build's instruction-set kernels the running CPU can execute. The kernels are compiled
// for their instructions whatever the build's baseline (see CMakeLists.txt), so callers choose them
// here at run time. Both answers are computed once.
#pragma once

namespace engine::ggml_ext {

// AVX-512 F.
bool cpu_runs_avx512_kernels();
// AVX-512 F, BW, VL and VNNI.
bool cpu_runs_avx512_vnni_kernels();

}  // namespace engine::ggml_ext
