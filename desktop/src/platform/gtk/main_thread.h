// Runs work on the GLib main loop's thread and waits for its result, so that GTK, WebKit and X11 calls made
// from pool or provisioning threads happen where those libraries expect them. On the main thread itself
// the work runs at once. Not for use before the main context has an owner (before the loop runs, calls
// made from the main thread still run at once).
#pragma once

#include <glib.h>

#include <functional>
#include <future>
#include <type_traits>

namespace halvane::platform {

// The thread that runs the shell's event loop; recorded by the shell at start-up.
void remember_main_thread();
bool on_main_thread();

template <typename Work>
auto run_on_main(Work work) -> std::invoke_result_t<Work> {
    using Result = std::invoke_result_t<Work>;
    if (on_main_thread()) return work();
    struct Job {
        Work work;
        std::promise<Result> done;
    };
    Job job{std::move(work), {}};
    std::future<Result> result = job.done.get_future();
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
            auto* j = static_cast<Job*>(data);
            try {
                if constexpr (std::is_void_v<Result>) {
                    j->work();
                    j->done.set_value();
                } else {
                    j->done.set_value(j->work());
                }
            } catch (...) {
                j->done.set_exception(std::current_exception());
            }
            return G_SOURCE_REMOVE;
        },
        &job);
    return result.get();
}

}  // namespace halvane::platform
