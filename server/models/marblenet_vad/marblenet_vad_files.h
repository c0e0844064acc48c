// Where a MarbleNet VAD model's files lie, and the process-wide sharing of its weights description.
//
// A model is a weights file, a configuration document "<weights stem>_config.json" beside it and a
// labels file that the document names. The weights cache maps the canonical weights path to a weak
// reference, under one process-wide mutex that is never held while a file is read; it never keeps
// weights alive by itself. All functions may be called from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "engine/runtime/task_records.h"

namespace engine::models::marblenet_vad {

struct MarbleNetWeights;

struct MarbleNetModelFiles {
    std::filesystem::path model_root;  // the weights file's parent folder
    std::filesystem::path weights;     // weakly canonical, like the two below
    std::filesystem::path config;
    std::filesystem::path labels;
};

// A regular file: one candidate "default". Otherwise "marblenet_vad" for the folder's default weights
// file when it exists, else none (also for a missing path). Fails only in weakly_canonical.
std::vector<runtime::DiscoveredAsset> discover_marblenet_weights(const std::filesystem::path& model_path);

// Throws "MarbleNet VAD model path does not exist: <path>" or "MarbleNet VAD weights not found: <file>".
std::filesystem::path resolve_marblenet_weights_path(const std::filesystem::path& model_path);

// The document's path from the weights file's name alone; the file need not exist.
std::filesystem::path marblenet_config_path(const std::filesystem::path& weights_path);

// Every file must exist ("asset resource file does not exist: <path>"); the document must be an object
// with a string "labels_file" ("MarbleNet config is missing labels_file"), relative to the model root.
MarbleNetModelFiles resolve_marblenet_model_files(const std::filesystem::path& weights_path);

// The process's weights of that file: shared while anything holds them, loaded again afterwards.
std::shared_ptr<const MarbleNetWeights> load_shared_marblenet_weights(const std::filesystem::path& weights_path);

}  // namespace engine::models::marblenet_vad
