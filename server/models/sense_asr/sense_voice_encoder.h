// The SenseVoice encoder of one session: its weights uploaded once to the session's backend, the
// query tokens, and one cached compiled graph keyed by the frame count. `encode` puts the query
// embeddings before the feature rows, adds the positions on the host and runs the graph to CTC logits.
//
// Owned exclusively by one session and used by one thread at a time; movable, not copyable.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/assets/tensor_storage.h"
#include "engine/runtime/compute_backend.h"
#include "models/sense_asr/sense_asr_assets.h"
#include "models/sense_asr/sense_voice_frontend.h"

namespace engine::community_models::sense_asr {

class SenseVoiceEncoderRuntime {
public:
    // Registers every weight, reads embed.weight to the host and uploads. `backend` must outlive the
    // runtime. Throws "SenseVoice encoder requires model assets and weights", "SenseVoice encoder graph
    // arena must be non-zero", "SenseVoice-Small embed.weight has an unexpected size" and the weight
    // store's and tensor source's messages.
    SenseVoiceEncoderRuntime(std::shared_ptr<const SenseAsrAssets> assets, const runtime::SessionBackend& backend,
                             uint64_t graph_arena_bytes, assets::TensorStorageType weight_type);
    SenseVoiceEncoderRuntime(SenseVoiceEncoderRuntime&&) noexcept;
    SenseVoiceEncoderRuntime& operator=(SenseVoiceEncoderRuntime&&) noexcept;
    ~SenseVoiceEncoderRuntime();

    // Throws "SenseVoice query tokens must not be empty" or "SenseVoice query token is outside the
    // embedding table" (ids compared as unsigned against 16) and keeps the old list then.
    void set_query_tokens(std::vector<int32_t> ids);

    // Features [T, 560] -> logits [q + T, 25055], rows 0..q-1 for the query tokens. T = 0 gives an
    // empty matrix (rows 0, cols 0) without a graph.
    SenseVoiceMatrix encode(const SenseVoiceMatrix& features);
    // The same, written into `logits` with its storage reused: a caller that keeps one matrix across
    // calls spares the allocation and first touch of the logits (megabytes) on every call. On failure
    // `logits` holds unspecified values.
    void encode(const SenseVoiceMatrix& features, SenseVoiceMatrix& logits);

private:
    struct Impl;
    Impl& impl() const;
    std::unique_ptr<Impl> impl_;
};

}  // namespace engine::community_models::sense_asr
