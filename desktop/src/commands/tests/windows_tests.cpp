// Widget placement, the speak popup's event, the history window's event, hotkey registration lines and the
// meaning of presses.
#include <gtest/gtest.h>

#include "bridge/tests/fake_platform.h"
#include "commands/hotkeys.h"
#include "commands/windows.h"
#include "history/history_operations.h"
#include "test_support.h"

namespace halvane {
namespace {

// Checks the window and hotkey helpers against a fake shell and a fake hotkey facility that record
// the requests they receive, so most expectations compare lists of recorded strings. Placement is
// tested twice: as pure arithmetic over a table of monitors, sizes and settings, and as the move
// request that follows from it. The history test works on real files in a temporary home and
// installs a process-wide listener, which it removes again before its shell goes away.
Settings with_corner(WidgetCorner corner, int margin = 24) {
    Settings s;
    s.widgetCorner = corner;
    s.widgetMargin = margin;
    return s;
}

// Either coordinate may be left empty, to show that half a position counts as none.
Settings with_position(std::optional<int> x, std::optional<int> y) {
    Settings s;
    s.widgetX = x;
    s.widgetY = y;
    return s;
}

// Custom positions are clamped so that the widget stays on the monitor: (-500, 100000) becomes (0,
// 996), as 1080 - 84 = 996. A 4000x2000 widget fits nowhere and goes to the monitor's origin, and
// on a monitor that starts at (100, 50) the position (0, 0) is moved to that corner.
TEST(WidgetPlacement, table_of_monitors_sizes_and_settings) {
    struct Case {
        MonitorGeometry monitor;
        WindowSize outer;
        Settings settings;
        WidgetPoint expected;
    };
    const MonitorGeometry full_hd{0, 0, 1920, 1080, 1.0};
    // The default settings mean the bottom right corner with margin 24: 1920 - 340 - 24 = 1556 and
    // 1080 - 84 - 24 = 972. At scale 1.5 the margin grows to 36, so 1920 - 510 - 36 = 1374 and
    // 1080 - 126 - 36 = 918. Corner placement isn't clamped, so margins of -50 and 5000 may push
    // the widget off the screen.
    const Case cases[] = {
        {full_hd, {340, 84}, Settings{}, {1556, 972}},
        {{0, 0, 1920, 1080, 1.5}, {510, 126}, Settings{}, {1374, 918}},
        {{1920, 0, 1920, 1080, 1.5}, {510, 126}, Settings{}, {1920 + 1374, 918}},
        {full_hd, {340, 84}, with_corner(WidgetCorner::top_left), {24, 24}},
        {full_hd, {340, 84}, with_corner(WidgetCorner::top_right), {1556, 24}},
        {full_hd, {340, 84}, with_corner(WidgetCorner::bottom_left), {24, 972}},
        {full_hd, {340, 84}, with_corner(WidgetCorner::top_left, -50), {-50, -50}},
        {full_hd, {340, 84}, with_corner(WidgetCorner::bottom_right, 5000), {1920 - 340 - 5000, 1080 - 84 - 5000}},
        {full_hd, {340, 84}, with_position(-500, 100000), {0, 996}},
        {full_hd, {340, 84}, with_position(100, 200), {100, 200}},
        {full_hd, {340, 84}, with_position(100, std::nullopt), {1556, 972}},
        {full_hd, {4000, 2000}, with_position(300, 300), {0, 0}},
        {{100, 50, 800, 600, 1.0}, {340, 84}, with_position(0, 0), {100, 50}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(widget_position(c.monitor, c.outer, c.settings), c.expected)
            << c.monitor.x << "," << c.monitor.width << "x" << c.monitor.height << "@" << c.monitor.scale;
    }
}

TEST(WidgetPlacement, place_widget_moves_only_when_monitor_and_size_are_known) {
    testing::FakeShell shell;
    place_widget(shell, Settings{});
    // The same point as the table's first row, so the fake's monitor and widget size match that
    // row.
    EXPECT_EQ(shell.calls, std::vector<std::string>{"move widget 1556 972"});
    shell.calls.clear();
    shell.monitor.reset();
    place_widget(shell, Settings{});
    EXPECT_TRUE(shell.calls.empty());
    shell.windows.erase("widget");
    // The monitor is put back so that the missing window alone explains why nothing moves.
    shell.monitor = MonitorGeometry{0, 0, 1920, 1080, 1.0};
    place_widget(shell, Settings{});
    EXPECT_TRUE(shell.calls.empty());
}

TEST(SpeakWindow, opening_it_shows_it_and_tells_the_pages) {
    testing::FakeShell shell;
    open_speak_window(shell);
    EXPECT_EQ(shell.calls, std::vector<std::string>{"show speak"});
    // The fake writes target, event and payload with bars between them; the empty target in front
    // means every page.
    EXPECT_EQ(shell.events, std::vector<std::string>{"|hv-speak-open|null"});
    shell.windows.erase("speak");
    shell.events.clear();
    open_speak_window(shell);
    EXPECT_TRUE(shell.events.empty());
}

TEST(HistoryWindow, every_saved_change_of_the_history_reaches_the_history_window_and_nothing_else_does) {
    auto home = halvane::testing::fresh_test_folder("history-window");
    ::setenv("HALVANE_HOME", home.c_str(), 1);
    testing::FakeShell shell;
    // The listener keeps a reference to `shell`, so it has to be removed before this function
    // returns.
    follow_history_changes(shell);
    history::Entry entry;
    entry.id = "1700000000000";
    entry.atMs = 1700000000000;
    entry.audio = entry.id + ".wav";

    // `events_after` is the running total since the start, not the number of events of one step.
    struct Step {
        const char* what;
        std::function<void()> change;
        std::size_t events_after;
    };
    // The order matters, as each step works on the entry the earlier ones left. Updating an
    // unknown id and listing leave the total at 2, while clearing raises it to 5 although the
    // deletion has already removed the only entry.
    const Step steps[] = {
        {"a dictation starts", [&] { history::add(entry); }, 1},
        {"it is transcribed",
         [&] { history::update(entry.id, [](history::Entry& e) { e.status = history::EntryStatus::done; }); }, 2},
        {"an unknown entry changes nothing", [&] { history::update("nope", [](history::Entry&) {}); }, 2},
        {"a read changes nothing", [&] { history::list(); }, 2},
        {"a retry marks it", [&] { history::update(entry.id, [](history::Entry& e) { e.error.reset(); }); }, 3},
        {"it is deleted", [&] { history::remove_entry(entry.id); }, 4},
        {"the history is cleared", [&] { history::clear(); }, 5},
    };
    for (const Step& step : steps) {
        step.change();
        EXPECT_EQ(shell.events.size(), step.events_after) << step.what;
    }
    // The set folds the five events into one string, which proves that all had the same target,
    // name and payload.
    EXPECT_EQ(std::set<std::string>(shell.events.begin(), shell.events.end()),
              std::set<std::string>{"history|hv-history-changed|null"});
    history::set_change_listener({});
    std::filesystem::remove_all(home);
}

TEST(Hotkeys, start_up_registers_both_and_logs_each_outcome) {
    testing::FakeHotkeys hotkeys;
    // The fake refuses the shortcuts listed here, as if another program held them.
    hotkeys.taken = {"Control+Space"};
    ::testing::internal::CaptureStderr();
    auto problems = register_startup_hotkeys(hotkeys, Settings{});
    // The returned text is worded for the user, while the log below carries the bare reason.
    EXPECT_EQ(problems, std::vector<std::string>{"Control+Space could not be registered \u2014 another app may have "
                                                 "it (the shortcut is already grabbed by another client)."});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[halvane] hotkey Control+Space: the shortcut is already grabbed by another client\n"
              "[halvane] hotkey bound: Control+Shift+Space\n");
    // The refusal of the first shortcut must not keep the second from being registered.
    EXPECT_EQ(hotkeys.registered, std::vector<std::string>{"Control+Shift+Space"});
}

TEST(Hotkeys, presses_are_matched_dictation_first_and_releases_ignored) {
    testing::FakeHotkeys hotkeys;
    Settings s;
    Shortcut dictation = *hotkeys.parse("Control+Space");
    Shortcut speak = *hotkeys.parse("Control+Shift+Space");
    EXPECT_EQ(hotkey_action(hotkeys, s, dictation, KeyState::pressed), HotkeyAction::dictation);
    EXPECT_EQ(hotkey_action(hotkeys, s, speak, KeyState::pressed), HotkeyAction::speak);
    // Ignoring the release makes one key stroke act once.
    EXPECT_EQ(hotkey_action(hotkeys, s, speak, KeyState::released), HotkeyAction::none);
    EXPECT_EQ(hotkey_action(hotkeys, s, *hotkeys.parse("Alt+X"), KeyState::pressed), HotkeyAction::none);
    // With the same shortcut for both actions, dictation wins because it is compared first.
    s.speakShortcut = s.dictationShortcut;
    EXPECT_EQ(hotkey_action(hotkeys, s, dictation, KeyState::pressed), HotkeyAction::dictation);
}

}  // namespace
}  // namespace halvane
