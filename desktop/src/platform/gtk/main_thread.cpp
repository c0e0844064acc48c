// The thread id of the event loop, recorded once by the shell so that calls can tell where they run.
#include "platform/gtk/main_thread.h"

#include <atomic>
#include <thread>

namespace halvane::platform {
namespace {
std::atomic<std::thread::id> main_thread_id{};
}

void remember_main_thread() {
    main_thread_id.store(std::this_thread::get_id());
}

bool on_main_thread() {
    return main_thread_id.load() == std::this_thread::get_id();
}

}  // namespace halvane::platform
