// The dictation controller: every trigger (hotkey, tray, widget, control endpoint) ends in `toggle`, which
// starts a recording when idle and, on the next call, stops it, has it transcribed and delivers the text.
// It owns the one `AppState` (phase, current recording, busy-since time and two counters), keeps the
// history entry of each dictation in step and tells the widget through "hv-state" events.
//
// Thread safety: any number of `toggle` calls may run at once on pool threads; each phase change is a read
// and a write under the phase mutex, so of two simultaneous presses exactly one acts. No mutex is held
// across a wait. The devices, the server, delivery, events and clocks are reached through `DictationPorts`
// so that tests drive the controller with fakes and an injectable clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "paste/delivery.h"
#include "settings/settings.h"
#include "sound/cue.h"

namespace halvane::dictation {

enum class DictationPhase { idle, starting, recording, busy };

std::string_view phase_name(DictationPhase phase);

struct CurrentRecording {
    std::string entry_id;
    std::filesystem::path audio_path;
};

using Json = nlohmann::ordered_json;
using MonotonicTime = std::chrono::steady_clock::time_point;

// Everything outside the controller. Every member must be set; `make_default_ports` wires the real ones.
struct DictationPorts {
    std::function<std::optional<std::string>()> start_recorder;
    std::function<std::variant<std::vector<std::uint8_t>, std::string>()> stop_recorder;
    // (WAV path, model) -> the transcript, or index 1: the error text.
    std::function<std::variant<std::string, std::string>(const std::string&, const std::string&)> transcribe;
    std::function<std::string(const std::string&, const paste::DeliveryOptions&)> deliver;
    std::function<void(const sound::Cue&)> play_cue;
    std::function<void(const Json&)> emit_to_widget;  // the "hv-state" event; failures are ignored
    std::function<Settings()> settings;
    std::function<MonotonicTime()> monotonic_now;
    std::function<std::uint64_t()> unix_time_ms;
    // Runs `work` once after `delay` on some other thread (the idle reset).
    std::function<void(std::chrono::milliseconds delay, std::function<void()> work)> run_after;
};

// The real recorder, server client, cues and clocks; `emit` and `deliver` come from the shell.
DictationPorts make_default_ports(
    std::function<void(const Json&)> emit_to_widget,
    std::function<std::string(const std::string&, const paste::DeliveryOptions&)> deliver);

// A stuck dictation is abandoned by a press this long after it entered busy.
inline constexpr std::chrono::seconds stuck_after{91};

class AppState {
public:
    explicit AppState(DictationPorts ports) : ports(std::move(ports)) {}

    DictationPhase phase() const;
    void set_phase(DictationPhase phase);
    // True while the dictation holding `token` is still the one in phase busy.
    bool is_current(std::uint64_t token) const;

    const DictationPorts ports;
    mutable std::mutex phase_lock;
    DictationPhase phase_value = DictationPhase::idle;
    std::mutex recording_lock;
    std::optional<CurrentRecording> current_recording;
    std::mutex busy_lock;
    std::optional<MonotonicTime> busy_since;
    std::atomic<std::uint64_t> event_counter{0};
    std::atomic<std::uint64_t> recording_counter{0};
};

// The next step of dictation; one of the result objects {"ok": ...}.
Json toggle(const std::shared_ptr<AppState>& state);

// Emits "hv-state" to the widget and returns the event's number.
std::uint64_t emit_state(AppState& state, const Json& event);

// After `delay`, emits {"phase":"idle"} unless another event was emitted since event number `event`.
void schedule_idle(const std::shared_ptr<AppState>& state, std::uint64_t event, std::chrono::milliseconds delay);

}  // namespace halvane::dictation
