// The helpers every tensor source shares; the default uploads live with the conversions.
#include "engine/assets/tensor_source.h"

#include <stdexcept>

namespace engine::assets {

// A scalar has an empty dimension list, so it is refused here like a tensor of five or more
// dimensions.
modules::TensorShape to_tensor_shape(const std::vector<int64_t>& dims) {
    if (dims.empty() || dims.size() > 4) {
        throw std::runtime_error("tensor rank must be between 1 and 4");
    }
    return modules::TensorShape(dims);
}

std::optional<std::vector<float>> TensorSource::try_read_f32(std::string_view name, const ExpectedShape& expected) {
    if (!has(name)) {
        return std::nullopt;
    }
    return read_f32(name, expected);
}

HostTensor TensorSource::read_host_tensor(std::string_view name) {
    const TensorInfo stored = info(name);
    HostTensor tensor;
    // The rank is checked before any data is read, so a scalar fails without touching its bytes.
    tensor.shape = to_tensor_shape(stored.shape);
    tensor.values = read_f32(name, stored.shape);
    return tensor;
}

// Only absence gives none; a present scalar still throws.
std::optional<HostTensor> TensorSource::try_read_host_tensor(std::string_view name) {
    if (!has(name)) {
        return std::nullopt;
    }
    return read_host_tensor(name);
}

// The vector becomes a present expected shape, so an empty one demands a scalar and does not
// switch the check off.
std::vector<float> TensorSource::read_f32_values(std::string_view name, const std::vector<int64_t>& shape) {
    return read_f32(name, shape);
}

}  // namespace engine::assets
