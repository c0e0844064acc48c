// The decoder handle's runtime cache and strategy choice, and the latent de-normalisation in front of it.
#include "models/mimi/mimi_full_decoder.h"

#include <chrono>
#include <stdexcept>

namespace engine::models::mimi {

// Holds one decoder runtime and at most one open stream, and picks how latents become samples. The
// free entry function checks and de-normalises the latents, then decode chooses between step by
// step, chunked and single graph. The runtime is cached by key and replaced when the key changes,
// so decode and begin_stream both drop the open stream before asking for one. Streaming needs
// begin_stream, then the steps, then end_stream.
MimiFullDecoder::MimiFullDecoder(const MimiDecoderDimensions& dimensions) : dimensions_(dimensions) {}

MimiFullDecoder::~MimiFullDecoder() {
    reset_runtime();
}

void MimiFullDecoder::reset_runtime() {
    stream_.reset();
    runtime_.reset();
}

MimiFullDecoderRuntime& MimiFullDecoder::runtime_for(const MimiDecoderBinding& binding, const void* assets,
                                                     const MimiDecodeOptions& options) {
    // Assets and backend enter by address, the other fields by value. The strategy flag is left
    // out, so step-by-step and full decoding share one runtime.
    const MimiDecoderRuntimeKey key{assets,
                                    &binding.backend,
                                    binding.backend.threads,
                                    options.conv_context_bytes,
                                    options.transformer_context_bytes,
                                    options.tail_context_bytes};
    if (!runtime_ || !(runtime_->key() == key)) {
        // Built completely before it replaces the old one: if construction throws, the previous
        // runtime and its key stay. Both exist for that moment.
        auto fresh = std::make_unique<MimiFullDecoderRuntime>(dimensions_, key);
        runtime_ = std::move(fresh);
    }
    return *runtime_;
}

void MimiFullDecoder::begin_stream(const MimiDecoderBinding& binding, const void* assets,
                                   const MimiDecodeOptions& options) {
    // Dropped before runtime_for, which may destroy the runtime the stream belongs to. If starting
    // fails, no stream is left and a step reports that none was begun.
    stream_.reset();
    stream_.emplace(runtime_for(binding, assets, options).begin_stream(options, options.use_full_mimi));
}

void MimiFullDecoder::decode_stream_step(const MimiDecoderBinding& binding, const std::vector<float>& latent,
                                         const MimiDecodeOptions& options, std::vector<float>& out) {
    if (static_cast<int64_t>(latent.size()) != dimensions_.latent_size) {
        throw std::runtime_error("PocketTTS Mimi decoder stream step must hold latent_size values");
    }
    if (!stream_ || !runtime_) {
        throw std::runtime_error("PocketTTS Mimi decoder stream was not begun");
    }
    runtime_->decode_stream_latent(binding, latent.data(), options, *stream_, out);
}

void MimiFullDecoder::end_stream(const MimiDecoderBinding& binding, const MimiDecodeOptions& options,
                                 std::vector<float>& out) {
    if (!stream_ || !runtime_) {
        throw std::runtime_error("PocketTTS Mimi decoder stream was not begun");
    }
    runtime_->end_stream(binding, options, *stream_, out);
    // Dropped only once the rest of the samples is out; a further step or end_stream then throws
    // until begin_stream runs again.
    stream_.reset();
}

void MimiFullDecoder::decode(std::vector<float>& out, const MimiDecoderBinding& binding, const void* assets,
                             const std::vector<float>& latents, int64_t steps, const MimiDecodeOptions& options) {
    using Clock = std::chrono::steady_clock;
    const int64_t latent_size = dimensions_.latent_size;
    if (steps < 1) {
        throw std::runtime_error("PocketTTS Mimi decoder requires positive step count");
    }
    if (static_cast<int64_t>(latents.size()) != steps * latent_size) {
        throw std::runtime_error("PocketTTS Mimi decoder latents must match steps * latent_size");
    }
    stream_.reset();
    MimiFullDecoderRuntime& runtime = runtime_for(binding, assets, options);
    // Cleared only after the checks and the runtime lookup, so a throw from those leaves the
    // caller's samples as they were. The room is then reserved at once: 10 steps with S = 16 need
    // 10 x 16 x 120 = 19200 samples.
    out.clear();
    out.reserve(static_cast<size_t>(steps * dimensions_.upsample_stride * kMimiSamplesPerFrame));
    if (!options.use_full_mimi) {
        runtime.decode_step_by_step(binding, latents, steps, options, out);
        return;
    }
    if (binding.backend.is_cpu()) {
        runtime.decode_full_chunked(binding, latents, steps, options, out);
        return;
    }
    const Clock::time_point pack_start = Clock::now();
    // The single graph's input is [1, latent_size, steps], so all steps of a channel must lie
    // together; the other two strategies take the step-major latents.
    const std::vector<float> packed = pack_latents_channel_major(latents, steps, latent_size);
    const double pack_ms =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - pack_start).count()) /
        1e6;
    runtime.decode_single_graph(binding, packed, steps, options, out, pack_ms);
}

std::vector<float> pack_latents_channel_major(const std::vector<float>& latents, int64_t steps, int64_t latent_size) {
    std::vector<float> packed(latents.size());
    for (int64_t s = 0; s < steps; ++s) {
        for (int64_t c = 0; c < latent_size; ++c) {
            // With 2 steps of 3 channels, a0 a1 a2 b0 b1 b2 becomes a0 b0 a1 b1 a2 b2: b1 moves
            // from 1 x 3 + 1 = 4 to 1 x 2 + 1 = 3.
            packed[static_cast<size_t>(c * steps + s)] = latents[static_cast<size_t>(s * latent_size + c)];
        }
    }
    return packed;
}

std::vector<float> denormalise_latents(std::vector<float> latents, const std::vector<float>& emb_mean,
                                       const std::vector<float>& emb_std) {
    const size_t latent_size = emb_mean.size();
    for (size_t i = 0; i < latents.size(); ++i) {
        // Step-major order makes the remainder the channel: with 32 channels, value 70 is channel
        // 6 of step 2.
        const size_t c = i % latent_size;
        latents[i] = latents[i] * emb_std[c] + emb_mean[c];
    }
    return latents;
}

std::vector<float>& decode_latents_to_audio(MimiFullDecoder& decoder, std::vector<float>& out,
                                            const MimiDecoderBinding& binding, const void* assets,
                                            const std::vector<float>& emb_mean, const std::vector<float>& emb_std,
                                            const std::vector<float>& latents, int64_t steps,
                                            const MimiDecodeOptions& options) {
    const int64_t latent_size = decoder.dimensions().latent_size;
    if (steps < 1) {
        throw std::runtime_error("PocketTTS audio decoder requires positive step count");
    }
    if (static_cast<int64_t>(latents.size()) != steps * latent_size) {
        throw std::runtime_error("PocketTTS audio decoder latent count does not match steps * latent_size");
    }
    // denormalise_latents takes the channel count from emb_mean and indexes emb_std without a
    // check, so both lengths are settled here.
    if (emb_mean.size() != emb_std.size() || static_cast<int64_t>(emb_mean.size()) != latent_size) {
        throw std::runtime_error("PocketTTS latent normalization stats must match Mimi latent_size");
    }
    decoder.decode(out, binding, assets, denormalise_latents(latents, emb_mean, emb_std), steps, options);
    return out;
}

}  // namespace engine::models::mimi
