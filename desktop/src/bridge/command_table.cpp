// One table so that the dispatcher, its tests and later command bodies agree on every name and argument.
#include "bridge/command_table.h"

namespace halvane {
namespace {

using enum ArgKind;
using enum Answered;

// Holds the page commands as constant rows and offers them as a whole through command_table or one
// at a time through find_command. The dispatcher takes from a row how to run the command, which
// arguments to read and how to answer a fault in a task. The rows live in a function-local static,
// built once on first use even if several threads arrive together. They are not changed
// afterwards, so spans and pointers handed out stay valid while the program runs.
const std::vector<CommandSpec>& table() {
    // A row is name, way of answering, arguments and abnormal answer. Leaving out the last selects
    // AbnormalAnswer::description: a fault in history_delete is answered with the description
    // alone, one in transcribe with "transcribe task: " before it. Argument order matters, because
    // the first bad argument in this order decides the error text. A new row also needs a body
    // under the same name in the dispatcher, or calls to it are answered as not found.
    static const std::vector<CommandSpec> commands = {
        {"open_main", at_once, {}},
        {"open_settings", at_once, {}},
        {"open_history", at_once, {}},
        {"open_library", at_once, {}},
        {"hide_window", at_once, {{"label", text}}},
        {"toggle_widget", at_once, {}},
        {"hide_widget", at_once, {}},
        {"save_widget_position", at_once, {{"x", int32}, {"y", int32}}},
        {"reset_widget_position", at_once, {}},
        {"get_settings", at_once, {}},
        {"set_settings", at_once, {{"newSettings", settings}}},
        {"reset_settings", at_once, {}},
        {"get_autostart", at_once, {}},
        {"set_autostart", at_once, {{"enabled", boolean}}},
        {"dictation_phase", at_once, {}},
        {"engine_url", at_once, {}},
        {"provisioning_status", at_once, {}},
        {"ui_toggle", task, {}},
        {"record_start", task, {}, AbnormalAnswer::command_prefix},
        {"record_stop", task, {}, AbnormalAnswer::command_prefix},
        {"transcribe", task, {{"wavB64", text}, {"model", optional_text}}, AbnormalAnswer::command_prefix},
        {"synthesize",
         task,
         {{"text", text}, {"voice", optional_text}, {"speed", optional_number}},
         AbnormalAnswer::command_prefix},
        {"render_podcast",
         task,
         {{"turns", turn_list}, {"gapMs", optional_unsigned}, {"speed", optional_number}},
         AbnormalAnswer::command_prefix},
        {"list_voices", task, {}, AbnormalAnswer::fallback_voice},
        {"save_audio", task, {{"wavB64", text}, {"name", text}}, AbnormalAnswer::command_prefix},
        {"engine_status", task, {}, AbnormalAnswer::unreachable},
        {"restart_engine", task, {}, AbnormalAnswer::restart_prefix},
        {"history_list", task, {}, AbnormalAnswer::command_prefix},
        {"history_audio", task, {{"id", text}}, AbnormalAnswer::command_prefix},
        {"history_export", task, {{"id", text}, {"name", text}}, AbnormalAnswer::command_prefix},
        {"history_delete", task, {{"id", text}}},
        {"history_clear", task, {}},
        {"history_retry", task, {{"id", text}}},
        {"library_list", task, {}, AbnormalAnswer::command_prefix},
        {"library_save",
         task,
         {{"wavB64", text},
          {"kind", text},
          {"title", text},
          {"seconds", optional_unsigned},
          {"voices", optional_text_list},
          {"text", optional_text}}},
        {"library_play", task, {{"id", text}}},
        {"library_export", task, {{"id", text}, {"name", text}}},
        {"library_delete", task, {{"id", text}}},
        {"storage_status", task, {}},
        {"storage_use_r2", task, {{"useR2", boolean}}},
        {"storage_configure_r2", task, {{"cfg", r2_config}, {"useR2", boolean}}},
        {"storage_test_r2", task, {{"cfg", r2_config}}},
        {"storage_migrate", task, {}},
    };
    return commands;
}

}  // namespace

// The span refers to the static rows and copies nothing.
std::span<const CommandSpec> command_table() {
    return table();
}

const CommandSpec* find_command(std::string_view name) {
    for (const CommandSpec& spec : table()) {
        // The first match wins, so a second row with the same name would not be reached.
        if (spec.name == name) return &spec;
    }
    return nullptr;
}

}  // namespace halvane
