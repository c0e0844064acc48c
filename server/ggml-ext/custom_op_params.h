// Where the added operators keep their integer parameters on a custom-operation node.
//
// ggml_custom_4d stores its own record (function, task count, user data) at the start of the node's
// op_params; the words behind it are free, so the parameters ride on the node itself and need no
// storage whose lifetime would have to match the graph's. Internal to server/ggml-ext.
#pragma once

#include <cstdint>
#include <cstring>

#include <ggml.h>

namespace engine::ggml_ext::detail {

// First free word after ggml's custom-operation record (function pointer, int, pointer: 24 bytes).
inline constexpr int kFirstParamWord = 8;
inline constexpr int kMaxParamWords = GGML_MAX_OP_PARAMS / sizeof(int32_t) - kFirstParamWord;

inline void set_param_words(ggml_tensor* node, const int32_t* words, int count) {
    std::memcpy(node->op_params + kFirstParamWord, words, sizeof(int32_t) * count);
}

inline void set_param_word(ggml_tensor* node, int index, int32_t word) {
    node->op_params[kFirstParamWord + index] = word;
}

inline int32_t param_word(const ggml_tensor* node, int index) {
    return node->op_params[kFirstParamWord + index];
}

// The compute function a custom-operation node was made with (the record's first field).
inline ggml_custom_op_t custom_function_of(const ggml_tensor* node) {
    if (node == nullptr || node->op != GGML_OP_CUSTOM) {
        return nullptr;
    }
    ggml_custom_op_t function = nullptr;
    std::memcpy(&function, node->op_params, sizeof(function));
    return function;
}

}  // namespace engine::ggml_ext::detail
