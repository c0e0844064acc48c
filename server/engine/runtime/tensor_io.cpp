// Typed tensor writes and strided reads through ggml's backend tensor calls.
#include "engine/runtime/tensor_io.h"

#include <ggml-backend.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace engine::runtime {
namespace {

// Accepts a missing ggml tensor so that an error message can still be built for it.
std::string tensor_name(const modules::LogicalTensor& tensor) {
    return tensor.tensor != nullptr ? tensor.tensor->name : "<null>";
}

// `type_name` is the ggml enumerator's name, as the messages spell it.
void require_type(const modules::LogicalTensor& tensor, ggml_type type, const char* type_name, const char* operation) {
    // Compares the type recorded in the LogicalTensor; the ggml tensor behind it is not consulted.
    if (tensor.type != type) {
        throw std::runtime_error(std::string(operation) + " requires " + type_name + " tensor");
    }
}

// Demands an exact match, so a short input is refused as well as a long one. The slice writer has
// its own range test because it accepts partial writes.
void require_count(const modules::LogicalTensor& tensor, size_t count, const char* operation) {
    const auto expected = static_cast<size_t>(tensor.shape.element_count());
    if (count != expected) {
        throw std::runtime_error(std::string(operation) + " value count does not match tensor shape for tensor '" +
                                 tensor_name(tensor) + "': expected " + std::to_string(expected) + ", got " +
                                 std::to_string(count));
    }
}

// Shared by all the reads: it copies raw elements into `out` in packed order without converting
// them. Element must be as wide as one element of `expected`, since the type test compares only
// the ggml types and not the width.
template <typename Element>
void read_elements(const ggml_tensor* tensor, ggml_type expected, std::vector<Element>& out) {
    if (tensor->type != expected) {
        throw std::runtime_error("read_tensor_typed type mismatch");
    }
    // Every element is overwritten below, so a reused vector of the right size is not cleared first.
    out.resize(static_cast<size_t>(ggml_nelements(tensor)));
    // A packed tensor has the same layout as the vector, so one transfer fills it. The test on
    // nb[0] also makes sure that neighbouring elements lie exactly one Element apart.
    if (ggml_is_contiguous(tensor) && tensor->nb[0] == sizeof(Element)) {
        ggml_backend_tensor_get(tensor, out.data(), 0, ggml_nbytes(tensor));
        return;
    }
    // For a view with gaps, ggml_nbytes spans from the first element to the end of the last one,
    // gaps included. With ne = {2, 3} and nb = {4, 16} that is 4 + 1*4 + 2*16 = 40 bytes for 24
    // bytes of data. Fetching the span once avoids a backend call for each element.
    std::vector<uint8_t> bytes(ggml_nbytes(tensor), 0);
    ggml_backend_tensor_get(tensor, bytes.data(), 0, bytes.size());
    size_t k = 0;
    // Dimension 0 runs innermost, which gives ggml order. Unused dimensions have ne = 1, so the
    // four loops serve tensors of any rank.
    for (int64_t i3 = 0; i3 < tensor->ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < tensor->ne[2]; ++i2) {
            for (int64_t i1 = 0; i1 < tensor->ne[1]; ++i1) {
                for (int64_t i0 = 0; i0 < tensor->ne[0]; ++i0) {
                    // The strides are in bytes. In the example above, i0 = 1 and i1 = 2 give 4 +
                    // 32 = 36, the last four bytes of the 40, and land in out[5].
                    const size_t offset =
                        i0 * tensor->nb[0] + i1 * tensor->nb[1] + i2 * tensor->nb[2] + i3 * tensor->nb[3];
                    std::memcpy(&out[k++], bytes.data() + offset, sizeof(Element));
                }
            }
        }
    }
}

}  // namespace

void write_tensor_f32(const modules::LogicalTensor& tensor, const float* values, size_t count) {
    require_type(tensor, GGML_TYPE_F32, "GGML_TYPE_F32", "write_tensor_f32");
    require_count(tensor, count, "write_tensor_f32");
    ggml_backend_tensor_set(tensor.tensor, values, 0, count * sizeof(float));
}

void write_tensor_f32(const modules::LogicalTensor& tensor, const std::vector<float>& values) {
    write_tensor_f32(tensor, values.data(), values.size());
}

void write_tensor_f32_slice(const modules::LogicalTensor& tensor, size_t offset, const float* values, size_t count) {
    require_type(tensor, GGML_TYPE_F32, "GGML_TYPE_F32", "write_tensor_f32_slice");
    const auto expected = static_cast<size_t>(tensor.shape.element_count());
    // Written as a subtraction because offset + count could wrap around; the first test keeps the
    // subtraction from going below zero. With 10 elements and offset 8, a count of 2 passes and 3
    // throws. An offset of 10 is accepted with count 0.
    if (offset > expected || count > expected - offset) {
        throw std::runtime_error("write_tensor_f32_slice range exceeds tensor shape");
    }
    // The backend call takes its position and size in bytes, whereas offset and count are in
    // elements.
    ggml_backend_tensor_set(tensor.tensor, values, offset * sizeof(float), count * sizeof(float));
}

void write_tensor_f16(const modules::LogicalTensor& tensor, const float* values, size_t count) {
    require_type(tensor, GGML_TYPE_F16, "GGML_TYPE_F16", "write_tensor_f16");
    require_count(tensor, count, "write_tensor_f16");
    // The conversion runs on the host, so the backend receives data already in the tensor's own
    // type. Half precision ends at 65504, and larger magnitudes become infinity.
    std::vector<ggml_fp16_t> halves(count);
    ggml_fp32_to_fp16_row(values, halves.data(), static_cast<int64_t>(count));
    ggml_backend_tensor_set(tensor.tensor, halves.data(), 0, count * sizeof(ggml_fp16_t));
}

void write_tensor_f16(const modules::LogicalTensor& tensor, const std::vector<float>& values) {
    write_tensor_f16(tensor, values.data(), values.size());
}

void write_tensor_bf16(const modules::LogicalTensor& tensor, const float* values, size_t count) {
    require_type(tensor, GGML_TYPE_BF16, "GGML_TYPE_BF16", "write_tensor_bf16");
    require_count(tensor, count, "write_tensor_bf16");
    // Same path as the f16 write with another format: bfloat16 keeps float's exponent width and
    // gives up mantissa bits, so it covers about the same range with less precision.
    std::vector<ggml_bf16_t> halves(count);
    ggml_fp32_to_bf16_row(values, halves.data(), static_cast<int64_t>(count));
    ggml_backend_tensor_set(tensor.tensor, halves.data(), 0, count * sizeof(ggml_bf16_t));
}

void write_tensor_bf16(const modules::LogicalTensor& tensor, const std::vector<float>& values) {
    write_tensor_bf16(tensor, values.data(), values.size());
}

void write_tensor_i32(const modules::LogicalTensor& tensor, const std::vector<int32_t>& values) {
    require_type(tensor, GGML_TYPE_I32, "GGML_TYPE_I32", "write_tensor_i32");
    // Has its own count test, whose message carries neither the tensor's name nor the two counts.
    if (values.size() != static_cast<size_t>(tensor.shape.element_count())) {
        throw std::runtime_error("write_tensor_i32 value count does not match tensor shape");
    }
    ggml_backend_tensor_set(tensor.tensor, values.data(), 0, values.size() * sizeof(int32_t));
}

// The caller names the ggml type, and the bits arrive unchanged: reading an F32 tensor this way
// yields the floats' bit patterns, not rounded integers.
void read_tensor_typed(const ggml_tensor* tensor, ggml_type expected, std::vector<uint32_t>& out) {
    read_elements(tensor, expected, out);
}

void read_tensor_typed(const ggml_tensor* tensor, ggml_type expected, std::vector<uint16_t>& out) {
    read_elements(tensor, expected, out);
}

void read_tensor_f32(const ggml_tensor* tensor, std::vector<float>& out) {
    // Straight into `out`: outputs such as a whole vocabulary's logits are megabytes per run.
    read_elements(tensor, GGML_TYPE_F32, out);
}

// Allocates a new vector on each call; repeated reads can pass their own vector to the overload
// above and reuse its capacity.
std::vector<float> read_tensor_f32(const ggml_tensor* tensor) {
    std::vector<float> out;
    read_tensor_f32(tensor, out);
    return out;
}

// Works in two steps because the row conversion needs packed input: the raw read first gathers any
// strided view, then the whole result is converted as a single row.
void read_tensor_f16_as_f32(const ggml_tensor* tensor, std::vector<float>& out) {
    std::vector<uint16_t> raw;
    read_tensor_typed(tensor, GGML_TYPE_F16, raw);
    out.resize(raw.size());
    ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t*>(raw.data()), out.data(),
                          static_cast<int64_t>(raw.size()));
}

std::vector<float> read_tensor_f16_as_f32(const ggml_tensor* tensor) {
    std::vector<float> out;
    read_tensor_f16_as_f32(tensor, out);
    return out;
}

void read_tensor_bf16_as_f32(const ggml_tensor* tensor, std::vector<float>& out) {
    std::vector<uint16_t> raw;
    read_tensor_typed(tensor, GGML_TYPE_BF16, raw);
    out.resize(raw.size());
    // ggml_bf16_t is a struct around one 16-bit integer, so the gathered uint16_t values can be
    // passed to the conversion without another copy.
    ggml_bf16_to_fp32_row(reinterpret_cast<const ggml_bf16_t*>(raw.data()), out.data(),
                          static_cast<int64_t>(raw.size()));
}

std::vector<float> read_tensor_bf16_as_f32(const ggml_tensor* tensor) {
    std::vector<float> out;
    read_tensor_bf16_as_f32(tensor, out);
    return out;
}

}  // namespace engine::runtime
