// The plain float tensor that the CPU front ends hand to one another and to model code.
#pragma once

#include <cstdint>
#include <vector>

namespace engine::audio {

// Row-major values over `shape` (outermost first, last axis fastest); values.size() is the product of
// the sizes.
struct FeatureTensor {
    std::vector<float> values;
    std::vector<int64_t> shape;
};

}  // namespace engine::audio
