/*
 * Checks how a request takes a model's inference lock: how its own busy bound combines with the
 * configured one, and how a lease works on the mutex and the start time that callers share. The
 * start time is non-zero while the lease is held, and a later caller's failure depends on how long
 * ago it was set.
 */
#include "app/inference_lock.h"

#include <gtest/gtest.h>

#include <thread>

#include "test_support/thrown_message.h"

namespace quorvel::server {
namespace {

using engine::testing::thrown_message;

TEST(InferenceLock, effective_bound_can_only_be_shortened_by_a_request) {
    struct Case {
        int32_t configured;
        std::optional<int32_t> request;
        int32_t expected;
    };
    // A configured 0 means no bound, so a request's 2000 stands. A request of 0 does not lift a
    // configured 1000, and 600000 cannot stretch 300000.
    const Case cases[] = {{300000, 5000, 5000}, {300000, 600000, 300000}, {0, 2000, 2000},
                          {0, std::nullopt, 0}, {1000, 0, 1000},          {1000, std::nullopt, 1000}};
    for (const Case& c : cases) {
        EXPECT_EQ(effective_busy_bound(c.configured, c.request), c.expected) << c.configured;
    }
}

TEST(InferenceLock, free_model_is_taken_and_its_start_time_cleared_on_release) {
    std::timed_mutex mutex;
    std::atomic<int64_t> started{0};
    {
        InferenceLease lease = acquire_inference_lock(mutex, started, 50, "m");
        EXPECT_NE(started.load(), 0);
        InferenceLease moved = std::move(lease);
        EXPECT_TRUE(moved.owns_lock());
        EXPECT_FALSE(lease.owns_lock());
    }
    EXPECT_EQ(started.load(), 0);
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
}

TEST(InferenceLock, busy_model_times_out_or_is_refused_at_once_when_the_holder_ran_too_long) {
    std::timed_mutex mutex;
    std::atomic<int64_t> started{0};
    InferenceLease holder = acquire_inference_lock(mutex, started, 0, "m");
    std::string message;
    // The wait needs its own thread, because a thread that owns a std::timed_mutex must not try to
    // lock it again. The join makes the message readable here.
    std::thread waiter([&] { message = thrown_message([&] { acquire_inference_lock(mutex, started, 30, "m"); }); });
    waiter.join();
    EXPECT_EQ(message, "model 'm' is busy: timed out after 30 ms waiting for the inference lock");
    // Backdating the start by 5000 ms puts the holder past the next caller's bound of 1000 ms,
    // which selects the other message.
    started.store(monotonic_ms() - 5000);
    std::thread refused([&] { message = thrown_message([&] { acquire_inference_lock(mutex, started, 1000, "m"); }); });
    refused.join();
    EXPECT_TRUE(message.starts_with("model 'm' is busy: current inference has run ")) << message;
    EXPECT_TRUE(
        message.ends_with(" ms (busy_timeout_ms=1000); the previous request has likely wedged and cannot be "
                          "cancelled"))
        << message;
}

}  // namespace
}  // namespace quorvel::server
