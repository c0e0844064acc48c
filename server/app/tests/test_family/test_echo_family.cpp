// The test_echo family.
#include "test_echo_family.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "engine/runtime/request_refusal.h"

namespace quorvel::server::testing {
namespace {

namespace fs = std::filesystem;
using namespace engine::runtime;

constexpr const char* kFamily = "test_echo";
constexpr int32_t kTtsRate = 24000;
// At 24000 Hz, 240 samples are 10 ms, so the text "hi" gives 480 samples or 20 ms.
constexpr std::size_t kTtsSamplesPerByte = 240;

// Counts loads over the whole process and is never reset. It is atomic so that loads on different
// threads get different numbers.
std::atomic<int> g_load_count{0};

// The fallback is for a missing name only; an option present with an empty value returns the empty
// string.
std::string option_or(const OptionMap& options, const std::string& name, const std::string& fallback) {
    const auto found = options.find(name);
    return found == options.end() ? fallback : found->second;
}

// phase is the index of the first sample within the sine wave. A piece that starts where the
// previous one stopped continues the wave without a jump.
AudioBuffer tone(std::size_t count, std::size_t phase) {
    AudioBuffer audio{kTtsRate, 1, {}};
    audio.samples.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        audio.samples[i] = 0.25f * static_cast<float>(std::sin(0.05 * static_cast<double>(phase + i)));
    }
    return audio;
}

// What a load fixes for the model. Each session gets its own copy, which lets an answer tell which
// load and weight it came from.
struct Identity {
    std::string weight;
    int load_number = 0;
    bool offline_only = false;
    bool strict_mode = false;
};

// Answers runs from the options given to prepare(); options in the request passed to run() are not
// read. The virtual base lets StreamingEchoSession share it with other interfaces that also derive
// from it virtually.
class EchoSession : public virtual IVoiceTaskSession, public IOfflineVoiceTaskSession {
public:
    EchoSession(TaskSpec spec, Identity identity) : spec_(spec), identity_(std::move(identity)) {}

    std::string family() const override { return kFamily; }
    VoiceTaskKind task_kind() const override { return spec_.task; }
    RunMode run_mode() const override { return spec_.mode; }

    void prepare(const SessionPrepareRequest& request) override {
        options_ = request.options;
        prepared_ = true;
        if (option_or(options_, "fail", "") == "prepare") throw std::runtime_error("test_echo prepare failed");
        // Both optionals are tested before the id is read, so a request without a voice or
        // reference passes.
        const bool nobody = request.voice && request.voice->reference && request.voice->reference->voice_id &&
                            *request.voice->reference->voice_id == "nobody";
        if (spec_.task == VoiceTaskKind::Tts && nobody) {
            throw UnknownVoiceRefusal("test_echo voice not found: nobody");
        }
    }

    // The totals start again at zero, so a session can run more than once without adding up old
    // input. Without audio the count stays 0 and the format is that of a default AudioBuffer.
    TaskResult run(const TaskRequest& request) override {
        if (identity_.strict_mode && spec_.mode != RunMode::Offline) {
            throw std::runtime_error("test_echo run() requires an offline session");
        }
        begin_run();
        n_values_ = 0;
        sum_ = 0;
        format_ = request.audio_input.value_or(AudioBuffer{});
        if (request.audio_input) absorb(request.audio_input->samples);
        return result_for(request);
    }

protected:
    // Shared start of run() and start_stream(). The order matters to tests: first the delay, then
    // the gate, then the requested failure, so a failing run can also be held at the gate. A
    // delay_ms that is not a number makes std::stoi throw.
    void begin_run() {
        if (!prepared_) throw std::logic_error("test_echo session used before prepare");
        const int delay_ms = std::stoi(option_or(options_, "delay_ms", "0"));
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        // A run that holds the model at a gate folder, as a load does at its own gate: a busy test knows
        // the model is taken once "started" is there, and lets the run end by making "open".
        if (const std::string gate = option_or(options_, "run_gate", ""); !gate.empty()) {
            // The temporary stream is closed at the end of the statement, so the mark exists
            // before the wait begins. The gate folder must already exist, as opening a file does
            // not create it.
            std::ofstream(fs::path(gate) / "started").put('1');
            // After the time limit the run simply goes on; a forgotten "open" delays a test but
            // does not hang it.
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (!fs::exists(fs::path(gate) / "open") && std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if (option_or(options_, "fail", "") == "run") throw std::runtime_error("test_echo run failed");
    }

    // Each value is rounded to an integer before it is added, so the sum does not depend on how
    // the input was cut into chunks. 0.5 adds 16384. The count is of values over all channels, not
    // of frames.
    void absorb(const std::vector<float>& samples) {
        n_values_ += static_cast<int64_t>(samples.size());
        for (const float x : samples) sum_ += std::llround(static_cast<double>(x) * 32768.0);
    }

    // Two mono values 0.5 and -0.25 at 16000 Hz, on the first load without a weight, give "asr n=2
    // rate=16000 ch=1 sum=8192 weight=- load=1".
    std::string asr_text() const {
        return "asr n=" + std::to_string(n_values_) + " rate=" + std::to_string(format_.sample_rate) +
               " ch=" + std::to_string(format_.channels) + " sum=" + std::to_string(sum_) +
               " weight=" + (identity_.weight.empty() ? "-" : identity_.weight) +
               " load=" + std::to_string(identity_.load_number);
    }

    // Used by run() and finalize() alike, which keeps the final streamed answer equal to the
    // offline one. Tasks other than Asr and Tts take the last branch.
    TaskResult result_for(const TaskRequest& request) const {
        TaskResult result;
        if (spec_.task == VoiceTaskKind::Asr) {
            result.text = TaskText{asr_text(), option_or(options_, "language", "")};
            result.words.push_back(WordTiming{0, n_values_, "asr", 0.75f});
        } else if (spec_.task == VoiceTaskKind::Tts) {
            // size() counts bytes, so a character of two UTF-8 bytes gives 480 samples.
            const std::size_t bytes = request.text_input ? request.text_input->text.size() : 0;
            if (option_or(options_, "named_outputs", "") == "2") {
                result.named_audio_outputs.push_back({"left", tone(bytes * kTtsSamplesPerByte, 0), {}});
                // The shifted phase makes the right output differ from the left, so swapped
                // outputs are noticed.
                result.named_audio_outputs.push_back({"right", tone(bytes * kTtsSamplesPerByte, 7), {}});
            } else {
                result.audio = tone(bytes * kTtsSamplesPerByte, 0);
            }
        } else {
            result.segments.push_back(Segment{0, n_values_, 0.5f, ""});
            result.artifact = Artifact{ArtifactKind::vad_state, "vad", {1, 2, 3}, {{"frames", "1"}}};
        }
        return result;
    }

    TaskSpec spec_;
    Identity identity_;
    OptionMap options_;
    bool prepared_ = false;
    AudioBuffer format_;
    int64_t n_values_ = 0;
    int64_t sum_ = 0;
};

// Adds streaming on top of the offline run. The order is prepare(), start_stream(), then chunks or
// partial_result() calls, then finalize().
class StreamingEchoSession final : public EchoSession, public IStreamingVoiceTaskSession {
public:
    using EchoSession::EchoSession;

    StreamConfig stream_config() const override {
        StreamConfig config;
        if (spec_.task == VoiceTaskKind::Tts) {
            config.audio_input_mode = 0;
            config.partial_results_mode = 1;
        } else {
            // Read from the options of prepare(), so asking for the configuration earlier gives
            // the default 512.
            config.chunk_samples = std::stoll(option_or(options_, "chunk_samples", "512"));
        }
        return config;
    }

    void start_stream(const TaskRequest& request) override {
        if (identity_.strict_mode && spec_.mode != RunMode::Streaming) {
            throw std::runtime_error("test_echo start_stream() requires a streaming session");
        }
        begin_run();
        // Must come before pending_ is filled, as it empties it. Options and the prepared state
        // are kept.
        reset();
        request_ = request;
        format_ = request.audio_input.value_or(AudioBuffer{});
        if (spec_.task == VoiceTaskKind::Tts && request.text_input) {
            std::size_t phase = 0;
            const std::string& text = request.text_input->text;
            // For "hi you" the pieces are 480 samples at phase 0 and 720 at phase 480. Repeated
            // spaces give end equal to start and add nothing. Spaces are not voiced, so the pieces
            // total 1200 samples while finalize() returns 1440 for the six bytes.
            for (std::size_t start = 0; start <= text.size();) {
                std::size_t end = text.find(' ', start);
                if (end == std::string::npos) end = text.size();
                if (end > start) {
                    const std::size_t count = (end - start) * kTtsSamplesPerByte;
                    pending_.push_back(tone(count, phase));
                    phase += count;
                }
                start = end + 1;
            }
        }
    }
    void reset() override {
        n_values_ = 0;
        sum_ = 0;
        chunks_ = 0;
        pending_.clear();
    }
    StreamEvent process_audio_chunk(const AudioChunk& chunk) override {
        // The offset must equal the values received so far: 0 for the first chunk, 512 after one
        // chunk of 512 values. A lost, repeated or reordered chunk fails here.
        if (chunk.offset != n_values_) throw std::logic_error("test_echo chunk offset out of order");
        format_.sample_rate = chunk.sample_rate;
        format_.channels = chunk.channels;
        absorb(chunk.samples);
        ++chunks_;
        // A test counts the chunks a run was fed, also a run whose answer nobody reads, by the marks here.
        if (const std::string marks = option_or(options_, "chunk_marks", ""); !marks.empty()) {
            std::ofstream(fs::path(marks) / ("chunk-" + std::to_string(chunks_))).put('1');
        }
        StreamEvent event;
        if (spec_.task == VoiceTaskKind::Asr) event.text = TaskText{"c" + std::to_string(chunks_), ""};
        return event;
    }
    // Hands out one word for each call and nothing once they are used up. The flag is set after
    // the erase, so it marks the last word.
    std::optional<StreamEvent> partial_result() override {
        if (pending_.empty()) return std::nullopt;
        StreamEvent event;
        event.audio = std::move(pending_.front());
        pending_.erase(pending_.begin());
        event.always_deliver = pending_.empty();
        return event;
    }
    TaskResult finalize() override { return result_for(request_); }

private:
    TaskRequest request_;
    int chunks_ = 0;
    std::vector<AudioBuffer> pending_;
};

class EchoModel final : public ILoadedVoiceModel {
public:
    explicit EchoModel(Identity identity) : identity_(std::move(identity)) { info_.family = kFamily; }
    const LoadedModelInfo& info() const override { return info_; }
    const ModelCapabilities& capabilities() const override { return capabilities_; }
    std::unique_ptr<IVoiceTaskSession> create_session(const TaskSpec& spec, const SessionOptions&) const override {
        // The plain session lacks the streaming interface altogether, so a cast to it fails
        // instead of a call being refused.
        if (identity_.offline_only) return std::make_unique<EchoSession>(spec, identity_);
        return std::make_unique<StreamingEchoSession>(spec, identity_);
    }

private:
    Identity identity_;
    LoadedModelInfo info_;
    ModelCapabilities capabilities_;
};

class EchoLoader final : public IVoiceModelLoader {
public:
    std::string family() const override { return kFamily; }
    bool can_load(const ModelLoadRequest& request) const override {
        return (!request.family || *request.family == kFamily) && fs::exists(request.model_path);
    }
    ModelInspection inspect(const ModelLoadRequest& request) const override {
        ModelInspection inspection;
        inspection.info.family = kFamily;
        inspection.model_root = request.model_path;
        return inspection;
    }
    // The failure checks come before the gate and the counter, so a refused load neither waits nor
    // uses up a load number.
    std::unique_ptr<ILoadedVoiceModel> load(const ModelLoadRequest& request) const override {
        if (fs::exists(request.model_path / "fail_load")) {
            throw std::runtime_error("test_echo load failed: " + request.model_path.string());
        }
        if (fs::exists(request.model_path / "damaged")) {
            throw RequestRefusal("test_echo package is damaged");
        }
        // A load that waits at a gate folder: it marks "started" there and goes on once "open" appears,
        // so a test can look at the server while a load is running.
        if (const std::string gate = option_or(request.load_options, "load_gate", ""); !gate.empty()) {
            std::ofstream(fs::path(gate) / "started").put('1');
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!fs::exists(fs::path(gate) / "open") && std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        Identity identity;
        identity.weight = request.weight.value_or("");
        identity.load_number = ++g_load_count;
        identity.offline_only = option_or(request.load_options, "offline_only", "") == "1";
        identity.strict_mode = option_or(request.load_options, "strict_mode", "") == "1";
        return std::make_unique<EchoModel>(identity);
    }
    ModelCapabilities capabilities() const override { return {}; }
};

}  // namespace

std::shared_ptr<IVoiceModelLoader> make_test_echo_loader() {
    return std::make_shared<EchoLoader>();
}

}  // namespace quorvel::server::testing
