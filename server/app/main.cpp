// mellorin_server: the command line and HTTP road of server_entry.h with the server state as its
// request handler and the built-in model families as its loaders. The build puts the program in its
// build folder's bin/ (for example build/bin/mellorin_server).
#include "app/server_entry.h"
#include "app/server_state.h"

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    return quorvel::server::run_server(
        argc, argv, [](quorvel::server::ServerConfig config, fs::path working, fs::path executable) {
            return std::make_unique<quorvel::server::ServerState>(
                std::move(config), working, executable, [] { return engine::runtime::make_model_loader_registry(); });
        });
}
