// The child slot is a once-created global with a mutex and a poisoned flag: a fault that unwinds through
// the locked region marks the slot, and later starts refuse with "supervisor lock poisoned" rather than
// act on a record that may be half updated.
#include "supervisor/supervisor.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/posix/child_process.h"
#include "settings/settings.h"
#include "supervisor/http_fetch.h"
#include "util/data_file.h"
#include "util/resource_dir.h"

#ifndef HALVANE_DEV_SERVER_BINARY
// Used when the build does not define the macro: a bare name, which resolves against the app's
// current folder.
#define HALVANE_DEV_SERVER_BINARY "mellorin_server"
#endif
#ifndef HALVANE_DEV_SOURCE_ROOT
#define HALVANE_DEV_SOURCE_ROOT "."
#endif

namespace halvane {
namespace {

namespace fs = std::filesystem;

// Taken when HALVANE_PORT is unset and also when its text is not a valid port.
constexpr std::uint16_t default_engine_port = 8080;
constexpr auto health_connect_timeout = std::chrono::seconds(1);
constexpr auto health_total_timeout = std::chrono::seconds(3);
// Checked before each probe, so a wait can run past 30 s by the length of one last probe and one
// poll interval.
constexpr auto health_wait_limit = std::chrono::seconds(30);
constexpr auto health_poll_interval = std::chrono::milliseconds(300);
constexpr const char* server_executable_name = "mellorin_server";

// At most one of `child` and `adopted` is set: adoption gives up when a child is held, and a
// successful start clears `adopted`. Everything but the mutex is read and written under `lock`.
struct EngineChildSlot {
    std::mutex lock;
    bool poisoned = false;
    std::optional<platform::ChildProcess> child;
    std::optional<pid_t> adopted;  // a server an earlier run started and left behind, used by this run
};

// Stays null until something needs the slot, so `stop_engine` and `engine_child_pid` can tell
// "nothing was ever started" without creating it. The object is not deleted, so a stop late in the
// exit still finds a live mutex.
std::atomic<EngineChildSlot*> engine_child_slot{nullptr};

EngineChildSlot& engine_child() {
    static std::once_flag created;
    std::call_once(created, [] { engine_child_slot.store(new EngineChildSlot, std::memory_order_release); });
    return *engine_child_slot.load(std::memory_order_acquire);
}

// An unset variable gives nothing; one that is set but empty gives an empty string, which callers
// treat as a given value.
std::optional<std::string> environment_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

// The `error_code` form keeps this from throwing: a path that cannot be examined counts as absent.
bool path_exists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// The start time of a running process in clock ticks since boot (field 22 of /proc/{pid}/stat); nothing when
// there is no such process or it has ended (a zombie).
std::optional<unsigned long long> process_start_time(pid_t pid) {
    // For a pid without a process the file does not open, the text stays empty and the search for
    // ")" below returns nothing.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself hold spaces or ")". Only the last ")"
    // ends it for certain: in "42 (a) b) S 1 ..." the remaining text starts at the state, field 3.
    auto name_end = text.rfind(')');
    if (name_end == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(name_end + 1));
    std::string state;
    fields >> state;
    if (state == "Z" || state == "X") return std::nullopt;
    std::string skipped;
    // Skips fields 4 to 21, eighteen words, so that the next read is field 22.
    for (int field = 4; field < 22 && fields >> skipped; ++field) {
    }
    unsigned long long start = 0;
    if (!(fields >> start)) return std::nullopt;
    return start;
}

// The server child of a run is recorded as "{pid} {start time}", so that a later run knows a server left
// behind as its own (a pid alone may since name another process).
fs::path engine_record_path() {
    return app_data_dir() / "server.pid";
}

void record_engine_child(pid_t pid) {
    auto start = process_start_time(pid);
    // Without a start time the child has already ended, and there is nothing a later run could
    // adopt.
    if (!start) return;
    // A failed write is only logged: this run still holds the child in its slot and can stop it.
    if (auto failure = write_data_file(engine_record_path(), std::to_string(pid) + " " + std::to_string(*start) + "\n")) {
        std::cerr << "[halvane] recording the server child: " << failure->message << std::endl;
    }
}

void forget_engine_record() {
    std::error_code ignored;
    fs::remove(engine_record_path(), ignored);
}

std::optional<pid_t> recorded_engine() {
    auto text = read_text_file(engine_record_path());
    if (!text) return std::nullopt;
    std::istringstream fields(*text);
    pid_t pid = 0;
    unsigned long long start = 0;
    // Zero and negative pids are refused because `kill` takes them as process groups, not as one
    // process.
    if (!(fields >> pid >> start) || pid <= 0) return std::nullopt;
    // An ended process gives an empty optional, which is unequal to any number, so one test covers
    // both cases. With the record "4321 98765", a process 4321 that started at 120000 is a
    // stranger and is not returned.
    if (process_start_time(pid) != start) return std::nullopt;
    return pid;
}

// Kills a process that is not our child and waits a while for it to end; its parent reaps it.
void kill_adopted(pid_t pid) {
    ::kill(pid, SIGKILL);
    // Waits at most 100 times 50 ms, about 5 s. A zombie has no start time here, so the wait does
    // not depend on the parent reaping it.
    for (int i = 0; i < 100 && process_start_time(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// A healthy server that an earlier run of ours started is used, and stopped with this run.
void adopt_recorded_engine() {
    EngineChildSlot& slot = engine_child();
    std::unique_lock guard(slot.lock);
    // The record also names a child this run started. Without the `child` test, the next call that
    // finds the server healthy would adopt our own child as well.
    if (slot.poisoned || slot.child || slot.adopted) return;
    if (auto pid = recorded_engine()) {
        slot.adopted = *pid;
        std::cerr << "[halvane] using the server (process " << *pid << ") left by an earlier run" << std::endl;
    }
}

std::optional<fs::path> executable_folder() {
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error || !self.has_parent_path()) return std::nullopt;
    return self.parent_path();
}

}  // namespace

// "8080" and "+8080" give 8080, "0" gives 0; "", "+", "++1", " 80" and "65536" give nothing.
std::optional<std::uint16_t> parse_port_text(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Testing after each digit keeps `value` at 65535 or less before the next multiplication,
        // so a text of any length cannot overflow it.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::uint16_t engine_port() {
    auto text = environment_text("HALVANE_PORT");
    if (!text) return default_engine_port;
    return parse_port_text(*text).value_or(default_engine_port);
}

bool is_health_answer(std::string_view body) {
    // With exceptions turned off, a malformed body gives a discarded value, which is not an object
    // and so fails the next test.
    auto document = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (!document.is_object()) return false;
    // The lambdas test a member's type before reading it, since `get` throws on a wrong type. A
    // missing member fails without being read.
    auto member_is = [&](const char* name, auto test) {
        auto it = document.find(name);
        return it != document.end() && test(*it);
    };
    return member_is("status", [](const nlohmann::json& v) { return v.is_string() && v.get<std::string>() == "ok"; }) &&
           member_is("backend", [](const nlohmann::json& v) { return v.is_string(); }) &&
           member_is("models", [](const nlohmann::json& v) { return v.is_number(); }) &&
           member_is("ui", [](const nlohmann::json& v) { return v.is_boolean(); }) &&
           member_is("ui_management", [](const nlohmann::json& v) { return v.is_boolean(); });
}

bool engine_healthy() {
    std::string url = "http://127.0.0.1:" + std::to_string(engine_port()) + "/health";
    auto result = http_get(url, {health_connect_timeout, health_total_timeout});
    // A transport failure holds the other alternative, so `answer` is null and the server counts
    // as not healthy.
    const auto* answer = std::get_if<HttpAnswer>(&result);
    return answer && is_health_answer(answer->body);
}

fs::path engine_binary_path() {
    // An override is returned without looking at the disk; `ensure_engine_running` tests that the
    // file exists before it spawns.
    if (auto bin = environment_text("HALVANE_BIN")) return fs::path(*bin);
    if (auto folder = executable_folder()) {
        fs::path beside = *folder / server_executable_name;
        if (path_exists(beside)) return beside;
    }
    if (auto resources = resource_dir()) {
        fs::path bundled = *resources / server_executable_name;
        if (path_exists(bundled)) return bundled;
    }
    return fs::path(HALVANE_DEV_SERVER_BINARY);
}

fs::path engine_config_path() {
    if (auto config = environment_text("HALVANE_CONFIG")) return fs::path(*config);
    return app_data_dir() / "server.json";
}

fs::path engine_working_dir() {
    if (auto home = environment_text("HALVANE_HOME")) return fs::path(*home);
    // A resource folder without "assets" is passed over, so the child does not start in a folder
    // that lacks them.
    if (auto resources = resource_dir(); resources && path_exists(*resources / "assets")) return *resources;
    if (auto folder = executable_folder(); folder && path_exists(*folder / "assets")) return *folder;
    return fs::path(HALVANE_DEV_SOURCE_ROOT);
}

std::optional<std::string> ensure_engine_running() {
    // This first probe runs without the lock, so calls that find a healthy server do not wait
    // behind one that is starting it.
    if (engine_healthy()) {
        adopt_recorded_engine();
        return std::nullopt;
    }
    fs::path binary = engine_binary_path();
    if (!path_exists(binary)) return "engine binary not found: " + binary.string() + " (set HALVANE_BIN)";
    fs::path config = engine_config_path();
    if (!path_exists(config)) return "engine config not found: " + config.string() + " \u2014 run setup";

    EngineChildSlot& slot = engine_child();
    {
        // Held from the second probe to the recording of the child, then released before the long
        // wait, so that `stop_engine` can act while a start is still waiting.
        std::unique_lock guard(slot.lock);
        if (slot.poisoned) return std::string("supervisor lock poisoned");
        try {
            // Asked again because another thread may have started the server while this one waited
            // for the lock.
            if (engine_healthy()) return std::nullopt;
            bool running = false;
            if (slot.child) {
                // An ended child is dropped and replaced. One that still runs but does not answer
                // yet is left to finish loading, and this call joins the wait below.
                if (slot.child->has_ended()) {
                    slot.child.reset();
                } else {
                    running = true;
                }
            }
            if (!running) {
                std::string port = std::to_string(engine_port());
                std::vector<std::string> arguments = {"--config",  config.string(), "--backend", "cpu",    "--host",
                                                      "127.0.0.1", "--port",        port,        "--no-ui"};
                std::string error;
                auto child = platform::ChildProcess::spawn(binary, arguments, engine_working_dir(), error);
                // An ordinary failure to spawn returns without marking the slot, so a later call
                // may try again.
                if (!child) return "spawning engine: " + error;
                slot.child = std::move(*child);
                slot.adopted.reset();
                record_engine_child(slot.child->pid());
            }
        } catch (...) {
            slot.poisoned = true;
            throw;
        }
    }

    auto deadline = std::chrono::steady_clock::now() + health_wait_limit;
    while (true) {
        // If the server is stopped during this wait, nothing ends the loop early: it runs to the
        // limit and reports this text, unless some healthy server answers first.
        if (std::chrono::steady_clock::now() >= deadline) return std::string("engine did not become healthy in time");
        if (engine_healthy()) return std::nullopt;
        std::this_thread::sleep_for(health_poll_interval);
    }
}

void stop_engine() {
    EngineChildSlot* slot = engine_child_slot.load(std::memory_order_acquire);
    if (!slot) return;
    // Kept until the process has been dealt with, so an overlapping start cannot spawn a new
    // server in the middle of the stop.
    std::unique_lock guard(slot->lock);
    if (slot->poisoned) return;
    if (slot->adopted) {
        // The slot is emptied before the kill, so a second stop finds nothing and does not signal
        // a pid that may by then name another process.
        kill_adopted(*std::exchange(slot->adopted, std::nullopt));
        forget_engine_record();
    }
    if (!slot->child) return;
    platform::ChildProcess child = std::move(*slot->child);
    slot->child.reset();
    child.kill_and_wait();
    forget_engine_record();
}

std::optional<int> engine_child_pid() {
    EngineChildSlot* slot = engine_child_slot.load(std::memory_order_acquire);
    if (!slot) return std::nullopt;
    std::unique_lock guard(slot->lock);
    // An adopted server is not reported here, as it is not a child of this process.
    if (!slot->child) return std::nullopt;
    return slot->child->pid();
}

}  // namespace halvane
