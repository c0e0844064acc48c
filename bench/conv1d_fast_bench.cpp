// Times the fast 1-D convolution (IM2COL_FAST_1D column expansion plus one matrix product) at a
// realistic size, 512 channels in and out, kernel 11, 1000 frames, padding 5, on 1 and 8 threads, and
// in the same run its peers on the same data: the direct convolution over a packed kernel
// (DIRECT_CONV_1D), ggml's own column expansion (IM2COL) with the same product in the same precision,
// ggml_conv_1d (half-precision columns) for the f16 weights, and torch conv1d (conv1d_torch.py). Each
// line gives the median over the timed runs after the warm-up and the ratio peer / fast (above 1: the
// fast path is quicker).
//
//   conv1d_fast_bench [--warmup N] [--runs N]
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpp.h>
#include <ggml-cpu.h>
#include <ggml.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "ggml-ext/conv_1d_direct.h"
#include "ggml-ext/conv_1d_fast.h"

namespace {

constexpr int64_t kChannels = 512;
constexpr int64_t kKernel = 11;
constexpr int64_t kFrames = 1000;
// Half the odd kernel on both sides keeps the length at stride 1: 1000 + 2 * 5 - 11 + 1 = 1000
// output frames.
constexpr int kPadding = kKernel / 2;

using mellorin::bench::random_values;

// The first four paths compute the whole convolution; the last two stop after the column
// expansion, so that this step can be compared on its own.
enum class Path { fast, direct, ggml_im2col, ggml_conv_1d, fast_columns, ggml_columns };

const char* path_name(Path path) {
    switch (path) {
        case Path::fast:
            return "fast conv (IM2COL_FAST_1D + mul_mat)";
        case Path::direct:
            return "direct conv (DIRECT_CONV_1D, packed)";
        case Path::ggml_im2col:
            return "ggml IM2COL + mul_mat";
        case Path::ggml_conv_1d:
            return "ggml_conv_1d (f16 columns)";
        case Path::fast_columns:
            return "IM2COL_FAST_1D alone";
        case Path::ggml_columns:
            return "ggml IM2COL alone";
    }
    // Reached only for a value outside the enumerators; the switch has no default, so a compiler
    // can warn when a new path lacks a name.
    return "?";
}

// One graph of one path, allocated once and computed `warmup + runs` times; returns the median in ms.
double time_path(Path path, ggml_type weight_type, int threads, int warmup, int runs) {
    // The last argument turns data allocation off: the context holds only the descriptions of up
    // to 32 tensors and one graph, and the data goes into the backend buffer below. A path that
    // needs more tensors needs a larger number here.
    ggml_context_ptr ctx(ggml_init({32 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true}));
    // The direct path takes its weights already packed, as one row per group of output channels,
    // while the others take the plain layout of 11 taps by 512 inputs by 512 outputs.
    ggml_tensor* kernel =
        path == Path::direct
            ? ggml_new_tensor_2d(ctx.get(), weight_type, engine::ggml_ext::kDirectConvGroupLanes * kChannels * kKernel,
                                 engine::ggml_ext::direct_conv_groups(kChannels))
            : ggml_new_tensor_3d(ctx.get(), weight_type, kKernel, kChannels, kChannels);
    ggml_tensor* input = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, kFrames, kChannels, 1);
    ggml_tensor* out = nullptr;
    switch (path) {
        case Path::fast:
            out = engine::ggml_ext::ggml_conv_1d_fast(ctx.get(), kernel, input, 1, kPadding, 1);
            break;
        case Path::direct:
            out = engine::ggml_ext::ggml_conv_1d_direct(ctx.get(), kernel, kChannels, kKernel,
                                                        ggml_reshape_2d(ctx.get(), input, kFrames, kChannels), nullptr,
                                                        nullptr, 1, kPadding, 1);
            break;
        case Path::ggml_im2col: {
            // With the 2-D flag false, the zeros are the unused stride, padding and dilation of
            // the second dimension. Passing weight_type keeps the columns in the weights'
            // precision.
            ggml_tensor* columns = ggml_im2col(ctx.get(), kernel, input, 1, 0, kPadding, 0, 1, 0, false, weight_type);
            // Both sides are flattened to rows of 11 * 512 = 5632 values, one row per frame and
            // one per output channel. With the columns as first operand the product comes out as
            // 1000 frames by 512 channels.
            out = ggml_mul_mat(ctx.get(), ggml_reshape_2d(ctx.get(), columns, columns->ne[0], columns->ne[1]),
                               ggml_reshape_2d(ctx.get(), kernel, kKernel * kChannels, kChannels));
            break;
        }
        case Path::ggml_conv_1d:
            out = ggml_conv_1d(ctx.get(), kernel, input, 1, kPadding, 1);
            break;
        case Path::fast_columns:
            // No product follows, so the graph's result is the expanded columns themselves.
            out = engine::ggml_ext::ggml_im2col_fast_1d(ctx.get(), kernel, input, 1, kPadding, 1);
            break;
        case Path::ggml_columns:
            out = ggml_im2col(ctx.get(), kernel, input, 1, 0, kPadding, 0, 1, 0, false, weight_type);
            break;
    }
    ggml_cgraph* graph = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(graph, out);
    ggml_backend_ptr backend(ggml_backend_cpu_init());
    // This allocates every tensor the context holds at this point, intermediate results included,
    // so the graph must be complete before it and the data can be set only after it.
    ggml_backend_buffer_ptr buffer(ggml_backend_alloc_ctx_tensors(ctx.get(), backend.get()));
    if (!buffer) throw std::runtime_error("buffer allocation failed");

    // The fixed seeds, 1 for the weights and 2 for the input, give every path and thread count the
    // same data.
    auto w = random_values(static_cast<size_t>(kKernel * kChannels * kChannels), 1);
    if (path == Path::direct) {
        // The size comes from the kernel tensor, whose shape follows the group layout, and not
        // from the count of plain weights.
        std::vector<float> packed(static_cast<size_t>(ggml_nelements(kernel)));
        engine::ggml_ext::pack_direct_conv_kernel(w.data(), GGML_TYPE_F32,
                                                  engine::ggml_ext::ConvKernelOrder::out_in_taps, kChannels, kChannels,
                                                  kKernel, packed.data());
        // Packing is done in f32 and replaces the plain weights, so the conversion below handles
        // both layouts alike, and the sizes match the kernel tensor.
        w = std::move(packed);
    }
    if (weight_type == GGML_TYPE_F16) {
        std::vector<ggml_fp16_t> half(w.size());
        ggml_fp32_to_fp16_row(w.data(), half.data(), static_cast<int64_t>(w.size()));
        ggml_backend_tensor_set(kernel, half.data(), 0, ggml_nbytes(kernel));
    } else {
        ggml_backend_tensor_set(kernel, w.data(), 0, ggml_nbytes(kernel));
    }
    const auto x = random_values(static_cast<size_t>(ggml_nelements(input)), 2);
    ggml_backend_tensor_set(input, x.data(), 0, ggml_nbytes(input));
    // The thread count belongs to the backend and must be set before the first computation,
    // warm-up included.
    ggml_backend_cpu_set_n_threads(backend.get(), threads);

    // Building, packing and filling are done by now, so only the graph computation is timed. A
    // failure thrown here passes through sorted_times_ms and ends in main's handler.
    const std::vector<double> times_ms = mellorin::bench::sorted_times_ms(warmup, runs, [&] {
        if (ggml_backend_graph_compute(backend.get(), graph) != GGML_STATUS_SUCCESS) {
            throw std::runtime_error("graph compute failed");
        }
    });
    // The times come back sorted, so with 21 runs index 10 is the median.
    return times_ms[times_ms.size() / 2];
}

// The torch peer's median in ms (its last output line is "median_ms=<value>").
double time_torch(int threads, int warmup, int runs) {
    // The interpreter and the script are macros fixed at compile time. Size, thread count and run
    // counts are handed over so that the peer measures the same work.
    const std::string command = std::string(MELLORIN_PYTHON) + " " + MELLORIN_CONV1D_PEER + " --channels " +
                                std::to_string(kChannels) + " --kernel " + std::to_string(kKernel) + " --frames " +
                                std::to_string(kFrames) + " --threads " + std::to_string(threads) + " --warmup " +
                                std::to_string(warmup) + " --runs " + std::to_string(runs);
    // pclose runs on every way out, the throws included. popen gives null only when the command
    // could not be launched; a script that fails later shows up as a missing marker instead.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) throw std::runtime_error("cannot start the torch peer");
    std::string output;
    // A line longer than 255 characters arrives in pieces, which the appending joins again.
    std::array<char, 256> chunk{};
    while (fgets(chunk.data(), chunk.size(), pipe.get()) != nullptr) output += chunk.data();
    // The last occurrence counts, so earlier output may hold the same text.
    const size_t marker = output.rfind("median_ms=");
    if (marker == std::string::npos) throw std::runtime_error("the torch peer printed no median: " + output);
    // "median_ms=" has 10 characters, and stod stops at the line's end: "median_ms=4.25" gives
    // 4.25.
    return std::stod(output.substr(marker + 10));
}

}  // namespace

int main(int argc, char** argv) {
    int warmup = 3;
    int runs = 21;
    // Arguments are read as pairs of flag and value: an unknown pair is passed over, and so is a
    // last flag without a value.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--warmup")
            warmup = std::atoi(argv[i + 1]);
        else if (flag == "--runs")
            runs = std::atoi(argv[i + 1]);
    }
    try {
        std::printf("conv1d_fast_bench: %s\n", mellorin::bench::machine_description().c_str());
        std::printf("size: batch 1, %lld -> %lld channels, kernel %lld, %lld frames, padding %d, stride 1\n",
                    static_cast<long long>(kChannels), static_cast<long long>(kChannels),
                    static_cast<long long>(kKernel), static_cast<long long>(kFrames), kPadding);
        std::printf("warm-up %d runs, median of %d runs\n", warmup, runs);
        for (const int threads : {1, 8}) {
            std::printf("\n%d thread%s\n", threads, threads == 1 ? "" : "s");
            // All paths of one precision are timed before any line is printed, since the fast
            // path's median is the divisor of the peers' ratios: 12 ms against 8 ms prints 1.50.
            const double fast_f32 = time_path(Path::fast, GGML_TYPE_F32, threads, warmup, runs);
            const double im2col_f32 = time_path(Path::ggml_im2col, GGML_TYPE_F32, threads, warmup, runs);
            const double direct_f32 = time_path(Path::direct, GGML_TYPE_F32, threads, warmup, runs);
            const double torch_f32 = time_torch(threads, warmup, runs);
            std::printf("  f32 weights: %-40s median %8.3f ms\n", path_name(Path::fast), fast_f32);
            std::printf("  f32 weights: %-40s median %8.3f ms  ratio to fast %.2f\n", path_name(Path::direct),
                        direct_f32, direct_f32 / fast_f32);
            std::printf("  f32 weights: %-40s median %8.3f ms  ratio to fast %.2f\n", path_name(Path::ggml_im2col),
                        im2col_f32, im2col_f32 / fast_f32);
            std::printf("  f32 weights: %-40s median %8.3f ms  ratio to fast %.2f\n", "torch conv1d", torch_f32,
                        torch_f32 / fast_f32);
            // The half-precision round has its own fast median as divisor, so ratios compare paths
            // of equal weight type. The torch peer takes part only in the f32 round.
            const double fast_f16 = time_path(Path::fast, GGML_TYPE_F16, threads, warmup, runs);
            const double conv_f16 = time_path(Path::ggml_conv_1d, GGML_TYPE_F16, threads, warmup, runs);
            const double direct_f16 = time_path(Path::direct, GGML_TYPE_F16, threads, warmup, runs);
            std::printf("  f16 weights: %-40s median %8.3f ms\n", path_name(Path::fast), fast_f16);
            std::printf("  f16 weights: %-40s median %8.3f ms  ratio to fast %.2f\n", path_name(Path::direct),
                        direct_f16, direct_f16 / fast_f16);
            std::printf("  f16 weights: %-40s median %8.3f ms  ratio to fast %.2f\n", path_name(Path::ggml_conv_1d),
                        conv_f16, conv_f16 / fast_f16);
            // The expansion alone is timed in both precisions, which shows how much of a
            // difference above comes from the columns and how much from the product.
            for (const ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
                const double fast_cols = time_path(Path::fast_columns, type, threads, warmup, runs);
                const double ggml_cols = time_path(Path::ggml_columns, type, threads, warmup, runs);
                std::printf("  %s columns: %-40s median %8.3f ms\n", ggml_type_name(type),
                            path_name(Path::fast_columns), fast_cols);
                std::printf("  %s columns: %-40s median %8.3f ms  ratio to fast %.2f\n", ggml_type_name(type),
                            path_name(Path::ggml_columns), ggml_cols, ggml_cols / fast_cols);
            }
        }
    } catch (const std::exception& error) {
        // A failure in any path, the torch peer included, ends the whole run here with exit code
        // 1; lines printed before it stay valid.
        std::fprintf(stderr, "conv1d_fast_bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
