// Choosing a tensor reader by file name.
#include "engine/assets/open_tensor_source.h"

#include <stdexcept>
#include <string>

#include "engine/assets/gguf_tensor_source.h"
#include "engine/assets/indexed_tensor_source.h"
#include "engine/assets/safetensors_tensor_source.h"
#include "engine/assets/tensor_storage.h"

namespace engine::assets {
namespace {

// Lowercases the file name, compares it with the index suffix first and the plain extensions after
// that, and hands the path to the matching reader or throws.
constexpr std::string_view kIndexSuffix = ".safetensors.index.json";

}  // namespace

std::shared_ptr<TensorSource> open_tensor_source(const std::filesystem::path& path) {
    const std::string name = lowercase_ascii(path.filename().string());
    // The whole name is tested because extension() of "model.safetensors.index.json" is just
    // ".json", which matches neither extension below and would end in the throw.
    if (name.size() >= kIndexSuffix.size() && name.ends_with(kIndexSuffix)) {
        return open_indexed_tensor_source(path, path.parent_path());
    }
    const std::string extension = lowercase_ascii(path.extension().string());
    if (extension == ".gguf") {
        return open_gguf_tensor_source(path);
    }
    if (extension == ".safetensors") {
        return open_safetensors_tensor_source(path);
    }
    throw std::runtime_error("unsupported tensor source format: " + path.string());
}

}  // namespace engine::assets
