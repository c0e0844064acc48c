// The vocabulary of page commands: the 43 names with their arguments in reading order, whether the
// dispatcher answers at once or from a task, and what a task answers when its work ends abnormally.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "commands/command_args.h"

namespace halvane {

enum class Answered { at_once, task };

// The answer of a task command whose work ends with an unexpected fault.
enum class AbnormalAnswer {
    description,     // the fault's description alone
    command_prefix,  // "{command} task: " + the description
    restart_prefix,  // "restart task: " + the description
    unreachable,     // {"reachable": false}
    fallback_voice,  // ["alba"]: the voice pickers always have a voice to offer
};

struct CommandSpec {
    std::string_view name;
    Answered answered;
    std::vector<ArgSpec> args;
    AbnormalAnswer abnormal = AbnormalAnswer::description;
};

std::span<const CommandSpec> command_table();
// The entry with exactly this name (case-sensitive), else nullptr.
const CommandSpec* find_command(std::string_view name);

}  // namespace halvane
