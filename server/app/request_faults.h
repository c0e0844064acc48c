// Telling the client's mistakes from the server's own failures. Clients built on the usual API
// conventions retry 5xx answers with back-off, so a request that can never succeed (bad JSON, a
// missing or unknown model, a missing file, an unsupported format or option) must not be answered
// 500: the router answers a RequestRefusal with 400 and an UnknownModelError with 404, both of type
// "invalid_request_error", an InstallJobConflict (a package call its install job's state refuses) with 409,
// and anything else with 500.
#pragma once

#include <algorithm>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "app/inference_lock.h"
#include "engine/io/json_value.h"
#include "engine/runtime/request_refusal.h"

namespace quorvel::server {

class UnknownModelError : public engine::runtime::RequestRefusal {
public:
    explicit UnknownModelError(const std::string& id) : RequestRefusal("unknown model id: " + id) {}
};

// Runs `read`, a step that only reads what the request itself brings (its body, the files and options
// it names). Its failures are the client's: they leave as RequestRefusal with their message unchanged.
// Refusals keep their own type, a busy model stays busy, and allocation failures stay the server's.
template <typename Read>
decltype(auto) read_request_input(Read&& read) {
    try {
        return std::forward<Read>(read)();
    } catch (const engine::runtime::RequestRefusal&) {
        throw;
    } catch (const ServerBusyError&) {
        throw;
    } catch (const std::runtime_error& error) {
        throw engine::runtime::RequestRefusal(error.what());
    } catch (const std::logic_error& error) {
        throw engine::runtime::RequestRefusal(error.what());
    }
}

// Throws engine::runtime::RequestRefusal "<member> path holds a NUL character" (the member "path": "path
// holds a NUL character") when one of `members`
// in the JSON `body_text` is a string holding the escape \u0000. Parsing refuses such a body too, by byte
// offset only; run before it, this names the path the client got wrong.
inline void refuse_nul_in_paths(std::string_view body_text, std::span<const std::string_view> members) {
    for (const std::string& name : engine::io::json::json_members_holding_nul(body_text)) {
        if (std::find(members.begin(), members.end(), name) != members.end()) {
            throw engine::runtime::RequestRefusal((name == "path" ? name : name + " path") + " holds a NUL character");
        }
    }
}

// A request body as JSON; malformed text is the client's mistake.
inline engine::io::json::Value parse_request_json(const std::string& text) {
    return read_request_input([&] { return engine::io::json::parse_json(text); });
}

}  // namespace quorvel::server
