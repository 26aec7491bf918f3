// The sampling profiler's thread: every half millisecond it suspends the sampled thread, reads
// where it is, resumes it and counts the sample (sampler.hpp). The wait between samples is the
// platform layer's high-resolution sleep: a sleep of the threads library may return at once on
// Windows, and the loop would then hold the game's thread as fast as the system allows.
//
// Host code over the platform layer's threads and clock, built wherever the platform layer is
// (also without the guest machine); the runtime supplies what a sample reads.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "sampler.hpp"
#include "thread.hpp"

namespace qv::sampler {

// One sample every half millisecond.
inline constexpr uint64_t kPeriodNs = 500'000;

// What one sample reads while the sampled thread is suspended. Both run between the suspension
// and the resumption: they must neither allocate nor lock (the thread may hold the heap's lock).
struct Probe {
    // The thread's instruction pointer; nothing when its registers cannot be read (no sample).
    std::optional<uint32_t> (*instruction_pointer)(const platform::ThreadHandle& thread) noexcept = nullptr;
    // Whether the sample falls into the drawing of an in-between frame.
    bool (*extra_frame)() noexcept = nullptr;
};

// The samples, shared by the sampling thread and the report.
struct Samples {
    std::mutex mutex;
    std::optional<SampleState> state;  // absent: the sampling thread ends at its next sample
};

// The sampling thread's pace: one period's sleep on a high-resolution sleeper, then one call of
// `step`, for as long as the step answers true.
void every_period(uint64_t period_ns, const std::function<bool()>& step);

// The sampling thread's body: one period's sleep, then one sample, until the thread can no
// longer be suspended or resumed or the state is gone. The lock is taken only after the thread
// runs again.
void sample_loop(Samples& samples, platform::ThreadHandle thread, const Probe& probe, uint64_t period_ns = kPeriodNs);

}  // namespace qv::sampler
