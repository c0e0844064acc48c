// SafeTensorSource: the safetensors header plus an on-demand mapping of the file.
#include "engine/assets/safetensors_tensor_source.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "engine/assets/mapped_file.h"
#include "engine/assets/safetensors_format.h"
#include "engine/assets/tensor_storage.h"

namespace engine::assets {
namespace {

// Serves names, dtypes and shapes from a header parsed once at construction, and tensor bytes from
// a mapping of the same file. Calls that need bytes look up the entry and then obtain a range
// through `tensor_bytes`, which maps the file again if `release` has dropped it. Copying, decoding
// to floats and uploading all start from that range. A range owns nothing and is usable only while
// the mapping it points into is kept.
struct ByteRange {
    const uint8_t* data;
    size_t size;
};

class SafeTensorSource final : public TensorSource {
public:
    explicit SafeTensorSource(const std::filesystem::path& path)
        : header_(read_safetensors_header(path)), file_(read_binary_file(header_.path)) {}

    const std::filesystem::path& path() const override { return header_.path; }

    bool has(std::string_view name) const override { return header_.tensors.count(std::string(name)) != 0; }

    TensorInfo info(std::string_view name) const override {
        const SafetensorsEntry& entry = find(name);
        return TensorInfo{entry.name, entry.dtype, entry.shape};
    }

    std::vector<TensorInfo> list() const override {
        std::vector<TensorInfo> infos;
        infos.reserve(header_.tensors.size());
        for (const auto& [name, entry] : header_.tensors) {
            infos.push_back(TensorInfo{name, entry.dtype, entry.shape});
        }
        std::sort(infos.begin(), infos.end(), [](const TensorInfo& a, const TensorInfo& b) { return a.name < b.name; });
        return infos;
    }

    // Drops the mapping but keeps the header, so `has`, `info` and `list` go on working without
    // the file being mapped.
    void release() override { file_ = MappedFile{}; }

    // Copies the bytes out of the mapping, so the result remains valid after a release.
    RawTensor load(std::string_view name) override {
        const SafetensorsEntry& entry = find(name);
        const ByteRange bytes = tensor_bytes(entry);
        return RawTensor{TensorInfo{entry.name, entry.dtype, entry.shape},
                         std::vector<uint8_t>(bytes.data, bytes.data + bytes.size)};
    }

    std::vector<float> read_f32(std::string_view name, const ExpectedShape& expected) override {
        RawTensor raw = load(name);
        check_expected_shape(name, raw.info.shape, expected);
        const ggml_type type = dtype_to_ggml_type(raw.info.dtype);
        // A scalar's empty shape is turned into {1}, one element, before decoding.
        const modules::TensorShape shape =
            raw.info.shape.empty() ? modules::TensorShape({1}) : to_tensor_shape(raw.info.shape);
        return decode_f32_values(name, ConvertedTensor{shape, type, std::move(raw.bytes)});
    }

    // Checks the requested shape against the stored one, settles the target type, then either
    // passes the stored bytes on or converts them.
    void upload(ggml_tensor* tensor, std::string_view name, TensorStorageType type,
                const std::vector<int64_t>& shape) override {
        const SafetensorsEntry& entry = find(name);
        check_expected_shape(name, entry.shape, shape);
        const modules::TensorShape logical = to_tensor_shape(shape);
        // Native means that the target follows the dtype recorded in the file.
        if (type == TensorStorageType::native) {
            type = parse_native_tensor_dtype(info(name).dtype);
        }
        const ggml_type target = storage_type_to_ggml_type(type);
        const ByteRange bytes = tensor_bytes(entry);
        // With matching types the mapped bytes are uploaded directly, without an intermediate copy
        // here; their size is first checked against shape and type.
        if (dtype_matches_ggml_type(entry.dtype, target)) {
            check_tensor_byte_size(name, logical, target, bytes.size);
            upload_tensor_bytes(tensor, bytes.data, bytes.size, name);
            return;
        }
        // Other pairs of types meet in the middle: stored bytes are decoded to 32-bit floats and
        // these are encoded as the target type.
        const ggml_type stored = storage_type_to_ggml_type(parse_native_tensor_dtype(entry.dtype));
        const std::vector<float> values = decode_f32_values(
            name, ConvertedTensor{logical, stored, std::vector<uint8_t>(bytes.data, bytes.data + bytes.size)});
        encode_and_upload_f32_values(tensor, name, values, logical, target);
    }

    void upload_f32(ggml_tensor* tensor, std::string_view name, const std::vector<int64_t>& shape) override {
        upload(tensor, name, TensorStorageType::f32, shape);
    }

    int64_t read_i64_scalar(std::string_view name) override {
        const SafetensorsEntry& entry = find(name);
        // The byte length decides, not the shape, so one I64 value is accepted whether its shape
        // is [] or [1].
        if (entry.dtype != "I64" || entry.end - entry.begin != 8) {
            throw std::runtime_error("tensor is not an I64 scalar: " + std::string(name));
        }
        const ByteRange bytes = tensor_bytes(entry);
        uint64_t value = 0;
        // Assembles the little-endian value from its highest byte down, independent of host order
        // and alignment. Eight ff bytes become all ones, which the cast returns as -1.
        for (int i = 7; i >= 0; --i) {
            value = (value << 8) | bytes.data[i];
        }
        return static_cast<int64_t>(value);
    }

private:
    // The reference points into the header's map, which is not modified after construction, so a
    // remapping does not disturb it.
    const SafetensorsEntry& find(std::string_view name) const {
        const auto it = header_.tensors.find(std::string(name));
        if (it == header_.tensors.end()) {
            throw std::runtime_error("missing tensor: " + std::string(name));
        }
        return it->second;
    }

    // Maps the file again after a release; the range is checked against the file as it is now.
    ByteRange tensor_bytes(const SafetensorsEntry& entry) {
        if (file_.empty()) {
            file_ = read_binary_file(header_.path);
        }
        // Uses the size of the current mapping, since the file may have changed since its header
        // was read.
        const uint64_t offset = locate_safetensors_bytes(header_, entry, file_.size());
        return ByteRange{file_.data() + offset, static_cast<size_t>(entry.end - entry.begin)};
    }

    // Must stay declared before `file_`: members are initialised in declaration order, and the
    // mapping is opened with header_.path.
    SafetensorsHeader header_;
    MappedFile file_;
};

}  // namespace

std::shared_ptr<TensorSource> open_safetensors_tensor_source(const std::filesystem::path& path) {
    return std::make_shared<SafeTensorSource>(path);
}

}  // namespace engine::assets
