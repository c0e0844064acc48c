// libFuzzer target for loading a SentencePiece tokenizer: a file that loads must then encode text
// that walks its normalisation rules and byte fallback without a fault. Exceptions are the expected
// answer to a bad file.
#include <cstdint>
#include <exception>

#include "fuzz_input_file.h"
#include "models/pocket_tts/sentencepiece_tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzzing::InputFile file("tokenizer.model");
    try {
        const auto vocabulary = engine::models::pocket_tts::load_sentencepiece_vocabulary(file.write(data, size));
        engine::models::pocket_tts::encode_with_sentencepiece(
            vocabulary,
            "123 \xe2\x80\x94 The river ran, caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87 \xc2\xbd \xef\xac\x81 \xe2\x85\xa3");
    } catch (const std::exception&) {
    }
    return 0;
}
