// A loopback stand-in for mellorin_server in tests: it takes the server's command line, answers GET /health
// with the server's health object (or with HALVANE_STANDIN_HEALTH when set, to play a foreign program),
// and appends its arguments and working folder to the file named by HALVANE_STANDIN_RECORD. A slow server
// is played with HALVANE_STANDIN_TRANSCRIBE_MS: each POST /v1/audio/transcriptions then answers
// {"text":"standin words"} after that many milliseconds.
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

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
    if (const char* delay = std::getenv("HALVANE_STANDIN_TRANSCRIBE_MS")) {
        server.new_task_queue = [] { return new httplib::ThreadPool(32); };
        server.Post("/v1/audio/transcriptions", [ms = std::atoi(delay)](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            res.set_content(R"({"text":"standin words"})", "application/json");
        });
    }
    return server.listen(host, port) ? 0 : 1;
}
