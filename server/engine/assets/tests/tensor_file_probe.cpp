// A command-line probe for the interchange checks run by tensor_file_interop.py: it writes
// safetensors and GGUF files with this engine's writers, and dumps any tensor file as read through
// open_tensor_source, one JSON object per tensor, so that independent readers and writers (numpy,
// gguf-py) can be compared with ours.
//   tensor_file_probe write-safetensors <path>
//   tensor_file_probe write-gguf <path>
//   tensor_file_probe dump <path>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "engine/assets/open_tensor_source.h"
#include "engine/assets/safetensors_format.h"
#include "engine/assets/tensor_storage.h"
#include "engine/assets/tests/tensor_file_fixtures.h"
#include "engine/io/json_writer.h"

namespace {

using engine::assets::RawTensor;
using engine::assets::TensorInfo;
using engine::assets::testing::bytes_of;

// Repeats every 13 values, from -6/7 to 6/7 of scale. With scale 1, index 0 gives -6/7, index 6
// gives 0, index 12 gives 6/7 and index 13 starts over.
std::vector<float> sample_values(size_t n, float scale) {
    std::vector<float> values(n);
    for (size_t i = 0; i < n; ++i) {
        values[i] = scale * (static_cast<float>(i % 13) - 6.0f) / 7.0f;
    }
    return values;
}

// Besides the three float widths, this covers a scalar with an empty shape (one int64, 8 bytes)
// and a name whose quote and backslash must be escaped in the header.
void write_safetensors_sample(const std::string& path) {
    engine::assets::write_safetensors(
        path, {
                  RawTensor{TensorInfo{"encoder.weight", "F32", {2, 3}}, bytes_of(sample_values(6, 1.0f))},
                  RawTensor{TensorInfo{"encoder.half", "F16", {4}},
                            engine::assets::encode_f16_values(sample_values(4, 2.0f))},
                  RawTensor{TensorInfo{"encoder.brain", "BF16", {2, 2}},
                            engine::assets::encode_bf16_values(sample_values(4, 3.0f))},
                  RawTensor{TensorInfo{"offset", "I64", {}}, bytes_of(std::vector<int64_t>{-1234567890123})},
                  RawTensor{TensorInfo{"quote\"and\\slash", "U8", {3}}, {1, 2, 255}},
              });
}

void write_gguf_sample(const std::string& path) {
    // The shape here is outermost first: 2 rows of 64 values, each row two blocks of 34 bytes, 136
    // bytes in all. The same tensor is passed to the writer below as {64, 2}.
    const std::vector<uint8_t> q8 = engine::assets::quantize_f32_values(
        "q8", sample_values(128, 1.5f), engine::modules::TensorShape({2, 64}), GGML_TYPE_Q8_0);
    // GGUF drops outer dimensions of 1 and cannot tell a scalar from one element, so the exact
    // shapes travel separately. Here t3 is stored as {3, 2} but declared as [1, 2, 3], and t1 has
    // rank 0. Names and ranks follow the order of the tensor() calls.
    engine::assets::testing::GgufWriter()
        .tensor("t0", GGML_TYPE_F32, {1, 80}, bytes_of(sample_values(80, 1.0f)))
        .tensor("t1", GGML_TYPE_F32, {1}, bytes_of(std::vector<float>{0.75f}))
        .tensor("t2", GGML_TYPE_Q8_0, {64, 2}, q8)
        .tensor("t3", GGML_TYPE_F16, {3, 2}, engine::assets::encode_f16_values(sample_values(6, 4.0f)))
        .names({"frontend.proj", "scale", "encoder/attn.q", "encoder/norm"})
        .exact_shapes({2, 0, 2, 3}, {80, 1, 2, 64, 1, 2, 3})
        .write(path);
}

// Tries both a float read and an int64 scalar read on every tensor. A read that throws becomes
// null and the dump goes on, while an error from opening or listing ends the run in main.
void dump(const std::string& path) {
    const auto source = engine::assets::open_tensor_source(path);
    for (const TensorInfo& info : source->list()) {
        std::string line =
            "{\"name\":" + engine::io::json::json_string_literal(info.name) + ",\"dtype\":" + engine::io::json::json_string_literal(info.dtype) + ",\"shape\":[";
        for (size_t i = 0; i < info.shape.size(); ++i) {
            line += (i > 0 ? "," : "") + std::to_string(info.shape[i]);
        }
        line += "],\"values\":";
        try {
            // The opening bracket already counts as one character, so size() > 1 below means that
            // a number has been written and a comma is due.
            std::string values = "[";
            for (const float v : source->read_f32(info.name, info.shape)) {
                char number[32];
                // Nine significant digits are enough to recover any finite float exactly, so a
                // reader can compare values without a tolerance.
                std::snprintf(number, sizeof number, "%.9g", static_cast<double>(v));
                values += (values.size() > 1 ? "," : "") + std::string(number);
            }
            // Appended only once the list is complete, so a read that throws leaves just "null" on
            // the line.
            line += values + "]";
        } catch (const std::exception&) {
            line += "null";
        }
        line += ",\"i64\":";
        try {
            line += std::to_string(source->read_i64_scalar(info.name));
        } catch (const std::exception&) {
            line += "null";
        }
        std::printf("%s}\n", line.c_str());
    }
}

}  // namespace

// Exits with 2 for a wrong argument count or an unknown command, 1 when an exception was caught
// and 0 on success.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s write-safetensors|write-gguf|dump <path>\n", argv[0]);
        return 2;
    }
    try {
        const std::string command = argv[1];
        if (command == "write-safetensors") {
            write_safetensors_sample(argv[2]);
        } else if (command == "write-gguf") {
            write_gguf_sample(argv[2]);
        } else if (command == "dump") {
            dump(argv[2]);
        } else {
            std::fprintf(stderr, "unknown command: %s\n", argv[1]);
            return 2;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
