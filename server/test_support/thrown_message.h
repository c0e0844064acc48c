// The failure text of a call, for tests that compare the one-line messages of exceptions exactly.
// Header-only; shared by the server's tests.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace engine::testing {

// The what() of the `Exception` that `action` throws, or "no error" when it returns. An exception of
// another type passes through and fails the test, so naming a narrower type also checks the failure's
// type.
template <typename Exception = std::exception, typename Action>
std::string thrown_message(Action&& action) {
    try {
        static_cast<void>(std::forward<Action>(action)());
    } catch (const Exception& error) {
        return error.what();
    }
    return "no error";
}

}  // namespace engine::testing
