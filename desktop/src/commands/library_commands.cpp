// Bodies of the library and storage commands. Answer objects built member by member keep their names in
// byte order; items and the storage status keep their record's order.
#include "commands/library_commands.h"

#include <atomic>

#include "audio/export_audio.h"
#include "library/library_index.h"
#include "storage/migration.h"
#include "storage/object_store.h"
#include "storage/storage_config.h"
#include "supervisor/engine_client.h"
#include "util/base64.h"
#include "util/data_file.h"
#include "util/utf8.h"

namespace halvane {
namespace {

constexpr std::size_t max_title_characters = 200;

std::atomic<std::uint64_t> save_counter{0};

// The first `limit` characters (code points; a malformed byte counts as one).
std::string first_characters(const std::string& text, std::size_t limit) {
    std::size_t at = 0;
    for (std::size_t n = 0; n < limit && at < text.size(); ++n) {
        auto point = next_code_point(text, at);
        at += point ? point->second : 1;
    }
    return text.substr(0, at);
}

std::string item_title(const std::string& given) {
    std::string title = trim_unicode_space(given);
    if (title.empty()) title = "Untitled";
    return first_characters(title, max_title_characters);
}

std::optional<std::string> optional_text(const CommandArgs& args, const char* key) {
    const nlohmann::json& value = args.at(key);
    if (value.is_null()) return std::nullopt;
    return value.get<std::string>();
}

// The item's audio, or the answer text ("no such item", the read's text).
std::variant<std::vector<std::uint8_t>, std::string> item_audio(const std::string& id) {
    std::optional<library::Item> item = library::find_item(id);
    if (!item) return std::string("no such item");
    return storage::read_object(item->backend, item->key);
}

CommandOutcome status_answer(const std::optional<std::string>& error) {
    if (error) return *error;
    return storage::status();
}

}  // namespace

CommandOutcome library_list_command(AppServices&, const CommandArgs&) {
    // A library.json that cannot be read is said, never listed as an empty library.
    auto listed = library::list_items();
    if (auto* error = std::get_if<std::string>(&listed)) return *error;
    OrderedJson items = OrderedJson::array();
    for (const library::Item& item : std::get<std::vector<library::Item>>(listed))
        items.push_back(library::item_to_json(item));
    return items;
}

CommandOutcome library_save_command(AppServices& services, const CommandArgs& args) {
    auto decoded = decode_audio_b64(args.at("wavB64").get<std::string>());
    if (auto* error = std::get_if<std::string>(&decoded)) return *error;
    const auto& audio = std::get<std::vector<std::uint8_t>>(decoded);

    library::Item item;
    item.id = std::to_string(unix_time_ms()) + "-" + std::to_string(save_counter.fetch_add(1));
    item.key = "audio/" + item.id + ".wav";
    item.backend = storage::current_backend();
    if (auto error = storage::write_object(item.backend, item.key, audio)) return *error;

    item.kind = args.at("kind").get<std::string>() == "podcast" ? "podcast" : "voiceover";
    item.title = item_title(args.at("title").get<std::string>());
    item.atMs = static_cast<std::uint64_t>(unix_time_ms());
    if (!args.at("seconds").is_null()) item.seconds = args.at("seconds").get<std::uint32_t>();
    item.bytes = audio.size();
    if (!args.at("voices").is_null()) item.voices = args.at("voices").get<std::vector<std::string>>();
    if (auto text = optional_text(args, "text"); text && !trim_unicode_space(*text).empty())
        item.text = std::move(*text);

    // The audio stays in the store without an index entry when this save fails.
    if (auto error = library::insert_front(item)) return *error;
    // Saves come from the other windows; an open library window lists the new item without a manual reload.
    services.shell.emit_event("library", "hv-library-changed", "null");
    return library::item_to_json(item);
}

CommandOutcome library_play_command(AppServices&, const CommandArgs& args) {
    auto audio = item_audio(args.at("id").get<std::string>());
    if (auto* error = std::get_if<std::string>(&audio)) return *error;
    const auto& bytes = std::get<std::vector<std::uint8_t>>(audio);
    OrderedJson answer;
    answer["bytes"] = bytes.size();
    answer["wavB64"] = base64_encode(bytes);
    return answer;
}

CommandOutcome library_export_command(AppServices&, const CommandArgs& args) {
    auto audio = item_audio(args.at("id").get<std::string>());
    if (auto* error = std::get_if<std::string>(&audio)) return *error;
    auto written = export_audio(std::get<std::vector<std::uint8_t>>(audio), args.at("name").get<std::string>());
    if (auto* error = std::get_if<std::string>(&written)) return *error;
    OrderedJson answer;
    answer["path"] = std::get<ExportedPath>(written).path;
    return answer;
}

CommandOutcome library_delete_command(AppServices&, const CommandArgs& args) {
    library::Removal removal = library::remove_item(args.at("id").get<std::string>());
    // The file still lists the item when its save failed: its audio must stay.
    if (removal.save_error) return *removal.save_error;
    // An audio file that could not be deleted is said, not answered as gone: it still takes its space.
    if (removal.removed) {
        if (auto error = storage::delete_object(removal.removed->backend, removal.removed->key)) return *error;
    }
    return OrderedJson(nullptr);
}

CommandOutcome storage_status_command(AppServices&, const CommandArgs&) {
    return storage::status();
}

CommandOutcome storage_use_r2_command(AppServices&, const CommandArgs& args) {
    return status_answer(storage::set_use_r2(args.at("useR2").get<bool>()));
}

CommandOutcome storage_configure_r2_command(AppServices&, const CommandArgs& args) {
    storage::R2Config config = storage::fill_blanks(storage::r2_config_from_json(args.at("cfg")));
    const bool use_r2 = args.at("useR2").get<bool>();
    if (use_r2) {
        // A configuration that cannot write to its bucket is never switched on.
        storage::CheckOutcome check = storage::check_r2(config);
        if (!check.ok) return check.text;
    }
    return status_answer(storage::save_r2_config(config, use_r2));
}

CommandOutcome storage_test_r2_command(AppServices&, const CommandArgs& args) {
    storage::CheckOutcome check = storage::check_r2(storage::fill_blanks(storage::r2_config_from_json(args.at("cfg"))));
    if (!check.ok) return check.text;
    OrderedJson answer;
    answer["message"] = check.text;
    answer["ok"] = true;
    return answer;
}

CommandOutcome storage_migrate_command(AppServices&, const CommandArgs&) {
    return storage::migrate_library();
}

}  // namespace halvane
