// The real window shell under a virtual display: the pages come from the embedded table through the
// "halvane" scheme, and page script reaches the dispatcher through the bridge and gets its JSON answer.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <vector>

#include "bridge/app_context.h"
#include "bridge/dispatcher.h"
#include "bridge/tests/fake_platform.h"
#include "commands/hotkeys.h"
#include "commands/windows.h"
#include "dictation/dictation.h"
#include "gui/page_script.h"
#include "history/history_file.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/gtk/single_instance.h"
#include "platform/gtk/x11_hotkeys.h"
#include "settings/settings.h"
#include "test_support.h"

// Last: Xlib's macros (None, True, Bool...) would break the headers above.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace halvane::platform {
namespace {

using halvane::testing::run_in_page;
using halvane::testing::ScriptResult;
using halvane::testing::spin_until;

// Gives each test a real shell with its pages, wired to the real dispatcher, with only the hotkeys
// faked. SetUp returns once six different labels have reported a loaded page, so a test body can
// run script in a page at once. Test bodies run on the main thread, so the main loop turns only
// while a helper such as spin_until or run_in_page waits.
class BridgeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }
    void SetUp() override {
        // The folder and the variable that names it must be in place before the shell exists,
        // because pages send commands while they load and those may already read or write files
        // there.
        home_ = halvane::testing::fresh_test_folder("bridge");
        ::setenv("HALVANE_HOME", home_.c_str(), 1);
        // The current settings belong to the process, not to the fixture. Without this reset, a
        // widget position saved by a drag test would still be there for the next test, and the
        // comparisons with the defaults would fail.
        settings::replace_current(Settings::defaults());
        generated_context(context_, PageAssetTable::embedded());
        // The handler uses services_, which is filled only after the shell is built because
        // AppServices needs the shell. This order works since page messages come in through the
        // main loop, which first turns in the wait at the end of SetUp.
        shell_ = std::make_unique<GtkShell>(*context_, "test-key", [this](CommandRequest request) {
            // The name and the label are copied here, before the request is moved into the
            // dispatcher; read afterwards, they could be empty.
            callers_.emplace_back(request.name, request.window_label);
            commands_.push_back(request.name);
            handle_page_command(*services_, std::move(request));
        });
        services_ = std::make_unique<AppServices>(AppServices{*shell_, hotkeys_, tasks_});
        // Set after the constructor has started the loads, yet no page is missed: loads finish on
        // the main loop, which has not turned since. A label goes into a set, so a page that loads
        // twice still counts once.
        shell_->on_page_loaded([this](std::string_view label) { loaded_.insert(std::string(label)); });
        ASSERT_TRUE(spin_until([&] { return loaded_.size() == 6; })) << "every page loads";
    }
    // Members are destroyed in reverse order, so without this line callers_, commands_ and
    // services_ would be gone while the shell still lived, and a late page message would make the
    // handler use destroyed objects.
    void TearDown() override { shell_.reset(); }

    std::filesystem::path home_;
    std::optional<AppContext> context_;
    halvane::testing::FakeHotkeys hotkeys_;
    // Declared before services_, which is built from it, so the pool outlives the services.
    TaskPool tasks_{2};
    std::unique_ptr<GtkShell> shell_;
    std::unique_ptr<AppServices> services_;
    std::set<std::string> loaded_;
    // Each command with the window that sent it. Pages also call commands on their own (loading, polling
    // the engine's status), so the last caller says nothing about a given call.
    std::vector<std::pair<std::string, std::string>> callers_;
    // The names alone, in order of arrival, so that a test can count how often one command was
    // sent, whichever window sent it.
    std::vector<std::string> commands_;
};

TEST_F(BridgeTest, a_page_calls_a_command_and_gets_its_json_answer) {
    // The settings page may have sent get_settings itself while loading. Remembering the count and
    // searching only from there on makes sure that the entry found was added during this test.
    const std::size_t earlier_calls = callers_.size();
    ScriptResult r =
        run_in_page(shell_->web_view("settings"), "return JSON.stringify(await halvane.invoke('get_settings'));");
    EXPECT_EQ(r.error, "");
    // Both sides are parsed before they are compared, so the order of keys and the spacing of the
    // text do not matter.
    EXPECT_EQ(nlohmann::json::parse(r.value), nlohmann::json::parse(settings::to_json(Settings::defaults())));
    const std::pair<std::string, std::string> expected{"get_settings", "settings"};
    EXPECT_NE(std::find(callers_.begin() + static_cast<std::ptrdiff_t>(earlier_calls), callers_.end(), expected),
              callers_.end())
        << "the call arrives with its window's label";
}

TEST_F(BridgeTest, task_commands_answer_through_the_main_loop) {
    ::setenv("HALVANE_BIN", (home_ / "missing").c_str(), 1);
    ::setenv("HALVANE_PORT", std::to_string(halvane::testing::free_loopback_port()).c_str(), 1);
    // The engine path names a file that the fresh folder does not contain, so the command must
    // fail with a known text whatever is installed on the machine. The script turns both outcomes
    // into a string, so an unexpected success shows up as "resolved" and not as a script error.
    ScriptResult r = run_in_page(shell_->web_view("main"),
                                 "try { await halvane.invoke('restart_engine'); return 'resolved'; }"
                                 " catch (e) { return 'rejected: ' + e; }");
    EXPECT_EQ(r.value, "rejected: engine binary not found: " + (home_ / "missing").string() + " (set HALVANE_BIN)");
    ::unsetenv("HALVANE_BIN");
    ::unsetenv("HALVANE_PORT");
}

TEST_F(BridgeTest, failures_reject_with_the_one_line_text) {
    // No command has this name, so the dispatcher's own refusal comes back. Joining the caught
    // value to a string gives the bare text, without an "Error: " in front, so the expected value
    // also fixes the form in which invoke rejects.
    ScriptResult r = run_in_page(shell_->web_view("main"),
                                 "try { await halvane.invoke('open_mian'); return 'resolved'; }"
                                 " catch (e) { return 'rejected: ' + e; }");
    EXPECT_EQ(r.value, "rejected: Command open_mian not found");
}

TEST_F(BridgeTest, a_message_without_the_bridge_key_is_refused) {
    // The script posts to the message handler directly instead of through halvane.invoke, so that
    // it can choose the key: the shell was made with "test-key" and the message carries "guess".
    // Only the rejection is checked, not its wording.
    ScriptResult r = run_in_page(shell_->web_view("main"),
                                 "try { await window.webkit.messageHandlers.halvane.postMessage("
                                 "JSON.stringify({cmd: 'get_settings', args: {}, key: 'guess'})); return 'resolved'; }"
                                 " catch (e) { return 'rejected'; }");
    EXPECT_EQ(r.value, "rejected");
}

TEST_F(BridgeTest, built_in_commands_follow_the_grants) {
    WebKitWebView* view = shell_->web_view("widget");
    // Builds a message with a group, the form of the built-in commands, and posts it with the
    // page's real key, so that a refusal can only be about the command. The rejection may be an
    // Error object or a plain value; `e.message || e` takes the text of either.
    auto call = [&](const char* group, const char* name) {
        std::string body = std::string(
                               "try { return await window.webkit.messageHandlers.halvane.postMessage("
                               "JSON.stringify({group: '") +
                           group + "', cmd: '" + name +
                           "', key: window.__halvaneBridgeKey, page: location.pathname})); }"
                           " catch (e) { return 'rejected: ' + (e.message || e); }";
        return run_in_page(view, body).value;
    };
    // The answer is JSON text that nothing has parsed here, so the version string still has its
    // quotes. The next call uses the same page and key and differs only in the command, which
    // shows that the grants decide.
    EXPECT_EQ(call("app", "version"), "\"0.6.0\"");
    EXPECT_EQ(call("window", "set_position"), "rejected: command window|set_position not allowed");
}

TEST_F(BridgeTest, events_reach_the_pages_and_windows_show_and_hide) {
    // An empty target label addresses no single window, and the speak page must still receive the
    // event. Its effect is read from the document: the page puts the focus in the element with the
    // id "text".
    shell_->emit_event("", "hv-speak-open", "null");
    ScriptResult r =
        run_in_page(shell_->web_view("speak"), "return document.activeElement && document.activeElement.id;");
    EXPECT_EQ(r.value, "text");
    // The answer is an optional, and an empty one does not equal false. The comparison therefore
    // also proves that the window is known, not merely that it is not visible.
    EXPECT_EQ(shell_->window_visible("settings"), false);
    shell_->show_window("settings");
    EXPECT_EQ(shell_->window_visible("settings"), true);
    shell_->hide_window("settings");
    EXPECT_EQ(shell_->window_visible("settings"), false);
    EXPECT_FALSE(shell_->has_window("nope"));
}

TEST_F(BridgeTest, closing_a_page_window_only_hides_it) {
    // Must come before the close request: GTK's default answer to one is to destroy the window,
    // and the later has_window and show_window checks would then have nothing to work on.
    shell_->hide_on_close("history");
    shell_->show_window("history");
    gtk_window_close(shell_->gtk_window("history"));
    // GTK carries out gtk_window_close from the main loop and not inside the call, so the loop has
    // to turn before the window can be hidden. The result of the wait is not used; the next line
    // does the check.
    spin_until([&] { return shell_->window_visible("history") == false; }, std::chrono::seconds(10));
    EXPECT_EQ(shell_->window_visible("history"), false);
    EXPECT_TRUE(shell_->has_window("history"));
    shell_->show_window("history");
    EXPECT_EQ(shell_->window_visible("history"), true);
}

// The pages' web process, a child of this test.
std::optional<pid_t> web_process() {
    // A stat line begins with the process id, the name in brackets, the state and the parent's id.
    // The kernel cuts names to 15 characters, so "WebKitWebProcess", which has 16, appears as
    // "(WebKitWebProces)".
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string pid, name, state;
        pid_t parent = 0;
        // Skips entries of /proc that are not processes and processes that ended during the walk.
        // A name containing a space also fails here, since its second word shifts the fields and
        // the parent is no longer a number.
        if (!(stat >> pid >> name >> state >> parent)) continue;
        if (parent == ::getpid() && name == "(WebKitWebProces)") return static_cast<pid_t>(std::stoi(pid));
    }
    return std::nullopt;
}

TEST_F(BridgeTest, every_page_comes_back_when_their_web_process_crashes) {
    auto process = web_process();
    ASSERT_TRUE(process.has_value());
    // Emptied before the process is killed, so the six labels awaited below can only come from
    // loads that finish afterwards. Left full, the set would satisfy the wait at once.
    loaded_.clear();
    ::kill(*process, SIGKILL);
    ASSERT_TRUE(spin_until([&] { return loaded_.size() == 6; })) << "every page is loaded again";
    // A finished load alone would not show that the bridge works again, so a command is sent from
    // a reloaded page and its whole answer is compared.
    ScriptResult r =
        run_in_page(shell_->web_view("widget"), "return JSON.stringify(await halvane.invoke('get_settings'));");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(nlohmann::json::parse(r.value), nlohmann::json::parse(settings::to_json(Settings::defaults())));
}

// Does without the BridgeTest fixture, whose SetUp waits until every page has loaded; by then
// there would be no loading document to send the event to.
TEST(ShellEvents, an_event_sent_while_its_page_loads_is_delivered_once_it_has_loaded) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    auto home = halvane::testing::fresh_test_folder("bridge");
    ::setenv("HALVANE_HOME", home.c_str(), 1);
    std::optional<AppContext> context;
    generated_context(context, PageAssetTable::embedded());
    // There are no services behind this shell, so the handler refuses every command that the pages
    // send while they load. It still answers, so no page is left waiting for a reply.
    GtkShell shell(*context, "test-key", [](CommandRequest request) { request.respond({false, "not here"}); });
    std::set<std::string> loaded;
    shell.on_page_loaded([&](std::string_view label) { loaded.insert(std::string(label)); });
    // The main loop has not turned since the constructor, so the speak page cannot have finished
    // loading and the event has to be held for it.
    shell.emit_event("speak", "hv-speak-open", "null");  // the speak hotkey, pressed right after start-up
    ASSERT_TRUE(spin_until([&] { return loaded.count("speak") == 1; }));
    EXPECT_EQ(run_in_page(shell.web_view("speak"), "return document.activeElement && document.activeElement.id;").value,
              "text");
}

// A second start on the same data folder must find the first whatever spelling of the folder it was given.
TEST(SingleInstanceKey, every_spelling_of_one_data_folder_gives_one_key) {
    auto base = halvane::testing::fresh_test_folder("instance");
    std::filesystem::create_directories(base / "data");
    std::filesystem::create_directory_symlink(base / "data", base / "link");
    auto saved = std::filesystem::current_path();
    // The relative spellings below only mean the same folder when they are resolved from here. The
    // working directory belongs to the whole process, which is why the test puts the saved one
    // back at its end.
    std::filesystem::current_path(base);
    struct Case {
        std::string folder;
        std::string same_as;
    };
    const std::string data = (base / "data").string();
    // The path is only named, never created. instance_key cannot resolve a missing last part, and
    // a trailing slash there survives until its own step removes it, so "later/" takes another way
    // through the code than "data/" does.
    const std::string later = (base / "later").string();  // not made yet
    const Case cases[] = {
        {data + "/", data},        {data + "//", data},       {"data", data},           {"./data/", data},
        {data + "/../data", data}, {(base / "link").string(), data}, {"link/", data},
        {later + "/", later},      {"later", later},          {"./later/", later},
    };
    for (const auto& c : cases) EXPECT_EQ(instance_key(c.folder), instance_key(c.same_as)) << c.folder;
    // Guards against a key that ignores its folder: a constant would pass every comparison in the
    // loop above.
    EXPECT_NE(instance_key(data), instance_key(later));
    std::filesystem::current_path(saved);
}

TEST_F(BridgeTest, a_hotkey_problem_reaches_the_settings_note) {
    // The payload has to be JSON text, hence the escaped quotes around the message. The page
    // receives it parsed, so the note shows the words without quotes.
    shell_->emit_event("settings", "hv-hotkey-problem", "\"Control+Space could not be registered\"");
    EXPECT_EQ(run_in_page(shell_->web_view("settings"), "return document.getElementById('note').textContent;").value,
              "Control+Space could not be registered");
}

// Real pointer input through the X server, as a user's hand would give it.
class PointerHand {
public:
    // Borrows GDK's own X connection, so a display must already be open when the object is made.
    // As a fixture member it meets this, because SetUpTestSuite initialises GTK before any fixture
    // object is built.
    PointerHand() : display_(GDK_DISPLAY_XDISPLAY(gdk_display_get_default())) {}
    void move_to(int x, int y) {
        // Screen -1 means the screen the pointer is already on, the coordinates count from its
        // top-left corner, and CurrentTime as the delay means at once.
        send([&] { XTestFakeMotionEvent(display_, -1, x, y, CurrentTime); });
    }
    void press() {
        send([&] { XTestFakeButtonEvent(display_, 1, True, CurrentTime); });
    }
    void release() {
        send([&] { XTestFakeButtonEvent(display_, 1, False, CurrentTime); });
    }
    void click() {
        // Both events go out in one send, with no turn of the main loop between them. The button
        // is therefore already up when the program handles the press, unlike press() followed by
        // release(), where the loop runs for 50 ms in between.
        send([&] {
            XTestFakeButtonEvent(display_, 1, True, CurrentTime);
            XTestFakeButtonEvent(display_, 1, False, CurrentTime);
        });
    }
    void right_click() {
        send([&] {
            XTestFakeButtonEvent(display_, 3, True, CurrentTime);
            XTestFakeButtonEvent(display_, 3, False, CurrentTime);
        });
    }

private:
    // Lets the main loop take the events in before the next ones come, as between a hand's movements.
    void send(const std::function<void()>& events) {
        events();
        // Waits until the X server has processed the requests; False keeps the events already
        // queued for the program instead of throwing them away.
        XSync(display_, False);
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
        spin_until([&] { return std::chrono::steady_clock::now() > until; });
    }
    Display* display_;
};

struct Point {
    int x = 0;
    int y = 0;
};

// Starts each test with the widget shown at (500, 400), a listener in the page that collects its
// "window-moved" payloads, and a point on the pill to press. The tests then work out their
// expected positions from (500, 400).
class WidgetDragTest : public BridgeTest {
protected:
    void SetUp() override {
        BridgeTest::SetUp();
        view_ = shell_->web_view("widget");
        // The listener is installed before the window is shown and moved. Added later, it could
        // miss the report of (500, 400) that the wait below looks for.
        run_in_page(view_,
                    "window.__moves = []; halvane.listen('window-moved', ({payload}) => __moves.push(payload));"
                    " return '';");
        shell_->show_window("widget");
        shell_->move_window("widget", 500, 400);
        EXPECT_TRUE(spin_until([&] { return last_move() == "{\"x\":500,\"y\":400}"; }, std::chrono::seconds(20)))
            << "the page hears where its window went, got " << last_move();
        // A point of the pill's own surface (not one of its children) on the screen.
        auto rect =
            nlohmann::json::parse(run_in_page(view_,
                                              "const r = document.getElementById('pill').getBoundingClientRect();"
                                              " return JSON.stringify({x: r.left, y: r.top, h: r.height});")
                                      .value);
        // The page measures from the window's corner, so the window's position is added: a pill
        // with left 10, top 4 and height 40 gives (517, 424). The point is 7 pixels in from the
        // left edge and halfway down. Page pixels and screen pixels are taken as equal, which
        // holds at a scale of 1.
        surface_ = {500 + static_cast<int>(rect["x"].get<double>()) + 7,
                    400 + static_cast<int>(rect["y"].get<double>() + rect["h"].get<double>() / 2)};
    }
    // Gives the text "null" while no move has been heard, so it can be polled from the start.
    std::string last_move() { return run_in_page(view_, "return JSON.stringify(__moves.at(-1) || null);").value; }
    Point window_position() {
        Point p;
        gtk_window_get_position(shell_->gtk_window("widget"), &p.x, &p.y);
        return p;
    }

    WebKitWebView* view_ = nullptr;
    Point surface_;
    PointerHand hand_;
};

TEST_F(WidgetDragTest, dragging_the_pill_moves_the_widget_and_remembers_where_it_was_dropped) {
    hand_.move_to(surface_.x, surface_.y);
    hand_.press();
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
    // The press travels to the page and back as a command before the move begins, so the test
    // waits for the pointer grab that the move takes. Pointer steps sent earlier would not count
    // towards the drag.
    ASSERT_TRUE(spin_until([&] { return gdk_display_device_is_grabbed(gdk_display_get_default(), pointer); },
                           std::chrono::seconds(20)))
        << "the press on the pill starts a window move";
    // Four steps of 15 to the right and 10 up add up to 60 and -40, which takes the window from
    // (500, 400) to (560, 360), the position expected below.
    for (int step = 1; step <= 4; ++step) hand_.move_to(surface_.x + 15 * step, surface_.y - 10 * step);
    hand_.release();
    // The page never sees this release, so the saved position shows that it learned of the end of
    // the drag in another way. The setting was empty until then, so having any value is enough to
    // end the wait.
    ASSERT_TRUE(spin_until([] { return settings::current().widgetX.has_value(); }, std::chrono::seconds(20)))
        << "the page saves the place on release";
    EXPECT_EQ(settings::current().widgetX, 560);
    EXPECT_EQ(settings::current().widgetY, 360);
    EXPECT_EQ(window_position().x, 560);
    EXPECT_EQ(window_position().y, 360);
    EXPECT_EQ(last_move(), "{\"x\":560,\"y\":360}");
    EXPECT_EQ(std::count(commands_.begin(), commands_.end(), "ui_toggle"), 0) << "a move is not a click";
    // Had the page gone on believing the button was down after the drag, this click would not be
    // taken as a new one. Exactly one toggle is expected, since the drag itself has sent none.
    hand_.click();
    EXPECT_TRUE(spin_until([&] { return std::count(commands_.begin(), commands_.end(), "ui_toggle") == 1; },
                           std::chrono::seconds(20)))
        << "the pill still takes a click after the swallowed release";
}

TEST_F(WidgetDragTest, a_quick_click_on_the_pill_toggles_dictation_without_moving_the_widget) {
    hand_.move_to(surface_.x, surface_.y);
    hand_.click();
    // Once the toggle has arrived, the page has handled the whole click, so the checks that follow
    // do not run too early.
    ASSERT_TRUE(spin_until([&] { return std::count(commands_.begin(), commands_.end(), "ui_toggle") == 1; },
                           std::chrono::seconds(20)));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
    EXPECT_FALSE(gdk_display_device_is_grabbed(gdk_display_get_default(), pointer))
        << "no move follows the pointer after the click";
    // If a move were still following the pointer, this step would carry the window to (550, 350).
    // The unchanged position confirms the grab check, and the empty setting shows that the page
    // took nothing for a drop.
    hand_.move_to(surface_.x + 50, surface_.y - 50);
    EXPECT_EQ(window_position().x, 500);
    EXPECT_EQ(window_position().y, 400);
    EXPECT_FALSE(settings::current().widgetX.has_value());
}

// A compositing manager of the test's own (xcompmgr, which scripts/setup installs), as most desktops run one.
class Compositor {
public:
    Compositor() {
        const char* argv[] = {"xcompmgr", nullptr};
        g_autoptr(GError) error = nullptr;
        // DO_NOT_REAP_CHILD leaves the child to this object, so that the destructor can wait for
        // it. When the start fails, pid_ stays 0 and the destructor has nothing to do.
        if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr,
                           static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr,
                           &pid_, &error)) {
            ADD_FAILURE() << "cannot start xcompmgr: " << error->message;
            return;
        }
        // The process runs before it has taken over the screen. GDK learns of the change through X
        // events, so the main loop must turn until it reports the screen as composited.
        EXPECT_TRUE(spin_until([] { return gdk_screen_is_composited(gdk_screen_get_default()) != FALSE; },
                               std::chrono::seconds(20)))
            << "xcompmgr did not take the screen";
    }
    ~Compositor() {
        if (pid_ == 0) return;
        ::kill(pid_, SIGTERM);
        // Waiting for the process to end, and not only signalling it, keeps it from still managing
        // the screen when the next test begins.
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    Compositor(const Compositor&) = delete;
    Compositor& operator=(const Compositor&) = delete;

private:
    GPid pid_ = 0;
};

// What the screen shows over the widget, as the user sees it: the root window's picture holds what the X
// server made of the windows on it, alone or through the compositing manager of the parameter's cases.
class WidgetPaintTest : public BridgeTest, public ::testing::WithParamInterface<bool> {
protected:
    static constexpr int widget_x = 900;
    static constexpr int widget_y = 700;
    // Looks 50 ms apart that must find the same picture before it counts as drawn.
    static constexpr int settled_looks = 10;
    using Pixels = std::vector<guint32>;  // 0xRRGGBB, row by row

    void SetUp() override {
        // Started before the base class builds the shell, so the windows are created on a screen
        // that is already composited. The base TearDown destroys the shell before this member
        // goes, so the manager also outlives the windows.
        if (GetParam()) compositor_.emplace();
        BridgeTest::SetUp();
        view_ = shell_->web_view("widget");
        shell_->show_window("widget");
        shell_->move_window("widget", widget_x, widget_y);
        // The pointer stays away: a hover would redraw the pill and hide what is left of an earlier one.
        hand_.move_to(1, 1);
        // Read once and used for every picture of the test, so all pictures cover the same area
        // and can be compared pixel by pixel.
        gtk_window_get_size(shell_->gtk_window("widget"), &width_, &height_);
    }

    Pixels screen() {
        g_autoptr(GdkPixbuf) shot =
            gdk_pixbuf_get_from_window(gdk_get_default_root_window(), widget_x, widget_y, width_, height_);
        // A failed capture gives an empty picture; the test checks its first one for that, since
        // two empty pictures would compare as equal.
        if (!shot) return {};
        Pixels pixels;
        const int channels = gdk_pixbuf_get_n_channels(shot);
        for (int row = 0; row < height_; ++row) {
            // Rows can have padding at their end, so each row's start is computed from the row
            // stride and not by carrying on from the previous row.
            const guchar* at =
                gdk_pixbuf_get_pixels(shot) + static_cast<std::ptrdiff_t>(row) * gdk_pixbuf_get_rowstride(shot);
            for (int column = 0; column < width_; ++column, at += channels) {
                // Red, green and blue are packed into one number: 0x12, 0x34 and 0x56 become
                // 0x123456. A fourth channel, if there is one, is stepped over by `at += channels`
                // and not compared.
                pixels.push_back(guint32{at[0]} << 16 | guint32{at[1]} << 8 | at[2]);
            }
        }
        return pixels;
    }

    // The picture once the page has drawn `payload` and nothing has changed on the screen for a while.
    Pixels settled_after(const std::string& payload) {
        if (!payload.empty()) shell_->emit_event("widget", "hv-state", payload);
        // A frame callback runs before its frame is painted. Waiting for a second one lets the
        // frame that took in the new state go by before the first picture is taken.
        run_in_page(view_,
                    "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return '';");
        Pixels last = screen();
        int unchanged = 0;
        auto next_look = std::chrono::steady_clock::now();
        spin_until(
            [&] {
                // spin_until asks far more often than a picture is wanted, so calls before the
                // next due time return without taking one.
                if (std::chrono::steady_clock::now() < next_look) return false;
                next_look += std::chrono::milliseconds(50);
                Pixels now = screen();
                // Ten equal looks in a row, about half a second, end the wait, and a single
                // difference starts the count again from zero. If the screen never settles, the
                // wait ends after 20 seconds and the last picture is returned.
                unchanged = now == last ? unchanged + 1 : 0;
                last = std::move(now);
                return unchanged == settled_looks;
            },
            std::chrono::seconds(20));
        return last;
    }

    static std::size_t differing_pixels(const Pixels& a, const Pixels& b) {
        // Pictures of different sizes cannot be matched by position, so the larger size is
        // returned as the count. It is never 0 here, so a missing picture cannot pass for an equal
        // one.
        if (a.size() != b.size()) return std::max(a.size(), b.size());
        std::size_t n = 0;
        for (std::size_t i = 0; i < a.size(); ++i) n += a[i] != b[i];
        return n;
    }

    std::optional<Compositor> compositor_;
    WebKitWebView* view_ = nullptr;
    PointerHand hand_;
    int width_ = 0;
    int height_ = 0;
};

TEST_P(WidgetPaintTest, a_narrower_state_is_drawn_whole_without_what_the_wider_one_left) {
    const Pixels fresh = settled_after("");
    ASSERT_FALSE(fresh.empty());
    // The long text widens the pill, and the check that follows makes sure that this was really
    // drawn. If it had not been, the idle picture would equal the fresh one without anything
    // having been cleared.
    const Pixels pasted = settled_after(
        R"({"phase":"done","text":"A long dictation that fills the whole pill, and more","delivered":"pasted"})");
    ASSERT_NE(pasted, fresh) << "the wide pill was not drawn";
    const Pixels idle = settled_after(R"({"phase":"idle"})");
    EXPECT_EQ(differing_pixels(idle, fresh), 0u) << "the idle pill differs from the one a fresh window draws";
}

// Runs the test once on the bare screen and once under the compositing manager; the lambda puts
// the case into the test's name in place of an index.
INSTANTIATE_TEST_SUITE_P(Screens, WidgetPaintTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& screen) {
                             return screen.param ? "with_a_compositor" : "without_a_compositor";
                         });

TEST_F(BridgeTest, pages_from_other_addresses_are_not_loaded) {
    WebKitWebView* view = shell_->web_view("history");
    // The script only asks for the navigation and returns; the shell decides about it afterwards.
    run_in_page(view, "window.location.href = 'http://127.0.0.1:1/elsewhere'; return '';");
    // A refused navigation gives no signal to wait for, so the test lets a full second pass in
    // which the page could have changed, and then reads its address.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    spin_until([&] { return std::chrono::steady_clock::now() > until; });
    EXPECT_EQ(run_in_page(view, "return window.location.href;").value, "halvane://app/history.html");
}

// Speech arrives seconds after the click that asked for it, and the pages play it then. A timer of more than
// a second drops a script's user gesture as that wait does; WebKit's default policy then refuses sound with
// NotAllowedError. The answer is the name of the error play() gave, or "" (started, or still loading after
// five seconds: this display has no audio device).
TEST_F(BridgeTest, pages_start_sound_long_after_the_click_that_asked_for_it) {
    // Builds a small WAV file in the page: a 44-byte header and 1600 samples of 2 bytes, 3244
    // bytes in all. 1600 samples at 8000 per second last 0.2 seconds, and a period of 20 samples
    // gives 400 Hz. Two of the header words pack two 16-bit fields each, such as 0x10001 for
    // format 1 and one channel.
    constexpr const char* play_a_tone_later = R"(
        await new Promise((resolve) => setTimeout(resolve, 1500));
        const frames = 1600;  // 0.2 s of a 400 Hz square wave at 8 kHz, 16-bit mono
        const wav = new DataView(new ArrayBuffer(44 + 2 * frames));
        [...'RIFF'].forEach((c, i) => wav.setUint8(i, c.charCodeAt(0)));
        wav.setUint32(4, 36 + 2 * frames, true);
        [...'WAVEfmt '].forEach((c, i) => wav.setUint8(8 + i, c.charCodeAt(0)));
        [16, 0x10001, 8000, 16000, 0x100002].forEach((v, i) => wav.setUint32(16 + 4 * i, v, true));
        [...'data'].forEach((c, i) => wav.setUint8(36 + i, c.charCodeAt(0)));
        wav.setUint32(40, 2 * frames, true);
        for (let i = 0; i < frames; ++i) wav.setInt16(44 + 2 * i, i % 20 < 10 ? 8000 : -8000, true);
        const player = new Audio('data:audio/wav;base64,' + btoa(String.fromCharCode(...new Uint8Array(wav.buffer))));
        try {
            await Promise.race([player.play(), new Promise((resolve) => setTimeout(resolve, 5000))]);
            return '';
        } catch (error) {
            return error.name;
        }
    )";
    // The first view and a related one are made apart.
    for (const char* label : {"main", "speak"}) {
        // The error is set when the script itself fails, while the value carries the name of a
        // refusal by play(). Checking both keeps a broken script from looking like sound that was
        // allowed.
        ScriptResult r = run_in_page(shell_->web_view(label), play_a_tone_later);
        EXPECT_EQ(r.error, "") << label;
        EXPECT_EQ(r.value, "") << label;
    }
}

// A right-click opens no browser menu (Back, Forward, Stop, Reload) on any page; a text field keeps its
// editing menu. Every context-menu request is counted as it is emitted; a handler connected after the
// shell's sees only the menus that the shell lets through (and keeps them from grabbing the pointer).
class ContextMenuTest : public BridgeTest {
protected:
    // One context-menu request: the emission hook creates it with `editable` set, and the handler
    // connected after the shell's fills in the other two if the signal gets that far.
    struct Request {
        bool editable = false;
        bool shown = false;
        std::vector<WebKitContextMenuAction> actions;
    };

    void SetUp() override {
        BridgeTest::SetUp();
        // A hook is called for every emission of the signal on any web view, before the connected
        // handlers run. The new entry is thus already the last one when a handler uses
        // requests_.back().
        hook_ = g_signal_add_emission_hook(
            g_signal_lookup("context-menu", WEBKIT_TYPE_WEB_VIEW), 0,
            +[](GSignalInvocationHint*, guint, const GValue* values, gpointer self) -> gboolean {
                // Value 0 is the view that emitted the signal, so the menu, the event and the hit
                // test result are values 1, 2 and 3.
                auto* hit = WEBKIT_HIT_TEST_RESULT(g_value_get_object(&values[3]));
                static_cast<ContextMenuTest*>(self)->requests_.push_back(
                    {webkit_hit_test_result_context_is_editable(hit) != FALSE, false, {}});
                // TRUE keeps the hook installed for the next emission; FALSE would remove it after
                // the first.
                return TRUE;
            },
            this, nullptr);
        for (const char* label : {"main", "widget", "speak", "history"}) {
            // Connected after the shell's own handler, so it runs second. When the shell's handler
            // returns TRUE the emission stops there, and `shown` stays false.
            g_signal_connect(shell_->web_view(label), "context-menu",
                             G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                            gpointer self) -> gboolean {
                                 Request& request = static_cast<ContextMenuTest*>(self)->requests_.back();
                                 request.shown = true;
                                 for (GList* item = webkit_context_menu_get_items(menu); item; item = item->next) {
                                     request.actions.push_back(webkit_context_menu_item_get_stock_action(
                                         WEBKIT_CONTEXT_MENU_ITEM(item->data)));
                                 }
                                 return TRUE;
                             }),
                             this);
        }
    }
    void TearDown() override {
        // The hook hangs on the signal and not on a view, so it would outlive this fixture and
        // write through a dangling pointer when a later test opens a menu.
        g_signal_remove_emission_hook(g_signal_lookup("context-menu", WEBKIT_TYPE_WEB_VIEW), hook_);
        BridgeTest::TearDown();
    }

    // Right-clicks the middle of the first element that `selector` finds on the page of `label`, with its
    // window alone on the screen at (100, 100); the request the click made.
    Request right_click(const std::string& label, const std::string& selector) {
        // The other windows are hidden so that none of them lies over the point that is clicked.
        for (const char* other : {"main", "widget", "speak", "history"}) shell_->hide_window(other);
        shell_->show_window(label);
        shell_->move_window(label, 100, 100);
        spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(shell_->gtk_window(label))) != FALSE; });
        auto rect = nlohmann::json::parse(
            run_in_page(shell_->web_view(label), "const r = document.querySelector('" + selector +
                                                     "').getBoundingClientRect();"
                                                     " return JSON.stringify({x: r.left + r.width / 2, y: r.top + "
                                                     "r.height / 2});")
                .value);
        const std::size_t before = requests_.size();
        // The window's corner is at (100, 100), so an element whose middle is at (40, 20) on the
        // page is clicked at (140, 120).
        hand_.move_to(100 + static_cast<int>(rect["x"].get<double>()), 100 + static_cast<int>(rect["y"].get<double>()));
        hand_.right_click();
        EXPECT_TRUE(spin_until([&] { return requests_.size() > before; }, std::chrono::seconds(20)))
            << "the right-click on " << label << " " << selector << " reaches the page";
        // Without a request the expectation above has already failed; an empty one is returned
        // because back() on an empty vector is undefined.
        return requests_.size() > before ? requests_.back() : Request{};
    }

    gulong hook_ = 0;
    std::vector<Request> requests_;
    PointerHand hand_;
};

TEST_F(ContextMenuTest, only_text_fields_have_a_menu_and_it_holds_no_navigation) {
    struct Case {
        const char* label;
        const char* selector;
        bool menu;
    };
    // Three plain elements that must show no menu and one text field that must. Each case also
    // checks `editable`, which confirms that the click hit the kind of element that was meant.
    for (const Case& c : {Case{"widget", "#pill", false}, Case{"main", "header", false}, Case{"history", "h1", false},
                          Case{"speak", "#text", true}}) {
        Request request = right_click(c.label, c.selector);
        EXPECT_EQ(request.editable, c.menu) << c.label << " " << c.selector;
        EXPECT_EQ(request.shown, c.menu) << c.label << " " << c.selector;
        // For a case without a menu the list is empty and the loop checks nothing; there the
        // `shown` check above does the work.
        for (WebKitContextMenuAction action : request.actions) {
            EXPECT_TRUE(action != WEBKIT_CONTEXT_MENU_ACTION_GO_BACK &&
                        action != WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD && action != WEBKIT_CONTEXT_MENU_ACTION_STOP &&
                        action != WEBKIT_CONTEXT_MENU_ACTION_RELOAD)
                << c.label << " offers navigation action " << action;
        }
        if (c.menu) {
            EXPECT_NE(std::find(request.actions.begin(), request.actions.end(), WEBKIT_CONTEXT_MENU_ACTION_PASTE),
                      request.actions.end())
                << "the text field keeps Paste";
        }
    }
}

// The history window follows history.json as the program wires it: a dictation made while the window is
// hidden is listed when it opens, and while it is open its list follows a dictation's steps, a retry and a
// deletion made elsewhere, without Refresh. Dictations run on fake devices and a fake server, each press on a
// thread of its own as the control endpoint runs it.
class HistoryWindowTest : public BridgeTest {
protected:
    void SetUp() override {
        BridgeTest::SetUp();
        dictation::DictationPorts ports;
        ports.start_recorder = [] { return std::optional<std::string>(); };
        ports.stop_recorder = [] {
            return std::variant<std::vector<std::uint8_t>, std::string>(std::vector<std::uint8_t>(44 + 32000));
        };
        // Ignores the recording and returns whatever say() set last. Both alternatives of the
        // variant are strings, so the index is needed to pick the first, which the dictation takes
        // as the transcript.
        ports.transcribe = [this](const std::string&, const std::string&) {
            std::lock_guard guard(transcript_lock_);
            return std::variant<std::string, std::string>(std::in_place_index<0>, transcript_);
        };
        ports.deliver = [](const std::string&, const paste::DeliveryOptions&) { return std::string("copied"); };
        ports.play_cue = [](const sound::Cue&) {};
        ports.emit_to_widget = [](const dictation::Json&) {};
        ports.settings = [] { return settings::current(); };
        ports.monotonic_now = [] { return std::chrono::steady_clock::now(); };
        // Each reading is one millisecond later than the last, so no two are equal, and the atomic
        // lets several threads read it. It sits behind a shared pointer because std::function
        // needs a copyable callable and an atomic cannot be copied.
        ports.unix_time_ms = [clock = std::make_shared<std::atomic<std::uint64_t>>(1700000000000)] {
            return clock->fetch_add(1);
        };
        // Drops the work it is given, so nothing that the dictation postpones ever runs in these
        // tests.
        ports.run_after = [](std::chrono::milliseconds, std::function<void()>) {};
        services_->dictation = std::make_shared<dictation::AppState>(std::move(ports));
        follow_history_changes(*shell_);
        view_ = shell_->web_view("history");
    }
    void TearDown() override {
        // The listener is set for the whole process and was made with this shell, so it is cleared
        // before the base class destroys the shell.
        history::set_change_listener({});
        BridgeTest::TearDown();
    }

    void say(const std::string& text) {
        std::lock_guard guard(transcript_lock_);
        transcript_ = text;
    }
    // One press, on another thread, while the main loop runs; the toggle's answer.
    std::string press() {
        auto answer =
            std::async(std::launch::async, [state = services_->dictation] { return dictation::toggle(state); });
        // The main loop must turn while the press runs: a shell operation called from another
        // thread is carried out on this loop and waits for it. Going straight to get() could leave
        // both threads waiting for each other.
        EXPECT_TRUE(spin_until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        return answer.get().dump();
    }
    // A command sent by another window than the history's, answered on the pool.
    std::string command(const std::string& name, nlohmann::json args) {
        // Held by a shared pointer that the callback also owns, so an answer that arrives after
        // the wait has given up still has a place to go.
        auto answered = std::make_shared<std::optional<CommandAnswer>>();
        handle_page_command(*services_,
                            {name, std::move(args), "main", [answered](const CommandAnswer& a) { *answered = a; }});
        EXPECT_TRUE(spin_until([&] { return answered->has_value(); }));
        return answered->has_value() ? (*answered)->text : "";
    }
    // Waits until the history page shows `expected` as the text of its list.
    bool list_shows(const std::string& expected) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Each round asks the page again and then lets the main loop turn for 50 ms, so that
        // change events can reach the page between two looks.
        while (list_text() != expected) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            auto pause = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
            spin_until([&] { return std::chrono::steady_clock::now() > pause; });
        }
        return true;
    }
    // Each card as "{status}: {body}", or the empty line.
    std::string list_text() {
        // With no cards the text of the list element itself is returned. Two cards give, for
        // example, "done: one | done: two", so a missing or additional card also changes the text.
        return run_in_page(view_,
                           "const cards = [...document.querySelectorAll('#list .card')];"
                           " if (!cards.length) return document.getElementById('list').textContent;"
                           " return cards.map((c) => c.querySelector('.badge').textContent + ': ' +"
                           " c.querySelector('.body').textContent).join(' | ');")
            .value;
    }

    WebKitWebView* view_ = nullptr;
    // Guards transcript_, which say() writes on the main thread while a dictation or a retry may
    // read it on another.
    std::mutex transcript_lock_;
    std::string transcript_ = "hello there";
};

constexpr const char* empty_history = "No recordings yet. Press your dictation hotkey to start.";

TEST_F(HistoryWindowTest, a_dictation_made_while_the_window_is_hidden_is_listed_when_it_opens) {
    // Waits for the page's first, empty list, so the entry seen later must come from the dictation
    // and not from that first load.
    ASSERT_TRUE(list_shows(empty_history)) << list_text();
    EXPECT_EQ(press(), R"({"ok":true,"phase":"recording"})");
    EXPECT_EQ(press(), R"({"delivered":"copied","ok":true,"text":"hello there"})");
    shell_->show_window("history");
    EXPECT_TRUE(list_shows("done: hello there")) << list_text();
}

TEST_F(HistoryWindowTest, the_open_window_follows_a_dictation_a_retry_and_a_deletion) {
    shell_->show_window("history");
    ASSERT_TRUE(list_shows(empty_history)) << list_text();
    press();
    EXPECT_TRUE(list_shows("recording: recording…")) << list_text();
    press();
    EXPECT_TRUE(list_shows("done: hello there")) << list_text();
    const std::string id = history::load().at(0).id;
    // The new transcript is set before the retry, so the changed text in the list shows that the
    // recording was transcribed again and its entry replaced, with no second card added.
    say("hello again");
    EXPECT_EQ(command("history_retry", {{"id", id}}), R"({"ok":true,"text":"hello again"})");
    EXPECT_TRUE(list_shows("done: hello again")) << list_text();
    EXPECT_EQ(command("history_delete", {{"id", id}}), "null");
    EXPECT_TRUE(list_shows(empty_history)) << list_text();
}

// The X11 hotkeys on the virtual display: every key the settings page can capture is grabbed by its key
// symbol, a key this keyboard cannot type says so, and a held chord counts as one press.
class X11HotkeysTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }
    void SetUp() override { hotkeys_.attach(); }
    // Releases the grabs, so that a chord registered in one test is free when the next one asks
    // for it.
    void TearDown() override { hotkeys_.unregister_all(); }

    std::vector<std::pair<Shortcut, KeyState>> events_;
    // Declared after events_, because its callback writes there: members go in reverse order, so
    // the vector is still alive while the hotkeys are destroyed.
    X11Hotkeys hotkeys_{[this](Shortcut shortcut, KeyState state) { events_.emplace_back(shortcut, state); }};
};

TEST_F(X11HotkeysTest, keys_the_settings_page_captures_are_grabbed_and_a_missing_key_says_so) {
    for (const char* form : {"Control+,", "Control+.", "Control+Shift+/", "Alt+;", "Control+'", "Control+[",
                             "Control+]", "Control+\\", "Control+`", "Control+-", "Control+=", "Control+1", "Control+A",
                             "Alt+F5", "Control+Page_Up", "Control+Space"}) {
        // An empty optional means success; a filled one would hold the reason for the refusal.
        EXPECT_EQ(hotkeys_.register_shortcut(form), std::nullopt) << form;
        EXPECT_TRUE(hotkeys_.parse(form).has_value()) << form;
    }
    EXPECT_EQ(hotkeys_.parse("Control+,"), hotkeys_.parse("Control+comma")) << "the character names the key";
    EXPECT_EQ(hotkeys_.parse("Control+A"), hotkeys_.parse("Control+a"));

    struct Refused {
        const char* form;
        const char* error;
    };
    for (const Refused& c :
         {Refused{"Control+\u4e2d", "no key of this keyboard types '\u4e2d'"},
          Refused{"Control+Nokey", "'Nokey' is not a key name"}, Refused{"Hyper+A", "'Hyper' is not a modifier"}}) {
        auto error = hotkeys_.register_shortcut(c.form);
        ASSERT_TRUE(error.has_value()) << c.form;
        EXPECT_EQ(*error, c.error);
        // The text for the user wraps the short reason, for example: Hyper+A cannot be used as a
        // hotkey ('Hyper' is not a modifier).
        EXPECT_EQ(registration_problem(hotkeys_, c.form, *error),
                  std::string(c.form) + " cannot be used as a hotkey (" + c.error + ").");
    }
}

TEST_F(X11HotkeysTest, a_held_chord_counts_once_until_its_key_is_released) {
    ASSERT_EQ(hotkeys_.register_shortcut("Control+Space"), std::nullopt);
    Shortcut chord = *hotkeys_.parse("Control+Space");
    for (int press = 0; press < 5; ++press) hotkeys_.report(chord.key, chord.modifiers, true);  // auto-repeat
    // The release arrives with no modifiers, as when Control is let go before Space. It must still
    // end the press and be reported as the full chord, which the loop below checks.
    hotkeys_.report(chord.key, 0, false);
    hotkeys_.report(chord.key, chord.modifiers, true);
    hotkeys_.report(chord.key, chord.modifiers, false);
    std::vector<KeyState> states;
    for (const auto& [shortcut, state] : events_) {
        EXPECT_EQ(shortcut, chord);
        states.push_back(state);
    }
    // Five downs and an up give one pressed and one released, and the second press and release
    // give another pair: four states from eight reports.
    EXPECT_EQ(states,
              (std::vector<KeyState>{KeyState::pressed, KeyState::released, KeyState::pressed, KeyState::released}));
}

}  // namespace
}  // namespace halvane::platform
