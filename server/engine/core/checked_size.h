// Overflow-checked products for sizes and counts that come from files and requests.
//
// A shape or byte count read from a file can be chosen so that its product wraps around 64 bits and
// then matches a small, valid-looking byte count; every size computed from outside input goes through
// these functions instead of plain multiplication. They are plain functions of their arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace engine::core {

// a x b, or none when the product does not fit 64 unsigned bits.
std::optional<uint64_t> checked_mul(uint64_t a, uint64_t b);

// The product of `dims` (1 for none), or none when a dimension is negative or the product does not
// fit a signed 64-bit count.
std::optional<int64_t> checked_element_count(const std::vector<int64_t>& dims);

// True when the dimensions are all non-negative and their product does not fit a signed 64-bit count.
// A shape with a negative size is not judged here: its readers refuse it with their own message.
bool element_count_overflows(const std::vector<int64_t>& dims);

}  // namespace engine::core
