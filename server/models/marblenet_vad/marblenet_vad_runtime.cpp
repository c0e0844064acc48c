// Session weights, graph contexts and runs of the MarbleNet detector.
#include "models/marblenet_vad/marblenet_vad_runtime.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/core/derived_weight_tensors.h"
#include "engine/core/elapsed_time.h"
#include "engine/core/log.h"
#include "engine/runtime/request_refusal.h"
#include "models/marblenet_vad/marblenet_vad_architecture.h"
#include "models/marblenet_vad/marblenet_vad_features.h"

namespace engine::models::marblenet_vad {
namespace {

using Clock = std::chrono::steady_clock;

using core::elapsed_ms;

// Feature frames an output frame's value reaches on either side: every convolution's extent measured in
// input frames (its kernel span times the stride of everything before it). Kept on both sides, it is
// more than any padding choice needs.
int64_t receptive_reach_frames(const MarbleNetWeights& weights) {
    // `reach` grows in input frames while `stride` holds how many input frames one step of the
    // current layer spans. With kernel 11 and stride 2 followed by kernel 13, the first layer adds
    // 10 * 1 and the second 12 * 2, which gives 34.
    int64_t reach = 0;
    int64_t stride = 1;
    const auto add = [&](const MarbleNetConvSpec& spec) {
        // Must come before the stride is multiplied: a layer's own stride spreads the layers after
        // it, not its own kernel.
        reach += (spec.kernel_size - 1) * spec.dilation * stride;
        stride *= spec.stride;
    };
    // The residual projections are left out: they run beside the repeats, and a kernel of 1 would
    // add no reach.
    for (const MarbleNetJasperBlock& block : weights.blocks) {
        for (const MarbleNetSeparableRepeat& repeat : block.separable_repeats) {
            add(repeat.depthwise);
            add(repeat.pointwise);
        }
        for (const MarbleNetConvRepeat& repeat : block.conv_repeats) {
            add(repeat.conv);
        }
    }
    add(weights.decoder);
    return reach;
}

// Output frames of the classifier for `frames` feature frames, following each convolution's length rule;
// 0 or less when the input is too short to make one.
int64_t output_frames(const MarbleNetWeights& weights, int64_t frames) {
    const auto apply = [&](const MarbleNetConvSpec& spec) {
        // 100 frames with kernel 11, padding 5, dilation 1 and stride 2 give a span of 100 + 10 -
        // 10 - 1 = 99, hence 99 / 2 + 1 = 50 frames. `frames` is captured by reference, so each
        // layer starts from the previous layer's result.
        const int64_t span = frames + 2 * spec.padding - spec.dilation * (spec.kernel_size - 1) - 1;
        // The negative case needs its own branch because integer division truncates towards zero:
        // -1 / 2 + 1 would claim one frame.
        frames = span < 0 ? 0 : span / spec.stride + 1;
    };
    for (const MarbleNetJasperBlock& block : weights.blocks) {
        for (const MarbleNetSeparableRepeat& repeat : block.separable_repeats) {
            apply(repeat.depthwise);
            apply(repeat.pointwise);
        }
        for (const MarbleNetConvRepeat& repeat : block.conv_repeats) {
            apply(repeat.conv);
        }
    }
    apply(weights.decoder);
    return frames;
}

// Expects a value of at least 0 and a positive multiple. 7 to a multiple of 4 is 10 / 4 * 4 = 8,
// and 8 stays 8.
int64_t round_up(int64_t value, int64_t multiple) {
    return (value + multiple - 1) / multiple * multiple;
}

// A regular 128 to 64 convolution with kernel 1 gives [64, 128, 1]; a depthwise one over 128
// channels gives [128, 1, kernel].
modules::TensorShape conv_weight_shape(const MarbleNetConvSpec& spec) {
    return modules::TensorShape{spec.out_channels, spec.in_channels / spec.groups, spec.kernel_size};
}

// `has_bias` is left to the caller, because folding a batch norm gives a layer a bias even where
// the checkpoint has none.
void copy_geometry(const MarbleNetConvSpec& spec, MarbleNetConvLayer& layer) {
    layer.in_channels = spec.in_channels;
    layer.out_channels = spec.out_channels;
    layer.kernel_size = spec.kernel_size;
    layer.stride = spec.stride;
    layer.dilation = spec.dilation;
    layer.padding = spec.padding;
    layer.groups = spec.groups;
}

// A layer uploaded as stored: the weight relabelled to [out, in / groups, kernel], the bias as F32.
MarbleNetConvLayer unfolded_layer(core::BackendWeightStore& store, assets::TensorSource& source,
                                  const MarbleNetConvSpec& spec, assets::TensorStorageType type) {
    MarbleNetConvLayer layer;
    copy_geometry(spec, layer);
    layer.has_bias = spec.has_bias;
    layer.weights.weight = core::add_reshaped_weight_tensor(store, source, spec.weight_name, type, spec.weight_shape,
                                                            conv_weight_shape(spec));
    if (spec.has_bias) {
        // The name is dereferenced only under `has_bias`; a spec without a bias need not have one.
        layer.weights.bias = store.add_f32_weight(source, *spec.bias_name, {spec.out_channels});
    }
    return layer;
}

// Creates every layer's tensors in one store, in block order, and uploads them together at the
// end. The store travels in the result, so the tensors live as long as the layers that point to
// them.
std::shared_ptr<const MarbleNetBackendWeights> upload_backend_weights(const MarbleNetWeights& weights,
                                                                      const runtime::SessionBackend& backend,
                                                                      assets::TensorStorageType type) {
    auto result = std::make_shared<MarbleNetBackendWeights>();
    result->store = core::make_backend_weight_store(backend.backend.get(), backend.effective_kind(), kWeightStoreLabel,
                                                    kWeightContextBytes);
    if (!weights.tensor_source) {
        throw std::runtime_error("MarbleNet weights require a tensor source");
    }
    assets::TensorSource& source = *weights.tensor_source;
    core::BackendWeightStore& store = *result->store;
    result->blocks.reserve(weights.blocks.size());
    for (const MarbleNetJasperBlock& block : weights.blocks) {
        MarbleNetBackendBlock backend_block;
        backend_block.separable = block.separable;
        backend_block.residual = block.residual;
        for (const MarbleNetSeparableRepeat& repeat : block.separable_repeats) {
            MarbleNetBackendSeparableRepeat layers;
            // The batch norm acts on the pointwise output, so the depthwise layer has nothing to
            // fold and is taken as stored.
            layers.depthwise = unfolded_layer(store, source, repeat.depthwise, type);
            layers.pointwise = fold_batch_norm(store, source, repeat.pointwise, repeat.batch_norm, type);
            backend_block.separable_repeats.push_back(std::move(layers));
        }
        for (const MarbleNetConvRepeat& repeat : block.conv_repeats) {
            backend_block.conv_repeats.push_back(fold_batch_norm(store, source, repeat.conv, repeat.batch_norm, type));
        }
        // Without a residual the layer keeps its zero defaults; the graph builder looks at the
        // flag before using it.
        if (block.residual) {
            backend_block.residual_conv =
                fold_batch_norm(store, source, block.residual_conv, block.residual_batch_norm, type);
        }
        result->blocks.push_back(std::move(backend_block));
    }
    result->decoder = unfolded_layer(store, source, weights.decoder, type);
    // Comes after the last layer has been added and before the source is released.
    store.upload();
    // The session's copy is on the backend now; the file's mapping is not needed until the next session.
    source.release();
    return result;
}

}  // namespace

// Batch norm at inference is a fixed scale and shift per channel, so it can be merged into the
// convolution before it. From scale * (conv - mean) + shift, the weights take the factor and the
// bias takes the rest. With norm weight 3, variance 4 (epsilon ignored), mean 2, norm bias 1 and
// no convolution bias, scale is 1.5 and the new bias 1 - 3 = -2. A convolution output of 4 gives
// 1.5 * 2 + 1 = 4 unfolded and 6 - 2 = 4 folded.
MarbleNetConvLayer fold_batch_norm(core::BackendWeightStore& store, assets::TensorSource& source,
                                   const MarbleNetConvSpec& spec, const MarbleNetBatchNorm& norm,
                                   assets::TensorStorageType type) {
    // The loop below indexes the norm's arrays by output channel, so the counts have to agree.
    if (norm.channels != spec.out_channels) {
        throw std::runtime_error("MarbleNet batch norm channel count does not match conv output");
    }
    MarbleNetConvLayer layer;
    copy_geometry(spec, layer);
    // Set whatever the spec says, since the mean and shift need a bias to live in.
    layer.has_bias = true;
    // Read as floats because the scaling has to happen before the values are stored in the
    // requested type.
    std::vector<float> weight = read_marblenet_tensor(source, spec.weight_name, spec.weight_shape);
    const auto out_channels = static_cast<size_t>(spec.out_channels);
    if (weight.size() % out_channels != 0) {
        throw std::runtime_error("MarbleNet conv weight size is not divisible by output channels");
    }
    // Output channels are outermost, so each one owns a contiguous run: [64, 128, 1] holds 8192
    // values, 128 for each channel.
    const size_t per_channel = weight.size() / out_channels;
    // Zeros stand for an absent bias, so one formula serves both cases.
    std::vector<float> bias(out_channels, 0.0f);
    if (spec.has_bias) {
        bias = read_marblenet_tensor(source, *spec.bias_name, {spec.out_channels});
    }
    for (size_t c = 0; c < out_channels; ++c) {
        // The epsilon keeps the divisor above zero for a channel whose variance is 0.
        const float scale = norm.weight[c] / std::sqrt(norm.running_var[c] + kBatchNormEpsilon);
        for (size_t k = 0; k < per_channel; ++k) {
            weight[c * per_channel + k] *= scale;
        }
        // The stored bias is scaled too, because the norm was applied after it had been added.
        bias[c] = scale * bias[c] + (norm.bias[c] - norm.running_mean[c] * scale);
    }
    layer.weights.weight = core::add_derived_weight_tensor(store, conv_weight_shape(spec), type, std::move(weight));
    layer.weights.bias = core::add_f32_weight_tensor(store, modules::TensorShape{spec.out_channels}, std::move(bias));
    return layer;
}

// Builds and allocates a graph for exactly `frames` feature frames, ready for repeated runs. The
// parameters are moved into the members, so the body has to use `weights_` and `backend_weights_`.
// The backend is kept as a plain pointer and must outlive this object.
MarbleNetExecutionContext::MarbleNetExecutionContext(std::shared_ptr<const MarbleNetWeights> weights,
                                                     std::shared_ptr<const MarbleNetBackendWeights> backend_weights,
                                                     int64_t frames, const runtime::SessionBackend& backend)
    : weights_(std::move(weights)), backend_weights_(std::move(backend_weights)), frames_(frames), backend_(&backend) {
    const auto build_start = Clock::now();
    if (frames_ < 1) {
        throw std::runtime_error("invalid MarbleNet graph shape");
    }
    if (!backend.backend) {
        throw std::runtime_error("MarbleNet execution backend is not initialized");
    }
    // The last field is no_alloc: the context holds only tensor and graph records, and the graph
    // allocator provides the memory for the data.
    const ggml_init_params params{kGraphContextBytes, nullptr, true};
    context_.reset(ggml_init(params));
    if (!context_) {
        throw std::runtime_error("failed to initialize ggml context");
    }
    const modules::ModuleBuildContext ctx{context_.get(), kFamily, backend.effective_kind()};
    const modules::LogicalTensor features =
        modules::new_logical_tensor(ctx, GGML_TYPE_F32, modules::TensorShape{1, weights_->n_mels, frames_});
    // The input and output flags must be set before allocation. They tell the allocator which
    // tensors are filled or read from outside the graph, and the output's memory is then not
    // reused for intermediate results.
    ggml_set_input(features.tensor);
    input_ = features.tensor;
    output_ = build_marblenet_logits(ctx, features, *backend_weights_).tensor;
    ggml_set_output(output_);
    // The final argument leaves out gradients, as the graph is only evaluated forwards.
    graph_ = ggml_new_graph_custom(context_.get(), kGraphMaxNodes, false);
    ggml_build_forward_expand(graph_, output_);
    allocator_.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend.backend.get())));
    if (!allocator_ || !ggml_gallocr_alloc_graph(allocator_.get(), graph_)) {
        throw std::runtime_error("failed to allocate graph");
    }
    core::log_timing("marblenet.graph.build_ms", elapsed_ms(build_start));
    // No plan: a plan would keep one worker count, where compute_graph picks one per computation.
    core::log_timing("marblenet.graph.plan_create_ms", 0.0);
}

std::size_t MarbleNetExecutionContext::graph_buffer_bytes() const {
    return ggml_gallocr_get_buffer_size(allocator_.get(), 0);
}

// Weights and backend are compared by address, not by content. The frame count must be equal
// because the graph's shapes are fixed when it is built.
bool MarbleNetExecutionContext::matches(const MarbleNetWeights* weights, int64_t frames,
                                        const runtime::SessionBackend& backend) const {
    return weights_.get() == weights && frames_ == frames && backend_ == &backend;
}

// Runs one window through the graph: transpose, copy to the backend, compute, copy back. The
// staging buffers are members and are overwritten by each call, so one context must not run two
// computations at once.
MarbleNetLogits MarbleNetExecutionContext::compute(const std::vector<float>& features) {
    const int64_t n_mels = weights_->n_mels;
    // Checked first, since the loops below take their indices from the graph's shape and not from
    // the vector's size.
    if (static_cast<int64_t>(features.size()) != frames_ * n_mels) {
        throw std::runtime_error("feature tensor size mismatch");
    }
    // Frame-major features to the graph's [n_mels, frames] layout (time innermost).
    input_staging_.resize(features.size());
    for (int64_t t = 0; t < frames_; ++t) {
        for (int64_t m = 0; m < n_mels; ++m) {
            // With 2 frames and 3 mels, frame 1 of mel 0 moves from index 1 * 3 + 0 = 3 to 0 * 2 +
            // 1 = 1.
            input_staging_[static_cast<size_t>(m * frames_ + t)] = features[static_cast<size_t>(t * n_mels + m)];
        }
    }
    ggml_backend_tensor_set(input_, input_staging_.data(), 0, input_staging_.size() * sizeof(float));
    const auto compute_start = Clock::now();
    const int32_t status = runtime::compute_graph(*backend_, graph_);
    // Waits for any work still pending on the backend, so that the output is complete before it is
    // read and the time measured covers the whole run.
    ggml_backend_synchronize(backend_->backend.get());
    if (status != 0) {
        throw std::runtime_error("MarbleNet graph compute failed");
    }
    core::log_timing("marblenet.graph.compute_ms", elapsed_ms(compute_start));

    output_staging_.resize(static_cast<size_t>(ggml_nelements(output_)));
    ggml_backend_tensor_get(output_, output_staging_.data(), 0, output_staging_.size() * sizeof(float));
    // ggml lists the innermost size first, so ne[1] is the number of frames and ne[0] the number
    // of classes. The values are copied, which leaves the staging buffer free for the next run.
    return MarbleNetLogits{output_->ne[1], output_->ne[0], output_staging_};
}

MarbleNetRuntime::MarbleNetRuntime(std::shared_ptr<const MarbleNetWeights> weights,
                                   const runtime::SessionBackend& backend, assets::TensorStorageType weight_type)
    : weights_(std::move(weights)), backend_(&backend) {
    if (!weights_) {
        throw std::runtime_error("MarbleNet runtime requires weights");
    }
    // Uploading once here means that later graph builds only refer to the weights, whatever their
    // length.
    backend_weights_ = upload_backend_weights(*weights_, backend, weight_type);
}

// Keeps a single context and rebuilds it when the frame count changes. The reference stays valid
// only until the next call with another length.
MarbleNetExecutionContext& MarbleNetRuntime::execution_context(int64_t frames) {
    if (frames < 1) {
        throw std::runtime_error("frames must be positive");
    }
    if (backend_ == nullptr) {
        throw std::runtime_error("MarbleNet execution context is not initialized");
    }
    if (context_ && context_->matches(weights_.get(), frames, *backend_)) {
        return *context_;
    }
    // Two graphs of a long recording would not fit where one does.
    context_.reset();
    // If construction throws, `context_` stays empty and the next call starts afresh; the build
    // count rises only after a success.
    context_ = std::make_unique<MarbleNetExecutionContext>(weights_, backend_weights_, frames, *backend_);
    ++context_builds_;
    return *context_;
}

// Features are computed once for the whole recording and only the network runs in windows, so
// window edges do not affect the spectra.
MarbleNetLogits MarbleNetRuntime::compute_logits(const runtime::AudioBuffer& audio) {
    std::vector<float> features = extract_marblenet_features(*weights_, audio);
    // A recording too short for the convolutions would fail deep in the graph; it is the request's to fix.
    if (output_frames(*weights_, static_cast<int64_t>(features.size()) / weights_->n_mels) < 1) {
        throw runtime::RequestRefusal(
            "MarbleNet VAD audio is too short to classify: " + std::to_string(audio.frame_count()) + " samples");
    }
    return compute_logits_in_windows(features, kWindowCoreFrames);
}

// Classifies long input in overlapping windows and joins the rows that have full context. Take
// stride 2, a context of 36, a core of 1000 and 2500 frames: the windows cover 0 to 1072, 964 to
// 2036 and 1964 to 2500, and contribute 500, 500 and 250 rows. Empty features reach
// execution_context with 0 frames and are refused there.
MarbleNetLogits MarbleNetRuntime::compute_logits_in_windows(const std::vector<float>& features, int64_t core_frames) {
    const int64_t n_mels = weights_->n_mels;
    if (features.size() % static_cast<size_t>(n_mels) != 0) {
        throw std::runtime_error("feature tensor size mismatch");
    }
    const int64_t frames = static_cast<int64_t>(features.size()) / n_mels;
    // Window starts are multiples of the total stride, so a window's output i is the whole graph's
    // output start / stride + i; one stride more context than the reach covers an even kernel's shift.
    const int64_t stride = std::max<int64_t>(1, weights_->total_stride);
    // A reach of 34 with stride 2 gives 34 + 2 = 36. Being a multiple of the stride, it keeps
    // every window start on the output grid.
    const int64_t context = round_up(receptive_reach_frames(*weights_), stride) + stride;
    // At least one stride, so `begin` advances on every pass and the loop ends.
    const int64_t core = round_up(std::max<int64_t>(1, core_frames), stride);

    MarbleNetLogits logits;
    std::vector<float> window;
    for (int64_t begin = 0;; begin += core) {
        const int64_t first = std::max<int64_t>(0, begin - context);
        // Measured from `first`, not `begin`, so the opening window is as long as the middle ones
        // and one graph serves them all. Only the last window may need a different length.
        const int64_t end = std::min(frames, first + core + 2 * context);
        const bool last = end == frames;
        window.assign(features.begin() + first * n_mels, features.begin() + end * n_mels);
        const MarbleNetLogits part = execution_context(end - first).compute(window);
        // Rows before `skip` belong to the previous window; the last window keeps everything after.
        const int64_t skip = (begin - first) / stride;
        // The division is exact because the core was rounded to the stride. The last window has no
        // successor, so its rows run to the end.
        const int64_t keep = last ? part.rows - skip : core / stride;
        logits.cols = part.cols;
        logits.values.insert(logits.values.end(), part.values.begin() + skip * part.cols,
                             part.values.begin() + (skip + keep) * part.cols);
        logits.rows += keep;
        if (last) {
            return logits;
        }
    }
}

// Goes from audio to logits, to a speech probability for each frame, to segments above the
// threshold. An output frame advances by hop length times total stride in samples at the model's
// rate, for example 160 * 2 = 320; the recording's own rate and length are passed along because
// they can differ from the model's.
std::vector<runtime::Segment> MarbleNetRuntime::speech_segments(const runtime::AudioBuffer& audio, float threshold) {
    const MarbleNetLogits logits = compute_logits(audio);
    const MarbleNetFrameTiming timing{weights_->hop_length * weights_->total_stride, weights_->sample_rate,
                                      audio.sample_rate, audio.frame_count()};
    return marblenet_speech_segments(marblenet_speech_probabilities(logits), threshold, timing);
}

}  // namespace engine::models::marblenet_vad
