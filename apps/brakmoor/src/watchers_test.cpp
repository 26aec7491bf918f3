#include "watchers.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing.hpp"

namespace qv::watchers {
namespace {

TEST(CloseWatcher, PollsUntilClosedThenLogsAndExits) {
    std::atomic<bool> closed{false};
    std::vector<std::string> events;
    int waits = 0;
    CloseActions act{[&](std::string_view t) { events.emplace_back(t); },
                     [&](uint32_t code) { events.push_back("exit " + std::to_string(code)); }};
    close_watcher_body(
        closed,
        [&] {
            events.push_back("wait");
            if (++waits == 3) closed = true;
        },
        act);
    EXPECT_EQ(events, (std::vector<std::string>{"wait", "wait", "wait", "window closed", "exit 0"}));
}

TEST(CloseWatcher, TheThreadEndsTheRunOnceTheWindowCloses) {
    auto cells = std::make_shared<d3d::WindowCells>();
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> events;
    // Held by the watcher's actions: it expires when the detached thread has let go of them, so
    // that the test (and the process, under Wine) ends only after the thread's work is done.
    auto alive = std::make_shared<int>(0);
    const std::weak_ptr<int> watcher_alive = alive;
    auto r = spawn_close_watcher(cells, CloseActions{[&, alive](std::string_view t) {
                                                         const std::lock_guard lock(m);
                                                         events.emplace_back(t);
                                                     },
                                                     [&](uint32_t code) {
                                                         const std::lock_guard lock(m);
                                                         events.push_back("exit " + std::to_string(code));
                                                         cv.notify_all();
                                                     }});
    alive.reset();
    ASSERT_TRUE(r.has_value()) << r.error();
    cells->closed = true;
    // Each wait lasts at most a minute: far longer than the watcher's poll takes on a loaded
    // machine.
    {
        std::unique_lock lock(m);
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::minutes(1), [&] { return events.size() == 2; }));
        EXPECT_EQ(events, (std::vector<std::string>{"window closed", "exit 0"}));
    }
    EXPECT_TRUE(testing::eventually([&] { return watcher_alive.expired(); }, std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace qv::watchers
