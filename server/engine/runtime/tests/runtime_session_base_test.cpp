/*
 * Exercises RuntimeSessionBase through a minimal subclass: work is refused until mark_prepared()
 * has run, the options are copied, and the backend is created during construction, so a backend
 * that cannot be created leaves no session behind.
 */
#include "engine/runtime/runtime_session_base.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace engine::runtime {
namespace {

// The smallest family session: prepare marks the base, run asks the guard.
class EchoSession : public RuntimeSessionBase {
public:
    using RuntimeSessionBase::RuntimeSessionBase;
    void prepare() { mark_prepared(); }
    void run() const { require_prepared("Echo run()"); }
};

TEST(RuntimeSessionBaseTest, work_before_prepare_fails_and_prepare_may_run_again) {
    SessionOptions options;
    options.values["echo.gain"] = "2";
    EchoSession session(options);
    try {
        session.run();
        // FAIL() records the failure and returns from the test; it does not throw, so the catch
        // below sees only the session's own error.
        FAIL() << "run before prepare must fail";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "session prepare() must be called before Echo run()");
    }
    session.prepare();
    EXPECT_NO_THROW(session.run());
    session.prepare();
    EXPECT_NO_THROW(session.run());
}

TEST(RuntimeSessionBaseTest, the_session_keeps_its_own_copy_of_the_options_and_a_cpu_backend) {
    SessionOptions options;
    options.threads = 2;
    options.values["echo.gain"] = "2";
    EchoSession session(options);
    // A session that held a reference to the caller's options would now read "3".
    options.values["echo.gain"] = "3";
    EXPECT_EQ(session.options().values.at("echo.gain"), "2");
    EXPECT_EQ(session.options().threads, 2);
    EXPECT_NE(session.backend().backend, nullptr);
    EXPECT_TRUE(session.backend().is_cpu());
    EXPECT_EQ(session.backend().effective_kind(), BackendKind::cpu);
}

TEST(RuntimeSessionBaseTest, a_backend_that_cannot_be_created_fails_the_construction) {
    SessionOptions options;
    options.backend = BackendKind::metal;
    // The error must reach the caller: a constructor that quietly fell back to the CPU would run
    // into FAIL().
    options.device = -1;
    try {
        EchoSession session(options);
        FAIL() << "construction must fail";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Metal backend requested with negative device index");
    }
}

}  // namespace
}  // namespace engine::runtime
