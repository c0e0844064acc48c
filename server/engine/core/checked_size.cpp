/*
 * Multiplies sizes with compiler builtins that report overflow instead of wrapping. The element
 * count grows one dimension at a time from 1.
 */
#include "engine/core/checked_size.h"

namespace engine::core {

std::optional<uint64_t> checked_mul(uint64_t a, uint64_t b) {
    uint64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) {
        return std::nullopt;
    }
    return product;
}

std::optional<int64_t> checked_element_count(const std::vector<int64_t>& dims) {
    int64_t count = 1;
    for (const int64_t dim : dims) {
        if (dim < 0 || __builtin_mul_overflow(count, dim, &count)) {
            return std::nullopt;
        }
    }
    return count;
}

bool element_count_overflows(const std::vector<int64_t>& dims) {
    // Negative sizes are ruled out first, because checked_element_count returns none for them as
    // well as for overflow.
    for (const int64_t dim : dims) {
        if (dim < 0) {
            return false;
        }
    }
    return !checked_element_count(dims);
}

}  // namespace engine::core
