/*
 * Tests for the clock. The two system-independent computations, counter_to_ns and
 * relative_due_time, are checked against worked values. Live checks follow: the monotonic clock
 * never goes back, sleeps last at least their time, local_time agrees with the C library, and the
 * time-stamp counter moves.
 */
#include "clock.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>

namespace qv::platform {
namespace {

TEST(ClockDecisions, CounterToNanoseconds) {
    struct Case {
        uint64_t count, frequency, ns;
    } cases[] = {
        {0, 10'000'000, 0},
        {10'000'000, 10'000'000, 1'000'000'000},
        {1, 10'000'000, 100},
        {1, 3, 333'333'333},
        {2, 3, 666'666'666},
        {3'579'545, 3'579'545, 1'000'000'000},
        // A hundred years at 10 MHz and at 3 GHz: no overflow on the way.
        {10'000'000ull * 3'153'600'000ull, 10'000'000, 3'153'600'000ull * 1'000'000'000ull},
        {3'000'000'000ull * 3'153'600'000ull + 1, 3'000'000'000ull, 3'153'600'000ull * 1'000'000'000ull},
        {5, 0, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(counter_to_ns(c.count, c.frequency), c.ns) << c.count << " / " << c.frequency;
}

TEST(ClockDecisions, RelativeDueTime) {
    EXPECT_EQ(relative_due_time(0), -1);
    EXPECT_EQ(relative_due_time(1), -1);
    EXPECT_EQ(relative_due_time(100), -1);
    EXPECT_EQ(relative_due_time(101), -2);
    EXPECT_EQ(relative_due_time(1'000'000), -10'000);
    // UINT64_MAX / 100 + 1 still fits in int64_t, so the longest wait is rounded up, not clamped.
    EXPECT_EQ(relative_due_time(UINT64_MAX), -static_cast<int64_t>(UINT64_MAX / 100 + 1));
}

TEST(Clock, MonotonicNeverGoesBack) {
    uint64_t last = monotonic_ns();
    for (int i = 0; i < 1000; ++i) {
        const uint64_t now = monotonic_ns();
        ASSERT_GE(now, last);
        last = now;
    }
}

TEST(Clock, SleepsLastAtLeastTheirTime) {
    Sleeper sleeper;
    EXPECT_TRUE(sleeper.high_resolution());
    uint64_t start = monotonic_ns();
    sleeper.sleep_for(2'000'000);
    EXPECT_GE(monotonic_ns() - start, 2'000'000u);
    const uint64_t deadline = monotonic_ns() + 3'000'000;
    sleeper.sleep_until(deadline);
    EXPECT_GE(monotonic_ns(), deadline);
    start = monotonic_ns();
    sleep_for_ns(1'000'000);
    EXPECT_GE(monotonic_ns() - start, 1'000'000u);
    sleep_until_ns(0);  // long past: returns at once
    sleeper.sleep_for(0);
}

TEST(Clock, LocalTimeMatchesTheCLibrary) {
    // Taken between two readings of the C library, it equals one of them to the minute.
    const std::time_t before = std::time(nullptr);
    const LocalTime t = local_time();
    const std::time_t after = std::time(nullptr);
    bool matched = false;
    for (std::time_t s : {before, after}) {
        std::tm parts{};
#ifdef _WIN32
        localtime_s(&parts, &s);
#else
        localtime_r(&s, &parts);
#endif
        matched |= t.year == parts.tm_year + 1900 && t.month == parts.tm_mon + 1 && t.day == parts.tm_mday &&
                   t.day_of_week == parts.tm_wday && t.hour == parts.tm_hour && t.minute == parts.tm_min;
    }
    EXPECT_TRUE(matched) << t.year << "-" << int(t.month) << "-" << int(t.day) << " " << int(t.hour) << ":"
                         << int(t.minute);
    // Seconds and milliseconds can differ from both readings, so they are only range-checked.
    EXPECT_LE(t.second, 59);
    EXPECT_LE(t.millisecond, 999);
}

TEST(Clock, TimestampCounterAdvances) {
    const uint64_t a = timestamp_counter();
    uint64_t b = a;
    // Stops at the first changed reading, or after a million tries.
    for (int i = 0; i < 1000000 && b == a; ++i) b = timestamp_counter();
    EXPECT_GT(b, a);
}

}  // namespace
}  // namespace qv::platform
