// settings.json: defaults, the strict reading rules, both JSON forms and atomic saves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "settings/settings.h"
#include "util/data_file.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;

// Gives each file test its own data folder and points HALVANE_HOME at it, so load and save never
// touch the user's real settings. SetUp clears the folder but does not create it, which lets tests
// cover a missing folder; write_file creates it when a test needs existing content. The tests
// without this fixture check defaults, parsing and both JSON forms in memory, except the last,
// which changes the environment itself.
class SettingsFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep test processes running at the same time out of each
        // other's folders.
        home_ = fs::path(::testing::TempDir()) / ("settings-" + std::to_string(::getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home_);
        ::setenv("HALVANE_HOME", home_.c_str(), 1);
    }
    void TearDown() override {
        std::error_code ignored;
        // A test may have taken away write permission, and without it the files inside could not
        // be removed. Errors are ignored because some tests never create the folder.
        fs::permissions(home_, fs::perms::owner_all, ignored);
        fs::remove_all(home_, ignored);
    }
    void write_file(const std::string& text) {
        fs::create_directories(home_);
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the test calls load or save.
        std::ofstream(home_ / "settings.json", std::ios::binary) << text;
    }
    fs::path home_;
};

TEST(Settings, defaults_are_the_documented_values) {
    Settings s = Settings::defaults();
    EXPECT_EQ(s.dictationShortcut, "<Control>space");
    EXPECT_EQ(s.speakShortcut, "<Control><Shift>space");
    EXPECT_TRUE(s.autoPaste);
    EXPECT_EQ(s.pasteCombo, "ctrl-v");
    EXPECT_TRUE(s.restoreClipboard);
    EXPECT_EQ(s.widgetCorner, WidgetCorner::bottom_right);
    EXPECT_EQ(s.widgetMargin, 24);
    EXPECT_FALSE(s.widgetX);
    EXPECT_FALSE(s.widgetY);
    EXPECT_EQ(s.doneLingerMs, 6000u);
    EXPECT_TRUE(s.soundCues);
    EXPECT_EQ(s.sttModel, "stt");
    EXPECT_EQ(s.ttsModel, "tts");
    EXPECT_EQ(s.voice, "alba");
    EXPECT_EQ(s.speakingRate, 1.0f);
    EXPECT_EQ(s.port, 7424);
}

// Sixteen members less the unset widgetX and widgetY make fourteen. The rate appears as 1.0, not
// 1.
TEST(Settings, compact_form_lists_fourteen_members_in_declaration_order) {
    EXPECT_EQ(settings::to_json(Settings::defaults()),
              R"({"dictationShortcut":"<Control>space","speakShortcut":"<Control><Shift>space","autoPaste":true,)"
              R"("pasteCombo":"ctrl-v","restoreClipboard":true,"widgetCorner":"bottom-right","widgetMargin":24,)"
              R"("doneLingerMs":6000,"soundCues":true,"sttModel":"stt","ttsModel":"tts","voice":"alba",)"
              R"("speakingRate":1.0,"port":7424})");
}

TEST(Settings, pretty_form_indents_two_spaces_and_has_no_final_newline) {
    Settings s;
    s.widgetX = 100;
    s.widgetY = -20;
    s.speakingRate = 1.25f;
    std::string text = settings::to_pretty_json(s);
    // The first 42 characters are the opening brace, the line break and the whole first member
    // with its comma.
    EXPECT_EQ(text.substr(0, 42), "{\n  \"dictationShortcut\": \"<Control>space\",");
    EXPECT_NE(text.find("\n  \"widgetX\": 100,\n  \"widgetY\": -20,\n"), std::string::npos);
    EXPECT_NE(text.find("\n  \"speakingRate\": 1.25,\n  \"port\": 7424\n}"), std::string::npos);
    EXPECT_EQ(text.back(), '}');
    // The round trip is exact even for the float, because it is written as the shortest text that
    // reads back to the same value.
    EXPECT_EQ(settings::parse(text), s);
}

// Pins the writer's output only; parse refuses a null speakingRate.
TEST(Settings, speaking_rate_that_is_not_finite_is_written_as_null) {
    Settings s;
    s.speakingRate = std::numeric_limits<float>::infinity();
    EXPECT_NE(settings::to_json(s).find("\"speakingRate\":null"), std::string::npos);
}

TEST(Settings, readable_documents_give_their_values) {
    struct Case {
        const char* text;
        Settings expected;
    };
    Settings no_paste;
    no_paste.autoPaste = false;
    Settings position;
    position.widgetX = 100;
    position.widgetY = -20;
    Settings rate_two;
    rate_two.speakingRate = 2.0f;
    Settings margin;
    margin.widgetMargin = -5;
    Settings corner;
    corner.widgetCorner = WidgetCorner::top_left;
    Settings by_position;
    by_position.dictationShortcut = "<Alt>x";
    by_position.speakShortcut = "<Alt>y";
    by_position.autoPaste = false;
    Settings huge_linger;
    // The largest unsigned 64-bit value, which a reader going through a signed integer would
    // refuse or change.
    huge_linger.doneLingerMs = 18446744073709551615ull;
    const Case cases[] = {
        {R"({"autoPaste": false})", no_paste},
        {R"({"widgetX": null})", Settings{}},
        {"  \r\n\t{}", Settings{}},
        {R"({"widgetX": 100, "widgetY": -20})", position},
        {R"({"speakingRate": 2})", rate_two},
        {R"({"widgetMargin": -5})", margin},
        {R"({"theme": {"dark": [1, 2]}, "widgetCorner": "top-left"})", corner},
        {R"({"widgetCorner": {"top-left": null}})", corner},
        {R"(["<Alt>x", "<Alt>y", false])", by_position},
        {R"({"doneLingerMs": 18446744073709551615})", huge_linger},
        {R"({"port": 0})",
         [] {
             Settings s;
             s.port = 0;
             return s;
         }()},
    };
    for (const Case& c : cases) {
        auto parsed = settings::parse(c.text);
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(*parsed, c.expected) << c.text;
    }
}

// Several cases sit just past a limit: 70000 is over the port's 65535, 2147483648 is one more than
// a 32-bit signed integer holds, and the array has 17 elements for 16 members. 1e2 is a whole
// number but is refused because its exponent makes it a float.
TEST(Settings, any_broken_rule_makes_the_whole_document_unusable) {
    const char* cases[] = {
        R"({"port": "7424"})",
        R"({"autoPaste": 1})",
        R"({"port": 70000})",
        R"({"doneLingerMs": -1})",
        R"({"widgetMargin": 1.5})",
        R"({"widgetMargin": 1e2})",
        R"({"widgetMargin": 2147483648})",
        R"({"widgetCorner": "Bottom-Right"})",
        R"({"widgetCorner": {"top-left": 1}})",
        R"({"speakingRate": null})",
        R"({"speakingRate": 1e39})",  // past the float range: it would be saved as null
        R"({"voice": "a", "voice": "b"})",
        R"({"autoPaste": false} x)",
        "\xEF\xBB\xBF{}",
        R"("text")",
        R"([1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17])",
        R"({"autoPaste": false)",
        "",
    };
    for (const char* text : cases) EXPECT_FALSE(settings::parse(text)) << text;
}

TEST_F(SettingsFileTest, missing_file_gives_defaults_and_creates_nothing) {
    EXPECT_EQ(settings::load(), Settings::defaults());
    // Reading must not create the data folder as a side effect.
    EXPECT_FALSE(fs::exists(home_));
}

TEST_F(SettingsFileTest, unusable_file_reads_as_defaults) {
    // autoPaste is valid here, yet it must fall back to its default as well, because the port is
    // out of range.
    write_file(R"({"autoPaste": false, "port": 70000})");
    EXPECT_EQ(settings::load(), Settings::defaults());
}

TEST_F(SettingsFileTest, save_creates_the_folder_and_load_reads_it_back) {
    Settings s;
    s.voice = "mary";
    s.widgetX = 3;
    s.widgetY = 4;
    ASSERT_EQ(settings::save(s), std::nullopt);
    EXPECT_EQ(settings::load(), s);
    // settings.json must be the only entry, so a temporary file left behind by the save fails the
    // test.
    for (const auto& entry : fs::directory_iterator(home_)) EXPECT_EQ(entry.path().filename(), "settings.json");
}

// parse skips "theme" and Settings has no place for it, so the next save cannot write it back.
TEST_F(SettingsFileTest, unknown_keys_are_dropped_by_the_next_save) {
    write_file(R"({"theme": "dark", "voice": "paul"})");
    Settings s = settings::load();
    EXPECT_EQ(s.voice, "paul");
    ASSERT_EQ(settings::save(s), std::nullopt);
    EXPECT_EQ(read_text_file(home_ / "settings.json")->find("theme"), std::string::npos);
}

TEST_F(SettingsFileTest, unreadable_file_is_kept_aside_before_a_save_replaces_it) {
    write_file(R"({"voice": "paul", "port": "oops"})");
    ::testing::internal::CaptureStderr();
    // The port is text, so parse refuses the existing file. The save must still succeed, after
    // setting the old content aside.
    ASSERT_EQ(settings::save(Settings::defaults()), std::nullopt);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.rfind("[halvane] ", 0), 0u) << log;
    int kept = 0;
    for (const auto& entry : fs::directory_iterator(home_)) {
        // Only the start of the name is compared, since the rest is not fixed by this test. The
        // content must match the original byte for byte.
        if (entry.path().filename().string().rfind("settings.json.unreadable-", 0) == 0) {
            ++kept;
            EXPECT_EQ(*read_text_file(entry.path()), R"({"voice": "paul", "port": "oops"})");
        }
    }
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(settings::load(), Settings::defaults());
}

// Eight threads save twenty times each to the same target, 160 saves in all, and each one must
// report success.
TEST_F(SettingsFileTest, concurrent_saves_leave_one_whole_file_and_no_temporary) {
    std::vector<std::thread> savers;
    for (int i = 0; i < 8; ++i) {
        savers.emplace_back([i] {
            Settings s;
            s.voice = "voice-" + std::to_string(i);
            for (int round = 0; round < 20; ++round) EXPECT_EQ(settings::save(s), std::nullopt);
        });
    }
    for (auto& t : savers) t.join();
    // Any thread may have saved last, so only the prefix is checked. A torn file would load as the
    // defaults, whose voice is "alba", and fail here.
    EXPECT_EQ(settings::load().voice.rfind("voice-", 0), 0u);
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(home_)) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST_F(SettingsFileTest, failed_replace_keeps_the_previous_target_and_reports_it) {
    fs::create_directories(home_ / "settings.json");  // a folder cannot be replaced by a file
    auto error = settings::save(Settings::defaults());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->rfind("replace settings.json: ", 0), 0u) << *error;
    EXPECT_TRUE(fs::is_directory(home_ / "settings.json"));
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(home_)) ++entries;
    // The one entry is the folder standing in for the target, so the failed save has removed its
    // temporary file.
    EXPECT_EQ(entries, 1);
}

TEST_F(SettingsFileTest, unwritable_folder_fails_with_the_write_text) {
    // Root can write in spite of the missing permission, so the save would succeed and the test
    // would fail for no good reason.
    if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
    fs::create_directories(home_);
    // The folder exists and can be entered but not written to, so the failure comes from writing
    // the temporary file, not from creating the folder.
    fs::permissions(home_, fs::perms::owner_read | fs::perms::owner_exec);
    auto error = settings::save(Settings::defaults());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->rfind("write settings.json: ", 0), 0u) << *error;
}

// Works down the order of choice, removing each variable before checking the next. The later
// checks call the outer app_data_dir, which covers its forwarding as well. The changes to the
// environment stay in place after the test.
TEST(SettingsFolder, data_folder_follows_the_environment) {
    ::setenv("HALVANE_HOME", "/data/hv", 1);
    EXPECT_EQ(settings::app_data_dir(), "/data/hv");
    ::unsetenv("HALVANE_HOME");
    ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
    EXPECT_EQ(app_data_dir(), "/cfg/halvane");
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", "/home/u", 1);
    EXPECT_EQ(app_data_dir(), "/home/u/.config/halvane");
}

}  // namespace
}  // namespace halvane
