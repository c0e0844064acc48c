// The autostart entry's Exec line: quoting by the Desktop Entry rules, and the environment it carries, read
// back by the desktop entry launcher of GLib as a login session would.
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>

#include "platform/posix/autostart.h"
#include "test_support.h"

namespace halvane::platform {
namespace {

namespace fs = std::filesystem;

// Two rounds of escaping meet here. Quoting puts a backslash before a double quote, backtick,
// dollar sign or backslash; the key's own escaping then doubles each backslash. So one quote ends
// up behind two backslashes, and one backslash becomes four. Line breaks and tabs are touched by
// the second round only and get a single backslash.
TEST(Autostart, exec_quoting_escapes_reserved_characters_twice_over) {
    // The right-hand sides are raw strings and show the entry's text exactly; the left-hand sides
    // use C++ escapes, so "\\" there is one backslash.
    const std::pair<const char*, const char*> cases[] = {
        {"/opt/halvane/halvane", R"("/opt/halvane/halvane")"},
        {"/home/a b/halvane", R"("/home/a b/halvane")"},
        {"/x/\"q\"/h", R"("/x/\\"q\\"/h")"},
        {"/x/$HOME/`id`", R"("/x/\\$HOME/\\`id\\`")"},
        {"/x/back\\slash", R"("/x/back\\\\slash")"},
        {"/x/100%/h", R"("/x/100%%/h")"},
        {"/x/line\nbreak\ttab", R"("/x/line\nbreak\ttab")"},
    };
    for (auto [path, quoted] : cases) EXPECT_EQ(desktop_exec_quote(path), quoted) << path;
}

// Compares the text alone: no settings give no env at all, and a setting is quoted as a whole,
// name included, by the same rules as the path. Whether a launcher reads it back correctly is the
// launch test's business.
TEST(Autostart, exec_sets_the_programs_environment_through_env) {
    const std::pair<std::vector<EnvironmentSetting>, const char*> cases[] = {
        {{}, R"("/opt/h/halvane")"},
        {{{"HALVANE_HOME", "/home/u/.cache/mellorin/desktop"}, {"HALVANE_CONFIG", "/home/u/run-server.json"}},
         R"(env "HALVANE_HOME=/home/u/.cache/mellorin/desktop" "HALVANE_CONFIG=/home/u/run-server.json" "/opt/h/halvane")"},
        {{{"HALVANE_HOME", "/a b/\"q\"/$HOME/`id`/back\\slash/100%"}},
         R"(env "HALVANE_HOME=/a b/\\"q\\"/\\$HOME/\\`id\\`/back\\\\slash/100%%" "/opt/h/halvane")"},
        {{{"HALVANE_PORT", "9001"}}, R"(env "HALVANE_PORT=9001" "/opt/h/halvane")"},
    };
    for (const auto& [environment, exec] : cases) {
        EXPECT_EQ(autostart_exec_value("/opt/h/halvane", environment), exec) << exec;
    }
}

// Cleared before each entry is written and again before it is launched, then compared one by one.
// A variable added to autostart_environment() has to be added here too, or its value goes
// unchecked.
constexpr const char* carried[] = {"HALVANE_HOME", "HALVANE_CONFIG", "HALVANE_BIN", "HALVANE_PORT"};

// A file that cannot be opened gives an empty text, so a missing recording shows up as a failed
// comparison.
std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every part must end in a NUL; text after the last one is dropped. "a", NUL, NUL gives "a" and an
// empty part, so empty arguments survive. NUL is the separator because the values under test may
// hold line breaks.
std::vector<std::string> split_at_nul(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
        parts.push_back(text.substr(start, end - start));
    }
    return parts;
}

// Stands in for the program: records the arguments it was started with and its environment beside itself.
void write_recording_program(const fs::path& path) {
    std::ofstream(path) << "#!/bin/sh\n"
                           "printf '%s\\0' \"$0\" \"$@\" >\"${0%/*}/argv\"\n"
                           "env -0 >\"${0%/*}/environ\"\n";
    fs::permissions(path, fs::perms::owner_all);
}

struct Started {
    std::vector<std::string> argv;
    std::map<std::string, std::string> environment;
};

// Starts the entry as a session's autostart does, through GLib's desktop entry launcher, and waits for it.
Started launch_entry(const fs::path& entry, const fs::path& program) {
    g_autoptr(GDesktopAppInfo) info = g_desktop_app_info_new_from_filename(entry.c_str());
    EXPECT_NE(info, nullptr) << "GLib does not take the entry:\n" << file_text(entry);
    // A function that returns a value cannot use ASSERT, hence the separate check. The empty
    // result then fails the caller's comparison of the arguments.
    if (info == nullptr) return {};
    GPid pid = 0;
    g_autoptr(GError) error = nullptr;
    auto record_pid = [](GDesktopAppInfo*, GPid started, gpointer into) { *static_cast<GPid*>(into) = started; };
    // The search flag lets the bare "env" of the Exec line be found on PATH. The other flag leaves
    // the process as our own child; otherwise GLib would reap it and the exit status could not be
    // read here.
    gboolean launched = g_desktop_app_info_launch_uris_as_manager(
        info, nullptr, nullptr, static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
        nullptr, record_pid, &pid, &error);
    EXPECT_TRUE(launched) << (error ? error->message : "");
    if (!launched) return {};
    // The recordings are complete only once the script has ended, so they are read after the wait.
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the entry's program failed:\n" << file_text(entry);
    Started started;
    started.argv = split_at_nul(file_text(program.parent_path() / "argv"));
    for (const auto& line : split_at_nul(file_text(program.parent_path() / "environ"))) {
        // Cut at the first "=", since a value may hold more: "HALVANE_HOME=/data/a=b" gives the
        // value "/data/a=b".
        auto equals = line.find('=');
        if (equals != std::string::npos) started.environment[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return started;
}

// Each case goes the whole way: set the variables as the user had them, write the entry, clear
// them, launch the entry through GLib and compare what the program saw.
TEST(Autostart, entry_starts_the_program_with_the_environment_it_was_written_with) {
    // XDG_CONFIG_HOME points into this folder, which keeps the test away from the autostart entry
    // of the user who runs it.
    fs::path folder = halvane::testing::fresh_test_folder("autostart");
    ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
    // The launcher would announce the start on the session bus: there is none here to announce it on.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (folder / "no-bus").string()).c_str(), 1);
    // The program's own path needs the same quoting as the values (but no "%": GLib looks the program up
    // before it expands the field codes).
    fs::path program = folder / "opt $HOME `id` \"q\" 'a' back\\slash" / "halvane";
    // env(1) takes an argument holding "=" for an assignment, wherever it stands.
    fs::path program_with_equals = folder / "opt=1" / "halvane=2";
    // The byte 0xff occurs nowhere in UTF-8, yet Linux takes it in a file name.
    fs::path program_not_utf8 = folder / "opt\xff" / "halvane";
    // The program that must be refused is created as well, so its refusal cannot come from a
    // missing file.
    for (const fs::path& path : {program, program_with_equals, program_not_utf8}) {
        fs::create_directories(path.parent_path());
        write_recording_program(path);
    }
    fs::path working_folder = fs::current_path();

    using Values = std::map<std::string, std::string>;
    // A case with a refusal leaves `expected` empty, as nothing is launched. The defaults of the
    // last two members let ordinary cases leave them out.
    struct Case {
        const char* what;
        Values set;                            // what the user started the program with
        Values expected;                       // what the login starts it with
        fs::path started{};                    // the program the entry starts, else `program`
        std::optional<std::string> refusal{};  // instead of an entry
    };
    const std::string not_utf8 = " is not UTF-8 text, which a desktop entry cannot hold";
    // The refused values break UTF-8 in different ways: c0 af spells "/" (0x2f) in two bytes
    // instead of one, ed a0 80 encodes the surrogate U+D800, and e2 82 lacks the third byte that
    // e2 announces. Among the accepted ones, "%u" would be taken for a field code if its percent
    // sign were not doubled.
    const Case cases[] = {
        {"nothing set", {}, {}},
        {"a run script's session",
         {{"HALVANE_HOME", "/home/u/.cache/mellorin/desktop"},
          {"HALVANE_CONFIG", "/home/u/.cache/mellorin/desktop/run-server.json"},
          {"HALVANE_BIN", "/src/build/bin/mellorin_server"},
          {"HALVANE_PORT", "9001"}},
         {{"HALVANE_HOME", "/home/u/.cache/mellorin/desktop"},
          {"HALVANE_CONFIG", "/home/u/.cache/mellorin/desktop/run-server.json"},
          {"HALVANE_BIN", "/src/build/bin/mellorin_server"},
          {"HALVANE_PORT", "9001"}}},
        {"reserved characters",
         {{"HALVANE_HOME", "/data/a b/\"q\"/$HOME/`id`/back\\slash/\\\\two/100%/%u"},
          {"HALVANE_CONFIG", "/c/it's;a|b&c<d>e*f?g#h~i(j)k=l.json"}},
         {{"HALVANE_HOME", "/data/a b/\"q\"/$HOME/`id`/back\\slash/\\\\two/100%/%u"},
          {"HALVANE_CONFIG", "/c/it's;a|b&c<d>e*f?g#h~i(j)k=l.json"}}},
        {"line breaks and tabs",
         {{"HALVANE_HOME", "/data/line\nbreak\ttab"}},
         {{"HALVANE_HOME", "/data/line\nbreak\ttab"}}},
        {"relative paths, which the login would find elsewhere",
         {{"HALVANE_HOME", "data folder"}, {"HALVANE_BIN", "bin/mellorin_server"}, {"HALVANE_PORT", "9002"}},
         {{"HALVANE_HOME", (working_folder / "data folder").string()},
          {"HALVANE_BIN", (working_folder / "bin/mellorin_server").string()},
          {"HALVANE_PORT", "9002"}}},
        {"empty values, which the program takes as unset", {{"HALVANE_HOME", ""}, {"HALVANE_PORT", ""}}, {}},
        {"a program path holding \"=\"",
         {{"HALVANE_HOME", "/data/a=b"}, {"HALVANE_PORT", "9003"}},
         {{"HALVANE_HOME", "/data/a=b"}, {"HALVANE_PORT", "9003"}},
         program_with_equals},
        {"a program path holding \"=\", nothing set", {}, {}, program_with_equals},
        {"a stray byte", {{"HALVANE_HOME", "/data/\xff"}}, {}, {}, "HALVANE_HOME" + not_utf8},
        {"an overlong form of \"/\"", {{"HALVANE_CONFIG", "/c/\xc0\xaf.json"}}, {}, {}, "HALVANE_CONFIG" + not_utf8},
        {"a surrogate", {{"HALVANE_BIN", "/b/\xed\xa0\x80"}}, {}, {}, "HALVANE_BIN" + not_utf8},
        {"a cut sequence", {{"HALVANE_PORT", "9\xe2\x82"}}, {}, {}, "HALVANE_PORT" + not_utf8},
        {"a program path that is not UTF-8", {}, {}, program_not_utf8, "the executable's path" + not_utf8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removing must succeed even in the first round, when no entry exists. It also keeps an
        // entry of the previous case from hiding a refusal that should leave none.
        ASSERT_EQ(set_autostart(false), std::nullopt);
        const fs::path& started_program = c.started.empty() ? program : c.started;
        ::setenv("APPIMAGE", started_program.c_str(), 1);
        // Values of the previous case, or of the shell that started the tests, would otherwise be
        // written into this entry.
        for (const char* name : carried) ::unsetenv(name);
        for (const auto& [name, value] : c.set) ::setenv(name.c_str(), value.c_str(), 1);
        // One comparison covers both outcomes: an empty `refusal` expects success, a filled one
        // expects exactly that text.
        EXPECT_EQ(set_autostart(true), c.refusal);
        if (c.refusal) {
            EXPECT_FALSE(autostart_enabled()) << "no entry that would start nothing";
            continue;
        }
        // The login's environment has none of them: whatever the program sees came through the entry.
        for (const char* name : carried) ::unsetenv(name);
        Started started = launch_entry(autostart_entry_path(), started_program);
        // The program's path must be the only element: neither env nor the /bin/sh detour for a
        // path holding "=" may leave an argument behind.
        EXPECT_EQ(started.argv, std::vector<std::string>{started_program.string()});
        for (const char* name : carried) {
            auto seen = started.environment.find(name);
            auto expected = c.expected.find(name);
            // Optionals keep an unset variable apart from an empty one, so the case with empty
            // values fails if the entry carries them as empty.
            std::optional<std::string> seen_value, expected_value;
            if (seen != started.environment.end()) seen_value = seen->second;
            if (expected != c.expected.end()) expected_value = expected->second;
            EXPECT_EQ(seen_value, expected_value) << name;
        }
    }
    // The entry has to go while XDG_CONFIG_HOME still points at the test folder; after the
    // unsetenv below, the same call would aim at the user's own entry. The carried variables need
    // no clearing, as the last case sets none.
    ASSERT_EQ(set_autostart(false), std::nullopt);
    for (const char* name : {"APPIMAGE", "XDG_CONFIG_HOME", "DBUS_SESSION_BUS_ADDRESS"}) ::unsetenv(name);
}

TEST(Autostart, entry_lives_in_the_xdg_autostart_folder) {
    ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
    // Only the path's text is compared, so the folder need not exist.
    EXPECT_EQ(autostart_entry_path(), "/cfg/autostart/halvane.desktop");
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", "/home/u", 1);
    EXPECT_EQ(autostart_entry_path(), "/home/u/.config/autostart/halvane.desktop");
}

}  // namespace
}  // namespace halvane::platform
