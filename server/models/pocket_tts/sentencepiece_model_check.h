// Checks on the bytes of a serialized SentencePiece model for what SentencePiece trusts blindly.
//
// SentencePiece validates a model's pieces when it loads one, but not the precompiled normalisation
// map: a double-array trie whose offsets it follows without bounds checks while it normalises text.
// A damaged map loads cleanly and then reads far outside its buffer on the first text that walks
// into the damage. This check walks every node any text can reach and every result it can return.
#pragma once

#include <string_view>

namespace engine::models::pocket_tts {

// Throws std::runtime_error "<reason>" when the model's protobuf framing is broken or one of its
// normalisation maps (normaliser or denormaliser) holds a trie node or result outside the map.
// An empty or absent map passes.
void check_sentencepiece_model_bytes(std::string_view model);

}  // namespace engine::models::pocket_tts
