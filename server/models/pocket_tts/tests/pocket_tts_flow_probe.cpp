// Runs our PocketTTS text preparation and FlowLM generation for one text and writes what the parity
// script compares with the torch reference: result.json (prepared text, token ids, kept steps) and
// the raw little-endian float32 files latents.f32 (steps x latent_dim), eos.f32 (steps) and, with
// --clone-rows N, voice.f32 (the keys then the values of every layer of the voice state that a FlowLM
// prompt run over the first N text rows produced from an empty cache; generation then uses that voice
// instead of the preset).
//
// Usage: pocket_tts_flow_probe --model DIR --text T --out DIR [--voice NAME] [--weight-type T]
//            [--threads N] [--max-steps N] [--seed N] [--temperature X] [--noise-clamp X]
//            [--eos-threshold X] [--frames-after-eos N] [--clone-rows N]
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "engine/assets/tensor_storage.h"
#include "engine/core/backend_weight_store.h"
#include "engine/io/json_writer.h"
#include "engine/runtime/compute_backend.h"
#include "models/pocket_tts/acoustic_model.h"
#include "models/pocket_tts/flow_lm_step_runtime.h"
#include "models/pocket_tts/text_conditioner.h"
#include "models/pocket_tts/voice_source.h"
#include "models/pocket_tts/voice_state_files.h"
#include "models/pocket_tts/voice_state_import.h"

namespace pt = engine::models::pocket_tts;
namespace rt = engine::runtime;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

void write_floats(const std::filesystem::path& path, const std::vector<float>& values) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * 4));
}

int run(const std::map<std::string, std::string>& args) {
    auto value = [&](const std::string& key, const std::string& fallback) {
        const auto found = args.find(key);
        return found == args.end() ? fallback : found->second;
    };
    const std::filesystem::path out = value("--out", ".");
    std::filesystem::create_directories(out);
    const auto assets = pt::load_pocket_tts_assets(value("--model", ""), "english");
    const pt::FlowLMConfig config = pt::make_flow_lm_config(*assets);

    rt::SessionOptions options;
    options.threads = std::stoi(value("--threads", "1"));
    const rt::SessionBackend backend(options);
    auto store = engine::core::make_backend_weight_store(backend.backend.get(), backend.effective_kind(),
                                                         "PocketTTS.flow_lm.weights", 64 * kMiB);
    const pt::FlowLMWeights weights =
        pt::add_flow_lm_weights(*store, *assets->weights, config, assets->mimi_inner_dim,
                                engine::assets::parse_tensor_storage_type(value("--weight-type", "f32")));
    store->upload();

    const pt::TextPrompt prompt = pt::TextConditioner(config.hidden_size)
                                      .prepare(*assets, assets->host_tensors.conditioner_embedding, value("--text", ""));
    engine::modules::TransformerKVCacheState voice;
    const int64_t clone_rows = std::stoll(value("--clone-rows", "0"));
    if (clone_rows > 0) {
        const std::vector<float> rows(prompt.embeddings.begin(),
                                      prompt.embeddings.begin() + clone_rows * config.hidden_size);
        voice = pt::run_flow_lm_prompt(config, backend, weights, assets->host_tensors.bos_emb, rows, clone_rows,
                                       pt::make_empty_voice_state(config), 16 * kMiB, 256 * kMiB);
        std::vector<float> flat;
        for (const auto& layer : voice.layers) {
            flat.insert(flat.end(), layer.keys.begin(), layer.keys.end());
            flat.insert(flat.end(), layer.values.begin(), layer.values.end());
        }
        write_floats(out / "voice.f32", flat);
    } else {
        pt::PocketTTSVoiceSpec spec;
        spec.preset_name = value("--voice", "alba");
        voice = pt::import_voice_state_layers(
            config, pt::load_voice_state_asset(pt::resolve_voice_source(assets->weights_path, spec)));
    }

    pt::PocketTTSGenerationPlan plan;
    plan.max_steps = std::stoi(value("--max-steps", "24"));
    plan.frames_after_eos = std::stoi(value("--frames-after-eos", "0"));
    plan.temperature = std::stof(value("--temperature", "0.7"));
    plan.noise_clamp = std::stof(value("--noise-clamp", "-1"));
    plan.eos_threshold = std::stof(value("--eos-threshold", "1e9"));
    plan.seed = static_cast<uint32_t>(std::stoul(value("--seed", "1234")));
    pt::AcousticModel model(config);
    const pt::FlowLMBinding binding{backend, weights, assets->host_tensors.bos_emb};
    const auto prompt_steps = static_cast<int64_t>(prompt.token_ids.size());
    const pt::AcousticPreparation preparation =
        model.prepare(binding, assets.get(), prompt.embeddings, voice, plan,
                      {prompt_steps, voice.offset, plan.max_steps}, 16 * kMiB, 256 * kMiB);
    const pt::AcousticLatents latents = model.generate(preparation, prompt.embeddings, voice, plan);
    write_floats(out / "latents.f32", latents.latents);
    write_floats(out / "eos.f32", latents.eos_logits);

    std::ofstream json(out / "result.json");
    json << "{\"text\": " << engine::io::json::json_string_literal(prompt.text) << ", \"steps\": " << latents.steps << ", \"token_ids\": [";
    for (size_t i = 0; i < prompt.token_ids.size(); ++i) {
        json << (i ? ", " : "") << prompt.token_ids[i];
    }
    json << "]}\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> args;
    for (int i = 1; i + 1 < argc; i += 2) {
        args[argv[i]] = argv[i + 1];
    }
    try {
        return run(args);
    } catch (const std::exception& error) {
        std::cerr << "pocket_tts_flow_probe: " << error.what() << "\n";
        return 1;
    }
}
