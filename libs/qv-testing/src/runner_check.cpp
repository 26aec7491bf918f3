// A test program for cmake/run-tests itself: three cases, the second of which does what
// QV_RUNNER_CHECK says (skip, fail, crash, exit part-way, hang, hang deaf to SIGTERM, leave a
// helper running in its process group or out of it, remove the runner's record, leave a static
// mock's expectation unmet), or the program exits or hangs at start-up or starts slowly, exits
// while it sets up its global environment, exits between two cases or with a bad status after
// its last, its first suite's set-up or tear-down fails or hangs, or it hangs while it ends. The CTest entries
// runner-check/<check> (libs/qv-testing/CMakeLists.txt) run it through the runner and check the
// runner's verdict.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

std::string mode() {
    const char* m = std::getenv("QV_RUNNER_CHECK");
    return m ? m : "";
}

[[noreturn]] void hang() {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// The runner's record, read before the test main takes the variable away.
const std::string kProgress = [] {
    const char* p = std::getenv("QV_TEST_PROGRESS");
    return std::string(p ? p : "");
}();

// Before GoogleTest starts: an exit (the program plans no case and lists none), a hang, or a
// start-up that outlasts the runner's case limit, as a loader (Wine, qemu) on a busy machine may.
const bool kStarted = [] {
    if (mode() == "exit-at-start") std::exit(0);
    if (mode() == "bad-status-at-start") std::exit(3);
    if (mode() == "hang-at-start") hang();
    // Longer than the case limit its check gives the runner (10 s).
    if (mode() == "slow-start") std::this_thread::sleep_for(std::chrono::seconds(15));
    return true;
}();

// A global environment whose set-up ends the program.
class ExitingEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (mode() == "exit-in-environment") std::exit(0);
    }
};
[[maybe_unused]] ::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ExitingEnvironment);

// A mock that lives until the program ends: an expectation left unmet is reported by its
// destructor, after GoogleTest's end marker, when the exit status is already 0.
class Callee {
public:
    MOCK_METHOD(void, call, ());
};
Callee& static_callee() {
    static Callee callee;
    return callee;
}

void bad_status_at_end() { std::_Exit(3); }
void hang_at_end() { hang(); }

class RunnerCheck : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A fatal failure here belongs to the suite: GoogleTest skips its cases.
        if (mode() == "suite-set-up-fails") FAIL() << "the suite's set-up failed as asked";
    }
    static void TearDownTestSuite() {
        // Between the suite's cases and the next suite's: no case is running.
        const std::string m = mode();
        if (m == "exit-between-cases") std::exit(0);
        if (m == "suite-tear-down-fails") ADD_FAILURE() << "the suite's tear-down failed as asked";
        if (m == "hang-in-tear-down") hang();
    }
};

TEST_F(RunnerCheck, First) { EXPECT_TRUE(kStarted); }

TEST_F(RunnerCheck, Second) {
    const std::string m = mode();
    if (m == "skip") GTEST_SKIP() << "skipped as asked";
    if (m == "fail") ADD_FAILURE() << "failed as asked";
    if (m == "crash") {
        std::fflush(stdout);
        std::abort();
    }
    if (m == "exit-in-case") std::exit(0);
    if (m == "hang" || m == "hang-alone") hang();
    if (m == "hang-deaf-to-term") {
        std::signal(SIGTERM, SIG_IGN);
        hang();
    }
#if !defined(_WIN32)
    // A helper in the background that outlives the program, its output the program's: in the
    // program's process group, or in a session of its own.
    if (m == "leave-helper") {
        EXPECT_EQ(std::system("sleep 600 &"), 0);
    }
    if (m == "leave-escaped-helper") {
        EXPECT_EQ(std::system("setsid sleep 600 &"), 0);
    }
#endif
    if (m == "lose-record") {
        EXPECT_EQ(std::remove(kProgress.c_str()), 0);
    }
    if (m == "unmet-at-end") EXPECT_CALL(static_callee(), call());
    if (m == "bad-status-at-end") std::atexit(bad_status_at_end);
    if (m == "hang-at-end") std::atexit(hang_at_end);
}

TEST(RunnerCheckLater, Third) { SUCCEED(); }

}  // namespace
