// Mimi weights for tests, the parity probe and the benchmark: a synthetic weight file made by
// tools/mimi/mimi_synthetic_weights.py, loaded into decoder and encoder stores on a session backend, with
// the dimensions of its two sizes. Header-only.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/assets/open_tensor_source.h"
#include "engine/core/backend_weight_store.h"
#include "engine/runtime/compute_backend.h"
#include "models/mimi/mimi_decoder_runtime.h"
#include "models/mimi/mimi_encoder.h"
#include "models/mimi/mimi_weights.h"

namespace engine::models::mimi::testing {

// The dimensions of the generator's sizes ("tiny", "full"), as MIMI_SIZES lists them.
struct MimiSyntheticSize {
    MimiDecoderDimensions decoder;
    MimiEncoderConfig encoder;
};

// The values are positional and follow the field order of the two dimension structs, decoder
// first. Reordering fields of the same type there would still compile but change their meaning
// here.
inline MimiSyntheticSize mimi_synthetic_size(const std::string& name) {
    if (name == "full") {
        return {{32, 512, 8, 2048, 2, 16}, {64, 512, 2, 8, 2048, 250, 32, 1024}};
    }
    if (name == "tiny") {
        return {{8, 32, 2, 64, 2, 4}, {8, 32, 2, 2, 64, 250, 8, 16}};
    }
    // A mistyped size name stops here, before a weight file is opened with the wrong dimensions.
    throw std::runtime_error("unknown Mimi synthetic size: " + name);
}

// Opens the file, then fills one store per direction in the same order: create, add the tensors,
// upload. The stores and the source are held through shared pointers, so a copy of this struct
// shares them instead of loading again.
struct MimiTestWeights {
    MimiTestWeights(const runtime::SessionBackend& backend, const std::string& path, const MimiSyntheticSize& size,
                    assets::TensorStorageType matmul_type = assets::TensorStorageType::f32,
                    assets::TensorStorageType conv_type = assets::TensorStorageType::f32)
        : source(assets::open_tensor_source(path)) {
        const ggml_backend_t handle = backend.backend.get();
        const runtime::BackendKind kind = backend.effective_kind();
        // Each store gets its own 64 MiB context and can be uploaded independently of the other.
        decoder_store = core::make_backend_weight_store(handle, kind, "mimi_test.decoder", 64ull << 20);
        decoder = load_mimi_decoder_weights(*decoder_store, *source, size.decoder, matmul_type, conv_type);
        // Uploading closes the decoder's part: its tensors have all been added by the loader
        // above.
        decoder_store->upload();
        encoder_store = core::make_backend_weight_store(handle, kind, "mimi_test.encoder", 64ull << 20);
        encoder = load_mimi_encoder_weights(*encoder_store, *source, size.encoder, matmul_type, conv_type);
        // The speaker projection shares the encoder's store, so it has to be added before that
        // store is uploaded. Its shape comes from the file itself, not from the size table.
        speaker_proj =
            encoder_store->add_weight(*source, kSpeakerProjName, matmul_type, source->info(kSpeakerProjName).shape);
        encoder_store->upload();
        // The mean and deviation stay in host memory as plain floats, because scaling the latents
        // back happens on vectors outside the graphs.
        emb_mean = source->read_f32("flow_lm.emb_mean", std::nullopt);
        emb_std = source->read_f32("flow_lm.emb_std", std::nullopt);
    }

    // These three are kept as members so that what the tensors below were loaded from and into
    // lives as long as they do.
    std::shared_ptr<assets::TensorSource> source;
    std::shared_ptr<core::BackendWeightStore> decoder_store;
    std::shared_ptr<core::BackendWeightStore> encoder_store;
    MimiDecoderWeights decoder;
    MimiEncoderWeights encoder;
    modules::LogicalTensor speaker_proj;
    std::vector<float> emb_mean;
    std::vector<float> emb_std;
};

}  // namespace engine::models::mimi::testing
