// The synthetic game's sound area: its calls into the HMI SOS digital-audio library reach the
// mixer; the looping sample it leaves playing is captured as a WAV file that sox reads.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "testing.hpp"

namespace qv::game {
namespace {

TEST(Sound, TheGamesSamplesReachTheMixerAndTheCapture) {
    testing::TempDir dir;
    GameRunConfig config;
    config.audio = audio::new_mixer(dir / "capture.wav");
    const auto run = run_in_process(config);
    ASSERT_EQ(run.status, kStatusOk) << run.error << run.log;
    EXPECT_NE(run.log.find("INFO  sosDIGIInitDriver: device 0xe, rate 22050 Hz, buffer 0x0 -> native mixer\n"),
              std::string::npos);
    EXPECT_EQ(lines_starting(run.log, "sosDIGIStartSample -> ").size(), 33u);
    // Left playing: the first looping sample (half scale) and the one-shot (silence).
    EXPECT_EQ(audio::voice_count(config.audio), 2u);
    std::vector<float> block(882);
    for (int i = 0; i < 100; ++i) audio::mix(config.audio, block);
    EXPECT_FLOAT_EQ(block[1], 0.5f);
    if (const auto missing = testing::missing_tool("sox")) FAIL() << *missing;
    const auto stat = testing::run("sox " + testing::shell_quote((dir / "capture.wav").string()) + " -n stat 2>&1");
    EXPECT_NE(stat.output.find("Length (seconds):      1.000000"), std::string::npos) << stat.output;
    EXPECT_NE(stat.output.find("Maximum amplitude:     0.499969"), std::string::npos) << stat.output;
}

}  // namespace
}  // namespace qv::game
