/*
 * Moves timers between the ring's free stack, open slot and pending queue: begin takes a free
 * timer and issues its disjoint query with the start stamp inside it, end adds the end stamp
 * before closing the query and queues the timer, and collect_ms reaps finished timers oldest
 * first, returning them to the free stack.
 */
#include "timers.hpp"

namespace qv::timing {

void GpuTimerRing::begin(TimerQueries& queries) {
    if (open || free.empty()) return;
    const uint32_t k = free.back();
    free.pop_back();
    queries.begin_disjoint(k);
    queries.stamp_start(k);
    open = k;
}

void GpuTimerRing::end(TimerQueries& queries) {
    if (!open) return;
    const uint32_t k = *open;
    queries.stamp_end(k);
    queries.end_disjoint(k);
    pending.push_back(k);
    open.reset();
}

std::vector<double> collect_ms(GpuTimerRing& ring, TimerQueries& queries) {
    std::vector<double> out;
    while (!ring.pending.empty()) {
        const uint32_t k = ring.pending.front();
        const auto disjoint = queries.get_disjoint(k);
        // Stopping rather than skipping keeps the samples in end order, so a later timer is never
        // reaped ahead of an earlier unfinished one.
        if (!disjoint) break;
        const auto start = queries.get_start(k);
        const auto end = queries.get_end(k);
        if (!start || !end) break;
        ring.pending.pop_front();
        ring.free.push_back(k);
        // The timer is freed even when its sample is dropped; for example, 2500 ticks at 1,000,000
        // Hz give 2.5 ms.
        if (disjoint->disjoint || disjoint->frequency == 0 || *end < *start) continue;
        out.push_back(static_cast<double>(*end - *start) * 1000.0 / static_cast<double>(disjoint->frequency));
    }
    return out;
}

}  // namespace qv::timing
