#include "sampling.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "clock.hpp"

namespace qv::sampler {
namespace {

constexpr uint32_t kAddress = 0x4F793;

std::optional<uint32_t> fixed_address(const platform::ThreadHandle&) noexcept { return kAddress; }
std::atomic<bool> g_extra{false};
bool extra_frame() noexcept { return g_extra.load(); }

// The loop's pace on this system: every step follows a full period's sleep, so that N steps
// take at least N periods. (The threads library's sleep of half a millisecond returns at once on
// Windows: the loop then ran millions of times a second.)
TEST(SamplingLoop, EveryStepWaitsAPeriod) {
    constexpr uint64_t kSteps = 200;
    uint64_t steps = 0;
    const uint64_t start = platform::monotonic_ns();
    every_period(kPeriodNs, [&] { return ++steps < kSteps; });
    const uint64_t elapsed = platform::monotonic_ns() - start;
    EXPECT_EQ(steps, kSteps);
    EXPECT_GE(elapsed, kSteps * kPeriodNs) << elapsed << " ns";
}

// The same with the samples of a running thread: every sample follows a full period's sleep;
// the sampled thread keeps running between them.
TEST(SamplingLoop, SamplesNoFasterThanOnePerPeriod) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> spins{0};
    auto target = platform::start_thread("sampled", 0x10000, [&] {
        while (!stop.load()) spins.fetch_add(1);
    });
    ASSERT_TRUE(target) << target.error();
    auto samples = std::make_shared<Samples>();
    samples->state.emplace();
    const Probe probe{&fixed_address, &extra_frame};
    const uint64_t start = platform::monotonic_ns();
    auto sampler = platform::start_thread("sampler", 0x10000, [samples, handle = target->handle(), probe] {
        sample_loop(*samples, handle, probe);
    });
    ASSERT_TRUE(sampler) << sampler.error();

    constexpr uint64_t kWanted = 200;
    const uint64_t deadline = start + 60'000'000'000ull;
    uint64_t taken = 0, elapsed = 0;
    for (;;) {
        {
            std::lock_guard lock(samples->mutex);
            taken = samples->state->all.total;
            elapsed = platform::monotonic_ns() - start;
            if (taken >= kWanted) {
                EXPECT_EQ(samples->state->all.buckets.size(), 1u);
                EXPECT_EQ(samples->state->all.buckets.at(bucket(kAddress)), taken);
                EXPECT_EQ(samples->state->extra_frames.total, 0u);
                samples->state.reset();  // the loop ends at its next sample
                break;
            }
        }
        ASSERT_LT(platform::monotonic_ns(), deadline) << taken << " samples in a minute";
        platform::sleep_for_ns(1'000'000);
    }
    ASSERT_TRUE(sampler->join());
    EXPECT_GE(elapsed, taken * kPeriodNs) << taken << " samples in " << elapsed << " ns";
    const uint64_t before = spins.load();
    while (spins.load() == before) platform::yield_thread();  // the sampled thread runs on
    stop = true;
    ASSERT_TRUE(target->join());
}

// Samples taken while an in-between frame is drawn count in both sets; a thread that has ended
// cannot be suspended and ends the loop.
TEST(SamplingLoop, ExtraFramesAndTheEndOfTheSampledThread) {
    std::atomic<bool> stop{false};
    auto target = platform::start_thread("sampled", 0x10000, [&] {
        while (!stop.load()) platform::yield_thread();
    });
    ASSERT_TRUE(target) << target.error();
    const auto handle = target->handle();
    auto samples = std::make_shared<Samples>();
    samples->state.emplace();
    g_extra = true;
    auto sampler = platform::start_thread("sampler", 0x10000, [samples, handle] {
        sample_loop(*samples, handle, Probe{&fixed_address, &extra_frame}, 100'000);
    });
    ASSERT_TRUE(sampler) << sampler.error();
    const uint64_t deadline = platform::monotonic_ns() + 60'000'000'000ull;
    for (;;) {
        {
            std::lock_guard lock(samples->mutex);
            if (samples->state->extra_frames.total >= 3) break;
        }
        ASSERT_LT(platform::monotonic_ns(), deadline);
        platform::sleep_for_ns(1'000'000);
    }
    stop = true;
    ASSERT_TRUE(target->join());
    ASSERT_TRUE(sampler->join());  // ends by itself: the thread is gone
    g_extra = false;
    std::lock_guard lock(samples->mutex);
    ASSERT_TRUE(samples->state);
    EXPECT_EQ(samples->state->all.total, samples->state->extra_frames.total);
}

}  // namespace
}  // namespace qv::sampler
