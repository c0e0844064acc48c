// Everything between a Silero VAD model path and a loaded model: the lookup of the one weights file,
// the selectable weight candidates, and the family's definition for the self-described loader template
// (its loader for the registry and its loaded model, which creates sessions). The family needs no
// contract, configuration or labels file.
//
// The loader is stateless. A loaded model is immutable and shares its weights with every session it
// creates; it may be used from any thread, a session from one thread at a time.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "engine/runtime/self_described_voice_model.h"
#include "engine/runtime/task_records.h"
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

using SileroVADModelDefinition = runtime::SelfDescribedModelDefinition<SileroWeights>;
// Its sessions are SileroVADSession objects; they fail with the session constructor's messages.
using SileroVADLoadedModel = runtime::SelfDescribedLoadedVoiceModel<SileroWeights>;

// The family's definition: the weights file found as resolve_silero_model_files says, opened through
// the shared cache, and sessions as SileroVADSession.
SileroVADModelDefinition silero_vad_model_definition();

// Reads the model path and the optional weight id of the request; a named configuration fails with
// "Silero VAD does not expose selectable config assets". Opens the file (through the shared cache) but
// reads no tensor data.
std::unique_ptr<SileroVADLoadedModel> load_silero_vad_model(const runtime::ModelLoadRequest& request);

std::shared_ptr<runtime::IVoiceModelLoader> make_silero_vad_loader();

}  // namespace engine::models::silero_vad
