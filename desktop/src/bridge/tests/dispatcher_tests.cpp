// The dispatcher: the command table, argument reading with its texts, at-once and task answers, the
// window and settings commands against a fake shell and hotkey facility.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "bridge/command_table.h"
#include "bridge/dispatcher.h"
#include "bridge/tests/fake_platform.h"
#include "settings/settings.h"
#include "test_support.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Sends page commands through the dispatcher and checks the answers and what they change. The
// first tests read the command table directly. The fixture then builds `AppServices` from a fake
// shell, fake hotkeys and a real task pool, and its helpers `ok` and `error` send a command
// through `call` and wait for the answer's text. Settings live in memory for the whole process and
// in a file in the data folder, so `SetUp` has to choose a new folder and restore the defaults
// before a test sends commands. The last test uses a `TaskPool` on its own.
TEST(CommandTable, lists_the_43_commands_with_their_arguments_and_answer_kind) {
    // name, "at once" or "task", arguments as key:kind
    const std::vector<std::tuple<std::string, std::string, std::string>> expected = {
        {"open_main", "at once", ""},
        {"open_settings", "at once", ""},
        {"open_history", "at once", ""},
        {"open_library", "at once", ""},
        {"hide_window", "at once", "label:text"},
        {"toggle_widget", "at once", ""},
        {"hide_widget", "at once", ""},
        {"save_widget_position", "at once", "x:i32 y:i32"},
        {"reset_widget_position", "at once", ""},
        {"get_settings", "at once", ""},
        {"set_settings", "at once", "newSettings:settings"},
        {"reset_settings", "at once", ""},
        {"get_autostart", "at once", ""},
        {"set_autostart", "at once", "enabled:bool"},
        {"dictation_phase", "at once", ""},
        {"engine_url", "at once", ""},
        {"provisioning_status", "at once", ""},
        {"ui_toggle", "task", ""},
        {"record_start", "task", ""},
        {"record_stop", "task", ""},
        {"transcribe", "task", "wavB64:text model:text?"},
        {"synthesize", "task", "text:text voice:text? speed:number?"},
        {"render_podcast", "task", "turns:turns gapMs:unsigned? speed:number?"},
        {"list_voices", "task", ""},
        {"save_audio", "task", "wavB64:text name:text"},
        {"engine_status", "task", ""},
        {"restart_engine", "task", ""},
        {"history_list", "task", ""},
        {"history_audio", "task", "id:text"},
        {"history_export", "task", "id:text name:text"},
        {"history_delete", "task", "id:text"},
        {"history_clear", "task", ""},
        {"history_retry", "task", "id:text"},
        {"library_list", "task", ""},
        {"library_save", "task", "wavB64:text kind:text title:text seconds:unsigned? voices:texts? text:text?"},
        {"library_play", "task", "id:text"},
        {"library_export", "task", "id:text name:text"},
        {"library_delete", "task", "id:text"},
        {"storage_status", "task", ""},
        {"storage_use_r2", "task", "useR2:bool"},
        {"storage_configure_r2", "task", "cfg:r2 useR2:bool"},
        {"storage_test_r2", "task", "cfg:r2"},
        {"storage_migrate", "task", ""},
    };
    // Turns an argument kind into the short form of the list above, where a question mark marks an
    // optional argument. A kind that the switch does not know gives "?" and so fails the
    // comparison.
    auto kind_name = [](ArgKind kind) {
        switch (kind) {
            case ArgKind::text:
                return "text";
            case ArgKind::optional_text:
                return "text?";
            case ArgKind::optional_number:
                return "number?";
            case ArgKind::optional_unsigned:
                return "unsigned?";
            case ArgKind::optional_text_list:
                return "texts?";
            case ArgKind::boolean:
                return "bool";
            case ArgKind::int32:
                return "i32";
            case ArgKind::settings:
                return "settings";
            case ArgKind::r2_config:
                return "r2";
            case ArgKind::turn_list:
                return "turns";
        }
        return "?";
    };
    auto table = command_table();
    // Has to hold before the loop, which indexes the table by the expected list and would read
    // past the end of a shorter one.
    ASSERT_EQ(table.size(), 43u);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& [name, answered, args] = expected[i];
        EXPECT_EQ(table[i].name, name);
        EXPECT_EQ(table[i].answered == Answered::at_once ? "at once" : "task", answered) << name;
        // Joins the arguments in table order, so `x` and `y` of `save_widget_position` give "x:i32
        // y:i32". A swapped order or a renamed key fails just as a missing argument does.
        std::string listed;
        for (const ArgSpec& a : table[i].args) {
            listed += (listed.empty() ? "" : " ") + std::string(a.key) + ":" + kind_name(a.kind);
        }
        EXPECT_EQ(listed, args) << name;
    }
    // Names are matched with their case: `open_main` is in the table, but this spelling gives
    // null.
    EXPECT_EQ(find_command("Open_main"), nullptr);
}

// A task that ends by an exception still has to answer its page, in the form its command uses.
// Some commands put a prefix before the text ("restart task" for `restart_engine`),
// `history_delete` puts none, and `engine_status` and `list_voices` turn the failure into an
// ordinary value.
TEST(CommandTable, abnormal_ends_answer_in_the_form_of_each_command) {
    std::exception_ptr fault = std::make_exception_ptr(std::runtime_error("boom"));
    auto answer = [&](const char* name) {
        // The outcome holds either error text or a JSON value. Tagging which one it was lets a
        // single string comparison check both the kind and the content. The name must be in the
        // table, as the pointer is dereferenced unchecked.
        CommandOutcome outcome = abnormal_task_answer(*find_command(name), 7, fault);
        if (auto* text = std::get_if<std::string>(&outcome)) return "error: " + *text;
        return "value: " + std::get<OrderedJson>(outcome).dump();
    };
    EXPECT_EQ(answer("synthesize"), "error: synthesize task: task 7 panicked with message \"boom\"");
    EXPECT_EQ(answer("history_audio"), "error: history_audio task: task 7 panicked with message \"boom\"");
    EXPECT_EQ(answer("restart_engine"), "error: restart task: task 7 panicked with message \"boom\"");
    EXPECT_EQ(answer("history_delete"), "error: task 7 panicked with message \"boom\"");
    EXPECT_EQ(answer("engine_status"), "value: {\"reachable\":false}");
    EXPECT_EQ(answer("history_list"), "error: history_list task: task 7 panicked with message \"boom\"")
        << "the history page says that its list could not be read";
    EXPECT_EQ(answer("library_list"), "error: library_list task: task 7 panicked with message \"boom\"")
        << "the library page says that its list could not be read";
    EXPECT_EQ(answer("list_voices"), "value: [\"alba\"]");
    // A thrown int is not a `std::exception` and has no message to quote, so the text ends after
    // "panicked".
    CommandOutcome no_message = abnormal_task_answer(*find_command("record_stop"), 3, std::make_exception_ptr(42));
    EXPECT_EQ(std::get<std::string>(no_message), "record_stop task: task 3 panicked");
}

class DispatcherTest : public ::testing::Test {
protected:
    // Points the data folder and the autostart folder into a test folder and drops a port
    // inherited from the caller's environment, without which the default 8080 could not be
    // expected. The settings in memory outlive a test, so they are put back to the defaults here.
    void SetUp() override {
        home_ = halvane::testing::fresh_test_folder("dispatcher");
        ::setenv("HALVANE_HOME", home_.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home_ / "xdg").c_str(), 1);
        ::unsetenv("HALVANE_PORT");
        settings::replace_current(Settings::defaults());
    }
    // Gives the owner full rights on the folder again. The overload with an error code keeps a
    // failure here from throwing.
    void TearDown() override {
        std::error_code ignored;
        fs::permissions(home_, fs::perms::owner_all, ignored);
    }
    // Calls a command and waits for its one answer.
    CommandAnswer call(const std::string& name, json args = json::object()) {
        // The promise and the counter are shared with the callback, so they stay alive as long as
        // either side needs them, even when the answer comes from a pool thread.
        auto answered = std::make_shared<std::promise<CommandAnswer>>();
        auto count = std::make_shared<std::atomic<int>>(0);
        handle_page_command(services_, {name, std::move(args), "main", [answered, count](const CommandAnswer& a) {
                                            // Only the first answer may set the promise, since a
                                            // second `set_value` would throw inside the callback.
                                            if (count->fetch_add(1) == 0) answered->set_value(a);
                                        }});
        // Works for both kinds of command: an at-once answer is already there, and a task's answer
        // is waited for.
        return answered->get_future().get();
    }
    // A refusal is reported as a test failure with its text, but the text is returned all the
    // same, so the caller's own comparison still runs. `error` does the same for an unexpected
    // success.
    std::string ok(const std::string& name, json args = json::object()) {
        CommandAnswer a = call(name, std::move(args));
        EXPECT_TRUE(a.ok) << name << ": " << a.text;
        return a.text;
    }
    std::string error(const std::string& name, json args = json::object()) {
        CommandAnswer a = call(name, std::move(args));
        EXPECT_FALSE(a.ok) << name << ": " << a.text;
        return a.text;
    }
    // Makes later saves fail without changing permissions, so it also works when the tests run as
    // root. The file has to go first, because a folder cannot be created where a file of that name
    // exists.
    void make_settings_unwritable() {
        fs::remove(home_ / "settings.json");
        fs::create_directories(home_ / "settings.json");  // a folder cannot be replaced by the file
    }

    fs::path home_;
    // The fakes and the pool are declared before `services_`, which is constructed from them.
    // Members are destroyed in reverse order, so the pool goes before the fakes that its tasks may
    // still call.
    halvane::testing::FakeShell shell_;
    halvane::testing::FakeHotkeys hotkeys_;
    TaskPool tasks_{2};
    AppServices services_{shell_, hotkeys_, tasks_};
};

TEST_F(DispatcherTest, unknown_names_are_refused_by_the_bridge_text) {
    EXPECT_EQ(error("open_mian"), "Command open_mian not found");
    EXPECT_EQ(error("OPEN_MAIN"), "Command OPEN_MAIN not found");
}

// Each answer names the argument and the command and then gives the reason: a missing key, a wrong
// type, a value out of range or a missing inner field. A missing key and an explicit null give
// different texts.
TEST_F(DispatcherTest, argument_faults_answer_before_any_work) {
    struct Case {
        const char* command;
        json args;
        std::string answer;
    };
    // The two faults of `x` differ in kind: 10.5 is not an integer at all, so its type is invalid,
    // while 2147483648 is an integer one above the largest signed 32-bit value, so only its value
    // is invalid.
    const Case cases[] = {
        {"history_delete", json::object(),
         "invalid args `id` for command `history_delete`: command history_delete missing required key id"},
        {"history_delete",
         {{"id", 5}},
         "invalid args `id` for command `history_delete`: invalid type: integer `5`, expected a string"},
        {"history_delete",
         {{"id", nullptr}},
         "invalid args `id` for command `history_delete`: invalid type: null, expected a string"},
        {"synthesize",
         {{"text", "hi"}, {"speed", "fast"}},
         "invalid args `speed` for command `synthesize`: invalid type: string \"fast\", expected f32"},
        {"save_widget_position",
         {{"x", 10}},
         "invalid args `y` for command `save_widget_position`: command save_widget_position missing required key y"},
        {"save_widget_position",
         {{"x", 10.5}, {"y", 3}},
         "invalid args `x` for command `save_widget_position`: invalid type: floating point `10.5`, expected i32"},
        {"save_widget_position",
         {{"x", 2147483648ll}, {"y", 3}},
         "invalid args `x` for command `save_widget_position`: invalid value: integer `2147483648`, expected i32"},
        {"render_podcast",
         {{"turns", {{{"voice", "alba"}}}}},
         "invalid args `turns` for command `render_podcast`: missing field `text`"},
        {"render_podcast",
         {{"turns", json::array()}, {"gapMs", -1}},
         "invalid args `gapMs` for command `render_podcast`: invalid value: integer `-1`, expected u32"},
        {"storage_test_r2",
         {{"cfg", {{"accountId", "a"}, {"bucket", "b"}, {"accessKeyId", "c"}}}},
         "invalid args `cfg` for command `storage_test_r2`: missing field `secretAccessKey`"},
        {"library_delete", json::object(),
         "invalid args `id` for command `library_delete`: command library_delete missing required key id"},
        {"library_save",
         {{"wavB64", ""}, {"kind", "x"}, {"title", "t"}, {"voices", {"a", 1}}},
         "invalid args `voices` for command `library_save`: invalid type: integer `1`, expected a string"},
        {"set_autostart",
         {{"enabled", "yes"}},
         "invalid args `enabled` for command `set_autostart`: invalid type: string \"yes\", expected a boolean"},
        {"set_settings",
         {{"newSettings", {{"port", "7424"}}}},
         "invalid args `newSettings` for command `set_settings`: invalid value: settings that do not follow the "
         "rules of settings.json, expected struct Settings"},
    };
    for (const Case& c : cases) EXPECT_EQ(error(c.command, c.args), c.answer) << c.command << " " << c.args.dump();
    // After all the refusals the store still holds the defaults and no file was written, so none
    // of the commands got as far as acting.
    EXPECT_EQ(settings::current(), Settings::defaults());
    EXPECT_FALSE(fs::exists(home_ / "settings.json"));
}

TEST_F(DispatcherTest, simple_queries_answer_at_once) {
    // The port is looked up when the command runs, so setting `HALVANE_PORT` between two calls
    // changes the answer from 8080 to 9001. Answers are JSON text, which is why the strings carry
    // quotes of their own.
    EXPECT_EQ(ok("engine_url"), "\"http://127.0.0.1:8080\"");
    ::setenv("HALVANE_PORT", "9001", 1);
    EXPECT_EQ(ok("engine_url"), "\"http://127.0.0.1:9001\"");
    ::unsetenv("HALVANE_PORT");
    EXPECT_EQ(ok("provisioning_status"), "\"\"");
    EXPECT_EQ(ok("get_settings"), settings::to_json(Settings::defaults()));
    EXPECT_EQ(ok("get_autostart"), "false");
}

TEST_F(DispatcherTest, window_commands_drive_the_shell) {
    EXPECT_EQ(ok("open_settings"), "null");
    EXPECT_TRUE(shell_.windows["settings"].visible);
    EXPECT_EQ(ok("hide_window", {{"label", "settings"}}), "null");
    EXPECT_FALSE(shell_.windows["settings"].visible);
    // Hiding a window that does not exist is not an error; the answer is the same null.
    EXPECT_EQ(ok("hide_window", {{"label", "nope"}}), "null");
    // Starts from a visible widget, so the first toggle has to hide it and the second has to show
    // it.
    shell_.windows["widget"].visible = true;
    ok("toggle_widget");
    EXPECT_FALSE(shell_.windows["widget"].visible);
    ok("toggle_widget");
    EXPECT_TRUE(shell_.windows["widget"].visible);
    EXPECT_EQ(ok("hide_widget"), "null");
    EXPECT_FALSE(shell_.windows["widget"].visible);
    // Showing or toggling must not shift a window. `rfind` with position 0 looks only at the start
    // of the text, so this holds when no recorded call begins with "move".
    for (const auto& call : shell_.calls) EXPECT_EQ(call.rfind("move", 0), std::string::npos) << call;
}

TEST_F(DispatcherTest, widget_position_is_saved_and_reset_to_the_corner) {
    // The negative x has to be kept as it is, since positions are signed. `current` then shows the
    // value in memory and `load` the saved one.
    EXPECT_EQ(ok("save_widget_position", {{"x", -10}, {"y", 300}}), "null");
    EXPECT_EQ(settings::current().widgetX, -10);
    EXPECT_EQ(settings::load().widgetY, 300);
    EXPECT_EQ(ok("reset_widget_position"), "null");
    EXPECT_FALSE(settings::load().widgetX);
    // The corner is the bottom right of the fake monitor, 24 pixels in from both edges for a 340 x
    // 84 window: 1920 - 340 - 24 = 1556 and 1080 - 84 - 24 = 972.
    EXPECT_EQ(shell_.calls.back(), "move widget 1556 972");
}

// The failed save answers an error and stops the command before the move. The position is already
// cleared in memory by then, as the last check shows by not finding `widgetX`.
TEST_F(DispatcherTest, reset_widget_position_that_cannot_save_does_not_move_the_widget) {
    ok("save_widget_position", {{"x", 5}, {"y", 6}});
    make_settings_unwritable();
    // Empties the record, so the check below sees just the calls made by the reset.
    shell_.calls.clear();
    EXPECT_EQ(error("reset_widget_position").rfind("replace settings.json: ", 0), 0u);
    EXPECT_TRUE(shell_.calls.empty());
    EXPECT_EQ(ok("get_settings").find("widgetX"), std::string::npos);
}

// The object sent replaces the settings as a whole and is not merged into the current ones: "mary"
// has to be gone afterwards, because the object names only `soundCues`.
TEST_F(DispatcherTest, set_settings_fills_absent_members_with_defaults_and_rebinds_hotkeys) {
    Settings changed;
    changed.voice = "mary";
    settings::replace_current(changed);
    EXPECT_EQ(ok("set_settings", {{"newSettings", {{"soundCues", false}}}}), R"({"note":"","ok":true})");
    Settings expected;
    expected.soundCues = false;
    EXPECT_EQ(settings::current(), expected);
    EXPECT_EQ(settings::load(), expected);
    // The old shortcuts are dropped together before the new ones are registered, the dictation
    // shortcut first and the speak shortcut second.
    EXPECT_EQ(hotkeys_.calls,
              (std::vector<std::string>{"unregister all", "register Control+Space", "register Control+Shift+Space"}));
    // The new settings carry no widget position, so the widget goes to the corner.
    EXPECT_EQ(shell_.calls.back(), "move widget 1556 972");
}

// A linger under 500 is stored as 6000 and not raised to 500: 499 gives 6000, while 500 and 3000
// are kept.
TEST_F(DispatcherTest, set_settings_keeps_short_lingers_out) {
    const std::pair<int, std::uint64_t> cases[] = {{0, 6000}, {499, 6000}, {500, 500}, {3000, 3000}};
    for (auto [given, stored] : cases) {
        ok("set_settings", {{"newSettings", {{"doneLingerMs", given}}}});
        EXPECT_EQ(settings::current().doneLingerMs, stored) << given;
    }
}

// Both accelerators are checked before a hotkey is touched or a file written, so a refusal leaves
// everything as it was. The second text quotes the modifier in lower case although it was sent as
// "<Win>".
TEST_F(DispatcherTest, set_settings_refuses_invalid_accelerators_and_changes_nothing) {
    EXPECT_EQ(error("set_settings", {{"newSettings", {{"dictationShortcut", "space"}}}}),
              "'space' has no modifier. A bare key would be captured from every application you type in.");
    EXPECT_EQ(error("set_settings", {{"newSettings", {{"speakShortcut", "<Win>s"}}}}),
              "'win' is not a modifier. Use Control, Shift, Alt or Super.");
    EXPECT_TRUE(hotkeys_.calls.empty());
    EXPECT_FALSE(fs::exists(home_ / "settings.json"));
}

// The settings keep the text as it came, spaces included, while the hotkey facility is given a
// converted form with "+" between the parts and the letter in upper case.
TEST_F(DispatcherTest, set_settings_stores_accelerators_exactly_as_sent) {
    ok("set_settings", {{"newSettings", {{"dictationShortcut", " <Alt>d "}}}});
    EXPECT_EQ(settings::current().dictationShortcut, " <Alt>d ");
    EXPECT_EQ(hotkeys_.registered, (std::vector<std::string>{"Alt+D ", "Control+Shift+Space"}));
}

TEST_F(DispatcherTest, set_settings_with_a_taken_hotkey_restores_the_old_ones) {
    // Holds the converted form, which is what the facility is asked for, and not the "<Alt>F9" of
    // the settings.
    hotkeys_.taken = {"Alt+F9"};
    EXPECT_EQ(error("set_settings", {{"newSettings", {{"dictationShortcut", "<Alt>F9"}}}}),
              "Alt+F9 could not be registered \u2014 another app may have it (the shortcut is already grabbed by "
              "another client).");
    // The fake starts with nothing registered, so finding both defaults here shows that the failed
    // attempt registered the shortcuts of the old settings again.
    EXPECT_EQ(hotkeys_.registered, (std::vector<std::string>{"Control+Space", "Control+Shift+Space"}));
    EXPECT_EQ(settings::current(), Settings::defaults());
    EXPECT_FALSE(fs::exists(home_ / "settings.json"));
}

// A failed save does not undo the change: the hotkeys and the store already hold the new settings,
// so the answer is a success whose note gives the reason. `reset_settings` answers the same
// failure with an error.
TEST_F(DispatcherTest, set_settings_that_cannot_save_succeeds_with_a_note) {
    make_settings_unwritable();
    auto answer = json::parse(ok("set_settings", {{"newSettings", {{"voice", "paul"}}}}));
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["note"].get<std::string>().rfind(
                  "hotkeys updated, but couldn't save settings: replace settings.json: ", 0),
              0u);
    EXPECT_EQ(settings::current().voice, "paul");
}

// Unlike `set_settings`, a reset is not refused when a shortcut is taken. The defaults are saved
// all the same, and the note names the shortcut that does not work yet.
TEST_F(DispatcherTest, reset_settings_saves_defaults_even_when_a_default_hotkey_is_taken) {
    Settings changed;
    changed.voice = "mary";
    changed.widgetX = 1;
    changed.widgetY = 2;
    settings::replace_current(changed);
    hotkeys_.taken = {"Control+Shift+Space"};
    std::string answer = ok("reset_settings");
    // Compared as whole text, so the order of the members counts too: `note`, then `settings`. The
    // dash stands in an ordinary literal between the raw ones, because its escape would not be
    // converted inside a raw string.
    EXPECT_EQ(
        answer,
        R"({"note":"Control+Shift+Space is currently taken by another app )"
        "\u2014"
        R"( the default is saved; free it (or close that app) and it will work (the shortcut is already grabbed by another )"
        R"(client).","settings":)" +
            settings::to_json(Settings::defaults()) + "}");
    EXPECT_EQ(settings::load(), Settings::defaults());
}

// The store is replaced first, then saved, and the widget moves last. A failed save therefore
// leaves the defaults in memory, answers an error and never reaches the move.
TEST_F(DispatcherTest, reset_settings_fails_on_a_save_failure_after_replacing_the_store) {
    Settings changed;
    changed.voice = "mary";
    settings::replace_current(changed);
    make_settings_unwritable();
    shell_.calls.clear();
    EXPECT_EQ(error("reset_settings").rfind("replace settings.json: ", 0), 0u);
    EXPECT_EQ(settings::current(), Settings::defaults());
    EXPECT_TRUE(shell_.calls.empty()) << "the widget is not moved";
}

// Switching off without an entry and switching on twice both answer null, so a page may repeat a
// request.
TEST_F(DispatcherTest, launch_at_login_switches_the_autostart_entry) {
    EXPECT_EQ(ok("get_autostart"), "false");
    EXPECT_EQ(ok("set_autostart", {{"enabled", false}}), "null");
    EXPECT_EQ(ok("set_autostart", {{"enabled", true}}), "null");
    EXPECT_EQ(ok("set_autostart", {{"enabled", true}}), "null");
    EXPECT_EQ(ok("get_autostart"), "true");
    // Lies under the `XDG_CONFIG_HOME` that `SetUp` chose, so the test leaves the user's own
    // autostart entries alone.
    fs::path entry = home_ / "xdg" / "autostart" / "halvane.desktop";
    std::ifstream in(entry);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The entry starts this program in this data folder.
    EXPECT_NE(content.find("\nExec=env \"HALVANE_HOME=" + home_.string() + "\" \"" +
                           fs::read_symlink("/proc/self/exe").string() + "\"\n"),
              std::string::npos)
        << content;
    EXPECT_EQ(ok("set_autostart", {{"enabled", false}}), "null");
    EXPECT_EQ(ok("get_autostart"), "false");
    EXPECT_FALSE(fs::exists(entry));
}

TEST_F(DispatcherTest, task_commands_answer_each_call_once) {
    ::setenv("HALVANE_BIN", (home_ / "missing-server").c_str(), 1);
    ::setenv("HALVANE_PORT", std::to_string(halvane::testing::free_loopback_port()).c_str(), 1);
    // A binary path that does not exist makes the restart fail with a known text, so the test
    // needs no engine.
    std::string expected = "engine binary not found: " + (home_ / "missing-server").string() + " (set HALVANE_BIN)";
    // The two calls come from separate threads and may overlap; each has to get an answer through
    // its own callback.
    auto first = std::async(std::launch::async, [&] { return call("restart_engine"); });
    auto second = std::async(std::launch::async, [&] { return call("restart_engine"); });
    // Both answers are awaited before the variables are cleared, since a task may read them at any
    // moment until it answers.
    EXPECT_EQ(first.get().text, expected);
    EXPECT_EQ(second.get().text, expected);
    ::unsetenv("HALVANE_BIN");
    ::unsetenv("HALVANE_PORT");
}

// The byte 0xff cannot occur in UTF-8, so the string cannot be written as JSON. The callback must
// still be answered, with the writer's message as an error.
TEST_F(DispatcherTest, a_value_that_cannot_be_written_answers_the_writers_text) {
    CommandAnswer answer;
    respond_json([&](const CommandAnswer& a) { answer = a; }, OrderedJson(std::string("\xff\xfe")));
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.text.find("invalid UTF-8"), std::string::npos) << answer.text;
}

// Tasks that block for minutes (transcriptions, retries, engine restarts) must not hold back a toggle or a
// quick command spawned after them, however many of them there are.
TEST(TaskPool, blocked_tasks_never_hold_back_a_later_task_and_extra_threads_end_when_idle) {
    // Keeps two warm threads and lets extra ones end after 50 ms without work, short enough for
    // the test to watch it happen.
    TaskPool pool(2, TaskPool::default_max_threads, std::chrono::milliseconds(50));
    std::mutex lock;
    std::condition_variable changed;
    bool released = false;
    int blocked = 0;
    // Six blocked tasks are more than the two warm threads can hold, so the pool has to start
    // further threads before the seventh task can run.
    for (int i = 0; i < 6; ++i) {
        pool.spawn([&](std::uint64_t) {
            std::unique_lock guard(lock);
            ++blocked;
            changed.notify_all();
            // Waiting gives up the mutex, which lets the other tasks get in and count themselves.
            changed.wait(guard, [&] { return released; });
        });
    }
    std::promise<std::uint64_t> quick;
    pool.spawn([&](std::uint64_t number) { quick.set_value(number); });
    auto answered = quick.get_future();
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the seventh task waited behind six blocked ones";
    // Tasks are numbered from 1 in the order they are spawned, so the one after the six blocked
    // tasks is 7.
    EXPECT_EQ(answered.get(), 7u);
    {
        std::unique_lock guard(lock);
        // The quick task can finish before the last of the six has started, so the test waits
        // until all six are counted. Only then is it shown that they were blocked at the same
        // time.
        EXPECT_TRUE(changed.wait_for(guard, std::chrono::seconds(20), [&] { return blocked == 6; }));
        // Changed under the mutex, so a task cannot miss it between testing the condition and
        // going to sleep.
        released = true;
        changed.notify_all();
    }
    // The extra threads end in their own time, so the count is polled until it falls to 2 or 20
    // seconds have passed, and then checked once.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pool.thread_count() > 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(pool.thread_count(), 2u) << "the threads beyond the warm ones end once idle";
}

}  // namespace
}  // namespace halvane
