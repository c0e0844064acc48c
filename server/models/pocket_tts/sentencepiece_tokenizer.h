// The only door to SentencePiece. Loading a tokenizer file copies its piece list into a plain,
// copyable vocabulary and parks the processor in a process-wide cache keyed by a hash of that
// vocabulary; encoding finds the processor again through the same hash. Model assets therefore hold
// data only, and every asset set with an identical vocabulary shares one processor.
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

// Loads the model, stores its processor in the cache (replacing one stored under the same key) and
// returns the vocabulary in id order. Throws "failed to load SentencePiece model: <status>"; the cache
// is then unchanged.
std::vector<VocabularyEntry> load_sentencepiece_vocabulary(const std::filesystem::path& path);

// Token ids of UTF-8 `text` with the processor cached for `vocabulary`. Throws "SentencePiece processor
// cache miss for the provided piece inventory" for a vocabulary no load produced, and
// "failed to tokenize with SentencePiece: <status>".
std::vector<int32_t> encode_with_sentencepiece(const std::vector<VocabularyEntry>& vocabulary, std::string_view text);

// The 64-bit cache key of a vocabulary: FNV-1a 64 of the entry count combined with each entry's id,
// piece bytes, type and score x 1e6 (truncated to int32), so scores that differ only below one
// millionth share a key.
uint64_t sentencepiece_vocabulary_key(const std::vector<VocabularyEntry>& vocabulary);

}  // namespace engine::models::pocket_tts
