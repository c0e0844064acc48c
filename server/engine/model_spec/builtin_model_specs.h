// The family contracts compiled into the program: the repository's model_specs/*.json, so that an
// installed server finds the contracts of the families it loads whatever folder it was started from.
// Files beside a model or in a "model_specs" folder still come first where the searches say so.
#pragma once

#include <string>
#include <unordered_map>

namespace engine::model_spec {

// Family -> contract JSON text.
const std::unordered_map<std::string, std::string>& builtin_model_specs();

}  // namespace engine::model_spec
