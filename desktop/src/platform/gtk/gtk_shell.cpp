// Pages only ever come from the embedded table: navigation to any other address is refused, the bridge key
// is injected only into pages of the "halvane" scheme, and a bridge message without the key is refused.
#include "platform/gtk/gtk_shell.h"

#include <glib-unix.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <utility>

#include "platform/gtk/main_thread.h"

namespace halvane::platform {
namespace {

constexpr const char* page_scheme = "halvane";
constexpr const char* page_origin = "halvane://app/";
constexpr const char* bridge_name = "halvane";
// How often the pointer's button is asked for while a move drag runs: the window manager (or GDK's own
// emulation without one) takes the release, so its end is only seen in the button state.
constexpr guint drag_poll_ms = 30;

// Chooses the type by a case-sensitive suffix test on the path: "/index.html" gives text/html,
// while "/INDEX.HTML" or a path with no listed suffix falls through to application/octet-stream.
std::string mime_type(std::string_view path) {
    auto ends_with = [&](std::string_view suffix) {
        return path.size() >= suffix.size() && path.substr(path.size() - suffix.size()) == suffix;
    };
    if (ends_with(".html")) return "text/html";
    if (ends_with(".js")) return "text/javascript";
    if (ends_with(".css")) return "text/css";
    if (ends_with(".svg")) return "image/svg+xml";
    if (ends_with(".png")) return "image/png";
    return "application/octet-stream";
}

// The reply for one bridge call, handed back to the main thread when a pool task answers.
struct PendingReply {
    // Both references are taken in `handle_message` and given back in `deliver_reply`, so the
    // reply and its script context outlive the signal handler when the answer comes later.
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    CommandAnswer answer;
};

// The pointer's position on the root window (logical pixels) and whether its left button is down.
struct PointerState {
    int x = 0;
    int y = 0;
    bool left_down = false;
};

// Asks for the position relative to the root window, which is the coordinate space
// `gtk_window_begin_move_drag` expects. Gives nothing when the display has no seat or the seat has
// no pointer; both callers treat that as "button not down".
std::optional<PointerState> pointer_state(GtkWidget* widget) {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::nullopt;
    PointerState state;
    GdkModifierType mask{};
    gdk_window_get_device_position(gdk_screen_get_root_window(gtk_widget_get_screen(widget)), pointer, &state.x,
                                   &state.y, &mask);
    state.left_down = (mask & GDK_BUTTON1_MASK) != 0;
    return state;
}

// What the poll of a running move drag needs; the shell removes the poll before it goes.
struct DragWatch {
    GtkShell* shell;
    // The label, not a pointer to the window's record: `watch_drag` looks the record up again on
    // each tick and stops if it is gone.
    std::string label;
};

// Finishes a call and frees `pending`, so it must run exactly once per request, and on the main
// thread. The answer's text goes to the page as a JavaScript string even when it holds JSON such
// as `null` or `true`; a failed answer becomes an error message instead.
void deliver_reply(PendingReply* pending) {
    if (pending->answer.ok) {
        JSCValue* value = jsc_value_new_string(pending->context, pending->answer.text.c_str());
        webkit_script_message_reply_return_value(pending->reply, value);
        g_object_unref(value);
    } else {
        webkit_script_message_reply_return_error_message(pending->reply, pending->answer.text.c_str());
    }
    webkit_script_message_reply_unref(pending->reply);
    g_object_unref(pending->context);
    delete pending;
}

}  // namespace

// Prepares the web context, then the shared content manager, and only then the windows, because
// each view is created with these objects. The scheme handler and the bridge must be registered
// before `build_window` starts the first page load.
GtkShell::GtkShell(const AppContext& context, std::string bridge_key, CommandHandler handler)
    : context_(context), bridge_key_(std::move(bridge_key)), handler_(std::move(handler)) {
    remember_main_thread();
    std::string data_dir = std::string(g_get_user_data_dir()) + "/" + context.identifier;
    std::string cache_dir = std::string(g_get_user_cache_dir()) + "/" + context.identifier;
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    web_context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    // The shell itself is the handler's data and no destroy callback is given, so the shell must
    // outlive page loading in this context.
    webkit_web_context_register_uri_scheme(web_context_, page_scheme, &GtkShell::serve_page, this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web_context_),
                                                          page_scheme);

    content_manager_ = webkit_user_content_manager_new();
    // Dumping the key as JSON yields a quoted, escaped string literal, so a quote or backslash in
    // it cannot break the script: a key `a"b` is written as `"a\"b"`.
    std::string key_script = "window.__halvaneBridgeKey = " + nlohmann::json(bridge_key_).dump() + ";";
    const char* const allow[] = {"halvane://*/*", nullptr};
    // Injected at document start, so the key is there before the page's own scripts run, and only
    // in the top frame: a frame nested in a page does not receive it.
    WebKitUserScript* script = webkit_user_script_new(key_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content_manager_, script);
    webkit_user_script_unref(script);
    // Connected before the handler is registered on the next statement, so no message can arrive
    // while nobody listens.
    g_signal_connect(content_manager_, "script-message-with-reply-received::halvane",
                     G_CALLBACK(&GtkShell::on_script_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_manager_, bridge_name, nullptr);

    // The first window created becomes the related view of all later ones. Records with `create`
    // unset are skipped and get no entry in `windows_`, so calls that use their labels find
    // nothing.
    WebKitWebView* first = nullptr;
    for (const WindowRecord& record : context.windows) {
        if (!record.create) continue;
        build_window(record, first);
        if (!first) first = windows_.at(record.label).view;
    }
}

GtkShell::~GtkShell() {
    for (auto& [label, page] : windows_) {
        // A running drag poll holds a pointer to this shell, so it must go before the windows and
        // the shell do. Removing the source also frees its `DragWatch` through the destroy
        // callback given in `start_dragging`.
        if (page.drag_watch) g_source_remove(page.drag_watch);
        gtk_widget_destroy(GTK_WIDGET(page.window));
    }
    if (content_manager_) g_object_unref(content_manager_);
    if (web_context_) g_object_unref(web_context_);
}

// Builds one window with its view, records it and starts loading its page. `related` is null for
// the first window, which takes the web context directly; later ones pass the first view. A second
// record with the same label would replace the first one's entry.
void GtkShell::build_window(const WindowRecord& record, WebKitWebView* related) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!window) throw std::runtime_error("cannot create window " + record.label);
    GtkWindow* w = GTK_WINDOW(window);
    gtk_window_set_title(w, record.title.c_str());
    gtk_window_set_default_size(w, static_cast<int>(record.width), static_cast<int>(record.height));
    // One limit alone is enough to set the hint; the absent one counts as 0. A minimum width of
    // 300 without a minimum height gives 300 by 0, which leaves the height free.
    if (record.minWidth || record.minHeight) {
        GdkGeometry hints{};
        hints.min_width = static_cast<int>(record.minWidth.value_or(0));
        hints.min_height = static_cast<int>(record.minHeight.value_or(0));
        gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(w, record.resizable);
    gtk_window_set_decorated(w, record.decorations);
    gtk_window_set_keep_above(w, record.alwaysOnTop);
    gtk_window_set_skip_taskbar_hint(w, record.skipTaskbar);
    gtk_window_set_skip_pager_hint(w, record.skipTaskbar);
    gtk_window_set_accept_focus(w, record.focusable);
    gtk_window_set_focus_on_map(w, record.focus && record.focusable);
    gtk_window_set_deletable(w, record.closable);
    if (record.visibleOnAllWorkspaces) gtk_window_stick(w);
    if (!record.decorations) gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_UTILITY);
    if (record.transparent) {
        // The visual has to be chosen before the window is realized, and without an RGBA visual
        // the window keeps its default one. Making it app-paintable keeps GTK from painting the
        // theme's background over the clear parts.
        GdkScreen* screen = gtk_widget_get_screen(window);
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, rgba);
        gtk_widget_set_app_paintable(window, TRUE);
    }

    // The pages start playing speech when a command answers, which can be many seconds after the click that
    // asked for it; WebKit's default lets sound start only while that click is recent.
    g_autoptr(WebKitWebsitePolicies) policies =
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    // Views related to the first share its web process and context, which keeps each further window small.
    WebKitWebView* view =
        related
            ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                           content_manager_, "website-policies", policies, nullptr))
            : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                           content_manager_, "website-policies", policies, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    // Unaccelerated, WebKit lays each update of a page over what its view held before, so the clear parts of a
    // transparent page clear nothing: a pill grown narrower would leave the wider one standing beside it, with a
    // compositing manager or without. Composited drawing starts every frame clear.
    webkit_settings_set_hardware_acceleration_policy(settings, record.transparent
                                                                   ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                                   : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // The view paints a background of its own, so the window's RGBA visual is not enough: this one
    // must be clear as well.
    if (record.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
    }
    g_signal_connect(window, "configure-event", G_CALLBACK(&GtkShell::on_configure), this);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), nullptr);
    g_signal_connect(view, "context-menu", G_CALLBACK(&GtkShell::on_context_menu), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&GtkShell::on_web_process_ended), this);
    g_signal_connect(view, "load-failed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer) -> gboolean {
                         std::fprintf(stderr, "[halvane] page %s failed to load: %s\n", uri, error->message);
                         // FALSE leaves the failure to WebKit's default handling; this handler
                         // only logs it.
                         return FALSE;
                     }),
                     nullptr);
    // A window that cannot be resized takes its content's natural size, so the page is given the exact size.
    if (!record.resizable) {
        gtk_widget_set_size_request(GTK_WIDGET(view), static_cast<int>(record.width), static_cast<int>(record.height));
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    // Recorded before the load starts, because the load, configure and process handlers find their
    // window by searching `windows_`.
    windows_[record.label] = PageWindow{.label = record.label, .window = w, .view = view};
    webkit_web_view_load_uri(view, (std::string(page_origin) + record.url).c_str());
    if (record.visible) gtk_widget_show(window);
    // Only related views must wait for their page before they are mapped.
    windows_[record.label].loaded = related == nullptr;
}

// Null for an unknown label. `windows_` has no lock, so the lookup belongs on the main thread;
// `gtk_window`, `web_view` and `hide_on_close` do not switch to it themselves, while methods such
// as `show_window` go through `run_on_main`.
GtkShell::PageWindow* GtkShell::find(std::string_view label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : &it->second;
}

GtkWindow* GtkShell::gtk_window(std::string_view label) {
    PageWindow* page = find(label);
    return page ? page->window : nullptr;
}

WebKitWebView* GtkShell::web_view(std::string_view label) {
    PageWindow* page = find(label);
    return page ? page->view : nullptr;
}

bool GtkShell::has_window(std::string_view label) {
    return run_on_main([&] { return find(label) != nullptr; });
}

namespace {

// Brings a window up whatever its state: a minimized one is restored, a hidden one mapped, and one
// that is already visible is raised and asks for focus.
void present(GtkWindow* window) {
    gtk_window_deiconify(window);
    gtk_widget_show(GTK_WIDGET(window));
    gtk_window_present(window);
}

}  // namespace

void GtkShell::show_window(std::string_view label) {
    run_on_main([&] {
        PageWindow* page = find(label);
        if (!page) return;
        // WebKitGTK 2.50's shared web process crashes when a related view is mapped before its page has
        // loaded; such a window is shown as soon as its page is ready.
        if (!page->loaded) {
            // `on_load_changed` presents the window once the load finishes, unless `hide_window`
            // clears the flag first.
            page->show_when_loaded = true;
            return;
        }
        present(page->window);
    });
}

void GtkShell::hide_window(std::string_view label) {
    run_on_main([&] {
        PageWindow* page = find(label);
        if (!page) return;
        // Cancels a show that is still waiting for the page; otherwise a show followed by a hide
        // during loading would end with the window popping up.
        page->show_when_loaded = false;
        gtk_widget_hide(GTK_WIDGET(page->window));
    });
}

std::optional<bool> GtkShell::window_visible(std::string_view label) {
    return run_on_main([&]() -> std::optional<bool> {
        PageWindow* page = find(label);
        if (!page) return std::nullopt;
        // A window waiting for its page counts as visible, so a caller that toggles visibility
        // sees the state it asked for and not the delay. No value means there is no such window.
        return page->show_when_loaded || gtk_widget_get_visible(GTK_WIDGET(page->window)) != FALSE;
    });
}

namespace {

// GDK reports monitors in logical pixels; multiplying by the scale gives the physical ones. A
// monitor of 1920 by 1080 at x 1920 with scale 2 becomes 3840 by 2160 at x 3840.
MonitorGeometry physical_geometry(GdkMonitor* monitor) {
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    int scale = gdk_monitor_get_scale_factor(monitor);
    return {area.x * scale, area.y * scale, area.width * scale, area.height * scale, static_cast<double>(scale)};
}

}  // namespace

std::optional<MonitorGeometry> GtkShell::window_monitor(std::string_view label) {
    return run_on_main([&]() -> std::optional<MonitorGeometry> {
        PageWindow* page = find(label);
        if (!page) return std::nullopt;
        // A window that was never realized has no GDK window yet, and so no monitor to report.
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(page->window));
        if (!gdk) return std::nullopt;
        GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_display_get_default(), gdk);
        if (!monitor) return std::nullopt;
        return physical_geometry(monitor);
    });
}

std::optional<MonitorGeometry> GtkShell::primary_monitor() {
    return run_on_main([&]() -> std::optional<MonitorGeometry> {
        GdkDisplay* display = gdk_display_get_default();
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        // A display need not name a primary monitor; the first one stands in for it, and only a
        // display with no monitors gives no value.
        if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
        if (!monitor) return std::nullopt;
        return physical_geometry(monitor);
    });
}

std::optional<WindowSize> GtkShell::outer_size(std::string_view label) {
    return run_on_main([&]() -> std::optional<WindowSize> {
        PageWindow* page = find(label);
        if (!page) return std::nullopt;
        int scale = gtk_widget_get_scale_factor(GTK_WIDGET(page->window));
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(page->window));
        // Only a window on screen has a frame to measure, so a visible one is reported with its
        // decorations. A hidden one gives the size GTK holds for it, without the window manager's
        // frame. Both are scaled to physical pixels.
        if (gdk && gtk_widget_get_visible(GTK_WIDGET(page->window))) {
            GdkRectangle frame;
            gdk_window_get_frame_extents(gdk, &frame);
            return WindowSize{frame.width * scale, frame.height * scale};
        }
        int width = 0, height = 0;
        gtk_window_get_size(page->window, &width, &height);
        return WindowSize{width * scale, height * scale};
    });
}

void GtkShell::move_window(std::string_view label, int x, int y) {
    run_on_main([&] {
        if (PageWindow* page = find(label)) {
            // Callers pass physical pixels and GTK wants logical ones. The division drops the
            // remainder: at scale 2, x 101 is placed at 50, which `report_position` gives back as
            // 100.
            int scale = gtk_widget_get_scale_factor(GTK_WIDGET(page->window));
            gtk_window_move(page->window, x / scale, y / scale);
        }
    });
}

// The event name is quoted here but the payload is pasted in as it stands, so it must already be
// valid JSON, with "null" for no data. An event "window-moved" becomes `window.halvane &&
// window.halvane.deliverEvent("window-moved", {"x":10,"y":20});`. An empty target label reaches
// every window, and a page without the bridge object ignores the script.
void GtkShell::emit_event(std::string_view target_label, std::string_view event, std::string_view payload_json) {
    std::string script = "window.halvane && window.halvane.deliverEvent(" + nlohmann::json(std::string(event)).dump() +
                         ", " + std::string(payload_json) + ");";
    run_on_main([&] {
        for (auto& [label, page] : windows_) {
            if (!target_label.empty() && label != target_label) continue;
            if (!page.document_ready) {
                // Events for a page that is not ready wait in order until `on_load_changed` runs
                // them. Once the list is full, further events are dropped and the earlier ones
                // kept.
                if (page.held_events.size() < max_held_events) page.held_events.push_back(script);
                continue;
            }
            webkit_web_view_evaluate_javascript(page.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                nullptr);
        }
    });
}

void GtkShell::exit(int code) {
    run_on_main([&] {
        // Set before the loop is told to quit, since `run` returns this value as soon as
        // `gtk_main` comes back.
        exit_code_ = code;
        gtk_main_quit();
    });
}

void GtkShell::hide_on_close(std::string_view label) {
    PageWindow* page = find(label);
    if (!page) return;
    // Returning TRUE stops GTK's default answer to a close request, which destroys the window. The
    // record in `windows_` therefore keeps valid pointers and `show_window` can bring the window
    // back.
    g_signal_connect(page->window, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                         gtk_widget_hide(widget);
                         return TRUE;
                     }),
                     nullptr);
}

int GtkShell::run() {
    remember_main_thread();
    // A terminating signal ends the program the way Quit does, so the server child is stopped with it.
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        // GLib runs this callback from the main loop and not inside the signal handler, so it may
        // call GTK through `exit`. Each source fires once and then removes itself.
        g_unix_signal_add(
            signal_number,
            +[](gpointer self) -> gboolean {
                static_cast<GtkShell*>(self)->exit(0);
                return G_SOURCE_REMOVE;
            },
            this);
    }
    gtk_main();
    return exit_code_;
}

// Answers a page request from the embedded table, looked up by the address's path with its leading
// slash. A path that is not in the table ends as a not-found error.
void GtkShell::serve_page(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    std::string path = webkit_uri_scheme_request_get_path(request);
    std::optional<std::string> bytes = self->context_.pages.get(path);
    if (!bytes) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", path.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The stream reads straight from this copy, so the bytes must live as long as the stream does.
    // Attaching the copy to the stream as object data ties the two together, which is why the
    // stream's own free callback does nothing. The unref below drops only this function's
    // reference; WebKit holds its own while it reads.
    auto* copy = new std::string(std::move(*bytes));
    GInputStream* stream =
        g_memory_input_stream_new_from_data(copy->data(), static_cast<gssize>(copy->size()), [](gpointer) {});
    g_object_set_data_full(G_OBJECT(stream), "halvane-bytes", copy,
                           [](gpointer p) { delete static_cast<std::string*>(p); });
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(copy->size()), mime_type(path).c_str());
    g_object_unref(stream);
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // Other decisions, such as those on a response, are left to WebKit's default; only the two
        // navigation kinds may be cast to a navigation decision below.
        return FALSE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitURIRequest* request =
        webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(navigation));
    std::string uri = webkit_uri_request_get_uri(request);
    // FALSE lets WebKit go on with the navigation. A request for a new window is refused even for
    // an address of the application's own, as windows come only from the records.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.rfind(page_origin, 0) == 0) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// The pages are the program's windows, not web sites: WebKit's own menu of Back, Forward, Stop and Reload
// would only reload a page or leave it blank. A text field keeps its editing menu (cut, copy, paste), which
// holds no navigation; a right-click anywhere else opens nothing.
gboolean GtkShell::on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
    return webkit_hit_test_result_context_is_editable(hit) ? FALSE : TRUE;
}

// Order matters when a page finishes: it is marked ready, then gets its held events, and only then
// is a waiting window presented, so the page has had its events before it is seen. The
// `page_loaded_` callback comes last. This runs again after a reload.
void GtkShell::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (event != WEBKIT_LOAD_FINISHED) return;
    for (auto& [label, page] : self->windows_) {
        if (page.view != view) continue;
        page.loaded = true;
        page.document_ready = true;
        // The exchange empties the list as it hands it over, so a later reload does not deliver
        // the same events twice.
        for (const std::string& script : std::exchange(page.held_events, {})) {
            webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        }
        if (page.show_when_loaded) {
            page.show_when_loaded = false;
            present(page.window);
        }
        if (self->page_loaded_) self->page_loaded_(label);
    }
}

void GtkShell::on_web_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    auto now = std::chrono::steady_clock::now();
    // The windows share one web process: its end reaches every page at once, and is told once.
    if (!self->last_process_end_ || now - *self->last_process_end_ > std::chrono::seconds(5)) {
        std::fprintf(stderr, "[halvane] the pages' web process ended (reason %d); reloading the pages\n",
                     static_cast<int>(reason));
    }
    for (auto& [label, page] : self->windows_) {
        if (page.view != view) continue;
        // From here until the reload finishes, `emit_event` holds events for this page instead of
        // running them in a document that is gone.
        page.document_ready = false;
        // A page whose process ends again right after its reload would only crash over and over.
        if (page.last_reload && now - *page.last_reload < crash_loop_window) {
            std::fprintf(stderr, "[halvane] the page %s ended again right after its reload; it stays blank\n",
                         label.c_str());
            continue;
        }
        page.last_reload = now;
        webkit_web_view_reload(view);
    }
    // Updated on every call, so when three windows lose their process within moments the first
    // call logs it and the other two find a recent time and stay quiet.
    self->last_process_end_ = now;
}

gboolean GtkShell::on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    for (auto& [label, page] : self->windows_) {
        if (GTK_WIDGET(page.window) == widget) self->report_position(page);
    }
    // FALSE lets GTK go on with its own handling of the event, which it needs to lay out the
    // window's content after a resize.
    return FALSE;
}

void GtkShell::report_position(PageWindow& page) {
    if (!gtk_widget_get_mapped(GTK_WIDGET(page.window))) return;
    int x = 0, y = 0;
    // The frame's corner, as `move_window` places it.
    gtk_window_get_position(page.window, &x, &y);
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(page.window));
    std::pair<int, int> position{x * scale, y * scale};
    // Configure events also come for resizes and can repeat a place; only a real change is sent to
    // the page.
    if (page.reported_position == position) return;
    page.reported_position = position;
    emit_event(page.label, "window-moved", nlohmann::json{{"x", position.first}, {"y", position.second}}.dump());
}

void GtkShell::start_dragging(PageWindow& page) {
    // One poll per window: a second request during a drag is ignored, and `watch_drag` clears the
    // id when the drag ends.
    if (page.drag_watch) return;
    // The page asks after its press has travelled through the web process; a click may be over by now, and
    // a move drag started then would follow the pointer until the next click.
    std::optional<PointerState> pointer = pointer_state(GTK_WIDGET(page.window));
    if (!pointer || !pointer->left_down) return;
    gtk_window_begin_move_drag(page.window, 1, pointer->x, pointer->y, GDK_CURRENT_TIME);
    page.drag_watch =
        g_timeout_add_full(G_PRIORITY_DEFAULT, drag_poll_ms, &GtkShell::watch_drag, new DragWatch{this, page.label},
                           [](gpointer watch) { delete static_cast<DragWatch*>(watch); });
}

// Runs every 30 ms while the button is down. A missing pointer ends the drag as a release does, so
// the page is still told that it ended.
gboolean GtkShell::watch_drag(gpointer data) {
    auto* watch = static_cast<DragWatch*>(data);
    PageWindow* page = watch->shell->find(watch->label);
    if (!page) return G_SOURCE_REMOVE;
    std::optional<PointerState> pointer = pointer_state(GTK_WIDGET(page->window));
    if (pointer && pointer->left_down) return G_SOURCE_CONTINUE;
    // Cleared before the source removes itself; a stale id would block the next drag and make the
    // destructor remove a source that no longer exists.
    page->drag_watch = 0;
    // The last configure event of the move may still be queued: the page hears the final place first.
    watch->shell->report_position(*page);
    watch->shell->emit_event(page->label, "window-drag-ended", "null");
    return G_SOURCE_REMOVE;
}

// Checks the grants before looking at the command, so a refused caller does not learn whether it
// exists. A successful answer is always JSON text: a quoted string, `true`, `false` or `null`.
CommandAnswer GtkShell::builtin_command(const std::string& group, const std::string& name, const std::string& label) {
    std::string id = group + "|" + name;
    if (!builtin_command_allowed(context_.grants, group, name, label, true))
        return {false, "command " + id + " not allowed"};
    auto text = [](const std::string& value) { return CommandAnswer{true, nlohmann::json(value).dump()}; };
    if (id == "app|name") return text(context_.product_name);
    if (id == "app|version") return text(context_.version);
    if (id == "app|identifier") return text(context_.identifier);
    if (id == "window|title") return text(gtk_window_get_title(gtk_window(label)));
    if (id == "window|is_visible") {
        return {true, gtk_widget_get_visible(GTK_WIDGET(gtk_window(label))) ? "true" : "false"};
    }
    if (id == "window|start_dragging") {
        if (PageWindow* page = find(label)) start_dragging(*page);
        return {true, "null"};
    }
    return {false, "command " + id + " is not available in this shell"};
}

gboolean GtkShell::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                     gpointer data) {
    static_cast<GtkShell*>(data)->handle_message(value, reply);
    // TRUE tells WebKit that the message is handled and a reply will come, possibly after this
    // handler has returned.
    return TRUE;
}

// Checks the request's shape, then its key, and only then acts on it. Every path ends in one call
// of `deliver_reply`: at once for errors and built-in commands, through the responder for commands
// given to `handler_`.
void GtkShell::handle_message(JSCValue* message, WebKitScriptMessageReply* reply) {
    auto* pending = new PendingReply{
        webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))), {}};
    auto answer_now = [pending](const CommandAnswer& answer) {
        pending->answer = answer;
        deliver_reply(pending);
    };
    if (!jsc_value_is_string(message)) {
        answer_now({false, "malformed command request"});
        return;
    }
    char* text = jsc_value_to_string(message);
    // Parsing with exceptions off turns bad text into a discarded value, which fails the object
    // test below and is answered as malformed.
    nlohmann::json request = nlohmann::json::parse(text, nullptr, false);
    g_free(text);
    if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
        answer_now({false, "malformed command request"});
        return;
    }
    auto key = request.find("key");
    if (key == request.end() || !key->is_string() || key->get<std::string>() != bridge_key_) {
        answer_now({false, "command refused: the page is not one of the application's own"});
        return;
    }
    // The window is found by its page's path: "/index.html" matches the record with url
    // "index.html". If two records share a url the later one wins, and with no match the label
    // stays empty.
    std::string label;
    if (auto page = request.find("page"); page != request.end() && page->is_string()) {
        std::string path = page->get<std::string>();
        for (const WindowRecord& record : context_.windows) {
            if ("/" + record.url == path) label = record.label;
        }
    }
    nlohmann::json args = request.contains("args") ? request["args"] : nlohmann::json::object();
    // The presence of "group" alone sends the call to the built-in commands. A group that is not a
    // string becomes an empty one and does not fall through to `handler_`.
    if (auto group = request.find("group"); group != request.end()) {
        answer_now(builtin_command(group->is_string() ? group->get<std::string>() : "",
                                   request["cmd"].get<std::string>(), label));
        return;
    }
    // The answer may come from a pool thread; the reply object belongs to the main thread.
    Responder respond = [pending](const CommandAnswer& answer) {
        // The responder must be called exactly once: `deliver_reply` frees `pending`, so a second
        // call would touch freed memory, and without any call the page waits for its answer
        // forever.
        pending->answer = answer;
        if (on_main_thread()) {
            deliver_reply(pending);
            return;
        }
        // Null means the default main context, which the running GTK loop owns, so the callback
        // runs there and not on the pool thread. The answer is stored before the handover, and
        // this thread must not touch `pending` afterwards.
        g_main_context_invoke(
            nullptr,
            [](gpointer p) -> gboolean {
                deliver_reply(static_cast<PendingReply*>(p));
                return G_SOURCE_REMOVE;
            },
            pending);
    };
    handler_(CommandRequest{request["cmd"].get<std::string>(), std::move(args), label, std::move(respond)});
}

}  // namespace halvane::platform
