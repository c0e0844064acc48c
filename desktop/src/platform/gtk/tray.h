// The tray icon on the StatusNotifier protocol (libayatana-appindicator): the application's icon, the title
// "Halvane" and a menu of items that report their id when activated. Without a StatusNotifier host the
// indicator stays invisible and the application runs on. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace halvane::platform {

struct TrayItem {
    std::string id;
    std::string text;
};

class Tray {
public:
    using Activated = std::function<void(const std::string& id)>;

    // Builds the menu; throws std::runtime_error when an item or the menu cannot be created.
    Tray(const std::vector<TrayItem>& items, Activated on_item);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // Shows the indicator with a 32 x 32 RGBA icon; returns false when the icon cannot be written or the
    // indicator cannot be created.
    bool show(std::span<const unsigned char> icon_rgba, const std::string& tooltip);

private:
    static void on_activate(GtkMenuItem* item, gpointer data);
    GtkWidget* menu_ = nullptr;
    void* indicator_ = nullptr;
    Activated on_item_;
    std::vector<std::pair<Tray*, std::string>*> item_data_;
};

}  // namespace halvane::platform
