// library.json: the strict reading rules of the file, the pretty writer and the atomic save through
// write_data_file, which keeps an unparsable file aside before it is replaced.
#include "library/library_index.h"

#include <filesystem>
#include <system_error>

#include "settings/settings.h"
#include "util/data_file.h"
#include "util/json_document.h"
#include "util/record_file.h"

namespace halvane {

// Turns library.json text into items and back, and runs changes of the list through one shared
// RecordFile. Reading goes from parse_library through read_item to the typed readers, and a
// refusal at any level refuses the whole text. Writing goes from library_to_text through
// item_to_json. The changing functions hand change() a callback that edits the loaded list in
// memory, while save takes a finished list, so its caller must hold library_lock() from before the
// load.
std::string_view backend_name(StorageBackend backend) {
    return backend == StorageBackend::r2 ? "r2" : "disk";
}

// The match is exact, and an unknown name gives nothing instead of a default, so read_item refuses
// the item. A third backend needs a branch in both functions, because backend_name writes every
// value but r2 as "disk".
std::optional<StorageBackend> parse_backend(std::string_view name) {
    if (name == "disk") return StorageBackend::disk;
    if (name == "r2") return StorageBackend::r2;
    return std::nullopt;
}

}  // namespace halvane

namespace halvane::library {
namespace {

using json = nlohmann::json;

std::filesystem::path library_path() {
    return app_data_dir() / "library.json";
}

bool read_text(const json& value, std::string& out) {
    if (!value.is_string()) return false;
    out = value.get<std::string>();
    return true;
}

// The JSON library also holds 1.0, and integers too large for 64 bits, as floating point, so those
// are refused too.
bool read_unsigned(const json& value, std::uint64_t& out) {
    if (!value.is_number_unsigned()) return false;  // negative numbers and fractions are refused
    out = value.get<std::uint64_t>();
    return true;
}

std::optional<Item> read_item(const json& object) {
    if (!object.is_object()) return std::nullopt;
    Item item;
    unsigned required = 0;  // one bit per required member
    // Unknown members fall through every branch and are ignored. They are gone after the next
    // save, because item_to_json writes only the members of Item.
    for (const auto& [key, value] : object.items()) {
        if (key == "id") {
            if (!read_text(value, item.id)) return std::nullopt;
            required |= 1u;
        } else if (key == "kind") {
            if (!read_text(value, item.kind)) return std::nullopt;
            required |= 2u;
        } else if (key == "title") {
            if (!read_text(value, item.title)) return std::nullopt;
            required |= 4u;
        } else if (key == "atMs") {
            if (!read_unsigned(value, item.atMs)) return std::nullopt;
            required |= 8u;
        } else if (key == "backend") {
            if (!value.is_string()) return std::nullopt;
            auto backend = parse_backend(value.get<std::string>());
            if (!backend) return std::nullopt;
            item.backend = *backend;
            required |= 16u;
        } else if (key == "key") {
            if (!read_text(value, item.key)) return std::nullopt;
            required |= 32u;
        } else if (key == "seconds") {
            std::uint64_t seconds = 0;
            // The range is checked in 64 bits before narrowing: 4294967295 passes, while
            // 4294967296 would become 0 in the cast.
            if (!read_unsigned(value, seconds) || seconds > UINT32_MAX) return std::nullopt;
            item.seconds = static_cast<std::uint32_t>(seconds);
        } else if (key == "bytes") {
            if (!read_unsigned(value, item.bytes)) return std::nullopt;
        } else if (key == "voices") {
            if (!value.is_array()) return std::nullopt;
            for (const json& voice : value) {
                if (!voice.is_string()) return std::nullopt;
                item.voices.push_back(voice.get<std::string>());
            }
        } else if (key == "text") {
            if (value.is_null()) {
                item.text.reset();
            } else {
                std::string text;
                if (!read_text(value, text)) return std::nullopt;
                item.text = std::move(text);
            }
        }
    }
    // 1 + 2 + 4 + 8 + 16 + 32 = 63, so an item without "backend" stops at 47 and is refused. The
    // other members set no bit and keep their defaults when absent.
    if (required != 63u) return std::nullopt;
    return item;
}

// Built on the first call and shared from then on, so that all functions here use the same lock.
RecordFile<Item>& index_file() {
    static RecordFile<Item> file(library_path, parse_library, library_to_text);
    return file;
}

std::optional<std::string> save_error_text(const std::optional<WriteFailure>& failure) {
    if (!failure) return std::nullopt;
    return write_failure_text(index_file().path(), *failure);
}

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the member order in the
// file.
nlohmann::ordered_json item_to_json(const Item& item) {
    nlohmann::ordered_json object;
    object["id"] = item.id;
    object["kind"] = item.kind;
    object["title"] = item.title;
    object["atMs"] = item.atMs;
    object["seconds"] = item.seconds;
    object["bytes"] = item.bytes;
    object["voices"] = item.voices;
    object["backend"] = backend_name(item.backend);
    object["key"] = item.key;
    if (item.text) object["text"] = *item.text;
    return object;
}

// A document without "items" is a valid empty library, but one bad item refuses the whole list
// rather than being skipped.
std::optional<std::vector<Item>> parse_library(std::string_view text) {
    std::optional<json> document = parse_json_without_duplicates(text);
    if (!document || !document->is_object()) return std::nullopt;
    std::vector<Item> items;
    auto list = document->find("items");
    if (list == document->end()) return items;
    if (!list->is_array()) return std::nullopt;
    items.reserve(list->size());
    for (const json& object : *list) {
        std::optional<Item> item = read_item(object);
        if (!item) return std::nullopt;
        items.push_back(std::move(*item));
    }
    return items;
}

std::string library_to_text(const std::vector<Item>& items) {
    nlohmann::ordered_json document;
    document["items"] = nlohmann::ordered_json::array();
    for (const Item& item : items) document["items"].push_back(item_to_json(item));
    // With the replace handler, invalid UTF-8 in a title or text becomes a replacement character;
    // the default handler would throw and the save would not happen.
    return document.dump(2, ' ', false, json::error_handler_t::replace);
}

std::mutex& library_lock() {
    return index_file().lock();
}

std::vector<Item> load() {
    return index_file().load();
}

std::variant<std::vector<Item>, std::string> list_items() {
    return index_file().load_or_reason("library");
}

std::optional<std::string> save(const std::vector<Item>& items) {
    return save_error_text(index_file().save(items));
}

std::optional<std::string> set_backend(const std::string& id, StorageBackend backend) {
    return save_error_text(index_file().change([&](std::vector<Item>& items) {
        for (Item& item : items) {
            if (item.id == id) {
                item.backend = backend;
                break;
            }
        }
        return true;
    }));
}

std::optional<Item> find_item(const std::string& id) {
    for (Item& item : load()) {
        // The list is this call's own copy, so moving an item out of it changes nothing elsewhere.
        if (item.id == id) return std::move(item);
    }
    return std::nullopt;
}

Removal remove_item(const std::string& id) {
    Removal outcome;
    outcome.save_error = save_error_text(index_file().change([&](std::vector<Item>& items) {
        for (auto it = items.begin(); it != items.end(); ++it) {
            if (it->id == id) {
                // Filled before the save runs, so after a failed save both members of the outcome
                // are set. Callers must look at save_error first.
                outcome.removed = std::move(*it);
                items.erase(it);
                // The erase invalidates the iterator, so the loop must end here.
                break;
            }
        }
        return true;
    }));
    return outcome;
}

std::optional<std::string> insert_front(const Item& item) {
    return save_error_text(index_file().change([&](std::vector<Item>& items) {
        items.insert(items.begin(), item);
        // A full list of 500 grows to 501 and loses its last, oldest entry. Only the entry goes;
        // the audio under its key is not touched here.
        if (items.size() > max_items) items.resize(max_items);
        return true;
    }));
}

}  // namespace halvane::library
