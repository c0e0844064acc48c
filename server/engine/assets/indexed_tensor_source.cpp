// IndexedTensorSource: routes from tensor names to shard sources, all opened up front.
#include "engine/assets/indexed_tensor_source.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <vector>

#include "engine/assets/open_tensor_source.h"
#include "engine/io/json_value.h"

namespace engine::assets {
namespace {

// Index files being opened on this thread: an index that names itself, directly or through other
// indexes, would otherwise recurse until the stack runs out.
thread_local std::vector<std::filesystem::path> indexes_in_progress;

// Holds an index on the thread's list for as long as the guard lives, so that a nested open of the
// same index can be recognised.
class IndexInProgress {
public:
    explicit IndexInProgress(const std::filesystem::path& index_path)
        : canonical_(std::filesystem::weakly_canonical(index_path)) {
        // Canonical paths are compared, so another spelling or a symbolic link to the same index
        // is still caught. The throw comes before the push: a constructor that throws gets no
        // destructor call, so the list stays balanced.
        if (std::find(indexes_in_progress.begin(), indexes_in_progress.end(), canonical_) !=
            indexes_in_progress.end()) {
            throw std::runtime_error("indexed tensor source refers to itself: " + index_path.string());
        }
        indexes_in_progress.push_back(canonical_);
    }
    // Guards on one thread nest, so the last element is the one this guard pushed.
    ~IndexInProgress() { indexes_in_progress.pop_back(); }
    // A copy would pop an element it never pushed.
    IndexInProgress(const IndexInProgress&) = delete;
    IndexInProgress& operator=(const IndexInProgress&) = delete;

private:
    std::filesystem::path canonical_;
};

// Shards are keyed by their weight_map text, so every route finds its shard whatever the text's form.
class IndexedTensorSource final : public TensorSource {
public:
    IndexedTensorSource(std::filesystem::path index_path, std::unordered_map<std::string, std::string> routes,
                        std::unordered_map<std::string, std::shared_ptr<TensorSource>> shards)
        : index_path_(std::move(index_path)), routes_(std::move(routes)), shards_(std::move(shards)) {}

    const std::filesystem::path& path() const override { return index_path_; }

    // Answers false where shard_of would throw, and also when the route exists but its shard does
    // not hold the tensor.
    bool has(std::string_view name) const override {
        const auto route = routes_.find(std::string(name));
        if (route == routes_.end()) {
            return false;
        }
        const auto shard = shards_.find(route->second);
        return shard != shards_.end() && shard->second && shard->second->has(name);
    }

    TensorInfo info(std::string_view name) const override { return shard_of(name).info(name); }

    // Walks the routes, not the shards, so a tensor that lies in a shard but is absent from
    // weight_map is not listed. Sorting is needed because the routes are held in an unordered map.
    std::vector<TensorInfo> list() const override {
        std::vector<TensorInfo> infos;
        infos.reserve(routes_.size());
        for (const auto& [name, shard] : routes_) {
            infos.push_back(shard_of(name).info(name));
        }
        std::sort(infos.begin(), infos.end(), [](const TensorInfo& a, const TensorInfo& b) { return a.name < b.name; });
        return infos;
    }

    // Releases each shard but keeps its source and the routes, so later requests still find their
    // way.
    void release() override {
        for (auto& [key, shard] : shards_) {
            shard->release();
        }
    }

    RawTensor load(std::string_view name) override { return shard_of(name).load(name); }

    // Shape checks and decoding are left to the shard, so the result follows the rules of the
    // shard's own format.
    std::vector<float> read_f32(std::string_view name, const ExpectedShape& expected) override {
        return shard_of(name).read_f32(name, expected);
    }

    void upload(ggml_tensor* tensor, std::string_view name, TensorStorageType type,
                const std::vector<int64_t>& shape) override {
        shard_of(name).upload(tensor, name, type, shape);
    }

    void upload_f32(ggml_tensor* tensor, std::string_view name, const std::vector<int64_t>& shape) override {
        shard_of(name).upload_f32(tensor, name, shape);
    }

    int64_t read_i64_scalar(std::string_view name) override { return shard_of(name).read_i64_scalar(name); }

private:
    // Two lookups, tensor name to shard text and then shard text to source, each with its own
    // message, so a failure tells an unknown tensor from an unopened shard. It can be const and
    // still hand out a mutable source because constness does not pass through the shared pointer.
    TensorSource& shard_of(std::string_view name) const {
        const auto route = routes_.find(std::string(name));
        if (route == routes_.end()) {
            throw std::runtime_error("missing indexed tensor route: " + std::string(name));
        }
        const auto shard = shards_.find(route->second);
        if (shard == shards_.end() || !shard->second) {
            throw std::runtime_error("missing indexed tensor shard source: " + route->second);
        }
        return *shard->second;
    }

    std::filesystem::path index_path_;
    std::unordered_map<std::string, std::string> routes_;
    // Keyed by the same text that routes_ holds as its values; changing the form of one without
    // the other would break every lookup.
    std::unordered_map<std::string, std::shared_ptr<TensorSource>> shards_;
};

}  // namespace

std::unordered_map<std::string, std::string> read_tensor_index(const std::filesystem::path& index_path) {
    const io::json::Value document = io::json::parse_json_file(index_path);
    std::unordered_map<std::string, std::string> routes;
    for (const auto& [name, shard] : document.at("weight_map").as_object()) {
        routes.emplace(name, shard.as_string());
    }
    // An index that routes nothing is refused here, before any shard is looked for.
    if (routes.empty()) {
        throw std::runtime_error("indexed tensor source has an empty weight_map: " + index_path.string());
    }
    return routes;
}

std::map<std::string, std::filesystem::path> open_index_shards(
    const std::filesystem::path& index_folder, const std::unordered_map<std::string, std::string>& routes) {
    // Many tensors share a shard, so the set reduces the routes to distinct names: three tensors
    // in two shards give two names, and each is checked and opened once.
    std::set<std::string> names;
    for (const auto& [tensor, shard] : routes) {
        names.insert(shard);
    }
    std::map<std::string, std::filesystem::path> joined;
    for (const std::string& name : names) {
        const std::filesystem::path path = index_folder / std::filesystem::path(name);
        if (!std::filesystem::is_regular_file(path)) {
            throw std::runtime_error("missing indexed tensor shard: " + path.string());
        }
        joined.emplace(name, path);
    }
    // Only the paths are made canonical. The keys keep the weight_map text, so "a.safetensors" and
    // "./a.safetensors" stay two keys with the same path.
    std::map<std::string, std::filesystem::path> shards;
    for (const auto& [name, path] : joined) {
        shards.emplace(name, std::filesystem::weakly_canonical(path));
    }
    return shards;
}

std::shared_ptr<TensorSource> open_indexed_tensor_source(const std::filesystem::path& index_path,
                                                         const std::filesystem::path& index_folder) {
    // Must live until all shards are open: a shard name may itself lead to an index, and
    // open_tensor_source would then come back into this function on the same thread.
    const IndexInProgress guard(index_path);
    std::unordered_map<std::string, std::string> routes = read_tensor_index(index_path);
    std::unordered_map<std::string, std::shared_ptr<TensorSource>> shards;
    for (const auto& [name, path] : open_index_shards(index_folder, routes)) {
        shards.emplace(name, open_tensor_source(path));
    }
    // The routes are moved only now because the shard loop above still reads them.
    return std::make_shared<IndexedTensorSource>(index_path, std::move(routes), std::move(shards));
}

}  // namespace engine::assets
