/*
 * Paces the sampling thread and takes its samples: a full period's sleep, then one step that
 * suspends the sampled thread, reads it and resumes it, then counts the sample under the shared
 * mutex.
 */
#include "sampling.hpp"

#include "clock.hpp"

namespace qv::sampler {

void every_period(uint64_t period_ns, const std::function<bool()>& step) {
    platform::Sleeper sleeper;
    // The sleep comes before the first step, so N steps take at least N periods.
    do {
        sleeper.sleep_for(period_ns);
    } while (step());
}

void sample_loop(Samples& samples, platform::ThreadHandle thread, const Probe& probe, uint64_t period_ns) {
    every_period(period_ns, [&] {
        if (!thread.suspend()) return false;
        const auto address = probe.instruction_pointer ? probe.instruction_pointer(thread) : std::nullopt;
        const bool extra = probe.extra_frame && probe.extra_frame();
        if (!thread.try_resume()) return false;
        std::lock_guard lock(samples.mutex);
        if (!samples.state) return false;
        if (address) add_sample(*samples.state, *address, extra);
        return true;
    });
}

}  // namespace qv::sampler
