// The family-neutral words of the engine: task kinds, run modes and backend kinds, with their only
// textual forms, and the mapping from a model's tasks to the server endpoints that serve them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace engine::runtime {

enum class VoiceTaskKind : int32_t {
    Vad = 0,
    Asr = 1,
    Diar = 2,
    Sep = 3,
    Gen = 4,
    Tts = 5,
    Clon = 6,
    Vc = 7,
    S2s = 8,
    Align = 9,
    Vdes = 10,
    Spk = 11,
    Svc = 12,
    Midi = 13,
};

enum class RunMode : int32_t { Offline = 0, Streaming = 1 };

// The compute backend a session asks for; `best` is whatever ggml's registry ranks first.
enum class BackendKind : int32_t { cpu = 0, cuda = 1, hip = 2, vulkan = 3, metal = 4, best = 5 };

struct TaskCapability;

// Short lower-case name ("vad", "asr", ...); values outside the enumeration give "unknown".
std::string task_kind_name(VoiceTaskKind kind);
// "offline" or "streaming"; anything else gives "unknown".
std::string run_mode_name(RunMode mode);
// Exact, case-sensitive inverse of task_kind_name; throws "unsupported task: ..." otherwise.
VoiceTaskKind parse_task_kind(std::string_view text);
// Exactly "offline" or "streaming"; throws "unsupported run mode: " + text otherwise.
RunMode parse_run_mode(std::string_view text);

// True for the three speech-producing kinds: Tts, Clon and Vdes.
bool is_speech_task(VoiceTaskKind kind);

// The server endpoints through which a model with these tasks is used.
std::vector<std::string> endpoints_for_tasks(const std::vector<TaskCapability>& tasks);

}  // namespace engine::runtime
