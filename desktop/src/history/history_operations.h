// The operations behind the history commands: list, look up, play, export, delete and clear. They work on
// history.json and the recordings folder of history_file.h; `hasAudio` is computed afresh on every read.
//
// Thread safety: any thread. The readers take no lock (a save replaces the file by rename); `remove_entry`
// and `clear` hold `history_lock()` from load to save.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "history/history_file.h"

namespace halvane::history {

// All entries, newest first, for the history page; the text of `list_entries` when history.json cannot be
// read or is not a valid history file.
std::variant<std::vector<Entry>, std::string> list();

// The first entry whose id is exactly `id`.
std::optional<Entry> find_entry(const std::string& id);

// {"wavB64", "bytes"} of the entry's recording, or the error text.
std::variant<nlohmann::ordered_json, std::string> entry_audio(const std::string& id);

// {"path"} of the recording saved by export_audio under `name`, or the error text.
std::variant<nlohmann::ordered_json, std::string> export_entry(const std::string& id, const std::string& name);

// Removes the first entry with `id` and its recording (`history::delete`; `delete` is a keyword). The file is
// written back also when no entry matched. The save's error text, if any.
std::optional<std::string> remove_entry(const std::string& id);

// Deletes every named recording and saves an empty history. The save's error text, if any.
std::optional<std::string> clear();

}  // namespace halvane::history
