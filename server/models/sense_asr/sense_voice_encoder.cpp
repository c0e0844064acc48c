// Weight registration, the graph cache and the host side of an encode (query rows, scaling,
// positions). A failed graph build keeps the previously cached graph; a failed construction releases
// everything it made.
#include "models/sense_asr/sense_voice_encoder.h"

#include <array>
#include <chrono>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpp.h>
#include <ggml.h>

#include "engine/core/backend_weight_store.h"
#include "engine/core/log.h"
#include "engine/core/matrix_weights.h"
#include "engine/runtime/compute_backend.h"
#include "engine/runtime/tensor_io.h"
#include "models/sense_asr/sense_asr_constants.h"
#include "models/sense_asr/sense_voice_encoder_graph.h"

namespace engine::community_models::sense_asr {
namespace {

using modules::LogicalTensor;

constexpr const char* kWeightStoreLabel = "SenseVoice-Small encoder weights";

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Turns a symbolic size from the block tensor table into a number. Only BlockDim::input depends on
// the block; the rest come from the config, so an output_size of 512 makes model3 1536.
int64_t resolve_dim(BlockDim dim, int64_t input_width, const SenseVoiceEncoderConfig& config) {
    switch (dim) {
        case BlockDim::input:
            return input_width;
        case BlockDim::model:
            return config.output_size;
        case BlockDim::ff:
            return config.linear_units;
        case BlockDim::kernel:
            return config.kernel_size;
        case BlockDim::model3:
            return 3 * config.output_size;
    }
    return 0;
}

struct SenseVoiceEncoderWeights {
    // Owns the backend memory behind the tensors below, so it has to live as long as any graph
    // that uses them.
    std::unique_ptr<core::BackendWeightStore> store;
    SanmBlockWeights encoders0;
    std::vector<SanmBlockWeights> encoders;
    LogicalTensor after_norm_weight;
    LogicalTensor after_norm_bias;
    std::vector<SanmBlockWeights> tp_encoders;
    LogicalTensor tp_norm_weight;
    LogicalTensor tp_norm_bias;
    LogicalTensor ctc_weight;
    LogicalTensor ctc_bias;
    // Kept in host memory because encoder_input copies rows from it when it assembles the input on
    // the CPU.
    std::vector<float> query_embedding;  // [16, input_size] row-major
};

// Registers one block by walking kBlockTensors: the name is the prefix plus the entry's suffix,
// and the shape has one or two dimensions according to its rank.
SanmBlockWeights register_block(core::BackendWeightStore& store, assets::TensorSource& source,
                                const std::string& prefix, int64_t input_width, const SenseVoiceEncoderConfig& config,
                                assets::TensorStorageType weight_type) {
    std::array<LogicalTensor, kBlockTensors.size()> tensors;
    for (size_t i = 0; i < kBlockTensors.size(); ++i) {
        const BlockTensorSpec& spec = kBlockTensors[i];
        const std::string name = prefix + std::string(spec.suffix);
        std::vector<int64_t> dims{resolve_dim(spec.outer, input_width, config)};
        if (spec.rank == 2) {
            dims.push_back(resolve_dim(spec.inner, input_width, config));
        }
        // The chosen weight type applies to matrices only; the other tensors are stored as f32
        // whatever the session asks for.
        tensors[i] = spec.storage == BlockTensorStorage::matrix
                         ? core::add_matrix_weight(store, source, name, weight_type, dims)
                         : store.add_f32_weight(source, name, dims);
    }
    // Fields are filled by position, so the order of kBlockTensors must match the field order of
    // SanmBlockWeights. A swap in only one of them would put weights in the wrong place.
    return SanmBlockWeights{tensors[0], tensors[1], tensors[2], tensors[3],  tensors[4],  tensors[5], tensors[6],
                            tensors[7], tensors[8], tensors[9], tensors[10], tensors[11], tensors[12]};
}

// One cached graph: what it was built for, its context, allocator and named input and output.
struct SenseVoiceEncoderGraph {
    // Feature rows only, without the query rows: with 4 query tokens and 100 feature rows this is
    // 100, while the input tensor has 104 rows.
    int64_t frames = 0;
    ggml_backend_t backend = nullptr;
    ggml_context_ptr context;
    ggml_gallocr_ptr allocator;
    // This and the tensors live in the context's memory and are not freed on their own.
    ggml_cgraph* graph = nullptr;
    LogicalTensor input;
    ggml_tensor* output = nullptr;

    SenseVoiceEncoderGraph() = default;
    // Copying is ruled out because the raw pointers would then refer to a context owned by another
    // object.
    SenseVoiceEncoderGraph(const SenseVoiceEncoderGraph&) = delete;
    SenseVoiceEncoderGraph& operator=(const SenseVoiceEncoderGraph&) = delete;
    ~SenseVoiceEncoderGraph() {
        // Runs first, while the graph still exists; the allocator and then the context that holds
        // the graph go after it.
        runtime::clear_cuda_graph(backend, graph);
        allocator.reset();
        context.reset();
    }
};

}  // namespace

struct SenseVoiceEncoderRuntime::Impl {
    std::shared_ptr<const SenseAsrAssets> assets;
    // A reference, so the session's backend must outlive this object.
    const runtime::SessionBackend& backend;
    uint64_t graph_arena_bytes = 0;
    // Starts as the config's tokens and is replaced by set_query_tokens.
    std::vector<int32_t> query_tokens;
    SenseVoiceEncoderWeights weights;
    // Declared after the weights so that it is destroyed before them; the graph's nodes refer to
    // the weight tensors.
    std::unique_ptr<SenseVoiceEncoderGraph> graph;

    Impl(std::shared_ptr<const SenseAsrAssets> shared_assets, const runtime::SessionBackend& session_backend,
         uint64_t arena_bytes, assets::TensorStorageType weight_type)
        : assets(std::move(shared_assets)), backend(session_backend), graph_arena_bytes(arena_bytes) {
        if (!assets || !assets->weights) {
            throw std::runtime_error("SenseVoice encoder requires model assets and weights");
        }
        if (graph_arena_bytes == 0) {
            throw std::runtime_error("SenseVoice encoder graph arena must be non-zero");
        }
        query_tokens = assets->config.query_tokens;
        register_weights(weight_type);
        // Uploads once every tensor is registered. From here on only assets->config is read, which
        // lets the session release the mapped weights file.
        weights.store->upload();
    }

    void register_weights(assets::TensorStorageType weight_type) {
        const SenseVoiceEncoderConfig& config = assets->config.encoder;
        assets::TensorSource& source = *assets->weights;
        weights.store = std::make_unique<core::BackendWeightStore>(backend.backend.get(), backend.effective_kind(),
                                                                   kWeightStoreLabel, kWeightContextBytes);
        core::BackendWeightStore& store = *weights.store;
        // The first block stands apart because it takes rows of input_size, while the later ones
        // take output_size.
        weights.encoders0 = register_block(store, source, kInputBlockPrefix, config.input_size, config, weight_type);
        // num_blocks counts the first block too, so the loop registers one fewer: a value of 50
        // gives indices 0 to 48.
        for (int64_t i = 0; i + 1 < config.num_blocks; ++i) {
            weights.encoders.push_back(register_block(store, source, block_prefix(kMainBlockPrefix, i),
                                                      config.output_size, config, weight_type));
        }
        weights.after_norm_weight = store.add_f32_weight(source, kAfterNormWeight, {config.output_size});
        weights.after_norm_bias = store.add_f32_weight(source, kAfterNormBias, {config.output_size});
        for (int64_t i = 0; i < config.tp_blocks; ++i) {
            weights.tp_encoders.push_back(register_block(store, source, block_prefix(kTpBlockPrefix, i),
                                                         config.output_size, config, weight_type));
        }
        weights.tp_norm_weight = store.add_f32_weight(source, kTpNormWeight, {config.output_size});
        weights.tp_norm_bias = store.add_f32_weight(source, kTpNormBias, {config.output_size});
        const std::string ctc(kCtcPrefix);
        // The output layer has one row and one bias per vocabulary entry, which is what makes the
        // logits vocab_size wide.
        weights.ctc_weight = core::add_matrix_weight(store, source, ctc + ".weight", weight_type,
                                                     {config.vocab_size, config.output_size});
        weights.ctc_bias = store.add_f32_weight(source, ctc + ".bias", {config.vocab_size});

        weights.query_embedding = source.read_f32_values(kEmbedTensor, {kQueryEmbeddingRows, config.input_size});
        // encoder_input copies rows by token id and checks only the id, so the table must really
        // have all its rows.
        if (static_cast<int64_t>(weights.query_embedding.size()) != kQueryEmbeddingRows * config.input_size) {
            throw std::runtime_error("SenseVoice-Small embed.weight has an unexpected size");
        }
    }

    // Returns the graph for this number of feature rows, building one when the cached graph does
    // not fit. Tensor shapes are fixed at build time, so audio of another length needs another
    // graph.
    SenseVoiceEncoderGraph& build_graph(int64_t frames) {
        const SenseVoiceEncoderConfig& config = assets->config.encoder;
        // Query rows take up positions as well, so they count towards the capacity.
        const int64_t n = static_cast<int64_t>(query_tokens.size()) + frames;
        if (n > config.positional_capacity) {
            throw std::runtime_error("SenseVoice encoder input exceeds positional capacity");
        }
        ggml_backend_t handle = backend.backend.get();
        if (graph && graph->frames == frames && graph->backend == handle) {
            return *graph;
        }
        const int64_t start_ns = now_ns();

        // Built in a local object and moved into the cache only at the end. Until then the old
        // graph keeps its buffers, so for a moment both take up backend memory.
        auto built = std::make_unique<SenseVoiceEncoderGraph>();
        built->frames = frames;
        built->backend = handle;
        ggml_init_params params{};
        params.mem_size = static_cast<size_t>(graph_arena_bytes);
        params.mem_buffer = nullptr;
        // The arena holds only tensor and graph descriptions; the tensor data is placed in a
        // backend buffer by the allocator below. graph_arena_bytes therefore has to cover the node
        // count, not the audio size.
        params.no_alloc = true;
        built->context.reset(ggml_init(params));
        if (!built->context) {
            throw std::runtime_error("failed to initialize SenseVoice encoder graph context");
        }
        const modules::ModuleBuildContext ctx{built->context.get(), "SenseVoice encoder", backend.effective_kind()};

        built->input = modules::new_logical_tensor(ctx, GGML_TYPE_F32, modules::TensorShape{n, config.input_size});
        ggml_set_name(built->input.tensor, "sense_voice.encoder_input");
        ggml_set_input(built->input.tensor);

        const SenseVoiceEncoderGraphWeights graph_weights{
            &weights.encoders0,      &weights.encoders,    weights.after_norm_weight,
            weights.after_norm_bias, &weights.tp_encoders, weights.tp_norm_weight,
            weights.tp_norm_bias,    weights.ctc_weight,   weights.ctc_bias};
        const SanmBlockDims dims{config.output_size, config.attention_heads, config.kernel_size};
        const LogicalTensor logits = build_sense_voice_encoder(ctx, graph_weights, built->input, dims);
        built->output = logits.tensor;
        ggml_set_name(built->output, "sense_voice.ctc_logits");
        // Marks the tensor so that the allocator does not reuse its memory for other nodes; encode
        // reads it after the whole graph has run.
        ggml_set_output(built->output);

        // The last argument turns gradients off, as the graph is only used for inference.
        built->graph = ggml_new_graph_custom(ctx.ggml, kEncoderGraphNodes, false);
        ggml_build_forward_expand(built->graph, built->output);
        // Done before the allocation, so a graph that the check rejects takes no buffer.
        runtime::validate_backend_graph(handle, built->graph, "SenseVoice encoder");

        built->allocator.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(handle)));
        // Reserving sizes the buffer for this graph, and allocating then gives each tensor its
        // place in it. Both must succeed before the input can be written.
        if (!built->allocator || !ggml_gallocr_reserve(built->allocator.get(), built->graph) ||
            !ggml_gallocr_alloc_graph(built->allocator.get(), built->graph)) {
            throw std::runtime_error("failed to allocate SenseVoice encoder graph tensors");
        }
        graph = std::move(built);
        core::log_timing("sense_asr.encoder.graph_build_ms", static_cast<double>(now_ns() - start_ns) / 1e6);
        return *graph;
    }

    // Query rows then feature rows, scaled by sqrt(c), plus positions: [n, input_size].
    std::vector<float> encoder_input(const SenseVoiceMatrix& features) const {
        const SenseVoiceEncoderConfig& config = assets->config.encoder;
        const int64_t width = config.input_size;
        const int64_t q = static_cast<int64_t>(query_tokens.size());
        const int64_t n = q + features.rows;
        std::vector<float> x(static_cast<size_t>(n * width), 0.0f);
        for (int64_t i = 0; i < q; ++i) {
            // The unsigned cast lets one comparison catch negative ids too: -1 becomes 4294967295
            // and is rejected.
            const auto id = static_cast<uint32_t>(query_tokens[static_cast<size_t>(i)]);
            if (id >= kQueryEmbeddingRows) {
                throw std::runtime_error("SenseVoice query token is outside the embedding table");
            }
            std::copy_n(weights.query_embedding.begin() + static_cast<std::ptrdiff_t>(id * width), width,
                        x.begin() + i * width);
        }
        // Feature rows start right after the q query rows. encode has already checked that the
        // value count equals rows times columns, so the copy ends exactly at the end of x.
        std::copy(features.values.begin(), features.values.end(), x.begin() + q * width);
        // The factor comes from output_size, although the rows are input_size wide.
        const float scale = std::sqrt(static_cast<float>(config.output_size));
        // Positions are counted over all n rows, so the first feature row has position index q,
        // not 0.
        const std::vector<float> positions = sense_voice_positional_encoding(n, width);
        for (size_t i = 0; i < x.size(); ++i) {
            // Positions are added after scaling and are not scaled themselves. With an output_size
            // of 512 the factor is about 22.63, so a feature of 0.5 becomes about 11.31 plus its
            // position value.
            x[i] = x[i] * scale + positions[i];
        }
        return x;
    }

    // Checks the features, fetches a fitting graph, writes the input, runs it and reads the logits
    // back. The caller's matrix is not touched until the graph has run successfully.
    void encode(const SenseVoiceMatrix& features, SenseVoiceMatrix& logits) {
        const SenseVoiceEncoderConfig& config = assets->config.encoder;
        if (features.rows < 0 || features.cols != config.input_size) {
            throw std::runtime_error("SenseVoice encoder input shape is invalid");
        }
        if (static_cast<int64_t>(features.values.size()) != features.rows * features.cols) {
            throw std::runtime_error("SenseVoice encoder input value count mismatch");
        }
        // Without feature rows the result is an empty matrix; the query rows are not encoded
        // alone.
        if (features.rows == 0) {
            logits.values.clear();
            logits.rows = 0;
            logits.cols = 0;
            return;
        }
        const int64_t start_ns = now_ns();
        SenseVoiceEncoderGraph& cached = build_graph(features.rows);
        // The input is written before every run, also on a cached graph, because the allocator may
        // give its memory to later nodes during a run.
        runtime::write_tensor_f32(cached.input, encoder_input(features));
        if (runtime::compute_graph(backend, cached.graph) != GGML_STATUS_SUCCESS) {
            throw std::runtime_error("SenseVoice encoder graph execution failed");
        }
        // Reads into the caller's vector, so a matrix passed again can reuse its storage.
        runtime::read_tensor_f32(cached.output, logits.values);
        // The row count includes the query rows, which come first; a caller that wants only the
        // audio has to skip them.
        logits.rows = cached.input.shape.at(0);
        logits.cols = config.vocab_size;
        core::log_timing("sense_asr.encoder_ms", static_cast<double>(now_ns() - start_ns) / 1e6);
    }
};

SenseVoiceEncoderRuntime::SenseVoiceEncoderRuntime(std::shared_ptr<const SenseAsrAssets> assets,
                                                   const runtime::SessionBackend& backend, uint64_t graph_arena_bytes,
                                                   assets::TensorStorageType weight_type)
    : impl_(std::make_unique<Impl>(std::move(assets), backend, graph_arena_bytes, weight_type)) {}

SenseVoiceEncoderRuntime::SenseVoiceEncoderRuntime(SenseVoiceEncoderRuntime&&) noexcept = default;
SenseVoiceEncoderRuntime& SenseVoiceEncoderRuntime::operator=(SenseVoiceEncoderRuntime&&) noexcept = default;

SenseVoiceEncoderRuntime::~SenseVoiceEncoderRuntime() {
    // impl_ is null after a move. Otherwise the cached graph is released first, while the weights
    // and the backend it refers to still exist.
    if (impl_) {
        impl_->graph.reset();
    }
}

// Every public call goes through here, so using a moved-from object throws instead of following a
// null pointer.
SenseVoiceEncoderRuntime::Impl& SenseVoiceEncoderRuntime::impl() const {
    if (!impl_) {
        throw std::runtime_error("SenseVoice encoder runtime is moved from");
    }
    return *impl_;
}

void SenseVoiceEncoderRuntime::set_query_tokens(std::vector<int32_t> ids) {
    Impl& state = impl();
    if (ids.empty()) {
        throw std::runtime_error("SenseVoice query tokens must not be empty");
    }
    // All ids are checked before any is stored, so a bad list leaves the previous tokens in place.
    for (const int32_t id : ids) {
        if (static_cast<uint32_t>(id) >= kQueryEmbeddingRows) {
            throw std::runtime_error("SenseVoice query token is outside the embedding table");
        }
    }
    state.query_tokens = std::move(ids);
}

// Allocates a new matrix on each call; the overload below lets repeated calls keep one.
SenseVoiceMatrix SenseVoiceEncoderRuntime::encode(const SenseVoiceMatrix& features) {
    SenseVoiceMatrix logits;
    impl().encode(features, logits);
    return logits;
}

void SenseVoiceEncoderRuntime::encode(const SenseVoiceMatrix& features, SenseVoiceMatrix& logits) {
    impl().encode(features, logits);
}

}  // namespace engine::community_models::sense_asr
