// The flow network's builders: timestep embedding, adaptive-norm residual block, final projection, network.
#include "engine/modules/flow_network.h"

#include <ggml.h>

#include <stdexcept>
#include <vector>

#include "engine/modules/elementwise_modules.h"
#include "engine/modules/layout_modules.h"
#include "engine/modules/module_support.h"

namespace engine::modules {
namespace {

using detail::require_positive;
using detail::wrap_f32;

// Slice `index` of `count` equal parts of the innermost axis, broadcast to `target` and densified.
LogicalTensor modulation_part(const ModuleBuildContext& ctx, const LogicalTensor& ada, int64_t width, int64_t index,
                              const LogicalTensor& target) {
    // The parts lie side by side on the innermost axis, so part `index` starts at index * width.
    // With width 4, index 2 covers elements 8 to 11 of a 12-wide modulation vector.
    const int32_t last_axis = static_cast<int32_t>(ada.shape.rank - 1);
    const LogicalTensor part = SliceModule({last_axis, index * width, width}).build(ctx, ada);
    // With equal ranks broadcast_conditioning hands the slice back as it is, so densifying here
    // covers both of its branches. The result has the target's shape, which the raw ggml calls in
    // the callers rely on because they make no shape checks of their own.
    return materialize_logical_tensor(ctx, broadcast_conditioning(ctx, part, target));
}

// n + n * scale + shift, densified.
LogicalTensor modulate(const ModuleBuildContext& ctx, const LogicalTensor& n, const LogicalTensor& scale,
                       const LogicalTensor& shift) {
    // Adding n back makes the factor 1 + scale, so a zero scale and shift leave n unchanged. For n
    // = 2, scale = 0.5 and shift = 1 the result is 2 + 1 + 1 = 4.
    ggml_tensor* scaled = ggml_add(ctx.ggml, n.tensor, ggml_mul(ctx.ggml, n.tensor, scale.tensor));
    return materialize_logical_tensor(ctx, wrap_f32(ggml_add(ctx.ggml, scaled, shift.tensor), n.shape));
}

void require_layer_count(const TimedConditionedFlowMLPConfig& config, const TimedConditionedFlowMLPWeights& weights) {
    // The block loop runs over the weights and not up to config.layers, so this comparison is what
    // ties the two together. Without it a short weight list would silently build a shallower
    // network.
    if (static_cast<int64_t>(weights.res_blocks.size()) != config.layers) {
        throw std::runtime_error("TimedConditionedFlowMLPWeights layer count does not match config.layers");
    }
}

// The modulation vector [..., parts H] = linear(activated), activated = SiLU(c).
LogicalTensor modulation(const ModuleBuildContext& ctx, const LogicalTensor& activated, int64_t conditioning_size,
                         int64_t parts_width, bool use_bias, const LinearWeights& weights) {
    // parts_width is 3H for a residual block (shift, scale, gate) and 2H for the final projection
    // (shift, scale). The trailing 0 is the projection's precision setting.
    return LinearModule({conditioning_size, parts_width, use_bias, 0}).build(ctx, activated, weights);
}

}  // namespace

TimestepEmbeddingConfig::TimestepEmbeddingConfig(int64_t frequency_size, int64_t hidden, float eps_)
    : frequency_embedding_size(frequency_size), hidden_size(hidden), eps(eps_) {
    require_positive(frequency_embedding_size, "TimestepEmbeddingConfig.frequency_embedding_size");
    require_positive(hidden_size, "TimestepEmbeddingConfig.hidden_size");
    // Half of the width holds cosines and half holds sines. An odd width such as 5 would give half
    // = 2 and an embedding of 4 values, which no longer matches the input width of linear1.
    if (frequency_embedding_size % 2 != 0) {
        throw std::runtime_error("TimestepEmbeddingConfig.frequency_embedding_size must be even");
    }
}

// Builds the angles, the cosine/sine embedding, the two projections and then the output
// normalisation. The leading axes of timestep are carried through unchanged; only the innermost
// one grows from 1 to the hidden size.
LogicalTensor TimestepEmbeddingModule::build(const TimestepEmbeddingConfig& config, const ModuleBuildContext& ctx,
                                             const LogicalTensor& timestep, const TimestepEmbeddingWeights& weights) {
    detail::require_context(ctx);
    const int64_t half = config.frequency_embedding_size / 2;
    timestep.expect_rank_between(1, 4, "timestep");
    // The innermost axis must have size 1 because it is stretched to one copy of the time per
    // frequency below.
    timestep.expect_last_dim(1, "timestep");
    weights.freqs.expect_shape(TensorShape{half}, "freqs");

    // args[..., k] = t * freqs[k]
    const TensorShape args_shape = timestep.shape.with_last_dim(half);
    // The frequencies get the rank of the angles, with size 1 on all axes but the last, so that
    // they can be repeated over the leading ones. For angles of [2, 128] the row is [1, 128]; for
    // rank 1 the loop does not run and the row stays [128].
    TensorShape freq_row = args_shape;
    for (int64_t i = 0; i + 1 < freq_row.rank; ++i) {
        freq_row.dims[i] = 1;
    }
    // MulModule does not broadcast, so both operands are first expanded to the full shape of the
    // angles.
    const LogicalTensor times = RepeatModule(args_shape).build(ctx, timestep);
    const LogicalTensor freqs =
        RepeatModule(args_shape)
            .build(ctx, reshape_logical_tensor(ctx, materialize_logical_tensor(ctx, weights.freqs), freq_row));
    const LogicalTensor args = MulModule().build(ctx, times, freqs);
    // [cos(args), sin(args)], width E
    const LogicalTensor embedding = ConcatModule({static_cast<int32_t>(args_shape.rank - 1)})
                                        .build(ctx, wrap_f32(ggml_cos(ctx.ggml, args.tensor), args_shape),
                                               wrap_f32(ggml_sin(ctx.ggml, args.tensor), args_shape));

    const int64_t g = config.hidden_size;
    const LogicalTensor h1 =
        LinearModule({config.frequency_embedding_size, g, true, 0}).build(ctx, embedding, weights.linear1);
    // Both projections pass true for the bias whatever the surrounding network's use_bias says, so
    // their weights need one.
    const LogicalTensor h = LinearModule({g, g, true, 0}).build(ctx, SiLUModule().build(ctx, h1), weights.linear2);

    // The weight is optional in the struct but not here. The test comes after the projections, so
    // their nodes already exist in the context when it throws.
    if (!weights.rms_weight) {
        throw std::runtime_error("TimestepEmbeddingWeights.rms_weight is required");
    }
    // An exact match is demanded because ggml_repeat below aborts on a size that does not fit, yet
    // would accept a one-element weight and spread it over the whole row.
    weights.rms_weight->expect_shape(TensorShape{g}, "alpha");
    // h * alpha / sqrt(var(h) + eps): the variance is unbiased for G >= 2; h itself is not centred.
    ggml_tensor* mean = ggml_mean(ctx.ggml, h.tensor);
    // ggml_mean reduces the innermost axis to size 1, so the mean is repeated back to the width of
    // h. The statistics are therefore per row, never across the leading axes.
    ggml_tensor* centred = ggml_sub(ctx.ggml, h.tensor, ggml_repeat(ctx.ggml, mean, h.tensor));
    ggml_tensor* variance = ggml_mean(ctx.ggml, ggml_sqr(ctx.ggml, centred));
    // Turns the mean of squares, which divides by G, into the variance that divides by G - 1. For
    // h = [1, 3] the mean is 2, the mean square deviation 1 and the factor 2 / 1, giving a
    // variance of 2. A width of 1 keeps the factor at 1 to avoid dividing by zero.
    const float unbias = g >= 2 ? static_cast<float>(g) / static_cast<float>(g - 1) : 1.0f;
    // ggml_scale_bias computes variance * unbias + eps in one node. The eps sits inside the root
    // and keeps the divisor above zero when all values of a row are equal, provided it is
    // positive.
    ggml_tensor* denom = ggml_sqrt(ctx.ggml, ggml_scale_bias(ctx.ggml, variance, unbias, config.eps));
    ggml_tensor* alpha = materialize_logical_tensor(ctx, *weights.rms_weight).tensor;
    // ggml_div broadcasts only its second operand, so the [G] weight has to be repeated explicitly
    // to the shape of h; the [..., 1] divisor is expanded likewise.
    ggml_tensor* factor =
        ggml_div(ctx.ggml, ggml_repeat(ctx.ggml, alpha, h.tensor), ggml_repeat(ctx.ggml, denom, h.tensor));
    // Multiplies the original h, so the row's mean is scaled and not removed. With weights of 1,
    // [1, 3] becomes about [0.71, 2.12].
    return wrap_f32(ggml_mul(ctx.ggml, h.tensor, factor), h.shape);
}

LogicalTensor broadcast_conditioning(const ModuleBuildContext& ctx, const LogicalTensor& c,
                                     const LogicalTensor& target) {
    detail::require_context(ctx);
    // With equal ranks nothing is expanded and no node is added: a conditioning of [2, 1, 8] is
    // rejected for a target of [2, 5, 8], where [2, 8] is accepted.
    if (c.shape.rank == target.shape.rank) {
        c.expect_shape(target.shape, "conditioning");
        return c;
    }
    // Exactly one missing axis can be filled in. The second test guarantees that there is a first
    // axis to insert after.
    if (c.shape.rank + 1 != target.shape.rank || c.shape.rank < 1) {
        throw std::runtime_error("Conditioning tensor rank is not broadcast-compatible with target");
    }
    // Only the first `rank` entries of dims are copied, since those are the ones that describe the
    // shape. For c = [2, 8] and target [2, 5, 8] the sizes become {2, 1, 8}, and the repeat then
    // fills the middle axis with 5 copies.
    std::vector<int64_t> sizes(c.shape.dims.begin(), c.shape.dims.begin() + c.shape.rank);
    sizes.insert(sizes.begin() + 1, 1);
    const LogicalTensor reshaped = reshape_logical_tensor(ctx, materialize_logical_tensor(ctx, c), TensorShape(sizes));
    return RepeatModule(target.shape).build(ctx, reshaped);
}

AdaLNResidualMLPConfig::AdaLNResidualMLPConfig(int64_t hidden, int64_t intermediate, int64_t conditioning, float eps_,
                                               bool bias)
    : hidden_size(hidden), intermediate_size(intermediate), conditioning_size(conditioning), eps(eps_), use_bias(bias) {
    // Only the sizes are validated; eps is taken as given.
    require_positive(hidden_size, "AdaLNResidualMLPConfig.hidden_size");
    require_positive(intermediate_size, "AdaLNResidualMLPConfig.intermediate_size");
    require_positive(conditioning_size, "AdaLNResidualMLPConfig.conditioning_size");
}

LogicalTensor AdaLNResidualMLPModule::build(const AdaLNResidualMLPConfig& config, const ModuleBuildContext& ctx,
                                            const LogicalTensor& x, const LogicalTensor& c,
                                            const AdaLNResidualMLPWeights& weights) {
    // SiLU is the sole difference between the two entry points. A caller that already holds
    // SiLU(c) must use build_activated, or the activation would be applied twice.
    return build_activated(config, ctx, x, SiLUModule().build(ctx, c), weights);
}

// Derives shift, scale and gate from the conditioning, normalises and modulates x, runs the
// two-layer MLP and adds the gated result to x. `activated` may have the rank of x or one less, as
// broadcast_conditioning allows.
LogicalTensor AdaLNResidualMLPModule::build_activated(const AdaLNResidualMLPConfig& config,
                                                      const ModuleBuildContext& ctx, const LogicalTensor& x,
                                                      const LogicalTensor& activated,
                                                      const AdaLNResidualMLPWeights& weights) {
    const int64_t h = config.hidden_size;
    // One projection yields all three parts. Their order is fixed by the indices below and has to
    // agree with how the weights are laid out: for H = 4, shift is 0 to 3, scale 4 to 7 and gate 8
    // to 11.
    const LogicalTensor ada =
        modulation(ctx, activated, config.conditioning_size, 3 * h, config.use_bias, weights.adaLN_modulation);
    const LogicalTensor shift = modulation_part(ctx, ada, h, 0, x);
    const LogicalTensor scale = modulation_part(ctx, ada, h, 1, x);
    // The gate multiplies the MLP output only, so a gate of zero turns the block into the identity
    // on x.
    const LogicalTensor gate = modulation_part(ctx, ada, h, 2, x);

    // The norm takes its width from x itself, while the modulation parts are H wide.
    const LogicalTensor n =
        build_layer_norm(ctx, {x.shape.last_dim(), config.eps, true, true, false}, x, weights.in_ln);
    const LogicalTensor m = modulate(ctx, n, scale, shift);
    const LogicalTensor up =
        LinearModule({h, config.intermediate_size, config.use_bias, 0}).build(ctx, m, weights.linear1);
    const LogicalTensor act = materialize_logical_tensor(ctx, SiLUModule().build(ctx, up));
    // Projects back to H, because the gate and the residual sum need the shape of x.
    const LogicalTensor down =
        LinearModule({config.intermediate_size, h, config.use_bias, 0}).build(ctx, act, weights.linear2);
    // x + gate * m
    ggml_tensor* gated = ggml_mul(ctx.ggml, gate.tensor, down.tensor);
    // The result keeps x's shape, which lets the blocks be chained. The unnormalised x is what
    // gets added, not n.
    return wrap_f32(ggml_add(ctx.ggml, detail::packed_operand(ctx, x), gated), x.shape);
}

FinalAdaLNProjectionModule::FinalAdaLNProjectionModule(int64_t hidden, int64_t output, int64_t conditioning, float eps,
                                                       bool use_bias)
    : hidden_size_(hidden), output_size_(output), conditioning_size_(conditioning), eps_(eps), use_bias_(use_bias) {
    // Checked ahead of the LinearConfig below, so that a bad hidden size is reported under this
    // class's name and not as a LinearConfig error.
    require_positive(hidden_size_, "FinalAdaLNProjectionModule.hidden_size");
    require_positive(conditioning_size_, "FinalAdaLNProjectionModule.conditioning_size");
    // The output size is validated as the final projection's configuration.
    LinearConfig(hidden_size_, output_size_, use_bias_, 0);
}

LogicalTensor FinalAdaLNProjectionModule::build(const ModuleBuildContext& ctx, const LogicalTensor& x,
                                                const LogicalTensor& c,
                                                const FinalAdaLNProjectionWeights& weights) const {
    // Takes the raw conditioning and activates it here; the network calls build_activated directly
    // with its shared tensor.
    return build_activated(ctx, x, SiLUModule().build(ctx, c), weights);
}

LogicalTensor FinalAdaLNProjectionModule::build_activated(const ModuleBuildContext& ctx, const LogicalTensor& x,
                                                          const LogicalTensor& activated,
                                                          const FinalAdaLNProjectionWeights& weights) const {
    // Only shift and scale are needed, hence 2H: this layer has no gate and no residual sum, as
    // its output width may differ from that of x.
    const LogicalTensor ada =
        modulation(ctx, activated, conditioning_size_, 2 * hidden_size_, use_bias_, weights.adaLN_modulation);
    const LogicalTensor shift = modulation_part(ctx, ada, hidden_size_, 0, x);
    const LogicalTensor scale = modulation_part(ctx, ada, hidden_size_, 1, x);
    // ggml_norm works on the innermost axis and has no learned parameters, so the only learned
    // scale and shift come from the conditioning.
    const LogicalTensor n = wrap_f32(ggml_norm(ctx.ggml, materialize_logical_tensor(ctx, x).tensor, eps_), x.shape);
    const LogicalTensor m = modulate(ctx, n, scale, shift);
    // Changes the innermost axis from H to the output size and leaves the leading axes alone.
    return LinearModule({hidden_size_, output_size_, use_bias_, 0}).build(ctx, m, weights.linear);
}

TimedConditionedFlowMLPConfig::TimedConditionedFlowMLPConfig(int64_t input, int64_t hidden, int64_t condition,
                                                             int64_t output, int64_t layers_, float eps_, bool bias)
    : input_size(input),
      hidden_size(hidden),
      condition_size(condition),
      output_size(output),
      layers(layers_),
      eps(eps_),
      use_bias(bias) {
    // All five sizes are checked up front, so a network has at least one residual block.
    require_positive(input_size, "TimedConditionedFlowMLPConfig.input_size");
    require_positive(hidden_size, "TimedConditionedFlowMLPConfig.hidden_size");
    require_positive(condition_size, "TimedConditionedFlowMLPConfig.condition_size");
    require_positive(output_size, "TimedConditionedFlowMLPConfig.output_size");
    require_positive(layers, "TimedConditionedFlowMLPConfig.layers");
}

LogicalTensor TimedConditionedFlowMLPModule::build(const TimedConditionedFlowMLPConfig& config,
                                                   const ModuleBuildContext& ctx, const LogicalTensor& condition,
                                                   const LogicalTensor& first_time, const LogicalTensor& second_time,
                                                   const LogicalTensor& noisy_input,
                                                   const TimedConditionedFlowMLPWeights& weights) {
    // Checked before any node is made, as build_with_time_condition checks it.
    require_layer_count(config, weights);
    // The time condition is an argument and so is built before the callee's own layer check can
    // run. That is why the count is tested above as well.
    return build_with_time_condition(config, ctx, condition,
                                     build_time_condition(config, ctx, first_time, second_time, weights), noisy_input,
                                     weights);
}

LogicalTensor TimedConditionedFlowMLPModule::build_time_condition(const TimedConditionedFlowMLPConfig& config,
                                                                  const ModuleBuildContext& ctx,
                                                                  const LogicalTensor& first_time,
                                                                  const LogicalTensor& second_time,
                                                                  const TimedConditionedFlowMLPWeights& weights) {
    // The embedding width is fixed by the constants, so each freqs weight must hold 256 / 2 = 128
    // values. The output width is the network's hidden size, to match the embedded condition it is
    // added to.
    const TimestepEmbeddingConfig time_config(kFlowTimestepFrequencySize, config.hidden_size, kFlowTimestepEps);
    // Each time has its own weight set, chosen by position, so the two times are not
    // interchangeable.
    const LogicalTensor e0 = TimestepEmbeddingModule::build(time_config, ctx, first_time, weights.time_embed[0]);
    const LogicalTensor e1 = TimestepEmbeddingModule::build(time_config, ctx, second_time, weights.time_embed[1]);
    // ggml_add aborts on shapes it cannot broadcast: the two embeddings must line up.
    e1.expect_shape(e0.shape, "second time embedding");
    // (e0 + e1) / 2
    return wrap_f32(ggml_scale(ctx.ggml, ggml_add(ctx.ggml, e0.tensor, e1.tensor), 0.5f), e0.shape);
}

LogicalTensor TimedConditionedFlowMLPModule::build_with_time_condition(const TimedConditionedFlowMLPConfig& config,
                                                                       const ModuleBuildContext& ctx,
                                                                       const LogicalTensor& condition,
                                                                       const LogicalTensor& time_condition,
                                                                       const LogicalTensor& noisy_input,
                                                                       const TimedConditionedFlowMLPWeights& weights) {
    // Repeated here because callers may enter directly with a time condition they computed
    // earlier.
    require_layer_count(config, weights);
    const int64_t h = config.hidden_size;
    // x is the running state of the network: it starts as the projected noisy input and is
    // replaced by the output of each block.
    LogicalTensor x =
        LinearModule({config.input_size, h, config.use_bias, 0}).build(ctx, noisy_input, weights.input_proj);
    // The condition is brought to the same width H as the time condition. It may have one axis
    // less than the noisy input: [2, H] here can steer an x of [2, 5, H].
    const LogicalTensor c0 =
        LinearModule({config.condition_size, h, config.use_bias, 0}).build(ctx, condition, weights.cond_embed);
    // ggml_add aborts on shapes it cannot broadcast: the time condition must line up with the condition.
    time_condition.expect_shape(c0.shape, "time condition");
    // c = c0 + time condition; every block and the final projection read SiLU(c), computed once.
    const LogicalTensor c = wrap_f32(ggml_add(ctx.ggml, c0.tensor, time_condition.tensor), c0.shape);
    // Since SiLU is already applied here, the blocks and the final layer are entered through
    // build_activated and not through build.
    const LogicalTensor activated = SiLUModule().build(ctx, c);
    // Hidden, intermediate and conditioning sizes are all H, so the MLP inside a block does not
    // widen its input.
    const AdaLNResidualMLPConfig block(h, h, h, config.eps, config.use_bias);
    // The vector order is the order of execution, and one configuration serves all the blocks.
    for (const AdaLNResidualMLPWeights& w : weights.res_blocks) {
        x = AdaLNResidualMLPModule::build_activated(block, ctx, x, activated, w);
    }
    // Runs once after the last block and maps H to output_size, so the result keeps the leading
    // axes of noisy_input.
    return FinalAdaLNProjectionModule(h, config.output_size, h, config.eps, config.use_bias)
        .build_activated(ctx, x, activated, weights.final_layer);
}

}  // namespace engine::modules
