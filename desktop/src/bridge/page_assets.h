// The page files compiled into the program: each entry is a path under the page root ("/settings.html") and
// the file's bytes compressed with Brotli. The table is read-only and safe to read from any thread; every
// `get` decompresses again into a new buffer.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halvane {

struct PageAssetEntry {
    const char* path;  // starts with "/"; entries are sorted by path
    const unsigned char* data;
    std::size_t size;
};

class PageAssetTable {
public:
    PageAssetTable() = default;
    explicit PageAssetTable(std::span<const PageAssetEntry> entries) : entries_(entries) {}
    // The table compiled into this program.
    static PageAssetTable embedded();

    // The decompressed bytes of the entry with exactly this path, or nothing.
    std::optional<std::string> get(std::string_view path) const;
    // Every entry with its stored (compressed) bytes, in table order.
    std::span<const PageAssetEntry> entries() const { return entries_; }

private:
    std::span<const PageAssetEntry> entries_;
};

// The 32 x 32 default window icon, RGBA, 8 bits a channel, rows top to bottom (4096 bytes).
std::span<const unsigned char, 4096> default_window_icon();

}  // namespace halvane
