// Time on Linux: CLOCK_MONOTONIC, clock_nanosleep and localtime_r.
#include "clock.hpp"

#include <time.h>

#include <cerrno>

namespace qv::platform {
namespace {

timespec to_timespec(uint64_t ns) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000ull);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000ull);
    return ts;
}

}  // namespace

uint64_t monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
}

Sleeper::Sleeper() = default;
Sleeper::~Sleeper() = default;

bool Sleeper::high_resolution() const { return true; }

void Sleeper::sleep_for(uint64_t ns) {
    const uint64_t now = monotonic_ns();
    sleep_until(ns > UINT64_MAX - now ? UINT64_MAX : now + ns);
}

void Sleeper::sleep_until(uint64_t deadline_ns) {
    // time_t is 32 bits here: a deadline past 2038's worth of seconds waits that long at most.
    const uint64_t limit = uint64_t(0x7FFFFFFF) * 1'000'000'000ull;
    const timespec until = to_timespec(deadline_ns > limit ? limit : deadline_ns);
    // An absolute deadline survives interruptions by signals (such as a suspension). The clock
    // is checked as well: under an emulator an interrupted sleep may come back early with 0.
    const uint64_t end = deadline_ns > limit ? limit : deadline_ns;
    do {
        ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
    } while (monotonic_ns() < end);
}

LocalTime local_time() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    const time_t seconds = ts.tv_sec;
    tm parts{};
    ::localtime_r(&seconds, &parts);
    LocalTime t;
    t.year = static_cast<uint16_t>(parts.tm_year + 1900);
    t.month = static_cast<uint8_t>(parts.tm_mon + 1);
    t.day = static_cast<uint8_t>(parts.tm_mday);
    t.day_of_week = static_cast<uint8_t>(parts.tm_wday);
    t.hour = static_cast<uint8_t>(parts.tm_hour);
    t.minute = static_cast<uint8_t>(parts.tm_min);
    // A leap second shows as second 59, as Windows has none.
    t.second = static_cast<uint8_t>(parts.tm_sec > 59 ? 59 : parts.tm_sec);
    t.millisecond = static_cast<uint16_t>(ts.tv_nsec / 1'000'000);
    return t;
}

}  // namespace qv::platform
