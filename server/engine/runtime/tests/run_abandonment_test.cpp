/*
 * Checks that the innermost ScopedRunAbandonCheck decides whether throw_if_run_abandoned() throws,
 * and that the end of its scope hands the decision back to the enclosing check.
 */
#include "engine/runtime/run_abandonment.h"

#include <gtest/gtest.h>

namespace engine::runtime {
namespace {

TEST(RunAbandonment, the_innermost_check_of_the_thread_decides_until_its_scope_ends) {
    EXPECT_NO_THROW(throw_if_run_abandoned());  // nothing installed: always wanted
    bool gone = false;
    {
        const ScopedRunAbandonCheck outer([&gone] { return gone; });
        EXPECT_NO_THROW(throw_if_run_abandoned());
        // The outer check captured the flag by reference, so the flip counts at the next call
        // without a new installation.
        gone = true;
        EXPECT_THROW(throw_if_run_abandoned(), RunAbandoned);
        {
            const ScopedRunAbandonCheck inner([] { return false; });
            EXPECT_NO_THROW(throw_if_run_abandoned());
            const ScopedRunAbandonCheck none({});  // an empty check installs none
            EXPECT_NO_THROW(throw_if_run_abandoned());
        }
        EXPECT_THROW(throw_if_run_abandoned(), RunAbandoned);
    }
    EXPECT_NO_THROW(throw_if_run_abandoned());
}

}  // namespace
}  // namespace engine::runtime
