// Timing stretches of GPU work without waiting for the GPU: a ring of eight timers, each a
// disjoint query with a start and an end timestamp. The ring's bookkeeping is portable; the
// queries themselves are reached through TimerQueries (Direct3D 11 in timers_win32.cpp).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace qv::timing {

inline constexpr uint32_t kTimers = 8;

struct Disjoint {
    uint64_t frequency = 0;
    bool disjoint = false;
};

// The queries of the ring's timers, by timer index. The get_ calls never flush or wait: they
// give nothing while the GPU has not finished (or the call failed).
class TimerQueries {
public:
    virtual ~TimerQueries() = default;
    virtual void begin_disjoint(uint32_t timer) = 0;
    virtual void end_disjoint(uint32_t timer) = 0;
    virtual void stamp_start(uint32_t timer) = 0;
    virtual void stamp_end(uint32_t timer) = 0;
    virtual std::optional<Disjoint> get_disjoint(uint32_t timer) = 0;
    virtual std::optional<uint64_t> get_start(uint32_t timer) = 0;
    virtual std::optional<uint64_t> get_end(uint32_t timer) = 0;
};

// A timer is free, open or pending, never two of them.
struct GpuTimerRing {
    std::optional<uint32_t> open;
    std::deque<uint32_t> pending;
    std::vector<uint32_t> free{7, 6, 5, 4, 3, 2, 1, 0};  // a stack: timer 0 is taken first

    // Opens a timer when none is open and one is free; otherwise the stretch goes untimed.
    void begin(TimerQueries& queries);
    // Closes the open timer, if any.
    void end(TimerQueries& queries);
};

// The milliseconds of the finished timers in the order they were ended; stops at the first
// unfinished one. Disjoint samples, zero frequencies and end < start are dropped.
std::vector<double> collect_ms(GpuTimerRing& ring, TimerQueries& queries);

}  // namespace qv::timing
