// history.json and the recordings folder: parsing with the exact member rules of the file, the pretty writer,
// the atomic save through write_data_file, the retention rule and the start-up recovery.
#include "history/history_file.h"

#include <array>
#include <iostream>
#include <set>
#include <system_error>

#include "settings/settings.h"
#include "util/data_file.h"
#include "util/json_document.h"
#include "util/record_file.h"

namespace halvane::history {
namespace {

using json = nlohmann::json;

// Each name's position is the numeric value of its EntryStatus, so this list and the enum must
// keep the same order and length: `read_entry` casts an index to the enum and `status_name`
// indexes with the enum. "failed" sits at index 3, the value of EntryStatus::failed. The same
// strings stand in history.json, so renaming one makes files that hold the old name invalid.
constexpr std::array<std::string_view, 5> status_names = {"recording", "transcribing", "done", "failed", "interrupted"};

std::filesystem::path history_path() {
    return app_data_dir() / "history.json";
}

// An integer too large for 64 bits is refused too, because the parser stores it as a
// floating-point number. `out` keeps its old value on a refusal.
bool read_unsigned(const json& value, std::uint64_t& out) {
    if (!value.is_number_unsigned()) return false;  // negative numbers and fractions are refused
    out = value.get<std::uint64_t>();
    return true;
}

// A null and an absent member both end as an empty optional, so `entry_to_json` leaves either out
// of the next save. Any other non-string value refuses the entry.
bool read_optional_text(const json& value, std::optional<std::string>& out) {
    if (value.is_null()) {
        out.reset();
        return true;
    }
    if (!value.is_string()) return false;
    out = value.get<std::string>();
    return true;
}

// One bad member refuses the entry, and through `parse_history` the whole file. An unknown key
// falls through the chain without an error and is not kept in the Entry.
std::optional<Entry> read_entry(const json& object) {
    if (!object.is_object()) return std::nullopt;
    Entry entry;
    bool has_id = false;
    bool has_at = false;
    bool has_status = false;
    for (const auto& [key, value] : object.items()) {
        if (key == "id") {
            if (!value.is_string()) return std::nullopt;
            entry.id = value.get<std::string>();
            has_id = true;
        } else if (key == "atMs") {
            if (!read_unsigned(value, entry.atMs)) return std::nullopt;
            has_at = true;
        } else if (key == "status") {
            if (!value.is_string()) return std::nullopt;
            auto name = value.get<std::string>();
            bool known = false;
            // The index of the matching name becomes the status: "done" matches at i = 2, which
            // casts to EntryStatus::done.
            for (std::size_t i = 0; i < status_names.size(); ++i) {
                if (status_names[i] == name) {
                    entry.status = static_cast<EntryStatus>(i);
                    known = true;
                }
            }
            if (!known) return std::nullopt;
            has_status = true;
        } else if (key == "seconds") {
            if (!read_unsigned(value, entry.seconds)) return std::nullopt;
        } else if (key == "text") {
            if (!value.is_string()) return std::nullopt;
            entry.text = value.get<std::string>();
        } else if (key == "error") {
            if (!read_optional_text(value, entry.error)) return std::nullopt;
        } else if (key == "delivered") {
            if (!read_optional_text(value, entry.delivered)) return std::nullopt;
        } else if (key == "audio") {
            if (!read_optional_text(value, entry.audio)) return std::nullopt;
        } else if (key == "hasAudio") {
            // The stored value has no use later, but its type is still checked: a "hasAudio" that
            // is not a boolean makes the file invalid.
            if (!value.is_boolean()) return std::nullopt;
            entry.hasAudio = value.get<bool>();
        }
    }
    // The flags are needed because the defaults (empty id, 0, recording) are also legal values and
    // cannot show that a member was absent. The other members may be missing and keep their
    // defaults.
    if (!has_id || !has_at || !has_status) return std::nullopt;
    return entry;
}

RecordFile<Entry>& history_file() {
    // One object for the whole process, built on the first call; C++ makes that first call
    // thread-safe. All changes must go through this same object, since its lock is what keeps them
    // apart.
    static RecordFile<Entry> file(history_path, parse_history, history_to_text);
    return file;
}

std::optional<std::string> save_error_text(const std::optional<WriteFailure>& failure) {
    if (!failure) return std::nullopt;
    switch (failure->step) {
        case WriteStep::create_folder:
            return failure->message;
        case WriteStep::write_temporary:
            return "write history: " + failure->message;
        case WriteStep::replace_target:
            return "commit history: " + failure->message;
    }
    // Covers a step that no case above names, so that a failure gives a text on every path.
    return failure->message;
}

}  // namespace

// There is no range check: `status` must be one of the five enumerators. The returned view points
// at static text and stays valid.
std::string_view status_name(EntryStatus status) {
    return status_names[static_cast<std::size_t>(status)];
}

// Written as an exclusion, so a status added to the enum counts as finished unless it is named
// here. Retention and start-up recovery both depend on this answer.
bool is_finished(EntryStatus status) {
    return status != EntryStatus::recording && status != EntryStatus::transcribing;
}

// An ordered_json keeps members in the order of assignment, so the order of these statements is
// the order in the file. A plain json object would sort them by key.
nlohmann::ordered_json entry_to_json(const Entry& entry) {
    nlohmann::ordered_json object;
    object["id"] = entry.id;
    object["atMs"] = entry.atMs;
    object["status"] = status_name(entry.status);
    object["seconds"] = entry.seconds;
    object["text"] = entry.text;
    if (entry.error) object["error"] = *entry.error;
    if (entry.delivered) object["delivered"] = *entry.delivered;
    if (entry.audio) object["audio"] = *entry.audio;
    object["hasAudio"] = entry.hasAudio;
    return object;
}

std::optional<std::vector<Entry>> parse_history(std::string_view text) {
    std::optional<json> document = parse_json_without_duplicates(text);
    if (!document || !document->is_array()) return std::nullopt;
    std::vector<Entry> entries;
    entries.reserve(document->size());
    for (const json& object : *document) {
        std::optional<Entry> entry = read_entry(object);
        // Skipping just the bad entry would let the next save write a list without it. Refusing
        // everything makes the file count as invalid, and so it is kept aside.
        if (!entry) return std::nullopt;
        entries.push_back(std::move(*entry));
    }
    return entries;
}

std::string history_to_text(const std::vector<Entry>& entries) {
    if (entries.empty()) return "[]";
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const Entry& entry : entries) {
        nlohmann::ordered_json object = entry_to_json(entry);
        // Assigning to an existing key keeps its place, so "hasAudio" stays the last member.
        object["hasAudio"] = false;  // the stored flag carries no meaning; writers never set it
        array.push_back(std::move(object));
    }
    return array.dump(2, ' ', false, json::error_handler_t::replace);
}

std::mutex& history_lock() {
    return history_file().lock();
}

std::vector<Entry> load() {
    return history_file().load();
}

std::variant<std::vector<Entry>, std::string> list_entries() {
    return history_file().load_or_reason("history");
}

// The list is written as handed over; the retention rule runs in `add`, not here.
std::optional<std::string> save(const std::vector<Entry>& entries) {
    return save_error_text(history_file().save(entries));
}

// `edit` runs while the lock is held and std::mutex is not recursive, so it must not call
// `change`, `add`, `update` or `mark_interrupted`.
std::optional<std::string> change(const std::function<bool(std::vector<Entry>&)>& edit) {
    return save_error_text(history_file().change(edit));
}

void set_change_listener(std::function<void()> listener) {
    history_file().set_change_listener(std::move(listener));
}

std::filesystem::path audio_path(const std::string& file_name) {
    auto folder = app_data_dir() / "audio";
    create_private_folder(folder);  // a failure shows when the recording is written
    return folder / file_name;
}

std::optional<std::filesystem::path> recording_path(const std::string& file_name) {
    // The length 2 is given because a view built from the bare literal would end at the NUL and
    // search for "/" alone. A name such as "../victim.wav" is refused for its slash.
    if (file_name.empty() || file_name == "." || file_name == ".." ||
        file_name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
        return std::nullopt;
    }
    return audio_path(file_name);
}

bool recording_exists(const std::optional<std::string>& audio) {
    auto path = audio ? recording_path(*audio) : std::nullopt;
    // With an error code, `exists` answers false on a failure instead of throwing.
    std::error_code error;
    return path && std::filesystem::exists(*path, error);
}

void delete_recording(const std::optional<std::string>& audio) {
    auto path = audio ? recording_path(*audio) : std::nullopt;
    if (!path) return;
    std::error_code ignored;
    std::filesystem::remove(*path, ignored);
}

void apply_retention(std::vector<Entry>& entries) {
    // Oldest first; a dictation still running keeps its entry and its recording.
    for (auto it = entries.begin(); entries.size() > max_entries && it != entries.end();) {
        if (!is_finished(it->status)) {
            ++it;
            continue;
        }
        delete_recording(it->audio);
        it = entries.erase(it);
    }
    // The sum avoids `entries.size() - keep_audio_of_newest`, which would wrap round for a short
    // list. With 41 entries only index 0 passes (0 + 40 < 41); with 40 none does.
    for (std::size_t i = 0; i + keep_audio_of_newest < entries.size(); ++i) {
        Entry& entry = entries[i];
        // A failed, interrupted or textless entry keeps its recording, which is then all that is
        // left of the dictation.
        if (entry.status != EntryStatus::done || entry.text.empty() || !entry.audio) continue;
        delete_recording(entry.audio);
        entry.audio.reset();
    }
}

void add(const Entry& entry) {
    change([&](std::vector<Entry>& entries) {
        entries.push_back(entry);
        // Runs after the append so that the new entry counts: 200 stored entries become 201 and
        // the oldest finished one leaves.
        apply_retention(entries);
        return true;
    });
}

std::optional<std::string> update(const std::string& id, const std::function<void(Entry&)>& apply) {
    // `change` returns no error both after a good save and when the edit declined to save, so this
    // flag is what tells an unknown id from success.
    bool found = false;
    auto error = change([&](std::vector<Entry>& entries) {
        for (Entry& entry : entries) {
            if (entry.id != id) continue;
            apply(entry);
            found = true;
            return true;
        }
        return false;
    });
    if (!found) return "no such entry: " + id;
    return error;
}

// Must run before this process starts a dictation: a running one has the same status as one left
// behind and would be marked too.
std::size_t mark_interrupted() {
    std::size_t changed = 0;
    change([&](std::vector<Entry>& entries) {
        for (Entry& entry : entries) {
            if (is_finished(entry.status)) continue;
            entry.status = EntryStatus::interrupted;
            entry.error = recording_exists(entry.audio)
                              ? "interrupted \u2014 the recording is saved, press Retry"
                              : "interrupted \u2014 the app stopped before the audio was saved";
            ++changed;
        }
        // With nothing to recover the file is not written, so a second call returns 0 and leaves
        // it untouched.
        return changed > 0;
    });
    if (changed > 0) std::cerr << "[halvane] recovered " << changed << " interrupted recording(s)\n";
    return changed;
}

}  // namespace halvane::history
