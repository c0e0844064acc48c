// The controller's phases, results, events and history entries with fake devices, a fake server, a fake
// delivery, a manual clock and idle resets that the test runs by hand.
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "dictation/dictation.h"
#include "history/history_file.h"
#include "history/history_operations.h"
#include "test_support.h"
#include "util/data_file.h"

namespace halvane::dictation {
namespace {

using history::EntryStatus;

using TextOrError = std::variant<std::string, std::string>;

// Presses `toggle` on a real `AppState` whose ports read their answers from one shared `Fakes`
// object and log their calls there. A test sets the fakes, presses, and then compares the result,
// the phase, the events and the history. The history is not faked: it is written below a fresh
// folder that `SetUp` names in HALVANE_HOME. Hooks inside the fake recorder and transcription can
// block or throw, which holds the controller in a phase while the test presses again. Delayed
// resets are only collected, so no test waits for real time.
TextOrError transcript_of(const std::string& text) {
    return TextOrError(std::in_place_index<0>, text);
}

// The mutex covers `events` and `idle_resets` only. The other fields are meant to be changed
// between presses or while the pressing thread is held in a hook.
struct Fakes {
    std::mutex lock;
    std::vector<Json> events;
    // The delay in milliseconds and the work, in the order they were scheduled.
    std::vector<std::pair<long, std::function<void()>>> idle_resets;
    std::vector<std::string> delivered_texts;
    std::vector<std::string> models;
    std::vector<std::string> cues;
    std::optional<std::string> start_error;
    // 64044 bytes, which `finish` counts as 64000 / 32000 = 2 seconds.
    std::variant<std::vector<std::uint8_t>, std::string> wav = std::vector<std::uint8_t>(44 + 64000, 1);
    TextOrError transcript = transcript_of("hello there");
    std::string delivery = "pasted";
    std::function<void()> during_start;
    std::function<void()> during_transcription;
    MonotonicTime now{};
    std::uint64_t clock_ms = 1700000000000;
    Settings settings = Settings::defaults();
};

// Every port holds the shared pointer, so the fakes live at least as long as the state built on
// them.
std::shared_ptr<AppState> make_state(const std::shared_ptr<Fakes>& f) {
    DictationPorts ports;
    ports.start_recorder = [f]() -> std::optional<std::string> {
        // The hook runs before the port answers, so a test can hold the controller in the starting
        // phase.
        if (f->during_start) f->during_start();
        return f->start_error;
    };
    // Returns a copy, so several dictations in one test can stop with the same recording.
    ports.stop_recorder = [f] { return f->wav; };
    ports.transcribe = [f](const std::string&, const std::string& model) {
        // Noted before the hook, so a transcription that throws or blocks is still counted as
        // requested.
        f->models.push_back(model);
        if (f->during_transcription) f->during_transcription();
        return f->transcript;
    };
    ports.deliver = [f](const std::string& text, const paste::DeliveryOptions&) {
        f->delivered_texts.push_back(text);
        return f->delivery;
    };
    // The cues are told apart by length alone: 120 ms is the start cue, and anything else is
    // logged as "stop".
    ports.play_cue = [f](const sound::Cue& cue) { f->cues.push_back(cue.duration_ms == 120 ? "start" : "stop"); };
    ports.emit_to_widget = [f](const Json& event) {
        std::lock_guard guard(f->lock);
        f->events.push_back(event);
    };
    ports.settings = [f] { return f->settings; };
    ports.monotonic_now = [f] { return f->now; };
    // Moves on by one at each reading, so two dictations in a test get different entry ids and
    // file names.
    ports.unix_time_ms = [f] { return f->clock_ms++; };
    ports.run_after = [f](std::chrono::milliseconds delay, std::function<void()> work) {
        std::lock_guard guard(f->lock);
        // The work is stored and not run; a test calls it when the delay should be over.
        f->idle_resets.emplace_back(static_cast<long>(delay.count()), std::move(work));
    };
    return std::make_shared<AppState>(std::move(ports));
}

class DictationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The variable is set anew for each test, replacing the value the previous one left, so
        // every test begins with an empty history.
        home = halvane::testing::fresh_test_folder("dictation");
        ::setenv("HALVANE_HOME", home.c_str(), 1);
        state = make_state(fakes);
    }

    // The idle resets the fakes hold keep the state, whose ports keep the fakes.
    void TearDown() override { fakes->idle_resets.clear(); }

    // Reads the events without the lock, so call it only while no other thread can emit.
    std::vector<std::string> phases() {
        std::vector<std::string> out;
        for (const Json& e : fakes->events) out.push_back(e["phase"]);
        return out;
    }

    std::filesystem::path home;
    std::shared_ptr<Fakes> fakes = std::make_shared<Fakes>();
    std::shared_ptr<AppState> state;
};

TEST_F(DictationTest, two_presses_record_transcribe_deliver_and_store_the_entry) {
    // The outer spaces must come through unchanged in the result, the event, the delivery and the
    // entry.
    fakes->transcript = transcript_of(" hello there ");
    fakes->settings.sttModel = "sense";
    EXPECT_EQ(toggle(state).dump(), R"({"ok":true,"phase":"recording"})");
    EXPECT_EQ(state->phase(), DictationPhase::recording);
    // The entry is already on disk after the first press, before there is any audio.
    auto entries = history::load();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].status, EntryStatus::recording);

    // The result and the "done" event carry the same values in different key order, and both are
    // compared as exact text.
    EXPECT_EQ(toggle(state).dump(), R"({"delivered":"pasted","ok":true,"text":" hello there "})");
    EXPECT_EQ(state->phase(), DictationPhase::idle);
    EXPECT_EQ(phases(), (std::vector<std::string>{"recording", "busy", "done"}));
    EXPECT_EQ(fakes->events.back().dump(), R"({"phase":"done","delivered":"pasted","text":" hello there "})");
    EXPECT_EQ(fakes->cues, (std::vector<std::string>{"start", "stop"}));
    EXPECT_EQ(fakes->models, std::vector<std::string>{"sense"});
    EXPECT_EQ(fakes->delivered_texts, std::vector<std::string>{" hello there "});

    entries = history::load();
    EXPECT_EQ(entries[0].status, EntryStatus::done);
    EXPECT_EQ(entries[0].text, " hello there ");
    EXPECT_EQ(entries[0].delivered, "pasted");
    EXPECT_EQ(entries[0].seconds, 2u);
    EXPECT_EQ(std::filesystem::file_size(home / "audio" / *entries[0].audio), 44u + 64000);
    using std::filesystem::perms;
    // The recording is readable and writable by its owner alone, and the folder is open to the
    // owner alone.
    EXPECT_EQ(std::filesystem::status(home / "audio" / *entries[0].audio).permissions(),
              perms::owner_read | perms::owner_write);
    EXPECT_EQ(std::filesystem::status(home / "audio").permissions(), perms::owner_all);

    // Only "done" scheduled a reset; "recording" and "busy" are each followed by another step.
    ASSERT_EQ(fakes->idle_resets.size(), 1u);
    // The default `doneLingerMs`, since this test leaves that setting alone.
    EXPECT_EQ(fakes->idle_resets[0].first, 6000);
    // No event has followed "done", so its number is still the latest and the reset emits "idle".
    fakes->idle_resets[0].second();
    EXPECT_EQ(phases().back(), "idle");
}

TEST_F(DictationTest, failures_end_in_idle_with_the_error_in_entry_event_and_result) {
    struct Case {
        std::function<void(Fakes&)> arrange;
        int presses;
        std::string error;
        long idle_delay_ms;
    };
    // A failed start shows after one press, the others after two. A recorder error gets the prefix
    // "recording: ", a returned transcription error stays as it is, and a thrown one is worded by
    // `guarded`.
    const Case cases[] = {
        {[](Fakes& f) { f.start_error = "no microphone found \u2014 is one connected and allowed?"; }, 1,
         "no microphone found \u2014 is one connected and allowed?", 6000},
        {[](Fakes& f) { f.wav = std::string("the recording was too short \u2014 no audio was captured"); }, 2,
         "recording: the recording was too short \u2014 no audio was captured", 8000},
        {[](Fakes& f) { f.transcript = std::variant<std::string, std::string>(std::in_place_index<1>, "down"); }, 2,
         "down", 8000},
        {[](Fakes& f) { f.during_transcription = [] { throw std::runtime_error("boom"); }; }, 2,
         "transcription task failed: boom", 8000},
    };
    for (const Case& c : cases) {
        // Clears the old resets first, because they and the fakes keep each other alive. The new
        // fakes must exist before `SetUp` builds a state on them, and the new folder is why each
        // case expects exactly one entry.
        TearDown();
        fakes = std::make_shared<Fakes>();
        SetUp();
        c.arrange(*fakes);
        Json result;
        for (int i = 0; i < c.presses; ++i) result = toggle(state);
        EXPECT_EQ(result["ok"], false);
        EXPECT_EQ(result["error"], c.error);
        EXPECT_EQ(state->phase(), DictationPhase::idle);
        EXPECT_EQ(fakes->events.back()["message"], c.error);
        auto entries = history::load();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].status, EntryStatus::failed);
        EXPECT_EQ(entries[0].error, c.error);
        ASSERT_EQ(fakes->idle_resets.size(), 1u);
        EXPECT_EQ(fakes->idle_resets[0].first, c.idle_delay_ms);
        // Only the first case set it; without the reset the extra press would fail again for the
        // same reason.
        fakes->start_error.reset();
        EXPECT_EQ(toggle(state)["phase"], "recording") << "a new dictation can start";
    }
}

TEST_F(DictationTest, a_recording_that_cannot_be_saved_fails_the_dictation_and_leaves_no_partial_file) {
    toggle(state);
    Json result;
    {
        halvane::testing::FileSizeLimit limit(10000);  // the recording is 64044 bytes, history.json far less
        // The limit covers this press alone and is lifted before the history is read back.
        result = toggle(state);
    }
    EXPECT_EQ(result["error"], "saving recording: File too large");
    // The save comes before the transcription, so a failed save must end the dictation there.
    EXPECT_TRUE(fakes->models.empty()) << "nothing is transcribed";
    EXPECT_TRUE(fakes->delivered_texts.empty());
    auto entries = history::load();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].status, EntryStatus::failed);
    EXPECT_EQ(entries[0].error, "saving recording: File too large");
    // The entry still names the file, so the partial recording was removed by the failed save
    // itself, not by the rule for entries that are gone.
    EXPECT_FALSE(std::filesystem::exists(home / "audio" / *entries[0].audio));
    EXPECT_EQ(state->phase(), DictationPhase::idle);
}

// The history page offers Delete on a recording entry, and "Clear all", while the dictation runs; the
// recording is written after either. The dictation still delivers its text, and keeps no file that no
// entry names.
TEST_F(DictationTest, an_entry_removed_while_recording_leaves_no_recording_behind) {
    const struct {
        const char* removal;
        std::function<std::optional<std::string>()> remove;
    } cases[] = {
        {"Clear all", [] { return history::clear(); }},
        {"Delete", [] { return history::remove_entry(history::load().at(0).id); }},
    };
    // Both cases use the same state and folder: the first leaves an empty history and an idle
    // phase, so the second finds its own entry at index 0.
    for (const auto& c : cases) {
        toggle(state);
        ASSERT_EQ(c.remove(), std::nullopt) << c.removal;
        EXPECT_EQ(toggle(state)["text"], "hello there") << c.removal;
        EXPECT_TRUE(history::load().empty()) << c.removal;
        // The audio was written after the removal, and `finish` deleted it on its way out because
        // it no longer found the entry.
        EXPECT_TRUE(std::filesystem::is_empty(home / "audio")) << c.removal;
    }
}

TEST_F(DictationTest, a_blank_transcript_is_done_with_nothing_delivered) {
    // U+3000 is the ideographic space, three bytes in UTF-8, so a trim that knows only ASCII
    // spaces would leave text to deliver.
    fakes->transcript = transcript_of(" \n\u3000");
    toggle(state);
    EXPECT_EQ(toggle(state).dump(), R"({"delivered":"nothing","ok":true,"text":""})");
    EXPECT_TRUE(fakes->delivered_texts.empty());
    auto entry = history::load().at(0);
    EXPECT_EQ(entry.status, EntryStatus::done);
    EXPECT_EQ(entry.delivered, "nothing");
    EXPECT_EQ(entry.text, "");
}

TEST_F(DictationTest, a_failed_delivery_counts_as_copied) {
    // Neither "pasted" nor "copied", so the controller takes it as an error text.
    fakes->delivery = "clipboard: no owner";
    toggle(state);
    EXPECT_EQ(toggle(state)["delivered"], "copied");
    EXPECT_EQ(history::load().at(0).delivered, "copied");
}

TEST_F(DictationTest, a_press_while_starting_changes_nothing) {
    // Two promises order the threads: `entered` tells the test that the recorder start was
    // reached, and `release` lets it return.
    std::promise<void> release;
    std::shared_future<void> go = release.get_future().share();
    std::promise<void> entered;
    fakes->during_start = [&] {
        entered.set_value();
        go.wait();
    };
    auto first = std::async(std::launch::async, [&] { return toggle(state); });
    // Without this wait the test's own press might come first and become the start, which would
    // then block on a release that never comes.
    entered.get_future().wait();
    EXPECT_EQ(toggle(state).dump(), R"({"error":"starting","ok":false})");
    release.set_value();
    EXPECT_EQ(first.get()["phase"], "recording");
}

TEST_F(DictationTest, a_stuck_transcription_is_abandoned_at_91_s_and_its_entry_does_not_stay_transcribing) {
    std::promise<void> release;
    std::shared_future<void> go = release.get_future().share();
    std::promise<void> entered;
    fakes->during_transcription = [&] {
        entered.set_value();
        go.wait();
    };
    // The first press runs here and ends in recording; only the second, which waits in the
    // transcription, needs its own thread.
    toggle(state);
    auto stuck = std::async(std::launch::async, [&] { return toggle(state); });
    entered.get_future().wait();
    fakes->during_transcription = nullptr;

    // 90.9 s after entering busy is cut to 90 whole seconds, still below the limit of 91.
    fakes->now += std::chrono::milliseconds(90900);
    EXPECT_EQ(toggle(state)["error"], "still transcribing");
    // Exactly 91.0 s in total, the first moment that counts as stuck.
    fakes->now += std::chrono::milliseconds(100);
    EXPECT_EQ(toggle(state)["error"], "recovered from a stuck transcription");
    EXPECT_EQ(state->phase(), DictationPhase::idle);
    EXPECT_EQ(phases().back(), "idle");

    EXPECT_EQ(toggle(state)["phase"], "recording");  // the next dictation
    // Counted after the new dictation's "recording", so anything the late return emits would show.
    std::size_t events_before = fakes->events.size();
    release.set_value();
    // The old `finish` holds token 1, while the recovery and the new start have moved the counter
    // to 3.
    EXPECT_EQ(stuck.get()["error"], "superseded");
    EXPECT_EQ(fakes->events.size(), events_before);
    // The late return must not set idle over the recording that is now running.
    EXPECT_EQ(state->phase(), DictationPhase::recording);

    auto entries = history::load();
    ASSERT_EQ(entries.size(), 2u);
    // The stuck dictation marked its own entry when it returned, and the newer entry at index 1
    // was left alone.
    EXPECT_EQ(entries[0].status, EntryStatus::interrupted);
    EXPECT_EQ(entries[0].error, "interrupted \u2014 the recording is saved, press Retry");
    EXPECT_EQ(entries[1].status, EntryStatus::recording);
}

TEST_F(DictationTest, a_pending_idle_reset_does_nothing_after_a_newer_event) {
    toggle(state);
    // Ends with "done" as event 3, whose reset is now waiting.
    toggle(state);
    ASSERT_EQ(fakes->idle_resets.size(), 1u);
    toggle(state);  // "recording" of the next dictation during the linger
    std::size_t events_before = fakes->events.size();
    // The reset belongs to event 3 while the counter stands at 4, so it must emit nothing.
    fakes->idle_resets[0].second();
    EXPECT_EQ(fakes->events.size(), events_before);
    // Each emitted event raises the counter once and reaches the fake widget once, so both stand
    // at 4.
    EXPECT_EQ(state->event_counter.load(), events_before);
}

}  // namespace
}  // namespace halvane::dictation
