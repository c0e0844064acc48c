#include "models/pocket_tts/sentencepiece_tokenizer.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include <sentencepiece_processor.h>

namespace engine::models::pocket_tts {
namespace {

constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;
constexpr uint64_t kGoldenRatio = 0x9e3779b97f4a7c15ULL;
constexpr float kScoreQuantum = 1000000.0f;

uint64_t fnv1a(const void* data, size_t size) {
    uint64_t hash = kFnvOffsetBasis;
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
        hash = (hash ^ bytes[i]) * kFnvPrime;
    }
    return hash;
}

// Little-endian bytes of a fixed-width integer (the host is little-endian; memcpy keeps it explicit).
template <typename T>
uint64_t fnv1a_of(T value) {
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    return fnv1a(bytes, sizeof(T));
}

uint64_t combine(uint64_t h, uint64_t v) {
    return h ^ (v + kGoldenRatio + (h << 6) + (h >> 2));
}

// Scores far outside the int32 range (never seen in real models) are clamped before hashing.
int32_t quantized_score(float score) {
    const float scaled = score * kScoreQuantum;
    if (std::isnan(scaled)) {
        return 0;
    }
    if (scaled >= 2147483647.0f) {
        return std::numeric_limits<int32_t>::max();
    }
    if (scaled <= -2147483648.0f) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(scaled);
}

struct ProcessorCache {
    std::mutex mutex;
    std::unordered_map<uint64_t, std::shared_ptr<sentencepiece::SentencePieceProcessor>> processors;
};

ProcessorCache& processor_cache() {
    static ProcessorCache cache;
    return cache;
}

int32_t piece_type(const sentencepiece::SentencePieceProcessor& processor, int id) {
    if (processor.IsUnknown(id)) {
        return kPieceUnknown;
    }
    if (processor.IsControl(id)) {
        return kPieceControl;
    }
    if (processor.IsUnused(id)) {
        return kPieceUnused;
    }
    if (processor.IsByte(id)) {
        return kPieceByte;
    }
    return kPieceNormal;
}

}  // namespace

uint64_t sentencepiece_vocabulary_key(const std::vector<VocabularyEntry>& vocabulary) {
    uint64_t key = fnv1a_of<uint64_t>(vocabulary.size());
    for (const VocabularyEntry& entry : vocabulary) {
        uint64_t e = fnv1a_of<int32_t>(entry.id);
        e = combine(e, fnv1a(entry.piece.data(), entry.piece.size()));
        e = combine(e, fnv1a_of<int32_t>(entry.type));
        e = combine(e, fnv1a_of<int32_t>(quantized_score(entry.score)));
        key = combine(key, e);
    }
    return key;
}

std::vector<VocabularyEntry> load_sentencepiece_vocabulary(const std::filesystem::path& path) {
    auto processor = std::make_shared<sentencepiece::SentencePieceProcessor>();
    const auto status = processor->Load(path.string());
    if (!status.ok()) {
        throw std::runtime_error("failed to load SentencePiece model: " + status.ToString());
    }
    const int count = processor->GetPieceSize();
    std::vector<VocabularyEntry> vocabulary;
    vocabulary.reserve(static_cast<size_t>(count));
    for (int id = 0; id < count; ++id) {
        vocabulary.push_back({id, processor->GetScore(id), processor->IdToPiece(id), piece_type(*processor, id)});
    }
    const uint64_t key = sentencepiece_vocabulary_key(vocabulary);
    ProcessorCache& cache = processor_cache();
    std::lock_guard lock(cache.mutex);
    cache.processors[key] = std::move(processor);
    return vocabulary;
}

std::vector<int32_t> encode_with_sentencepiece(const std::vector<VocabularyEntry>& vocabulary, std::string_view text) {
    const uint64_t key = sentencepiece_vocabulary_key(vocabulary);
    std::shared_ptr<sentencepiece::SentencePieceProcessor> processor;
    {
        ProcessorCache& cache = processor_cache();
        std::lock_guard lock(cache.mutex);
        const auto found = cache.processors.find(key);
        if (found == cache.processors.end()) {
            throw std::runtime_error("SentencePiece processor cache miss for the provided piece inventory");
        }
        processor = found->second;
    }
    std::vector<int> ids;
    const auto status = processor->Encode(text, &ids);
    if (!status.ok()) {
        throw std::runtime_error("failed to tokenize with SentencePiece: " + status.ToString());
    }
    return {ids.begin(), ids.end()};
}

}  // namespace engine::models::pocket_tts
