// The history file's reading rules, its atomic and non-destructive save, the retention rule and the
// operations of the history commands, each on a private data folder.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "audio/export_audio.h"
#include "bridge/tests/fake_platform.h"
#include "commands/dictation_commands.h"
#include "history/history_file.h"
#include "history/history_operations.h"
#include "test_support.h"
#include "util/data_file.h"

namespace halvane::history {
namespace {

// Whether `action` answers true in a child process that runs as the user nobody when this one is root, who
// would otherwise read and write past any file mode.
bool holds_as_an_ordinary_user(const std::function<bool()>& action) {
    // A child process is used because giving up root cannot be undone and would affect the tests
    // that follow. What `action` changes in memory is lost with the child; just its files and its
    // exit code come back.
    pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        const uid_t nobody = 65534;
        // The group goes first: once the user is no longer root, the process has no right to
        // change its group. The child ends with `_exit`, so it never returns into the test runner
        // or runs its exit handlers. Code 2 means that the switch of user failed, and the caller
        // sees it as false.
        if (::geteuid() == 0 && (::setgid(nobody) != 0 || ::setuid(nobody) != 0)) ::_exit(2);
        ::_exit(action() ? 0 : 1);
    }
    int status = 0;
    // A child killed by a signal has not exited normally and therefore also counts as false.
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Each test starts on a fresh folder, with the environment pointing the application data there, so
// no test sees the history of another or of the real user.
class HistoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        home = halvane::testing::fresh_test_folder("history");
        ::setenv("HALVANE_HOME", home.c_str(), 1);
        ::setenv("HOME", home.c_str(), 1);
        ::unsetenv("USERPROFILE");
    }

    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // the next read.
    void write_history(const std::string& text) { std::ofstream(home / "history.json") << text; }

    // The marker keeps a missing file apart from an empty one in a failed comparison.
    std::string file_text() { return read_text_file(home / "history.json").value_or("<missing>"); }

    // Builds an entry with id and file name derived from the time, as in 1000, "1000" and
    // "1000.wav". It creates no file: a test that needs the recording calls `make_recording` too.
    static Entry entry(std::uint64_t at_ms, EntryStatus status, std::string text = "", bool with_audio = true) {
        Entry result;
        result.id = std::to_string(at_ms);
        result.atMs = at_ms;
        result.status = status;
        result.text = std::move(text);
        if (with_audio) result.audio = result.id + ".wav";
        return result;
    }

    // `e.audio` must be set. The content is filler, since these tests look at whether the file
    // exists and not at its sound.
    void make_recording(const Entry& e, std::size_t bytes = 44) {
        std::ofstream(audio_path(*e.audio), std::ios::binary) << std::string(bytes, 'R');
    }

    // Hides the function of the same name in the namespace, and looks at the disk directly so that
    // the check does not depend on the code under test. `e.audio` must be set.
    bool recording_exists(const Entry& e) { return std::filesystem::exists(home / "audio" / *e.audio); }

    std::filesystem::path home;
};

TEST_F(HistoryTest, first_add_creates_the_folder_and_a_recording_entry) {
    // Removes even the data folder, so the first `load` has to cope with its absence and `add` has
    // to create it.
    std::filesystem::remove_all(home);
    EXPECT_TRUE(load().empty());
    add(entry(1000, EntryStatus::recording));
    // Compares the exact text, which pins the member order, the indentation, the missing line
    // break at the end and the absence of the unset "error" and "delivered".
    EXPECT_EQ(
        file_text(),
        "[\n  {\n    \"id\": \"1000\",\n    \"atMs\": 1000,\n    \"status\": \"recording\",\n"
        "    \"seconds\": 0,\n    \"text\": \"\",\n    \"audio\": \"1000.wav\",\n    \"hasAudio\": false\n  }\n]");
}

TEST_F(HistoryTest, reading_rules_accept_or_reject_the_whole_file) {
    struct Case {
        const char* text;
        std::size_t entries;  // 0 also for an invalid file
    };
    // The pairs show where the line runs: null is accepted for "error" but not for "text", an
    // unknown member is accepted but an unknown status is not, and white space around the array is
    // accepted but a second array after it is not. A repeated "id" refuses the file instead of
    // letting one of the two win.
    const Case cases[] = {
        {"[]", 0},
        {" [ {\"id\":\"1\",\"atMs\":1,\"status\":\"done\",\"foo\":3} ] ", 1},
        {"[{\"id\":\"1\",\"atMs\":1,\"status\":\"done\",\"error\":null,\"delivered\":null}]", 1},
        {"[{\"id\":\"1\",\"atMs\":1}]", 0},
        {"[{\"id\":\"1\",\"atMs\":1,\"status\":\"paused\"}]", 0},
        {"[{\"id\":\"1\",\"atMs\":-1,\"status\":\"done\"}]", 0},
        {"[{\"id\":\"1\",\"atMs\":1.5,\"status\":\"done\"}]", 0},
        {"[{\"id\":\"1\",\"atMs\":1,\"status\":\"done\",\"text\":null}]", 0},
        {"[{\"id\":\"1\",\"id\":\"2\",\"atMs\":1,\"status\":\"done\"}]", 0},
        {"[{\"id\":\"1\",\"atMs\":1,\"status\":\"done\"}] []", 0},
        {"{\"id\":\"1\"}", 0},
    };
    for (const Case& c : cases) {
        write_history(c.text);
        EXPECT_EQ(load().size(), c.entries) << c.text;
    }
}

TEST_F(HistoryTest, null_and_unknown_members_are_dropped_at_the_next_save) {
    write_history("[{\"id\":\"1\",\"atMs\":1,\"status\":\"failed\",\"error\":null,\"foo\":1}]");
    // Changing `seconds` forces a rewrite from the Entry, which has no place for "foo" and holds
    // the null "error" as unset, so both are gone from the file.
    ASSERT_EQ(update("1", [](Entry& e) { e.seconds = 2; }), std::nullopt);
    EXPECT_EQ(file_text(),
              "[\n  {\n    \"id\": \"1\",\n    \"atMs\": 1,\n    \"status\": \"failed\",\n    \"seconds\": 2,\n"
              "    \"text\": \"\",\n    \"hasAudio\": false\n  }\n]");
    ASSERT_EQ(clear(), std::nullopt);
    EXPECT_EQ(file_text(), "[]");
}

TEST_F(HistoryTest, an_unreadable_file_is_kept_aside_instead_of_overwritten) {
    write_history("[{\"id\":\"1\",\"atMs\":1,\"status\":\"paused\"}]");
    // The invalid file loads as empty, so the new list holds this one entry; the old text must
    // survive under another name.
    add(entry(5, EntryStatus::recording));
    ASSERT_EQ(load().size(), 1u);
    bool kept = false;
    for (const auto& file : std::filesystem::directory_iterator(home)) {
        // The name ends in a time in milliseconds that the test cannot know, so the file is found
        // by its prefix.
        if (file.path().filename().string().starts_with("history.json.unreadable-")) {
            kept = read_text_file(file.path()) == "[{\"id\":\"1\",\"atMs\":1,\"status\":\"paused\"}]";
        }
    }
    EXPECT_TRUE(kept);
}

// A history.json this user cannot read (here: its mode, for a user without the right to override it) is
// not an empty history: it is kept aside before the next save, never overwritten.
TEST_F(HistoryTest, a_file_that_cannot_be_read_is_kept_aside_instead_of_overwritten) {
    const std::string original = "[{\"id\":\"1\",\"atMs\":1,\"status\":\"done\",\"text\":\"keep me\"}]";
    write_history(original);
    // Takes away every right to the file, so that opening it fails although its content is valid.
    std::filesystem::permissions(home / "history.json", std::filesystem::perms::none);
    // Lets the user nobody rename and create files in the folder; otherwise the child could not
    // save at all.
    std::filesystem::permissions(home, std::filesystem::perms::all);
    // The action always answers true, so this line proves just that the child ran to its end. The
    // results are checked below in the parent, because a failed expectation inside the child would
    // not be reported here.
    ASSERT_TRUE(holds_as_an_ordinary_user([&] {
        add(entry(5, EntryStatus::recording));
        return true;
    }));
    std::optional<std::string> kept;
    for (const auto& file : std::filesystem::directory_iterator(home)) {
        if (file.path().filename().string().starts_with("history.json.unreadable-")) kept = read_text_file(file.path());
    }
    EXPECT_EQ(kept, original);
    ASSERT_EQ(load().size(), 1u);
    EXPECT_EQ(load()[0].id, "5");
}

// The page shows these texts in place of the list: an empty list would say that every dictation is gone.
TEST_F(HistoryTest, the_list_says_why_history_json_could_not_be_read_and_lists_again_after_the_next_save) {
    halvane::testing::FakeShell shell;
    halvane::testing::FakeHotkeys hotkeys;
    TaskPool tasks{1};
    AppServices services{shell, hotkeys, tasks};
    // Runs the command the page uses and marks its answer as "error: " or "value: ", so that an
    // error text cannot pass for a list.
    auto listed = [&] {
        CommandOutcome outcome = history_list_command(services, {});
        if (auto* text = std::get_if<std::string>(&outcome)) return "error: " + *text;
        return "value: " + std::get<OrderedJson>(outcome).dump();
    };
    const std::filesystem::path file = home / "history.json";
    const std::string path = file.string();
    EXPECT_EQ(listed(), "value: []") << "no file yet: an empty history";
    struct Case {
        std::string text;  // written as history.json; "/" makes it a folder, "@" a link to itself
        std::string answer;
    };
    // The first three are files that open but do not parse: a cut-off array, an entry without a
    // status and an empty file. An empty file is thus an error, while a missing one is an empty
    // history. The last two cannot be read as a regular file at all.
    const Case cases[] = {
        {"[{\"id\":\"1\",\"atMs\":1,\"status\":\"done\"", "error: " + path + ": not a valid history file"},
        {"[{\"id\":\"1\",\"atMs\":1}]", "error: " + path + ": not a valid history file"},
        {"", "error: " + path + ": not a valid history file"},
        {"/", "error: " + path + ": not a regular file"},
        {"@", "error: " + path + ": Too many levels of symbolic links"},
    };
    for (const Case& c : cases) {
        // Clears whatever the previous case left, be it a file, a folder or a link. A link is
        // removed itself and not followed.
        std::filesystem::remove_all(file);
        if (c.text == "/") {
            std::filesystem::create_directories(file);
        } else if (c.text == "@") {
            // The target is a bare file name, resolved in the link's own folder, so the link leads
            // back to itself and opening it fails.
            std::filesystem::create_symlink(file.filename(), file);
        } else {
            write_history(c.text);
        }
        EXPECT_EQ(listed(), c.answer) << c.text;
    }

    // A file that this user may not open (for a root run: as the user nobody, who cannot override its mode).
    std::filesystem::remove_all(file);
    // The content is valid, so the mode is the one thing that can cause the error.
    write_history("[]");
    std::filesystem::permissions(file, std::filesystem::perms::none);
    std::filesystem::permissions(home, std::filesystem::perms::all);
    EXPECT_TRUE(holds_as_an_ordinary_user([&] {
        const std::string answer = listed();
        if (answer == "error: " + path + ": Permission denied") return true;
        // The child can hand back just true or false, so the unexpected answer is printed here to
        // make a failure readable.
        std::cerr << "history_list answered " << answer << std::endl;
        return false;
    })) << "the system's text of the open";

    std::filesystem::remove_all(file);
    // Goes back to a damaged file, so that the last check shows the list working again after a
    // save has put that file aside.
    write_history("[ broken");
    add(entry(5, EntryStatus::done, "after", false));
    EXPECT_EQ(listed(), R"(value: [{"id":"5","atMs":5,"status":"done","seconds":0,"text":"after","hasAudio":false}])")
        << "the save kept the damaged file aside";
}

TEST_F(HistoryTest, an_unwritable_folder_reports_the_write_and_keeps_the_old_file) {
    // The test depends on the folder's mode stopping a write, and root is not bound by it.
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    add(entry(1, EntryStatus::recording));
    std::string before = file_text();
    // The folder can still be entered and read, so the history loads; creating the temporary file
    // is what fails. That is why the error below begins with "write history: " and not with
    // "commit history: ".
    std::filesystem::permissions(home, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    auto error = update("1", [](Entry& e) { e.status = EntryStatus::failed; });
    // Restored before the assertions, because a failed ASSERT leaves the test at once and would
    // leave a read-only folder behind.
    std::filesystem::permissions(home, std::filesystem::perms::owner_all);
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->starts_with("write history: ")) << *error;
    EXPECT_EQ(file_text(), before);
}

TEST_F(HistoryTest, update_of_an_unknown_id_reports_it_and_writes_nothing) {
    add(entry(1, EntryStatus::recording));
    // The time of the last write is compared because a rewrite with the same entries would leave
    // the text equal.
    auto before = std::filesystem::last_write_time(home / "history.json");
    EXPECT_EQ(update("77", [](Entry&) {}), "no such entry: 77");
    EXPECT_EQ(std::filesystem::last_write_time(home / "history.json"), before);
}

TEST_F(HistoryTest, the_201st_entry_removes_the_oldest_and_its_recording) {
    std::vector<Entry> entries;
    // Failed entries keep their recordings under the second retention rule, so a recording that
    // disappears here was removed by the limit of 200.
    for (std::uint64_t i = 1; i <= 200; ++i) entries.push_back(entry(i, EntryStatus::failed));
    ASSERT_EQ(save(entries), std::nullopt);
    make_recording(entries[0]);
    // Makes 201 entries, one over the limit: entry 1 leaves with its file, and the list runs from
    // 2 to 201.
    add(entry(201, EntryStatus::recording));
    auto after = load();
    ASSERT_EQ(after.size(), 200u);
    EXPECT_EQ(after.front().id, "2");
    EXPECT_EQ(after.back().id, "201");
    EXPECT_FALSE(recording_exists(entries[0]));
}

TEST_F(HistoryTest, trimming_never_removes_a_dictation_that_is_still_running) {
    std::vector<Entry> entries;
    // The oldest entry is still running, so trimming has to step over it and take the next one.
    entries.push_back(entry(1, EntryStatus::transcribing));
    for (std::uint64_t i = 2; i <= 200; ++i) entries.push_back(entry(i, EntryStatus::done, "t"));
    ASSERT_EQ(save(entries), std::nullopt);
    make_recording(entries[0]);
    add(entry(201, EntryStatus::recording));
    auto after = load();
    ASSERT_EQ(after.size(), 200u);
    EXPECT_EQ(after.front().id, "1");
    // Entry 2 was the oldest finished one and has gone, so 3 now follows 1.
    EXPECT_EQ(after[1].id, "3");
    EXPECT_TRUE(recording_exists(entries[0]));
}

TEST_F(HistoryTest, only_done_entries_with_text_and_forty_newer_lose_their_recording) {
    struct Case {
        EntryStatus oldest;
        std::string text;
        // `add` appends one more, so this number is also how many newer entries the oldest one has
        // at the end. With 40 there are 41 entries and index 0 passes 0 + 40 < 41; with 39 there
        // are 40 and it does not.
        std::size_t entries_before_add;
        bool keeps_recording;
    };
    const Case cases[] = {
        {EntryStatus::done, "hello", 40, false},    {EntryStatus::done, "hello", 39, true},
        {EntryStatus::done, "", 40, true},          {EntryStatus::failed, "", 40, true},
        {EntryStatus::interrupted, "", 40, true},   {EntryStatus::recording, "", 40, true},
        {EntryStatus::transcribing, "x", 40, true},
    };
    for (const Case& c : cases) {
        std::vector<Entry> entries{entry(1, c.oldest, c.text)};
        for (std::uint64_t i = 2; i <= c.entries_before_add; ++i) entries.push_back(entry(i, EntryStatus::done, "t"));
        ASSERT_EQ(save(entries), std::nullopt);
        // Just the oldest entry gets a file, as it is the one whose recording is checked.
        make_recording(entries[0]);
        add(entry(1000, EntryStatus::recording));
        EXPECT_EQ(recording_exists(entries[0]), c.keeps_recording) << c.entries_before_add << " " << c.text;
        // The entry must drop the name together with the file; a name left behind would point at
        // nothing.
        EXPECT_EQ(load().front().audio.has_value(), c.keeps_recording);
    }
}

TEST_F(HistoryTest, recovery_marks_running_dictations_interrupted_by_whether_audio_was_saved) {
    // `saved` and `lost` have the same status and both name a recording; the file made below for
    // `saved` is the one difference, and it alone decides the error text. `no_name` covers an
    // entry without any name.
    Entry saved = entry(1, EntryStatus::recording);
    Entry lost = entry(2, EntryStatus::recording);
    Entry no_name = entry(3, EntryStatus::transcribing, "", false);
    Entry done = entry(4, EntryStatus::done, "hi");
    Entry failed = entry(5, EntryStatus::failed);
    failed.error = "boom";
    ASSERT_EQ(save({saved, lost, no_name, done, failed}), std::nullopt);
    make_recording(saved);
    EXPECT_EQ(mark_interrupted(), 3u);
    auto after = load();
    EXPECT_EQ(after[0].status, EntryStatus::interrupted);
    EXPECT_EQ(after[0].error, "interrupted \u2014 the recording is saved, press Retry");
    EXPECT_EQ(after[1].error, "interrupted \u2014 the app stopped before the audio was saved");
    EXPECT_EQ(after[2].error, "interrupted \u2014 the app stopped before the audio was saved");
    // Compares all members, so recovery may not touch a finished entry in any way.
    EXPECT_EQ(after[3], done);
    EXPECT_EQ(after[4].error, "boom");

    // A second recovery finds nothing running, and the unchanged write time shows that it did not
    // save.
    auto before = std::filesystem::last_write_time(home / "history.json");
    EXPECT_EQ(mark_interrupted(), 0u);
    EXPECT_EQ(std::filesystem::last_write_time(home / "history.json"), before);
}

// Each update loads and rewrites the whole file. Without one lock held from load to save, a thread
// could write back a list read before another thread's change and undo it.
TEST_F(HistoryTest, concurrent_updates_of_different_entries_are_both_kept) {
    std::vector<Entry> entries;
    for (std::uint64_t i = 1; i <= 20; ++i) entries.push_back(entry(i, EntryStatus::recording));
    // `save` takes no lock, which is fine here because no other thread has started yet.
    ASSERT_EQ(save(entries), std::nullopt);
    std::vector<std::thread> threads;
    for (std::uint64_t i = 1; i <= 20; ++i) {
        threads.emplace_back([i] { update(std::to_string(i), [](Entry& e) { e.status = EntryStatus::done; }); });
    }
    // All threads must have finished before the file is read, or a late update would look like a
    // lost one.
    for (auto& t : threads) t.join();
    for (const Entry& e : load()) EXPECT_EQ(e.status, EntryStatus::done) << e.id;
}

TEST_F(HistoryTest, list_is_newest_first_with_has_audio_computed) {
    Entry a = entry(1, EntryStatus::done, "a");
    Entry b = entry(2, EntryStatus::done, "b");
    Entry c = entry(3, EntryStatus::done, "c", false);
    // A flag that contradicts the missing recording: the list has to compute its own answer. `b`
    // covers the other case, a name without a file.
    c.hasAudio = true;
    ASSERT_EQ(save({a, b, c}), std::nullopt);
    make_recording(a);
    auto listed = std::get<std::vector<Entry>>(list());
    ASSERT_EQ(listed.size(), 3u);
    // The order is reversed, so `c` comes first and `a`, the one with a file, is last at index 2.
    EXPECT_EQ(listed[0].id, "3");
    EXPECT_FALSE(listed[0].hasAudio);
    EXPECT_FALSE(listed[1].hasAudio);
    EXPECT_TRUE(listed[2].hasAudio);
}

TEST_F(HistoryTest, play_and_export_report_missing_entries_and_recordings) {
    // Three entries for three outcomes: no name, a name whose file does not exist, and a recording
    // that can be read. The unknown id "9" adds a fourth.
    Entry no_audio = entry(1, EntryStatus::done, "a", false);
    Entry deleted_by_hand = entry(2, EntryStatus::done, "b");
    Entry kept = entry(3, EntryStatus::done, "c");
    ASSERT_EQ(save({no_audio, deleted_by_hand, kept}), std::nullopt);
    // Eight known bytes, so that the base64 text and the exported copy can be compared exactly.
    std::ofstream(audio_path(*kept.audio), std::ios::binary) << std::string("RIFFabcd", 8);

    EXPECT_EQ(std::get<std::string>(entry_audio("9")), "no such entry");
    EXPECT_EQ(std::get<std::string>(export_entry("9", "x")), "no such entry");
    EXPECT_EQ(std::get<std::string>(entry_audio("1")), "this entry has no saved audio");
    EXPECT_EQ(std::get<std::string>(export_entry("1", "x")), "no audio for this entry");
    // The name is valid but the file is absent, so the system's text for the failed open follows
    // the prefix.
    EXPECT_EQ(std::get<std::string>(entry_audio("2")), "read recording: No such file or directory");

    auto played = std::get<nlohmann::ordered_json>(entry_audio("3"));
    EXPECT_EQ(played["bytes"], 8);
    EXPECT_EQ(played["wavB64"], "UklGRmFiY2Q=");

    auto exported = std::get<nlohmann::ordered_json>(export_entry("3", "dictation-3.wav"));
    EXPECT_EQ(exported["path"], (home / "exports" / "dictation-3.wav").string());
    EXPECT_EQ(read_text_file(home / "exports" / "dictation-3.wav"), "RIFFabcd");
}

TEST_F(HistoryTest, delete_removes_only_the_first_match_and_clear_keeps_unnamed_files) {
    Entry first = entry(1, EntryStatus::done, "a");
    // Shares the id with `first` but has its own recording, which shows which of the two was
    // removed.
    Entry twin = first;
    twin.audio = "twin.wav";
    Entry other = entry(2, EntryStatus::done, "b");
    ASSERT_EQ(save({first, twin, other}), std::nullopt);
    make_recording(first);
    make_recording(twin);
    make_recording(other);
    // A file that no entry names; `clear` works from the entries and must leave it.
    std::ofstream(audio_path("stray.wav")) << "x";

    ASSERT_EQ(remove_entry("1"), std::nullopt);
    auto after = load();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].audio, "twin.wav");
    EXPECT_FALSE(recording_exists(first));
    EXPECT_TRUE(recording_exists(twin));

    // An unknown id is no error for a removal, unlike for `update`.
    ASSERT_EQ(remove_entry("nope"), std::nullopt);
    EXPECT_EQ(load().size(), 2u);

    ASSERT_EQ(clear(), std::nullopt);
    EXPECT_EQ(file_text(), "[]");
    EXPECT_FALSE(recording_exists(twin));
    EXPECT_FALSE(recording_exists(other));
    EXPECT_TRUE(std::filesystem::exists(home / "audio" / "stray.wav"));
}

// history.json is a plain file that anyone may edit: an `audio` name that points outside the recordings
// folder must be neither read, exported nor deleted, by any operation or by the retention rule.
TEST_F(HistoryTest, audio_names_outside_the_recordings_folder_are_never_touched) {
    const std::filesystem::path victim = home / "victim.wav";
    // Covers an absolute path, a step upwards, the folder names themselves, the empty name and a
    // path that goes down before it goes up. The last one has its length given as 23 because a
    // string built from the bare literal would end at the NUL and become the valid name "x.wav".
    const std::string outside[] = {victim.string(),
                                   "../victim.wav",
                                   "..",
                                   ".",
                                   "",
                                   "sub/../../victim.wav",
                                   std::string("x.wav\0/../../victim.wav", 23)};
    for (const std::string& name : outside) {
        // Adds the name to each failure message, since all rounds share the same checks.
        SCOPED_TRACE(name);
        // Written afresh in each round, so that damage in one round does not hide or cause a
        // failure in the next.
        std::ofstream(victim, std::ios::binary) << "RIFFkeep";
        EXPECT_EQ(recording_path(name), std::nullopt);
        Entry e = entry(7, EntryStatus::done, "text");
        e.audio = name;
        ASSERT_EQ(save({e}), std::nullopt);

        // The victim exists, so false here shows that the name was refused and not that the file
        // was missing.
        EXPECT_FALSE(std::get<std::vector<Entry>>(list()).at(0).hasAudio);
        EXPECT_TRUE(std::holds_alternative<std::string>(entry_audio("7")));
        EXPECT_TRUE(std::holds_alternative<std::string>(export_entry("7", "copy")));
        EXPECT_FALSE(std::filesystem::exists(home / "exports" / "copy.wav"));
        ASSERT_EQ(remove_entry("7"), std::nullopt);
        EXPECT_TRUE(std::filesystem::exists(victim));

        // The removal above emptied the history, so the entry is stored again for `clear` to meet
        // it.
        ASSERT_EQ(save({e}), std::nullopt);
        ASSERT_EQ(clear(), std::nullopt);
        EXPECT_TRUE(std::filesystem::exists(victim));

        // The oldest of 201 entries leaves by the retention rule with its named recording.
        std::vector<Entry> full(200, e);
        // The others get no recording name, so index 0 is the one entry through which the
        // retention rule could delete a file.
        for (std::size_t i = 1; i < full.size(); ++i) full[i] = entry(100 + i, EntryStatus::done, "t", false);
        ASSERT_EQ(save(full), std::nullopt);
        // The 201st entry pushes out index 0, and that calls `delete_recording` with the outside
        // name.
        add(entry(1000, EntryStatus::recording));
        EXPECT_EQ(load().size(), 200u);
        EXPECT_TRUE(std::filesystem::exists(victim));
        EXPECT_EQ(read_text_file(victim), "RIFFkeep");
    }
    // The counterpart to the refusals: a plain file name still resolves into the recordings
    // folder.
    EXPECT_EQ(recording_path("1000.wav"), home / "audio" / "1000.wav");
}

TEST(ExportName, names_are_cleaned_and_end_in_wav) {
    // Outer spaces go, "/" and ":" become "_", and other characters stay, including non-ASCII
    // letters and dots. The ending is recognised in capitals too, so ".WAV" gets no second one.
    // With its slashes replaced, "../../etc/passwd" is a single file name.
    const std::pair<const char*, const char*> cases[] = {
        {"dictation-1.wav", "dictation-1.wav"},
        {"  my/file:1  ", "my_file_1.wav"},
        {"Grüße 日本.WAV", "Grüße 日本.WAV"},
        {"../../etc/passwd", ".._.._etc_passwd.wav"},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(halvane::clean_export_name(name), expected) << name;
    // A name of spaces alone leaves nothing to use, so one starting with "audio-" is made instead;
    // the test fixes no more than that start.
    EXPECT_TRUE(halvane::clean_export_name("   ").starts_with("audio-"));
}

}  // namespace
}  // namespace halvane::history
