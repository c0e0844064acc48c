// The library index's reading rules and file form, and the library commands on the disk store through the
// dispatcher: what an item holds, where its audio goes, and that no failure loses an item or its audio.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "bridge/dispatcher.h"
#include "bridge/tests/fake_platform.h"
#include "command_call.h"
#include "library/library_index.h"
#include "settings/settings.h"
#include "test_support.h"
#include "util/base64.h"
#include "util/data_file.h"

namespace halvane::library {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using halvane::testing::FileSizeLimit;

// Tests the library on two levels: the index functions directly against library.json, and the
// library commands through the dispatcher, as a page calls them. The fixture gives each test a
// fresh folder and points the environment at it before anything is read. Tests often act on one
// level and look on the other, for instance keeping an item by command and then reading it with
// load() or from the disk. Items from sample go straight into the index and have no audio file
// behind them.
Item sample(std::string id, StorageBackend backend = StorageBackend::disk) {
    Item item;
    item.id = id;
    item.kind = "voiceover";
    item.title = "t" + id;
    item.atMs = 5;
    item.backend = backend;
    item.key = "audio/" + id + ".wav";
    return item;
}

// Holds the services that commands run on and the helpers that call them. ok and error each expect
// one outcome of call, and keep builds on ok to store a small item.
class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Both home variables name the same folder, which is why library.json and Downloads are
        // found side by side under home_. The cleared variables could otherwise carry over from
        // the shell that runs the tests.
        home_ = halvane::testing::fresh_test_folder("library");
        ::setenv("HALVANE_HOME", home_.c_str(), 1);
        ::setenv("HOME", home_.c_str(), 1);
        ::unsetenv("USERPROFILE");
        ::unsetenv("HALVANE_R2_ENDPOINT");
    }

    // Writes the text as it is, past all reading and saving rules. The temporary stream closes at
    // the end of the statement, so the content is on disk before the next line runs.
    void write_library(const std::string& text) { std::ofstream(home_ / "library.json") << text; }
    std::string file_text() { return read_text_file(home_ / "library.json").value_or("<missing>"); }

    CommandAnswer call(const std::string& name, json args = json::object()) {
        return halvane::testing::call_command(services_, name, std::move(args), "library");
    }
    // A refused command is recorded as a failure but does not end the test. Null is returned then,
    // because an error text need not be JSON and json::parse would throw on it.
    json ok(const std::string& name, json args = json::object()) {
        CommandAnswer answer = call(name, std::move(args));
        EXPECT_TRUE(answer.ok) << name << ": " << answer.text;
        return answer.ok ? json::parse(answer.text) : json();
    }
    std::string error(const std::string& name, json args = json::object()) {
        CommandAnswer answer = call(name, std::move(args));
        EXPECT_FALSE(answer.ok) << name << " answered " << answer.text;
        return answer.text;
    }
    // Returns the stored item as the page gets it, so tests can take its new id from there. The
    // default audio is just four bytes.
    json keep(std::string title, std::string kind = "voiceover",
              std::vector<std::uint8_t> audio = {'R', 'I', 'F', 'F'}) {
        return ok("library_save", {{"wavB64", base64_encode(audio)}, {"kind", kind}, {"title", title}});
    }

    fs::path home_;
    halvane::testing::FakeShell shell_;
    halvane::testing::FakeHotkeys hotkeys_;
    // Declared after the shell and the hotkeys, so it is destroyed before them: its destructor
    // waits for running tasks, which may still use both.
    TaskPool tasks_{2};
    AppServices services_{shell_, hotkeys_, tasks_};
};

TEST_F(LibraryTest, reading_rules_accept_or_reject_the_whole_file) {
    // Without the braces, so that each row can append members to a valid item.
    const std::string item = R"("id":"1","kind":"podcast","title":"T","atMs":1,"backend":"disk","key":"k")";
    struct Case {
        std::string text;
        std::size_t items;  // 0 also for an invalid file
    };
    // The two rows for seconds lie on either side of the 32-bit limit. The row with a null text is
    // refused for the x after the document, since null itself is accepted there.
    const Case cases[] = {
        {"{}", 0},
        {"[{" + item + "}]", 0},  // a bare array of items
        {R"({"items":[{)" + item + R"(,"foo":[1]}],"other":true})", 1},
        {R"({"items":[{)" + item + R"(}],"items":[]})", 0},                                // items given twice
        {R"({"items":[{"id":"1","kind":"podcast","title":"T","atMs":1,"key":"k"}]})", 0},  // no backend
        {R"({"items":[{"id":"1","kind":"podcast","title":"T","atMs":1,"backend":"s3","key":"k"}]})", 0},
        {R"({"items":[{)" + item + R"(,"seconds":4294967295}]})", 1},
        {R"({"items":[{)" + item + R"(,"seconds":4294967296}]})", 0},
        {R"({"items":[{)" + item + R"(,"bytes":-1}]})", 0},
        {R"({"items":[{)" + item + R"(,"atMs":1.5}]})", 0},
        {R"({"items":[{)" + item + R"(,"voices":null}]})", 0},
        {R"({"items":[{)" + item + R"(,"title":"again"}]})", 0},  // a member twice
        {R"({"items":[{)" + item + R"(,"text":null}]} x)", 0},
        {"not json", 0},
    };
    for (const Case& c : cases) {
        write_library(c.text);
        // load() answers an empty list for a refused file as well as for an empty one, so the size
        // alone tells whether an item was accepted.
        EXPECT_EQ(load().size(), c.items) << c.text;
    }
}

TEST_F(LibraryTest, the_file_is_pretty_with_defaults_filled_and_null_text_dropped) {
    write_library(R"({"items":[{"id":"1","kind":"odd","title":"T","atMs":7,"backend":"r2","key":"k","text":null,
                     "foo":1},{"id":"2","kind":"podcast","title":"U","atMs":8,"backend":"disk","key":"j",
                     "voices":["a","b"],"text":"A: hi"}]})");
    std::vector<Item> items = load();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].seconds, 0u);
    EXPECT_TRUE(items[0].voices.empty());
    EXPECT_FALSE(items[0].text.has_value());
    // Saving without library_lock() is fine in this test because no other thread is changing the
    // file.
    ASSERT_EQ(save(items), std::nullopt);
    // The input gives "backend" and "key" before "voices", the output after it: the order comes
    // from item_to_json, not from the file that was read. The unknown "foo" is gone, and the kind
    // "odd" is kept.
    EXPECT_EQ(file_text(),
              "{\n  \"items\": [\n    {\n      \"id\": \"1\",\n      \"kind\": \"odd\",\n      \"title\": \"T\",\n"
              "      \"atMs\": 7,\n      \"seconds\": 0,\n      \"bytes\": 0,\n      \"voices\": [],\n"
              "      \"backend\": \"r2\",\n      \"key\": \"k\"\n    },\n    {\n      \"id\": \"2\",\n"
              "      \"kind\": \"podcast\",\n      \"title\": \"U\",\n      \"atMs\": 8,\n      \"seconds\": 0,\n"
              "      \"bytes\": 0,\n      \"voices\": [\n        \"a\",\n        \"b\"\n      ],\n"
              "      \"backend\": \"disk\",\n      \"key\": \"j\",\n      \"text\": \"A: hi\"\n    }\n  ]\n}");
    ASSERT_EQ(save({}), std::nullopt);
    EXPECT_EQ(file_text(), "{\n  \"items\": []\n}");
}

TEST_F(LibraryTest, an_unreadable_file_is_kept_aside_before_the_next_save) {
    write_library("{\"items\": [ broken");
    EXPECT_TRUE(load().empty());
    // The save command loads the damaged file as an empty list and writes a list of one item,
    // which is the moment when the old text has to be moved aside.
    keep("kept");
    int aside = 0;
    for (const auto& entry : fs::directory_iterator(home_)) {
        // The name ends in a time that the test cannot know, so the file is found by its prefix.
        if (entry.path().filename().string().starts_with("library.json.unreadable-")) {
            ++aside;
            EXPECT_EQ(read_text_file(entry.path()), "{\"items\": [ broken");
        }
    }
    EXPECT_EQ(aside, 1);
    EXPECT_EQ(load().size(), 1u);
}

// The page shows these texts in place of the list: an empty list would say that the audio is gone.
TEST_F(LibraryTest, the_list_says_why_library_json_could_not_be_read_and_lists_again_after_the_next_save) {
    const std::string path = (home_ / "library.json").string();
    EXPECT_EQ(ok("library_list"), json::array()) << "no file yet: an empty library";
    struct Case {
        std::string text;  // written as library.json; "/" makes it a folder
        std::string answer;
    };
    // load() would answer an empty list for all of these rows; only the list command tells them
    // apart from a missing file.
    const Case cases[] = {
        {"{\"items\": [ broken", path + ": not a valid library file"},
        {R"({"items":[{"id":"1"}]})", path + ": not a valid library file"},
        {"", path + ": not a valid library file"},
        {"/", path + ": not a regular file"},
    };
    for (const Case& c : cases) {
        fs::remove_all(home_ / "library.json");
        if (c.text == "/") {
            // A folder in the file's place cannot be read as a file by any user, whereas
            // permission bits would not stop a test run as root.
            fs::create_directories(home_ / "library.json");
        } else {
            write_library(c.text);
        }
        EXPECT_EQ(error("library_list"), c.answer) << c.text;
    }
    // The last row left a folder here, and the stream in write_library could not open it as a
    // file.
    fs::remove_all(home_ / "library.json");
    write_library("{\"items\": [ broken");
    json kept = keep("kept");
    EXPECT_EQ(ok("library_list"), json::array({kept})) << "the save kept the damaged file aside";
}

TEST_F(LibraryTest, a_failed_save_names_the_file_and_keeps_the_old_content) {
    ASSERT_EQ(save(std::vector<Item>{sample("1")}), std::nullopt);
    std::optional<std::string> failure;
    {
        // Ten bytes are too few for any list. The inner block ends the limit before the checks
        // read the file again.
        FileSizeLimit limit(10);
        failure = save(std::vector<Item>{sample("2")});
    }
    ASSERT_TRUE(failure.has_value());
    // The error names the .tmp file because the new text is written there first; library.json is
    // replaced only after that succeeds, so the old list survives.
    EXPECT_EQ(*failure, (home_ / "library.json").string() + ".tmp: File too large");
    EXPECT_EQ(load(), std::vector<Item>{sample("1")});
}

TEST_F(LibraryTest, set_backend_changes_the_first_of_two_items_with_one_id) {
    ASSERT_EQ(save(std::vector<Item>{sample("1"), sample("1"), sample("2")}), std::nullopt);
    ASSERT_EQ(set_backend("1", StorageBackend::r2), std::nullopt);
    // An id that no item has is not an error: the list is saved unchanged.
    ASSERT_EQ(set_backend("none", StorageBackend::r2), std::nullopt);
    std::vector<Item> items = load();
    EXPECT_EQ(items[0].backend, StorageBackend::r2);
    EXPECT_EQ(items[1].backend, StorageBackend::disk);
    EXPECT_EQ(items[2].backend, StorageBackend::disk);
}

TEST_F(LibraryTest, concurrent_changes_are_all_in_the_file) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            // The ids are 0 to 9, 100 to 109, 200 to 209 and 300 to 309, so the 40 items are
            // distinct and stay far below max_items, where trimming would hide a loss.
            for (int i = 0; i < 10; ++i) insert_front(sample(std::to_string(t * 100 + i)));
        });
    }
    // This thread rewrites the whole file too. If it loaded and saved without the lock, it could
    // write back a list that lacks an item inserted in between. Item "5" may not exist yet when it
    // runs, so only the count is checked.
    threads.emplace_back([] {
        for (int i = 0; i < 10; ++i) set_backend("5", StorageBackend::r2);
    });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(load().size(), 40u);
}

TEST_F(LibraryTest, a_saved_item_holds_what_the_page_sent_and_its_audio_is_on_disk) {
    // Seven bytes with a zero among them, so audio cut off at the zero would show in the size and
    // the content.
    std::vector<std::uint8_t> audio = {'R', 'I', 'F', 'F', 0, 1, 2};
    CommandAnswer saved = call("library_save", {{"wavB64", base64_encode(audio)},
                                                {"kind", "podcast"},
                                                {"title", "  My show  "},
                                                {"seconds", 90},
                                                {"voices", {"alba", "paul"}},
                                                {"text", " A: hi\nB: yo "}});
    ASSERT_TRUE(saved.ok) << saved.text;
    EXPECT_EQ(shell_.events, std::vector<std::string>{"library|hv-library-changed|null"})
        << "an open library window is told to reload";
    json item = json::parse(saved.text);
    const std::string id = item["id"];
    ASSERT_NE(id.find('-'), std::string::npos) << id;
    // Both sides are plain json, which sorts its members, so this compares values and not their
    // order. The time is copied from the answer because it comes from the clock.
    EXPECT_EQ(item.dump(), json({{"id", id},
                                 {"kind", "podcast"},
                                 {"title", "My show"},
                                 {"atMs", item["atMs"]},
                                 {"seconds", 90},
                                 {"bytes", 7},
                                 {"voices", {"alba", "paul"}},
                                 {"backend", "disk"},
                                 {"key", "audio/" + id + ".wav"},
                                 {"text", " A: hi\nB: yo "}})
                               .dump());
    // The id begins with a number of milliseconds up to the dash, and the item's time may be equal
    // to it or later.
    EXPECT_GE(item["atMs"].get<std::uint64_t>(), std::stoull(id.substr(0, id.find('-'))));
    CommandAnswer listed = call("library_list");
    // Compared as raw text, so the list must give the item in the same form and member order as
    // the save did.
    EXPECT_EQ(listed.text, "[" + saved.text + "]");
    EXPECT_TRUE(saved.text.starts_with(R"({"id":")")) << "compact, in the file's member order: " << saved.text;
    // Building the string from iterators keeps all seven bytes; from a C string it would end at
    // the zero.
    EXPECT_EQ(read_text_file(home_ / "library" / "audio" / (id + ".wav")), std::string(audio.begin(), audio.end()));
    EXPECT_EQ(call("library_play", {{"id", id}}).text, R"({"bytes":7,"wavB64":")" + base64_encode(audio) + R"("})");
}

TEST_F(LibraryTest, titles_kinds_and_optional_members_follow_the_save_rules) {
    struct Case {
        std::string title, kind;
        json extra;
        std::string want_title, want_kind;
        bool has_text;
    };
    const std::string long_title = std::string(199, 'a') + "\u00e9\u00e9";  // 201 characters, 203 bytes
    // Kinds match exactly, so "Podcast" is stored as "voiceover", although reading the file keeps
    // any kind. Null for seconds or voices counts as absent in the command, whereas a null
    // "voices" in library.json refuses the file.
    const Case cases[] = {
        {"   ", "podcast", json::object(), "Untitled", "podcast", false},
        {long_title, "Podcast", json::object(), std::string(199, 'a') + "\u00e9", "voiceover", false},
        {"x", "other", {{"text", "   \n"}, {"seconds", nullptr}, {"voices", nullptr}}, "x", "voiceover", false},
        {"x", "voiceover", {{"text", "words"}}, "x", "voiceover", true},
        // Ideographic and no-break spaces are white space too, at both ends of a title and in a blank text.
        {"\u3000\u00a0", "podcast", {{"text", "\u3000\u00a0\u2029"}}, "Untitled", "podcast", false},
        {"\u3000T\u00a0\u3000x\u00a0", "voiceover", {{"text", "\u3000y"}}, "T\u00a0\u3000x", "voiceover", true},
    };
    for (const Case& c : cases) {
        json args = {{"wavB64", "UklGRg=="}, {"kind", c.kind}, {"title", c.title}};
        // Adds the row's optional members to the three that every call sends.
        args.update(c.extra);
        json item = ok("library_save", args);
        EXPECT_EQ(item["title"], c.want_title);
        EXPECT_EQ(item["kind"], c.want_kind);
        EXPECT_EQ(item["seconds"], 0);
        EXPECT_EQ(item["voices"], json::array());
        EXPECT_EQ(item.contains("text"), c.has_text) << c.title;
    }
}

TEST_F(LibraryTest, two_saves_in_one_millisecond_differ_by_the_counter_and_the_501st_drops_the_oldest_entry) {
    std::vector<Item> full;
    // The file is newest first, so "0" is the newest of these and "499" the oldest.
    for (int i = 0; i < 500; ++i) full.push_back(sample(std::to_string(i)));
    ASSERT_EQ(save(full), std::nullopt);
    json a = keep("a");
    json b = keep("b");
    EXPECT_NE(a["id"], b["id"]);
    std::vector<Item> items = load();
    ASSERT_EQ(items.size(), 500u);
    EXPECT_EQ(items[0].title, "b");
    EXPECT_EQ(items[1].title, "a");
    // Two items in front of 500 push out two at the end: the list is b, a, then 0 to 497, and 498
    // and 499 are gone.
    EXPECT_EQ(items.back().id, "497");
    EXPECT_TRUE(fs::exists(home_ / "library" / "audio" / (a["id"].get<std::string>() + ".wav")));
}

TEST_F(LibraryTest, bad_audio_and_unknown_items_answer_their_texts_and_store_nothing) {
    EXPECT_TRUE(error("library_save", {{"wavB64", "not base64"}, {"kind", "x"}, {"title", "t"}})
                    .starts_with("bad base64 audio: "));
    // The audio is decoded before anything is stored, so a refused call leaves neither an index
    // nor an event.
    EXPECT_FALSE(fs::exists(home_ / "library.json"));
    EXPECT_TRUE(shell_.events.empty()) << "nothing changed";
    EXPECT_EQ(error("library_play", {{"id", "nope"}}), "no such item");
    EXPECT_EQ(error("library_export", {{"id", "nope"}, {"name", "n"}}), "no such item");
    // Deleting an unknown item succeeds with null, so a repeated delete does no harm, while
    // playing or exporting one is an error.
    EXPECT_EQ(ok("library_delete", {{"id", "nope"}}), json(nullptr));
}

TEST_F(LibraryTest, an_item_whose_audio_is_missing_says_so_and_can_still_be_deleted) {
    json item = keep("gone");
    const std::string id = item["id"];
    fs::remove(home_ / "library" / "audio" / (id + ".wav"));
    // The text names the item's key and not the full path.
    EXPECT_EQ(error("library_play", {{"id", id}}), "read audio/" + id + ".wav: No such file or directory");
    // Audio that is already gone does not make the delete fail; otherwise such an entry could
    // never leave the list.
    EXPECT_EQ(ok("library_delete", {{"id", id}}), json(nullptr));
    EXPECT_TRUE(load().empty());
}

TEST_F(LibraryTest, a_key_that_leaves_the_library_folder_is_refused) {
    std::ofstream(home_ / "secret.txt") << "outside";
    // Put into the index directly, because library_save forms the key from the id and would not
    // produce this one. Keys are relative to the library folder, so this one would lead to
    // secret.txt beside it.
    Item evil = sample("1");
    evil.key = "../secret.txt";
    ASSERT_EQ(save(std::vector<Item>{evil}), std::nullopt);
    EXPECT_EQ(error("library_play", {{"id", "1"}}), "could not read the file: invalid key ../secret.txt");
    EXPECT_EQ(error("library_delete", {{"id", "1"}}), "could not delete the file: invalid key ../secret.txt")
        << "an audio file that was not deleted is not answered as gone";
    EXPECT_TRUE(fs::exists(home_ / "secret.txt"));
    // The entry leaves the index before the audio is deleted, so it is gone although the command
    // answered an error.
    EXPECT_TRUE(load().empty());
}

TEST_F(LibraryTest, export_writes_the_audio_under_the_cleaned_name) {
    fs::create_directories(home_ / "Downloads");
    json item = keep("t", "voiceover", {'W', 'A', 'V'});
    // The characters &, : and ? each become an underscore, spaces stay, and ".wav" is added: "Q&A:
    // part 1?" gives "Q_A_ part 1_.wav".
    json answer = ok("library_export", {{"id", item["id"]}, {"name", "Q&A: part 1?"}});
    EXPECT_EQ(answer.dump(), json({{"path", (home_ / "Downloads" / "Q_A_ part 1_.wav").string()}}).dump());
    EXPECT_EQ(read_text_file(home_ / "Downloads" / "Q_A_ part 1_.wav"), "WAV");
}

TEST_F(LibraryTest, an_export_is_open_to_others_as_the_umask_allows) {
    fs::create_directories(home_ / "Downloads");
    json item = keep("t", "voiceover", {'W', 'A', 'V'});
    // The mask belongs to the whole process, so it also holds on the pool's thread that writes the
    // file, and it must be put back for later tests. With 022, a file created with mode 666 ends
    // as 644.
    const mode_t previous = ::umask(022);
    ok("library_export", {{"id", item["id"]}, {"name", "shared"}});
    ::umask(previous);
    EXPECT_EQ(fs::status(home_ / "Downloads" / "shared.wav").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(LibraryTest, an_export_named_close_to_the_file_name_limit_is_written) {
    fs::create_directories(home_ / "Downloads");
    json item = keep("t", "voiceover", {'W', 'A', 'V'});
    const std::string name(251, 'a');  // with ".wav", the 255 bytes a file name may have
    // A partial file named by adding ".tmp" to the target would need 259 bytes and could not be
    // created, so the export cannot derive its temporary name that way.
    ok("library_export", {{"id", item["id"]}, {"name", name}});
    EXPECT_EQ(read_text_file(home_ / "Downloads" / (name + ".wav")), "WAV");
}

TEST_F(LibraryTest, an_export_that_cannot_be_written_whole_leaves_the_earlier_file_of_its_name) {
    fs::create_directories(home_ / "Downloads");
    const fs::path target = home_ / "Downloads" / "take.wav";
    ASSERT_EQ(write_private_file(target, "the earlier take"), std::error_code());
    // Stored before the limit is set, so that the 5000 bytes are in the library and only the
    // export runs into the 1000.
    json item = keep("t", "voiceover", std::vector<std::uint8_t>(5000, 'x'));
    std::string failure;
    {
        FileSizeLimit limit(1000);
        failure = error("library_export", {{"id", item["id"]}, {"name", "take"}});
    }
    EXPECT_TRUE(failure.starts_with(target.string() + ": ")) << failure;
    EXPECT_EQ(read_text_file(target), "the earlier take");
    // Counts the entries of the folder: the earlier take alone may be there.
    EXPECT_EQ(std::distance(fs::directory_iterator(home_ / "Downloads"), fs::directory_iterator()), 1)
        << "no partial file is left beside it";
}

TEST_F(LibraryTest, delete_removes_the_entry_then_the_audio_and_keeps_both_when_the_index_cannot_be_saved) {
    json kept = keep("kept");
    json gone = keep("gone");
    const fs::path kept_audio = home_ / "library" / "audio" / (kept["id"].get<std::string>() + ".wav");
    const fs::path gone_audio = home_ / "library" / "audio" / (gone["id"].get<std::string>() + ".wav");
    EXPECT_EQ(ok("library_delete", {{"id", gone["id"]}}), json(nullptr));
    EXPECT_FALSE(fs::exists(gone_audio));
    ASSERT_EQ(load().size(), 1u);
    {
        // Deleting the only remaining item would write an empty list, and even that text has 17
        // bytes, so the save fails under a limit of 10. The command must then stop before it
        // touches the audio.
        FileSizeLimit limit(10);
        EXPECT_EQ(error("library_delete", {{"id", kept["id"]}}),
                  (home_ / "library.json").string() + ".tmp: File too large");
    }
    EXPECT_TRUE(fs::exists(kept_audio)) << "the index still names it";
    EXPECT_EQ(load().size(), 1u);
}

}  // namespace
}  // namespace halvane::library
