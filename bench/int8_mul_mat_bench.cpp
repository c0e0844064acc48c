// Times INT8_MUL_MAT alone (the product node over activations quantized beforehand, and the quantization
// node on its own) on SenseVoice's linear layers at the positions of a 10 s recording and of a 30 s chunk,
// and on a PocketTTS FlowLM prompt's and step's linear layers (a column per prompt token, and one column:
// a matrix times a vector), for each level of the product this CPU runs, at each thread count. In the same
// run, the levels and the peer taking turns run by run, it times ggml's own q8_0 mul_mat on the same
// weights and inputs (which converts the activations itself, so it is compared with quantization plus
// product).
//
// Each line gives the medians, the multiply-add rate per thread and its share of the level's multiply-port
// bound: MACs per cycle (an assumption about the core, printed per level) times the clock measured in
// this process with a chain of dependent additions on as many threads as the line uses (no performance
// counters needed). The matrix-vector line gives the weight bytes streamed per second instead of a share
// of the bound, since it waits on memory, and their share of what a plain read of as many bytes on as
// many threads streams. ggml's own kernels are those of the ggml build linked in (the header line says
// whether it has AVX-512): build against an AVX2-only ggml to compare the AVX2 level with what an AVX2
// machine runs.
//
//   int8_mul_mat_bench [--levels avx512,avx_vnni,avx2] [--threads "1 2 4"] [--warmup N] [--runs N]
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpp.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_levels.h"
#include "bench_support.h"
#include "ggml-ext/cpu_kernels.h"
#include "ggml-ext/int8_mul_mat.h"
#include "models/sense_asr/sense_asr_constants.h"

namespace ext = engine::ggml_ext;
namespace sense = engine::community_models::sense_asr;

namespace {

// Positions of one SenseVoice chunk: the 4 query positions and the LFR frames (one per 6 feature frames of
// 10 ms, 25 ms windows): 167 for 10 s, 500 for the 30 s chunks a long recording is cut into.
constexpr int64_t kQueryPositions = 4;
constexpr int64_t kPositions10s = kQueryPositions + 167;
constexpr int64_t kPositions30s = kQueryPositions + 500;

// PocketTTS FlowLM: 6 transformer layers of width 1024 with a 4x feed-forward; one step multiplies each
// layer's four matrices by one column (its weights, about 80 MB of q8_0, far exceed the caches).
constexpr int64_t kFlowWidth = 1024;
constexpr int64_t kFlowLayers = 6;
// The prompt graph computes at least 32 token columns (its smallest room), the size a sentence's prompt
// runs at.
constexpr int64_t kPromptTokens = 32;

struct Matrix {
    const char* name;
    int64_t rows;
    int64_t cols;
    bool relu = false;
    bool non_negative_input = false;  // the input comes out of a ReLU
};

struct Case {
    std::string name;
    std::vector<Matrix> matrices;  // one product each, on weights of its own, in one graph
    int64_t n;
    int64_t per_chunk;  // products of this case in one SenseVoice chunk; 0 for the matrix-vector case
};

std::vector<Case> cases() {
    constexpr int64_t c = sense::kOutputSize;
    // Every block but the input one (whose 560 inputs are no whole 32-value blocks, so not q8_0) has the
    // packed q, k, v projection.
    constexpr int64_t blocks = sense::kNumBlocks + sense::kTpBlocks;
    const std::vector<Matrix> sense_matrices = {
        {"linear_q_k_v", 3 * c, c},
        {"linear_out", c, c},
        {"feed_forward.w_1", sense::kLinearUnits, c, true},
        {"feed_forward.w_2", c, sense::kLinearUnits, false, true},
        {"ctc_lo", sense::kVocabSize, c},
    };
    const int64_t per_chunk[] = {blocks - 1, blocks, blocks, blocks, 1};
    std::vector<Case> out;
    for (const int64_t n : {kPositions10s, kPositions30s}) {
        for (size_t i = 0; i < sense_matrices.size(); ++i) {
            out.push_back({sense_matrices[i].name, {sense_matrices[i]}, n, per_chunk[i]});
        }
    }
    Case prompt{"FlowLM prompt", {}, kPromptTokens, 0};
    for (int64_t layer = 0; layer < kFlowLayers; ++layer) {
        prompt.matrices.push_back({"in_proj", 3 * kFlowWidth, kFlowWidth});
        prompt.matrices.push_back({"out_proj", kFlowWidth, kFlowWidth});
        prompt.matrices.push_back({"linear1", 4 * kFlowWidth, kFlowWidth});
        prompt.matrices.push_back({"linear2", kFlowWidth, 4 * kFlowWidth});
    }
    Case step = prompt;
    step.name = "FlowLM step";
    step.n = 1;
    out.push_back(std::move(prompt));
    out.push_back(std::move(step));
    return out;
}

// What one level's multiply ports allow per cycle and thread, and why.
struct Bound {
    double macs_per_cycle;
    const char* assumption;
};

Bound bound_of(ext::CpuLevel level) {
    switch (level) {
        case ext::CpuLevel::avx512:
            return {64.0, "one 512-bit vpdpbusd (64 MACs) per cycle, as Zen 4 issues it on two 256-bit pipes"};
        case ext::CpuLevel::avx_vnni:
            return {64.0, "two 256-bit vpdpbusd (32 MACs each) per cycle"};
        default:
            return {32.0,
                    "two 256-bit multiply instructions (vpmaddubsw, vpmaddwd) per cycle, an exact signed product "
                    "spending two per 32 MACs"};
    }
}

// The clock in GHz of `threads` threads at once, each timing a chain of dependent 64-bit additions (one
// cycle each); the best of a few tries, since a preempted try only reads slower.
double measured_clock_ghz(int threads) {
    constexpr int64_t kRepeats = 200000;  // of 100 additions: about 5 ms at 4 GHz
    constexpr int kTries = 5;
    const auto chain_ghz = [] {
        double best = 0.0;
        for (int t = 0; t < kTries; ++t) {
            uint64_t value = 0;
            const auto start = std::chrono::steady_clock::now();
            for (int64_t i = 0; i < kRepeats; ++i) {
                __asm__ volatile(".rept 100\n\taddq $1, %0\n\t.endr" : "+r"(value));
            }
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
            best = std::max(best, 100.0 * static_cast<double>(kRepeats) / elapsed.count() / 1e9);
        }
        return best;
    };
    std::vector<double> ghz(static_cast<size_t>(threads));
    std::vector<std::thread> workers;
    for (int t = 1; t < threads; ++t) {
        workers.emplace_back([&, t] { ghz[static_cast<size_t>(t)] = chain_ghz(); });
    }
    ghz[0] = chain_ghz();
    for (std::thread& worker : workers) {
        worker.join();
    }
    double sum = 0.0;
    for (const double value : ghz) {
        sum += value;
    }
    return sum / threads;
}

// One case's tensors in one buffer: per matrix its q8_0 weights and an input; per level a packed copy of
// the weights (each level packs them its own way), a quantization and a product node per matrix; ggml's
// mul_mat per matrix.
class CaseGraphs {
public:
    CaseGraphs(const Case& c, const std::vector<ext::CpuLevel>& levels)
        : ctx_(ggml_init({(8 + 5 * levels.size()) * c.matrices.size() * ggml_tensor_overhead() +
                              (2 * levels.size() + 1) * ggml_graph_overhead_custom(kGraphSize, false),
                          nullptr, true})) {
        ggml_context* ctx = ctx_.get();
        for (const Matrix& m : c.matrices) {
            Tensors t;
            t.q8_0 = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, m.cols, m.rows);
            t.x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, m.cols, c.n);
            t.bias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, m.rows);
            tensors_.push_back(t);
        }
        ggml_cgraph* peer = ggml_new_graph_custom(ctx, kGraphSize, false);
        for (size_t i = 0; i < c.matrices.size(); ++i) {
            const Tensors& t = tensors_[i];
            ggml_tensor* y = ggml_add(ctx, ggml_mul_mat(ctx, t.q8_0, t.x), t.bias);
            ggml_build_forward_expand(peer, c.matrices[i].relu ? ggml_relu(ctx, y) : y);
        }
        peer_ = peer;
        for (const ext::CpuLevel level : levels) {
            ext::set_cpu_level_cap(level);
            ggml_cgraph* quantize = ggml_new_graph_custom(ctx, kGraphSize, false);
            ggml_cgraph* product = ggml_new_graph_custom(ctx, kGraphSize, false);
            std::vector<ggml_tensor*> packed;
            for (size_t i = 0; i < c.matrices.size(); ++i) {
                const Matrix& m = c.matrices[i];
                const Tensors& t = tensors_[i];
                packed.push_back(ggml_new_tensor_2d(ctx, GGML_TYPE_I8,
                                                    static_cast<int64_t>(ext::int8_packed_tile_bytes(m.cols)),
                                                    ext::int8_packed_tiles(m.rows)));
                ggml_tensor* y = ext::ggml_int8_mul_mat(ctx, packed.back(), m.rows, t.x, t.bias, m.relu);
                // The product's second source is its quantized input: the product graph holds the product
                // node alone and reads what the quantization graph last wrote. Nodes added by hand are
                // marked for computation as ggml_build_forward_expand would mark them.
                ggml_build_forward_expand(quantize, y->src[1]);
                y->flags |= GGML_TENSOR_FLAG_COMPUTE;
                ggml_graph_add_node(product, y);
            }
            levels_.push_back({level, quantize, product, packed, 0.0});
        }
        buffer_.reset(ggml_backend_alloc_ctx_tensors(ctx, backend_.get()));
        if (!buffer_) {
            throw std::runtime_error("buffer allocation failed");
        }
        for (size_t i = 0; i < c.matrices.size(); ++i) {
            const Matrix& m = c.matrices[i];
            const Tensors& t = tensors_[i];
            const std::vector<float> w =
                mellorin::bench::random_values(static_cast<size_t>(m.rows * m.cols), static_cast<uint32_t>(2 * i + 1));
            std::vector<uint8_t> q8(ggml_nbytes(t.q8_0));
            ggml_quantize_chunk(GGML_TYPE_Q8_0, w.data(), q8.data(), 0, m.rows, m.cols, nullptr);
            ggml_backend_tensor_set(t.q8_0, q8.data(), 0, q8.size());
            for (LevelGraphs& level : levels_) {
                ggml_tensor* packed = level.packed[i];
                std::vector<uint8_t> bytes(ggml_nbytes(packed));
                ext::pack_q8_0_rows(q8.data(), m.rows, m.cols, packed->nb[1], bytes.data());
                ggml_backend_tensor_set(packed, bytes.data(), 0, bytes.size());
                level.packed_bytes += static_cast<double>(bytes.size());
            }
            std::vector<float> x =
                mellorin::bench::random_values(static_cast<size_t>(m.cols * c.n), static_cast<uint32_t>(2 * i + 2));
            if (m.non_negative_input) {
                for (float& v : x) {
                    v = std::max(v, 0.0f);
                }
            }
            ggml_backend_tensor_set(t.x, x.data(), 0, x.size() * sizeof(float));
            const std::vector<float> bias =
                mellorin::bench::random_values(static_cast<size_t>(m.rows), static_cast<uint32_t>(2 * i + 3));
            ggml_backend_tensor_set(t.bias, bias.data(), 0, bias.size() * sizeof(float));
            q8_0_bytes_ += static_cast<double>(q8.size());
        }
    }

    void set_threads(int threads) {
        ggml_backend_cpu_set_n_threads(backend_.get(), threads);
        ggml_backend_cpu_set_threadpool(backend_.get(), nullptr);
        pool_.reset();
        if (threads > 1) {
            ggml_threadpool_params params = ggml_threadpool_params_default(threads);
            pool_.reset(ggml_threadpool_new(&params));
            ggml_backend_cpu_set_threadpool(backend_.get(), pool_.get());
        }
    }

    // Milliseconds of one computation of `graph`.
    double time_ms(ggml_cgraph* graph) {
        const auto start = std::chrono::steady_clock::now();
        if (ggml_backend_graph_compute(backend_.get(), graph) != GGML_STATUS_SUCCESS) {
            throw std::runtime_error("graph compute failed");
        }
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }

    struct LevelGraphs {
        ext::CpuLevel level;
        ggml_cgraph* quantize;
        ggml_cgraph* product;
        std::vector<ggml_tensor*> packed;  // per matrix
        double packed_bytes;
    };
    const std::vector<LevelGraphs>& levels() const { return levels_; }
    ggml_cgraph* peer() const { return peer_; }
    double packed_bytes(size_t level) const { return levels_[level].packed_bytes; }
    double q8_0_bytes() const { return q8_0_bytes_; }

private:
    static constexpr size_t kGraphSize = 256;
    struct Tensors {
        ggml_tensor* q8_0;
        ggml_tensor* x;
        ggml_tensor* bias;
    };
    struct PoolFree {
        void operator()(ggml_threadpool* pool) const { ggml_threadpool_free(pool); }
    };
    ggml_context_ptr ctx_;
    std::unique_ptr<ggml_threadpool, PoolFree> pool_;  // outlives the backend that uses it
    ggml_backend_ptr backend_{ggml_backend_cpu_init()};
    ggml_backend_buffer_ptr buffer_;
    std::vector<Tensors> tensors_;
    std::vector<LevelGraphs> levels_;
    ggml_cgraph* peer_ = nullptr;
    double q8_0_bytes_ = 0.0;
};

struct Medians {
    std::vector<double> quantize_ms;  // per level
    std::vector<double> product_ms;   // per level
    double peer_ms = 0.0;
};

// Every graph of the case once per run, levels and peer taking turns, after the warm-up.
Medians time_case(CaseGraphs& graphs, int warmup, int runs) {
    const size_t levels = graphs.levels().size();
    std::vector<std::vector<double>> quantize(levels);
    std::vector<std::vector<double>> product(levels);
    std::vector<double> peer;
    for (int run = 0; run < warmup + runs; ++run) {
        for (size_t l = 0; l < levels; ++l) {
            const double quantize_ms = graphs.time_ms(graphs.levels()[l].quantize);
            const double product_ms = graphs.time_ms(graphs.levels()[l].product);
            if (run >= warmup) {
                quantize[l].push_back(quantize_ms);
                product[l].push_back(product_ms);
            }
        }
        const double peer_ms = graphs.time_ms(graphs.peer());
        if (run >= warmup) {
            peer.push_back(peer_ms);
        }
    }
    Medians medians;
    for (size_t l = 0; l < levels; ++l) {
        medians.quantize_ms.push_back(mellorin::bench::median_of(quantize[l]));
        medians.product_ms.push_back(mellorin::bench::median_of(product[l]));
    }
    medians.peer_ms = mellorin::bench::median_of(peer);
    return medians;
}

double macs_of(const Case& c) {
    double macs = 0.0;
    for (const Matrix& m : c.matrices) {
        macs += static_cast<double>(m.rows) * static_cast<double>(m.cols) * static_cast<double>(c.n);
    }
    return macs;
}

// "linear_out 512x512" (rows x inputs), or the case's name and product count.
std::string label_of(const Case& c) {
    if (c.matrices.size() > 1) {
        return c.name + ", " + std::to_string(c.matrices.size()) + " products";
    }
    return c.name + " " + std::to_string(c.matrices[0].rows) + "x" + std::to_string(c.matrices[0].cols);
}

std::vector<int> parse_threads(const std::string& list) {
    std::vector<int> threads;
    std::istringstream in(list);
    int value = 0;
    while (in >> value) {
        if (value < 1) {
            throw std::invalid_argument("thread counts must be positive");
        }
        threads.push_back(value);
    }
    if (threads.empty()) {
        throw std::invalid_argument("no thread count given");
    }
    return threads;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string first;
    in >> first;
    return first;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<ext::CpuLevel> listed{ext::CpuLevel::avx512, ext::CpuLevel::avx_vnni, ext::CpuLevel::avx2};
    std::vector<int> thread_counts{1, 2, 4};
    int warmup = 3;
    int runs = 15;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (i + 1 >= argc) {
                throw std::invalid_argument("missing value after " + arg);
            }
            const std::string value = argv[++i];
            if (arg == "--levels") {
                listed = mellorin::bench::parse_levels(value);
            } else if (arg == "--threads") {
                thread_counts = parse_threads(value);
            } else if (arg == "--warmup") {
                warmup = std::max(0, std::stoi(value));
            } else if (arg == "--runs") {
                runs = std::max(1, std::stoi(value));
            } else {
                throw std::invalid_argument("unknown argument " + arg);
            }
        }
    } catch (const std::exception& error) {
        std::cerr << "int8_mul_mat_bench: " << error.what()
                  << "\nusage: int8_mul_mat_bench [--levels avx512,avx_vnni,avx2] [--threads \"1 2 4\"] [--warmup N] "
                     "[--runs N]\n";
        return 2;
    }
    try {
        std::vector<ext::CpuLevel> levels;
        for (const ext::CpuLevel level : listed) {
            ext::set_cpu_level_cap(level);
            if (level == ext::CpuLevel::scalar || ext::int8_mul_mat_level() != level) {
                std::printf("level %s: skipped, the product has no form of it that this CPU runs\n",
                            ext::cpu_level_name(level));
                continue;
            }
            levels.push_back(level);
        }
        if (levels.empty()) {
            throw std::runtime_error("no listed level runs on this CPU");
        }
        std::printf("machine: %s, load average %s\n", mellorin::bench::machine_description().c_str(),
                    load_average().c_str());
        std::printf(
            "int8_mul_mat_bench: warm-up %d, runs %d (medians); peer: ggml's q8_0 mul_mat (its CPU backend "
            "built %s AVX-512)\n",
            warmup, runs, ggml_cpu_has_avx512() ? "with" : "without");
        for (const ext::CpuLevel level : levels) {
            const Bound bound = bound_of(level);
            std::printf("level %s bound: %.0f MACs per cycle per thread: %s\n", ext::cpu_level_name(level),
                        bound.macs_per_cycle, bound.assumption);
        }
        const std::vector<Case> all_cases = cases();
        std::vector<std::unique_ptr<CaseGraphs>> graphs;
        for (const Case& c : all_cases) {
            graphs.push_back(std::make_unique<CaseGraphs>(c, levels));
        }
        for (const int threads : thread_counts) {
            const double ghz = measured_clock_ghz(threads);
            double largest_bytes = 0.0;
            for (const std::unique_ptr<CaseGraphs>& g : graphs) {
                for (size_t l = 0; l < levels.size(); ++l) {
                    largest_bytes = std::max(largest_bytes, g->packed_bytes(l));
                }
            }
            const double streaming =
                mellorin::bench::read_streaming_gb_per_s(threads, static_cast<size_t>(largest_bytes));
            std::printf(
                "\nthreads %d: clock %.2f GHz per thread (dependent additions); a plain read of %.0f MB streams "
                "%.1f GB/s\n",
                threads, ghz, largest_bytes / 1e6, streaming);
            std::printf(
                "| products | n | level | quantize ms | product ms | GMAC/s per thread | of bound | ggml ms | "
                "ggml / int8 |\n|---|---|---|---|---|---|---|---|---|\n");
            // A chunk's products at each level and the peer's, summed by their counts, per position count.
            struct Chunk {
                int64_t n;
                std::vector<double> int8_ms;
                double peer_ms;
            };
            std::vector<Chunk> chunks;
            for (size_t i = 0; i < all_cases.size(); ++i) {
                const Case& c = all_cases[i];
                graphs[i]->set_threads(threads);
                const Medians medians = time_case(*graphs[i], warmup, runs);
                const double macs = macs_of(c);
                if (c.per_chunk > 0 && (chunks.empty() || chunks.back().n != c.n)) {
                    chunks.push_back({c.n, std::vector<double>(levels.size(), 0.0), 0.0});
                }
                for (size_t l = 0; l < levels.size(); ++l) {
                    const double total_ms = medians.quantize_ms[l] + medians.product_ms[l];
                    const double per_thread = macs / (medians.product_ms[l] * 1e6) / threads;
                    std::string share;
                    if (c.per_chunk > 0) {
                        chunks.back().int8_ms[l] += static_cast<double>(c.per_chunk) * total_ms;
                    }
                    if (c.n > 1) {
                        char text[32];
                        std::snprintf(text, sizeof(text), "%.0f%%",
                                      100.0 * per_thread / (bound_of(levels[l]).macs_per_cycle * ghz));
                        share = text;
                    } else {
                        char text[64];
                        const double rate = graphs[i]->packed_bytes(l) / (medians.product_ms[l] * 1e6);
                        std::snprintf(text, sizeof(text), "%.1f GB/s of weights, %.0f%% of the plain read", rate,
                                      100.0 * rate / streaming);
                        share = text;
                    }
                    std::printf("| %s | %lld | %s | %.3f | %.3f | %.1f | %s | %.3f | %.2f |\n", label_of(c).c_str(),
                                static_cast<long long>(c.n), ext::cpu_level_name(levels[l]), medians.quantize_ms[l],
                                medians.product_ms[l], per_thread, share.c_str(), medians.peer_ms,
                                medians.peer_ms / total_ms);
                }
                if (c.per_chunk > 0) {
                    chunks.back().peer_ms += static_cast<double>(c.per_chunk) * medians.peer_ms;
                } else if (c.n == 1) {
                    std::string packed;
                    for (size_t l = 0; l < levels.size(); ++l) {
                        char text[64];
                        std::snprintf(text, sizeof(text), "%s%.1f MB packed at %s", l > 0 ? ", " : "",
                                      graphs[i]->packed_bytes(l) / 1e6, ext::cpu_level_name(levels[l]));
                        packed += text;
                    }
                    std::printf("  %s: %zu products, %s (%.1f MB as q8_0); ggml streams %.1f GB/s\n", c.name.c_str(),
                                c.matrices.size(), packed.c_str(), graphs[i]->q8_0_bytes() / 1e6,
                                graphs[i]->q8_0_bytes() / (medians.peer_ms * 1e6));
                }
            }
            for (const Chunk& chunk : chunks) {
                for (size_t l = 0; l < levels.size(); ++l) {
                    std::printf(
                        "  a SenseVoice chunk of %lld positions, level %s: quantize + product %.1f ms, "
                        "ggml %.1f ms, ggml / int8 %.2f\n",
                        static_cast<long long>(chunk.n), ext::cpu_level_name(levels[l]), chunk.int8_ms[l],
                        chunk.peer_ms, chunk.peer_ms / chunk.int8_ms[l]);
                }
            }
        }
    } catch (const std::exception& error) {
        std::cerr << "int8_mul_mat_bench: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
