// Textual forms of the engine's task kinds and run modes, and the endpoint choice for a model's tasks.
#include "engine/runtime/task_vocabulary.h"

#include <array>
#include <stdexcept>

#include "engine/runtime/task_records.h"

namespace engine::runtime {
namespace {

// Each name sits at the index equal to its enumerator's value, and both conversions below rely on
// that. A new kind needs its name at the matching position and a larger array size.
constexpr std::array<std::string_view, 14> kTaskKindNames = {
    "vad", "asr", "diar", "sep", "gen", "tts", "clon", "vc", "s2s", "align", "vdes", "spk", "svc", "midi",
};

}  // namespace

std::string task_kind_name(VoiceTaskKind kind) {
    // Going through uint32_t turns a negative value into a large index: -1 becomes 4294967295 and
    // fails the size test like any other value out of range.
    const auto index = static_cast<std::size_t>(static_cast<uint32_t>(kind));
    return index < kTaskKindNames.size() ? std::string(kTaskKindNames[index]) : "unknown";
}

std::string run_mode_name(RunMode mode) {
    switch (mode) {
        case RunMode::Offline:
            return "offline";
        case RunMode::Streaming:
            return "streaming";
    }
    return "unknown";
}

VoiceTaskKind parse_task_kind(std::string_view text) {
    for (std::size_t i = 0; i < kTaskKindNames.size(); ++i) {
        // The index found is the enumerator's value, so "align" at index 9 gives Align.
        if (kTaskKindNames[i] == text) return static_cast<VoiceTaskKind>(i);
    }
    throw std::runtime_error("unsupported task: " + std::string(text) +
                             " (expected vad, asr, diar, sep, gen, tts, clon, vc, s2s, align, vdes, spk, svc, or midi)");
}

RunMode parse_run_mode(std::string_view text) {
    if (text == "offline") return RunMode::Offline;
    if (text == "streaming") return RunMode::Streaming;
    throw std::runtime_error("unsupported run mode: " + std::string(text));
}

bool is_speech_task(VoiceTaskKind kind) {
    return kind == VoiceTaskKind::Tts || kind == VoiceTaskKind::Clon || kind == VoiceTaskKind::Vdes;
}

std::vector<std::string> endpoints_for_tasks(const std::vector<TaskCapability>& tasks) {
    bool speech = false;
    bool asr = false;
    bool other = false;
    // The list is reduced to three flags, so the order of tasks and duplicates do not affect the
    // result.
    for (const TaskCapability& capability : tasks) {
        if (is_speech_task(capability.task)) {
            speech = true;
        } else if (capability.task == VoiceTaskKind::Asr) {
            asr = true;
        } else {
            other = true;
        }
    }
    if (speech) {
        // The asr flag is not consulted once a speech task is present: Tts with Asr gives only the
        // speech endpoint, while Tts with Vad gives both.
        if (other) return {"/v1/tasks/run", "/v1/audio/speech"};
        return {"/v1/audio/speech"};
    }
    // Transcription is chosen only when Asr is the sole kind. Asr with Vad falls through to the
    // general endpoint, as does an empty list.
    if (asr && !other) return {"/v1/audio/transcriptions"};
    return {"/v1/tasks/run"};
}

}  // namespace engine::runtime
