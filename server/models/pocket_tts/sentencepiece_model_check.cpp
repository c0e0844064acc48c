// A protobuf walk down to the normalisation maps, and a walk of each map's double-array trie in the
// unit layout SentencePiece's trie uses (32-bit units: label, leaf flag, offset; value units).
#include "models/pocket_tts/sentencepiece_model_check.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace engine::models::pocket_tts {
namespace {

// Field numbers of the model message and of its normaliser specs.
constexpr uint64_t kNormalizerSpecField = 3;
constexpr uint64_t kDenormalizerSpecField = 5;
constexpr uint64_t kPrecompiledCharsmapField = 2;

constexpr uint32_t kWireVarint = 0;
constexpr uint32_t kWireFixed64 = 1;
constexpr uint32_t kWireLengthDelimited = 2;
constexpr uint32_t kWireFixed32 = 5;

[[noreturn]] void fail(const char* reason) {
    throw std::runtime_error(reason);
}

class WireReader {
public:
    explicit WireReader(std::string_view bytes) : bytes_(bytes) {}

    bool at_end() const { return pos_ >= bytes_.size(); }

    uint64_t varint() {
        uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (at_end()) {
                fail("SentencePiece model framing is broken");
            }
            const auto byte = static_cast<uint8_t>(bytes_[pos_++]);
            value |= static_cast<uint64_t>(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0) {
                return value;
            }
        }
        fail("SentencePiece model framing is broken");
    }

    std::string_view take(uint64_t count) {
        if (count > bytes_.size() - pos_) {
            fail("SentencePiece model framing is broken");
        }
        const std::string_view piece = bytes_.substr(pos_, count);
        pos_ += count;
        return piece;
    }

    // Calls `on_bytes(field, bytes)` for each length-delimited field and skips every other one.
    template <typename OnBytes>
    void for_each_bytes_field(OnBytes on_bytes) {
        while (!at_end()) {
            const uint64_t key = varint();
            const auto wire = static_cast<uint32_t>(key & 7);
            if (wire == kWireVarint) {
                varint();
            } else if (wire == kWireFixed64) {
                take(8);
            } else if (wire == kWireFixed32) {
                take(4);
            } else if (wire == kWireLengthDelimited) {
                on_bytes(key >> 3, take(varint()));
            } else {
                fail("SentencePiece model framing is broken");
            }
        }
    }

private:
    std::string_view bytes_;
    size_t pos_ = 0;
};

// The unit fields of the double-array trie.
uint32_t unit_offset(uint32_t unit) {
    return (unit >> 10) << ((unit & (1u << 9)) >> 6);
}
bool unit_has_leaf(uint32_t unit) {
    return ((unit >> 8) & 1) != 0;
}
uint32_t unit_label(uint32_t unit) {
    return unit & ((1u << 31) | 0xff);
}
uint32_t unit_value(uint32_t unit) {
    return unit & ((1u << 31) - 1);
}

// The map: a 32-bit trie byte count, the trie, then the pool of NUL-terminated replacement strings
// that the trie's values index.
void check_charsmap(std::string_view blob) {
    if (blob.empty()) {
        return;
    }
    uint32_t trie_bytes = 0;
    if (blob.size() <= sizeof(trie_bytes)) {
        fail("SentencePiece normalization map is broken");
    }
    std::memcpy(&trie_bytes, blob.data(), sizeof(trie_bytes));
    blob.remove_prefix(sizeof(trie_bytes));
    const size_t unit_count = trie_bytes / sizeof(uint32_t);
    if (trie_bytes > blob.size() || unit_count == 0) {
        fail("SentencePiece normalization map is broken");
    }
    std::vector<uint32_t> units(unit_count);
    std::memcpy(units.data(), blob.data(), unit_count * sizeof(uint32_t));
    const std::string_view pool = blob.substr(trie_bytes);

    // Every node a text can reach: from each, the search reads the unit at base ^ byte for any byte,
    // and a leaf's value at base; a value must start a NUL-terminated string inside the pool.
    std::vector<bool> seen(unit_count, false);
    std::vector<size_t> pending = {0};
    seen[0] = true;
    while (!pending.empty()) {
        const size_t node = pending.back();
        pending.pop_back();
        const size_t base = node ^ unit_offset(units[node]);
        if ((base | 0xff) >= unit_count) {
            fail("SentencePiece normalization map points outside itself");
        }
        if (node != 0 && unit_has_leaf(units[node])) {
            const uint32_t value = unit_value(units[base]);
            if (value >= pool.size() || pool.find('\0', value) == std::string_view::npos) {
                fail("SentencePiece normalization map points outside itself");
            }
        }
        for (uint32_t byte = 0; byte <= 0xff; ++byte) {
            const size_t child = base ^ byte;
            if (unit_label(units[child]) == byte && !seen[child]) {
                seen[child] = true;
                pending.push_back(child);
            }
        }
    }
}

void check_normalizer_spec(std::string_view spec) {
    WireReader(spec).for_each_bytes_field([](uint64_t field, std::string_view bytes) {
        if (field == kPrecompiledCharsmapField) {
            check_charsmap(bytes);
        }
    });
}

}  // namespace

void check_sentencepiece_model_bytes(std::string_view model) {
    WireReader(model).for_each_bytes_field([](uint64_t field, std::string_view bytes) {
        if (field == kNormalizerSpecField || field == kDenormalizerSpecField) {
            check_normalizer_spec(bytes);
        }
    });
}

}  // namespace engine::models::pocket_tts
