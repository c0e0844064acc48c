// libFuzzer target for voice-state files: the file is read as a voice state and imported for a
// FlowLM of two layers whose rows the first byte sizes, so cache shapes, offsets and byte ranges from
// the file meet the importer's checks. Exceptions are the expected answer to a bad file.
#include <cstdint>
#include <exception>

#include "fuzz_input_file.h"
#include "models/pocket_tts/voice_state_files.h"
#include "models/pocket_tts/voice_state_import.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzzing::InputFile file("voice.safetensors");
    if (size < 1) {
        return 0;
    }
    engine::models::pocket_tts::FlowLMConfig config;
    config.num_layers = 2;
    config.num_heads = 1 + data[0] % 4;
    config.hidden_size = config.num_heads * (1 + data[0] / 4 % 8);
    const auto& path = file.write(data + 1, size - 1);
    try {
        const auto layers = engine::models::pocket_tts::read_voice_state_file(path);
        engine::models::pocket_tts::import_voice_state_layers(config, layers);
    } catch (const std::exception&) {
    }
    return 0;
}
