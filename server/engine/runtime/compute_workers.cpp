// The worker-count rule: arithmetic against barriers, then the free CPUs.
#include "engine/runtime/compute_workers.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "engine/runtime/cpu_availability.h"
#include "ggml-ext/added_ops.h"

namespace engine::runtime {
namespace {

// One barrier crossing costs each extra worker about as much time as this many floating-point
// operations on one core: on an 8-core x86 machine, a chain of 100 small products gains nothing from
// a second worker below about 1e5 operations per node. Set on the high side: a worker too few
// costs a share of one graph, a worker too many costs every node of it.
constexpr double kBarrierFlops = 100000.0;

// Multiply-adds of a node whose output elements each sum `inner` products.
double product_flops(const ggml_tensor* node, int64_t inner) {
    return 2.0 * static_cast<double>(inner) * static_cast<double>(ggml_nelements(node));
}

// A matrix product's work: its multiply-adds, or the weights (src0) it streams once, whichever takes longer.
double streamed_product_work(const ggml_tensor* node, double flops) {
    return std::max(flops, kFlopsPerWeightByte * static_cast<double>(ggml_nbytes(node->src[0])));
}

double node_flops(const ggml_tensor* node) {
    const ggml_tensor* a = node->src[0];
    const ggml_tensor* b = node->src[1];
    switch (node->op) {
        case GGML_OP_MUL_MAT:
            return streamed_product_work(node, product_flops(node, a->ne[0]));
        case GGML_OP_MUL_MAT_ID:
            // src0 holds every expert, of which a node reads only the chosen ones: its arithmetic alone.
            return product_flops(node, a->ne[0]);
        case GGML_OP_CONV_TRANSPOSE_1D:
            // kernel [K, Cout, Cin]: each input sample spreads K * Cout products.
            return 2.0 * static_cast<double>(ggml_nelements(a)) * static_cast<double>(b->ne[0]);
        case GGML_OP_CONV_2D:
            // kernel [KW, KH, Cin, Cout]: every output element sums its window over the input channels.
            return product_flops(node, a->ne[0] * a->ne[1] * a->ne[2]);
        case GGML_OP_CONV_2D_DW:
            // kernel [KW, KH, 1, C]: one channel's window per output element.
            return product_flops(node, a->ne[0] * a->ne[1]);
        case GGML_OP_FLASH_ATTN_EXT:
            // q [D, Lq, H], k [D, Lk, H], output [D, H, Lq]: the scores and the weighted sum of values
            // come to about 2 * Lk multiply-adds per output element.
            return 2.0 * product_flops(node, b->ne[1]);
        case GGML_OP_CUSTOM:
            if (const auto added = ggml_ext::added_op_of(node)) {
                const ggml_ext::AddedOpRow& row = ggml_ext::added_op_row(*added);
                return row.streams_weights ? streamed_product_work(node, row.flops(node)) : row.flops(node);
            }
            return static_cast<double>(ggml_nelements(node));
        default:
            return static_cast<double>(ggml_nelements(node));
    }
}

}  // namespace

bool node_computes_nothing(const ggml_tensor* node) {
    switch (node->op) {
        case GGML_OP_NONE:
        case GGML_OP_VIEW:
        case GGML_OP_RESHAPE:
        case GGML_OP_PERMUTE:
        case GGML_OP_TRANSPOSE:
            return true;
        default:
            return false;
    }
}

GraphWork estimate_graph_work(ggml_cgraph* graph) {
    GraphWork work;
    if (graph == nullptr) {
        return work;
    }
    const int32_t count = ggml_graph_n_nodes(graph);
    for (int32_t i = 0; i < count; ++i) {
        const ggml_tensor* node = ggml_graph_node(graph, i);
        if (node_computes_nothing(node)) {
            continue;
        }
        ++work.nodes;
        work.flops += node_flops(node);
    }
    return work;
}

int32_t workers_worth(const GraphWork& work, int32_t requested) {
    const int32_t limit = std::max(1, requested);
    if (work.nodes <= 0 || !(work.flops > 0.0)) {
        return 1;
    }
    // Worker t saves flops / (t * (t - 1)) of the slowest worker's share and adds nodes * kBarrierFlops
    // of barrier time: keep adding workers while the saving is the larger.
    const double ratio = work.flops / (static_cast<double>(work.nodes) * kBarrierFlops);
    const double worth = std::floor(0.5 + std::sqrt(0.25 + ratio));
    return static_cast<int32_t>(std::clamp(worth, 1.0, static_cast<double>(limit)));
}

int32_t choose_compute_workers(const GraphWork& work, int32_t requested, int32_t usable_cpus, int32_t other_runnable) {
    return std::min(workers_worth(work, requested), fit_compute_threads(requested, usable_cpus, other_runnable));
}

int32_t compute_workers_now(const GraphWork& work, int32_t requested) {
    const int32_t worth = workers_worth(work, requested);
    if (worth == 1) {
        return 1;
    }
    const std::optional<int32_t> others = other_runnable_threads();
    if (!others) {
        return worth;
    }
    return std::min(worth, fit_compute_threads(requested, usable_cpu_count(), *others));
}

}  // namespace engine::runtime
