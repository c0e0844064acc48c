// The only door to SentencePiece. Loading a tokenizer file copies its piece list into a plain,
// copyable vocabulary and parks the processor in a process-wide cache keyed by the file's bytes
// (sentencepiece_processor_cache.h); encoding finds the processor again through the slot the
// vocabulary carries. Model assets therefore hold data only; files with equal bytes share one
// processor, and files that differ anywhere (normalisation rules included) never do, even when their
// 64-bit keys are equal.
//
// A file is cached only after it has proved usable: its normalisation maps are checked (SentencePiece
// follows them without bounds checks) and a probe text is encoded with it.
//
// Threads: loads and encodes may run on any thread. The cache map is guarded by one process-wide
// mutex; hashing and encoding run outside it, and encodes share a processor read-only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace engine::models::pocket_tts {

// Piece types as recorded in a vocabulary (normal and user-defined pieces are both kNormal).
inline constexpr int32_t kPieceNormal = 1;
inline constexpr int32_t kPieceUnknown = 2;
inline constexpr int32_t kPieceControl = 3;
inline constexpr int32_t kPieceUnused = 5;
inline constexpr int32_t kPieceByte = 6;

struct VocabularyEntry {
    int32_t id = 0;      // position in the model, 0 to n - 1
    float score = 0.0f;  // the model's score of the piece
    std::string piece;   // UTF-8 bytes as the model stores them
    int32_t type = kPieceNormal;
};

// A tokenizer's pieces in id order, and where its processor is cached.
struct SentencePieceVocabulary {
    uint64_t model_key = 0;      // `sentencepiece_model_key` of the file's bytes
    std::size_t model_slot = 0;  // the file's place among the cached files that share `model_key`
    std::vector<VocabularyEntry> entries;

    bool empty() const { return entries.empty(); }
    size_t size() const { return entries.size(); }
};

// Loads and checks the model, stores its processor in the cache (replacing one stored for a file with
// the same bytes) and returns its vocabulary. Throws "failed to load SentencePiece model: <reason>" (a
// RequestRefusal when the file's content is unusable); the cache is then unchanged.
SentencePieceVocabulary load_sentencepiece_vocabulary(const std::filesystem::path& path);

// Token ids of UTF-8 `text` with the processor cached for `vocabulary`. Throws "SentencePiece processor
// cache miss for the provided piece inventory" for a key and slot no load produced, and
// "failed to tokenize with SentencePiece: <status>".
std::vector<int32_t> encode_with_sentencepiece(const SentencePieceVocabulary& vocabulary, std::string_view text);

// The 64-bit cache key of a model file: FNV-1a 64 of its bytes. It picks the cache's bucket only.
uint64_t sentencepiece_model_key(std::string_view model_bytes);

}  // namespace engine::models::pocket_tts
