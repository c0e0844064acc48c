// Moving the whole library into the store that is chosen now: the audio of every item kept in the other
// store is copied (never deleted from where it was) and then the item is re-pointed. An item is re-pointed
// only after its object is in the target, so an interrupted migration (network down, program killed)
// leaves every item readable from the store it names, and running it again copies only what is missing.
//
// Thread safety: may run beside the library commands; the index lock is taken once per item, never across
// a copy.
#pragma once

#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace halvane::storage {

// {"backend": target, "failed": ["{title}: {e}" or "{key}: {e}", ...], "moved": n}; or, when the library
// file cannot be read, why (nothing is moved: a damaged file read as empty would report none to move).
std::variant<nlohmann::ordered_json, std::string> migrate_library();

}  // namespace halvane::storage
