// The parts of time keeping that do not depend on the system.
#include "clock.hpp"

#include <cstdint>

namespace qv::platform {

uint64_t timestamp_counter() { return __builtin_ia32_rdtsc(); }

uint64_t counter_to_ns(uint64_t count, uint64_t frequency) {
    if (frequency == 0) return 0;
    const uint64_t seconds = count / frequency;
    // The fraction rest / frequency in nanoseconds, one decimal digit at a time, so that no
    // product overflows (rest < frequency; frequencies up to 1.8e18 are fine).
    uint64_t rest = count % frequency;
    uint64_t fraction = 0;
    for (int digit = 0; digit < 9; ++digit) {
        rest *= 10;
        fraction = fraction * 10 + rest / frequency;
        rest %= frequency;
    }
    return seconds * 1'000'000'000ull + fraction;
}

int64_t relative_due_time(uint64_t ns) {
    uint64_t units = ns / 100 + (ns % 100 != 0 ? 1 : 0);
    if (units == 0) units = 1;
    if (units > static_cast<uint64_t>(INT64_MAX)) units = static_cast<uint64_t>(INT64_MAX);
    return -static_cast<int64_t>(units);
}

void sleep_for_ns(uint64_t ns) {
    Sleeper sleeper;
    sleeper.sleep_for(ns);
}

void sleep_until_ns(uint64_t deadline_ns) {
    Sleeper sleeper;
    sleeper.sleep_until(deadline_ns);
}

}  // namespace qv::platform
