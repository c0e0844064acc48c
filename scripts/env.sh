# Shared settings of the project's scripts: where the per-user cache lives and which versions are pinned.
MELLORIN_GGML_VERSION=0.23.0
MELLORIN_NODE_LLAMA_VERSION=3.21.1
MELLORIN_CACHE_DIR=${MELLORIN_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/mellorin}

# The x86 instruction-set options ggml is built with: each one this CPU runs, by ggml's option name.
# They name the cache folder, so a build is only ever used on a CPU with every instruction it holds.
# AVX-512 needs the five subsets ggml's option turns on together.
mellorin_ggml_cpu_options() {
    local flags
    flags=" $(grep -m1 '^flags' /proc/cpuinfo 2>/dev/null | cut -d: -f2) "
    local option needed feature missing
    for option in AVX:avx AVX2:avx2 FMA:fma F16C:f16c BMI2:bmi2 AVX_VNNI:avx_vnni \
        AVX512:avx512f,avx512cd,avx512vl,avx512dq,avx512bw AVX512_VNNI:avx512_vnni \
        AVX512_BF16:avx512_bf16 AVX512_VBMI:avx512vbmi; do
        needed=${option#*:}
        missing=0
        for feature in ${needed//,/ }; do
            [[ "$flags" == *" $feature "* ]] || missing=1
        done
        ((missing == 0)) && printf '%s\n' "${option%%:*}"
    done
    return 0
}

# The tiled matrix-product kernels (llamafile's) are on; the key lists the instruction sets in lower case.
MELLORIN_GGML_CPU_OPTIONS=$(mellorin_ggml_cpu_options | tr '\n' ' ')
MELLORIN_GGML_CPU_KEY=$(uname -m)
for option in $MELLORIN_GGML_CPU_OPTIONS; do
    MELLORIN_GGML_CPU_KEY+="-${option,,}"
done
unset option
MELLORIN_GGML_PREFIX=$MELLORIN_CACHE_DIR/ggml-$MELLORIN_GGML_VERSION-tiled-$MELLORIN_GGML_CPU_KEY
export MELLORIN_GGML_VERSION MELLORIN_NODE_LLAMA_VERSION MELLORIN_CACHE_DIR MELLORIN_GGML_PREFIX \
    MELLORIN_GGML_CPU_OPTIONS MELLORIN_GGML_CPU_KEY
