// The Mimi decoder's product-bearing layers one node at a time, at the shapes full decoding on the CPU runs
// them (tail chunks of 90 transformer frames, stage-2 sub-chunks of 900, transformer blocks of 250
// frames): every direct convolution of the tail and the transformer's matrix products, each in its own
// one-node graph on ggml's CPU backend with exactly the threads asked (a pool of sleeping workers, as a
// session has, but no worker rule), so that a kernel's rate and its scaling over threads are seen apart
// from the machine's load. The peer is the
// FMA bound of the measured clock: two 256-bit FMA pipes at the avx2 level (MELLORIN_CPU_LEVEL=avx2),
// one 512-bit FMA a cycle on two pipes at the avx512 level. Prints, per layer and thread count, the
// best and median ms, GFLOP/s per thread from the best run and its share of the bound; then the layers'
// time per 10 s decode, counted as many times as one decode runs each node.
//
//   mimi_layers_bench [--threads "1 2 4"] [--warmup 3] [--runs 15]
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpp.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "ggml-ext/added_ops.h"
#include "ggml-ext/conv_1d_direct.h"
#include "ggml-ext/cpu_kernels.h"
#include "ggml-ext/f32_mul_mat.h"

namespace {

namespace ext = engine::ggml_ext;

// product: the packed F32 product (F32_MUL_MAT) the projection module chooses on the CPU; ggml_product:
// ggml's own F32 product of the same shapes, its peer.
enum class LayerKind { conv, transposed, product, ggml_product };

struct Layer {
    const char* name;
    LayerKind kind;
    int64_t in_channels;   // product: the shared inner length
    int64_t out_channels;  // product: the weight's rows
    int64_t taps;          // 1 for a product
    int stride;            // transposed only
    int64_t frames;        // input frames; product: columns
    int64_t per_decode;    // nodes of this layer in one 10 s decode
};

// 10 s = 2000 transformer frames: 22 tail chunks of 90 (the last one shorter, counted whole), 66 stage-2
// sub-chunks of 900, 8 transformer blocks of 250 with 2 layers of 4 attention projections and 2 products
// of the feed-forward each. Peers count for no decode.
constexpr Layer kLayers[] = {
    {"input conv 512->512 k7", LayerKind::conv, 512, 512, 7, 1, 90, 22},
    {"stage0 convtr 512->256 k12 s6", LayerKind::transposed, 512, 256, 12, 6, 90, 22},
    {"res0 conv 256->128 k3", LayerKind::conv, 256, 128, 3, 1, 540, 22},
    {"res0 conv 128->256 k1", LayerKind::conv, 128, 256, 1, 1, 540, 22},
    {"stage1 convtr 256->128 k10 s5", LayerKind::transposed, 256, 128, 10, 5, 540, 22},
    {"res1 conv 128->64 k3", LayerKind::conv, 128, 64, 3, 1, 2700, 22},
    {"res1 conv 64->128 k1", LayerKind::conv, 64, 128, 1, 1, 2700, 22},
    {"stage2 convtr 128->64 k8 s4", LayerKind::transposed, 128, 64, 8, 4, 900, 66},
    {"res2 conv 64->32 k3", LayerKind::conv, 64, 32, 3, 1, 3600, 66},
    {"res2 conv 32->64 k1", LayerKind::conv, 32, 64, 1, 1, 3600, 66},
    {"output conv 64->1 k3", LayerKind::conv, 64, 1, 3, 1, 3600, 66},
    {"attention projection 512x512", LayerKind::product, 512, 512, 1, 1, 250, 64},
    {"  the same, ggml's product", LayerKind::ggml_product, 512, 512, 1, 1, 250, 0},
    {"feed-forward up 512->2048", LayerKind::product, 512, 2048, 1, 1, 250, 16},
    {"  the same, ggml's product", LayerKind::ggml_product, 512, 2048, 1, 1, 250, 0},
    {"feed-forward down 2048->512", LayerKind::product, 2048, 512, 1, 1, 250, 16},
    {"  the same, ggml's product", LayerKind::ggml_product, 2048, 512, 1, 1, 250, 0},
};

// Cycles per second of this core: a chain of dependent integer adds retires one a cycle.
double measured_clock_hz() {
    constexpr int64_t kIterations = 50'000'000;
    double best_s = 1e9;
    for (int attempt = 0; attempt < 5; ++attempt) {
        uint64_t x = 0;
        const auto start = std::chrono::steady_clock::now();
        for (int64_t i = 0; i < kIterations; ++i) {
            asm volatile("add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0" : "+r"(x));
        }
        best_s = std::min(best_s, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return 4.0 * static_cast<double>(kIterations) / best_s;
}

struct Timing {
    double best_ms;
    double median_ms;
    double flops;
};

// One layer's node alone, allocated once and computed warmup + runs times on `threads` threads.
Timing time_layer(const Layer& layer, int threads, int warmup, int runs) {
    ggml_context_ptr ctx(ggml_init({16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true}));
    const bool product = layer.kind == LayerKind::product || layer.kind == LayerKind::ggml_product;
    // Packed kernels and matrices share one layout: 16 output rows per group, a 1x1 kernel for a matrix.
    ggml_tensor* weight =
        layer.kind == LayerKind::ggml_product
            ? ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, layer.in_channels, layer.out_channels)
            : ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, ext::kDirectConvGroupLanes * layer.in_channels * layer.taps,
                                 ext::direct_conv_groups(layer.out_channels));
    ggml_tensor* input = product ? ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, layer.in_channels, layer.frames)
                                 : ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, layer.frames, layer.in_channels);
    ggml_tensor* bias = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, layer.out_channels);
    ggml_tensor* extra = nullptr;
    ggml_tensor* out = nullptr;
    switch (layer.kind) {
        case LayerKind::conv:
            if (layer.taps > 1) {
                extra = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, layer.taps - 1, layer.in_channels);
            }
            out = ext::ggml_conv_1d_direct(ctx.get(), weight, layer.out_channels, layer.taps, input, extra, bias, 1, 0,
                                           1);
            break;
        case LayerKind::transposed:
            extra = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, layer.taps - layer.stride, layer.out_channels);
            out = ext::ggml_conv_transpose_1d_direct_stream(ctx.get(), weight, layer.out_channels, layer.taps, input,
                                                            extra, bias, layer.stride);
            break;
        case LayerKind::product:
            out = ext::ggml_f32_mul_mat(ctx.get(), weight, layer.out_channels, input, bias);
            break;
        case LayerKind::ggml_product:
            out = ggml_add(ctx.get(), ggml_mul_mat(ctx.get(), weight, input), bias);
            break;
    }
    ggml_cgraph* graph = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(graph, out);
    ggml_backend_ptr backend(ggml_backend_cpu_init());
    ggml_backend_buffer_ptr buffer(ggml_backend_alloc_ctx_tensors(ctx.get(), backend.get()));
    if (!buffer) {
        throw std::runtime_error("buffer allocation failed");
    }
    uint32_t seed = 1;
    for (ggml_tensor* t : {weight, input, bias, extra}) {
        if (t != nullptr) {
            const std::vector<float> values =
                mellorin::bench::random_values(static_cast<size_t>(ggml_nelements(t)), seed++);
            ggml_backend_tensor_set(t, values.data(), 0, ggml_nbytes(t));
        }
    }
    // Workers that sleep between graphs, as a session's pool (compute_backend.cpp).
    ggml_threadpool_params params = ggml_threadpool_params_default(threads);
    params.poll = 0;
    params.strict_cpu = false;
    const std::unique_ptr<ggml_threadpool, void (*)(ggml_threadpool*)> pool(ggml_threadpool_new(&params),
                                                                            ggml_threadpool_free);
    ggml_backend_cpu_set_n_threads(backend.get(), threads);
    ggml_backend_cpu_set_threadpool(backend.get(), pool.get());
    const std::vector<double> times_ms = mellorin::bench::sorted_times_ms(warmup, runs, [&] {
        if (ggml_backend_graph_compute(backend.get(), graph) != GGML_STATUS_SUCCESS) {
            throw std::runtime_error("graph compute failed");
        }
    });
    const double flops = product ? 2.0 * static_cast<double>(layer.in_channels * layer.out_channels * layer.frames)
                                 : ext::conv_1d_direct_flops(out);
    return {times_ms.front(), times_ms[times_ms.size() / 2], flops};
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> args{{"--threads", "1 2 4"}, {"--warmup", "3"}, {"--runs", "15"}};
    for (int i = 1; i + 1 < argc; i += 2) {
        args[argv[i]] = argv[i + 1];
    }
    try {
        std::vector<int> thread_counts;
        std::istringstream counts(args.at("--threads"));
        for (int t = 0; counts >> t;) {
            thread_counts.push_back(std::max(1, t));
        }
        const int warmup = std::stoi(args.at("--warmup"));
        const int runs = std::max(1, std::stoi(args.at("--runs")));
        const engine::ggml_ext::CpuLevel level = ext::added_op_level(ext::AddedOp::direct_conv_1d);
        const double clock_hz = measured_clock_hz();
        // Two FMA pipes of 8 float lanes, each lane a multiply-add (two operations) a cycle.
        const double bound = 2.0 * 2.0 * 8.0 * clock_hz / 1e9;
        std::printf("mimi_layers_bench: %s, level %s, clock %.2f GHz, FMA bound %.1f GFLOP/s per thread\n",
                    mellorin::bench::machine_description().c_str(), engine::ggml_ext::cpu_level_name(level),
                    clock_hz / 1e9, bound);
        std::printf("warm-up %d runs, best and median of %d runs\n", warmup, runs);
        std::printf(
            "| layer | threads | best ms | median ms | GFLOP/s per thread | of bound |\n|---|---|---|---|---|---|\n");
        std::map<int, double> decode_ms;
        for (const Layer& layer : kLayers) {
            for (const int threads : thread_counts) {
                const Timing t = time_layer(layer, threads, warmup, runs);
                const double rate = t.flops / (t.best_ms * 1e6) / threads;
                std::printf("| %s | %d | %.3f | %.3f | %.1f | %.0f%% |\n", layer.name, threads, t.best_ms, t.median_ms,
                            rate, 100.0 * rate / bound);
                decode_ms[threads] += t.median_ms * static_cast<double>(layer.per_decode);
            }
        }
        for (const int threads : thread_counts) {
            std::printf("these layers per 10 s decode, %d thread%s: %.1f ms (medians)\n", threads,
                        threads == 1 ? "" : "s", decode_ms[threads]);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "mimi_layers_bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
