// The safetensors file format as this system reads and writes it.
//
// Layout (little-endian): 8 bytes N, then N bytes of header text holding one JSON object, then the
// data area. A tensor's bytes are [8 + N + begin, 8 + N + end) of the file. The header is read by a
// small scanner of its own (not the general JSON reader): tensor members carry "dtype", "shape" and
// "data_offsets"; an optional "__metadata__" member holds string values. Escapes in strings are not
// decoded: a backslash takes the next byte as it is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/assets/tensor_source.h"

namespace engine::assets {

struct SafetensorsEntry {
    std::string name;
    std::string dtype;           // as written; interpreted by the storage-type rules
    std::vector<int64_t> shape;  // as written, outermost first; empty for a scalar
    uint64_t begin = 0;          // data_offsets, relative to data_start, begin <= end
    uint64_t end = 0;
};

struct SafetensorsHeader {
    std::filesystem::path path;  // weakly canonical
    std::unordered_map<std::string, std::string> metadata;
    std::unordered_map<std::string, SafetensorsEntry> tensors;
    uint64_t data_start = 0;  // 8 + N
};

// Header lengths above this are refused before anything is allocated; real headers are far smaller.
inline constexpr uint64_t kMaxSafetensorsHeaderBytes = 100'000'000;

// Reads only the first 8 + N bytes of the file. N must fit inside the file and below the limit, only
// spaces may follow the header's object, and the data area must end where its last tensor ends.
SafetensorsHeader read_safetensors_header(const std::filesystem::path& path);

// Writes the tensors in list order with no gaps, a header padded with spaces to a multiple of 8,
// and no metadata. Every tensor is checked before the file system is touched.
void write_safetensors(const std::filesystem::path& path, const std::vector<RawTensor>& tensors);

// A tensor's bytes inside a file of `file_size` bytes, as an offset from the file start; throws
// "tensor data range is out of bounds: <name>" when they do not lie inside the file.
uint64_t locate_safetensors_bytes(const SafetensorsHeader& header, const SafetensorsEntry& entry, uint64_t file_size);

}  // namespace engine::assets
