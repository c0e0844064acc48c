// The dictation and history commands through the dispatcher, with a dictation state on fake devices and a
// fake server: the answers' texts and member order, the retry's entry states, and the recording commands
// refusing to touch a dictation's capture.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "bridge/dispatcher.h"
#include "bridge/tests/fake_platform.h"
#include "dictation/dictation.h"
#include "history/history_file.h"
#include "settings/settings.h"
#include "test_support.h"

namespace halvane {
namespace {

using nlohmann::json;
using TextOrError = std::variant<std::string, std::string>;

// Runs page commands through the real dispatcher and compares the exact answer text, with the
// dictation state built on lambdas in place of the recorder, the server, the clock and the
// delivery. Each test gets a fresh home folder and default settings, so the history on disk starts
// empty. Tests prepare entries on disk, send commands by name, then read the history back to see
// what the command left there. The transcript and the list of transcribed files are fixture
// members shared with the lambdas, which lets a test change the server's reply between two calls.
class DictationCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = halvane::testing::fresh_test_folder("dictation-commands");
        ::setenv("HALVANE_HOME", home_.c_str(), 1);
        settings::replace_current(Settings::defaults());
        dictation::DictationPorts ports;
        // An empty optional is the success answer here: a text would be the recorder's error.
        ports.start_recorder = [] { return std::optional<std::string>(); };
        ports.stop_recorder = [] {
            return std::variant<std::vector<std::uint8_t>, std::string>(std::vector<std::uint8_t>(44 + 3200));
        };
        // Logs path and model in one string and returns `transcript_` as it is at the time of the
        // call, so a later assignment changes the next reply.
        ports.transcribe = [this](const std::string& path, const std::string& model) {
            transcribed_.push_back(path + " " + model);
            return transcript_;
        };
        ports.deliver = [](const std::string&, const paste::DeliveryOptions&) { return std::string("copied"); };
        ports.play_cue = [](const sound::Cue&) {};
        ports.emit_to_widget = [](const dictation::Json&) {};
        // Reads the current settings on each call, so a test may replace them after SetUp.
        ports.settings = [] { return settings::current(); };
        ports.monotonic_now = [] { return dictation::MonotonicTime{}; };
        ports.unix_time_ms = [] { return std::uint64_t{1700000000000}; };
        // Drops the delayed work: nothing scheduled for later ever runs in these tests.
        ports.run_after = [](std::chrono::milliseconds, std::function<void()>) {};
        services_.dictation = std::make_shared<dictation::AppState>(std::move(ports));
    }

    // Turns the dispatcher's callback into a blocking call, since the answer may come from a pool
    // thread. The callback holds its own reference to the promise, which takes one value only: a
    // second answer would throw, and a command that never answers would hang the test here.
    CommandAnswer call(const std::string& name, json args = json::object()) {
        auto answered = std::make_shared<std::promise<CommandAnswer>>();
        handle_page_command(
            services_, {name, std::move(args), "main", [answered](const CommandAnswer& a) { answered->set_value(a); }});
        return answered->get_future().get();
    }

    // The id must be a decimal number because it also becomes the entry's time: "2" is newer than
    // "1". The entry names a recording even when `with_recording` is false, which sets up the case
    // of a file that is gone.
    void save_entry(const std::string& id, history::EntryStatus status, bool with_recording) {
        history::Entry entry;
        entry.id = id;
        entry.atMs = std::stoull(id);
        entry.status = status;
        entry.audio = id + ".wav";
        entry.error = "old";
        std::vector<history::Entry> entries = history::load();
        entries.push_back(entry);
        // A failed assertion leaves only this helper, not the calling test; the recording is then
        // not written.
        ASSERT_EQ(history::save(entries), std::nullopt);
        if (with_recording) std::ofstream(history::audio_path(*entry.audio)) << "RIFF";
    }

    std::filesystem::path home_;
    // Both alternatives are std::string, so the index alone tells them apart: 0 is a transcript, 1
    // an error text.
    TextOrError transcript_ = TextOrError(std::in_place_index<0>, "again");
    std::vector<std::string> transcribed_;
    halvane::testing::FakeShell shell_;
    halvane::testing::FakeHotkeys hotkeys_;
    TaskPool tasks_{2};
    // Declared last because it is built from the shell, hotkeys and pool above, and members are
    // initialised in declaration order.
    AppServices services_{shell_, hotkeys_, tasks_};
};

TEST_F(DictationCommandsTest, history_commands_answer_entries_and_fixed_texts) {
    EXPECT_EQ(call("history_list").text, "[]");
    save_entry("1", history::EntryStatus::done, true);
    save_entry("2", history::EntryStatus::failed, false);
    // The answer lists the newest entry first, though "1" was saved first. `hasAudio` follows the
    // file on disk: entry 2 names 2.wav, but no such file was written.
    EXPECT_EQ(
        call("history_list").text,
        R"([{"id":"2","atMs":2,"status":"failed","seconds":0,"text":"","error":"old","audio":"2.wav","hasAudio":false},)"
        R"({"id":"1","atMs":1,"status":"done","seconds":0,"text":"","error":"old","audio":"1.wav","hasAudio":true}])");
    // The recording holds just the four letters RIFF, which are UklGRg== in base64.
    EXPECT_EQ(call("history_audio", {{"id", "1"}}).text, R"({"bytes":4,"wavB64":"UklGRg=="})");
    EXPECT_EQ(call("history_audio", {{"id", "9"}}).text, "no such entry");
    EXPECT_EQ(call("history_delete", {{"id", "1"}}).text, "null");
    // Deleting an entry must take its recording along.
    EXPECT_FALSE(std::filesystem::exists(home_ / "audio" / "1.wav"));
    EXPECT_EQ(call("history_clear").text, "null");
    EXPECT_EQ(call("history_list").text, "[]");
}

TEST_F(DictationCommandsTest, retry_transcribes_with_the_current_model_and_keeps_the_entry_in_step) {
    Settings changed = Settings::defaults();
    changed.sttModel = "sense";
    settings::replace_current(changed);
    save_entry("1", history::EntryStatus::failed, true);
    save_entry("2", history::EntryStatus::interrupted, false);

    EXPECT_EQ(call("history_retry", {{"id", "1"}}).text, R"({"ok":true,"text":"again"})");
    ASSERT_EQ(transcribed_.size(), 1u);
    // The model comes from the settings at the time of the retry, not from the entry.
    EXPECT_EQ(transcribed_[0], (home_ / "audio" / "1.wav").string() + " sense");
    auto entry = history::load().at(0);
    EXPECT_EQ(entry.status, history::EntryStatus::done);
    EXPECT_EQ(entry.text, "again");
    EXPECT_FALSE(entry.error.has_value());

    transcript_ = TextOrError(std::in_place_index<1>, "transcription request: refused");
    // A failed retry is still answered with JSON, with the reason under "error". The entry goes
    // back to failed but keeps the text of the earlier success.
    EXPECT_EQ(call("history_retry", {{"id", "1"}}).text, R"({"error":"transcription request: refused","ok":false})");
    entry = history::load().at(0);
    EXPECT_EQ(entry.status, history::EntryStatus::failed);
    EXPECT_EQ(entry.text, "again");

    EXPECT_EQ(call("history_retry", {{"id", "2"}}).text, R"({"error":"the audio for this entry is gone","ok":false})");
    // Without a recording the retry stops before it touches the entry, so the status stays
    // interrupted. Index 1 is entry 2, as load keeps the saved order.
    EXPECT_EQ(history::load().at(1).status, history::EntryStatus::interrupted);
    EXPECT_EQ(call("history_retry", {{"id", "3"}}).text, R"({"error":"no such entry","ok":false})");
}

TEST_F(DictationCommandsTest, recording_commands_are_refused_while_a_dictation_runs) {
    EXPECT_EQ(call("dictation_phase").text, "\"idle\"");
    // The first toggle starts a recording; the second, below, stops it, transcribes and delivers,
    // and its answer carries the "copied" that the deliver lambda returned.
    EXPECT_EQ(call("ui_toggle").text, R"({"ok":true,"phase":"recording"})");
    EXPECT_EQ(call("dictation_phase").text, "\"recording\"");
    for (const char* command : {"record_start", "record_stop"}) {
        CommandAnswer answer = call(command);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.text, "a dictation is in progress \u2014 finish it first");
    }
    EXPECT_EQ(call("ui_toggle").text, R"({"delivered":"copied","ok":true,"text":"again"})");
    EXPECT_EQ(history::load().at(0).status, history::EntryStatus::done);
}

TEST_F(DictationCommandsTest, commands_that_need_the_dictation_state_wait_for_it) {
    // Puts the services in the state before the dictation is set up. The history is empty here, so
    // the second answer also shows that the state is checked before the entry is looked up.
    services_.dictation.reset();
    EXPECT_EQ(call("ui_toggle").text, "the dictation state is not ready yet");
    EXPECT_EQ(call("history_retry", {{"id", "1"}}).text, "the dictation state is not ready yet");
}

}  // namespace
}  // namespace halvane
