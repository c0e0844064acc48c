// What a command body works with: the services of the application (windows, hotkeys, the task pool, the
// dictation state) and the form of its outcome. The dispatcher in src/bridge calls the bodies through
// this form; the bodies know nothing of the bridge.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "commands/shell.h"
#include "util/task_pool.h"

namespace halvane {

namespace dictation {
class AppState;
}

// The services that command bodies use.
struct AppServices {
    Shell& shell;
    HotkeyFacility& hotkeys;
    TaskPool& tasks;
    // The one dictation state; empty until start-up has created it.
    std::shared_ptr<dictation::AppState> dictation = nullptr;
};

// A body's outcome: a JSON value (members kept in the order they were added), or an error text.
using OrderedJson = nlohmann::ordered_json;
using CommandOutcome = std::variant<OrderedJson, std::string>;

}  // namespace halvane
