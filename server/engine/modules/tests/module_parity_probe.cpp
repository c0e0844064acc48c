// Parity probe: builds one module graph per case from the .npy inputs that module_parity.py wrote into
// the case folder, computes it on the CPU backend and writes each output as out_<name>.npy for the
// script to compare with torch.
//     module_parity_probe <case> <folder>
#include <ggml.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/modules/attention.h"
#include "engine/modules/convolution.h"
#include "engine/modules/feed_forward.h"
#include "engine/modules/flow_network.h"
#include "engine/modules/layout_modules.h"
#include "engine/modules/linear.h"
#include "engine/modules/lstm_cell.h"
#include "engine/modules/streaming_transformer.h"
#include "engine/modules/tests/module_test_support.h"
#include "engine/modules/tests/npy_io.h"
#include "engine/modules/transformer_kv_cache.h"

namespace engine::modules::test {
namespace {

using runtime::BackendKind;

// Gives a case access to its folder by array name. Nothing is cached: each call reads the file
// again, and each call to input declares another tensor on the graph it is given.
class Case {
public:
    explicit Case(std::string folder) : folder_(std::move(folder)) {}

    NpyArray array(const std::string& name) const { return read_npy(folder_ + "/" + name + ".npy"); }
    std::vector<float> floats(const std::string& name) const { return array(name).floats(); }
    std::vector<int32_t> ints(const std::string& name) const { return array(name).ints(); }

    // A graph input with the array's logical shape and values.
    LogicalTensor input(ModuleGraph& g, const std::string& name) const {
        const NpyArray a = array(name);
        return g.input(TensorShape(a.shape), a.floats());
    }
    // A projection is stored as two files, so the prefix "l0_q" reads l0_q_w.npy and l0_q_b.npy.
    LinearWeights linear(ModuleGraph& g, const std::string& prefix) const {
        return {input(g, prefix + "_w"), input(g, prefix + "_b")};
    }
    // The out_ prefix keeps a result from overwriting an input of the same name. Only flat values
    // are handed over, so the reader has to know the shape.
    void write(const std::string& name, const std::vector<float>& values) const {
        write_npy(folder_ + "/out_" + name + ".npy", values);
    }

private:
    std::string folder_;
};

// Frames [from, from + count) of a [1, C, T] host array, as [1, C, count] values.
std::vector<float> frames(const std::vector<float>& x, int64_t channels, int64_t t, int64_t from, int64_t count) {
    std::vector<float> out;
    for (int64_t c = 0; c < channels; ++c) {
        out.insert(out.end(), x.begin() + c * t + from, x.begin() + c * t + from + count);
    }
    return out;
}

// Concatenates [1, C, n_i] host arrays along frames.
std::vector<float> join_frames(const std::vector<std::vector<float>>& parts, const std::vector<int64_t>& lengths,
                               int64_t channels) {
    std::vector<float> out;
    for (int64_t c = 0; c < channels; ++c) {
        for (size_t p = 0; p < parts.size(); ++p) {
            out.insert(out.end(), parts[p].begin() + c * lengths[p], parts[p].begin() + (c + 1) * lengths[p]);
        }
    }
    return out;
}

// Shared body of the one-shot convolution cases; the callback supplies the module. Sizes are read
// from the arrays: output channels and kernel length from dimensions 0 and 2 of the weight, and
// input channels from x, because a depthwise weight does not carry them in its second dimension.
void conv_case(
    const Case& k,
    const std::function<LogicalTensor(ModuleGraph&, const LogicalTensor&, const ConvWeights&, int64_t ci, int64_t co,
                                      int64_t ks, int32_t stride, int32_t pad, int32_t dil)>& build) {
    ModuleGraph g;
    const LogicalTensor x = k.input(g, "x");
    const ConvWeights w{k.input(g, "w"), k.input(g, "b")};
    // The file holds stride, padding and dilation, in the order of the callback's last three
    // parameters.
    const auto p = k.ints("params");
    const LogicalTensor y =
        build(g, x, w, x.shape.dims[1], w.weight.shape.dims[0], w.weight.shape.dims[2], p[0], p[1], p[2]);
    k.write("y", g.compute(y));
}

void conv1d_plain(const Case& k) {
    conv_case(k, [](ModuleGraph& g, const LogicalTensor& x, const ConvWeights& w, int64_t ci, int64_t co, int64_t ks,
                    int32_t s, int32_t p, int32_t d) {
        return Conv1dModule({ci, co, ks, s, p, d}).build(g.ctx(), x, w);
    });
}

void conv1d_depthwise(const Case& k) {
    // The output channel count is left unnamed because a depthwise convolution has as many outputs
    // as inputs, and the configuration takes ci alone.
    conv_case(k, [](ModuleGraph& g, const LogicalTensor& x, const ConvWeights& w, int64_t ci, int64_t, int64_t ks,
                    int32_t s, int32_t p, int32_t d) {
        return DepthwiseConv1dModule({ci, ks, s, p, d}).build(g.ctx(), x, w);
    });
}

void conv1d_streaming(const Case& k) {
    const auto xv = k.floats("x");
    const auto wv = k.floats("w");
    const auto bv = k.floats("b");
    const auto p = k.ints("params");  // stride, dilation, kernel
    const int32_t stride = p[0], dil = p[1];
    const int64_t ks = p[2];
    const NpyArray xa = k.array("x");
    const int64_t ci = xa.shape[1], t = xa.shape[2], co = static_cast<int64_t>(bv.size());
    const StreamingConv1dConfig config(ci, co, ks, stride, dil, true, 0);
    {
        // The whole input in one pass, for comparison with the chunked run below.
        ModuleGraph g;
        const LogicalTensor y = StreamingConv1dModule(config).build(g.ctx(), g.input({1, ci, t}, xv),
                                                                    {g.input({co, ci, ks}, wv), g.input({co}, bv)});
        k.write("y_whole", g.compute(y));
    }
    // Chunks: the first one padded by the module itself, every later one preceded by the last
    // effective_kernel - stride input frames carried over from the chunk before.
    const int64_t carry = (ks - 1) * dil + 1 - stride;
    std::vector<std::vector<float>> outputs;
    std::vector<int64_t> lengths;
    int64_t start = 0;
    for (const int32_t length : k.ints("chunks")) {
        // Each chunk gets its own graph, so the weights are declared again every time. Only the
        // host arrays and the start position last from one chunk to the next.
        ModuleGraph g;
        const ConvWeights w{g.input({co, ci, ks}, wv), g.input({co}, bv)};
        LogicalTensor y;
        if (start == 0) {
            y = StreamingConv1dModule(config).build(g.ctx(), g.input({1, ci, length}, frames(xv, ci, t, 0, length)), w);
        } else {
            // Reads from start - carry, so the first chunk must have at least carry frames.
            const LogicalTensor carried = g.input({1, ci, carry}, frames(xv, ci, t, start - carry, carry));
            const LogicalTensor chunk = g.input({1, ci, length}, frames(xv, ci, t, start, length));
            // Padding is 0 because the carried frames take its place; padding here as well would
            // add outputs at the seam.
            y = Conv1dModule({ci, co, ks, stride, 0, dil})
                    .build(g.ctx(), ConcatModule({2}).build(g.ctx(), carried, chunk), w);
        }
        outputs.push_back(g.compute(y));
        // The output length is taken from the built tensor, and join_frames needs it to find where
        // each channel begins.
        lengths.push_back(y.shape.dims[2]);
        start += length;
    }
    k.write("y_chunked", join_frames(outputs, lengths, co));
}

// Runs every padding through two backend kinds, because the builder can take a different path for
// each. The results go to separate files, such as out_y_cpu_p0.npy and out_y_columns_p0.npy, so
// that each path is compared on its own.
void conv_transpose1d(const Case& k) {
    for (const int32_t pad : {0, 1}) {
        for (const BackendKind backend : {BackendKind::cpu, BackendKind::metal}) {
            ModuleGraph g(backend);
            const LogicalTensor x = k.input(g, "x");
            const ConvWeights w{k.input(g, "w"), k.input(g, "b")};
            // A transposed convolution's weight has its output channels in dimension 1, not in
            // dimension 0 as in conv_case.
            const ConvTranspose1dConfig config(x.shape.dims[1], w.weight.shape.dims[1], w.weight.shape.dims[2],
                                               k.ints("params")[0], pad, 1, true);
            const std::string name =
                std::string(backend == BackendKind::cpu ? "y_cpu_p" : "y_columns_p") + std::to_string(pad);
            k.write(name, g.compute(ConvTranspose1dModule(config).build(g.ctx(), x, w)));
        }
    }
}

void lstm_cell(const Case& k) {
    const NpyArray xs = k.array("xs");
    const int64_t steps = xs.shape[0], b = xs.shape[1], i = xs.shape[2];
    const auto xv = xs.floats();
    ModuleGraph g;
    const LSTMCellWeights w{k.input(g, "w_ih"), k.input(g, "w_hh"), k.input(g, "b_ih"), k.input(g, "b_hh")};
    // weight_hh is [4 * h, h], so its second dimension gives the hidden size directly.
    const int64_t h = w.weight_hh.shape.dims[1];
    const LSTMCellModule cell({i, h});
    LSTMCellState state{k.input(g, "h0"), k.input(g, "c0")};
    // Unrolls the sequence into one graph: the state tensors from one step are the inputs of the
    // next, and nothing is evaluated until the compute call after the loop.
    for (int64_t s = 0; s < steps; ++s) {
        const LogicalTensor x =
            g.input({b, i}, std::vector<float>(xv.begin() + s * b * i, xv.begin() + (s + 1) * b * i));
        // Alternates between the two ways of building a step. Since they pass one state along, an
        // error in either form shows up in the final hidden and cell values.
        if (s % 2 == 0) {
            state = cell.build(g.ctx(), x, state.hidden, state.cell, w);
        } else {
            // The split form: the input projection made outside the recurrent step.
            const LogicalTensor projected = LinearModule({i, 4 * h}).build(g.ctx(), x, {w.weight_ih, w.bias_ih});
            // Still receives the full weights, because the recurrent part of the step needs
            // weight_hh and bias_hh.
            state = cell.build_from_projected(g.ctx(), projected, state.hidden, state.cell, w);
        }
    }
    const auto out = g.compute({state.hidden, state.cell});
    k.write("h", out[0]);
    k.write("c", out[1]);
}

void norms(const Case& k) {
    ModuleGraph g;
    const LogicalTensor x = k.input(g, "x");
    const LogicalTensor w = k.input(g, "w");
    const LogicalTensor b = k.input(g, "b");
    const int64_t hidden = x.shape.last_dim();
    const LogicalTensor layer = build_layer_norm(g.ctx(), {hidden, 1e-5f}, x, {w, b});
    // Same module with the normalising operator replaced by ggml's RMS norm and with use_bias
    // false, which is why the bias slot is empty.
    const LogicalTensor rms =
        NormModule({hidden, 1e-5f, true, false}).build(g.ctx(), x, {w, std::nullopt}, ggml_rms_norm);
    const auto out = g.compute({layer, rms});
    k.write("layer_norm", out[0]);
    k.write("rms_norm", out[1]);
}

// An empty prefix reads q_w, q_b and so on; the transformer stack passes "l0_" or "l1_" to pick a
// layer.
AttentionWeights attention_weights(const Case& k, ModuleGraph& g, const std::string& prefix) {
    return {k.linear(g, prefix + "q"), k.linear(g, prefix + "k"), k.linear(g, prefix + "v"), k.linear(g, prefix + "o")};
}

void attention(const Case& k) {
    const NpyArray xa = k.array("x");
    // The head count is fixed, so the channel count must be divisible by 4.
    const int64_t t = xa.shape[1], c = xa.shape[2], heads = 4, d = c / heads;
    const AttentionConfig config(c, heads);
    {
        ModuleGraph g;
        const LogicalTensor x = k.input(g, "x");
        const AttentionWeights w = attention_weights(k, g, "");
        const LogicalTensor pos = g.input_i32({t}, range(0, static_cast<int32_t>(t)));
        // The last three arguments are the prefix key, the prefix value and the mask. This call
        // leaves all three empty; the next differs only in passing a mask from the folder.
        const auto causal = StreamingSelfAttentionModule::build(config, g.ctx(), x, pos, w, {}, {}, {});
        const auto masked = StreamingSelfAttentionModule::build(config, g.ctx(), x, pos, w, {}, {}, k.input(g, "mask"));
        const auto out = g.compute({causal.output, masked.output});
        k.write("causal", out[0]);
        k.write("masked", out[1]);
    }
    // Batch item 0 in steps through a key/value cache: every step reads the valid steps as a BTHD prefix
    // and writes its new keys and values behind them, then the cache advances.
    const int64_t capacity = 8, step_elems = heads * d;
    // The third field is no_alloc, so this context holds tensor descriptions only, with room for 8
    // of them. The data lives in cache_buffer, allocated below.
    ggml_context_ptr cache_ctx(ggml_init({8 * ggml_tensor_overhead(), nullptr, true}));
    const ModuleBuildContext cctx{cache_ctx.get(), "kv_cache", BackendKind::cpu};
    ggml_backend_ptr cache_backend(ggml_backend_cpu_init());
    std::vector<LogicalTensor> keys = {new_logical_tensor(cctx, GGML_TYPE_F32, {capacity, step_elems})};
    std::vector<LogicalTensor> values = {new_logical_tensor(cctx, GGML_TYPE_F32, {capacity, step_elems})};
    // Has to follow the creation of both tensors, since it allocates storage for what the context
    // contains at that moment. The context, backend and buffer must outlive the cache and the step
    // graphs that point into it.
    ggml_backend_buffer_ptr cache_buffer(ggml_backend_alloc_ctx_tensors(cache_ctx.get(), cache_backend.get()));
    TransformerKVCache cache(capacity, step_elems, keys, values);
    cache.import_state({0, {TransformerKVCacheLayerState{}}});  // zero the tensors

    const auto xv = xa.floats();
    std::vector<float> outputs;
    // Each step has its own graph while the cache tensors persist between them. The steps together
    // must fit the capacity of 8.
    for (const int32_t steps : k.ints("steps")) {
        ModuleGraph g;
        const int64_t p = cache.valid_steps();
        // Shows count cached steps, beginning at from, as [1, count, heads, d] without copying.
        // ggml lists the innermost dimension first, hence d, heads, count, 1. With d = 8 a step is
        // 32 floats, so from = 2 starts 64 floats, or 256 bytes, into the tensor.
        const auto view = [&](const LogicalTensor& cached, int64_t from, int64_t count) {
            ggml_tensor* v = ggml_view_4d(g.ctx().ggml, cached.tensor, d, heads, count, 1, d * sizeof(float),
                                          step_elems * sizeof(float), count * step_elems * sizeof(float),
                                          from * step_elems * sizeof(float));
            return wrap_logical_tensor(v, TensorShape{1, count, heads, d}, GGML_TYPE_F32);
        };
        std::optional<LogicalTensor> prefix_key, prefix_value;
        // On the first step the cache is empty, and the prefix stays absent instead of becoming a
        // view of zero steps.
        if (p > 0) {
            prefix_key = view(cache.key_cache(0), 0, p);
            prefix_value = view(cache.value_cache(0), 0, p);
        }
        // The offset counts from the front of the array, so this stays within batch item 0 as long
        // as the steps do not exceed t.
        const LogicalTensor x =
            g.input({1, steps, c}, std::vector<float>(xv.begin() + p * c, xv.begin() + (p + steps) * c));
        // Positions continue from the cache's offset; restarting at 0 would give later steps the
        // wrong positions.
        const LogicalTensor pos = g.input_i32({steps}, range(static_cast<int32_t>(cache.offset()), steps));
        const auto step = StreamingSelfAttentionModule::build(config, g.ctx(), x, pos, attention_weights(k, g, ""),
                                                              prefix_key, prefix_value, {});
        // The copy targets steps p to p + steps, behind the prefix 0 to p that attention reads, so
        // reading and writing do not overlap whatever order the nodes run in.
        const LogicalTensor write_k =
            wrap_logical_tensor(ggml_cpy(g.ctx().ggml, step.key.tensor, view(cache.key_cache(0), p, steps).tensor),
                                step.key.shape, GGML_TYPE_F32);
        const LogicalTensor write_v =
            wrap_logical_tensor(ggml_cpy(g.ctx().ggml, step.value.tensor, view(cache.value_cache(0), p, steps).tensor),
                                step.value.shape, GGML_TYPE_F32);
        // The two copies are requested as outputs because no other node depends on them; left out,
        // they would not be part of the computed graph and the cache would stay unwritten.
        const auto out = g.compute({step.output, write_k, write_v});
        outputs.insert(outputs.end(), out[0].begin(), out[0].end());
        // Must follow the compute call: it makes the new steps count as valid, and the next round
        // takes both its prefix length and its write position from that count.
        cache.advance(steps);
    }
    k.write("cached", outputs);
    const TransformerKVCacheState state = cache.export_state();
    k.write("cache_keys", state.layers[0].keys);
    k.write("cache_values", state.layers[0].values);
}

void feed_forward(const Case& k) {
    ModuleGraph g;
    const LogicalTensor x = k.input(g, "x");
    const FeedForwardWeights w{{k.input(g, "w1"), k.input(g, "b1")}, {k.input(g, "w2"), k.input(g, "b2")}};
    // The first projection maps c to f and weights are [out, in], so the inner width is the row
    // count of linear1's weight.
    const int64_t c = x.shape.last_dim(), f = w.linear1.weight.shape.dims[0];
    k.write("y", g.compute(FeedForwardModule::build({c, f}, g.ctx(), x, w)));
}

StreamingTransformerStackWeights stack_weights(const Case& k, ModuleGraph& g, int layers) {
    StreamingTransformerStackWeights stack;
    for (int l = 0; l < layers; ++l) {
        const std::string p = "l" + std::to_string(l) + "_";
        StreamingTransformerEncoderBlockWeights w;
        w.norm1 = {k.input(g, p + "n1_w"), k.input(g, p + "n1_b")};
        w.self_attn = attention_weights(k, g, p);
        w.norm2 = {k.input(g, p + "n2_w"), k.input(g, p + "n2_b")};
        w.feed_forward = {k.linear(g, p + "f1"), k.linear(g, p + "f2")};
        // Only the first layer has layer scales, so one stack covers a block with them and a block
        // without.
        if (l == 0) {
            w.layer_scale_1 = k.input(g, p + "ls1");
            w.layer_scale_2 = k.input(g, p + "ls2");
        }
        stack.push_back(w);
    }
    return stack;
}

void streaming_transformer(const Case& k) {
    const NpyArray xa = k.array("x");
    const int64_t t = xa.shape[1], c = xa.shape[2], heads = 4, d = c / heads, f = 32;
    const StreamingTransformerStackConfig config(c, heads, f, 2);
    {
        ModuleGraph g;
        // The last two arguments are the state and the mask, both absent here: the whole sequence
        // is processed without a prefix.
        const auto out = StreamingTransformerStackModule::build(config, g.ctx(), k.input(g, "x"),
                                                                g.input_i32({t}, range(0, static_cast<int32_t>(t))),
                                                                stack_weights(k, g, 2), std::nullopt, std::nullopt);
        k.write("whole", g.compute(out.output));
    }
    // Chunks in separate graphs; each layer's keys and values come back to the host and go into the
    // next chunk's graph as its prefix.
    const auto xv = xa.floats();
    std::vector<std::vector<float>> prefix_keys(2), prefix_values(2);
    std::vector<float> outputs;
    int64_t start = 0;
    for (const int32_t length : k.ints("chunks")) {
        ModuleGraph g;
        StreamingTransformerStackState state;
        // On the first chunk the state stays disengaged. Later it holds one key/value pair per
        // layer, each covering the start positions already processed.
        if (start > 0) {
            state.emplace();
            for (int l = 0; l < 2; ++l) {
                state->push_back(
                    {g.input({1, start, heads, d}, prefix_keys[l]), g.input({1, start, heads, d}, prefix_values[l])});
            }
        }
        const LogicalTensor x =
            g.input({1, length, c}, std::vector<float>(xv.begin() + start * c, xv.begin() + (start + length) * c));
        // Positions begin at start, so a frame has the same position here as in the whole run.
        const auto out = StreamingTransformerStackModule::build(
            config, g.ctx(), x, g.input_i32({length}, range(static_cast<int32_t>(start), length)),
            stack_weights(k, g, 2), state, std::nullopt);
        // The output comes first, then key and value for each layer, which is where the indices 1
        // + 2 * l and 2 + 2 * l below come from.
        const auto values =
            g.compute({out.output, *out.layers[0].key, *out.layers[0].value, *out.layers[1].key, *out.layers[1].value});
        outputs.insert(outputs.end(), values[0].begin(), values[0].end());
        for (int l = 0; l < 2; ++l) {
            // BTHD with batch 1: positions are outermost, so appending keeps step order.
            prefix_keys[l].insert(prefix_keys[l].end(), values[1 + 2 * l].begin(), values[1 + 2 * l].end());
            prefix_values[l].insert(prefix_values[l].end(), values[2 + 2 * l].begin(), values[2 + 2 * l].end());
        }
        // Advances after the prefixes have grown, so start always equals the number of positions
        // they hold.
        start += length;
    }
    k.write("chunked", outputs);

    ModuleGraph g;
    const LogicalTensor xb = k.input(g, "xb");
    StreamingProjectedTransformerWeights w{k.linear(g, "in"), stack_weights(k, g, 2), k.linear(g, "out")};
    // xb is laid out as [batch, channels, frames], so its channel count is dimension 1. Its frame
    // count has to equal the t of x, because the positions below are made from t.
    const StreamingProjectedTransformerConfig projected(xb.shape.dims[1], w.output_proj->weight.shape.dims[0], c, heads,
                                                        f, 2);
    const auto out = StreamingProjectedTransformerModule::build(projected, g.ctx(), xb,
                                                                g.input_i32({t}, range(0, static_cast<int32_t>(t))), w,
                                                                std::nullopt, k.input(g, "mask"));
    // The output may be a reordered view, so it is materialized to be written in logical order.
    k.write("projected", g.compute(materialize_logical_tensor(g.ctx(), out.output)));
}

TimestepEmbeddingWeights timestep_weights(const Case& k, ModuleGraph& g, const std::string& p) {
    return {k.input(g, p + "freqs"), k.linear(g, p + "l1"), k.linear(g, p + "l2"), k.input(g, p + "alpha")};
}

void timestep_embedding(const Case& k) {
    ModuleGraph g;
    const TimestepEmbeddingWeights w = timestep_weights(k, g, "");
    // Each frequency accounts for two embedding values, so the embedding size is twice the length
    // of freqs.
    const TimestepEmbeddingConfig config(2 * w.freqs.shape.dims[0], w.linear2.weight.shape.dims[0], 1e-5f);
    k.write("y", g.compute(TimestepEmbeddingModule::build(config, g.ctx(), k.input(g, "t"), w)));
}

void flow_mlp(const Case& k) {
    ModuleGraph g;
    TimedConditionedFlowMLPWeights w;
    // One embedder for each of the two time inputs, s and t, with separate weights under t0_ and
    // t1_.
    w.time_embed = {timestep_weights(k, g, "t0_"), timestep_weights(k, g, "t1_")};
    w.input_proj = k.linear(g, "in");
    // Reads cond_w and cond_b, which do not clash with the conditioning input itself, stored as
    // plain cond.
    w.cond_embed = k.linear(g, "cond");
    for (int i = 0; i < 2; ++i) {
        const std::string p = "r" + std::to_string(i) + "_";
        w.res_blocks.push_back({{k.input(g, p + "ln_w"), k.input(g, p + "ln_b")},
                                k.linear(g, p + "ada"),
                                k.linear(g, p + "l1"),
                                k.linear(g, p + "l2")});
    }
    w.final_layer = {k.linear(g, "final_ada"), k.linear(g, "final")};
    const LogicalTensor cond = k.input(g, "cond"), noisy = k.input(g, "noisy");
    // The sizes are derived from the arrays: the channels from the last dimensions of noisy and
    // cond, the hidden width from the rows of input_proj, and the output width from the rows of
    // the final projection. The 2 must agree with the number of blocks loaded above.
    const TimedConditionedFlowMLPConfig config(noisy.shape.last_dim(), w.input_proj.weight.shape.dims[0],
                                               cond.shape.last_dim(), w.final_layer.linear.weight.shape.dims[0], 2,
                                               1e-6f);
    k.write("y", g.compute(TimedConditionedFlowMLPModule::build(config, g.ctx(), cond, k.input(g, "s"), k.input(g, "t"),
                                                                noisy, w)));
}

}  // namespace
}  // namespace engine::modules::test

// Exits with 0 on success, 1 when a case throws a std::exception, and 2 when the arguments are
// unusable, so a calling script can tell a failing case from a wrong call.
int main(int argc, char** argv) {
    using namespace engine::modules::test;
    // Several names lead to conv1d_plain, since those cases differ only in the arrays and params
    // found in their folder.
    const std::map<std::string, void (*)(const Case&)> cases = {
        {"conv1d_plain", conv1d_plain},
        {"conv1d_strided", conv1d_plain},
        {"conv1d_dilated", conv1d_plain},
        {"conv1d_batch", conv1d_plain},
        {"conv1d_depthwise", conv1d_depthwise},
        {"conv1d_streaming", conv1d_streaming},
        {"conv_transpose1d", conv_transpose1d},
        {"lstm_cell", lstm_cell},
        {"norms", norms},
        {"attention", attention},
        {"feed_forward", feed_forward},
        {"streaming_transformer", streaming_transformer},
        {"timestep_embedding", timestep_embedding},
        {"flow_mlp", flow_mlp},
    };
    // The count is tested first, so argv[1] is read only when it exists, and the lookup makes the
    // later at() certain to find its entry.
    if (argc != 3 || cases.count(argv[1]) == 0) {
        std::fprintf(stderr, "usage: module_parity_probe <case> <folder>\n");
        return 2;
    }
    try {
        cases.at(argv[1])(Case(argv[2]));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", argv[1], error.what());
        return 1;
    }
    return 0;
}
