// Runs the Mimi decoder or encoder on raw float32 files, for the parity test against the torch reference.
//   mimi_probe --weights w.safetensors --size tiny|full --decode latents.f32 --steps N
//              --mode step|chunked|single [--chunk-frames C] [--stage2-frames C2] --out samples.f32
//   mimi_probe --weights w.safetensors --size tiny|full --encode samples.f32 --out latents.f32
// Decoder latents are normalised (steps x latent_size); the encoder's input is padded here.
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "models/mimi/mimi_full_decoder.h"
#include "models/mimi/tests/mimi_test_weights.h"

using namespace engine;
using namespace engine::models::mimi;

namespace {

// Reads bytes first and copies them into floats, which avoids reading floats through a char
// pointer. The count rounds down, so 10 bytes give 2 values and the odd tail is ignored. Values
// are taken in the machine's own byte order.
std::vector<float> read_floats(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

void write_floats(const std::string& path, const std::vector<float>& values) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(values.data()),
              static_cast<std::streamsize>(values.size() * sizeof(float)));
}

}  // namespace

// Decodes if --decode is given and encodes otherwise. A required option that is absent makes
// args.at throw, which ends like other standard exceptions in a message on stderr and exit code 1.
int main(int argc, char** argv) {
    std::map<std::string, std::string> args;
    // Arguments are read strictly as name and value pairs. A last name without a value is skipped,
    // and a repeated option keeps its last value.
    for (int i = 1; i + 1 < argc; i += 2) {
        args[argv[i]] = argv[i + 1];
    }
    try {
        const testing::MimiSyntheticSize size = testing::mimi_synthetic_size(args.at("--size"));
        runtime::SessionOptions options;
        options.threads = args.count("--threads") ? std::stoi(args["--threads"]) : 2;
        const runtime::SessionBackend backend(options);
        const testing::MimiTestWeights weights(backend, args.at("--weights"), size);
        std::vector<float> out;
        if (args.count("--decode")) {
            const MimiDecoderBinding binding{backend, backend.effective_kind(), weights.decoder};
            MimiDecodeOptions decode_options;
            // Both chunked and single count as full decoding here; single is told apart further
            // down.
            decode_options.use_full_mimi = args.at("--mode") != "step";
            if (args.count("--chunk-frames")) {
                decode_options.full_chunk_frames = std::stoll(args["--chunk-frames"]);
            }
            // The two chunk sizes are set only when given, so the defaults of the options struct
            // hold otherwise.
            if (args.count("--stage2-frames")) {
                decode_options.stage2_chunk_frames = std::stoll(args["--stage2-frames"]);
            }
            const std::vector<float> latents = read_floats(args.at("--decode"));
            const int64_t steps = std::stoll(args.at("--steps"));
            MimiFullDecoder decoder(size.decoder);
            if (args.at("--mode") == "single") {
                // The single-graph path calls the runtime directly, so it must scale the latents
                // back and turn them from step order into channel order itself. The other modes
                // hand over the normalised latents together with the mean and deviation.
                const std::vector<float> packed = pack_latents_channel_major(
                    denormalise_latents(latents, weights.emb_mean, weights.emb_std), steps, size.decoder.latent_size);
                MimiFullDecoderRuntime runtime(size.decoder, {});
                runtime.decode_single_graph(binding, packed, steps, decode_options, out);
            } else {
                decode_latents_to_audio(decoder, out, binding, nullptr, weights.emb_mean, weights.emb_std, latents,
                                        steps, decode_options);
            }
        } else {
            EncodedAudioPrompt prompt;
            // Padding to 1920 lets a recording of arbitrary length through, as the encoder works
            // in whole frames: 2000 samples become 3840.
            encode_audio_prompt(prompt, backend, backend.effective_kind(), size.encoder, weights.encoder,
                                weights.speaker_proj, pad_audio_samples(read_floats(args.at("--encode")), 1920),
                                256ull << 20);
            // Only the latents are written. A reader gets the frame count by dividing the number
            // of values by the latent width.
            out = prompt.latents;
        }
        // The output file is opened only after the work has succeeded, so a failing decode or
        // encode leaves an earlier file as it was.
        write_floats(args.at("--out"), out);
    } catch (const std::exception& error) {
        std::cerr << "mimi_probe: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
