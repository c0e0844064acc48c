// Helpers of the contract tests: JSON documents from text, edits of a parsed document, and a valid
// contract to change.
#pragma once

#include <string>
#include <string_view>

#include "engine/io/json_value.h"

namespace engine::model_spec::test_support {

inline io::json::Value json(std::string_view text) {
    return io::json::parse_json(text);
}

inline void remove_member(io::json::Value& object, std::string_view name) {
    io::json::Object kept;
    for (const auto& [member, value] : object.as_object()) {
        if (member != name) {
            kept.insert(member, value);
        }
    }
    object.as_object() = std::move(kept);
}

// A schema-v1 model contract that passes validation; tests change one thing in it.
inline constexpr std::string_view kValidContract = R"({
  "schema_version": 1,
  "family": "demo",
  "display_name": "Demo",
  "category": "asr",
  "status": "supported",
  "tasks": ["asr", "vad"],
  "modes": ["offline", "streaming"],
  "languages": ["en", "ja"],
  "runtime": {"tags": ["cpu", "gguf"]},
  "capabilities": {"asr": ["segments"]},
  "options": {
    "request": [{"name": "language", "type": "string", "required": false, "description": "Language"}],
    "session": [{"name": "weight_type", "type": "enum", "preset": "weight_type_full", "required": false,
                 "default": "f32", "description": "Weight storage"}],
    "load": []
  },
  "packages": [{"id": "q8", "display_name": "Q8", "format": "gguf", "precision": "q8_0",
                "target_directory": "models/q8", "files": ["model.gguf"], "default": true,
                "download": {"kind": "local_snapshot", "path": "weights"}}],
  "dependencies": [],
  "ui": {"recommended_package": "q8", "tags": ["ASR"], "docs": []},
  "sources": [{"format": "gguf", "roots": {"model": "$gguf"}, "tensors": {"weights": "model:"}}]
})";

}  // namespace engine::model_spec::test_support
