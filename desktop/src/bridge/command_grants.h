// Which built-in shell commands the pages may call, and from which windows. Every grant requires a page
// that the application serves itself and one of the six window labels; a command without an entry is
// refused. The application's own page commands are not subject to this table.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvane {

struct CommandGrant {
    bool local_only = true;                  // the call must come from one of the application's own pages
    std::vector<std::string> window_labels;  // exact labels the calling window must match
};

// Keyed by (group, command name), e.g. ("window", "start_dragging").
using CommandGrantTable = std::map<std::pair<std::string, std::string>, std::vector<CommandGrant>, std::less<>>;

// The 93 granted built-in commands, each with one grant for the six windows.
CommandGrantTable default_command_grants();

// True when some grant of the command admits a call from `window_label` (`local_page`: the caller is one
// of the application's own pages).
bool builtin_command_allowed(const CommandGrantTable& grants, std::string_view group, std::string_view name,
                             std::string_view window_label, bool local_page);

}  // namespace halvane
