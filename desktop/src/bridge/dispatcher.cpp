// The dispatcher reads a command's arguments in table order before any work starts, so a bad argument
// never leaves half-done work behind. Task commands catch every fault of their work and answer it in the
// table's form: no call is ever left without its one answer.
#include "bridge/dispatcher.h"

#include <exception>
#include <map>

#include "bridge/command_table.h"
#include "commands/dictation_commands.h"
#include "commands/library_commands.h"
#include "commands/settings_commands.h"
#include "commands/speech_commands.h"
#include "commands/windows.h"
#include "platform/posix/autostart.h"
#include "settings/settings.h"
#include "supervisor/provisioning.h"
#include "supervisor/supervisor.h"

namespace halvane {
namespace {

// Carries a page call from its name to its answer. handle_page_command hands the request to
// dispatch_command, which finds the table row and lets run_command read the arguments and call the
// body stored under the same name, on the calling thread or inside a spawned task. A body returns
// a CommandOutcome, in which a string is an error and an OrderedJson a value, and respond_json
// turns that into the reply. Faults thrown in a task pass through abnormal_task_answer first,
// which may turn them into a value.
CommandOutcome null_answer() {
    return OrderedJson(nullptr);
}

// Stores a widget position, where two empty values clear it, and places the widget only if
// `services` is given. The current settings are replaced before the save, so a save error is
// answered after that replacement and without moving the widget.
CommandOutcome save_position(const std::optional<std::int32_t>& x, const std::optional<std::int32_t>& y,
                             AppServices* services) {
    Settings changed = settings::current();
    changed.widgetX = x;
    changed.widgetY = y;
    settings::replace_current(changed);
    if (auto error = settings::save(changed)) return *error;
    if (services) place_widget(services->shell, changed);
    return null_answer();
}

// The body keeps a copy of the view, not of the characters, so `label` must outlive the map of
// bodies. The string literals passed below do.
CommandBody show(std::string_view label) {
    return [label](AppServices& s, const CommandArgs&) {
        show_window(s.shell, label);
        return null_answer();
    };
}

// The body of every command of the table, by command name.
const std::map<std::string_view, CommandBody>& command_bodies() {
    static const std::map<std::string_view, CommandBody> bodies = {
        {"open_main", show("main")},
        {"open_settings", show("settings")},
        {"open_history", show("history")},
        {"open_library", show("library")},
        {"hide_window",
         [](AppServices& s, const CommandArgs& a) {
             std::string label = a.at("label").get<std::string>();
             // A label without a window is not an error: the answer is null either way.
             if (s.shell.has_window(label)) s.shell.hide_window(label);
             return null_answer();
         }},
        {"toggle_widget",
         [](AppServices& s, const CommandArgs&) {
             toggle_widget(s.shell);
             return null_answer();
         }},
        {"hide_widget", [](AppServices& s, const CommandArgs&) { return hide_widget(s); }},
        {"save_widget_position",
         [](AppServices&, const CommandArgs& a) {
             // The page reports where the user dropped the widget, so the window is not moved.
             return save_position(a.at("x").get<std::int32_t>(), a.at("y").get<std::int32_t>(), nullptr);
         }},
        {"reset_widget_position",
         [](AppServices& s, const CommandArgs&) { return save_position(std::nullopt, std::nullopt, &s); }},
        {"get_settings",
         [](AppServices&, const CommandArgs&) -> CommandOutcome {
             // Parsed back from text so that the page receives a JSON object, not a string that
             // contains JSON.
             return OrderedJson::parse(settings::to_json(settings::current()));
         }},
        {"set_settings",
         [](AppServices& s, const CommandArgs& a) {
             return set_settings(s, *settings::parse(a.at("newSettings").dump()));
         }},
        {"reset_settings", [](AppServices& s, const CommandArgs&) { return reset_settings(s); }},
        {"get_autostart",
         [](AppServices&, const CommandArgs&) -> CommandOutcome { return OrderedJson(platform::autostart_enabled()); }},
        {"set_autostart",
         [](AppServices&, const CommandArgs& a) -> CommandOutcome {
             if (auto error = platform::set_autostart(a.at("enabled").get<bool>())) return *error;
             return null_answer();
         }},
        {"engine_url",
         [](AppServices&, const CommandArgs&) -> CommandOutcome {
             return OrderedJson("http://127.0.0.1:" + std::to_string(engine_port()));
         }},
        {"provisioning_status",
         [](AppServices&, const CommandArgs&) -> CommandOutcome { return OrderedJson(provisioning_status()); }},
        {"history_list", history_list_command},
        {"history_audio", history_audio_command},
        {"history_export", history_export_command},
        {"history_delete", history_delete_command},
        {"history_clear", history_clear_command},
        {"history_retry", history_retry_command},
        {"record_start", record_start_command},
        {"record_stop", record_stop_command},
        {"ui_toggle", ui_toggle_command},
        {"dictation_phase", dictation_phase_command},
        {"transcribe", transcribe_command},
        {"engine_status", engine_status_command},
        {"synthesize", synthesize_command},
        {"list_voices", list_voices_command},
        {"render_podcast", render_podcast_command},
        {"save_audio", save_audio_command},
        {"library_list", library_list_command},
        {"library_save", library_save_command},
        {"library_play", library_play_command},
        {"library_export", library_export_command},
        {"library_delete", library_delete_command},
        {"storage_status", storage_status_command},
        {"storage_use_r2", storage_use_r2_command},
        {"storage_configure_r2", storage_configure_r2_command},
        {"storage_test_r2", storage_test_r2_command},
        {"storage_migrate", storage_migrate_command},
        {"restart_engine",
         [](AppServices&, const CommandArgs&) -> CommandOutcome {
             // The stop comes before the start, and an error text from the start is the command's
             // answer. A fault thrown by either call gets the "restart task: " prefix from the
             // table.
             stop_engine();
             if (auto error = ensure_engine_running()) return *error;
             return null_answer();
         }},
    };
    return bodies;
}

// Reads the arguments in table order; the first failure is the answer.
std::variant<CommandArgs, std::string> read_arguments(const CommandSpec& spec, const nlohmann::json& args) {
    CommandArgs values;
    for (const ArgSpec& arg : spec.args) {
        auto value = read_argument(args, spec.name, arg);
        if (auto* error = std::get_if<std::string>(&value)) return *error;
        // Bodies fetch values by this key, as hide_window does with "label", so the spelling in
        // the table and in the body must agree.
        values.emplace(std::string(arg.key), std::get<nlohmann::json>(std::move(value)));
    }
    return values;
}

// Returns ordinary errors as strings and lets exceptions from a body pass through;
// dispatch_command catches them, because the right answer depends on whether the command runs as a
// task.
CommandOutcome run_command(AppServices& services, const CommandSpec& spec, const nlohmann::json& args) {
    auto values = read_arguments(spec, args);
    if (auto* error = std::get_if<std::string>(&values)) return *error;
    auto body = command_bodies().find(spec.name);
    // An entry of the table left without a body answers as an unknown name does, never a made-up success.
    if (body == command_bodies().end()) return "Command " + std::string(spec.name) + " not found";
    return body->second(services, std::get<CommandArgs>(values));
}

// The prefix forms stay errors, while the last two forms drop the description and return a value,
// so the page sees a successful call.
CommandOutcome abnormal_answer(const CommandSpec& spec, const std::string& description) {
    switch (spec.abnormal) {
        case AbnormalAnswer::description:
            return description;
        case AbnormalAnswer::command_prefix:
            return std::string(spec.name) + " task: " + description;
        case AbnormalAnswer::restart_prefix:
            return "restart task: " + description;
        case AbnormalAnswer::unreachable:
            // The JSON library reads a braced list of pairs that start with a string as an object,
            // here {"reachable": false}.
            return OrderedJson{{"reachable", false}};
        case AbnormalAnswer::fallback_voice:
            return OrderedJson::array({"alba"});
    }
    // Reached only by a value outside the enumerators, since each case above returns.
    return description;
}

// Rethrows the fault to learn its type, so `fault` must not be null. Task 7 ending with a
// std::runtime_error of "disk full" gives: task 7 panicked with message "disk full". Something
// thrown that is not a std::exception has no text to read and gives just "task 7 panicked".
std::string fault_description(std::uint64_t task_number, std::exception_ptr fault) {
    std::string head = "task " + std::to_string(task_number) + " panicked";
    try {
        std::rethrow_exception(fault);
    } catch (const std::exception& e) {
        return head + " with message \"" + e.what() + "\"";
    } catch (...) {
        return head;
    }
}

}  // namespace

CommandOutcome abnormal_task_answer(const CommandSpec& spec, std::uint64_t task_number, std::exception_ptr fault) {
    return abnormal_answer(spec, fault_description(task_number, fault));
}

void respond_json(const Responder& respond, const CommandOutcome& outcome) {
    if (const auto* error = std::get_if<std::string>(&outcome)) {
        respond({false, *error});
        return;
    }
    std::string text;
    try {
        // dump throws when a string in the value is not valid UTF-8; the page then gets the
        // library's message as an error.
        text = std::get<OrderedJson>(outcome).dump();
    } catch (const std::exception& e) {
        respond({false, e.what()});
        return;
    }
    // Stands outside the try block, so an exception from the responder itself cannot lead to a
    // second answer.
    respond({true, std::move(text)});
}

bool dispatch_command(AppServices& services, CommandRequest request) {
    const CommandSpec* spec = find_command(request.name);
    // Returns before the responder is used, which leaves the one answer for an unknown name to the
    // caller.
    if (!spec) return false;
    if (spec->answered == Answered::at_once) {
        CommandOutcome outcome;
        try {
            outcome = run_command(services, *spec, request.args);
        } catch (const std::exception& e) {
            outcome = std::string(e.what());
        }
        respond_json(request.respond, outcome);
        return true;
    }
    // The request moves into the task, so its arguments and responder live as long as the work
    // does. `services` is captured by reference and must outlive the task; `spec` points into the
    // static table and stays valid.
    services.tasks.spawn([&services, spec, request = std::move(request)](std::uint64_t task_number) {
        CommandOutcome outcome;
        try {
            outcome = run_command(services, *spec, request.args);
        } catch (...) {
            // Catches things that are not std::exception too, so they are still answered.
            // current_exception has to be called inside the handler, while the fault is being
            // handled.
            outcome = abnormal_task_answer(*spec, task_number, std::current_exception());
        }
        respond_json(request.respond, outcome);
    });
    return true;
}

void handle_page_command(AppServices& services, CommandRequest request) {
    // The responder and name are copied first because the request is moved into dispatch_command
    // and can no longer be read when that returns false.
    Responder respond = request.respond;
    std::string name = request.name;
    if (!dispatch_command(services, std::move(request))) respond({false, "Command " + name + " not found"});
}

}  // namespace halvane
