// The indicator takes an icon by file: the compiled-in icon is written as a PNG into a 0700 folder of our
// own under the user's runtime (else cache) folder, never to a shared path.
//
// libayatana-appindicator builds its proxy of the StatusNotifier watcher from the session connection that
// its own asynchronous bus request returns. When its watch of the watcher's name answers first (on a busy
// machine the two answers come in either order), that connection is still missing, no proxy is built, the
// icon never registers and nothing tells the program. So the tray watches the host's name itself and,
// a moment after the host is there, builds the indicator anew while it is not connected to the host.
#include "platform/gtk/tray.h"

#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

namespace halvane::platform {
namespace {

constexpr const char* status_notifier_watcher = "org.kde.StatusNotifierWatcher";
// Long enough for the indicator's own registration (a few bus round trips) on a loaded machine.
constexpr guint registration_settle_ms = 1000;
// Rebuilds per appearance of a host, so that a host that never takes the icon is not pestered for ever.
constexpr int max_rebuilds = 10;

std::filesystem::path icon_folder() {
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    std::filesystem::path base = runtime && *runtime ? runtime : g_get_user_cache_dir();
    return base / "halvane-tray";
}

bool connected_to_host(void* indicator) {
    gboolean connected = FALSE;
    g_object_get(indicator, "connected", &connected, nullptr);
    return connected;
}

}  // namespace

Tray::Tray(const std::vector<TrayItem>& items, Activated on_item) : on_item_(std::move(on_item)) {
    menu_ = gtk_menu_new();
    if (!menu_) throw std::runtime_error("cannot create the tray menu");
    g_object_ref_sink(menu_);
    for (const TrayItem& item : items) {
        GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
        if (!entry) throw std::runtime_error("cannot create the tray menu item " + item.id);
        auto* data = new std::pair<Tray*, std::string>(this, item.id);
        item_data_.push_back(data);
        g_signal_connect(entry, "activate", G_CALLBACK(&Tray::on_activate), data);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), entry);
        gtk_widget_show(entry);
    }
}

void Tray::on_activate(GtkMenuItem*, gpointer data) {
    auto* item = static_cast<std::pair<Tray*, std::string>*>(data);
    item->first->on_item_(item->second);
}

Tray::~Tray() {
    if (registration_check_) g_source_remove(registration_check_);
    if (host_watch_) g_bus_unwatch_name(host_watch_);
    drop_indicator();
    if (bus_) g_object_unref(bus_);
    if (menu_) g_object_unref(menu_);
    for (auto* data : item_data_) delete data;
}

bool Tray::show(std::span<const unsigned char> icon_rgba, const std::string& tooltip) {
    std::filesystem::path folder = icon_folder();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    struct stat info {};
    if (error || ::stat(folder.c_str(), &info) != 0 || info.st_uid != ::getuid()) return false;
    ::chmod(folder.c_str(), 0700);
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_data(icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, nullptr, nullptr);
    if (!pixbuf) return false;
    std::string file = (folder / "halvane-tray.png").string();
    gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    if (!saved) return false;

    icon_folder_ = folder.string();
    tooltip_ = tooltip;
    if (!build_indicator()) return false;
    // Without a session bus no host can show the icon; the indicator then falls back on its own.
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus_) {
        host_watch_ = g_bus_watch_name_on_connection(bus_, status_notifier_watcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                     &Tray::on_host_appeared, &Tray::on_host_vanished, this, nullptr);
    }
    return true;
}

bool Tray::build_indicator() {
    AppIndicator* indicator = app_indicator_new("halvane", "halvane-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator) return false;
    app_indicator_set_icon_theme_path(indicator, icon_folder_.c_str());
    app_indicator_set_icon_full(indicator, "halvane-tray", tooltip_.c_str());
    app_indicator_set_title(indicator, tooltip_.c_str());
    app_indicator_set_menu(indicator, GTK_MENU(menu_));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    indicator_ = indicator;
    return true;
}

// Disposing first releases the bus object and the watch even when the library still holds a reference of
// its own, so that the next indicator can take the same object path. The library's dispose releases the
// menu server without forgetting it, and the last unref disposes again: the server is taken away first.
void Tray::drop_indicator() {
    if (!indicator_) return;
    g_object_set(indicator_, "dbus-menu-server", nullptr, nullptr);
    g_object_run_dispose(G_OBJECT(indicator_));
    g_object_unref(indicator_);
    indicator_ = nullptr;
}

void Tray::expect_registration() {
    if (!registration_check_)
        registration_check_ = g_timeout_add(registration_settle_ms, &Tray::on_registration_due, this);
}

void Tray::on_host_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
    auto* tray = static_cast<Tray*>(self);
    tray->rebuilds_left_ = max_rebuilds;
    tray->expect_registration();
}

void Tray::on_host_vanished(GDBusConnection*, const gchar*, gpointer self) {
    auto* tray = static_cast<Tray*>(self);
    if (tray->registration_check_) g_source_remove(tray->registration_check_);
    tray->registration_check_ = 0;
}

gboolean Tray::on_registration_due(gpointer self) {
    auto* tray = static_cast<Tray*>(self);
    tray->registration_check_ = 0;
    if (!tray->indicator_ || connected_to_host(tray->indicator_) || tray->rebuilds_left_ == 0) return G_SOURCE_REMOVE;
    --tray->rebuilds_left_;
    tray->drop_indicator();
    if (tray->build_indicator()) tray->expect_registration();
    return G_SOURCE_REMOVE;
}

}  // namespace halvane::platform
