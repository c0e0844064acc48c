// Everything between a Silero VAD model path and a loaded model: the lookup of the one weights file,
// the selectable weight candidates, the family's loader for the registry, and the loaded model that
// creates sessions. The family needs no contract, configuration or labels file.
//
// The loader is stateless. A loaded model is immutable and shares its weights with every session it
// creates; it may be used from any thread, a session from one thread at a time.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "engine/runtime/task_records.h"
#include "engine/runtime/voice_model_interfaces.h"
#include "models/silero_vad/silero_vad_weights.h"

namespace engine::models::silero_vad {

struct SileroModelFiles {
    std::filesystem::path model_root;  // the folder of the weights file, weakly canonical
    std::filesystem::path weights;     // the weights file, weakly canonical
};

// A regular file is the weights file whatever its name; a folder must hold "silero_vad_16k.safetensors".
// Throws "Silero VAD model path does not exist: <path>" or "Silero VAD weights not found: <file>".
SileroModelFiles resolve_silero_model_files(const std::filesystem::path& model_path);

// A regular file: {"default", the file}. A folder: {"silero_vad_16k", its weights file} when present,
// else nothing. A missing path gives nothing.
std::vector<runtime::DiscoveredAsset> discover_silero_weights(const std::filesystem::path& model_path);

runtime::LoadedModelInfo silero_model_info();
runtime::ModelCapabilities silero_capabilities();

class SileroVADLoadedModel final : public runtime::ILoadedVoiceModel {
public:
    SileroVADLoadedModel(runtime::LoadedModelInfo info, runtime::ModelCapabilities capabilities,
                         std::shared_ptr<const SileroWeights> weights);

    const runtime::LoadedModelInfo& info() const override { return info_; }
    const runtime::ModelCapabilities& capabilities() const override { return capabilities_; }
    // A new SileroVADSession; fails with the session constructor's messages.
    std::unique_ptr<runtime::IVoiceTaskSession> create_session(const runtime::TaskSpec& spec,
                                                               const runtime::SessionOptions& options) const override;

    const std::shared_ptr<const SileroWeights>& weights() const { return weights_; }

private:
    runtime::LoadedModelInfo info_;
    runtime::ModelCapabilities capabilities_;
    std::shared_ptr<const SileroWeights> weights_;
};

// Reads the model path and the optional weight id of the request; a named configuration fails with
// "Silero VAD does not expose selectable config assets". Opens the file (through the shared cache) but
// reads no tensor data.
std::unique_ptr<SileroVADLoadedModel> load_silero_vad_model(const runtime::ModelLoadRequest& request);

std::shared_ptr<runtime::IVoiceModelLoader> make_silero_vad_loader();

}  // namespace engine::models::silero_vad
