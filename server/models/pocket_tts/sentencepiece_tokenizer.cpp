/*
 * Turns a model file into a plain vocabulary and a cached processor, then encodes text through
 * that processor. Loading is strictly ordered: the raw bytes are checked before parsing, the probe
 * is encoded before the pieces are copied, and the cache is touched last. The key and slot that
 * the cache returns travel in the vocabulary, and they are what the encoder looks up. Content that
 * fails the check or the probe raises RequestRefusal, while an unreadable file or a failed parse
 * raises a plain runtime_error.
 */
#include "models/pocket_tts/sentencepiece_tokenizer.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <sentencepiece_processor.h>

#include "engine/runtime/request_refusal.h"
#include "models/pocket_tts/sentencepiece_model_check.h"
#include "models/pocket_tts/sentencepiece_processor_cache.h"

namespace engine::models::pocket_tts {
namespace {

constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

// Digits, punctuation, a dash, accented and non-Latin letters: text that walks the normalisation
// rules and the byte fallback the way requests do.
constexpr std::string_view kProbeText =
    "123 \xe2\x80\x94 The caf\xc3\xa9, \xe4\xb8\xad\xe6\x96\x87! \xc2\xbd \xef\xac\x81";

// The first matching test wins; a piece that matches none of them, such as a user-defined one,
// falls through to kPieceNormal.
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

uint64_t sentencepiece_model_key(std::string_view model_bytes) {
    uint64_t hash = kFnvOffsetBasis;
    for (const char byte : model_bytes) {
        // Without the unsigned cast a byte of 0x80 or more could sign-extend and flip the upper 56
        // bits. The product wraps modulo 2^64, as FNV-1a requires.
        hash = (hash ^ static_cast<unsigned char>(byte)) * kFnvPrime;
    }
    return hash;
}

SentencePieceVocabulary load_sentencepiece_vocabulary(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes_stream;
    // Inserting an empty buffer sets failbit, so an empty file is reported as unreadable too.
    if (!file || !(bytes_stream << file.rdbuf())) {
        throw std::runtime_error("failed to load SentencePiece model: cannot read " + path.string());
    }
    std::string bytes = std::move(bytes_stream).str();
    // Before SentencePiece sees the bytes: it follows the normalisation maps unchecked.
    try {
        check_sentencepiece_model_bytes(bytes);
    } catch (const std::runtime_error& error) {
        throw runtime::RequestRefusal(std::string("failed to load SentencePiece model: ") + error.what());
    }
    auto processor = std::make_shared<sentencepiece::SentencePieceProcessor>();
    const auto status = processor->LoadFromSerializedProto(bytes);
    if (!status.ok()) {
        throw std::runtime_error("failed to load SentencePiece model: " + status.ToString());
    }
    const int count = processor->GetPieceSize();
    std::vector<int> probe;
    // An ok status is not enough: each probe id must also index the piece list, 0 to count - 1.
    if (!processor->Encode(kProbeText, &probe).ok() ||
        std::any_of(probe.begin(), probe.end(), [count](int id) { return id < 0 || id >= count; })) {
        throw runtime::RequestRefusal("failed to load SentencePiece model: it cannot encode text");
    }
    SentencePieceVocabulary vocabulary;
    vocabulary.entries.reserve(static_cast<size_t>(count));
    for (int id = 0; id < count; ++id) {
        vocabulary.entries.push_back(
            {id, processor->GetScore(id), processor->IdToPiece(id), piece_type(*processor, id)});
    }
    // Hash before the next line, which gives up both the bytes and the processor.
    const uint64_t key = sentencepiece_model_key(bytes);
    const ProcessorSlot slot = sentencepiece_processor_cache().store(key, std::move(bytes), std::move(processor));
    vocabulary.model_key = slot.key;
    vocabulary.model_slot = slot.index;
    return vocabulary;
}

std::vector<int32_t> encode_with_sentencepiece(const SentencePieceVocabulary& vocabulary, std::string_view text) {
    // Holding a shared_ptr keeps the processor alive through Encode even if a load replaces the
    // cached one meanwhile.
    const std::shared_ptr<sentencepiece::SentencePieceProcessor> processor =
        sentencepiece_processor_cache().find({vocabulary.model_key, vocabulary.model_slot});
    if (!processor) {
        throw std::runtime_error("SentencePiece processor cache miss for the provided piece inventory");
    }
    std::vector<int> ids;
    const auto status = processor->Encode(text, &ids);
    if (!status.ok()) {
        throw std::runtime_error("failed to tokenize with SentencePiece: " + status.ToString());
    }
    return {ids.begin(), ids.end()};
}

}  // namespace engine::models::pocket_tts
