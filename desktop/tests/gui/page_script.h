// Helpers of the tests that drive pages in real WebKitGTK windows: spinning the main loop until a
// condition holds, and running script in a page.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <string>

namespace halvane::testing {

// Spins the main loop until `done` holds or the time runs out.
inline bool spin_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    return true;
}

struct ScriptResult {
    bool finished = false;
    std::string value;
    std::string error;
};

// Runs an async function body in the page and returns its awaited value as a string.
inline ScriptResult run_in_page(WebKitWebView* view, const std::string& body) {
    ScriptResult result;
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* async, gpointer data) {
            auto* out = static_cast<ScriptResult*>(data);
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), async, &error);
            if (value) {
                char* text = jsc_value_to_string(value);
                out->value = text;
                g_free(text);
                g_object_unref(value);
            } else {
                out->error = error ? error->message : "unknown";
                if (error) g_error_free(error);
            }
            out->finished = true;
        },
        &result);
    spin_until([&] { return result.finished; });
    return result;
}

}  // namespace halvane::testing
