// Files that a GGUF model carries in its metadata beside the weights (configuration, tokenizer, ...),
// and their cache on disk. Two metadata layouts exist: text ("mellorin.embedded_files.names" and
// ".contents", arrays of strings) and binary (".names", ".offsets" u64[n + 1], ".data" u8[]).
//
// The cache is per user: $XDG_CACHE_HOME (or ~/.cache) / "mellorin" / "mellorin-gguf" / <key>, where the
// key is the lower-case hexadecimal 64-bit FNV-1a hash of "<canonical path>:<size>:<last-write time>".
// Never a shared temporary folder: the two "mellorin" folders are created owner-only (0700) and are
// trusted only when they are real folders (not links) owned by the current user and writable by no one
// else. Each file is written to a temporary file in its own folder and renamed into place, so a crash
// never leaves a half-written file under the final name; concurrent writers of the same model write the
// same bytes and the last rename wins. Nothing is ever removed. Safe to call from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace engine::assets {

struct EmbeddedSidecar {
    std::string name;   // relative path in lexically normal form, "/" between elements
    std::string bytes;  // the file's content
};

// The embedded files in the order of the names array; empty when the file embeds none. Fails with
// "failed to read GGUF metadata: " + path, "GGUF embedded sidecar metadata is invalid",
// "GGUF embedded binary sidecar metadata is invalid", "GGUF embedded sidecar byte range is invalid" or
// "GGUF contains an unsafe embedded sidecar name: " + name (empty, rooted, or leaving its folder).
std::vector<EmbeddedSidecar> read_gguf_sidecars(const std::filesystem::path& path);

// Writes the embedded files into the model's cache folder where they are missing or differ, and returns
// that folder. Fails with "GGUF does not contain embedded model sidecars: " + canonical path,
// "failed to materialize GGUF sidecar: " + target, "failed to write GGUF sidecar: " + target,
// "unsafe GGUF sidecar cache folder: " + folder, or the file system's errors.
std::filesystem::path materialize_gguf_sidecars(const std::filesystem::path& path);

}  // namespace engine::assets
