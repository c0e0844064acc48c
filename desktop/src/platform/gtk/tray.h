// The tray icon on the StatusNotifier protocol (libayatana-appindicator): the application's icon, the title
// "Halvane" and a menu of items that report their id when activated. Without a StatusNotifier host the
// indicator stays invisible and the application runs on. Main thread only.
#pragma once

#include <gio/gio.h>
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
    // indicator cannot be created. While a StatusNotifier host is on the session bus, an indicator that has
    // not reached it is built anew until it does.
    bool show(std::span<const unsigned char> icon_rgba, const std::string& tooltip);

private:
    static void on_activate(GtkMenuItem* item, gpointer data);
    static void on_host_appeared(GDBusConnection* bus, const gchar* name, const gchar* owner, gpointer self);
    static void on_host_vanished(GDBusConnection* bus, const gchar* name, gpointer self);
    static gboolean on_registration_due(gpointer self);
    bool build_indicator();
    void drop_indicator();
    void expect_registration();

    GtkWidget* menu_ = nullptr;
    void* indicator_ = nullptr;
    Activated on_item_;
    std::vector<std::pair<Tray*, std::string>*> item_data_;
    std::string icon_folder_;
    std::string tooltip_;
    GDBusConnection* bus_ = nullptr;
    guint host_watch_ = 0;
    guint registration_check_ = 0;
    int rebuilds_left_ = 0;
};

}  // namespace halvane::platform
