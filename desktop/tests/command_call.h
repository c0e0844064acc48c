// Calls a page command through the dispatcher, as the bridge does, and waits for its one answer.
#pragma once

#include <future>
#include <memory>
#include <string>

#include "bridge/dispatcher.h"

namespace halvane::testing {

inline CommandAnswer call_command(AppServices& services, const std::string& name,
                                  nlohmann::json args = nlohmann::json::object(), const std::string& window = "main") {
    auto answered = std::make_shared<std::promise<CommandAnswer>>();
    handle_page_command(
        services, {name, std::move(args), window, [answered](const CommandAnswer& a) { answered->set_value(a); }});
    return answered->get_future().get();
}

}  // namespace halvane::testing
