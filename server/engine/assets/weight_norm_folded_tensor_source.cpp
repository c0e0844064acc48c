// WeightNormFoldedTensorSource: weight = g * v / ||v|| per row, computed on demand.
#include "engine/assets/weight_norm_folded_tensor_source.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace engine::assets {
namespace {

// Multiplies the dimensions while keeping the product within int64. An empty shape yields 1, so a
// scale without dimensions counts as one element and fits a weight with a single row.
int64_t checked_element_count(const std::vector<int64_t>& shape, const std::string& label) {
    int64_t count = 1;
    for (const int64_t dim : shape) {
        if (dim < 1) {
            throw std::runtime_error("tensor shape contains a non-positive dimension: " + label);
        }
        // Dividing first avoids the signed overflow that multiplying and then testing would cause,
        // which is undefined behaviour. The dimension check above must come first, since it rules
        // out division by zero.
        if (std::numeric_limits<int64_t>::max() / dim < count) {
            throw std::runtime_error("tensor element count overflow: " + label);
        }
        count *= dim;
    }
    return count;
}

// Names are looked up in the folded map first and then in the passthrough map; both stay unchanged
// after construction. Only the recipe for a folded weight is kept, so each read computes it again
// from the base.
class WeightNormFoldedTensorSource final : public TensorSource {
public:
    // Expects a non-null base and F32 entries. The factory below checks both, and the methods
    // dereference base_ without testing it.
    WeightNormFoldedTensorSource(std::shared_ptr<TensorSource> base,
                                 std::unordered_map<std::string, std::string> passthrough,
                                 std::unordered_map<std::string, WeightNormFoldedEntry> folded)
        : base_(std::move(base)), passthrough_(std::move(passthrough)), folded_(std::move(folded)) {}

    const std::filesystem::path& path() const override { return base_->path(); }

    // Answers from the two maps without asking the base, so true does not promise that a later
    // read succeeds.
    bool has(std::string_view name) const override {
        const std::string key(name);
        return folded_.count(key) != 0 || passthrough_.count(key) != 0;
    }

    TensorInfo info(std::string_view name) const override {
        if (const WeightNormFoldedEntry* entry = find_folded(name)) {
            return entry->info;
        }
        return base_->info(resolve(name));
    }

    std::vector<TensorInfo> list() const override {
        std::vector<TensorInfo> infos;
        infos.reserve(passthrough_.size() + folded_.size());
        for (const auto& [visible, stored] : passthrough_) {
            infos.push_back(base_->info(visible));
        }
        for (const auto& [name, entry] : folded_) {
            infos.push_back(entry.info);
        }
        // Hash map order is unspecified, so sorting makes the listing order by name repeatable.
        // The stable sort keeps a passthrough record ahead of a folded one with the same name.
        std::stable_sort(infos.begin(), infos.end(),
                         [](const TensorInfo& a, const TensorInfo& b) { return a.name < b.name; });
        return infos;
    }

    void release() override { base_->release(); }

    RawTensor load(std::string_view name) override {
        if (const WeightNormFoldedEntry* entry = find_folded(name)) {
            const std::vector<float> values = fold_weight_norm(*base_, *entry);
            // The byte buffer is sized from the folded values, so the copy below fills it exactly.
            RawTensor raw{entry->info, std::vector<uint8_t>(values.size() * sizeof(float))};
            std::memcpy(raw.bytes.data(), values.data(), raw.bytes.size());
            return raw;
        }
        return base_->load(resolve(name));
    }

    std::vector<float> read_f32(std::string_view name, const ExpectedShape& expected) override {
        if (const WeightNormFoldedEntry* entry = find_folded(name)) {
            // Checked before folding, so a wrong expectation fails without reading the base.
            check_expected_shape(name, entry->info.shape, expected);
            return fold_weight_norm(*base_, *entry);
        }
        return base_->read_f32(resolve(name), expected);
    }

    int64_t read_i64_scalar(std::string_view name) override { return base_->read_i64_scalar(resolve(name)); }

private:
    // The pointer refers into folded_ and stays valid because the map is not modified after
    // construction. Null means the name is not folded, and callers then fall back to resolve.
    const WeightNormFoldedEntry* find_folded(std::string_view name) const {
        const auto it = folded_.find(std::string(name));
        return it != folded_.end() ? &it->second : nullptr;
    }

    const std::string& resolve(std::string_view name) const {
        const auto it = passthrough_.find(std::string(name));
        if (it == passthrough_.end()) {
            throw std::runtime_error("missing tensor: " + std::string(name));
        }
        return it->second;
    }

    std::shared_ptr<TensorSource> base_;
    std::unordered_map<std::string, std::string> passthrough_;
    std::unordered_map<std::string, WeightNormFoldedEntry> folded_;
};

}  // namespace

// Reads the value tensor, then scales it in place row by row, so the buffer returned is the one
// the base delivered.
std::vector<float> fold_weight_norm(TensorSource& base, const WeightNormFoldedEntry& entry) {
    const std::vector<int64_t>& shape = entry.info.shape;
    if (shape.empty()) {
        throw std::runtime_error("weight-norm tensor shape is empty: " + entry.info.name);
    }
    // Runs before the division by rows: it guarantees every dimension is at least 1, so rows
    // cannot be zero.
    const int64_t count = checked_element_count(shape, entry.info.name);
    const int64_t rows = shape.front();
    if (rows < 1 || count % rows != 0) {
        throw std::runtime_error("weight-norm tensor shape mismatch: " + entry.info.name);
    }
    // For shape {2, 3, 4}, count is 24 and rows is 2, so each row is 12 consecutive values.
    const int64_t row_length = count / rows;
    std::vector<float> values = base.read_f32(entry.value_name, shape);

    // Only the number of scales matters, so {2} and {2, 1, 1} both fit two rows. The tensor's own
    // shape is handed back as the expected one when it is read.
    const TensorInfo scale_info = base.info(entry.scale_name);
    if (checked_element_count(scale_info.shape, entry.scale_name) != rows) {
        throw std::runtime_error("weight-norm scale tensor shape mismatch: " + entry.scale_name);
    }
    const std::vector<float> scales = base.read_f32(entry.scale_name, scale_info.shape);

    for (int64_t row = 0; row < rows; ++row) {
        float* v = values.data() + row * row_length;
        // Summing in double keeps the squares of very large or very small floats from overflowing
        // or vanishing, as they could in float.
        double sum = 0.0;
        for (int64_t i = 0; i < row_length; ++i) {
            sum += static_cast<double>(v[i]) * static_cast<double>(v[i]);
        }
        // An all-zero row has no direction to scale, and going on would divide by zero.
        if (sum <= 0.0) {
            throw std::runtime_error("weight-norm value tensor has zero norm: " + entry.value_name);
        }
        // One factor serves the whole row: {6, 8} with gain 5 has sum 100 and norm 10, so the
        // factor is 0.5 and the row becomes {3, 4}.
        const float scale = scales[row] / static_cast<float>(std::sqrt(sum));
        for (int64_t i = 0; i < row_length; ++i) {
            v[i] *= scale;
        }
    }
    return values;
}

std::shared_ptr<TensorSource> make_weight_norm_folded_tensor_source(
    std::shared_ptr<TensorSource> base, std::unordered_map<std::string, std::string> passthrough,
    std::unordered_map<std::string, WeightNormFoldedEntry> folded) {
    // Checks come before the moves below, so a refused call builds no source.
    if (!base) {
        throw std::runtime_error("weight-norm folded tensor source requires a base");
    }
    for (const auto& [name, entry] : folded) {
        if (entry.info.dtype != "F32") {
            // The message carries the map key, which is the name callers look up, and not the name
            // inside the info.
            throw std::runtime_error("weight-norm folded tensor must be F32: " + name);
        }
    }
    return std::make_shared<WeightNormFoldedTensorSource>(std::move(base), std::move(passthrough), std::move(folded));
}

}  // namespace engine::assets
