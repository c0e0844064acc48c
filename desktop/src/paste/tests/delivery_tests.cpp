// Delivery outcomes with a fake clipboard and keyboard: the chord for each paste setting, the clipboard
// afterwards, and every failure path answering "copied" or the clipboard error.
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "paste/delivery.h"

namespace halvane::paste {
namespace {

// Keeps the clipboard in memory. An empty content makes reading fail, and a set_error rejects a
// write before anything changes, so content then still holds the earlier text.
struct FakeClipboard : Clipboard {
    std::optional<std::string> content = "before";
    std::optional<std::string> set_error;
    std::vector<std::string> writes;
    std::variant<std::string, std::string> read_text() override {
        // The index must be named because both alternatives have the same type and a plain string
        // would be ambiguous.
        if (!content) return std::variant<std::string, std::string>(std::in_place_index<1>, "no text");
        return std::variant<std::string, std::string>(std::in_place_index<0>, *content);
    }
    std::optional<std::string> set_text(const std::string& text) override {
        if (set_error) return set_error;
        writes.push_back(text);
        content = text;
        return std::nullopt;
    }
};

// Shared by the test and the keyboard thread: the mutex guards events, while the failure switches
// are set before the run starts.
struct KeyLog {
    std::mutex lock;
    std::vector<std::string> events;
    std::optional<Key> failing_press;
    bool failing_click = false;
    // Atomic because the test clears it while the keyboard thread is polling it in click.
    std::atomic<bool> hang{false};
};

// Co-owns the log, so a keyboard left behind by a timed-out delivery can still write to it after
// the harness is gone.
struct FakeKeyboard : Keyboard {
    explicit FakeKeyboard(std::shared_ptr<KeyLog> log) : log(std::move(log)) {}
    std::optional<std::string> record(const std::string& event) {
        std::lock_guard guard(log->lock);
        log->events.push_back(event);
        return std::nullopt;
    }
    static std::string name(Key key) { return key == Key::control ? "ctrl" : key == Key::shift ? "shift" : "v"; }
    std::optional<std::string> press(Key key) override {
        // An empty failing_press equals no key, so presses succeed by default. A refused press
        // leaves no event.
        if (log->failing_press == key) return "cannot press " + name(key);
        return record("+" + name(key));
    }
    std::optional<std::string> release(Key key) override { return record("-" + name(key)); }
    std::optional<std::string> click(Key key) override {
        while (log->hang) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (log->failing_click) return std::string("no v key");
        return record("click " + name(key));
    }
    std::shared_ptr<KeyLog> log;
};

// Runs one real delivery against the fakes. Pauses are recorded instead of waited for, so the 120
// ms and 1 s steps cost no time.
struct Harness {
    FakeClipboard clipboard;
    std::shared_ptr<KeyLog> keys = std::make_shared<KeyLog>();
    std::vector<long> pauses_ms;

    std::string run(const DeliveryOptions& options, std::chrono::milliseconds timeout = std::chrono::seconds(25)) {
        // The factory captures this copy and not the harness, because it runs on the detached
        // thread. The sleeper may capture this, as deliver calls it only on the test's own thread.
        auto log = keys;
        DeliveryPorts ports{clipboard,
                            [log]() -> std::variant<std::unique_ptr<Keyboard>, std::string> {
                                return std::unique_ptr<Keyboard>(std::make_unique<FakeKeyboard>(log));
                            },
                            [this](std::chrono::milliseconds pause) { pauses_ms.push_back(pause.count()); }, timeout};
        // The leading space and trailing newline show that the transcript reaches the clipboard
        // untrimmed.
        return deliver(" text\n", options, ports);
    }
};

// The match is exact: capitals or a trailing space, as in "ctrl-shift-v ", fall back to the chord
// without Shift.
TEST(Delivery, paste_combo_picks_the_chord) {
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"ctrl-shift-v", {"+ctrl", "+shift", "click v", "-shift", "-ctrl"}},
        {"Ctrl-Shift-V", {"+ctrl", "click v", "-ctrl"}},
        {"ctrl-shift-v ", {"+ctrl", "click v", "-ctrl"}},
        {"ctrl-v", {"+ctrl", "click v", "-ctrl"}},
    };
    for (const auto& [combo, events] : cases) {
        Harness h;
        EXPECT_EQ(h.run({true, false, combo}), "pasted");
        EXPECT_EQ(h.keys->events, events) << combo;
    }
}

TEST(Delivery, outcomes_and_clipboard_afterwards) {
    struct Case {
        DeliveryOptions options;
        std::optional<std::string> before;
        std::string answer;
        std::optional<std::string> clipboard_after;
        std::vector<long> pauses_ms;
    };
    // In the second row deliver saves "before", writes the transcript, pauses 120 ms, pastes,
    // pauses 1000 ms and writes "before" back. The third row starts with no text, so there is
    // nothing to restore and the second pause is skipped. The first row returns before any pause
    // or key.
    const Case cases[] = {
        {{false, true, "ctrl-v"}, "before", "copied", " text\n", {}},
        {{true, true, "ctrl-v"}, "before", "pasted", "before", {120, 1000}},
        {{true, true, "ctrl-v"}, std::nullopt, "pasted", " text\n", {120}},
        {{true, false, "ctrl-v"}, "before", "pasted", " text\n", {120}},
    };
    for (const Case& c : cases) {
        Harness h;
        h.clipboard.content = c.before;
        EXPECT_EQ(h.run(c.options), c.answer);
        EXPECT_EQ(h.clipboard.content, c.clipboard_after);
        EXPECT_EQ(h.pauses_ms, c.pauses_ms);
        if (!c.options.autoPaste) {
            EXPECT_TRUE(h.keys->events.empty());
        }
    }
}

TEST(Delivery, failures_answer_copied_or_the_clipboard_error) {
    {
        Harness h;
        h.clipboard.set_error = "no owner";
        EXPECT_EQ(h.run({}), "clipboard: no owner");
        EXPECT_TRUE(h.keys->events.empty());
    }
    {
        Harness h;
        // Control is the first key of the chord, so its failure ends the task with no events.
        // Restoring is on by default, yet the transcript stays because the failure returns first.
        h.keys->failing_press = Key::control;
        EXPECT_EQ(h.run({}), "copied");
        EXPECT_TRUE(h.keys->events.empty());
        EXPECT_EQ(h.clipboard.content, " text\n");
    }
    {
        Harness h;
        h.keys->failing_click = true;
        EXPECT_EQ(h.run({true, true, "ctrl-shift-v"}), "copied");
        // The failed click records nothing, but both releases still follow, in reverse order of
        // the presses.
        EXPECT_EQ(h.keys->events, (std::vector<std::string>{"+ctrl", "+shift", "-shift", "-ctrl"}));
    }
    {
        Harness h;
        h.keys->hang = true;
        // The 50 ms limit stands in for the default 25 s, so the test sees the timeout quickly
        // while click is still looping.
        EXPECT_EQ(h.run({}, std::chrono::milliseconds(50)), "copied");
        EXPECT_EQ(h.clipboard.content, " text\n");
        // Lets the detached thread leave its polling loop; otherwise it would keep spinning
        // through the remaining tests.
        h.keys->hang = false;
    }
}

}  // namespace
}  // namespace halvane::paste
