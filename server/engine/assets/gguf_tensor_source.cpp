// GgufTensorSource: a table of the file's tensors under logical names, plus an on-demand mapping.
#include "engine/assets/gguf_tensor_source.h"

#include <ggml-cpp.h>
#include <gguf.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "engine/assets/mapped_file.h"
#include "engine/assets/tensor_storage.h"
#include "engine/core/checked_size.h"
#include "engine/runtime/request_refusal.h"

namespace engine::assets {
namespace {

// One row of the tensor table. Callers ask by logical name; the stored name serves only to find
// ggml's description of the tensor while the table is built.
struct GgufTensorEntry {
    std::string logical_name;
    std::string stored_name;
    std::string dtype;  // ggml's type name, lower-cased
    std::vector<int64_t> shape;
    ggml_type type = GGML_TYPE_F32;
    uint64_t offset = 0;  // inside the data section
    uint64_t byte_size = 0;
};

// A borrowed view into the mapping, valid only until the source is released or destroyed.
struct ByteRange {
    const uint8_t* data;
    size_t size;
};

// The optional exact-shape keys, checked for kind and length.
struct ExactShapes {
    // Both pointers lead into the GGUF context's own arrays, so they must not be used once the
    // constructor frees that context.
    const int32_t* ranks = nullptr;
    const int64_t* dims = nullptr;
    size_t dim_count = 0;
};

// Yields the key's id rather than the names. A key of the wrong kind or count is an error, not a
// reason to fall back to stored names, because names are matched to tensors purely by position.
std::optional<int64_t> names_key(const gguf_context* gguf, int64_t tensor_count) {
    const int64_t key = gguf_find_key(gguf, kGgufTensorNamesKey);
    if (key < 0) {
        return std::nullopt;
    }
    if (gguf_get_kv_type(gguf, key) != GGUF_TYPE_ARRAY || gguf_get_arr_type(gguf, key) != GGUF_TYPE_STRING ||
        gguf_get_arr_n(gguf, key) != static_cast<size_t>(tensor_count)) {
        throw std::runtime_error("GGUF mellorin.tensor_names metadata is invalid");
    }
    return key;
}

// Checks kinds and the number of ranks only. Whether the ranks add up to the number of dimensions
// is known after the constructor has walked all tensors.
std::optional<ExactShapes> exact_shapes(const gguf_context* gguf, int64_t tensor_count) {
    const int64_t ranks = gguf_find_key(gguf, kGgufTensorRanksKey);
    const int64_t shapes = gguf_find_key(gguf, kGgufTensorShapesKey);
    if (ranks < 0 && shapes < 0) {
        return std::nullopt;
    }
    if (ranks < 0 || shapes < 0 || gguf_get_kv_type(gguf, ranks) != GGUF_TYPE_ARRAY ||
        gguf_get_arr_type(gguf, ranks) != GGUF_TYPE_INT32 ||
        gguf_get_arr_n(gguf, ranks) != static_cast<size_t>(tensor_count) ||
        gguf_get_kv_type(gguf, shapes) != GGUF_TYPE_ARRAY || gguf_get_arr_type(gguf, shapes) != GGUF_TYPE_INT64) {
        throw std::runtime_error("GGUF mellorin exact tensor shape metadata is invalid");
    }
    ExactShapes exact;
    exact.ranks = tensor_count > 0 ? static_cast<const int32_t*>(gguf_get_arr_data(gguf, ranks)) : nullptr;
    exact.dim_count = gguf_get_arr_n(gguf, shapes);
    exact.dims = exact.dim_count > 0 ? static_cast<const int64_t*>(gguf_get_arr_data(gguf, shapes)) : nullptr;
    return exact;
}

// The exact shapes are free metadata that ggml's reader never sees: a product of dimensions that wraps
// would pass the byte-size checks with a buffer far smaller than the count.
void refuse_overflowing_shape(const std::vector<int64_t>& shape, const std::string& name) {
    // For example, two dimensions of 4294967296 multiply to 2 to the power 64, which wraps to 0 in
    // 64 bits.
    if (core::element_count_overflows(shape)) {
        throw runtime::RequestRefusal("GGUF tensor shape overflows 64 bits: " + name);
    }
}

// The path, the table and the name index are fixed once the constructor ends; only the mapping
// changes later, dropped by release and remade by tensor_bytes. Name and shape queries therefore
// work without a mapping.
class GgufTensorSource final : public TensorSource {
public:
    explicit GgufTensorSource(const std::filesystem::path& path) : path_(std::filesystem::weakly_canonical(path)) {
        ggml_context* tensors = nullptr;
        // With no_alloc set and a context pointer given, ggml also builds tensor descriptors,
        // which supply the shapes when the file has no exact ones, but loads no tensor data.
        gguf_context_ptr gguf(gguf_init_from_file(path_.c_str(), gguf_init_params{true, &tensors}));
        ggml_context_ptr tensor_context(tensors);
        if (!gguf || !tensor_context) {
            throw std::runtime_error("failed to read GGUF tensor source: " + path_.string());
        }
        data_offset_ = gguf_get_data_offset(gguf.get());
        const int64_t tensor_count = gguf_get_n_tensors(gguf.get());
        const std::optional<int64_t> names = names_key(gguf.get(), tensor_count);
        const std::optional<ExactShapes> exact = exact_shapes(gguf.get(), tensor_count);
        // Position in the concatenated dimensions. Ranks 2, 0, 1 over dimensions 3, 4, 7 give the
        // shapes {3, 4}, {} and {7}, with the cursor going 2, 2, 3.
        size_t cursor = 0;

        entries_.reserve(static_cast<size_t>(tensor_count));
        for (int64_t j = 0; j < tensor_count; ++j) {
            GgufTensorEntry entry;
            entry.stored_name = gguf_get_tensor_name(gguf.get(), j);
            entry.logical_name =
                names ? gguf_get_arr_str(gguf.get(), *names, static_cast<size_t>(j)) : entry.stored_name;
            entry.type = gguf_get_tensor_type(gguf.get(), j);
            const char* type_name = ggml_type_name(entry.type);
            if (type_name == nullptr) {
                throw std::runtime_error("GGUF tensor has an unknown ggml type");
            }
            entry.dtype = lowercase_ascii(type_name);
            entry.offset = gguf_get_tensor_offset(gguf.get(), j);
            entry.byte_size = gguf_get_tensor_size(gguf.get(), j);
            const ggml_tensor* described = ggml_get_tensor(tensor_context.get(), entry.stored_name.c_str());
            if (described == nullptr) {
                throw std::runtime_error("GGUF tensor metadata is missing: " + entry.stored_name);
            }
            if (exact) {
                // The cast turns a negative rank into a huge number, -1 into 4294967295, so the
                // single upper bound below refuses it too.
                const auto rank = static_cast<uint32_t>(exact->ranks[j]);
                if (rank > 4 || cursor + rank > exact->dim_count) {
                    throw std::runtime_error("GGUF contains invalid exact tensor dimensions");
                }
                entry.shape.assign(exact->dims + cursor, exact->dims + cursor + rank);
                cursor += rank;
                refuse_overflowing_shape(entry.shape, entry.logical_name);
            } else {
                // ggml stores the innermost dimension first and this table the outermost first,
                // hence the backward walk: ne of {4, 3, 1, 1} counts as two dimensions and becomes
                // {3, 4}.
                for (int d = ggml_n_dims(described) - 1; d >= 0; --d) {
                    entry.shape.push_back(described->ne[d]);
                }
            }
            // The entry is about to land at position entries_.size(), so the index must be filled
            // before the push; the push also moves the name away.
            if (!index_.emplace(entry.logical_name, entries_.size()).second) {
                throw std::runtime_error("GGUF contains duplicate logical tensor name: " + entry.logical_name);
            }
            entries_.push_back(std::move(entry));
        }
        // Leftover dimensions mean ranks and shapes disagree, so shapes already assigned may
        // belong to other tensors.
        if (exact && cursor != exact->dim_count) {
            throw std::runtime_error("GGUF exact tensor shape metadata has trailing dimensions");
        }
        // Everything needed has been copied into the entries, so both metadata contexts can go
        // before the file is mapped.
        tensor_context.reset();
        gguf.reset();
        mapping_ = read_binary_file(path_);
    }

    const std::filesystem::path& path() const override { return path_; }

    bool has(std::string_view name) const override { return index_.count(std::string(name)) != 0; }

    TensorInfo info(std::string_view name) const override {
        const GgufTensorEntry& entry = find(name);
        return TensorInfo{entry.logical_name, entry.dtype, entry.shape};
    }

    std::vector<TensorInfo> list() const override {
        std::vector<TensorInfo> infos;
        infos.reserve(entries_.size());
        for (const GgufTensorEntry& entry : entries_) {
            infos.push_back(TensorInfo{entry.logical_name, entry.dtype, entry.shape});
        }
        std::sort(infos.begin(), infos.end(), [](const TensorInfo& a, const TensorInfo& b) { return a.name < b.name; });
        return infos;
    }

    void release() override { mapping_ = MappedFile{}; }

    // The bytes are copied out of the mapping, so the result stays usable after release.
    RawTensor load(std::string_view name) override {
        const GgufTensorEntry& entry = find(name);
        const ByteRange bytes = tensor_bytes(entry);
        return RawTensor{info(name), std::vector<uint8_t>(bytes.data, bytes.data + bytes.size)};
    }

    std::vector<float> read_f32(std::string_view name, const ExpectedShape& expected) override {
        RawTensor raw = load(name);
        check_expected_shape(name, raw.info.shape, expected);
        // A rank-zero tensor still holds one value, so it is decoded as shape {1}.
        const modules::TensorShape shape =
            raw.info.shape.empty() ? modules::TensorShape({1}) : to_tensor_shape(raw.info.shape);
        return decode_f32_values(name, ConvertedTensor{shape, find(name).type, std::move(raw.bytes)});
    }

    // Takes the stored bytes as they are when the target type equals the stored one; otherwise it
    // goes through float values, decoding from the stored type and encoding to the target. The
    // expected shape is checked before any byte is touched.
    void upload(ggml_tensor* tensor, std::string_view name, TensorStorageType type,
                const std::vector<int64_t>& shape) override {
        const GgufTensorEntry& entry = find(name);
        check_expected_shape(name, entry.shape, shape);
        const modules::TensorShape logical = to_tensor_shape(shape);
        // Native means keeping the file's own type, so it is resolved from the entry's type name
        // before the comparison below.
        if (type == TensorStorageType::native) {
            type = parse_native_tensor_dtype(entry.dtype);
        }
        const ggml_type target = storage_type_to_ggml_type(type);
        const ByteRange bytes = tensor_bytes(entry);
        // This road uploads straight from the mapping with no intermediate copy, so the byte count
        // is checked against the shape first.
        if (target == entry.type) {
            check_tensor_byte_size(name, logical, target, bytes.size);
            upload_tensor_bytes(tensor, bytes.data, bytes.size, name);
            return;
        }
        const std::vector<float> values = decode_f32_values(
            name, ConvertedTensor{logical, entry.type, std::vector<uint8_t>(bytes.data, bytes.data + bytes.size)});
        encode_and_upload_f32_values(tensor, name, values, logical, target);
    }

    void upload_f32(ggml_tensor* tensor, std::string_view name, const std::vector<int64_t>& shape) override {
        upload(tensor, name, TensorStorageType::f32, shape);
    }

    int64_t read_i64_scalar(std::string_view name) override {
        const GgufTensorEntry& entry = find(name);
        // Eight bytes of I64 are exactly one element, so a shape such as {1} is accepted as well
        // as an empty one.
        if (entry.type != GGML_TYPE_I64 || entry.byte_size != 8) {
            throw std::runtime_error("tensor is not an I64 scalar: " + std::string(name));
        }
        const ByteRange bytes = tensor_bytes(entry);
        uint64_t value = 0;
        // Assembles little-endian bytes from the highest down, independent of the host's byte
        // order and of alignment: bytes 2, 1, 0, 0, 0, 0, 0, 0 give 1 * 256 + 2 = 258.
        for (int i = 7; i >= 0; --i) {
            value = (value << 8) | bytes.data[i];
        }
        return static_cast<int64_t>(value);
    }

private:
    // The reference stays valid for the life of the source, since the table does not change after
    // construction.
    const GgufTensorEntry& find(std::string_view name) const {
        const auto it = index_.find(std::string(name));
        if (it == index_.end()) {
            throw std::runtime_error("missing tensor: " + std::string(name));
        }
        return entries_[it->second];
    }

    // The road to file bytes for every reading method. It remaps after a release, then checks the
    // range against the mapping's present size, as the file may have changed since the table was
    // read.
    ByteRange tensor_bytes(const GgufTensorEntry& entry) {
        if (mapping_.empty()) {
            mapping_ = read_binary_file(path_);
        }
        const uint64_t size = mapping_.size();
        const uint64_t start = data_offset_ + entry.offset;
        // The first test catches a wrapped sum, and the second keeps the subtraction from going
        // below zero. With size 1000, start 964 and byte size 40, only 36 bytes remain, so the
        // range is refused.
        if (start < data_offset_ || start > size || size - start < entry.byte_size) {
            throw std::runtime_error("GGUF tensor data range is out of bounds: " + entry.logical_name);
        }
        return ByteRange{mapping_.data() + start, static_cast<size_t>(entry.byte_size)};
    }

    // Canonical, so remapping after release does not depend on the working directory at that time.
    std::filesystem::path path_;
    uint64_t data_offset_ = 0;
    std::vector<GgufTensorEntry> entries_;
    // Logical name to position in entries_.
    std::unordered_map<std::string, size_t> index_;
    MappedFile mapping_;
};

}  // namespace

std::shared_ptr<TensorSource> open_gguf_tensor_source(const std::filesystem::path& path) {
    return std::make_shared<GgufTensorSource>(path);
}

}  // namespace engine::assets
