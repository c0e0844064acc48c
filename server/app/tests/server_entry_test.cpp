/*
 * Runs the server's entry function inside the test process and checks its exit code, its console
 * text and the lifetime of the handler it gets from a factory. The factory is either kNeverCalled,
 * for runs that must end before a handler is built, or one that makes a HealthHandler. The last
 * test runs the server on a second thread and stops it with a signal.
 */
#include "app/server_entry.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>
#include <vector>

#include "app/http_response.h"
#include "app/server_command_line.h"
#include "loopback_client.h"

namespace quorvel::server {
namespace {

// Answers every request alike and reports its own destruction through a bool that belongs to the
// test and must outlive the handler.
class HealthHandler : public IHttpHandler {
public:
    explicit HealthHandler(bool& destroyed) : destroyed_(destroyed) {}
    ~HealthHandler() override { destroyed_ = true; }
    HttpResponse handle(const HttpRequest&) override { return make_json_response(R"({"status":"ok"})"); }
    LiveIngestLimits live_ingest_limits(const HttpRequest&) override { return {}; }

private:
    bool& destroyed_;
};

int run(std::vector<std::string> texts, const HandlerFactory& factory) {
    // Points into texts, which is this function's own copy and lives until run_server has
    // returned.
    std::vector<const char*> argv;
    for (const std::string& text : texts) {
        argv.push_back(text.c_str());
    }
    return run_server(static_cast<int>(argv.size()), argv.data(), factory);
}

// Throws when called, so a run that gets as far as building a handler cannot end with the expected
// result.
const HandlerFactory kNeverCalled = [](ServerConfig, std::filesystem::path,
                                       std::filesystem::path) -> std::unique_ptr<IHttpHandler> {
    throw std::logic_error("the handler must not be built");
};

TEST(ServerEntry, help_prints_the_usage_and_reads_nothing_else) {
    ::testing::internal::CaptureStdout();
    // "-h" comes last, behind a port that is no number and a missing file, and still wins.
    EXPECT_EQ(run({"mellorin_server", "--port", "x", "--config", "/missing.json", "-h"}, kNeverCalled), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), server_usage_text());
}

TEST(ServerEntry, failures_end_with_one_line_and_exit_code_1) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"mellorin_server"}, "missing required --config argument (or use --ui for the native WebUI)"},
        {{"mellorin_server", "--config"}, "missing required --config argument (or use --ui for the native WebUI)"},
        {{"mellorin_server", "--ui", "--port", "none"}, "invalid stoi argument"},
        {{"mellorin_server", "--config", "/nonexistent/server.json"},
         "failed to open text file: /nonexistent/server.json"},
        {{"mellorin_server", "--ui", "--log-file", "/nonexistent/dir/x.log"},
         "Failed to open log file: /nonexistent/dir/x.log"},
    };
    for (const auto& [texts, message] : cases) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(run(texts, kNeverCalled), 1);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "mellorin_server failed: " + message + "\n");
    }
}

TEST(ServerEntry, a_listener_failure_releases_the_handler_and_exits_with_1) {
    bool destroyed = false;
    const HandlerFactory factory = [&](ServerConfig, std::filesystem::path, std::filesystem::path) {
        return std::make_unique<HealthHandler>(destroyed);
    };
    ::testing::internal::CaptureStderr();
    // "localhost" is refused only after the factory has run, so destroyed shows both that a
    // handler existed and that it was released before run_server returned.
    EXPECT_EQ(run({"mellorin_server", "--ui", "--host", "localhost"}, factory), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "mellorin_server failed: server host must be an IPv4 address: localhost\n");
    EXPECT_TRUE(destroyed);
}

TEST(ServerEntry, sigint_stops_the_server_with_exit_code_0) {
    const int port = testing::free_loopback_port();
    bool destroyed = false;
    ServerConfig seen;
    std::filesystem::path working;
    const HandlerFactory factory = [&](ServerConfig config, std::filesystem::path working_folder,
                                       std::filesystem::path) {
        seen = std::move(config);
        working = std::move(working_folder);
        return std::make_unique<HealthHandler>(destroyed);
    };
    int exit_code = -1;
    ::testing::internal::CaptureStdout();
    // This thread writes exit_code, seen and working; the test reads them only after the join, so
    // they need no lock.
    std::thread server([&] {
        exit_code =
            run({"mellorin_server", "--ui", "--host", "127.0.0.1", "--port", std::to_string(port), "--backend", "cpu"},
                factory);
    });
    // The reply must come before the signal: it shows that the server is running, and a SIGINT
    // with no handler installed would end the whole test process.
    EXPECT_TRUE(testing::http_exchange(port, "GET /health HTTP/1.1\r\n\r\n").ends_with(R"({"status":"ok"})"));
    std::raise(SIGINT);
    server.join();
    const std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(exit_code, 0);
    // The stop flag is still set after run_server has returned.
    EXPECT_TRUE(stop_requested());
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(output,
              "mellorin_server listening on http://127.0.0.1:" + std::to_string(port) + "\nmellorin_server stopped\n");
    EXPECT_EQ(seen.backend, BackendKind::cpu);
    EXPECT_TRUE(seen.ui_management);
    EXPECT_EQ(working, std::filesystem::current_path());
}

}  // namespace
}  // namespace quorvel::server
