// Streaming self-attention: projections, rotary positions, prefix join or cache writes, scores, softmax and
// output. Packed self-attention: the choice between the fused node and ggml's flash attention.
#include "engine/modules/attention.h"

#include <ggml.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/modules/layout_modules.h"
#include "engine/modules/module_support.h"
#include "ggml-ext/cached_attention.h"
#include "ggml-ext/packed_attention.h"

namespace engine::modules {
namespace {

// ggml's masked softmax aborts on a mask it cannot broadcast; say so while the graph is built instead.
// The scores it is added to are ggml ne [keys, rows, heads, batch].
void check_mask(const LogicalTensor& mask, int64_t keys, int64_t rows, int64_t heads, int64_t batch) {
    const ggml_tensor* m = mask.tensor;
    const bool usable = m != nullptr && (m->type == GGML_TYPE_F32 || m->type == GGML_TYPE_F16) &&
                        ggml_is_contiguous(m) && m->ne[0] == keys && m->ne[1] >= rows && heads % m->ne[2] == 0 &&
                        batch % m->ne[3] == 0;
    if (!usable) {
        throw std::runtime_error("Streaming self-attention mask must be F32 or F16 with " + std::to_string(keys) +
                                 " keys and at least " + std::to_string(rows) +
                                 " rows, broadcast over heads and batch");
    }
}

void check_mask(const LogicalTensor& mask, const ggml_tensor* scores) {
    check_mask(mask, scores->ne[0], scores->ne[1], scores->ne[2], scores->ne[3]);
}

// The fused attention over cached rows reads heads of D contiguous floats, heads and rows at any stride.
bool rows_fit(const ggml_tensor* t) {
    return t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float) && t->ne[3] == 1;
}

// On the CPU one node attends the cached rows where they lie (ggml-ext/cached_attention.h), when it runs at
// a level within the cap, the heads are a multiple of 16 wide, the keys fit its 32-bit counts and the mask
// is one F32 matrix for every head; otherwise ggml's products and softmax.
bool cached_attention_fits(const ModuleBuildContext& ctx, int64_t head_width, int64_t keys, const ggml_tensor* mask) {
    return ctx.backend == runtime::BackendKind::cpu && ggml_ext::cached_attention_supported() && head_width % 16 == 0 &&
           keys <= INT32_MAX && mask->type == GGML_TYPE_F32 && mask->nb[0] == sizeof(float) && mask->ne[2] == 1 &&
           mask->ne[3] == 1;
}

void set_precision(const LogicalTensor& product, int32_t precision) {
    if (precision != 0) {
        ggml_mul_mat_set_prec(product.tensor, static_cast<ggml_prec>(precision));
    }
}

// ggml's CPU products read an operand whose rows are contiguous at any row and head stride; other
// backends get a packed copy.
ggml_tensor* strided_operand(const ModuleBuildContext& ctx, ggml_tensor* view) {
    return ctx.backend == runtime::BackendKind::cpu ? view : ggml_cont(ctx.ggml, view);
}

void check_cache(const AttentionCache& cache, const TensorShape& heads_shape) {
    const int64_t rows = cache.key.is_valid() ? cache.key.shape.dims[1] : 1;
    const TensorShape cache_shape{1, rows, heads_shape.dims[2], heads_shape.dims[3]};
    cache.key.expect_shape(cache_shape, "key_cache");
    cache.value.expect_shape(cache_shape, "value_cache");
    if (cache.key.type != GGML_TYPE_F32 || cache.value.type != GGML_TYPE_F32 || !cache.key.is_dense() ||
        !cache.value.is_dense()) {
        throw std::runtime_error("Streaming self-attention caches must be dense F32");
    }
    if (!cache.rows.is_valid() || cache.rows.type != GGML_TYPE_I64 ||
        cache.rows.shape != TensorShape{heads_shape.dims[1]}) {
        throw std::runtime_error("Streaming self-attention cache rows must be I64 with one row per new position");
    }
    if (cache.attended_rows < 1 || cache.attended_rows > rows) {
        throw std::runtime_error("Streaming self-attention attended rows must lie within the cache");
    }
}

// The fused node's kernels step through a head 64 columns at a time.
constexpr int64_t kPackedHeadColumnStep = 64;

bool packed_node_fits(const ModuleBuildContext& ctx, const ggml_tensor* qkv, int64_t head_width) {
    return ctx.backend == runtime::BackendKind::cpu && ggml_ext::packed_attention_supported() &&
           head_width % kPackedHeadColumnStep == 0 && qkv->type == GGML_TYPE_F32 && ggml_is_matrix(qkv) &&
           qkv->nb[0] == sizeof(float);
}

}  // namespace

AttentionConfig::AttentionConfig(int64_t hidden, int64_t heads, bool bias, int32_t projection, int32_t attention,
                                 int32_t layout)
    : hidden_size(hidden),
      num_heads(heads),
      use_bias(bias),
      projection_precision(projection),
      attention_precision(attention),
      prefix_layout(layout) {
    detail::require_positive(hidden_size, "AttentionConfig.hidden_size");
    detail::require_positive(num_heads, "AttentionConfig.num_heads");
    if (hidden_size % num_heads != 0) {
        throw std::runtime_error("AttentionConfig.hidden_size must be divisible by num_heads");
    }
}

LogicalTensor apply_streaming_rope(const ModuleBuildContext& ctx, const LogicalTensor& x,
                                   const LogicalTensor& positions, int64_t head_dim) {
    detail::require_context(ctx);
    x.expect_rank_between(4, 4, "input");
    if (positions.type != GGML_TYPE_I32) {
        throw std::runtime_error("Streaming attention RoPE positions must be GGML_TYPE_I32");
    }
    positions.expect_shape(TensorShape{x.shape.dims[1]}, "positions");
    // ggml's rotation reads pairs (2i, 2i + 1) up to the head width: an odd or wider width would read
    // past the end of a row.
    x.expect_last_dim(head_dim, "input");
    if (head_dim % 2 != 0) {
        throw std::runtime_error("Streaming attention RoPE head width must be even");
    }
    const LogicalTensor dense = materialize_logical_tensor(ctx, x);
    ggml_tensor* rotated = ggml_rope_ext(ctx.ggml, dense.tensor, positions.tensor, nullptr, static_cast<int>(head_dim),
                                         0, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    return detail::wrap_f32(rotated, x.shape);
}

StreamingLayerOutput StreamingSelfAttentionModule::build(const AttentionConfig& config, const ModuleBuildContext& ctx,
                                                         const LogicalTensor& input, const LogicalTensor& positions,
                                                         const AttentionWeights& weights,
                                                         const std::optional<LogicalTensor>& prefix_key,
                                                         const std::optional<LogicalTensor>& prefix_value,
                                                         const std::optional<LogicalTensor>& mask) {
    detail::require_context(ctx);
    const int64_t c = config.hidden_size;
    const int64_t h = config.num_heads;
    input.expect_rank_between(3, 3, "input");
    input.expect_last_dim(c, "input");
    if (prefix_key.has_value() != prefix_value.has_value()) {
        throw std::runtime_error("Streaming self-attention requires both prefix_key and prefix_value or neither");
    }
    const int64_t b = input.shape.dims[0];
    const int64_t t = input.shape.dims[1];
    const bool bhtd = config.prefix_layout == kPrefixLayoutBHTD;
    const int32_t prefix_head_axis = bhtd ? 1 : 2;
    if (prefix_key) {
        prefix_key->expect_rank_between(4, 4, "prefix_key");
        prefix_value->expect_rank_between(4, 4, "prefix_value");
        if (prefix_key->shape.dims[0] != b || prefix_value->shape.dims[0] != b) {
            throw std::runtime_error("Streaming self-attention prefix batch size must match input");
        }
        if (prefix_key->shape.dims[prefix_head_axis] != h || prefix_value->shape.dims[prefix_head_axis] != h) {
            throw std::runtime_error(bhtd ? "Streaming self-attention BHTD prefix head count mismatch"
                                          : "Streaming self-attention BTHD prefix head count mismatch");
        }
    }
    const int64_t d = c / h;
    const float scale = 1.0f / sqrtf(static_cast<float>(d));

    // Projections of the new positions only: [B, T, C] -> [B, T, H, D].
    const LinearModule projection({c, c, config.use_bias, config.projection_precision});
    const TensorShape heads_shape{b, t, h, d};
    const auto project = [&](const LinearWeights& w) {
        return reshape_logical_tensor(ctx, projection.build(ctx, input, w), heads_shape);
    };
    const LogicalTensor q_bthd = apply_streaming_rope(ctx, project(weights.q_proj), positions, d);
    const LogicalTensor k_bthd = apply_streaming_rope(ctx, project(weights.k_proj), positions, d);
    const LogicalTensor v_bthd = project(weights.v_proj);

    const std::vector<int32_t> swap_tokens_heads = {0, 2, 1, 3};
    // One batch item with a mask: the prefix and the new rows are attended where they lie, with no join.
    const int64_t prefix_rows = prefix_key && !bhtd ? prefix_key->shape.dims[1] : 0;
    if (mask && b == 1 && !(prefix_key && bhtd) && cached_attention_fits(ctx, d, prefix_rows + t, mask->tensor)) {
        check_mask(*mask, prefix_rows + t, t, h, b);
        ggml_ext::AttentionKeyRows cached;
        if (prefix_key) {
            cached = {prefix_key->tensor, prefix_value->tensor, prefix_rows};
        }
        const ggml_ext::AttentionKeyRows appended{k_bthd.tensor, v_bthd.tensor, t};
        if (rows_fit(q_bthd.tensor) && rows_fit(appended.keys) && rows_fit(appended.values) &&
            (prefix_rows == 0 || (rows_fit(cached.keys) && rows_fit(cached.values)))) {
            ggml_tensor* context =
                ggml_ext::ggml_cached_attention(ctx.ggml, q_bthd.tensor, cached, appended, mask->tensor, scale);
            StreamingLayerOutput out;
            out.output = projection.build(ctx, detail::wrap_f32(context, TensorShape{1, t, c}), weights.out_proj);
            out.key =
                bhtd ? materialize_logical_tensor(ctx, permute_logical_tensor(ctx, k_bthd, swap_tokens_heads)) : k_bthd;
            out.value =
                bhtd ? materialize_logical_tensor(ctx, permute_logical_tensor(ctx, v_bthd, swap_tokens_heads)) : v_bthd;
            return out;
        }
    }
    const LogicalTensor q = permute_logical_tensor(ctx, q_bthd, swap_tokens_heads);  // [B, H, T, D]
    const LogicalTensor k_new = permute_logical_tensor(ctx, k_bthd, swap_tokens_heads);
    const LogicalTensor v_new = permute_logical_tensor(ctx, v_bthd, swap_tokens_heads);

    // Keys and values over prefix and new positions, [B, H, P + T, D].
    LogicalTensor keys = k_new;
    LogicalTensor values = v_new;
    int64_t p = 0;
    if (prefix_key && bhtd) {
        keys = ConcatModule({2}).build(ctx, *prefix_key, k_new);
        values = ConcatModule({2}).build(ctx, *prefix_value, v_new);
        p = prefix_key->shape.dims[2];
    } else if (prefix_key) {
        keys = permute_logical_tensor(ctx, ConcatModule({1}).build(ctx, *prefix_key, k_bthd), swap_tokens_heads);
        values = permute_logical_tensor(ctx, ConcatModule({1}).build(ctx, *prefix_value, v_bthd), swap_tokens_heads);
        p = prefix_key->shape.dims[1];
    }

    // scores [B, H, T, P + T] = Q K^T
    const LogicalTensor scores = MatMulModule().build(ctx, q, permute_logical_tensor(ctx, keys, {0, 1, 3, 2}));
    set_precision(scores, config.attention_precision);
    ggml_tensor* probabilities = nullptr;
    if (mask) {
        // softmax(scores * scale + mask) over the keys
        check_mask(*mask, scores.tensor);
        probabilities =
            ggml_soft_max_ext(ctx.ggml, materialize_logical_tensor(ctx, scores).tensor, mask->tensor, scale, 0.0f);
    } else {
        // Causal: query i sees keys 0 .. P + i.
        ggml_tensor* masked =
            ggml_diag_mask_inf(ctx.ggml, ggml_scale(ctx.ggml, scores.tensor, scale), static_cast<int>(p));
        probabilities = ggml_soft_max(ctx.ggml, ggml_cont(ctx.ggml, masked));
    }
    const LogicalTensor weights_bhts = detail::wrap_f32(probabilities, scores.shape);

    // context [B, H, T, D] -> [B, T, H, D] -> [B, T, C]
    const LogicalTensor context = MatMulModule().build(ctx, weights_bhts, values);
    set_precision(context, config.attention_precision);
    const LogicalTensor merged = reshape_logical_tensor(
        ctx, materialize_logical_tensor(ctx, permute_logical_tensor(ctx, context, swap_tokens_heads)),
        TensorShape{b, t, c});
    StreamingLayerOutput out;
    out.output = projection.build(ctx, merged, weights.out_proj);
    if (bhtd) {
        out.key = materialize_logical_tensor(ctx, k_new);
        out.value = materialize_logical_tensor(ctx, v_new);
    } else {
        out.key = k_bthd;
        out.value = v_bthd;
    }
    return out;
}

StreamingLayerOutput StreamingSelfAttentionModule::build_over_cache(
    const AttentionConfig& config, const ModuleBuildContext& ctx, const LogicalTensor& input,
    const LogicalTensor& positions, const AttentionWeights& weights, const AttentionCache& cache,
    const LogicalTensor& mask) {
    detail::require_context(ctx);
    const int64_t c = config.hidden_size;
    const int64_t h = config.num_heads;
    input.expect_rank_between(3, 3, "input");
    input.expect_last_dim(c, "input");
    if (input.shape.dims[0] != 1) {
        throw std::runtime_error("Streaming self-attention over a cache requires batch 1");
    }
    const int64_t t = input.shape.dims[1];
    const int64_t d = c / h;
    const TensorShape heads_shape{1, t, h, d};
    check_cache(cache, heads_shape);
    const int64_t rows = cache.key.shape.dims[1];
    const int64_t s = cache.attended_rows;
    const float scale = 1.0f / sqrtf(static_cast<float>(d));

    const LinearModule projection({c, c, config.use_bias, config.projection_precision});
    const auto project = [&](const LinearWeights& w) {
        return reshape_logical_tensor(ctx, projection.build(ctx, input, w), heads_shape);
    };
    const LogicalTensor q_bthd = apply_streaming_rope(ctx, project(weights.q_proj), positions, d);
    const LogicalTensor k_bthd = apply_streaming_rope(ctx, project(weights.k_proj), positions, d);
    const LogicalTensor v_bthd = materialize_logical_tensor(ctx, project(weights.v_proj));

    // The new rows go into the cache first; the attention then reads the cache through views of these
    // writes, which orders every read after them.
    const auto write_rows = [&](const LogicalTensor& cache_tensor, const LogicalTensor& new_rows) {
        ggml_tensor* table = ggml_reshape_2d(ctx.ggml, cache_tensor.tensor, h * d, rows);
        ggml_tensor* source = ggml_reshape_2d(ctx.ggml, new_rows.tensor, h * d, t);
        return ggml_set_rows(ctx.ggml, table, source, cache.rows.tensor);
    };
    ggml_tensor* keys_written = write_rows(cache.key, k_bthd);
    ggml_tensor* values_written = write_rows(cache.value, v_bthd);
    // The first S rows seen per head: ggml sizes D, S, H with the cache's row and head strides.
    const size_t row_bytes = static_cast<size_t>(h * d) * sizeof(float);
    const size_t head_bytes = static_cast<size_t>(d) * sizeof(float);
    ggml_tensor* keys = ggml_view_3d(ctx.ggml, keys_written, d, s, h, row_bytes, head_bytes, 0);
    ggml_tensor* values = ggml_view_3d(ctx.ggml, values_written, d, s, h, row_bytes, head_bytes, 0);

    StreamingLayerOutput out;
    out.key =
        wrap_logical_tensor(ggml_reshape_4d(ctx.ggml, keys_written, d, h, rows, 1), cache.key.shape, GGML_TYPE_F32);
    out.value =
        wrap_logical_tensor(ggml_reshape_4d(ctx.ggml, values_written, d, h, rows, 1), cache.value.shape, GGML_TYPE_F32);
    if (mask.tensor != nullptr && cached_attention_fits(ctx, d, s, mask.tensor) && rows_fit(q_bthd.tensor)) {
        check_mask(mask, s, t, h, 1);
        const ggml_ext::AttentionKeyRows cached{out.key.tensor, out.value.tensor, s};
        ggml_tensor* context = ggml_ext::ggml_cached_attention(ctx.ggml, q_bthd.tensor, cached, {}, mask.tensor, scale);
        out.output = projection.build(ctx, detail::wrap_f32(context, TensorShape{1, t, c}), weights.out_proj);
        return out;
    }

    // scores [1, H, T, S] = Q K^T over the rows in place
    const LogicalTensor q = permute_logical_tensor(ctx, q_bthd, {0, 2, 1, 3});  // [1, H, T, D]
    const LogicalTensor scores =
        detail::wrap_f32(ggml_mul_mat(ctx.ggml, strided_operand(ctx, keys), q.tensor), TensorShape{1, h, t, s});
    set_precision(scores, config.attention_precision);
    check_mask(mask, scores.tensor);
    ggml_tensor* probabilities = ggml_soft_max_ext(ctx.ggml, scores.tensor, mask.tensor, scale, 0.0f);

    // context [1, H, T, D]: every cached value row scaled by its weight and summed, read in place (an
    // outer product over the rows, so the time axis needs no transposed copy of the values)
    ggml_tensor* weights_by_row = t == 1 ? ggml_reshape_3d(ctx.ggml, probabilities, 1, s, h)
                                         : ggml_cont(ctx.ggml, ggml_transpose(ctx.ggml, probabilities));
    const LogicalTensor context = detail::wrap_f32(
        ggml_out_prod(ctx.ggml, strided_operand(ctx, values), weights_by_row), TensorShape{1, h, t, d});
    const LogicalTensor merged = reshape_logical_tensor(
        ctx, materialize_logical_tensor(ctx, permute_logical_tensor(ctx, context, {0, 2, 1, 3})), TensorShape{1, t, c});
    out.output = projection.build(ctx, merged, weights.out_proj);
    return out;
}

LogicalTensor PackedSelfAttentionModule::build(const AttentionConfig& config, const ModuleBuildContext& ctx,
                                               const LogicalTensor& qkv) {
    detail::require_context(ctx);
    const int64_t c = config.hidden_size;
    const int64_t heads = config.num_heads;
    qkv.expect_rank_between(2, 2, "qkv");
    qkv.expect_last_dim(3 * c, "qkv");
    if (qkv.type != GGML_TYPE_F32) {
        throw std::runtime_error("Packed self-attention qkv must be F32");
    }
    const int64_t n = qkv.shape.dims[0];
    const int64_t d = c / heads;
    const float scale = 1.0f / sqrtf(static_cast<float>(d));
    ggml_tensor* packed = qkv.tensor;
    if (packed_node_fits(ctx, packed, d)) {
        return detail::wrap_f32(ggml_ext::ggml_packed_attention(ctx.ggml, packed, static_cast<int>(heads), scale),
                                TensorShape{n, c});
    }
    // Columns [part C, part C + C) as ggml (D, H, T), then (D, T, H): one matrix of positions per head.
    const auto heads_of = [&](int64_t part) {
        ggml_tensor* view = ggml_view_3d(ctx.ggml, packed, d, heads, n, static_cast<size_t>(d) * packed->nb[0],
                                         packed->nb[1], static_cast<size_t>(part * c) * packed->nb[0]);
        return ggml_permute(ctx.ggml, view, 0, 2, 1, 3);
    };
    // ggml (D, H, T): the heads of each position side by side.
    ggml_tensor* out = ggml_flash_attn_ext(ctx.ggml, heads_of(0), heads_of(1), heads_of(2), nullptr, scale, 0.0f, 0.0f);
    ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
    return detail::wrap_f32(ggml_reshape_2d(ctx.ggml, out, c, n), TensorShape{n, c});
}

}  // namespace engine::modules
