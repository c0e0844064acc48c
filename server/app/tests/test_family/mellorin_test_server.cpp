// mellorin_server with the test_echo family added to its loaders, for the HTTP integration tests.
#include "app/server_entry.h"
#include "app/server_state.h"
#include "test_echo_family.h"

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    return quorvel::server::run_server(
        argc, argv, [](quorvel::server::ServerConfig config, fs::path working, fs::path executable) {
            return std::make_unique<quorvel::server::ServerState>(std::move(config), working, executable, [] {
                engine::runtime::ModelLoaderRegistry registry = engine::runtime::make_model_loader_registry();
                registry.register_loader(quorvel::server::testing::make_test_echo_loader());
                return registry;
            });
        });
}
