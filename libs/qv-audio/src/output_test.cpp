#include "output.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace qv::audio {
namespace {

// A clock that moves only when told to or when slept on.
class FakeClock final : public Clock {
public:
    uint64_t now = 1'000'000'000;
    uint64_t now_ns() override { return now; }
    void sleep_ns(uint64_t ns) override { now += ns; }
};

// A device whose rounds are scripted: each answer of wait_for_room is taken from the list
// (an empty list answers 10 ms of room); it keeps what it was given.
class FakeDevice final : public OutputDevice {
public:
    FakeDevice(FakeClock& clock, std::deque<std::expected<uint32_t, DeviceError>> rounds)
        : clock_(clock), rounds_(std::move(rounds)) {}
    uint32_t buffer_frames() const override { return 1764; }
    std::expected<uint32_t, DeviceError> wait_for_room() override {
        clock_.now += 10'000'000;
        if (rounds_.empty()) return 441u;
        auto r = rounds_.front();
        rounds_.pop_front();
        return r;
    }
    std::expected<void, DeviceError> write(std::span<const float> samples) override {
        written += samples.size() / 2;
        return {};
    }
    uint64_t written = 0;

private:
    FakeClock& clock_;
    std::deque<std::expected<uint32_t, DeviceError>> rounds_;
};

struct Harness {
    FakeClock clock;
    AudioHandle handle = new_mixer();
    std::vector<std::string> lines;  // standard error's
    std::vector<std::string> logged;  // the runtime log's
    int opens = 0;
    std::function<std::expected<std::unique_ptr<OutputDevice>, std::string>()> next_device = [] {
        return std::unexpected(std::string("E_NOTFOUND"));
    };
    OutputLoop loop{handle,
                    [this]() {
                        ++opens;
                        return next_device();
                    },
                    clock, [this](std::string_view line) { lines.emplace_back(line); },
                    [this](std::string_view line) { logged.emplace_back(line); }};
};

// Two seconds of the clock give 88200 frames, within one block, and a one-second sample ends.
TEST(OutputLoop, TheClockFallbackKeepsRealTime) {
    Harness t;
    Voice v;
    v.buffer = std::make_shared<const std::vector<float>>(44100, 0.1f);
    v.rate = 44100;
    const uint32_t id = add_voice(t.handle, v);
    t.loop.step();  // no device
    ASSERT_EQ(t.lines, (std::vector<std::string>{"audio: no output device (E_NOTFOUND); continuing silently"}));
    const uint64_t start = t.clock.now;
    bool ended_early = false;
    while (t.clock.now - start < 2'000'000'000) {
        t.loop.step();
        if (t.clock.now - start < 990'000'000 && !is_voice_playing(t.handle, id)) ended_early = true;
    }
    t.loop.step();  // mixes what the two seconds demand
    const uint64_t frames = frames_mixed(t.handle);
    EXPECT_LE(frames, 88200u);
    EXPECT_GT(frames, 88200u - kFallbackFrames);
    EXPECT_FALSE(ended_early);
    EXPECT_FALSE(is_voice_playing(t.handle, id));
    EXPECT_EQ(t.lines.size(), 1u);  // the searches for a device said nothing more
    EXPECT_GE(t.opens, 2);
    EXPECT_TRUE(t.logged.empty());  // no device at start: standard error only
}

// After a stall of ten seconds the clock catches up by one second only.
TEST(OutputLoop, CatchUpIsCappedAtOneSecond) {
    Harness t;
    t.loop.step();
    t.loop.step();
    const uint64_t before = frames_mixed(t.handle);
    t.clock.now += 10'000'000'000;
    t.loop.step();
    const uint64_t caught_up = frames_mixed(t.handle) - before;
    EXPECT_LE(caught_up, kMaxCatchUpFrames);
    EXPECT_GT(caught_up, kMaxCatchUpFrames - kFallbackFrames);
}

// A lost device: the clock takes over from that moment, the thread looks for the new default
// device, and plays on it once it opens. Single failures only skip a round.
TEST(OutputLoop, ALostDeviceFallsBackToTheClockAndTheNewDeviceIsFound) {
    Harness t;
    FakeDevice* device = nullptr;
    t.next_device = [&]() -> std::expected<std::unique_ptr<OutputDevice>, std::string> {
        auto d = std::make_unique<FakeDevice>(
            t.clock, std::deque<std::expected<uint32_t, DeviceError>>{
                         441u, std::unexpected(DeviceError{"busy", false}), 441u,
                         std::unexpected(DeviceError{"the default device changed", true})});
        device = d.get();
        return d;
    };
    t.loop.step();
    ASSERT_TRUE(t.loop.on_device());
    EXPECT_TRUE(t.lines.empty());
    for (int i = 0; i < 3; ++i) t.loop.step();
    EXPECT_TRUE(t.loop.on_device());
    EXPECT_EQ(device->written, 882u);
    t.loop.step();
    EXPECT_FALSE(t.loop.on_device());
    ASSERT_EQ(t.lines.size(), 1u);
    EXPECT_EQ(t.lines[0], "audio: output device lost (the default device changed); continuing silently");
    // No device for a while: time still passes for the game.
    t.next_device = [] { return std::unexpected(std::string("E_NOTFOUND")); };
    const uint64_t before = frames_mixed(t.handle);
    const uint64_t lost_at = t.clock.now;
    while (t.clock.now - lost_at < 3'000'000'000) t.loop.step();
    EXPECT_NEAR(static_cast<double>(frames_mixed(t.handle) - before), 3 * 44100.0, 441.0);
    // The new default device comes.
    t.next_device = [&]() -> std::expected<std::unique_ptr<OutputDevice>, std::string> {
        auto d = std::make_unique<FakeDevice>(t.clock, std::deque<std::expected<uint32_t, DeviceError>>{});
        device = d.get();
        return d;
    };
    while (!t.loop.on_device()) t.loop.step();
    EXPECT_EQ(t.lines.back(), "audio: output device opened; playing");
    // The log has both lines too: a player never sees standard error.
    EXPECT_EQ(t.logged, (std::vector<std::string>{
                            "audio: output device lost (the default device changed); continuing silently",
                            "audio: output device opened; playing"}));
    t.loop.step();
    EXPECT_EQ(device->written, 441u);
}

// A device that keeps failing without saying it is gone counts as lost after a while.
TEST(OutputLoop, ADeviceThatKeepsFailingIsLetGo) {
    Harness t;
    t.next_device = [&]() -> std::expected<std::unique_ptr<OutputDevice>, std::string> {
        std::deque<std::expected<uint32_t, DeviceError>> rounds(kFailedRoundsBeforeLoss,
                                                               std::unexpected(DeviceError{"E_FAIL", false}));
        return std::make_unique<FakeDevice>(t.clock, std::move(rounds));
    };
    t.loop.step();
    for (uint32_t i = 0; i + 1 < kFailedRoundsBeforeLoss; ++i) t.loop.step();
    EXPECT_TRUE(t.loop.on_device());
    t.loop.step();
    EXPECT_FALSE(t.loop.on_device());
}

}  // namespace
}  // namespace qv::audio
