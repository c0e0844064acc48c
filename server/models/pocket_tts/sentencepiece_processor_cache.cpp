// The SentencePiece processor store.
#include "models/pocket_tts/sentencepiece_processor_cache.h"

namespace engine::models::pocket_tts {

// Storing turns a file's key and bytes into a slot, and finding turns that slot back into a shared
// processor, both under one mutex.
ProcessorSlot SentencePieceProcessorCache::store(uint64_t key, std::string bytes,
                                                 std::shared_ptr<sentencepiece::SentencePieceProcessor> processor) {
    std::lock_guard lock(mutex_);
    std::vector<Entry>& bucket = buckets_[key];
    for (std::size_t index = 0; index < bucket.size(); ++index) {
        if (bucket[index].bytes == bytes) {
            bucket[index].processor = std::move(processor);
            return {key, index};
        }
    }
    // Appending leaves earlier indexes unchanged: two different files under key 7 get {7, 0} and
    // {7, 1}.
    bucket.push_back({std::move(bytes), std::move(processor)});
    return {key, bucket.size() - 1};
}

std::shared_ptr<sentencepiece::SentencePieceProcessor> SentencePieceProcessorCache::find(ProcessorSlot slot) const {
    std::lock_guard lock(mutex_);
    const auto found = buckets_.find(slot.key);
    if (found == buckets_.end() || slot.index >= found->second.size()) {
        return nullptr;
    }
    // The returned pointer is copied while the lock is held, so a later replacement cannot destroy
    // the caller's processor.
    return found->second[slot.index].processor;
}

SentencePieceProcessorCache& sentencepiece_processor_cache() {
    // Built on the first call, which C++ makes thread-safe.
    static SentencePieceProcessorCache cache;
    return cache;
}

}  // namespace engine::models::pocket_tts
