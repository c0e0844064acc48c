/*
 * Turns safetensors voice files into per-layer attention keys and values, and turns a cache state
 * back into such a file. Reading walks the tensor table, keeps names that fit the layer pattern
 * and gathers each layer's leaves in a map keyed by layer number, so tensors may come in whatever
 * order. Writing builds the tensors in memory, checking each layer as it goes, and opens the
 * output only once the last layer has passed. The loader on top takes the path from a resolved
 * voice source and hands it to the reader, after sorting out a preset that is not there.
 */
#include "models/pocket_tts/voice_state_files.h"

#include <charconv>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>

#include "engine/assets/mapped_file.h"
#include "engine/assets/safetensors_format.h"
#include "engine/core/checked_size.h"
#include "engine/runtime/request_refusal.h"

namespace engine::models::pocket_tts {
namespace {

// The expression is compiled on the first call and shared afterwards. Group 1 captures the layer
// number.
const std::regex& layer_module_pattern() {
    static const std::regex pattern(R"(^transformer\.layers\.(\d+)\.self_attn$)", std::regex::ECMAScript);
    return pattern;
}

// Must stay the inverse of layer_module_pattern: index 3 gives "transformer.layers.3.self_attn",
// from which the pattern captures "3". A change to one alone makes written files unreadable here.
std::string layer_module(size_t index) {
    return "transformer.layers." + std::to_string(index) + ".self_attn";
}

// Copies the data, so the caller's buffer need not outlive the tensor. The byte count is not
// compared with the shape: the writer relies on this when it passes the keys alone under a shape
// that covers keys and values.
assets::RawTensor raw_tensor(std::string name, std::string dtype, std::vector<int64_t> shape, const void* data,
                             size_t bytes) {
    assets::RawTensor tensor;
    tensor.info = {std::move(name), std::move(dtype), std::move(shape)};
    tensor.bytes.resize(bytes);
    // memcpy must not be given a null pointer even for zero bytes, and an empty vector's data()
    // may be null.
    if (bytes > 0) {
        std::memcpy(tensor.bytes.data(), data, bytes);
    }
    return tensor;
}

// The pattern leaves only digits, so the one failure is a number past 64 bits; the file is the request's
// (an embedding it names) or a preset's, and either way it is refused by the tensor's name rather than
// with the conversion's bare "stoll".
int64_t layer_index(const std::string& digits, const std::string& tensor_name) {
    int64_t index = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    // Digits such as "9223372036854775808", one past the int64 maximum, set the error code and end
    // here.
    if (error != std::errc() || end != digits.data() + digits.size()) {
        throw runtime::RequestRefusal("Voice state layer number is out of range: " + tensor_name);
    }
    return index;
}

// Fills the keys, values and three dimensions of one layer and leaves its offset alone, since that
// comes from another tensor. `data` must point at the entry's first byte. The copy comes last,
// after the shape has been proved to agree with the byte range.
void read_cache_leaf(const assets::SafetensorsEntry& entry, const uint8_t* data, VoiceStateLayer& layer) {
    if (entry.dtype != "F32") {
        throw std::runtime_error("Voice state cache tensor must be F32: " + entry.name);
    }
    // Signs are checked before the product is taken, because two negative dimensions would
    // multiply to a plausible positive count.
    for (int64_t dim : entry.shape) {
        if (dim < 0) {
            throw std::runtime_error("tensor shape contains a negative dimension: " + entry.name);
        }
    }
    // The file chooses the shape: a product that wraps could match the byte range and send the copy
    // below far past it, so every count is an overflow-checked product.
    const std::optional<int64_t> count = core::checked_element_count(entry.shape);
    const std::optional<uint64_t> bytes = count ? core::checked_mul(*count, sizeof(float)) : std::nullopt;
    if (!bytes) {
        throw runtime::RequestRefusal("Voice state cache tensor shape overflows 64 bits: " + entry.name);
    }
    if (entry.end - entry.begin != *bytes) {
        throw std::runtime_error("Voice state cache tensor byte size mismatch: " + entry.name);
    }
    const size_t rank = entry.shape.size();
    if (rank != 4 && rank != 5) {
        throw std::runtime_error("Voice state cache tensor must have rank 4 or 5: " + entry.name);
    }
    // Counting from the back lets one set of indices serve both ranks: [2, 1, 125, 16, 64] and [2,
    // 125, 16, 64] both give 125 steps, 16 heads and 64 values per head.
    layer.cached_steps = entry.shape[rank - 3];
    layer.num_heads = entry.shape[rank - 2];
    layer.head_dim = entry.shape[rank - 1];
    // Checks the dimensions in front of those three: their product has to be 2, one half for keys
    // and one for values. [2, 1, 125, 16, 64] holds 256000 elements, as 2 x 125 x 16 x 64 does,
    // while [2, 2, 125, 16, 64] holds twice that and is refused.
    const std::optional<int64_t> layer_count =
        core::checked_element_count({2, layer.cached_steps, layer.num_heads, layer.head_dim});
    if (!layer_count || *count != *layer_count) {
        throw std::runtime_error("Voice state cache tensor size mismatch: " + entry.name);
    }
    const auto* floats = reinterpret_cast<const float*>(data);
    // The count is even, having just matched a product with a factor of 2. A shape of [2, 1, 3, 2,
    // 4] has 48 floats: 0 to 23 become keys, 24 to 47 values.
    const auto half = static_cast<size_t>(*count / 2);
    layer.keys.assign(floats, floats + half);
    layer.values.assign(floats + half, floats + 2 * half);
}

}  // namespace

std::vector<VoiceStateLayer> read_voice_state_file(const std::filesystem::path& path) {
    const assets::SafetensorsHeader header = assets::read_safetensors_header(path);
    const assets::MappedFile file = assets::read_binary_file(path);
    std::map<int64_t, VoiceStateLayer> layers;
    for (const auto& [name, entry] : header.tensors) {
        // Names without a slash, or whose module is not a layer's attention, are skipped, so a
        // file may carry unrelated tensors.
        const size_t slash = name.rfind('/');
        if (slash == std::string::npos) {
            continue;
        }
        const std::string module = name.substr(0, slash);
        const std::string leaf = name.substr(slash + 1);
        std::smatch match;
        if (!std::regex_match(module, match, layer_module_pattern())) {
            continue;
        }
        // The slot is made by the first tensor seen for a layer, whatever its leaf. A layer that
        // never gets a cache therefore stays in the map with empty keys and fails the completeness
        // check below.
        VoiceStateLayer& layer = layers[layer_index(match[1].str(), name)];
        const uint8_t* bytes = file.data() + assets::locate_safetensors_bytes(header, entry, file.size());
        if (leaf == "offset") {
            // The byte length decides, not the shape, so [] and [1] are both accepted.
            if (entry.dtype != "I64" || entry.end - entry.begin != sizeof(int64_t)) {
                throw std::runtime_error("Voice state offset tensor must be an I64 scalar: " + name);
            }
            std::memcpy(&layer.offset, bytes, sizeof(int64_t));
        } else if (leaf == "cache") {
            read_cache_leaf(entry, bytes, layer);
        } else if (leaf == "current_end") {
            // Here the step count is the tensor's length and its contents are not read: a shape of
            // [125] means an offset of 125.
            if (entry.shape.empty()) {
                throw std::runtime_error("Voice state current_end tensor must have shape: " + name);
            }
            layer.offset = entry.shape[0];
        }
    }
    if (layers.empty()) {
        throw std::runtime_error("No transformer voice cache layers found in " + path.string());
    }
    std::vector<VoiceStateLayer> ordered;
    ordered.reserve(layers.size());
    // The map iterates in ascending layer number. The numbers themselves are dropped, so a layer
    // is known from here on by its position in the vector.
    for (auto& [index, layer] : layers) {
        // Empty vectors mean a missing cache tensor or one with a zero dimension. A missing offset
        // is not an error here; it stays 0.
        if (layer.keys.empty() || layer.values.empty()) {
            throw std::runtime_error("Incomplete voice state cache layer in " + path.string());
        }
        ordered.push_back(std::move(layer));
    }
    return ordered;
}

void write_voice_state_file(const std::filesystem::path& path, const modules::TransformerKVCacheState& state,
                            int64_t num_heads, int64_t head_dim) {
    if (state.layers.empty()) {
        throw std::runtime_error("PocketTTS voice state export requires cache layers");
    }
    if (num_heads <= 0 || head_dim <= 0 || state.offset < 0) {
        throw std::runtime_error("PocketTTS voice state export received invalid cache shape");
    }
    if (state.offset == 0) {
        throw std::runtime_error("PocketTTS voice state export requires at least one cached step");
    }
    // Floats in one half of a layer's cache: 16 heads x 64 values x 125 steps is 128000.
    const auto n = static_cast<size_t>(num_heads * head_dim * state.offset);
    std::vector<assets::RawTensor> tensors;
    tensors.reserve(2 * state.layers.size());
    for (size_t i = 0; i < state.layers.size(); ++i) {
        const modules::TransformerKVCacheLayerState& layer = state.layers[i];
        // One offset shapes every tensor, so a layer with fewer valid steps would export stale
        // rows and one with more would lose some.
        if (layer.valid_steps != state.offset) {
            throw std::runtime_error("PocketTTS voice state export requires aligned layer offsets");
        }
        // Buffers may be larger than the offset needs, as only the first n floats are copied;
        // smaller ones would make the copies below read past their end.
        if (layer.keys.size() < n || layer.values.size() < n) {
            throw std::runtime_error("PocketTTS voice state export cache is smaller than its offset");
        }
        // The shape already describes both halves, but only the keys are copied at first. The
        // buffer then doubles and the values fill the second half: with n = 128000, they start at
        // byte 512000 of 1024000.
        assets::RawTensor cache = raw_tensor(layer_module(i) + "/cache", "F32",
                                             {2, 1, state.offset, num_heads, head_dim}, layer.keys.data(),
                                             n * sizeof(float));
        cache.bytes.resize(2 * n * sizeof(float));
        std::memcpy(cache.bytes.data() + n * sizeof(float), layer.values.data(), n * sizeof(float));
        tensors.push_back(std::move(cache));
        tensors.push_back(raw_tensor(layer_module(i) + "/offset", "I64", {1}, &state.offset, sizeof(int64_t)));
    }
    assets::write_safetensors(path, tensors);
}

std::vector<VoiceStateLayer> load_voice_state_asset(const PocketTTSVoiceSource& source) {
    switch (source.kind) {
    case VoiceSourceKind::preset:
    case VoiceSourceKind::embedding:
        if (source.voice_state_path.empty()) {
            throw std::runtime_error("PocketTTS preset voice conditioning requires a voice state asset path");
        }
        // A preset name comes from the request: a name the model lacks is the client's mistake, and the
        // reader's message would show where the server keeps its models.
        if (std::error_code error; source.kind == VoiceSourceKind::preset &&
                                   !std::filesystem::is_regular_file(source.voice_state_path, error)) {
            // The error_code overload reports a failed lookup as false instead of throwing, so
            // that case ends in this refusal too. An embedding path skips the test and goes
            // straight to the reader.
            throw runtime::UnknownVoiceRefusal("PocketTTS preset voice not found: " + source.preset_name);
        }
        return read_voice_state_file(source.voice_state_path);
    case VoiceSourceKind::clone:
        throw std::runtime_error("Clone audio does not load precomputed voice state assets");
    }
    throw std::runtime_error("PocketTTS voice assets received unknown voice source");
}

}  // namespace engine::models::pocket_tts
