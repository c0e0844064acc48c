// PrefixedTensorSourceView: local names resolved to full names of the wrapped source.
#include "engine/assets/prefixed_tensor_source.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace engine::assets {
namespace {

// Presents the tensors under one prefix by translating names through a map from local to full name
// and forwarding the calls to the wrapped source. The factory at the end normalises the prefix,
// scans the source's list once to fill the map, and refuses a prefix that matches nothing. The map
// is not refreshed afterwards. Results that carry a tensor name get the local name written back,
// so callers can pass it to the same view again.
class PrefixedTensorSourceView final : public TensorSource {
public:
    PrefixedTensorSourceView(std::shared_ptr<TensorSource> source, std::string prefix,
                             std::unordered_map<std::string, std::string> local_names)
        : source_(std::move(source)), prefix_(std::move(prefix)), local_names_(std::move(local_names)) {}

    const std::filesystem::path& path() const override { return source_->path(); }

    // Answers from the map without asking the source, so a tensor outside the prefix is reported
    // as absent even though the source holds it.
    bool has(std::string_view name) const override { return local_names_.count(std::string(name)) != 0; }

    TensorInfo info(std::string_view name) const override {
        TensorInfo info = source_->info(resolve(name));
        // The source fills in the full name; without this line the caller would get a name that
        // `resolve` does not know.
        info.name = std::string(name);
        return info;
    }

    std::vector<TensorInfo> list() const override {
        std::vector<TensorInfo> infos;
        infos.reserve(local_names_.size());
        for (const auto& [local, full] : local_names_) {
            infos.push_back(info(local));
        }
        // The map iterates in no fixed order; sorting by local name makes the result repeatable.
        std::sort(infos.begin(), infos.end(), [](const TensorInfo& a, const TensorInfo& b) { return a.name < b.name; });
        return infos;
    }

    void release() override { source_->release(); }

    RawTensor load(std::string_view name) override {
        RawTensor raw = source_->load(resolve(name));
        raw.info.name = std::string(name);
        return raw;
    }

    std::vector<float> read_f32(std::string_view name, const ExpectedShape& expected) override {
        return source_->read_f32(resolve(name), expected);
    }

    void upload(ggml_tensor* tensor, std::string_view name, TensorStorageType type,
                const std::vector<int64_t>& shape) override {
        source_->upload(tensor, resolve(name), type, shape);
    }

    void upload_f32(ggml_tensor* tensor, std::string_view name, const std::vector<int64_t>& shape) override {
        // Goes through the source's general `upload` with the f32 type, not through its
        // `upload_f32`.
        source_->upload(tensor, resolve(name), TensorStorageType::f32, shape);
    }

    int64_t read_i64_scalar(std::string_view name) override { return source_->read_i64_scalar(resolve(name)); }

private:
    // The returned reference points into the map, which does not change after construction, so it
    // holds for the view's lifetime.
    const std::string& resolve(std::string_view local) const {
        const auto it = local_names_.find(std::string(local));
        if (it == local_names_.end()) {
            throw std::runtime_error("missing tensor in namespace " + prefix_ + ": " + std::string(local));
        }
        return it->second;
    }

    std::shared_ptr<TensorSource> source_;
    std::string prefix_;
    std::unordered_map<std::string, std::string> local_names_;
};

}  // namespace

std::shared_ptr<TensorSource> make_prefixed_tensor_source(std::shared_ptr<TensorSource> source,
                                                          std::string_view prefix) {
    if (!source) {
        throw std::runtime_error("prefixed tensor source requires a source");
    }
    if (prefix.empty()) {
        return source;
    }
    std::string normalised(prefix);
    std::replace(normalised.begin(), normalised.end(), '\\', '/');
    const size_t first = normalised.find_first_not_of('/');
    // A prefix made of slashes alone, such as "/" or "\\", has no name left to match.
    if (first == std::string::npos) {
        throw std::runtime_error("packed tensor source prefix is empty");
    }
    // For "\enc\text/" the replaced form is "/enc/text/": first is 1, the last non-slash is 8, and
    // 8 - 1 + 1 = 8 characters give "enc/text".
    normalised = normalised.substr(first, normalised.find_last_not_of('/') - first + 1);

    // The closing slash keeps prefix "enc" from also taking in "encoder/x".
    const std::string matching = normalised + "/";
    std::unordered_map<std::string, std::string> local_names;
    for (const TensorInfo& info : source->list()) {
        if (info.name.size() >= matching.size() && info.name.compare(0, matching.size(), matching) == 0) {
            local_names.emplace(info.name.substr(matching.size()), info.name);
        }
    }
    if (local_names.empty()) {
        throw std::runtime_error("packed GGUF namespace does not exist: " + normalised);
    }
    return std::make_shared<PrefixedTensorSourceView>(std::move(source), std::move(normalised), std::move(local_names));
}

}  // namespace engine::assets
