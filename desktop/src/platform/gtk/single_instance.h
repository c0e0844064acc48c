// One running halvane per user and data folder: the first start claims an abstract Unix socket named after
// both and listens on it; a later start finds the name taken, asks the running one to show its main window
// and ends. The kernel frees the name when its holder ends, however it ends, so nothing is ever stale.
// Only processes of the same user are heard.
//
// Thread safety: `claim` and `hand_over` may be called from any thread; `on_hand_over` and the destructor
// belong to the main thread, where the callback runs.
#pragma once

#include <glib.h>

#include <functional>
#include <memory>
#include <string>

namespace halvane::platform {

class SingleInstance {
public:
    // Claims the instance named `key`; null when another process holds it. Throws std::runtime_error when
    // the socket cannot be made at all.
    static std::unique_ptr<SingleInstance> claim(const std::string& key);
    // Asks the holder of `key` to show its main window; true once the request was delivered.
    static bool hand_over(const std::string& key);

    explicit SingleInstance(int listening_fd) : fd_(listening_fd) {}
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;
    ~SingleInstance();

    // Calls `show` on the main loop for each hand-over of a later start.
    void on_hand_over(std::function<void()> show);

private:
    static gboolean on_connection(gint fd, GIOCondition, gpointer self);

    int fd_ = -1;
    guint watch_ = 0;
    std::function<void()> show_;
};

// The instance key of this user and data folder.
std::string instance_key(const std::string& data_folder);

}  // namespace halvane::platform
