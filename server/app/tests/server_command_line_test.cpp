/*
 * Feeds argument lists to the server's command-line reader and checks the values, the merged
 * configuration and the error messages that result. Arguments turns strings into an argc/argv
 * pair; merged runs the whole sequence from reading, through the initial configuration and the
 * overrides, to the final check. Tests of single lookups, usage text, logging and the executable
 * folder call those functions without merged.
 */
#include "app/server_command_line.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "test_support/temp_folder.h"
#include "test_support/thrown_message.h"

namespace quorvel::server {
namespace {

namespace fs = std::filesystem;
using engine::testing::TempFolder;
using engine::testing::thrown_message;

// Owns the strings its pointers refer to, so an argv taken from it is valid only while the object
// lives and texts stays unchanged. The array has no closing null pointer; a reader has to stop at
// argc.
struct Arguments {
    explicit Arguments(std::vector<std::string> texts) : texts(std::move(texts)) {
        // Names the member explicitly, because the parameter of the same name has just been moved
        // from.
        for (const std::string& text : this->texts) {
            pointers.push_back(text.c_str());
        }
    }
    int argc() const { return static_cast<int>(pointers.size()); }
    const char* const* argv() const { return pointers.data(); }
    ServerCommandLine read() const { return read_server_command_line(argc(), argv()); }

    std::vector<std::string> texts;
    std::vector<const char*> pointers;
};

ServerConfig merged(const std::vector<std::string>& texts) {
    // The temporary Arguments ends with this statement, so the result must not point into argv.
    const ServerCommandLine command_line = Arguments(texts).read();
    ServerConfig config = initial_server_config(command_line);
    // Overrides go on top of the defaults or the file, and the check comes last so that it sees
    // the final values whatever their source.
    apply_command_line(config, command_line);
    check_server_config(config);
    return config;
}

TEST(ServerCommandLine, option_values_follow_their_first_occurrence_and_never_come_from_the_last_argument) {
    // "--config" closes the list and so has no value, while "--host" takes the next word even
    // though it looks like an option. That same "--ui" still counts as a flag.
    const Arguments arguments({"mellorin_server", "--port", "1", "--port", "2", "--host", "--ui", "--config"});
    EXPECT_EQ(option_value(arguments.argc(), arguments.argv(), "--port"), "1");
    EXPECT_EQ(option_value(arguments.argc(), arguments.argv(), "--host"), "--ui");  // taken unchanged
    EXPECT_FALSE(option_value(arguments.argc(), arguments.argv(), "--config").has_value());
    EXPECT_TRUE(has_flag(arguments.argc(), arguments.argv(), "--ui"));
    EXPECT_FALSE(has_flag(arguments.argc(), arguments.argv(), "mellorin_server"));

    // Option and value must be separate words: the joined form leaves config unset, and the
    // requirement then fails as if nothing had been given.
    const ServerCommandLine joined = Arguments({"mellorin_server", "--config=server.json"}).read();
    EXPECT_FALSE(joined.config.has_value());
    EXPECT_EQ(thrown_message([&] { require_config_or_ui(joined); }),
              "missing required --config argument (or use --ui for the native WebUI)");
    EXPECT_EQ(thrown_message([] { require_config_or_ui(Arguments({"mellorin_server"}).read()); }),
              "missing required --config argument (or use --ui for the native WebUI)");
    EXPECT_EQ(thrown_message([] {
                  require_config_or_ui(Arguments({"mellorin_server", "--no-ui"}).read());
              }),
              "missing required --config argument (or use --ui for the native WebUI)");
    EXPECT_EQ(thrown_message([] { require_config_or_ui(Arguments({"mellorin_server", "--ui"}).read()); }), "no error");
}

TEST(ServerCommandLine, usage_text_has_its_38_lines) {
    const std::string usage = server_usage_text();
    std::istringstream lines{std::string(usage)};
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);) {
        all.push_back(line);
    }
    // Ends the test on a wrong count, since the checks below index up to all[34].
    ASSERT_EQ(all.size(), 38u);
    EXPECT_TRUE(usage.ends_with("  POST /v1/tasks/run\n"));
    EXPECT_EQ(all[12], R"(  --cors-origins "*"              experimental; disabled by default. Allows browser)");
    EXPECT_EQ(all[14], "");
    // The default named is the one this build really uses (its ggml has only the CPU backend).
    EXPECT_TRUE(all[9].find("  default cpu, the first this build has") != std::string::npos) << all[9];
    EXPECT_TRUE(all[34].starts_with("       s"));
}

TEST(ServerCommandLine, ui_without_config_starts_a_model_management_host) {
    const ServerConfig config = merged({"mellorin_server", "--ui"});
    EXPECT_TRUE(config.ui);
    EXPECT_TRUE(config.ui_management);
    EXPECT_TRUE(config.lazy_load);
    EXPECT_TRUE(config.models.empty());
    EXPECT_EQ(config.backend, BackendKind::cpu);  // the only backend of this build's ggml
    // "--no-ui" wins although "--ui" is present too.
    EXPECT_FALSE(merged({"mellorin_server", "--ui", "--no-ui"}).ui);
}

TEST(ServerCommandLine, options_override_the_configuration_file) {
    TempFolder folder;
    const fs::path file =
        folder.write("server.json", R"({"threads":3,"port":9000,"models":[{"id":"a","path":"m","family":"f"}]})");
    // Numbers are read the way std::stoi reads them: a leading blank or plus sign is accepted and
    // text after the digits is dropped, so "8123abc" gives 8123 and "+2" gives 2. These replace
    // the file's port 9000 and 3 threads.
    const ServerConfig config = merged({"mellorin_server",
                                        "--config",
                                        file.string(),
                                        "--port",
                                        "8123abc",
                                        "--backend",
                                        "cpu",
                                        "--device",
                                        " -1",
                                        "--threads",
                                        "+2",
                                        "--busy-timeout-ms",
                                        "0",
                                        "--host",
                                        "127.0.0.2",
                                        "--cors-origins",
                                        "*",
                                        "--ui-management",
                                        "--model-spec-override",
                                        "specs/x.json",
                                        "--no-ui"});
    EXPECT_EQ(config.port, 8123);
    EXPECT_EQ(config.backend, BackendKind::cpu);
    EXPECT_EQ(config.device, -1);
    EXPECT_EQ(config.threads, 2);
    EXPECT_EQ(config.busy_timeout_ms, 0);
    EXPECT_EQ(config.host, "127.0.0.2");
    EXPECT_EQ(config.cors_origins, "*");
    EXPECT_TRUE(config.ui_management);
    EXPECT_FALSE(config.ui);
    EXPECT_EQ(config.model_spec_override, fs::path("specs/x.json"));  // not joined to the file's folder
    // A path from the file does join that file's folder, unlike the override given as an option.
    EXPECT_EQ(config.models.at(0).path, folder.path() / "m");
}

TEST(ServerCommandLine, bad_values_fail_with_their_messages_whatever_their_source) {
    TempFolder folder;
    const fs::path bad_cors =
        folder.write("cors.json", R"({"cors_origins":"http://x","models":[{"id":"a","path":"m","family":"f"}]})");
    const fs::path many_threads =
        folder.write("threads.json", R"({"threads":100000,"models":[{"id":"a","path":"m","family":"f"}]})");
    // 99999999999 does not fit an int and fails while being parsed, whereas 70000 parses and fails
    // the range check. A value from a file gets the option's wording too, as threads.json with
    // 100000 shows.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"s", "--ui", "--port", "abc"}, "invalid stoi argument"},
        {{"s", "--ui", "--threads", "99999999999"}, "stoi argument out of range"},
        {{"s", "--ui", "--backend", "best"}, "unsupported server backend: best"},
        {{"s", "--ui", "--backend", "opencl"}, "unsupported backend: opencl"},
        {{"s", "--ui", "--cors-origins", "http://x"},
         "--cors-origins must be '*' (allow all origins) or '' (disabled)"},
        {{"s", "--config", bad_cors.string()}, "--cors-origins must be '*' (allow all origins) or '' (disabled)"},
        {{"s", "--ui", "--threads", "0"}, "--threads must be positive"},
        {{"s", "--ui", "--threads", "100000"}, "--threads must be at most 512"},
        {{"s", "--config", many_threads.string()}, "--threads must be at most 512"},
        {{"s", "--ui", "--busy-timeout-ms", "-1"}, "--busy-timeout-ms must be >= 0 (0 disables the guard)"},
        {{"s", "--ui", "--port", "70000"}, "--port must be in 1..65535"},
        {{"s", "--ui", "--port", "0"}, "--port must be in 1..65535"},
    };
    for (const auto& [texts, message] : cases) {
        EXPECT_EQ(thrown_message([&] { merged(texts); }), message) << texts.back();
    }
    EXPECT_EQ(merged({"s", "--ui", "--cors-origins", ""}).cors_origins, "");
}

TEST(ServerCommandLine, logging_is_on_with_the_flag_or_a_log_file) {
    EXPECT_FALSE(command_line_log_config(Arguments({"s"}).read()).enabled);
    EXPECT_TRUE(command_line_log_config(Arguments({"s", "--log"}).read()).enabled);
    // A log file name turns logging on without "--log".
    const engine::core::LogConfig with_file = command_line_log_config(Arguments({"s", "--log-file", "x.log"}).read());
    EXPECT_TRUE(with_file.enabled);
    EXPECT_EQ(with_file.log_file, "x.log");
}

TEST(ServerCommandLine, executable_folder_is_the_running_programs_then_the_program_paths_then_the_current_one) {
    TempFolder folder;
    const fs::path program = folder.write("bin/mellorin_server", "#!");
    const fs::path bin = folder.path() / "bin";
    // Stands in for the system's link to the running executable.
    const fs::path self = folder.path() / "self";
    fs::create_symlink(program, self);
    // Never created, so this link leads nowhere and argv[0] has to decide.
    const fs::path no_link = folder.path() / "no link";
    const fs::path dotted = bin / ".." / "bin" / "mellorin_server";
    struct Case {
        std::vector<std::string> argv;
        fs::path self_link;
        fs::path expected;
    };
    // A working link wins over argv[0], whatever that says. Without one, argv[0] counts only if it
    // names an existing file: a missing file, an empty string, an empty list and a folder fall
    // back to the current folder. The dotted path comes out as plain bin, with its ".." resolved.
    const Case cases[] = {
        {{"mellorin_server"}, self, bin},  // started through PATH
        {{(folder.path() / "a link elsewhere").string()}, self, bin},
        {{dotted.string()}, no_link, bin},
        {{"mellorin_server"}, no_link, fs::current_path()},
        {{(bin / "missing").string()}, no_link, fs::current_path()},
        {{""}, no_link, fs::current_path()},
        {{}, no_link, fs::current_path()},
        {{bin.string()}, no_link, fs::current_path()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(executable_folder(Arguments(c.argv).read(), c.self_link), c.expected)
            << (c.argv.empty() ? "(no arguments)" : c.argv[0]) << " with " << c.self_link;
    }
}

}  // namespace
}  // namespace quorvel::server
