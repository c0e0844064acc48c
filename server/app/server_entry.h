// The start-up, serving and shutdown road of mellorin_server, from the command line to the exit code.
// The program's main supplies only the construction of its request handler (the server state), so
// the whole road can be run against another handler in tests.
//
// Exit codes: 0 after the usage text or an orderly stop (SIGINT or SIGTERM), 1 after any failure, with
// "mellorin_server failed: " and the message on the error stream. A handler that was built is
// destroyed before that message is written.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "app/http_types.h"
#include "app/server_config.h"

namespace quorvel::server {

// Builds the request handler from the final configuration, the working folder and the executable's
// folder. Its failures end the start.
using HandlerFactory = std::function<std::unique_ptr<IHttpHandler>(
    ServerConfig config, std::filesystem::path working_folder, std::filesystem::path executable_folder)>;

int run_server(int argc, const char* const* argv, const HandlerFactory& make_handler);

// The SIGINT and SIGTERM handler: sets the process-wide stop flag and nothing else.
void on_stop_signal(int signal_number);
// Whether a stop signal has arrived; the flag is never reset.
bool stop_requested();

}  // namespace quorvel::server
