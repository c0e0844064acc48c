// A data file that holds one list of records (history.json, library.json): read whole, written whole and
// atomically through write_data_file, and changed only as a load, a change in memory and a save under the
// file's own lock, so that two changes never lose one another. Nothing is cached between calls. A file that
// cannot be read or parsed reads as an empty list for a change, and the next save keeps it aside instead of
// overwriting it; a window that shows the list is told why instead (`load_or_reason`). After a change has been saved,
// and with the lock released, the file's change listener (when one is set) is told, so that a window showing the file
// can follow it.
//
// Thread safety: every member may be called from any thread. `save` expects the caller to hold `lock()`;
// `change` takes it itself. The listener runs on the thread that made the change, never under the lock.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "util/data_file.h"

namespace halvane {

template <typename Record>
class RecordFile {
public:
    using Records = std::vector<Record>;
    // The file's place, read at every access (the data folder can change between calls, as in tests).
    using Locate = std::filesystem::path (*)();
    // The whole file text as a list; nothing when the text is not a valid file of this kind.
    using Parse = std::optional<Records> (*)(std::string_view text);
    using Format = std::string (*)(const Records& records);

    RecordFile(Locate locate, Parse parse, Format format) : locate_(locate), parse_(parse), format_(format) {}
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;

    std::filesystem::path path() const { return locate_(); }

    // Held from the load to the end of the save by every change of the file.
    std::mutex& lock() { return lock_; }

    // The records in file order; empty for a missing, unreadable or invalid file. Never fails.
    Records load() const {
        std::optional<std::string> text = read_text_file(locate_());
        if (!text) return {};
        return parse_(*text).value_or(Records{});
    }

    // The records for a window that shows them: empty for a missing file, as `load` gives them; else
    // "{path}: {reason}" when the file is there but cannot be read (the system's text), is not a regular
    // file, or is not a valid `kind` file ("not a valid history file"), so that the window never shows a
    // file it could not read as an empty list.
    std::variant<Records, std::string> load_or_reason(std::string_view kind) const {
        const std::filesystem::path path = locate_();
        std::error_code error;
        const std::filesystem::file_status status = std::filesystem::status(path, error);
        if (status.type() == std::filesystem::file_type::not_found) return Records{};
        if (error) return path.string() + ": " + system_error_text(error);
        if (!std::filesystem::is_regular_file(status)) return path.string() + ": not a regular file";
        auto text = read_file_or_error(path);
        if (auto* read_error = std::get_if<std::error_code>(&text)) {
            return path.string() + ": " + system_error_text(*read_error);
        }
        std::optional<Records> records = parse_(std::get<std::string>(text));
        if (!records) return path.string() + ": not a valid " + std::string(kind) + " file";
        return std::move(*records);
    }

    // Writes the whole list; the failure, if any. The caller holds `lock()`.
    std::optional<WriteFailure> save(const Records& records) const {
        return write_data_file(locate_(), format_(records),
                               [parse = parse_](std::string_view existing) { return parse(existing).has_value(); });
    }

    // Under the lock: loads the list, lets `edit` change it, and saves it unless `edit` returns false. The
    // save's failure, or nothing (also when nothing was saved). A successful save is then told to the
    // listener.
    std::optional<WriteFailure> change(const std::function<bool(Records&)>& edit) {
        std::optional<WriteFailure> failure;
        {
            std::lock_guard guard(lock_);
            Records records = load();
            if (!edit(records)) return std::nullopt;
            failure = save(records);
        }
        if (!failure) tell_listener();
        return failure;
    }

    // Replaces the listener (an empty function removes it).
    void set_change_listener(std::function<void()> listener) {
        std::lock_guard guard(listener_lock_);
        listener_ = std::move(listener);
    }

private:
    void tell_listener() {
        std::function<void()> listener;
        {
            std::lock_guard guard(listener_lock_);
            listener = listener_;
        }
        if (listener) listener();
    }

    const Locate locate_;
    const Parse parse_;
    const Format format_;
    std::mutex lock_;
    std::mutex listener_lock_;
    std::function<void()> listener_;
};

}  // namespace halvane
