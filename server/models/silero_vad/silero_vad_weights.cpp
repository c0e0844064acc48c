// The process-wide cache of opened Silero weights files and the upload of a session's backend copy.
#include "models/silero_vad/silero_vad_weights.h"

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "engine/assets/asset_registry.h"
#include "models/silero_vad/silero_vad_architecture.h"

namespace engine::models::silero_vad {
namespace fs = std::filesystem;
namespace {

constexpr uint64_t weight_context_bytes = 16777216;
constexpr const char* weight_store_label = "silero_vad.weights";

// Entries are weak, so a weights object dies with its last owner outside the cache. The expired
// entry stays in the map until a load with the same key overwrites it; `mutex` guards each access
// to the map.
struct WeightsCache {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<const SileroWeights>> entries;
};

WeightsCache& weights_cache() {
    static WeightsCache cache;  // created on first use, thread-safe
    return cache;
}

// Different spellings of one path must give one key, or the file would be opened twice. The
// error_code overload reports a failure instead of throwing; the fallback then only tidies the
// text ("a/./b/../w" becomes "a/w"), leaving it to the opening to report a bad path.
std::string cache_key(const fs::path& weights_path) {
    std::error_code error;
    const fs::path canonical = fs::weakly_canonical(weights_path, error);
    return error ? weights_path.lexically_normal().string() : canonical.string();
}

std::shared_ptr<const SileroWeights> open_weights(const fs::path& weights_path) {
    // The registry only opens the file; the source outlives it.
    assets::AssetRegistry registry(weights_path.parent_path());
    registry.add_file("weights", weights_path);
    auto weights = std::make_shared<SileroWeights>();
    weights->source = registry.tensor_source("weights");
    return weights;
}

// Only the first `rank` entries of spec.dims count, so a spec of rank 1 yields a single dimension.
std::vector<int64_t> dims_of(const TensorSpec& spec) {
    return {spec.dims.begin(), spec.dims.begin() + spec.rank};
}

}  // namespace

std::shared_ptr<const SileroWeights> load_shared_silero_weights(const fs::path& weights_path) {
    WeightsCache& cache = weights_cache();
    const std::string key = cache_key(weights_path);
    {
        std::lock_guard lock(cache.mutex);
        const auto found = cache.entries.find(key);
        if (found != cache.entries.end()) {
            // lock() tests and takes ownership in one step; asking expired() first would leave a
            // gap in which the last owner could let go.
            if (auto alive = found->second.lock()) {
                return alive;
            }
        }
    }
    // Opened outside the lock: a slow disk must not stall the loads of other models.
    std::shared_ptr<const SileroWeights> weights = open_weights(weights_path);
    // Two threads that both missed may each have opened the file by now. Both results are usable,
    // and the one stored last is what later loads share.
    std::lock_guard lock(cache.mutex);
    cache.entries[key] = weights;
    return weights;
}

std::shared_ptr<SileroBackendWeights> upload_silero_backend_weights(const std::shared_ptr<const SileroWeights>& weights,
                                                                    const runtime::SessionBackend& backend,
                                                                    assets::TensorStorageType weight_type) {
    if (!weights) {
        throw std::runtime_error("Silero VAD runtime requires weights");
    }
    auto result = std::make_shared<SileroBackendWeights>();
    result->store = core::make_backend_weight_store(backend.backend.get(), backend.effective_kind(), weight_store_label,
                                                    weight_context_bytes);
    if (!weights->source) {
        throw std::runtime_error("Silero VAD weights require a tensor source");
    }
    assets::TensorSource& source = *weights->source;
    // Entry i receives the tensor described by tensor_specs[i], so both lists must keep the same
    // order. The static_assert compares only their lengths: two swapped entries would still
    // compile, and with equal shapes and roles nothing in this function would notice.
    modules::LogicalTensor* targets[] = {
        &result->stft_conv_weight,    &result->conv1_weight,        &result->conv1_bias,
        &result->conv2_weight,        &result->conv2_bias,          &result->conv3_weight,
        &result->conv3_bias,          &result->conv4_weight,        &result->conv4_bias,
        &result->lstm_cell_weight_ih, &result->lstm_cell_weight_hh, &result->lstm_cell_bias_ih,
        &result->lstm_cell_bias_hh,   &result->final_conv_weight,   &result->final_conv_bias,
    };
    static_assert(std::size(targets) == tensor_specs.size());
    for (size_t i = 0; i < tensor_specs.size(); ++i) {
        const TensorSpec& spec = tensor_specs[i];
        *targets[i] = spec.role == TensorRole::weight
                          ? result->store->add_weight(source, spec.name, weight_type, dims_of(spec))
                          : result->store->add_f32_weight(source, spec.name, dims_of(spec));
    }
    // Runs once, after the loop, because all tensors share the store's one backend buffer and must
    // have been added by then.
    result->store->upload();
    // The backend holds its own copy now; the mapping is taken again only by a later session's upload.
    source.release();
    return result;
}

}  // namespace engine::models::silero_vad
