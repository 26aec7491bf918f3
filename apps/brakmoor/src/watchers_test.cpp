#include "watchers.hpp"

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
    auto r = spawn_close_watcher(cells, CloseActions{[&](std::string_view t) {
                                                         const std::lock_guard lock(m);
                                                         events.emplace_back(t);
                                                     },
                                                     [&](uint32_t code) {
                                                         const std::lock_guard lock(m);
                                                         events.push_back("exit " + std::to_string(code));
                                                         cv.notify_all();
                                                     }});
    ASSERT_TRUE(r.has_value()) << r.error();
    cells->closed = true;
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return events.size() == 2; });
    EXPECT_EQ(events, (std::vector<std::string>{"window closed", "exit 0"}));
}

}  // namespace
}  // namespace qv::watchers
