// A loopback stand-in for mellorin_server in tests: it takes the server's command line, answers GET /health
// with the server's health object (or with HALVANE_STANDIN_HEALTH when set, to play a foreign program),
// and appends its arguments and working folder to the file named by HALVANE_STANDIN_RECORD.
#include <httplib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    int port = 8080;
    std::string line;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        line += (i > 1 ? " " : "") + arg;
        if (arg == "--host" && i + 1 < argc) host = argv[i + 1];
        if (arg == "--port" && i + 1 < argc) port = std::atoi(argv[i + 1]);
    }
    if (const char* record = std::getenv("HALVANE_STANDIN_RECORD")) {
        std::ofstream(record, std::ios::app) << line << "\ncwd " << std::filesystem::current_path().string() << "\n";
    }
    std::string health = R"({"status":"ok","backend":"cpu","models":2,"ui":false,"ui_management":false})";
    if (const char* body = std::getenv("HALVANE_STANDIN_HEALTH")) health = body;

    httplib::Server server;
    server.Get("/health",
               [&](const httplib::Request&, httplib::Response& res) { res.set_content(health, "application/json"); });
    return server.listen(host, port) ? 0 : 1;
}
