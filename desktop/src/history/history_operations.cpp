// List, lookup, play, export, delete and clear of dictation history entries.
#include "history/history_operations.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "audio/export_audio.h"
#include "util/base64.h"
#include "util/data_file.h"

namespace halvane::history {
namespace {

// Overwrites whatever flag was read from the file with the state of the disk, so a stored
// "hasAudio" never reaches a caller of `list` or `find_entry`.
void compute_has_audio(Entry& entry) {
    entry.hasAudio = recording_exists(entry.audio);
}

std::variant<std::vector<std::uint8_t>, std::string> read_recording(const std::string& file_name) {
    auto path = recording_path(file_name);
    if (!path) return "read recording: not a recording name: " + file_name;
    std::ifstream in(*path, std::ios::binary);
    // errno has to be read straight after the failed open, before another call can change it.
    if (!in) return "read recording: " + system_error_text(std::error_code(errno, std::generic_category()));
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration. Stream buffer iterators take the bytes as they are, without skipping white
    // space.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return "read recording: " + system_error_text(std::error_code(errno, std::generic_category()));
    return bytes;
}

}  // namespace

std::variant<std::vector<Entry>, std::string> list() {
    auto listed = list_entries();
    if (auto* error = std::get_if<std::string>(&listed)) return *error;
    std::vector<Entry>& entries = std::get<std::vector<Entry>>(listed);
    for (Entry& entry : entries) compute_has_audio(entry);
    // The file holds the oldest entry first and the page wants the newest first.
    std::reverse(entries.begin(), entries.end());
    // `entries` is a reference into `listed`, so returning it without the move would copy the
    // whole list.
    return std::move(entries);
}

std::optional<Entry> find_entry(const std::string& id) {
    // `load` gives an empty list for a file that cannot be read, so callers then report "no such
    // entry" rather than the reason. The loaded list is a temporary that lives until the loop
    // ends, which is why an entry can be moved out of it.
    for (Entry& entry : load()) {
        if (entry.id != id) continue;
        compute_has_audio(entry);
        return std::move(entry);
    }
    return std::nullopt;
}

std::variant<nlohmann::ordered_json, std::string> entry_audio(const std::string& id) {
    std::optional<Entry> entry = find_entry(id);
    if (!entry) return std::string("no such entry");
    if (!entry->audio) return std::string("this entry has no saved audio");
    auto bytes = read_recording(*entry->audio);
    if (auto* error = std::get_if<std::string>(&bytes)) return *error;
    const auto& data = std::get<std::vector<std::uint8_t>>(bytes);
    nlohmann::ordered_json result;
    // The size of the recording itself, not of the encoded text: 8 bytes give "bytes" 8 and 12
    // characters of base64.
    result["bytes"] = data.size();
    result["wavB64"] = base64_encode(data);
    return result;
}

std::variant<nlohmann::ordered_json, std::string> export_entry(const std::string& id, const std::string& name) {
    std::optional<Entry> entry = find_entry(id);
    if (!entry) return std::string("no such entry");
    if (!entry->audio) return std::string("no audio for this entry");
    auto bytes = read_recording(*entry->audio);
    if (auto* error = std::get_if<std::string>(&bytes)) return *error;
    // The recording is fully in memory by now, so one that cannot be read never starts an export.
    auto exported = export_audio(std::get<std::vector<std::uint8_t>>(bytes), name);
    if (auto* error = std::get_if<std::string>(&exported)) return *error;
    nlohmann::ordered_json result;
    result["path"] = std::get<ExportedPath>(exported).path;
    return result;
}

std::optional<std::string> remove_entry(const std::string& id) {
    // Saved even when no entry has the id: the file is then written back with the same entries.
    return change([&](std::vector<Entry>& entries) {
        auto match = std::find_if(entries.begin(), entries.end(), [&](const Entry& entry) { return entry.id == id; });
        if (match != entries.end()) {
            // Comes before the erase, which invalidates `match` and destroys the file name it
            // holds.
            delete_recording(match->audio);
            entries.erase(match);
        }
        return true;
    });
}

std::optional<std::string> clear() {
    return change([](std::vector<Entry>& entries) {
        // The files to delete are taken from the entries, so this must run before the list is
        // emptied. A file in the folder that no entry names stays.
        for (const Entry& entry : entries) delete_recording(entry.audio);
        entries.clear();
        return true;
    });
}

}  // namespace halvane::history
