// Typed copies between host vectors and backend tensors.
//
// Writes take a LogicalTensor and check its recorded element type first, then the value count
// against its logical shape; a failed check writes nothing. Reads take a plain ggml tensor and return
// every element in ggml order (ne[0] fastest), gathering through the byte strides when the tensor is
// a view that is not packed. The tensor must lie in an allocated backend buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <ggml.h>

#include "engine/modules/tensor_shape.h"

namespace engine::runtime {

void write_tensor_f32(const modules::LogicalTensor& tensor, const float* values, size_t count);
void write_tensor_f32(const modules::LogicalTensor& tensor, const std::vector<float>& values);
// Writes `count` values starting at element `offset` (ggml order).
void write_tensor_f32_slice(const modules::LogicalTensor& tensor, size_t offset, const float* values, size_t count);
// Converted to half or bfloat16 precision through one temporary buffer.
void write_tensor_f16(const modules::LogicalTensor& tensor, const float* values, size_t count);
void write_tensor_f16(const modules::LogicalTensor& tensor, const std::vector<float>& values);
void write_tensor_bf16(const modules::LogicalTensor& tensor, const float* values, size_t count);
void write_tensor_bf16(const modules::LogicalTensor& tensor, const std::vector<float>& values);
void write_tensor_i32(const modules::LogicalTensor& tensor, const std::vector<int32_t>& values);

// Raw elements of an element type 4 or 2 bytes wide; throws "read_tensor_typed type mismatch".
void read_tensor_typed(const ggml_tensor* tensor, ggml_type expected, std::vector<uint32_t>& out);
void read_tensor_typed(const ggml_tensor* tensor, ggml_type expected, std::vector<uint16_t>& out);

void read_tensor_f32(const ggml_tensor* tensor, std::vector<float>& out);
std::vector<float> read_tensor_f32(const ggml_tensor* tensor);
void read_tensor_f16_as_f32(const ggml_tensor* tensor, std::vector<float>& out);
std::vector<float> read_tensor_f16_as_f32(const ggml_tensor* tensor);
void read_tensor_bf16_as_f32(const ggml_tensor* tensor, std::vector<float>& out);
std::vector<float> read_tensor_bf16_as_f32(const ggml_tensor* tensor);

}  // namespace engine::runtime
