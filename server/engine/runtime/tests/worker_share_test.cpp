// The session's worker share: what one computation is granted beside the others of its session, the wait
// when nothing is free, and the stage thread that takes part in it.
#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/runtime/concurrent_stage.h"
#include "engine/runtime/worker_share.h"
#include "test_support/thrown_message.h"

namespace engine::runtime {
namespace {

using engine::testing::thrown_message;

TEST(WorkerShare, AComputationLeavesAWorkerToEachOtherStageAndTakesAnEvenPartAtMost) {
    const struct {
        int32_t workers;
        int32_t stages;                       // joined, the caller's own included
        std::vector<int32_t> held_by_others;  // one take per other computation running
        int32_t wanted;
        int32_t granted;
    } cases[] = {
        {4, 1, {}, 8, 4},   // a stage alone has every worker
        {4, 1, {}, 1, 1},   // and no more than it wants
        {0, 1, {}, 3, 1},   // a share of no workers still computes, on one
        {2, 2, {}, 2, 1},   // the other stage, between its graphs, keeps one
        {2, 2, {1}, 2, 1},  // the other stage computes on one
        {8, 2, {}, 8, 4},   // side by side: half of the workers at most
        {8, 2, {3}, 8, 4},
        {8, 2, {4}, 8, 4},
        {3, 2, {}, 3, 2},  // an odd count: the first to ask gets the larger part
        {3, 2, {2}, 3, 1},
        {8, 3, {2}, 8, 3},  // one other computes on two, the third stage keeps one, a third rounded up
        {8, 3, {3, 3}, 8, 2},
        {1, 2, {}, 1, 1},  // more stages than workers: they take turns
        {4, 0, {}, 4, 4},  // a caller that joined no stage
    };
    for (const auto& c : cases) {
        WorkerShare share(c.workers);
        for (int32_t s = 0; s < c.stages; ++s) {
            share.join();
        }
        for (const int32_t held : c.held_by_others) {
            ASSERT_EQ(share.take(held), held);
        }
        EXPECT_EQ(share.take(c.wanted), c.granted)
            << c.workers << " workers, " << c.stages << " stages, " << c.held_by_others.size() << " others";
    }
}

TEST(WorkerShare, ATakeWithNothingFreeWaitsForAGiveBack) {
    WorkerShare share(2);
    share.join();
    ASSERT_EQ(share.take(2), 2);  // alone: both workers
    share.join();                 // a second stage arrives while they are held
    std::atomic<int32_t> granted{0};
    std::thread second([&] { granted = share.take(2); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(granted.load(), 0);  // nothing free: it waits (a late thread cannot fail this)
    share.give_back(2);
    second.join();
    EXPECT_EQ(granted.load(), 1);  // the first stage, now between graphs, keeps the other
}

TEST(ConcurrentStage, RunsAsAStageAndHandsItsFailureToTheOwner) {
    WorkerShare share(2);
    std::latch started(1);
    std::latch release(1);
    ConcurrentStage stage(&share, [&] {
        started.count_down();
        release.wait();
        throw std::runtime_error("decoding failed");
    });
    started.wait();
    share.join();
    EXPECT_EQ(share.take(2), 1);  // the stage thread keeps a worker while it runs
    share.give_back(1);
    share.leave();
    release.count_down();
    EXPECT_EQ(thrown_message([&] { stage.wait(); }), "decoding failed");

    // A stage its owner stopped waiting for (its own work failed) is still joined, its failure dropped.
    std::atomic<bool> ran{false};
    {
        ConcurrentStage abandoned(&share, [&] {
            ran = true;
            throw std::runtime_error("nobody asks");
        });
    }
    EXPECT_TRUE(ran.load());
    share.join();
    EXPECT_EQ(share.take(2), 2);  // and it left the share
}

}  // namespace
}  // namespace engine::runtime
