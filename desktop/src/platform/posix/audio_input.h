// The audio device layer as the recorder sees it: the default input device, its default configuration, and
// an input stream that calls back with blocks of interleaved samples. The PulseAudio layer lives in
// pulse_input.h; the recorder's tests give it a fake that delivers frames of their choice.
//
// Ownership: the recorder owns the layer and each stream; releasing a stream stops its callbacks before the
// destructor returns. Callbacks run on the layer's own capture thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace halvane {

// In the order, and by the names, that the recorder's error texts use.
enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

struct InputConfig {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate_hz = 0;
    SampleFormat format = SampleFormat::I16;
};

// One block of interleaved samples as raw bytes in the configuration's format (native byte order).
using BlockCallback = std::function<void(std::span<const std::byte> block)>;
using StreamErrorCallback = std::function<void(const std::string& error)>;

class InputStream {
public:
    virtual ~InputStream() = default;
    // Begins delivering blocks; the error text on failure.
    virtual std::optional<std::string> start() = 0;
};

class AudioInput {
public:
    virtual ~AudioInput() = default;
    virtual bool has_default_input() = 0;
    // The default input's configuration, or the layer's error text.
    virtual std::variant<InputConfig, std::string> default_input_config() = 0;
    // A stream that is built but not started, or the layer's error text.
    virtual std::variant<std::unique_ptr<InputStream>, std::string> build_input_stream(
        const InputConfig& config, BlockCallback on_block, StreamErrorCallback on_error) = 0;
};

}  // namespace halvane
