// Strict JSON parsing for data files.
#include "util/json_document.h"

#include <set>
#include <string>
#include <vector>

namespace halvane {

std::optional<nlohmann::json> parse_json_without_duplicates(std::string_view text) {
    using json = nlohmann::json;
    // One key set per object still open, innermost last, so {"a":{"a":1}} passes while
    // {"a":1,"a":2} does not.
    std::vector<std::set<std::string>> open_objects;
    bool duplicate = false;
    json::parser_callback_t watch = [&](int, json::parse_event_t event, json& value) {
        if (event == json::parse_event_t::object_start) {
            open_objects.emplace_back();
        } else if (event == json::parse_event_t::object_end) {
            if (!open_objects.empty()) open_objects.pop_back();
        } else if (event == json::parse_event_t::key && !open_objects.empty()) {
            if (!open_objects.back().insert(value.get<std::string>()).second) duplicate = true;
        }
        // Returning false would drop the value from the document; a repeat only sets the flag, and
        // parsing goes on.
        return true;
    };
    // The last argument turns exceptions off: malformed text gives a discarded value instead of a
    // throw.
    json document = json::parse(text.begin(), text.end(), watch, false);
    if (document.is_discarded() || duplicate) return std::nullopt;
    return document;
}

}  // namespace halvane
