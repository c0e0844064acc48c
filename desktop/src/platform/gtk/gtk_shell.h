// The window shell on GTK 3 and WebKitGTK 4.1: one GtkWindow with one WebKitWebView per page window of the
// application context, pages served from the embedded table through the "halvane" URI scheme, the
// page-to-native bridge (a script message handler with replies, carrying a per-run random key), events to
// pages by evaluating script, and the GTK main loop. Each page hears the moves of its own window as
// "window-moved" ({"x", "y"}: the top-left corner in physical pixels), and its built-in command
// "window|start_dragging" lets the user move the window while the left button stays held; the release that
// ends such a move never reaches the page, so the shell then sends "window-drag-ended" to it. Events sent to
// a page whose document is still loading are delivered once it has loaded. When the web process of the
// pages ends (a crash, the memory limit), every page is reloaded.
//
// Thread safety: the Shell operations may be called from any thread (they run on the main loop); the
// constructor, `run` and the GTK accessors belong to the main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/app_context.h"
#include "bridge/dispatcher.h"
#include "commands/shell.h"

namespace halvane::platform {

class GtkShell : public Shell {
public:
    using CommandHandler = std::function<void(CommandRequest)>;
    using PageLoaded = std::function<void(std::string_view label)>;

    // Creates every window of `context` (shown or hidden as its record says) and starts loading the pages.
    // Requires gtk_init; throws std::runtime_error when a window cannot be built.
    GtkShell(const AppContext& context, std::string bridge_key, CommandHandler handler);
    ~GtkShell() override;
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    bool has_window(std::string_view label) override;
    void show_window(std::string_view label) override;
    void hide_window(std::string_view label) override;
    std::optional<bool> window_visible(std::string_view label) override;
    std::optional<MonitorGeometry> window_monitor(std::string_view label) override;
    std::optional<MonitorGeometry> primary_monitor() override;
    std::optional<WindowSize> outer_size(std::string_view label) override;
    void move_window(std::string_view label, int x, int y) override;
    void emit_event(std::string_view target_label, std::string_view event, std::string_view payload_json) override;
    void exit(int code) override;

    // A close request of the window hides it instead (the page keeps its state).
    void hide_on_close(std::string_view label);
    // Called on the main thread each time a window's page has finished loading.
    void on_page_loaded(PageLoaded callback) { page_loaded_ = std::move(callback); }
    // Runs the main loop until `exit`; returns the exit code.
    int run();

    GtkWindow* gtk_window(std::string_view label);
    WebKitWebView* web_view(std::string_view label);

private:
    struct PageWindow {
        std::string label;
        GtkWindow* window = nullptr;
        WebKitWebView* view = nullptr;
        bool loaded = false;                                     // the window may be mapped (its page has loaded once)
        bool show_when_loaded = false;                           // a show request waits for the page
        std::optional<std::pair<int, int>> reported_position{};  // the last "window-moved" sent to the page
        guint drag_watch = 0;                                    // polls the button while a move drag runs
        bool document_ready = false;                             // the current document has finished loading
        std::vector<std::string> held_events{};                  // event scripts waiting for the document
        std::optional<std::chrono::steady_clock::time_point> last_reload{};  // after its web process ended
    };
    static constexpr std::size_t max_held_events = 256;
    static constexpr std::chrono::seconds crash_loop_window{10};
    PageWindow* find(std::string_view label);
    void build_window(const WindowRecord& record, WebKitWebView* related);
    void handle_message(JSCValue* message, WebKitScriptMessageReply* reply);
    // A built-in shell command ("app|version", ...), checked against the context's grants.
    CommandAnswer builtin_command(const std::string& group, const std::string& name, const std::string& label);
    // Starts a move drag of the window when the left button is still held; nothing otherwise.
    void start_dragging(PageWindow& page);
    // Sends "window-moved" to the page when the window's position differs from the last one sent.
    void report_position(PageWindow& page);

    static void serve_page(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer);
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit, gpointer);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
    static void on_web_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self);
    static gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer self);
    static gboolean watch_drag(gpointer watch);

    const AppContext& context_;
    std::string bridge_key_;
    CommandHandler handler_;
    PageLoaded page_loaded_;
    WebKitWebContext* web_context_ = nullptr;
    WebKitUserContentManager* content_manager_ = nullptr;
    std::map<std::string, PageWindow, std::less<>> windows_;
    std::optional<std::chrono::steady_clock::time_point> last_process_end_;
    int exit_code_ = 0;
};

}  // namespace halvane::platform
