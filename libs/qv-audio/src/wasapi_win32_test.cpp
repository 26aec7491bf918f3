// The Windows output device, where one exists (under Wine: an ALSA "null" or "file" default
// device gives one; without any the opening fails with the failing call's text).
#include <gtest/gtest.h>

#include <vector>

#include "output.hpp"

namespace qv::audio {
namespace {

TEST(Wasapi, OpensTheDefaultDeviceOrSaysWhichCallFailed) {
    auto device = open_default_device();
    if (!device) {
        EXPECT_NE(device.error().find("::"), std::string::npos) << device.error();
        GTEST_SKIP() << "no output device: " << device.error();
    }
    ASSERT_TRUE(*device);
    const uint32_t frames = (*device)->buffer_frames();
    EXPECT_GE(frames, 441u);  // 40 ms at 44100 Hz, or what the system rounded it to
    uint64_t written = 0;
    std::vector<float> silence(size_t{frames} * 2, 0.0f);
    for (int round = 0; round < 20; ++round) {
        auto room = (*device)->wait_for_room();
        ASSERT_TRUE(room.has_value()) << room.error().message;
        ASSERT_LE(*room, frames);
        if (*room == 0) continue;
        ASSERT_TRUE((*device)->write(std::span(silence).first(size_t{*room} * 2)).has_value());
        written += *room;
    }
    EXPECT_GT(written, 0u);
}

// The audio thread's loop on the real device and clock: the mixer advances.
TEST(Wasapi, TheOutputLoopMixesForTheDevice) {
    auto handle = new_mixer();
    std::vector<std::string> lines;
    OutputLoop loop(handle, &open_default_device, system_clock(), [&](std::string_view l) { lines.emplace_back(l); });
    for (int i = 0; i < 60; ++i) loop.step();
    EXPECT_GT(frames_mixed(handle), 0u);
    if (!loop.on_device()) {
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0].rfind("audio: no output device (", 0), 0u) << lines[0];
    }
}

}  // namespace
}  // namespace qv::audio
