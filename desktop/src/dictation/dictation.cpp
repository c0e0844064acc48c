// The phases of one dictation: start, finish, failure, the stuck-transcription rule and the idle reset.
#include "dictation/dictation.h"

#include <iostream>
#include <thread>

#include "history/history_file.h"
#include "history/history_operations.h"
#include "recorder/recorder.h"
#include "supervisor/engine_client.h"
#include "supervisor/provisioning.h"
#include "util/data_file.h"

namespace halvane::dictation {
namespace {

using history::EntryStatus;

// Drives one dictation from press to delivered text, with `toggle` choosing the step from the
// current phase. `start` raises `recording_counter`, and `finish` holds that value as its token
// through the slow work of stopping, saving, transcribing and delivering. After a wait it asks
// `is_current`, because `busy_rule` may have abandoned it meanwhile; a superseded run may still
// update its own history entry but must leave the phase and the widget alone. Errors from the
// recorder and the transcription, returned or thrown, end as result objects with "ok" false.
// `emit_state` numbers the events so that a delayed idle reset can see whether it is outdated.
Json failure(const std::string& error) {
    Json result;
    result["error"] = error;
    result["ok"] = false;
    return result;
}

// Callers append further fields, which ordered_json keeps behind "phase".
Json phase_event(std::string_view phase) {
    Json event;
    event["phase"] = phase;
    return event;
}

// Runs a blocking port; an exception counts as a failure of the task with its description.
template <typename Work>
auto guarded(Work work, const std::string& what) -> std::invoke_result_t<Work> {
    using Result = std::invoke_result_t<Work>;
    try {
        return work();
    } catch (const std::exception& error) {
        // For a port that returns an optional string, such as the recorder start, a value means an
        // error, so the text itself is the result.
        if constexpr (std::is_same_v<Result, std::optional<std::string>>) {
            return what + " task failed: " + error.what();
        } else {
            // The index is named because the transcription result is a variant of two strings,
            // where the type alone could not select the error side.
            return Result(std::in_place_index<1>, what + " task failed: " + std::string(error.what()));
        }
    }
}

// Deletes a dictation's recording when the dictation ends without its history entry: the user may delete
// the entry, or clear the history, while recording, and the file is written after that. No entry would ever
// name it again, so nothing could play, export or delete it.
class RecordingKeptOnlyWithItsEntry {
public:
    RecordingKeptOnlyWithItsEntry(std::string entry_id, std::filesystem::path audio_path)
        : entry_id_(std::move(entry_id)), audio_path_(std::move(audio_path)) {}
    // A copy would run the check at its own destruction, possibly before the dictation has ended.
    RecordingKeptOnlyWithItsEntry(const RecordingKeptOnlyWithItsEntry&) = delete;
    RecordingKeptOnlyWithItsEntry& operator=(const RecordingKeptOnlyWithItsEntry&) = delete;
    // Runs on every way out of `finish` once the object exists, after the history updates made
    // there. The error code overload keeps a failed removal from throwing out of a destructor, and
    // a file that was never written is no error.
    ~RecordingKeptOnlyWithItsEntry() {
        std::error_code ignored;
        if (!history::find_entry(entry_id_)) std::filesystem::remove(audio_path_, ignored);
    }

private:
    std::string entry_id_;
    std::filesystem::path audio_path_;
};

void clear_busy(AppState& state) {
    std::lock_guard guard(state.busy_lock);
    // An empty `busy_since` means no dictation is being timed, and `busy_rule` then never reports
    // a stuck one.
    state.busy_since.reset();
}

// A finishing dictation that lost its place must not leave its entry "transcribing" for ever: the
// recording is kept, so the user can retry it from the history.
void mark_superseded(const std::string& entry_id) {
    history::update(entry_id, [](history::Entry& entry) {
        entry.status = EntryStatus::interrupted;
        entry.error = "interrupted \u2014 the recording is saved, press Retry";
    });
}

// Ends a dictation that `finish` cannot complete. The entry is marked failed even when the token
// is outdated, since it belongs to this dictation alone. Without an entry id only the phase, the
// event and the result carry the error.
Json fail(const std::shared_ptr<AppState>& state, std::uint64_t token, const std::optional<std::string>& entry_id,
          const std::string& error) {
    if (entry_id) {
        history::update(*entry_id, [&](history::Entry& entry) {
            entry.status = EntryStatus::failed;
            entry.error = error;
        });
    }
    // A newer dictation may own the phase by now: with token 1 and the counter at 3, setting idle
    // here would cut off a recording in progress.
    if (!state->is_current(token)) return failure("superseded");
    state->set_phase(DictationPhase::idle);
    clear_busy(*state);
    Json event = phase_event("error");
    event["message"] = error;
    // The reset is tied to the number of this error event, so any event emitted within the 8
    // seconds cancels it.
    schedule_idle(state, emit_state(*state, event), std::chrono::milliseconds(8000));
    return failure(error);
}

Json start(const std::shared_ptr<AppState>& state) {
    {
        // `toggle` read the phase without keeping the lock, so two presses may both arrive here.
        // Testing and setting under one lock lets the first through and gives the second "not
        // idle". The field is used directly because `phase()` would lock the same non-recursive
        // mutex again.
        std::lock_guard guard(state->phase_lock);
        if (state->phase_value != DictationPhase::idle) return failure("not idle");
        state->phase_value = DictationPhase::starting;
    }
    // Gives this dictation its own token and outdates any that an abandoned `finish` still holds.
    state->recording_counter.fetch_add(1);
    // One clock reading supplies the id, the time and the file name: 1700000000000 gives the entry
    // "1700000000000" and the file "1700000000000.wav".
    const std::uint64_t at_ms = state->ports.unix_time_ms();
    history::Entry entry;
    entry.id = std::to_string(at_ms);
    entry.atMs = at_ms;
    entry.status = EntryStatus::recording;
    entry.audio = entry.id + ".wav";
    // Added before the recorder starts, so a failed start also has an entry to carry its error.
    history::add(entry);
    const std::filesystem::path audio_path = history::audio_path(*entry.audio);
    {
        std::lock_guard guard(state->recording_lock);
        state->current_recording = CurrentRecording{entry.id, audio_path};
    }
    if (state->ports.settings().soundCues) state->ports.play_cue(sound::START_CUE);
    // The widget shows "recording" before the recorder has answered; the phase is still starting,
    // and a press in between is told so.
    emit_state(*state, phase_event("recording"));

    std::optional<std::string> error = guarded(state->ports.start_recorder, "recorder start");
    if (!error) {
        // Set only after the recorder reports success, so `finish` cannot try to stop one that is
        // not running yet.
        state->set_phase(DictationPhase::recording);
        Json result;
        result["ok"] = true;
        result["phase"] = "recording";
        return result;
    }
    // No token check is needed on this path: during the starting phase every other press is turned
    // away, so nothing can have superseded this dictation. `busy_since` was not set either, so
    // there is nothing to clear.
    history::update(entry.id, [&](history::Entry& e) {
        e.status = EntryStatus::failed;
        e.error = *error;
    });
    {
        std::lock_guard guard(state->recording_lock);
        state->current_recording.reset();
    }
    state->set_phase(DictationPhase::idle);
    Json event = phase_event("error");
    event["message"] = *error;
    schedule_idle(state, emit_state(*state, event), std::chrono::milliseconds(6000));
    return failure(*error);
}

// Decides what a press during the busy phase does. Below the limit it changes nothing; from 91
// seconds on it frees the controller, but the press itself starts no recording, so the user
// presses once more.
Json busy_rule(const std::shared_ptr<AppState>& state) {
    bool stuck = false;
    {
        std::lock_guard guard(state->busy_lock);
        if (state->busy_since) {
            MonotonicTime now = state->ports.monotonic_now();
            // The cast drops fractions: 90.9 s counts as 90 and is refused, 91.0 s is stuck. A
            // reading earlier than `busy_since` counts as not stuck.
            stuck = now >= *state->busy_since &&
                    std::chrono::duration_cast<std::chrono::seconds>(now - *state->busy_since) >= stuck_after;
        }
    }
    if (!stuck) return failure("still transcribing");
    // Outdates the token of the stuck `finish`, for example from 1 to 2. When its transcription
    // returns at last, it fails `is_current` and marks its own entry interrupted.
    state->recording_counter.fetch_add(1);
    {
        std::lock_guard guard(state->recording_lock);
        state->current_recording.reset();
    }
    state->set_phase(DictationPhase::idle);
    clear_busy(*state);
    emit_state(*state, phase_event("idle"));
    return failure("recovered from a stuck transcription");
}

// Runs the rest of the dictation on the calling thread and returns only when it has ended. No lock
// is held during the slow steps, so other presses get an answer from `busy_rule` meanwhile.
Json finish(const std::shared_ptr<AppState>& state) {
    {
        std::lock_guard guard(state->phase_lock);
        // Of two presses that both saw "recording", only the first passes; the other must not stop
        // the recorder a second time.
        if (state->phase_value != DictationPhase::recording) return failure("not recording");
        state->phase_value = DictationPhase::busy;
    }
    {
        std::lock_guard guard(state->busy_lock);
        state->busy_since = state->ports.monotonic_now();
    }
    // The value that `start` set for this dictation; a later change means it was abandoned.
    const std::uint64_t token = state->recording_counter.load();
    std::optional<CurrentRecording> recording;
    {
        std::lock_guard guard(state->recording_lock);
        // Takes the recording out and leaves the shared slot empty, so a later dictation can fill
        // the slot without touching this one's id and path.
        recording.swap(state->current_recording);
    }
    emit_state(*state, phase_event("busy"));
    // One snapshot serves the cue, the model, the delivery options and the linger time, so a
    // settings change halfway does not mix old and new values.
    const Settings snapshot = state->ports.settings();
    if (snapshot.soundCues) state->ports.play_cue(sound::STOP_CUE);
    if (!recording) return fail(state, token, std::nullopt, "no active recording");
    // Built only after the check for a missing recording, since it reads the id and path. It keeps
    // its own copies of both.
    const RecordingKeptOnlyWithItsEntry kept_with_entry(recording->entry_id, recording->audio_path);

    auto wav = guarded(state->ports.stop_recorder, "recorder stop");
    if (wav.index() == 1) return fail(state, token, recording->entry_id, "recording: " + std::get<1>(wav));
    const auto& bytes = std::get<0>(wav);
    if (std::error_code error = write_private_file(
            recording->audio_path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
        // The server reads the recording from this file: a cut-off one would be transcribed in part and
        // pasted as if whole, and kept for a retry that repeats the loss.
        std::cerr << "[halvane] saving recording: " << system_error_text(error) << "\n";
        std::error_code ignored;
        std::filesystem::remove(recording->audio_path, ignored);
        return fail(state, token, recording->entry_id, "saving recording: " + system_error_text(error));
    }
    // The first 44 bytes are not counted and 32000 bytes make a second, rounded down: 64044 bytes
    // give 2. The size test also stops the unsigned subtraction from wrapping round for shorter
    // data.
    const std::uint64_t seconds = bytes.size() > 44 ? (bytes.size() - 44) / 32000 : 0;
    history::update(recording->entry_id, [&](history::Entry& entry) {
        entry.status = EntryStatus::transcribing;
        entry.seconds = seconds;
    });
    // Stopping and saving may have taken long enough for a press to abandon this dictation, and
    // then the transcription is not requested. The status just set to transcribing must be
    // replaced.
    if (!state->is_current(token)) {
        mark_superseded(recording->entry_id);
        return failure("superseded");
    }

    const std::string path = recording->audio_path.string();
    // The lambda binds the two arguments because `guarded` calls its work with none. The call is
    // synchronous, so capturing locals by reference is sound.
    auto transcript = guarded([&] { return state->ports.transcribe(path, snapshot.sttModel); }, "transcription");
    if (transcript.index() == 1) return fail(state, token, recording->entry_id, std::get<1>(transcript));
    // Checked before delivery, so that the text of an abandoned dictation is not pasted long after
    // the user has moved on.
    if (!state->is_current(token)) {
        mark_superseded(recording->entry_id);
        return failure("superseded");
    }
    const std::string text = std::get<0>(transcript);

    Json result;
    // Trimming only decides whether there is any text. What is delivered and stored keeps its
    // outer spaces.
    if (trim_unicode_space(text).empty()) {
        history::update(recording->entry_id, [](history::Entry& entry) {
            entry.status = EntryStatus::done;
            entry.delivered = "nothing";
        });
        state->set_phase(DictationPhase::idle);
        clear_busy(*state);
        Json event = phase_event("done");
        event["delivered"] = "nothing";
        event["text"] = "";
        schedule_idle(state, emit_state(*state, event), std::chrono::milliseconds(snapshot.doneLingerMs));
        result["delivered"] = "nothing";
        result["ok"] = true;
        result["text"] = "";
        return result;
    }

    std::string delivered = state->ports.deliver(
        text, paste::DeliveryOptions{snapshot.autoPaste, snapshot.restoreClipboard, snapshot.pasteCombo});
    // Any other return value is taken as an error text: it is logged, while entry, event and
    // result all say "copied".
    if (delivered != "pasted" && delivered != "copied") {
        std::cerr << "[halvane] paste: " << delivered << "\n";
        delivered = "copied";
    }
    history::update(recording->entry_id, [&](history::Entry& entry) {
        entry.status = EntryStatus::done;
        entry.text = text;
        entry.delivered = delivered;
    });
    // The text has been delivered, so the entry is done in either case. Only the phase, the busy
    // time and the event depend on still being current, as a press may have abandoned the
    // dictation during delivery.
    if (state->is_current(token)) {
        state->set_phase(DictationPhase::idle);
        clear_busy(*state);
        Json event = phase_event("done");
        event["delivered"] = delivered;
        event["text"] = text;
        schedule_idle(state, emit_state(*state, event), std::chrono::milliseconds(snapshot.doneLingerMs));
    }
    result["delivered"] = delivered;
    result["ok"] = true;
    result["text"] = text;
    return result;
}

}  // namespace

std::string_view phase_name(DictationPhase phase) {
    // Indexed by the enumerator's value, so the names must stay in the order of `DictationPhase`;
    // a new phase needs its name at the same position.
    constexpr std::string_view names[] = {"idle", "starting", "recording", "busy"};
    return names[static_cast<std::size_t>(phase)];
}

DictationPhase AppState::phase() const {
    std::lock_guard guard(phase_lock);
    return phase_value;
}

void AppState::set_phase(DictationPhase phase) {
    std::lock_guard guard(phase_lock);
    phase_value = phase;
}

bool AppState::is_current(std::uint64_t token) const {
    // Both tests are needed: after a normal end the counter still equals the token but the phase
    // is idle, and a newer dictation may be busy under another token.
    return recording_counter.load() == token && phase() == DictationPhase::busy;
}

std::uint64_t emit_state(AppState& state, const Json& event) {
    // fetch_add returns the old value, so the first event is number 1. The counter rises before
    // the widget is told, and a reset that fires in between already sees itself outdated.
    std::uint64_t number = state.event_counter.fetch_add(1) + 1;
    try {
        state.ports.emit_to_widget(event);
    } catch (const std::exception&) {
        // A widget that cannot be told changes nothing for the dictation.
    }
    return number;
}

void schedule_idle(const std::shared_ptr<AppState>& state, std::uint64_t event, std::chrono::milliseconds delay) {
    // The captured shared pointer keeps the state alive until the delayed work has run.
    state->ports.run_after(delay, [state, event] {
        // If "done" was event 3 and the next "recording" was event 4, the reset for 3 does
        // nothing. It only tells the widget; the phase went idle earlier.
        if (state->event_counter.load() == event) emit_state(*state, phase_event("idle"));
    });
}

// The phase read here only selects the step. It may change before the step runs, which is why
// `start` and `finish` test it again under the lock.
Json toggle(const std::shared_ptr<AppState>& state) {
    switch (state->phase()) {
        case DictationPhase::idle:
            return start(state);
        case DictationPhase::starting:
            return failure("starting");
        case DictationPhase::recording:
            return finish(state);
        case DictationPhase::busy:
            return busy_rule(state);
    }
    return failure("not idle");
}

DictationPorts make_default_ports(
    std::function<void(const Json&)> emit_to_widget,
    std::function<std::string(const std::string&, const paste::DeliveryOptions&)> deliver) {
    DictationPorts ports;
    ports.start_recorder = [] { return recorder::start(); };
    ports.stop_recorder = [] { return recorder::stop(); };
    ports.transcribe = [](const std::string& path, const std::string& model) {
        auto transcript = transcribe_wav(path, model);
        // Replaces the client's failure value with its text, which is the form the port promises
        // at index 1.
        if (transcript.index() == 1) {
            transcript.emplace<1>(transcription_failure_text(std::get<1>(transcript)));
        }
        return transcript;
    };
    ports.deliver = std::move(deliver);
    ports.play_cue = [](const sound::Cue& cue) { sound::start_cue(cue); };
    ports.emit_to_widget = std::move(emit_to_widget);
    ports.settings = [] { return settings::current(); };
    // A steady clock, so that setting the system time cannot make a dictation look stuck.
    ports.monotonic_now = [] { return std::chrono::steady_clock::now(); };
    ports.unix_time_ms = [] { return static_cast<std::uint64_t>(halvane::unix_time_ms()); };
    ports.run_after = [](std::chrono::milliseconds delay, std::function<void()> work) {
        // Each delay gets a detached thread, so the caller never waits; `work` must own whatever
        // it uses.
        std::thread([delay, work = std::move(work)] {
            std::this_thread::sleep_for(delay);
            work();
        }).detach();
    };
    return ports;
}

}  // namespace halvane::dictation
