// The supervisor against the stand-in server program: port rules, the health answer's form, binary and
// configuration look-ups, one child for overlapping starts, restart after a crash, stop, the child's end with
// its program and the adoption of a server an earlier run left behind.
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include "platform/posix/child_process.h"
#include "supervisor/supervisor.h"
#include "test_support.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;

TEST(EnginePort, port_text_rules) {
    struct Case {
        const char* text;
        std::optional<std::uint16_t> port;
    };
    // One leading plus and leading zeros are accepted, and 0 and 65535 are both valid ends of the
    // range. Spaces on either side, a minus, a second plus, hexadecimal and 70000, which does not
    // fit 16 bits, give no port.
    const Case cases[] = {{"+9000", 9000}, {"09000", 9000}, {"0", 0},      {"65535", 65535},
                          {"9000 ", {}},   {"-1", {}},      {"+", {}},     {"", {}},
                          {"70000", {}},   {"0x10", {}},    {" 9000", {}}, {"++9000", {}}};
    for (const Case& c : cases) EXPECT_EQ(parse_port_text(c.text), c.port) << c.text;
    ::unsetenv("HALVANE_PORT");
    EXPECT_EQ(engine_port(), 8080);
    ::setenv("HALVANE_PORT", "-1", 1);
    // Text that is no port falls back to the same 8080 as an unset variable; it is not an error.
    EXPECT_EQ(engine_port(), 8080);
    ::setenv("HALVANE_PORT", "+9000", 1);
    EXPECT_EQ(engine_port(), 9000);
    ::unsetenv("HALVANE_PORT");
}

TEST(EngineHealth, only_our_servers_health_object_counts) {
    struct Case {
        const char* body;
        bool healthy;
    };
    // The second row shows that key order, an unknown key and zero models do not matter. The
    // failing rows each break one rule: missing keys, "OK" in the wrong case, a status or backend
    // of the wrong type, an array, plain text and an empty body.
    const Case cases[] = {
        {R"({"status":"ok","backend":"cpu","models":2,"ui":false,"ui_management":false})", true},
        {R"({"ui":true,"status":"ok","models":0,"backend":"cpu","ui_management":true,"extra":1})", true},
        {R"({"status":"ok"})", false},
        {R"({"status":"OK","backend":"cpu","models":2,"ui":false,"ui_management":false})", false},
        {R"({"status":true,"backend":"cpu","models":2,"ui":false,"ui_management":false})", false},
        {R"({"status":"ok","backend":1,"models":2,"ui":false,"ui_management":false})", false},
        {R"(["status","ok"])", false},
        {"ok", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_health_answer(c.body), c.healthy) << c.body;
}

// The engine functions take no arguments and read their settings from the environment, so the
// fixture gives each test its own folder, port and variables. The environment belongs to the whole
// process, so these tests cannot share one process in parallel.
class SupervisorTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = halvane::testing::fresh_test_folder("supervisor");
        port_ = halvane::testing::free_loopback_port();
        config_ = folder_ / "server.json";
        // The file must exist before a start, since a missing configuration is refused.
        std::ofstream(config_) << "{}";
        record_ = folder_ / "record.txt";
        ::setenv("HALVANE_HOME", folder_.c_str(), 1);
        ::setenv("HALVANE_PORT", std::to_string(port_).c_str(), 1);
        ::setenv("HALVANE_CONFIG", config_.c_str(), 1);
        ::setenv("HALVANE_BIN", HALVANE_STANDIN_SERVER, 1);
        ::setenv("HALVANE_STANDIN_RECORD", record_.c_str(), 1);
        ::unsetenv("HALVANE_STANDIN_HEALTH");
    }
    void TearDown() override {
        // Runs before the variables are cleared, while they still name this test's folder and
        // port. It also ends a child left by a test that an ASSERT cut short.
        stop_engine();
        for (const char* name : {"HALVANE_HOME", "HALVANE_PORT", "HALVANE_CONFIG", "HALVANE_BIN",
                                 "HALVANE_STANDIN_RECORD", "HALVANE_STANDIN_HEALTH"}) {
            ::unsetenv(name);
        }
    }
    int starts() {
        std::ifstream in(record_);
        int n = 0;
        // Counts the argument lines that begin with "--config" and passes over the "cwd" lines. A
        // record that was never written gives 0, because the first getline fails.
        for (std::string line; std::getline(in, line);) n += line.rfind("--config", 0) == 0;
        return n;
    }
    fs::path folder_, config_, record_;
    std::uint16_t port_ = 0;
};

TEST_F(SupervisorTest, missing_binary_names_the_path_from_the_environment) {
    ::setenv("HALVANE_BIN", (folder_ / "no such server").c_str(), 1);
    EXPECT_EQ(ensure_engine_running(),
              "engine binary not found: " + (folder_ / "no such server").string() + " (set HALVANE_BIN)");
}

TEST_F(SupervisorTest, a_binary_that_cannot_be_started_is_reported) {
    fs::path not_executable = folder_ / "mellorin_server";
    std::ofstream(not_executable) << "not a program";
    // The file exists, so the look-up succeeds and the failure comes from executing it without an
    // execute bit.
    fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
    ::setenv("HALVANE_BIN", not_executable.c_str(), 1);
    EXPECT_EQ(ensure_engine_running(), "spawning engine: Permission denied");
    EXPECT_FALSE(engine_child_pid()) << "a failed start leaves the slot empty";
}

TEST_F(SupervisorTest, missing_configuration_asks_for_setup) {
    fs::remove(config_);
    EXPECT_EQ(ensure_engine_running(), "engine config not found: " + config_.string() + " \u2014 run setup");
}

TEST_F(SupervisorTest, without_environment_the_binary_is_looked_up_in_the_documented_order) {
    ::unsetenv("HALVANE_BIN");
    // With HALVANE_BIN unset, the path compiled into the test is expected; the configuration then
    // falls back to server.json in HALVANE_HOME.
    EXPECT_EQ(engine_binary_path(), fs::path(HALVANE_DEV_SERVER_BINARY));
    ::unsetenv("HALVANE_CONFIG");
    EXPECT_EQ(engine_config_path(), folder_ / "server.json");
    EXPECT_EQ(engine_working_dir(), folder_);
}

TEST_F(SupervisorTest, starts_the_child_with_the_server_arguments_and_waits_for_health) {
    // The result is an error text, so nullopt means that the server started and answered.
    ASSERT_EQ(ensure_engine_running(), std::nullopt);
    EXPECT_TRUE(engine_healthy());
    std::ifstream in(record_);
    std::string args, cwd;
    std::getline(in, args);
    std::getline(in, cwd);
    EXPECT_EQ(args, "--config " + config_.string() + " --backend cpu --host 127.0.0.1 --port " + std::to_string(port_) +
                        " --no-ui");
    EXPECT_EQ(cwd, "cwd " + folder_.string());
    ASSERT_TRUE(engine_child_pid());
}

TEST_F(SupervisorTest, overlapping_starts_run_one_child) {
    std::optional<std::string> results[3];
    std::thread threads[3];
    // The index is captured by value because the loop goes on changing it. Each thread writes only
    // its own slot, and the slots are read after the joins, so no lock is needed.
    for (int i = 0; i < 3; ++i) threads[i] = std::thread([&, i] { results[i] = ensure_engine_running(); });
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, std::nullopt);
    EXPECT_EQ(starts(), 1);
}

TEST_F(SupervisorTest, a_crashed_child_is_replaced_and_stop_leaves_no_process) {
    ASSERT_EQ(ensure_engine_running(), std::nullopt);
    int first = *engine_child_pid();
    ::kill(first, SIGKILL);
    // Wait until the child has fully ended (without reaping it): a child that is still exiting counts as
    // running, and the supervisor would wait for its health instead of starting a new one.
    siginfo_t info{};
    // WNOHANG returns 0 with si_pid still 0 while the child runs, so the loop goes on until the
    // pid appears. WNOWAIT leaves the exit status for the supervisor to collect.
    while (::waitid(P_PID, first, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != first) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(ensure_engine_running(), std::nullopt);
    int second = *engine_child_pid();
    EXPECT_NE(first, second);
    EXPECT_EQ(starts(), 2);
    stop_engine();
    EXPECT_FALSE(engine_child_pid());
    // Signal 0 delivers nothing and only asks whether the pid exists. An ended but unreaped child
    // would still answer 0, so a failure shows that it was reaped too.
    EXPECT_NE(::kill(second, 0), 0) << "the child must be gone and reaped";
    EXPECT_FALSE(engine_healthy());
    // A second stop with an empty slot must be harmless.
    stop_engine();
}

TEST_F(SupervisorTest, a_server_already_answering_is_used_and_not_stopped) {
    httplib::Server server;
    server.Get("/health", [](const httplib::Request&, httplib::Response& res) {
        res.status = 500;  // the status code is not consulted, only the answer's form
        res.set_content(R"({"status":"ok","backend":"cpu","models":0,"ui":false,"ui_management":false})",
                        "application/json");
    });
    // Bound before the thread exists, so a failed ASSERT cannot leave a joinable thread behind,
    // whose destructor would end the program.
    ASSERT_TRUE(server.bind_to_port("127.0.0.1", port_));
    std::thread serving([&] { server.listen_after_bind(); });
    EXPECT_EQ(ensure_engine_running(), std::nullopt);
    EXPECT_EQ(starts(), 0);
    stop_engine();
    // The supervisor did not start this server, so it must still answer after the stop.
    EXPECT_TRUE(engine_healthy());
    server.stop();
    serving.join();
}

// "{pid} {start time}" of a running process, as /proc gives them; empty once it has ended.
std::string process_identity(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself hold spaces or parentheses, so the
    // fields are counted from the last one.
    auto name_end = text.rfind(')');
    if (name_end == std::string::npos) return "";
    std::istringstream fields(text.substr(name_end + 2));
    std::vector<std::string> values{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
    // The first value after the name is field 3, the state, so index 19 is field 22, the start
    // time. A zombie ("Z") counts as ended although its pid still exists.
    if (values.size() < 20 || values[0] == "Z") return "";
    return std::to_string(pid) + " " + values[19];
}

bool eventually(const std::function<bool()>& done) {
    // Sleeps at most 200 times 50 ms, about 10 seconds. The condition is asked once more at the
    // end, so it must hold once reached.
    for (int i = 0; i < 200 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return done();
}

TEST_F(SupervisorTest, the_child_ends_with_the_program_that_started_it) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {  // plays halvane, which then crashes
        ::close(report[0]);
        // Sends -1 when the start failed, which the parent's check for a positive pid turns into a
        // test failure.
        int child = ensure_engine_running() ? -1 : engine_child_pid().value_or(-1);
        if (::write(report[1], &child, sizeof child) != sizeof child) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    ::close(report[1]);
    int child = -1;
    ASSERT_EQ(::read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ::close(report[0]);
    ASSERT_GT(child, 0) << "the server did not start";
    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
    // The server is a grandchild, which this process cannot wait for, so its end is read from
    // /proc.
    EXPECT_TRUE(eventually([&] { return process_identity(child).empty(); })) << "the server outlived its program";
    EXPECT_FALSE(engine_healthy());
}

// A healthy server that an earlier run recorded as its child is used and stopped at the end; one whose
// record names another process (the pid was reused) is someone else's and is left alone.
TEST_F(SupervisorTest, a_server_left_by_an_earlier_run_is_adopted_and_stopped_with_this_run) {
    for (bool record_matches : {true, false}) {
        std::string error;
        // Spawned directly, so the supervisor's slot is empty and only server.pid links this
        // server to it. The arguments begin with "--host", so starts() does not count it.
        auto left = platform::ChildProcess::spawn(HALVANE_STANDIN_SERVER, {"--host", "127.0.0.1", "--port",
                                                                         std::to_string(port_)},
                                                  folder_, error);
        ASSERT_TRUE(left) << error;
        ASSERT_TRUE(eventually([] { return engine_healthy(); }));
        std::string identity = process_identity(left->pid());
        // An added digit changes only the start time: "4242 98765" becomes "4242 987651", the same
        // pid but another process.
        std::ofstream(folder_ / "server.pid") << (record_matches ? identity : identity + "1") << "\n";

        EXPECT_EQ(ensure_engine_running(), std::nullopt);
        EXPECT_EQ(starts(), 0);
        stop_engine();
        EXPECT_EQ(!process_identity(left->pid()).empty(), !record_matches) << "record matches: " << record_matches;
        EXPECT_EQ(engine_healthy(), !record_matches);
        // Ends the server that was left alone, so that the next test finds no leftover process.
        left->kill_and_wait();
    }
}

TEST_F(SupervisorTest, a_child_that_never_answers_our_health_form_times_out_and_stays_supervised) {
    ::setenv("HALVANE_STANDIN_HEALTH", R"({"status":"ok"})", 1);
    EXPECT_EQ(ensure_engine_running(), "engine did not become healthy in time");
    // Keeping the child after the timeout lets stop_engine end it; otherwise it would go on
    // holding the port.
    ASSERT_TRUE(engine_child_pid()) << "the started child stays in the slot";
    int child = *engine_child_pid();
    EXPECT_EQ(starts(), 1);
    stop_engine();
    EXPECT_NE(::kill(child, 0), 0);
}

TEST_F(SupervisorTest, a_foreign_program_on_the_port_is_not_trusted) {
    httplib::Server server;
    server.Get("/health", [](const httplib::Request&, httplib::Response& res) {
        // Valid JSON with an ok status but without the other keys, so an answer on the port alone
        // is not enough.
        res.set_content(R"({"status":"ok"})", "application/json");
    });
    ASSERT_TRUE(server.bind_to_port("127.0.0.1", port_));
    std::thread serving([&] { server.listen_after_bind(); });
    EXPECT_FALSE(engine_healthy());
    server.stop();
    serving.join();
}

}  // namespace
}  // namespace halvane
