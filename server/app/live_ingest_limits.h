// The limits that govern one live (chunked) request body: how long the server waits for data, how long
// the whole body may take, how many bytes it may hold, and the send time-out of the streamed answer.
// Plain values; copied freely between threads.
#pragma once

#include <cstdint>
#include <optional>

#include "app/http_limits.h"

namespace quorvel::server {

struct LiveIngestLimits {
    int32_t idle_timeout_ms = kDefaultLiveIdleTimeoutMs;    // 0: a wait has no bound of its own
    int32_t total_timeout_ms = kDefaultLiveTotalTimeoutMs;  // 0: no total deadline
    uint64_t max_body_bytes = kDefaultLiveMaxBodyBytes;     // 0: no bound; framing bytes count
    uint64_t max_chunk_bytes = kDefaultMaxChunkBytes;       // 0 reads as kDefaultMaxChunkBytes
    int32_t send_timeout_ms = kDefaultLiveSendTimeoutMs;    // 0: the socket's default
};

// One model's replacements for the server's limits; an absent field keeps the server's value.
struct LiveIngestOverrides {
    std::optional<int32_t> idle_timeout_ms;
    std::optional<int32_t> total_timeout_ms;
    std::optional<uint64_t> max_body_bytes;
    std::optional<uint64_t> max_chunk_bytes;
    std::optional<int32_t> send_timeout_ms;
};

LiveIngestLimits apply_live_ingest_overrides(LiveIngestLimits limits, const LiveIngestOverrides& overrides);

}  // namespace quorvel::server
