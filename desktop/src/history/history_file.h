// The record of past dictations: history.json (a JSON array of entries, oldest first, at most 200) in the
// application-data folder and the recordings in its `audio` folder. Every change is a whole-file load, a
// change in memory and an atomic whole-file save under `history_lock()` (see util/record_file.h); nothing is
// cached between calls. A history.json that cannot be parsed or read reads as an empty history, and the next
// save keeps it aside as history.json.unreadable-<ms> instead of overwriting it; only the list shown to the
// user (`list_entries`) says that it could not be read. Every saved change is told to the change listener,
// so that the history window follows dictations, retries and deletions.
//
// Thread safety: every function may be called from any thread. The changing operations (`change`, `add`,
// `update`, `mark_interrupted`, and the delete and clear of history_operations.h) take `history_lock()`
// themselves; `load` and `save` do not, and callers of `save` hold the lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace halvane::history {

enum class EntryStatus { recording, transcribing, done, failed, interrupted };

std::string_view status_name(EntryStatus status);

// One dictation. Members in the order in which the file holds them.
struct Entry {
    std::string id;          // decimal milliseconds since 1970 at which the recording started
    std::uint64_t atMs = 0;  // the same instant as a number
    EntryStatus status = EntryStatus::recording;
    std::uint64_t seconds = 0;  // whole seconds of 16 kHz 16-bit mono audio in the recording
    std::string text;
    std::optional<std::string> error;
    std::optional<std::string> delivered;  // "pasted", "copied" or "nothing"
    std::optional<std::string> audio;      // file name in the `audio` folder
    bool hasAudio = false;                 // computed by readers; the stored value means nothing

    bool operator==(const Entry&) const = default;
};

// Whether the dictation of `status` has ended (its recording is no longer written or read by it).
bool is_finished(EntryStatus status);

// The entry as the file and the pages show it: absent optional members left out.
nlohmann::ordered_json entry_to_json(const Entry& entry);

// Parses a whole history.json text; nothing when it is not exactly one array of valid entries.
std::optional<std::vector<Entry>> parse_history(std::string_view text);

// The pretty file text: two spaces per level, "[]" for an empty list, no final line break.
std::string history_to_text(const std::vector<Entry>& entries);

// The process-wide lock held from load to save by every change of history.json.
std::mutex& history_lock();

// The entries in file order; empty for a missing, unreadable or invalid file. Never fails.
std::vector<Entry> load();

// The entries in file order for the history page, empty for a missing file; "{path}: {reason}" when
// history.json is there but cannot be read (the system's text) or is not a valid history file.
std::variant<std::vector<Entry>, std::string> list_entries();

// Writes the whole list atomically; the error text on failure. The caller holds `history_lock()`.
std::optional<std::string> save(const std::vector<Entry>& entries);

// Under the lock: loads the entries, lets `edit` change them and saves them unless `edit` returns false;
// the save's error text on failure. After a successful save, the change listener is told (without the lock).
std::optional<std::string> change(const std::function<bool(std::vector<Entry>&)>& edit);

// Who hears of every saved change of history.json; an empty function removes the listener.
void set_change_listener(std::function<void()> listener);

// app_data_dir()/audio/<file_name>; creates the `audio` folder, ignoring a failure to do so. For names the
// application makes itself; a name read from history.json goes through `recording_path`.
std::filesystem::path audio_path(const std::string& file_name);

// The recording of an entry's `audio` member: `audio_path` when the name is one plain file name, nothing when
// it is empty, ".", "..", or holds a "/" or a NUL. history.json can be edited by hand, and its names are used
// to read, export and delete files: no name may reach outside the `audio` folder.
std::optional<std::filesystem::path> recording_path(const std::string& file_name);

// Whether the recording named by an entry's `audio` member exists; false without a usable name.
bool recording_exists(const std::optional<std::string>& audio);

// Deletes the recording named by an entry's `audio` member; a missing file or a failure is ignored.
void delete_recording(const std::optional<std::string>& audio);

// Appends `entry`, applies the retention rule and saves, under the lock. A failed save is not reported.
void add(const Entry& entry);

// Applies `change` to the first entry with `id` and saves, under the lock; "no such entry: {id}" (and no
// write) when there is none, else the save's error text.
std::optional<std::string> update(const std::string& id, const std::function<void(Entry&)>& apply);

// Start-up recovery: entries left "recording" or "transcribing" by an earlier run become "interrupted", with
// an error that says whether their recording was saved. Returns how many entries changed.
std::size_t mark_interrupted();

// The most entries the file holds, and how many newer entries make a done entry lose its recording.
inline constexpr std::size_t max_entries = 200;
inline constexpr std::size_t keep_audio_of_newest = 40;

// Removes the oldest finished entries beyond `max_entries` and the recordings of done entries with text that
// have at least `keep_audio_of_newest` entries after them. The recording of an entry whose dictation has not
// finished is never deleted. Recording files that cannot be deleted are left; nothing fails.
void apply_retention(std::vector<Entry>& entries);

}  // namespace halvane::history
