// The process-wide store of loaded SentencePiece processors behind the tokenizer wrapper, keyed by the
// bytes of the model file each was loaded from. A 64-bit key of those bytes only picks a bucket: within
// it a file counts as the same one only when its bytes are equal. The key is not a cryptographic hash,
// so a file crafted to share another's key (a package loaded through /v1/models/load, say) gets a slot
// of its own instead of taking over the other file's processor.
//
// Slots are never removed, so a slot that a store returned stays valid for the life of the process.
// Threads: any thread may store and find; one mutex guards the buckets, held for the map access only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace sentencepiece {
class SentencePieceProcessor;
}

namespace engine::models::pocket_tts {

// Where a file's processor is stored: its key and its place among the files that share the key.
struct ProcessorSlot {
    uint64_t key = 0;
    std::size_t index = 0;
};

class SentencePieceProcessorCache {
public:
    // Stores `processor` for the file `bytes` under `key`: in the slot of the file with equal bytes,
    // replacing its processor, or else in a new slot.
    ProcessorSlot store(uint64_t key, std::string bytes,
                        std::shared_ptr<sentencepiece::SentencePieceProcessor> processor);

    // The processor stored in `slot`; null when no store returned that slot.
    std::shared_ptr<sentencepiece::SentencePieceProcessor> find(ProcessorSlot slot) const;

private:
    struct Entry {
        std::string bytes;
        std::shared_ptr<sentencepiece::SentencePieceProcessor> processor;
    };

    mutable std::mutex mutex_;
    std::unordered_map<uint64_t, std::vector<Entry>> buckets_;
};

// The one cache of the process.
SentencePieceProcessorCache& sentencepiece_processor_cache();

}  // namespace engine::models::pocket_tts
