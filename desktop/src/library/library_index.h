// The index of the audio library: library.json in the application-data folder, one `Item` per kept
// voiceover or podcast, newest first, at most `max_items`. The audio itself lives in a store (disk or R2,
// see storage/object_store.h) under the item's `key`. Every change is a whole-file load, a change in memory
// and an atomic whole-file save under `library_lock()` (see util/record_file.h); nothing is cached between
// calls. A library.json that cannot be parsed reads as an empty library, and the next save keeps it aside as
// library.json.unreadable-<ms> instead of overwriting it; only the list shown to the user (`list_items`) says
// that it could not be read.
//
// Thread safety: every function may be called from any thread. `set_backend`, `remove_item` and
// `insert_front` take `library_lock()` themselves; callers of `save` hold it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace halvane {

// The store that holds an item's audio.
enum class StorageBackend { disk, r2 };

std::string_view backend_name(StorageBackend backend);
std::optional<StorageBackend> parse_backend(std::string_view name);

}  // namespace halvane

namespace halvane::library {

// One kept audio. Members in the order in which the file holds them.
struct Item {
    std::string id;
    std::string kind;  // "voiceover" or "podcast"; any text is kept on reading
    std::string title;
    std::uint64_t atMs = 0;
    std::uint32_t seconds = 0;
    std::uint64_t bytes = 0;
    std::vector<std::string> voices;
    StorageBackend backend = StorageBackend::disk;
    std::string key;
    std::optional<std::string> text;

    bool operator==(const Item&) const = default;
};

inline constexpr std::size_t max_items = 500;

// The item as the file and the pages hold it: `text` left out when absent.
nlohmann::ordered_json item_to_json(const Item& item);

// A whole library.json text; nothing when it is not exactly one {"items": [...]} document of valid items.
std::optional<std::vector<Item>> parse_library(std::string_view text);

// The pretty file text: two spaces per level, no final line break.
std::string library_to_text(const std::vector<Item>& items);

// The process-wide lock held from load to save by every change of library.json.
std::mutex& library_lock();

// The items in file order; empty for a missing, unreadable or invalid file. Never fails.
std::vector<Item> load();

// The items in file order for the library page, empty for a missing file; "{path}: {reason}" when library.json
// is there but cannot be read (the system's text) or is not a valid library file.
std::variant<std::vector<Item>, std::string> list_items();

// Writes the whole list atomically; "{path}: {e}" on failure. The caller holds `library_lock()`.
std::optional<std::string> save(const std::vector<Item>& items);

// Under the lock: sets the backend of the first item with `id` and saves (unchanged when none has it).
std::optional<std::string> set_backend(const std::string& id, StorageBackend backend);

// The first item with `id`, read without the lock.
std::optional<Item> find_item(const std::string& id);

// Outcome of `remove_item`: the removed item (none when no item had the id), or the save's error text.
struct Removal {
    std::optional<Item> removed;
    std::optional<std::string> save_error;
};

// Under the lock: removes the first item with `id` and saves. When the save fails the file still lists
// the item, so callers must keep its audio.
Removal remove_item(const std::string& id);

// Under the lock: puts `item` at the front, keeps the first `max_items` and saves.
std::optional<std::string> insert_front(const Item& item);

}  // namespace halvane::library
