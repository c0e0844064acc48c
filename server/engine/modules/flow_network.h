// The flow network of the speech synthesiser as graph builders: a sinusoidal timestep embedding with its
// own output normalisation, a residual MLP block modulated by a conditioning vector (adaptive layer
// norm with shift, scale and gate), a final modulated projection, and the network that joins them.
//
// Shapes are logical (outermost first); "[..., H]" means any rank 1 to 4 with H innermost. Builds throw
// std::runtime_error; nodes made before a failure stay in the caller's context. No state is kept.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/modules/linear.h"
#include "engine/modules/tensor_shape.h"

namespace engine::modules {

struct TimestepEmbeddingConfig {
    // Throws "TimestepEmbeddingConfig.frequency_embedding_size must be positive", "...hidden_size must be
    // positive", "TimestepEmbeddingConfig.frequency_embedding_size must be even".
    TimestepEmbeddingConfig(int64_t frequency_embedding_size, int64_t hidden_size, float eps);
    int64_t frequency_embedding_size;  // E
    int64_t hidden_size;
    float eps;  // of the output normalisation
};

struct TimestepEmbeddingWeights {
    LogicalTensor freqs;                      // [E / 2], frequency of each cosine/sine pair
    LinearWeights linear1;                    // E -> hidden, bias required
    LinearWeights linear2;                    // hidden -> hidden, bias required
    std::optional<LogicalTensor> rms_weight;  // [hidden], required when building
};

struct TimestepEmbeddingModule {
    // timestep [..., 1] -> [..., hidden]: [cos(t f), sin(t f)] -> linear1 -> SiLU -> linear2, then each row h
    // becomes h * rms_weight / sqrt(var(h) + eps) with the unbiased variance (the plain one for hidden 1).
    static LogicalTensor build(const TimestepEmbeddingConfig& config, const ModuleBuildContext& ctx,
                               const LogicalTensor& timestep, const TimestepEmbeddingWeights& weights);
};

// c shaped for elementwise use with target: as it is when the ranks are equal (then it must have the
// target's shape); with one rank less, a size-1 axis inserted after its first axis ([B, H] -> [B, 1, H]) and
// repeated to the target. Throws "Conditioning tensor rank is not broadcast-compatible with target".
LogicalTensor broadcast_conditioning(const ModuleBuildContext& ctx, const LogicalTensor& c,
                                     const LogicalTensor& target);

struct AdaLNResidualMLPConfig {
    // Throws "AdaLNResidualMLPConfig.<field> must be positive" for hidden_size, intermediate_size,
    // conditioning_size.
    AdaLNResidualMLPConfig(int64_t hidden_size, int64_t intermediate_size, int64_t conditioning_size, float eps,
                           bool use_bias = true);
    int64_t hidden_size, intermediate_size, conditioning_size;
    float eps;
    bool use_bias;  // of all three projections
};

struct AdaLNResidualMLPWeights {
    NormWeights in_ln;               // weight and bias required
    LinearWeights adaLN_modulation;  // conditioning_size -> 3H (shift, scale, gate)
    LinearWeights linear1;           // H -> I
    LinearWeights linear2;           // I -> H
};

struct AdaLNResidualMLPModule {
    // x + gate * MLP(LN(x) (1 + scale) + shift), the modulation from SiLU(c). x [..., H] -> x's shape.
    static LogicalTensor build(const AdaLNResidualMLPConfig& config, const ModuleBuildContext& ctx,
                               const LogicalTensor& x, const LogicalTensor& c, const AdaLNResidualMLPWeights& weights);
    // The same block given activated = SiLU(c), which the blocks of one network share.
    static LogicalTensor build_activated(const AdaLNResidualMLPConfig& config, const ModuleBuildContext& ctx,
                                         const LogicalTensor& x, const LogicalTensor& activated,
                                         const AdaLNResidualMLPWeights& weights);
};

struct FinalAdaLNProjectionWeights {
    LinearWeights adaLN_modulation;  // conditioning_size -> 2H (shift, scale)
    LinearWeights linear;            // H -> O
};

class FinalAdaLNProjectionModule {
public:
    // Throws "FinalAdaLNProjectionModule.hidden_size must be positive", "...conditioning_size must be
    // positive", and "LinearConfig features must be positive" for output_size.
    FinalAdaLNProjectionModule(int64_t hidden_size, int64_t output_size, int64_t conditioning_size, float eps,
                               bool use_bias = true);
    // linear(norm(x) (1 + scale) + shift), norm without weight or bias. x [..., H] -> [..., O].
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& x, const LogicalTensor& c,
                        const FinalAdaLNProjectionWeights& weights) const;
    // The same given activated = SiLU(c).
    LogicalTensor build_activated(const ModuleBuildContext& ctx, const LogicalTensor& x, const LogicalTensor& activated,
                                  const FinalAdaLNProjectionWeights& weights) const;

private:
    int64_t hidden_size_, output_size_, conditioning_size_;
    float eps_;
    bool use_bias_;
};

struct TimedConditionedFlowMLPConfig {
    // Throws "TimedConditionedFlowMLPConfig.<field> must be positive" for input_size, hidden_size,
    // condition_size, output_size, layers.
    TimedConditionedFlowMLPConfig(int64_t input_size, int64_t hidden_size, int64_t condition_size, int64_t output_size,
                                  int64_t layers, float eps, bool use_bias = true);
    int64_t input_size, hidden_size, condition_size, output_size, layers;
    float eps;      // of the blocks and the final projection
    bool use_bias;  // of every projection but the timestep embeddings (which always have biases)
};

struct TimedConditionedFlowMLPWeights {
    std::array<TimestepEmbeddingWeights, 2> time_embed;  // for the first and the second time
    LinearWeights input_proj;                            // input_size -> H
    LinearWeights cond_embed;                            // condition_size -> H
    std::vector<AdaLNResidualMLPWeights> res_blocks;     // one per layer
    FinalAdaLNProjectionWeights final_layer;
};

// Frequency width and epsilon of the network's two timestep embeddings.
inline constexpr int64_t kFlowTimestepFrequencySize = 256;
inline constexpr float kFlowTimestepEps = 1e-5f;

struct TimedConditionedFlowMLPModule {
    // condition [..., condition_size], times [..., 1], noisy input [..., input_size] -> [..., output_size]:
    // build_with_time_condition over build_time_condition. Throws "TimedConditionedFlowMLPWeights layer count
    // does not match config.layers".
    static LogicalTensor build(const TimedConditionedFlowMLPConfig& config, const ModuleBuildContext& ctx,
                               const LogicalTensor& condition, const LogicalTensor& first_time,
                               const LogicalTensor& second_time, const LogicalTensor& noisy_input,
                               const TimedConditionedFlowMLPWeights& weights);
    // The part of the network that depends on the times alone, [..., hidden_size]: the mean of the two
    // timestep embeddings. A sampler whose times do not change between its steps computes it once.
    static LogicalTensor build_time_condition(const TimedConditionedFlowMLPConfig& config,
                                              const ModuleBuildContext& ctx, const LogicalTensor& first_time,
                                              const LogicalTensor& second_time,
                                              const TimedConditionedFlowMLPWeights& weights);
    // The network given that time condition (shaped as the embedded condition). Throws the layer-count
    // message and the shape messages of LogicalTensor::expect_shape.
    static LogicalTensor build_with_time_condition(const TimedConditionedFlowMLPConfig& config,
                                                   const ModuleBuildContext& ctx, const LogicalTensor& condition,
                                                   const LogicalTensor& time_condition,
                                                   const LogicalTensor& noisy_input,
                                                   const TimedConditionedFlowMLPWeights& weights);
};

}  // namespace engine::modules
