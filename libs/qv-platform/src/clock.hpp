// Time: a monotonic clock in nanoseconds, sleeping until or for a time with high resolution,
// the local date and time, and the processor's time-stamp counter.
//
// Windows: QueryPerformanceCounter, high-resolution waitable timers
// (CreateWaitableTimerExW with CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, falling back to an
// ordinary waitable timer, then to Sleep), GetLocalTime.
// Linux: clock_gettime and clock_nanosleep on CLOCK_MONOTONIC, localtime_r.
#pragma once

#include <cstdint>

namespace qv::platform {

// Nanoseconds on a clock that never goes back; its zero is arbitrary.
uint64_t monotonic_ns();

// Sleeps on one thread with the best resolution the system offers. Keep one per thread that
// sleeps often (the Windows timer is made once). On Windows without the high-resolution
// waitable timer (before Windows 10 1803) a timer wakes only at the system tick (15.6 ms by
// default): such a Sleeper raises the system timer resolution to 1 ms for as long as it lives
// (timeBeginPeriod / timeEndPeriod).
class Sleeper {
public:
    Sleeper();
    ~Sleeper();
    Sleeper(const Sleeper&) = delete;
    Sleeper& operator=(const Sleeper&) = delete;

    // True when sleeps use a high-resolution timer (always on Linux).
    bool high_resolution() const;
    void sleep_for(uint64_t ns);
    // Sleeps until `monotonic_ns()` has reached the deadline (returns at once when it has).
    void sleep_until(uint64_t deadline_ns);

private:
    void* timer_ = nullptr;  // Windows: the waitable timer's handle
    bool high_resolution_ = true;
    bool raised_resolution_ = false;  // Windows: timeBeginPeriod(1) is in force for this Sleeper
};

// One-off sleeps with a temporary `Sleeper`.
void sleep_for_ns(uint64_t ns);
void sleep_until_ns(uint64_t deadline_ns);

struct LocalTime {
    uint16_t year = 0;
    uint8_t month = 0;        // 1..12
    uint8_t day = 0;          // 1..31
    uint8_t day_of_week = 0;  // 0 = Sunday
    uint8_t hour = 0;
    uint8_t minute = 0;
    uint8_t second = 0;
    uint16_t millisecond = 0;
};
LocalTime local_time();

// The processor's time-stamp counter (RDTSC).
uint64_t timestamp_counter();

// ---- Decisions shared by both systems (used by the implementations, tested on Linux) ----

// A performance-counter reading in nanoseconds, without overflow for any count.
uint64_t counter_to_ns(uint64_t count, uint64_t frequency);
// A wait of `ns` as a relative due time for SetWaitableTimer: negative, in 100 ns units,
// rounded up, at least one unit.
int64_t relative_due_time(uint64_t ns);

}  // namespace qv::platform
