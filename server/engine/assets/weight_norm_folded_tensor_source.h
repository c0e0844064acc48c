// A source over a checkpoint that stores some weights in weight-normalised form, as a value tensor v
// and a per-row scale g: each such weight is offered as one ordinary F32 tensor, folded on every
// request as weight[i, ...] = g[i] * v[i, ...] / ||v[i, ...]|| (the norm over each outermost row).
// Other tensors pass through to the base. Nothing is cached; uploads use the default bodies, so a
// folded weight is uploaded already folded.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/assets/tensor_source.h"

namespace engine::assets {

struct WeightNormFoldedEntry {
    std::string value_name;  // v in the base
    std::string scale_name;  // g in the base: any shape with one element per row of v
    TensorInfo info;         // what the folded weight reports; its dtype must be "F32"
};

// `passthrough` maps a visible name to the base's name; a name in `folded` wins over the same name
// there (except in read_i64_scalar, which only passes through). Throws "weight-norm folded tensor
// source requires a base" for a null base and "weight-norm folded tensor must be F32: <name>" for an
// entry whose info names another dtype (its bytes are always 32-bit floats).
std::shared_ptr<TensorSource> make_weight_norm_folded_tensor_source(
    std::shared_ptr<TensorSource> base, std::unordered_map<std::string, std::string> passthrough,
    std::unordered_map<std::string, WeightNormFoldedEntry> folded);

// The folded values of one entry, read through `base`.
std::vector<float> fold_weight_norm(TensorSource& base, const WeightNormFoldedEntry& entry);

}  // namespace engine::assets
