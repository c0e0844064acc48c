// The server's one diagnostic log: trace lines (what was loaded, chosen or skipped) and timing lines
// (stage durations, cache statistics), one key and one value per line:
//   "[TRACE ts=YYYYMMDD-HHMMSS] <key> <value>" and "[TIMING ts=YYYYMMDD-HHMMSS] <key> <value>"
// with the local time in whole seconds. Logging is off until configure_logging enables it; lines then go
// to standard output, or are appended to the configured log file, each flushed as it is written.
//
// Thread safety: any thread may log. One process-wide mutex serializes configuration, each line's
// write and its flush, so lines never interleave; values and timestamps are formatted before it is
// taken. When logging is off no overload formats anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace engine::core {

struct LogConfig {
    bool enabled = false;
    std::optional<std::string> log_file;  // absent or empty: standard output
};

// Applies `config`. When it enables logging with a file, the file is opened (append mode) now; on
// failure this throws "Failed to open log file: " + path and logging stays off. Changing or removing
// the path closes the file opened before.
void configure_logging(const LogConfig& config);
bool logging_enabled();

// The lines a long run would write for every one of its chunks (a voice-activity window every 32 ms,
// tens of megabytes an hour) are written only when asked for: logging is on and the environment
// variable MELLORIN_LOG_CHUNKS is set to a non-empty value. Otherwise such runs write one summary.
bool chunk_logging_enabled();

// Writes `text` and a newline and flushes; nothing when logging is off. Throws "Failed to open log
// file: " + path when the log file was closed and cannot be opened again.
void write_log_line(std::string_view text);
// The current local time as "%Y%m%d-%H%M%S".
std::string log_timestamp();

void log_trace(std::string_view key, std::string_view value);
// Without this overload a string literal would pick the bool overload.
inline void log_trace(std::string_view key, const char* value) {
    log_trace(key, std::string_view(value));
}
void log_trace(std::string_view key, int64_t value);
void log_trace(std::string_view key, uint64_t value);
void log_trace(std::string_view key, bool value);  // "1" or "0"

void log_timing(std::string_view key, std::string_view value);
inline void log_timing(std::string_view key, const char* value) {
    log_timing(key, std::string_view(value));
}
// Shortest digits that read back as the same double, in printf %g layout: 1234.5, 1e-07, 2.5e+06.
void log_timing(std::string_view key, double value);
void log_timing(std::string_view key, int64_t value);
void log_timing(std::string_view key, bool value);

}  // namespace engine::core
