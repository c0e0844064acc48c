// The records exchanged between the server and any model family: what to load, what a session is
// created and prepared for, one task invocation, its result and the events of a stream.
// Sample counts and positions are signed 64-bit; audio is interleaved float samples.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/model_spec/option_spec.h"
#include "engine/runtime/audio_source.h"
#include "engine/runtime/task_vocabulary.h"

namespace engine::runtime {

using OptionMap = std::unordered_map<std::string, std::string>;

struct TaskSpec {
    VoiceTaskKind task = VoiceTaskKind::Asr;
    RunMode mode = RunMode::Offline;
};

struct SessionOptions {
    BackendKind backend = BackendKind::cpu;
    int32_t device = 0;
    int32_t threads = 0;
    OptionMap values;  // per-session options, read through the typed accessors
};

struct AudioBuffer {
    int32_t sample_rate = 0;  // Hz; 0 means the buffer has no format yet
    int32_t channels = 0;
    std::vector<float> samples;  // interleaved by channel, nominally in [-1, 1]

    int64_t frame_count() const { return channels > 0 ? static_cast<int64_t>(samples.size()) / channels : 0; }
    // Appends `source`; a buffer without format adopts the source's. Leaves this buffer unchanged on failure.
    void append(const AudioBuffer& source);
};

struct TaskText {
    std::string text;
    std::string language;  // empty: unspecified
};

struct VoiceReference {
    std::optional<AudioBuffer> audio;
    std::optional<std::string> voice_id;
};

struct StyleControls {
    std::optional<std::string> style_label;
    std::optional<std::string> emotion;
    std::optional<float> speaking_rate;
    std::optional<float> pitch_shift;
    std::optional<float> energy_scale;
    OptionMap style_tags;
};

struct VoiceCondition {
    std::optional<VoiceReference> reference;
    std::optional<StyleControls> style;
};

enum class ArtifactKind : int32_t {
    speaker_embedding = 0,
    style_embedding = 1,
    prompt_embedding = 2,
    acoustic_tokens = 3,
    midi = 4,
    transcript_alignment = 5,
    diarization_state = 6,
    vad_state = 7,
    custom = 8,
};

// The kind's text; values above 8 are written "custom".
std::string artifact_kind_name(ArtifactKind kind);

struct Artifact {
    ArtifactKind kind = ArtifactKind::custom;
    std::string id;
    std::vector<uint8_t> payload;  // base64 text in JSON
    OptionMap meta;
};

struct TaskRequest {
    std::optional<TaskText> text_input;
    std::optional<AudioBuffer> audio_input;
    // The input audio read by frames, for a recording that is not decoded whole; a request carries it
    // only without audio_input. Sessions whose run() reads it say so (reads_audio_source); for the others
    // the server decodes it into audio_input, and a stream is fed from it chunk by chunk.
    std::shared_ptr<const AudioSource> audio_source;
    std::optional<VoiceCondition> voice;
    std::vector<Artifact> artifacts;
    OptionMap options;  // every request parameter without a field of its own, as text
};

struct AudioContract {
    int32_t sample_rate = 0;
    int32_t channels = 0;
    int64_t sample_count = 0;  // interleaved values, not frames
};

// A TaskRequest without its samples and artifacts: what a session needs to know before running.
// Its audio contract describes audio_input, or else audio_source (sample_count = frames x channels).
struct SessionPrepareRequest {
    std::optional<AudioContract> audio;
    std::optional<TaskText> text_input;
    std::optional<VoiceCondition> voice;
    OptionMap options;
};

SessionPrepareRequest make_prepare_request(const TaskRequest& request);

struct Segment {
    int64_t start_sample = 0;
    int64_t end_sample = 0;
    float confidence = 0.0f;
    std::string text;
};

struct WordTiming {
    int64_t start_sample = 0;
    int64_t end_sample = 0;
    std::string word;
    float confidence = 0.0f;
};

struct SpeakerTurn {
    int64_t start_sample = 0;
    int64_t end_sample = 0;
    std::string speaker_id;
    float confidence = 0.0f;
    std::string text;
};

struct NamedAudioOutput {
    std::string id;
    AudioBuffer audio;
    OptionMap meta;
};

struct VadEvent {
    enum Kind : int32_t { speech_started = 0, speech_ended = 1 };
    int32_t kind = speech_started;
    int64_t sample = 0;  // position of the boundary in the stream
    float probability = 0.0f;
    std::optional<Segment> segment;  // the finished segment, on speech_ended
};

struct TaskResult {
    std::optional<AudioBuffer> audio;
    std::vector<NamedAudioOutput> named_audio_outputs;
    std::optional<TaskText> text;
    std::vector<Segment> segments;
    std::vector<SpeakerTurn> speaker_turns;
    std::vector<WordTiming> words;
    std::optional<Artifact> artifact;
    std::vector<Artifact> artifacts;
};

struct StreamEvent {
    std::vector<VadEvent> vad_events;
    std::optional<TaskText> text;  // a text delta
    std::optional<AudioBuffer> audio;
    std::vector<NamedAudioOutput> named_audio_outputs;
    std::vector<SpeakerTurn> speaker_turns;
    std::vector<WordTiming> words;
    std::vector<Artifact> artifacts;
    bool always_deliver = false;

    // Nothing to report: both optionals absent and every list empty.
    bool is_empty() const;
    // Whether a driver passes this event on: it carries something, or asks to be delivered anyway.
    bool should_deliver() const { return always_deliver || !is_empty(); }
};

using StreamEventCallback = std::function<void(const StreamEvent&)>;

struct StreamConfig {
    int32_t audio_input_mode = 1;      // 1: the session consumes audio chunks
    int32_t partial_results_mode = 0;  // 1: drain partial_result() after the input ends
    int64_t chunk_samples = 512;       // interleaved values per chunk
    double chunk_seconds = 0.0;        // wins over chunk_samples when above 0

    // Interleaved values per chunk for a source of this format.
    int64_t chunk_values(int32_t sample_rate, int32_t channels) const;
};

struct AudioChunk {
    int32_t sample_rate = 0;
    int32_t channels = 0;
    int64_t offset = 0;  // interleaved values fed before this chunk in the same stream
    std::vector<float> samples;
};

struct ModelLoadRequest {
    std::filesystem::path model_path;
    std::optional<std::filesystem::path> model_spec_override;
    std::optional<std::string> family;
    std::optional<std::string> config;
    std::optional<std::string> weight;
    OptionMap load_options;
};

struct TaskCapability {
    VoiceTaskKind task = VoiceTaskKind::Asr;
    std::vector<RunMode> modes;
};

struct ModelCapabilities {
    std::vector<TaskCapability> tasks;
    std::vector<std::string> languages;
    bool supports_speaker_reference = false;
    bool supports_style_condition = false;
    bool supports_timestamps = false;
};

struct LoadedModelInfo {
    std::string family;
    std::string variant;
    std::string description;
    std::vector<std::string> config_files;
    std::vector<std::string> weight_files;
};

struct DiscoveredAsset {
    std::string id;
    std::filesystem::path path;
};

struct ModelInspection {
    LoadedModelInfo info;
    ModelCapabilities capabilities;
    std::vector<model_spec::OptionSpec> request_option_specs;
    std::vector<model_spec::OptionSpec> session_option_specs;
    std::vector<model_spec::OptionSpec> load_option_specs;
    std::filesystem::path model_root;
    std::vector<DiscoveredAsset> discovered_configs;
    std::vector<DiscoveredAsset> discovered_weights;
};

}  // namespace engine::runtime
