// An in-memory ConnectionStream for tests and the fuzzer: the client's bytes arrive in the pieces
// given (each receive returns at most the rest of one piece, after that piece's delay), everything the
// server sends is collected, and sends can be made to fail after a number of bytes, as when a client
// hangs up mid-answer (or once, as when a send times out).
#pragma once

#include <chrono>
#include <deque>
#include <limits>
#include <string>
#include <thread>

#include "app/connection_stream.h"

namespace quorvel::server::testing {

class MemoryConnectionStream : public ConnectionStream {
public:
    struct Piece {
        std::string bytes;
        int delay_ms = 0;  // slept before the piece is delivered
    };

    MemoryConnectionStream() = default;
    explicit MemoryConnectionStream(std::string input) { add(std::move(input)); }

    void add(std::string bytes, int delay_ms = 0) { pieces_.push_back({std::move(bytes), delay_ms}); }
    // After the last piece: a silent client (waits time out) instead of a closed one.
    void stay_silent_at_end() { silent_at_end_ = true; }
    void fail_sends_after(std::size_t bytes) { send_budget_ = bytes; }
    // One send fails after `bytes`, later ones go through: a send time-out, the client reading again after.
    void fail_one_send_after(std::size_t bytes) {
        send_budget_ = bytes;
        fail_once_ = true;
    }

    std::ptrdiff_t receive(char* buffer, std::size_t size) override {
        ++receive_calls;
        if (pieces_.empty()) {
            return 0;
        }
        Piece& piece = pieces_.front();
        if (piece.delay_ms > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(piece.delay_ms));
            piece.delay_ms = 0;
        }
        const std::size_t count = std::min(size, piece.bytes.size());
        piece.bytes.copy(buffer, count);
        piece.bytes.erase(0, count);
        if (piece.bytes.empty()) {
            pieces_.pop_front();
        }
        return static_cast<std::ptrdiff_t>(count);
    }

    std::ptrdiff_t send(const char* data, std::size_t size) override {
        if (send_budget_ == 0) {
            if (fail_once_) {
                fail_once_ = false;
                send_budget_ = std::numeric_limits<std::size_t>::max();
            }
            return -1;
        }
        const std::size_t count = std::min(size, send_budget_);
        if (send_budget_ != std::numeric_limits<std::size_t>::max()) {
            send_budget_ -= count;
        }
        output.append(data, count);
        return static_cast<std::ptrdiff_t>(count);
    }

    WaitResult wait_readable(int /*timeout_ms*/) override {
        if (pieces_.empty() && silent_at_end_) {
            return WaitResult::timed_out;
        }
        return WaitResult::ready;
    }

    void set_send_timeout(int32_t timeout_ms) override { send_timeout_ms = timeout_ms; }
    void reset() override { was_reset = true; }

    std::string output;
    int32_t send_timeout_ms = 0;
    bool was_reset = false;
    int receive_calls = 0;

private:
    std::deque<Piece> pieces_;
    bool silent_at_end_ = false;
    std::size_t send_budget_ = std::numeric_limits<std::size_t>::max();
    bool fail_once_ = false;
};

}  // namespace quorvel::server::testing
