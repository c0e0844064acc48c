// The door from a speech session into the Mimi decoder: the per-session decoder handle (the decoder's
// fixed dimensions and a lazily built runtime) and the latent decoding entry, which checks the
// latents, undoes their normalisation and decodes them to 24 kHz mono samples (120 S per latent step,
// 1920 with S = 16).
//
// A handle belongs to one session and is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "models/mimi/mimi_decoder_dimensions.h"
#include "models/mimi/mimi_decoder_runtime.h"

namespace engine::models::mimi {

class MimiFullDecoder {
public:
    explicit MimiFullDecoder(const MimiDecoderDimensions& dimensions);
    ~MimiFullDecoder();
    MimiFullDecoder(const MimiFullDecoder&) = delete;
    MimiFullDecoder& operator=(const MimiFullDecoder&) = delete;

    // Drops the runtime; the next decode builds a new one. Harmless without one.
    void reset_runtime();

    // De-normalised latents (steps x latent_size, step-major) into `out` (replaced): steps 120 S
    // samples. `assets` identifies the model's assets for the runtime cache key only. The strategy:
    // step by step unless options.use_full_mimi; then chunked on a CPU backend, one graph elsewhere.
    // Throws "PocketTTS Mimi decoder requires positive step count", "PocketTTS Mimi decoder latents must
    // match steps * latent_size" (before anything is built), "Mimi full decoder chunk sizes must be
    // positive" (before decoding) and the runtimes' errors.
    void decode(std::vector<float>& out, const MimiDecoderBinding& binding, const void* assets,
                const std::vector<float>& latents, int64_t steps, const MimiDecodeOptions& options);

    // A stream decoded as its latents come, with the samples decode gives for the same steps and options
    // (step by step unless options.use_full_mimi, chunked then; on a CPU backend). begin_stream makes or
    // keeps the runtime as decode does and starts a fresh state; decode_stream_step takes the next step's
    // de-normalised latent (latent_size values) and appends to `out` the samples it completes (step by step
    // 120 S, chunked those of each tail chunk it completes); end_stream appends the rest and ends the
    // stream. Throws "PocketTTS Mimi decoder stream step must hold latent_size values" and "PocketTTS Mimi
    // decoder stream was not begun" (a decode ends the stream) before decoding, the chunk-size message of
    // decode at begin_stream, and the runtimes' errors.
    void begin_stream(const MimiDecoderBinding& binding, const void* assets, const MimiDecodeOptions& options);
    void decode_stream_step(const MimiDecoderBinding& binding, const std::vector<float>& latent,
                            const MimiDecodeOptions& options, std::vector<float>& out);
    void end_stream(const MimiDecoderBinding& binding, const MimiDecodeOptions& options, std::vector<float>& out);

    const MimiDecoderDimensions& dimensions() const { return dimensions_; }
    // The runtime, or null before the first decode and after reset_runtime.
    MimiFullDecoderRuntime* runtime() const { return runtime_.get(); }

private:
    // The runtime for this key, made anew when the key changed.
    MimiFullDecoderRuntime& runtime_for(const MimiDecoderBinding& binding, const void* assets,
                                        const MimiDecodeOptions& options);

    MimiDecoderDimensions dimensions_;
    std::unique_ptr<MimiFullDecoderRuntime> runtime_;
    std::optional<MimiDecodeStream> stream_;  // the stream being decoded
};

// Normalised latents (steps x latent_size) to samples in `out` (replaced), returned. Each value of
// channel c becomes x emb_std[c] + emb_mean[c] before decoding; the caller's latents are not changed.
// Throws "PocketTTS audio decoder requires positive step count", "PocketTTS audio decoder latent count
// does not match steps * latent_size", "PocketTTS latent normalization stats must match Mimi
// latent_size" and the decoder's errors.
std::vector<float>& decode_latents_to_audio(MimiFullDecoder& decoder, std::vector<float>& out,
                                            const MimiDecoderBinding& binding, const void* assets,
                                            const std::vector<float>& emb_mean, const std::vector<float>& emb_std,
                                            const std::vector<float>& latents, int64_t steps,
                                            const MimiDecodeOptions& options);

// Step-major latents (steps x latent_size) in channel-major order: packed[c steps + s] = latents[s latent_size + c].
std::vector<float> pack_latents_channel_major(const std::vector<float>& latents, int64_t steps, int64_t latent_size);

// x emb_std[c] + emb_mean[c] for every value of channel c (single-precision multiply, then add); the
// statistics must hold latent_size values.
std::vector<float> denormalise_latents(std::vector<float> latents, const std::vector<float>& emb_mean,
                                       const std::vector<float>& emb_std);

}  // namespace engine::models::mimi
