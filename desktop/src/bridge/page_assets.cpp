// Lookup by binary search over the path-sorted table: one comparison chain per request and no hashing
// scheme to regenerate when pages change.
#include "bridge/page_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace halvane {
namespace generated {
// Finds an embedded page by its exact path and hands back the unpacked bytes. `embedded` wraps the
// generated array in a table, `get` searches it and passes the match to `decompress`, which
// streams the bytes through Brotli into a new string. An unknown path and bytes that will not
// decode give the same empty result.
extern const PageAssetEntry page_asset_entries[];
extern const std::size_t page_asset_count;
extern const unsigned char default_window_icon_rgba[4096];
}  // namespace generated

namespace {

struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

std::optional<std::string> decompress(const unsigned char* data, std::size_t size) {
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder) return std::nullopt;
    std::string out;
    std::size_t available_in = size;
    const uint8_t* next_in = data;
    while (true) {
        uint8_t buffer[16384];
        std::size_t available_out = sizeof buffer;
        uint8_t* next_out = buffer;
        BrotliDecoderResult result =
            BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        // Keeps just the filled part: with 100 bytes still free, 16384 - 100 = 16284 are appended.
        // This comes before the result is looked at because the call that reports success can also
        // have written bytes.
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
        if (result == BROTLI_DECODER_RESULT_SUCCESS) return out;
        if (result == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
        // All the input was handed over at once, so a request for more means the stream is cut
        // short.
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return std::nullopt;
    }
}

}  // namespace

PageAssetTable PageAssetTable::embedded() {
    return PageAssetTable({generated::page_asset_entries, generated::page_asset_count});
}

std::optional<std::string> PageAssetTable::get(std::string_view path) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), path, [](const PageAssetEntry& e, std::string_view p) {
        return std::string_view(e.path) < p;
    });
    // `lower_bound` gives the first entry not less than the path, which may be a different, later
    // one, so equality has to be checked as well.
    if (it == entries_.end() || std::string_view(it->path) != path) return std::nullopt;
    return decompress(it->data, it->size);
}

std::span<const unsigned char, 4096> default_window_icon() {
    return std::span<const unsigned char, 4096>(generated::default_window_icon_rgba, 4096);
}

}  // namespace halvane
