// The process-wide log state lives behind one mutex. The enabled flag is atomic so that the fast
// "logging is off" test, made without the mutex by every logging call on every thread, is not a data
// race with configure_logging; it is read again under the mutex before writing.
#include "engine/core/log.h"

#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace engine::core {
namespace {

struct LogState {
    std::mutex mutex;
    std::atomic<bool> enabled{false};
    std::optional<std::string> path;
    std::unique_ptr<std::ofstream> file;
};

LogState& log_state() {
    static LogState state;
    return state;
}

// The stream lines go to; the caller holds the mutex. Reopens the file when it was closed.
std::ostream& log_stream(LogState& state) {
    if (!state.path || state.path->empty()) {
        return std::cout;
    }
    if (state.file && state.file->is_open()) {
        return *state.file;
    }
    state.file = std::make_unique<std::ofstream>(*state.path, std::ios::out | std::ios::app);
    if (!state.file->is_open()) {
        throw std::runtime_error("Failed to open log file: " + *state.path);
    }
    return *state.file;
}

void write_line(std::string_view kind, std::string_view key, std::string_view value) {
    std::string line;
    line.reserve(kind.size() + key.size() + value.size() + 32);
    line.append("[").append(kind).append(" ts=").append(log_timestamp()).append("] ");
    line.append(key).append(" ").append(value);
    write_log_line(line);
}

template <typename Integer>
std::string integer_text(Integer value) {
    std::array<char, 24> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return std::string(buffer.data(), result.ptr);
}

// std::to_chars in general format without a precision gives the shortest round-trip digits laid out
// as printf's %g: plain notation for decimal exponents from -4 to 5, exponent notation otherwise.
std::string double_text(double value) {
    std::array<char, 32> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::general);
    return std::string(buffer.data(), result.ptr);
}

}  // namespace

void configure_logging(const LogConfig& config) {
    LogState& state = log_state();
    std::lock_guard lock(state.mutex);
    state.enabled.store(false);
    const bool path_changed = state.path.has_value() != config.log_file.has_value() ||
                              (state.path && config.log_file && *state.path != *config.log_file);
    if (path_changed) {
        state.file.reset();
    }
    state.path = config.log_file;
    if (config.enabled && state.path && !state.path->empty()) {
        log_stream(state);
    }
    state.enabled.store(config.enabled);
}

bool logging_enabled() {
    return log_state().enabled.load(std::memory_order_relaxed);
}

bool chunk_logging_enabled() {
    if (!logging_enabled()) {
        return false;
    }
    const char* value = std::getenv("MELLORIN_LOG_CHUNKS");
    return value != nullptr && value[0] != '\0';
}

void write_log_line(std::string_view text) {
    LogState& state = log_state();
    if (!state.enabled.load(std::memory_order_relaxed)) {
        return;
    }
    std::lock_guard lock(state.mutex);
    if (!state.enabled.load()) {
        return;
    }
    std::ostream& stream = log_stream(state);
    stream << text << '\n';
    stream.flush();
}

std::string log_timestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::array<char, 32> buffer{};
    const std::size_t length = std::strftime(buffer.data(), buffer.size(), "%Y%m%d-%H%M%S", &local);
    return std::string(buffer.data(), length);
}

void log_trace(std::string_view key, std::string_view value) {
    if (logging_enabled()) write_line("TRACE", key, value);
}

void log_trace(std::string_view key, int64_t value) {
    if (logging_enabled()) write_line("TRACE", key, integer_text(value));
}

void log_trace(std::string_view key, uint64_t value) {
    if (logging_enabled()) write_line("TRACE", key, integer_text(value));
}

void log_trace(std::string_view key, bool value) {
    if (logging_enabled()) write_line("TRACE", key, value ? "1" : "0");
}

void log_timing(std::string_view key, std::string_view value) {
    if (logging_enabled()) write_line("TIMING", key, value);
}

void log_timing(std::string_view key, double value) {
    if (logging_enabled()) write_line("TIMING", key, double_text(value));
}

void log_timing(std::string_view key, int64_t value) {
    if (logging_enabled()) write_line("TIMING", key, integer_text(value));
}

void log_timing(std::string_view key, bool value) {
    if (logging_enabled()) write_line("TIMING", key, value ? "1" : "0");
}

}  // namespace engine::core
