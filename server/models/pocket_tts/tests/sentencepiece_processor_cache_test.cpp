// The processor store behind the tokenizer: files are told apart by their bytes, not by their 64-bit
// key, which a crafted file can share with another.
#include <gtest/gtest.h>

#include <sentencepiece_processor.h>

#include "models/pocket_tts/sentencepiece_processor_cache.h"

namespace engine::models::pocket_tts {
namespace {

using Processor = sentencepiece::SentencePieceProcessor;

TEST(SentencePieceProcessorCache, FilesSharingAKeyKeepTheirOwnProcessors) {
    SentencePieceProcessorCache cache;
    constexpr uint64_t kSharedKey = 0x5eed;
    const auto original = std::make_shared<Processor>();
    const auto look_alike = std::make_shared<Processor>();

    const ProcessorSlot first = cache.store(kSharedKey, "the model's own tokenizer", original);
    const ProcessorSlot second = cache.store(kSharedKey, "a crafted file with the same key", look_alike);
    EXPECT_EQ(second.key, first.key);
    EXPECT_NE(second.index, first.index);
    EXPECT_EQ(cache.find(first), original);
    EXPECT_EQ(cache.find(second), look_alike);

    // The same bytes again take their old slot: equal files share one processor, the newest.
    const auto reloaded = std::make_shared<Processor>();
    const ProcessorSlot again = cache.store(kSharedKey, "the model's own tokenizer", reloaded);
    EXPECT_EQ(again.key, first.key);
    EXPECT_EQ(again.index, first.index);
    EXPECT_EQ(cache.find(first), reloaded);
    EXPECT_EQ(cache.find(second), look_alike);

    // Slots no store returned find nothing.
    EXPECT_EQ(cache.find({kSharedKey, 2}), nullptr);
    EXPECT_EQ(cache.find({kSharedKey + 1, 0}), nullptr);
}

}  // namespace
}  // namespace engine::models::pocket_tts
