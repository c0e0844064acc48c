// The entry road in the order the operator sees its effects: usage, configuration requirement,
// logging, stop handlers, configuration, folders, handler, serving, shutdown.
#include "app/server_entry.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <iostream>

#include "app/http_listener.h"
#include "app/server_command_line.h"
#include "app/server_state.h"
#include "engine/assets/bundled_assets.h"
#include "engine/core/log.h"

namespace quorvel::server {
namespace {

// Written from a signal handler and read by the accept loop: it must be a lock-free atomic.
std::atomic<int> g_stop_flag{0};
static_assert(std::atomic<int>::is_always_lock_free);

// Assets the build and the install put beside the program (the Silero model, for one) are found from
// any working folder: under the package-resources root when there is one, else beside the executable.
void use_bundled_assets_of(const std::filesystem::path& working, const std::filesystem::path& executable) {
    std::optional<std::filesystem::path> resources = find_package_resources_root(working);
    if (!resources) {
        resources = find_package_resources_root(executable);
    }
    engine::assets::set_bundled_asset_roots({resources.value_or(std::filesystem::path()), executable});
}

}  // namespace

void on_stop_signal(int /*signal_number*/) {
    g_stop_flag.store(1);
}

bool stop_requested() {
    return g_stop_flag.load() != 0;
}

int run_server(int argc, const char* const* argv, const HandlerFactory& make_handler) {
    try {
        const ServerCommandLine command_line = read_server_command_line(argc, argv);
        if (command_line.help) {
            std::cout << server_usage_text() << std::flush;
            return 0;
        }
        require_config_or_ui(command_line);
        engine::core::configure_logging(command_line_log_config(command_line));
        std::signal(SIGINT, on_stop_signal);
        std::signal(SIGTERM, on_stop_signal);

        ServerConfig config = initial_server_config(command_line);
        apply_command_line(config, command_line);
        check_server_config(config);

        const std::filesystem::path executable = executable_folder(command_line, kRunningExecutableLink);
        const std::filesystem::path working = std::filesystem::current_path();
        use_bundled_assets_of(working, executable);
        std::unique_ptr<IHttpHandler> handler = make_handler(config, working, executable);
        if (!serve_http(config.host, config.port, *handler, stop_requested, config.max_request_body_bytes)) {
            // A request still runs on the handler (an inference cannot be interrupted). The stop has
            // removed the files the handler keeps, so the process ends here instead of waiting for it.
            std::cerr << "mellorin_server stopped with requests still running\n";
            std::cout.flush();
            std::_Exit(0);
        }
        handler.reset();
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "mellorin_server failed: " << error.what() << "\n";
        return 1;
    }
}

}  // namespace quorvel::server
