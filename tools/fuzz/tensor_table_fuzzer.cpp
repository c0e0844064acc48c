// libFuzzer target for the tensor tables of both weight file formats: the first byte picks
// safetensors or GGUF, the rest is the file. Every tensor the table lists is described, read as
// floats and converted to a quantized type, so shapes, dtypes, offsets and byte counts from the file
// reach every size computation. Exceptions are the expected answer to a bad file; a crash, a
// sanitizer report or an allocation beyond the file's own size is a fault.
#include <ggml.h>

#include <cstdint>
#include <exception>

#include "engine/assets/gguf_tensor_source.h"
#include "engine/assets/safetensors_tensor_source.h"
#include "engine/assets/tensor_storage.h"
#include "fuzz_input_file.h"

namespace {

void quiet_log(ggml_log_level, const char*, void*) {}

void read_every_tensor(engine::assets::TensorSource& source) {
    for (const engine::assets::TensorInfo& info : source.list()) {
        try {
            source.read_f32(info.name, info.shape);
            source.convert_tensor(info.name, engine::assets::TensorStorageType::q8_0, info.shape, info.shape);
        } catch (const std::exception&) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzzing::InputFile file("input");
    static const bool quiet = (ggml_log_set(quiet_log, nullptr), true);
    (void)quiet;
    if (size < 1) {
        return 0;
    }
    const auto& path = file.write(data + 1, size - 1);
    try {
        const auto source = data[0] % 2 == 0 ? engine::assets::open_safetensors_tensor_source(path)
                                             : engine::assets::open_gguf_tensor_source(path);
        read_every_tensor(*source);
    } catch (const std::exception&) {
    }
    return 0;
}
