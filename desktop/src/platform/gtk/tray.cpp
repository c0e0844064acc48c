// The indicator takes an icon by file: the compiled-in icon is written as a PNG into a 0700 folder of our
// own under the user's runtime (else cache) folder, never to a shared path.
#include "platform/gtk/tray.h"

#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

namespace halvane::platform {
namespace {

std::filesystem::path icon_folder() {
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    std::filesystem::path base = runtime && *runtime ? runtime : g_get_user_cache_dir();
    return base / "halvane-tray";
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
    if (indicator_) g_object_unref(indicator_);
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

    AppIndicator* indicator = app_indicator_new("halvane", "halvane-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator) return false;
    app_indicator_set_icon_theme_path(indicator, folder.c_str());
    app_indicator_set_icon_full(indicator, "halvane-tray", tooltip.c_str());
    app_indicator_set_title(indicator, tooltip.c_str());
    app_indicator_set_menu(indicator, GTK_MENU(menu_));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    indicator_ = indicator;
    return true;
}

}  // namespace halvane::platform
