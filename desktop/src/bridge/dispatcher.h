// The command dispatcher: every page call arrives here with a command name and a JSON object of arguments
// and gets exactly one answer, a JSON value or a one-line error text. Commands of the table are answered
// at once on the calling thread or from a task on the pool.
//
// A task command's body gets a pool thread at once and may block for as long as its work takes: the pool
// grows rather than queue it behind other tasks (see task_pool.h).
//
// Thread safety: `dispatch_command` may be called from any thread; task answers arrive on pool threads.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "commands/command_args.h"
#include "commands/command_services.h"

namespace halvane {

struct CommandAnswer {
    bool ok = false;
    std::string text;  // JSON text on success, the error text otherwise
};

using Responder = std::function<void(const CommandAnswer&)>;

struct CommandRequest {
    std::string name;
    nlohmann::json args;       // the argument object
    std::string window_label;  // the calling window
    Responder respond;         // called exactly once
};

// Answers with the value written as JSON text, or the error text; a value that cannot be written answers
// the writer's error text.
void respond_json(const Responder& respond, const CommandOutcome& outcome);

using CommandBody = std::function<CommandOutcome(AppServices&, const CommandArgs&)>;

// Answers a known command (now or from a task) and returns true; returns false for an unknown name
// without answering.
bool dispatch_command(AppServices& services, CommandRequest request);

struct CommandSpec;
// What a task command answers when its work ended with `fault`: the table's form for that command, built
// from the description "task {n} panicked with message \"{what}\"".
CommandOutcome abnormal_task_answer(const CommandSpec& spec, std::uint64_t task_number, std::exception_ptr fault);

// The bridge's entry: `dispatch_command`, and "Command {name} not found" for an unknown name.
void handle_page_command(AppServices& services, CommandRequest request);

}  // namespace halvane
