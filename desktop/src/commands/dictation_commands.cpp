// Bodies of the dictation, recording, history and engine status commands. Answer objects built member by
// member keep their names in byte order; history entries keep the record's order.
#include "commands/dictation_commands.h"

#include "dictation/dictation.h"
#include "history/history_operations.h"
#include "recorder/recorder.h"
#include "supervisor/engine_client.h"
#include "util/base64.h"

namespace halvane {
namespace {

// Turns decoded arguments into calls on the history, recorder, engine and dictation code, and
// their results into a CommandOutcome. The bodies fetch arguments without testing them, so each
// key must be present with the JSON type its command reads. A std::string outcome is an error, and
// JSON null is success with nothing to tell. Retry differs: once the dictation state exists, its
// failures travel inside an answer object with "ok" false. That state is shared through the
// services and may still be empty, so its users test it first.
CommandOutcome from_result(std::variant<nlohmann::ordered_json, std::string> result) {
    if (auto* error = std::get_if<std::string>(&result)) return *error;
    return std::get<nlohmann::ordered_json>(std::move(result));
}

// Here a filled optional means failure, and an empty one becomes the null answer.
CommandOutcome from_save(const std::optional<std::string>& error) {
    if (error) return *error;
    return OrderedJson(nullptr);
}

// Callers wrap this in std::string because a JSON value can also be built from a character
// pointer; the explicit type selects the error alternative.
const char* const missing_state = "the dictation state is not ready yet";

// "ok" follows from the presence of `text`, not its content, so an empty transcript still counts
// as success. The members are added in the order they must appear, since OrderedJson does not sort
// them.
OrderedJson retry_answer(const std::optional<std::string>& text, const std::optional<std::string>& error) {
    OrderedJson answer;
    if (error) answer["error"] = *error;
    answer["ok"] = text.has_value();
    if (text) answer["text"] = *text;
    return answer;
}

// A state not yet created counts as no dictation, so the recording commands work without it.
bool dictation_under_way(const AppServices& services) {
    return services.dictation && services.dictation->phase() != dictation::DictationPhase::idle;
}

}  // namespace

CommandOutcome history_list_command(AppServices&, const CommandArgs&) {
    // A history.json that cannot be read is said, never listed as an empty history.
    auto listed = history::list();
    if (auto* error = std::get_if<std::string>(&listed)) return *error;
    // Created as an array explicitly, because a default JSON value is null and an empty history
    // would then be answered as null instead of [].
    OrderedJson entries = OrderedJson::array();
    for (const history::Entry& entry : std::get<std::vector<history::Entry>>(listed))
        entries.push_back(history::entry_to_json(entry));
    return entries;
}

CommandOutcome history_audio_command(AppServices&, const CommandArgs& args) {
    return from_result(history::entry_audio(args.at("id").get<std::string>()));
}

CommandOutcome history_export_command(AppServices&, const CommandArgs& args) {
    return from_result(history::export_entry(args.at("id").get<std::string>(), args.at("name").get<std::string>()));
}

CommandOutcome history_delete_command(AppServices&, const CommandArgs& args) {
    return from_save(history::remove_entry(args.at("id").get<std::string>()));
}

CommandOutcome history_clear_command(AppServices&, const CommandArgs&) {
    return from_save(history::clear());
}

// Marks the entry as transcribing, waits for the transcription on the calling thread, then stores
// the result. Each update finds the entry by id again instead of writing back the copy read at the
// start, so the fields it does not set stay as stored.
CommandOutcome history_retry_command(AppServices& services, const CommandArgs& args) {
    if (!services.dictation) return std::string(missing_state);
    const std::string id = args.at("id").get<std::string>();
    std::optional<history::Entry> entry = history::find_entry(id);
    if (!entry) return retry_answer(std::nullopt, "no such entry");
    // The path built from entry->audio below relies on this test: an entry with hasAudio set must
    // also carry its audio name.
    if (!entry->hasAudio) return retry_answer(std::nullopt, "the audio for this entry is gone");
    // A missing entry (deleted meanwhile) is simply not updated: "no such entry" from update is expected.
    history::update(id, [](history::Entry& e) {
        e.status = history::EntryStatus::transcribing;
        e.error.reset();
    });
    // The model comes from the settings at the time of the retry, not from the entry.
    const std::string model = services.dictation->ports.settings().sttModel;
    // Both alternatives have the same type, so they can only be told apart by index: 0 is the
    // transcript, 1 the error text.
    std::variant<std::string, std::string> text;
    // An exception becomes an ordinary error text, so the code below still runs and the entry does
    // not stay at transcribing.
    try {
        text = services.dictation->ports.transcribe(history::audio_path(*entry->audio).string(), model);
    } catch (const std::exception& error) {
        text = std::variant<std::string, std::string>(std::in_place_index<1>,
                                                      std::string("transcription task failed: ") + error.what());
    }
    if (text.index() == 0) {
        history::update(id, [&](history::Entry& e) {
            e.status = history::EntryStatus::done;
            e.text = std::get<0>(text);
            e.error.reset();
        });
        return retry_answer(std::get<0>(text), std::nullopt);
    }
    history::update(id, [&](history::Entry& e) {
        // The entry's text is left alone, so a transcript from an earlier attempt survives a
        // failed retry.
        e.status = history::EntryStatus::failed;
        e.error = std::get<1>(text);
    });
    return retry_answer(std::nullopt, std::get<1>(text));
}

CommandOutcome record_start_command(AppServices& services, const CommandArgs&) {
    if (dictation_under_way(services)) return std::string("a dictation is in progress \u2014 finish it first");
    if (auto error = recorder::start()) return *error;
    return OrderedJson(nullptr);
}

CommandOutcome record_stop_command(AppServices& services, const CommandArgs&) {
    // Tested again at stop, because the phase may have changed since the recording was started.
    if (dictation_under_way(services)) return std::string("a dictation is in progress \u2014 finish it first");
    auto wav = recorder::stop();
    if (auto* error = std::get_if<std::string>(&wav)) return *error;
    const auto& bytes = std::get<recorder::RecordedWav>(wav);
    OrderedJson answer;
    // The size of the WAV itself, not of the Base64 text, which is about a third longer: 300 bytes
    // become 400 characters.
    answer["bytes"] = bytes.size();
    answer["wavB64"] = base64_encode(bytes);
    return answer;
}

CommandOutcome ui_toggle_command(AppServices& services, const CommandArgs&) {
    if (!services.dictation) return std::string(missing_state);
    return dictation::toggle(services.dictation);
}

CommandOutcome dictation_phase_command(AppServices& services, const CommandArgs&) {
    if (!services.dictation) return std::string(missing_state);
    return OrderedJson(dictation::phase_name(services.dictation->phase()));
}

CommandOutcome transcribe_command(AppServices&, const CommandArgs& args) {
    const nlohmann::json& model = args.at("model");
    std::optional<std::string> chosen;
    // An absent model arrives as JSON null, on which get<std::string>() would throw; `chosen` then
    // stays empty.
    if (model.is_string()) chosen = model.get<std::string>();
    return from_result(transcribe_task(args.at("wavB64").get<std::string>(), chosen));
}

CommandOutcome engine_status_command(AppServices&, const CommandArgs&) {
    return engine_status_task();
}

}  // namespace halvane
