// CompositeTensorSource: composite names routed to child tensors.
#include "engine/assets/composite_tensor_source.h"

#include <algorithm>
#include <stdexcept>

namespace engine::assets {
namespace {

// Translates names and leaves the reading to the children. A tensor request goes through find,
// which gives the child's index and the tensor's name there, and is then forwarded. The routes are
// not changed after construction, so references returned by find stay valid for the object's
// lifetime. Indexes are not checked here; make_composite_tensor_source has done that.
class CompositeTensorSource final : public TensorSource {
public:
    CompositeTensorSource(std::filesystem::path path, std::vector<std::shared_ptr<TensorSource>> children,
                          std::unordered_map<std::string, CompositeTensorRoute> routes)
        : path_(std::move(path)), children_(std::move(children)), routes_(std::move(routes)) {}

    const std::filesystem::path& path() const override { return path_; }

    bool has(std::string_view name) const override { return routes_.count(std::string(name)) != 0; }

    TensorInfo info(std::string_view name) const override {
        const CompositeTensorRoute& route = find(name);
        TensorInfo info = children_[route.child_index]->info(route.child_name);
        // The child fills in its own tensor name; it is replaced so that callers can pass the
        // reported name back to this source.
        info.name = std::string(name);
        return info;
    }

    std::vector<TensorInfo> list() const override {
        std::vector<TensorInfo> infos;
        infos.reserve(routes_.size());
        for (const auto& [name, route] : routes_) {
            infos.push_back(info(name));
        }
        // The hash map has no defined order, so sorting makes the listing repeatable. Names are
        // map keys and thus unique, which leaves no ties.
        std::sort(infos.begin(), infos.end(), [](const TensorInfo& a, const TensorInfo& b) { return a.name < b.name; });
        return infos;
    }

    void release() override {
        // Reaches the children directly, including one that no route names. Since children are
        // shared, other holders of a child are affected too.
        for (const auto& child : children_) {
            child->release();
        }
    }

    RawTensor load(std::string_view name) override {
        const CompositeTensorRoute& route = find(name);
        RawTensor raw = children_[route.child_index]->load(route.child_name);
        raw.info.name = std::string(name);
        return raw;
    }

    std::vector<float> read_f32(std::string_view name, const ExpectedShape& expected) override {
        const CompositeTensorRoute& route = find(name);
        return children_[route.child_index]->read_f32(route.child_name, expected);
    }

    void upload(ggml_tensor* tensor, std::string_view name, TensorStorageType type,
                const std::vector<int64_t>& shape) override {
        const CompositeTensorRoute& route = find(name);
        children_[route.child_index]->upload(tensor, route.child_name, type, shape);
    }

    void upload_f32(ggml_tensor* tensor, std::string_view name, const std::vector<int64_t>& shape) override {
        const CompositeTensorRoute& route = find(name);
        // Goes through the child's general upload with the type fixed to f32, not through its
        // upload_f32.
        children_[route.child_index]->upload(tensor, route.child_name, TensorStorageType::f32, shape);
    }

    int64_t read_i64_scalar(std::string_view name) override {
        const CompositeTensorRoute& route = find(name);
        return children_[route.child_index]->read_i64_scalar(route.child_name);
    }

private:
    const CompositeTensorRoute& find(std::string_view name) const {
        // The map is keyed by std::string, so the view is copied into one for the lookup.
        const auto it = routes_.find(std::string(name));
        if (it == routes_.end()) {
            throw std::runtime_error("missing packed tensor: " + std::string(name));
        }
        return it->second;
    }

    std::filesystem::path path_;
    std::vector<std::shared_ptr<TensorSource>> children_;
    std::unordered_map<std::string, CompositeTensorRoute> routes_;
};

}  // namespace

std::shared_ptr<TensorSource> make_composite_tensor_source(
    std::filesystem::path path, std::vector<std::shared_ptr<TensorSource>> children,
    std::unordered_map<std::string, CompositeTensorRoute> routes) {
    // Both checks run before the arguments are moved into the object, which relies on them for its
    // unchecked indexing. Whether a child really has the routed tensor is not tested here.
    for (const auto& child : children) {
        if (!child) {
            throw std::runtime_error("composite tensor source requires non-null children");
        }
    }
    for (const auto& [name, route] : routes) {
        // With two children, indexes 0 and 1 pass and 2 throws; with no children, any route is
        // rejected.
        if (route.child_index >= children.size()) {
            throw std::runtime_error("composite tensor route names no child: " + name);
        }
    }
    return std::make_shared<CompositeTensorSource>(std::move(path), std::move(children), std::move(routes));
}

}  // namespace engine::assets
