/*
 * Tests the ring through FakeQueries, which logs each issued query by name and timer and answers a
 * get_ call only after the test stores that timer's data, so storing data is how a test finishes a
 * timer. The cases cover running out of timers, the order in which freed timers are reused, calls
 * ignored in the wrong state, the millisecond conversion with its dropped samples, and collection
 * halting at an unfinished timer.
 */
#include "timers.hpp"

#include <gtest/gtest.h>

#include <map>

namespace qv::timing {
namespace {

// Records the calls; every query of a timer in `finished` has its data.
struct FakeQueries : TimerQueries {
    std::vector<std::string> calls;
    // Start and end ticks share one entry, so a timer has both stamps or neither.
    std::map<uint32_t, std::pair<uint64_t, uint64_t>> stamps;
    std::map<uint32_t, Disjoint> disjoints;
    void begin_disjoint(uint32_t k) override { calls.push_back("begin " + std::to_string(k)); }
    void end_disjoint(uint32_t k) override { calls.push_back("end " + std::to_string(k)); }
    void stamp_start(uint32_t k) override { calls.push_back("start " + std::to_string(k)); }
    void stamp_end(uint32_t k) override { calls.push_back("stop " + std::to_string(k)); }
    std::optional<Disjoint> get_disjoint(uint32_t k) override {
        auto it = disjoints.find(k);
        return it == disjoints.end() ? std::nullopt : std::optional{it->second};
    }
    std::optional<uint64_t> get_start(uint32_t k) override {
        auto it = stamps.find(k);
        return it == stamps.end() ? std::nullopt : std::optional{it->second.first};
    }
    std::optional<uint64_t> get_end(uint32_t k) override {
        auto it = stamps.find(k);
        return it == stamps.end() ? std::nullopt : std::optional{it->second.second};
    }
};

TEST(TimerRing, NinePairsTimeEightAndTheFreedLastIsReusedFirst) {
    FakeQueries q;
    GpuTimerRing ring;
    // Nine pairs run against eight timers: the ninth begin finds no free timer, so its end finds
    // none open.
    for (int i = 0; i < 9; ++i) {
        ring.begin(q);
        ring.end(q);
    }
    EXPECT_EQ(ring.pending, (std::deque<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(q.calls.size(), 32u);  // the ninth stretch issued nothing
    EXPECT_EQ(q.calls[0], "begin 0");
    EXPECT_EQ(q.calls[1], "start 0");
    EXPECT_EQ(q.calls[2], "stop 0");
    EXPECT_EQ(q.calls[3], "end 0");
    for (uint32_t k = 0; k < 8; ++k) {
        q.disjoints[k] = {1'000'000, false};
        // Timer k spans k ticks at 1,000,000 Hz, which is k/1000 ms, so timer 3 gives 0.003.
        q.stamps[k] = {1000, 1000 + k};
    }
    const auto ms = collect_ms(ring, q);
    ASSERT_EQ(ms.size(), 8u);
    EXPECT_DOUBLE_EQ(ms[3], 0.003);
    EXPECT_TRUE(ring.pending.empty());
    q.calls.clear();
    ring.begin(q);
    // Collection freed timers 0 to 7 in order, which leaves 7 on top of the stack.
    EXPECT_EQ(ring.open, 7u);
    EXPECT_EQ(q.calls.front(), "begin 7");
}

TEST(TimerRing, BeginWhileOpenAndEndWithoutOpenDoNothing) {
    FakeQueries q;
    GpuTimerRing ring;
    ring.end(q);
    EXPECT_TRUE(q.calls.empty());
    ring.begin(q);
    ring.begin(q);
    EXPECT_EQ(q.calls.size(), 2u);
    EXPECT_EQ(ring.open, 0u);
    EXPECT_EQ(ring.free.size(), 7u);
}

TEST(TimerRing, CollectsMillisecondsInEndOrderAndStopsAtTheFirstUnfinished) {
    struct Case {
        Disjoint d;
        uint64_t start, end;
        std::vector<double> want;
    };
    // In the last case the 2^64-1 ticks are converted to double before scaling, which gives about
    // 1.8e16 ms without integer overflow.
    const Case cases[] = {
        {{1'000'000, false}, 5000, 7500, {2.5}},
        {{1'000'000, true}, 5000, 7500, {}},
        {{0, false}, 5000, 7500, {}},
        {{1'000'000, false}, 7500, 5000, {}},
        {{1'000'000, false}, 0, ~0ull, {18446744073709551.615}},
    };
    for (const auto& c : cases) {
        FakeQueries q;
        GpuTimerRing ring;
        ring.begin(q);
        ring.end(q);
        q.disjoints[0] = c.d;
        q.stamps[0] = {c.start, c.end};
        const auto ms = collect_ms(ring, q);
        ASSERT_EQ(ms.size(), c.want.size());
        for (size_t i = 0; i < ms.size(); ++i) EXPECT_DOUBLE_EQ(ms[i], c.want[i]);
        EXPECT_TRUE(ring.pending.empty());  // dropped samples free their timer too
        // Timer 0 was taken and then freed, so it is back on top of the stack.
        EXPECT_EQ(ring.free.back(), 0u);
    }
    FakeQueries q;
    GpuTimerRing ring;
    EXPECT_TRUE(collect_ms(ring, q).empty());
    for (int i = 0; i < 3; ++i) {
        ring.begin(q);
        ring.end(q);
    }
    q.disjoints[0] = q.disjoints[2] = {1000, false};
    q.stamps[0] = q.stamps[2] = {1, 2};
    q.disjoints[1] = {1000, false};  // timer 1's stamps are not finished: 2 waits behind it
    // Only timer 0 is reaped: timer 1 lacks stamps, so collection breaks and timers 1 and 2 stay
    // pending.
    EXPECT_EQ(collect_ms(ring, q), std::vector<double>{1.0});
    EXPECT_EQ(ring.pending, (std::deque<uint32_t>{1, 2}));
    q.stamps[1] = {0, 3};
    // The 3 ticks at 1000 Hz give 3 ms for timer 1, followed by timer 2's 1 ms, in end order.
    EXPECT_EQ(collect_ms(ring, q), (std::vector<double>{3.0, 1.0}));
}

}  // namespace
}  // namespace qv::timing
