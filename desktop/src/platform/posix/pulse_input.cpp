// PulseAudio capture: device discovery through the asynchronous API on a private main loop (pa_simple cannot
// name the default source or its format), capture through pa_simple on a reader thread.
#include "platform/posix/pulse_input.h"

#include <pthread.h>
#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/pulseaudio.h>
#include <pulse/simple.h>

#include <atomic>
#include <thread>
#include <vector>

namespace halvane {
namespace {

// These deleters let each early return below release what it holds: a handle in a unique_ptr is
// freed on the error paths as well.
struct MainloopDeleter {
    void operator()(pa_mainloop* loop) const { pa_mainloop_free(loop); }
};
struct ContextDeleter {
    void operator()(pa_context* context) const {
        // Disconnecting ends the connection; the unref then gives up the reference that
        // pa_context_new() handed out.
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
};
struct SimpleDeleter {
    void operator()(pa_simple* stream) const { pa_simple_free(stream); }
};

// `answered` tells "no reply yet" from "replied without a default source", while `found` is set
// only once the source itself has been described. Until then channels and rate stay 0.
struct SourceFacts {
    bool answered = false;
    std::string default_source;
    bool found = false;
    std::uint8_t channels = 0;
    std::uint32_t rate_hz = 0;
};

// Runs `loop` until `done` says so or the context fails; false on failure.
template <typename Done>
bool iterate_until(pa_mainloop* loop, pa_context* context, Done done) {
    // The condition is tested before each iteration, so one that already holds never blocks. Each
    // iteration sleeps until the server sends something and runs the callbacks on this thread,
    // which is why they can set plain bools. There is no time limit here: only an answer or a
    // failing connection ends the loop.
    while (!done()) {
        pa_context_state_t state = pa_context_get_state(context);
        if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) return false;
        if (pa_mainloop_iterate(loop, 1, nullptr) < 0) return false;
    }
    return true;
}

// The default source's name, channels and rate; an error text when the server cannot be asked.
std::variant<SourceFacts, std::string> query_default_source() {
    // The loop is declared before the context so that it is destroyed after it: the context uses
    // the loop's API until it is disconnected.
    std::unique_ptr<pa_mainloop, MainloopDeleter> loop(pa_mainloop_new());
    if (!loop) return std::string("cannot create a PulseAudio main loop");
    std::unique_ptr<pa_context, ContextDeleter> context(pa_context_new(pa_mainloop_get_api(loop.get()), "halvane"));
    if (!context) return std::string("cannot create a PulseAudio context");
    // The flag keeps the library from starting a sound server merely to answer this question; with
    // none running, the caller gets the error text.
    if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return std::string(pa_strerror(pa_context_errno(context.get())));
    }
    bool ready = iterate_until(loop.get(), context.get(),
                               [&] { return pa_context_get_state(context.get()) == PA_CONTEXT_READY; });
    if (!ready) return std::string(pa_strerror(pa_context_errno(context.get())));

    SourceFacts facts;
    auto on_server = [](pa_context*, const pa_server_info* info, void* user) {
        auto* out = static_cast<SourceFacts*>(user);
        if (info != nullptr && info->default_source_name != nullptr) out->default_source = info->default_source_name;
        out->answered = true;
    };
    // The unref drops only our handle on the operation. The request goes on, and its reply arrives
    // through `facts` while the loop is iterated.
    pa_operation_unref(pa_context_get_server_info(context.get(), on_server, &facts));
    if (!iterate_until(loop.get(), context.get(), [&] { return facts.answered; })) {
        return std::string(pa_strerror(pa_context_errno(context.get())));
    }
    // No default source is an answer and not an error: `found` stays false, and
    // has_default_input() reports false.
    if (facts.default_source.empty()) return facts;

    bool listed = false;
    // The C callback gets a single user pointer, so both targets travel in one struct. It may live
    // on the stack because the loop runs only inside this function.
    struct Query {
        SourceFacts* facts;
        bool* listed;
    } query{&facts, &listed};
    auto on_source = [](pa_context*, const pa_source_info* info, int eol, void* user) {
        auto* q = static_cast<Query*>(user);
        // The server describes the source in one call with eol 0, then calls once more with a
        // positive eol to close the list. A negative eol reports a failed lookup, such as a name
        // that is gone; it ends the wait too and leaves `found` false.
        if (eol != 0) {
            *q->listed = true;
            return;
        }
        if (info == nullptr) return;
        q->facts->found = true;
        q->facts->channels = info->sample_spec.channels;
        q->facts->rate_hz = info->sample_spec.rate;
    };
    pa_operation_unref(
        pa_context_get_source_info_by_name(context.get(), facts.default_source.c_str(), on_source, &query));
    if (!iterate_until(loop.get(), context.get(), [&] { return listed; })) {
        return std::string(pa_strerror(pa_context_errno(context.get())));
    }
    return facts;
}

class PulseStream final : public InputStream {
public:
    PulseStream(const InputConfig& config, BlockCallback on_block, StreamErrorCallback on_error)
        : config_(config), on_block_(std::move(on_block)), on_error_(std::move(on_error)) {}

    // The reader is joined before the members go, so the stream is not freed during a read. The
    // flag is looked at once per block, so the join lasts until the read under way returns, and
    // one last block may still be delivered. A thread cannot join itself, so the callbacks must
    // not destroy the stream.
    ~PulseStream() override {
        stopping_ = true;
        if (reader_.joinable()) reader_.join();
    }

    std::optional<std::string> open() {
        pa_sample_spec spec{PA_SAMPLE_S16LE, config_.sample_rate_hz, static_cast<std::uint8_t>(config_.channels)};
        // A hundredth of a second of frames, two bytes per sample: 48000 Hz stereo gives 480 * 2 *
        // 2 = 1920 bytes. The division rounds down to whole frames, so 22050 Hz gives 220 frames,
        // slightly under 10 ms.
        block_bytes_ = static_cast<std::size_t>(config_.sample_rate_hz / 100) * config_.channels * 2;
        pa_buffer_attr attr{};
        // The largest value leaves the buffer limit to the server; fragsize asks it to deliver in
        // pieces of one block, since its default may be much larger and delay the samples.
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(block_bytes_);
        int error = 0;
        // The null device name means the server's default source at this moment, not the name that
        // query_default_source() read earlier.
        stream_.reset(
            pa_simple_new(nullptr, "halvane", PA_STREAM_RECORD, nullptr, "dictation", &spec, nullptr, &attr, &error));
        if (!stream_) return std::string(pa_strerror(error));
        return std::nullopt;
    }

    std::optional<std::string> start() override {
        // Needs a successful open(), which sets the stream and the block size, and may be called
        // once: assigning over a running std::thread terminates the program. Both callbacks run on
        // this thread.
        reader_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "hv-capture");
            std::vector<std::byte> block(block_bytes_);
            while (!stopping_) {
                int error = 0;
                // Blocks until the whole block is filled, which paces the loop. After an error the
                // thread reports once and ends; the destructor still joins it.
                if (pa_simple_read(stream_.get(), block.data(), block.size(), &error) < 0) {
                    on_error_(pa_strerror(error));
                    return;
                }
                on_block_(block);
            }
        });
        return std::nullopt;
    }

private:
    InputConfig config_;
    BlockCallback on_block_;
    StreamErrorCallback on_error_;
    std::unique_ptr<pa_simple, SimpleDeleter> stream_;
    std::size_t block_bytes_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread reader_;
};

class PulseInput final : public AudioInput {
public:
    bool has_default_input() override {
        auto facts = query_default_source();
        // Kept for the default_input_config() call that follows, so that the pair asks the server
        // once and both speak of the same source.
        last_ = facts;
        const auto* found = std::get_if<SourceFacts>(&facts);
        // A server that cannot be reached also means that no microphone can be used.
        return found != nullptr && found->found;
    }

    std::variant<InputConfig, std::string> default_input_config() override {
        // The kept answer, an error included, serves one call only; the reset makes a later call
        // ask the server again.
        auto facts = last_ ? *last_ : query_default_source();
        last_.reset();
        if (auto* error = std::get_if<std::string>(&facts)) return *error;
        const auto& found = std::get<SourceFacts>(facts);
        // PulseAudio converts to the format we ask for; the source's own channels and rate are kept.
        return InputConfig{found.channels, found.rate_hz, SampleFormat::I16};
    }

    std::variant<std::unique_ptr<InputStream>, std::string> build_input_stream(const InputConfig& config,
                                                                               BlockCallback on_block,
                                                                               StreamErrorCallback on_error) override {
        auto stream = std::make_unique<PulseStream>(config, std::move(on_block), std::move(on_error));
        // The stream is opened here so that a failure comes back as text before any thread exists;
        // start() only launches the reader.
        if (auto error = stream->open()) return *error;
        return std::unique_ptr<InputStream>(std::move(stream));
    }

private:
    std::optional<std::variant<SourceFacts, std::string>> last_;
};

}  // namespace

std::unique_ptr<AudioInput> make_pulse_input() {
    return std::make_unique<PulseInput>();
}

}  // namespace halvane
