// Every fixed limit of the server's HTTP transport, in one place, so that a reviewer can see at a
// glance what a client can make the server hold or wait for. Configurable limits (request-body
// limit, live-ingest limits) have their built-in values here too; the configuration may change them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvel::server {

// Listener. The backlog asks for the most the system allows: the kernel lowers it to its own maximum
// (net.core.somaxconn), so bursts of clients wait in the queue instead of having their handshakes dropped.
inline constexpr int kListenBacklog = 2147483647;
inline constexpr int kAcceptPollMs = 250;  // how soon a stop request is noticed
// With descriptors exhausted, connections that have sent nothing for this long are closed to make room.
inline constexpr int kIdleShedAfterMs = 250;

// Reading a request.
inline constexpr std::size_t kReceiveBytes = 8192;     // one receive call
inline constexpr std::size_t kMaxHeadBytes = 1048576;  // head buffer without a terminator
// The largest ordinary body by default: an upload of the longest recording the server transcribes (4 h
// of 16 kHz mono 16-bit WAV, 460.8 MB) with room for the form around it; the live body's default too.
inline constexpr uint64_t kDefaultMaxRequestBodyBytes = 536870912;
// A request head must be complete this long after the connection was accepted, and an ordinary body
// may pause no longer than this between two receives; either fault answers 408 (or, when the client
// sent nothing at all, closes the connection).
inline constexpr int kRequestHeadTimeoutMs = 10000;
inline constexpr int kRequestBodyIdleTimeoutMs = 30000;
// An ordinary body's deadline grows with what has arrived: kRequestBodyGraceMs plus one second for
// every kMinRequestBodyBytesPerSecond received so far. A client trickling bytes is cut off (408) soon
// after the grace; one that keeps sending at least that fast (any local or LAN client does, many times
// over) never is, and the largest default body then takes at most 30 s + 4096 s.
inline constexpr int kRequestBodyGraceMs = 30000;
inline constexpr uint64_t kMinRequestBodyBytesPerSecond = 131072;
// The handler may refuse a body from its first bytes (a file part that is not WAV): it sees them as they
// arrive, until this many have come.
inline constexpr std::size_t kBodyStartCheckBytes = 65536;

// Chunked request bodies (live and ordinary).
inline constexpr std::size_t kChunkWindowBytes = 65536;     // most bytes handed to the reader at once
inline constexpr std::size_t kPendingCompactBytes = 65536;  // consumed prefix dropped past this
inline constexpr std::size_t kMaxChunkLineBytes = 8192;     // one chunk-size or trailer line
inline constexpr std::size_t kMaxTrailerBytes = 8192;       // all trailer lines together
inline constexpr uint64_t kDefaultMaxChunkBytes = 8388608;  // also used when a limit of 0 is given
inline constexpr int32_t kDefaultLiveIdleTimeoutMs = 30000;
inline constexpr int32_t kDefaultLiveTotalTimeoutMs = 600000;
inline constexpr uint64_t kDefaultLiveMaxBodyBytes = 536870912;
inline constexpr int32_t kDefaultLiveSendTimeoutMs = 30000;

// Writing an answer.
inline constexpr std::size_t kMaxSendBytes = 2147483647;  // one send call

// Closing a connection: after the answer, the send side is shut and unread request bytes are drained
// for a short while, so that closing with unread input does not reset the connection and destroy an
// answer the client has not read yet.
inline constexpr int kLingerMs = 1000;
inline constexpr std::size_t kMaxLingerBytes = 65536;
// An answer given before the whole body was read (a refusal from the head or from the body's first
// bytes, a 413) leaves far more unread, and many clients read no answer before they have sent their
// whole body. The rest of the body is therefore read and dropped first, as far as its framing says it
// goes, each wait at most kDiscardIdleMs and all of it within kDiscardBodyMs: the bound is time, not
// bytes, as a client over the body limit still has to finish sending to read its 413.
inline constexpr int kDiscardIdleMs = 5000;
inline constexpr int kDiscardBodyMs = 30000;

// Stopping: connections still open when a stop is requested get this long to finish on their own
// before their sockets are shut down; the listener then waits for their threads to end and the handler
// for its background work (package downloads), but the whole stop never takes longer than kStopBoundMs
// (an inference cannot be interrupted; the process ends without it; scripts still running are ended).
inline constexpr int kStopGraceMs = 2000;
inline constexpr int kStopBoundMs = 10000;

}  // namespace quorvel::server
