// Thread tests that hold in every build, the guest's or not: starting, naming, joining and
// detaching threads, and refusing to suspend an ended one.
#include "thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>

namespace qv::platform {
namespace {

TEST(Threads, EndedThreadCannotBeSuspended) {
    auto thread = start_thread("short", 0x10000, [] {});
    ASSERT_TRUE(thread.has_value()) << thread.error();
    // The handle is taken before the join, while the thread still exists, so the suspension below
    // is attempted on a thread that has ended.
    ThreadHandle handle = thread->handle();
    {
        auto joined = thread->join();
        ASSERT_TRUE(joined.has_value()) << joined.error();
    }
    // Suspending an ended thread must fail with a message containing "ended", and resuming it must
    // fail as well.
    auto s = handle.suspend();
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(s.error().find("ended"), std::string::npos) << s.error();
    EXPECT_FALSE(handle.resume().has_value());
    // A default handle holds no state, so suspension fails without any thread.
    EXPECT_FALSE(ThreadHandle().suspend().has_value());
}

TEST(Threads, NamesAndIds) {
    std::optional<std::string> name;
    ThreadId inside = 0;
    // The body writes through references, and the join below finishes before the checks read these
    // values.
    auto thread = start_thread("pit", 0x10000, [&] {
        name = current_thread_name();
        inside = current_thread_id();
    });
    ASSERT_TRUE(thread.has_value());
    const ThreadId id = thread->id();
    {
        auto joined = thread->join();
        ASSERT_TRUE(joined.has_value()) << joined.error();
    }
    EXPECT_EQ(name, "pit");
    // The id seen inside the thread equals the one the Thread object reports, and it differs from
    // the test thread's own id.
    EXPECT_EQ(inside, id);
    EXPECT_NE(id, current_thread_id());
    // A second join on a thread that was already joined reports an error.
    EXPECT_FALSE(thread->join().has_value());

    // Linux keeps only 15 bytes of the name for the system, yet current_thread_name still returns
    // the full name given to start_thread.
    auto long_name = start_thread("a name longer than fifteen bytes", 0x10000, [&] { name = current_thread_name(); });
    ASSERT_TRUE(long_name.has_value());
    ASSERT_TRUE(long_name->join().has_value());
    EXPECT_EQ(name, "a name longer than fifteen bytes");
}

TEST(Threads, DetachedThreadRunsOn) {
    std::atomic<bool> ran{false};
    {
        auto thread = start_thread("detached", 0x10000, [&] { ran = true; });
        ASSERT_TRUE(thread.has_value());
        // After detach the object no longer refers to the thread, so leaving the scope destroys it
        // without waiting for the thread.
        thread->detach();
        EXPECT_FALSE(thread->joinable());
    }
    // Waits up to a million yields for the detached thread to set the flag.
    for (int i = 0; i < 1000000 && !ran; ++i) yield_thread();
    EXPECT_TRUE(ran);
}

TEST(Threads, SuspendedThreadStaysStoppedUntilResumedAsOftenAsSuspended) {
    std::atomic<uint64_t> count{0};
    std::atomic<bool> stop{false};
    auto thread = start_thread("counter", 0x10000, [&] {
        while (!stop.load()) count.fetch_add(1);
    });
    ASSERT_TRUE(thread.has_value()) << thread.error();
    ThreadHandle handle = thread->handle();
    // A copy refers to the same thread, so suspensions through either handle nest on one count.
    ThreadHandle other = handle;
    while (count.load() == 0) yield_thread();
    ASSERT_TRUE(handle.suspend().has_value());
    // This second suspension brings the count to 2.
    ASSERT_TRUE(other.suspend().has_value());
    const uint64_t stopped = count.load();
    // While suspended, the counter must not move across 200 yields.
    for (int i = 0; i < 200; ++i) yield_thread();
    EXPECT_EQ(count.load(), stopped);
    // One resume takes the count from 2 to 1, so the thread stays stopped.
    ASSERT_TRUE(handle.resume().has_value());
    for (int i = 0; i < 200; ++i) yield_thread();
    EXPECT_EQ(count.load(), stopped);  // still suspended once
    ASSERT_TRUE(other.resume().has_value());
    // The count is now 0, and a further resume fails because the thread is not suspended.
    EXPECT_FALSE(other.resume().has_value());
    while (count.load() == stopped) yield_thread();
    stop = true;
    auto joined = thread->join();
    ASSERT_TRUE(joined.has_value()) << joined.error();
}

// The quiet resume (for a thread that holds another suspended, which may be stopped inside
// the heap) counts like resume and says only "no" for a thread that is not suspended.
TEST(Threads, QuietResumeCountsLikeResume) {
    std::atomic<uint64_t> count{0};
    std::atomic<bool> stop{false};
    auto thread = start_thread("quiet", 0x10000, [&] {
        while (!stop.load()) count.fetch_add(1);
    });
    ASSERT_TRUE(thread.has_value()) << thread.error();
    ThreadHandle handle = thread->handle();
    ThreadHandle other = handle;
    // Starting at 1 proves that try_resume writes 0 for a thread that was never suspended.
    uint32_t error = 1;
    EXPECT_FALSE(handle.try_resume(&error));
    EXPECT_EQ(error, 0u);
    while (count.load() == 0) yield_thread();
    ASSERT_TRUE(handle.suspend().has_value());
    ASSERT_TRUE(other.suspend().has_value());
    const uint64_t stopped = count.load();
    // The quiet resume takes the count from 2 to 1 and reports success with error 0.
    EXPECT_TRUE(handle.try_resume(&error));
    EXPECT_EQ(error, 0u);
    for (int i = 0; i < 200; ++i) yield_thread();
    EXPECT_EQ(count.load(), stopped);  // still suspended once
    // The last resume succeeds. The next one finds nothing suspended, and a default handle has no
    // thread at all.
    EXPECT_TRUE(other.try_resume());
    EXPECT_FALSE(other.try_resume());
    EXPECT_FALSE(ThreadHandle().try_resume());
    while (count.load() == stopped) yield_thread();
    stop = true;
    auto joined = thread->join();
    ASSERT_TRUE(joined.has_value()) << joined.error();
}

}  // namespace
}  // namespace qv::platform
