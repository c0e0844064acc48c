// The FSMN memory block: the choice between the fused node and ggml's own operators.
#include "engine/modules/fsmn.h"

#include <ggml.h>

#include <stdexcept>

#include "engine/modules/module_support.h"
#include "ggml-ext/added_ops.h"
#include "ggml-ext/fsmn_memory.h"

namespace engine::modules {
namespace {

// ggml (C, T) -> (C, T): g zero rows before and after the values, time made the fastest axis, the taps
// run as one per-channel convolution, then the values are added back.
ggml_tensor* filter_with_ggml(const ModuleBuildContext& ctx, ggml_tensor* values, ggml_tensor* taps) {
    const int64_t channels = values->ne[0];
    const int64_t steps = values->ne[1];
    const int half = static_cast<int>((taps->ne[1] - 1) / 2);
    ggml_tensor* padded = ggml_pad_ext(ctx.ggml, values, 0, 0, half, half, 0, 0, 0, 0);
    ggml_tensor* by_channel = ggml_cont(ctx.ggml, ggml_transpose(ctx.ggml, padded));
    // (K, C): tap i of channel ch at [ch][i], as the convolution reads its kernel.
    ggml_tensor* kernel = ggml_cont(ctx.ggml, ggml_transpose(ctx.ggml, taps));
    ggml_tensor* filtered = ggml_ssm_conv(ctx.ggml, by_channel, kernel);
    return ggml_add(ctx.ggml, values, ggml_reshape_2d(ctx.ggml, filtered, channels, steps));
}

}  // namespace

LogicalTensor FsmnMemoryModule::build(const ModuleBuildContext& ctx, const LogicalTensor& values,
                                      const LogicalTensor& taps) {
    detail::require_context(ctx);
    values.expect_rank_between(2, 2, "values");
    taps.expect_rank_between(2, 2, "taps");
    taps.expect_last_dim(values.shape.last_dim(), "taps");
    if (values.type != GGML_TYPE_F32 || taps.type != GGML_TYPE_F32) {
        throw std::runtime_error("FSMN memory values and taps must be F32");
    }
    if (taps.shape.dims[0] % 2 == 0) {
        throw std::runtime_error("FSMN memory needs an odd number of taps");
    }
    // Both paths read rows of contiguous floats: a transposed view is copied first.
    ggml_tensor* rows = values.tensor->nb[0] == sizeof(float) ? values.tensor : ggml_cont(ctx.ggml, values.tensor);
    ggml_tensor* dense_taps = materialize_logical_tensor(ctx, taps).tensor;
    // The fused node runs on the CPU only, and not when the level cap turns the fused kernels off.
    const bool fused =
        ctx.backend == runtime::BackendKind::cpu && ggml_ext::added_op_enabled(ggml_ext::AddedOp::fsmn_memory);
    ggml_tensor* memory =
        fused ? ggml_ext::ggml_fsmn_memory(ctx.ggml, rows, dense_taps) : filter_with_ggml(ctx, rows, dense_taps);
    return detail::wrap_f32(memory, values.shape);
}

}  // namespace engine::modules
