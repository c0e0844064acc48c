// How many CPU workers one graph computation gets: the engine's single rule, applied by the session
// compute door (compute_graph with a SessionBackend) for every model family.
//
// Two costs decide it. ggml's workers meet at a spinning barrier after every graph node, so each
// extra worker adds a fixed cost per node, paid whether or not the node had work to share: a graph of
// a hundred tiny nodes (a voice-activity window, a decoder step) runs fastest on one worker. And a
// worker that has no CPU of its own stalls every barrier until the scheduler runs it again, which
// turns a computation of milliseconds into seconds on a busy machine: workers are never more than the
// CPUs that nobody else wants. Pure functions except compute_workers_now, which reads the load.
#pragma once

#include <cstdint>

#include <ggml.h>

namespace engine::runtime {

// What a graph asks of the CPU: the count of its nodes that compute (each one a barrier for a
// multi-worker computation; views compute nothing and ggml crosses no barrier for them) and an estimate of
// its work in floating-point operations: matrix products and convolutions by their multiply-adds, a
// product also at least by the weights it streams from memory (kFlopsPerWeightByte for each byte, which
// decides for a product of one or a few columns), every other node by its output elements.
struct GraphWork {
    int32_t nodes = 0;
    double flops = 0.0;
};

// A byte of weights streamed from memory takes one core about as long as this many floating-point
// operations of a product held in cache: a core multiplies 8-bit weights at about 100 GFLOP/s and reads
// memory at about 15 to 25 GB/s, so a product of one column runs at the memory's pace, not its arithmetic's.
inline constexpr double kFlopsPerWeightByte = 4.0;

// True for the nodes that compute nothing (views, reshapes, permutations, transpositions and leaves).
bool node_computes_nothing(const ggml_tensor* node);

GraphWork estimate_graph_work(ggml_cgraph* graph);

// Workers worth starting for `work` on an idle machine, between 1 and max(1, requested): the most
// workers whose share of the arithmetic still outweighs the barriers they add.
int32_t workers_worth(const GraphWork& work, int32_t requested);

// workers_worth, lowered to the CPUs of `usable_cpus` that the `other_runnable` threads leave free
// (see fit_compute_threads); never below 1.
int32_t choose_compute_workers(const GraphWork& work, int32_t requested, int32_t usable_cpus, int32_t other_runnable);

// choose_compute_workers for this moment. The load is read only when the graph is worth more than
// one worker, so a stream of small graphs costs no system calls.
int32_t compute_workers_now(const GraphWork& work, int32_t requested);

}  // namespace engine::runtime
