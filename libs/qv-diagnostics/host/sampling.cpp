#include "sampling.hpp"

#include "clock.hpp"

namespace qv::sampler {

void sample_loop(Samples& samples, platform::ThreadHandle thread, const Probe& probe, uint64_t period_ns) {
    platform::Sleeper sleeper;
    for (;;) {
        sleeper.sleep_for(period_ns);
        if (!thread.suspend()) return;
        const auto address = probe.instruction_pointer ? probe.instruction_pointer(thread) : std::nullopt;
        const bool extra = probe.extra_frame && probe.extra_frame();
        if (!thread.try_resume()) return;
        std::lock_guard lock(samples.mutex);
        if (!samples.state) return;
        if (address) add_sample(*samples.state, *address, extra);
    }
}

}  // namespace qv::sampler
