// Start-up order matters: hotkeys, window handlers, the tray and the widget are in place before the
// provisioning thread starts the server, and the server child is stopped before the process ends.
#include "platform/gtk/app.h"

#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>

#include "bridge/app_context.h"
#include "bridge/dispatcher.h"
#include "commands/hotkeys.h"
#include "commands/windows.h"
#include "control/control_endpoint.h"
#include "dictation/dictation.h"
#include "history/history_file.h"
#include "platform/gtk/desktop_paste.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/gtk/single_instance.h"
#include "platform/gtk/tray.h"
#include "platform/gtk/x11_hotkeys.h"
#include "settings/accelerator.h"
#include "settings/settings.h"
#include "supervisor/provisioning.h"
#include "supervisor/supervisor.h"
#include "util/data_file.h"
#include "util/resource_dir.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t context_thread_stack_bytes = 8u << 20;
constexpr std::size_t warm_command_threads = 4;  // the pool grows beyond them while tasks block
constexpr int context_failure_exit_code = 101;

enum class RunEvent { exit };

struct Application {
    std::optional<AppContext> context;
    std::unique_ptr<platform::GtkShell> shell;
    std::unique_ptr<platform::X11Hotkeys> hotkeys;
    std::unique_ptr<TaskPool> tasks;
    std::unique_ptr<AppServices> services;
    std::unique_ptr<platform::Tray> tray;
    std::vector<std::string> hotkey_problems;  // start-up failures not yet shown on the settings page
    std::unique_ptr<control::ControlEndpoint> control;
    std::unique_ptr<platform::SingleInstance> instance;  // empty only when the socket could not be made
};

Application& application() {
    static Application instance;
    return instance;
}

std::string random_bridge_key() {
    unsigned char bytes[16];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        throw std::runtime_error("no random bytes for the bridge key");
    }
    static const char digits[] = "0123456789abcdef";
    std::string key;
    for (unsigned char b : bytes) {
        key += digits[b >> 4];
        key += digits[b & 15];
    }
    return key;
}

// The resource folder of an installed program: <prefix>/share/halvane beside <prefix>/bin.
std::optional<fs::path> shell_resource_dir() {
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    fs::path folder = self.parent_path().parent_path() / "share" / "halvane";
    if (!fs::is_directory(folder, error)) return std::nullopt;
    return folder;
}

// The hotkey and the tray drop the toggle's answer; the widget learns the state through "hv-state".
void start_dictation_toggle() {
    Application& app = application();
    if (!app.services || !app.services->dictation) return;
    app.tasks->spawn([state = app.services->dictation](std::uint64_t) { dictation::toggle(state); });
}

std::shared_ptr<dictation::AppState> make_dictation_state(Shell& shell) {
    auto emit = [&shell](const dictation::Json& event) { shell.emit_event("widget", "hv-state", event.dump()); };
    auto deliver = [](const std::string& text, const paste::DeliveryOptions& options) {
        static platform::SystemClipboard clipboard;
        paste::DeliveryPorts ports{clipboard, platform::make_xtest_keyboard,
                                   [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }};
        return paste::deliver(text, options, ports);
    };
    return std::make_shared<dictation::AppState>(dictation::make_default_ports(emit, deliver));
}

void on_hotkey(Shortcut pressed, KeyState state) {
    Application& app = application();
    Settings current = settings::current();
    switch (hotkey_action(*app.hotkeys, current, pressed, state)) {
        case HotkeyAction::speak:
            open_speak_window(*app.shell);
            break;
        case HotkeyAction::dictation:
            start_dictation_toggle();
            break;
        case HotkeyAction::none:
            break;
    }
}

void on_tray_menu(const std::string& id) {
    Application& app = application();
    if (id == "open") show_window(*app.shell, "main");
    if (id == "settings") show_window(*app.shell, "settings");
    if (id == "history") show_window(*app.shell, "history");
    if (id == "library") show_window(*app.shell, "library");
    if (id == "widget") toggle_widget(*app.shell);
    if (id == "dictate") start_dictation_toggle();
    if (id == "quit") app.shell->exit(0);
}

// Start-up failures of the hotkeys are shown once, on the settings page's first load.
void on_page_loaded(std::string_view label) {
    Application& app = application();
    if (label != "settings" || app.hotkey_problems.empty()) return;
    for (const std::string& problem : app.hotkey_problems) {
        app.shell->emit_event("settings", "hv-hotkey-problem", nlohmann::json(problem).dump());
    }
    app.hotkey_problems.clear();
}

void setup_app() {
    Application& app = application();
    set_resource_dir(shell_resource_dir());
    Settings snapshot = settings::current();
    app.hotkey_problems = register_startup_hotkeys(*app.hotkeys, snapshot);
    app.control = std::make_unique<control::ControlEndpoint>(
        control::ControlActions{[state = app.services->dictation] { return dictation::toggle(state); },
                                [] { open_speak_window(*application().shell); }});
    app.control->start(snapshot.port);  // a failure is logged; the rest runs on without the endpoint
    for (const char* label : {"main", "settings", "speak", "history", "library"}) app.shell->hide_on_close(label);

    app.tray = std::make_unique<platform::Tray>(std::vector<platform::TrayItem>{{"open", "Open Halvane"},
                                                                                {"settings", "Settings"},
                                                                                {"history", "Dictation history"},
                                                                                {"library", "Library"},
                                                                                {"widget", "Show / hide widget"},
                                                                                {"dictate", "Start / stop dictation"},
                                                                                {"quit", "Quit"}},
                                                on_tray_menu);
    if (!app.context->default_window_icon.empty()) app.tray->show(app.context->default_window_icon, "Halvane");

    place_widget(*app.shell, snapshot);
    if (app.shell->has_window("widget")) app.shell->show_window("widget");
    if (app.instance) app.instance->on_hand_over([] { show_window(*application().shell, "main"); });

    std::thread(provision_models).detach();
}

void on_run_event(RunEvent event) {
    if (event == RunEvent::exit) stop_engine();
}

struct ContextJob {
    std::optional<AppContext>* place;
    PageAssetTable pages;
    std::string failure;
};

void* context_thread_body(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    try {
        generated_context(*job->place, job->pages);
    } catch (const std::exception& e) {
        job->failure = e.what();
    }
    return nullptr;
}

void build_context(Application& app) {
    ContextJob job{&app.context, PageAssetTable::embedded(), {}};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, context_thread_stack_bytes);
    pthread_t thread;
    int rc = pthread_create(&thread, &attributes, context_thread_body, &job);
    pthread_attr_destroy(&attributes);
    if (rc != 0) {
        std::cerr << "unable to create thread with 8MiB stack: " << std::strerror(rc) << std::endl;
        std::_Exit(1);
    }
    pthread_setname_np(thread, "create-context");
    pthread_join(thread, nullptr);
    if (!job.failure.empty() || !app.context) {
        std::cerr << "[halvane] the generated context failed during creation: " << job.failure << std::endl;
        std::_Exit(context_failure_exit_code);
    }
}

// A second start hands over to the running program of this user and data folder, which shows its main
// window, and ends: two programs would each keep a tray, a widget and a history writer.
void claim_instance(Application& app) {
    std::string key = platform::instance_key(app_data_dir().string());
    try {
        app.instance = platform::SingleInstance::claim(key);
    } catch (const std::exception& e) {
        std::cerr << "[halvane] " << e.what() << "; a second start will not be noticed" << std::endl;
        return;
    }
    if (app.instance) return;
    if (platform::SingleInstance::hand_over(key)) {
        std::cerr << "[halvane] already running: its main window is shown" << std::endl;
        std::_Exit(0);
    }
    std::cerr << "error while running Halvane: another Halvane holds " << app_data_dir().string()
              << " but does not answer" << std::endl;
    std::_Exit(1);
}

}  // namespace

void run_application() {
    Application& app = application();
    claim_instance(app);
    std::string key;
    try {
        key = random_bridge_key();
    } catch (const std::exception& e) {
        std::cerr << "error while running Halvane: " << e.what() << std::endl;
        std::_Exit(1);
    }
    app.hotkeys = std::make_unique<platform::X11Hotkeys>(on_hotkey);
    build_context(app);

    // Global hotkeys and window placement need X11; on a Wayland session the program runs through XWayland.
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        std::cerr << "error while running Halvane: cannot open the display "
                  << (display != nullptr && *display != '\0' ? display : "(DISPLAY is not set)") << std::endl;
        std::_Exit(1);
    }
    app.tasks = std::make_unique<TaskPool>(warm_command_threads);
    try {
        app.shell = std::make_unique<platform::GtkShell>(*app.context, key, [](CommandRequest request) {
            handle_page_command(*application().services, std::move(request));
        });
    } catch (const std::exception& e) {
        std::cerr << "error while running Halvane: " << e.what() << std::endl;
        std::_Exit(1);
    }
    // Dictations left unfinished by an earlier run are marked before any new one can start, and the files it
    // was writing when it was killed go (this program alone writes its data folder).
    history::mark_interrupted();
    remove_abandoned_temporaries(app_data_dir());
    follow_history_changes(*app.shell);
    app.services = std::make_unique<AppServices>(
        AppServices{*app.shell, *app.hotkeys, *app.tasks, make_dictation_state(*app.shell)});
    app.shell->on_page_loaded(on_page_loaded);
    app.hotkeys->attach();

    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer) -> gboolean {
            try {
                setup_app();
            } catch (const std::exception& e) {
                std::cerr << "error while running Halvane: " << e.what() << std::endl;
                std::_Exit(1);
            }
            return G_SOURCE_REMOVE;
        },
        nullptr, nullptr);
    int code = app.shell->run();
    on_run_event(RunEvent::exit);
    std::fflush(nullptr);
    // Command tasks and the provisioning thread may be blocked in network waits; nothing of theirs needs
    // to finish, so the process ends without unwinding them.
    std::_Exit(code);
}

void app_main() {
    run_application();
}

}  // namespace halvane
