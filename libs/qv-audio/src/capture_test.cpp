#include "capture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cerrno>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "audio.hpp"
#include "disc.hpp"
#include "testing.hpp"

namespace qv::audio {
namespace {

uint32_t u32_at(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
int16_t i16_at(const std::vector<uint8_t>& b, size_t at) { return static_cast<int16_t>(b[at] | b[at + 1] << 8); }

TEST(Capture, SampleConversionTable) {
    const std::pair<float, int16_t> cases[] = {
        {1.0f, 32767},  {-1.0f, -32767}, {0.5f, 16383},  {-0.5f, -16383}, {0.0f, 0},
        {2.0f, 32767},  {-2.0f, -32768}, {std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::infinity(), 32767},
    };
    for (const auto& [x, want] : cases) EXPECT_EQ(to_pcm16(x), want) << x;
}

// A mixer with a capture: each block is in the file at once, with a header that says so, and
// sox reads the file as 16-bit stereo at 44100 Hz with the values the mixer produced.
TEST(Capture, MixerBlocksMakeAWavFileThatSoxReads) {
    testing::TempDir dir;
    const auto path = dir / "capture.wav";
    auto h = new_mixer(path);
    set_hold_mode(h, false);
    Voice v;
    v.buffer = std::make_shared<const std::vector<float>>(std::vector<float>{0.5f, -0.5f, 0.25f, 0.5f, 0.5f});
    v.rate = 44100;
    add_voice(h, v);
    std::vector<float> block(882);
    mix(h, block);
    auto bytes = testing::read_file(path);
    ASSERT_EQ(bytes.size(), 44u + 441 * 4);
    EXPECT_EQ(u32_at(bytes, 4), 36u + 441 * 4);
    EXPECT_EQ(u32_at(bytes, 40), 441u * 4);
    set_paused(h, true);  // paused blocks are captured as silence
    for (int i = 0; i < 99; ++i) mix(h, block);
    bytes = testing::read_file(path);
    ASSERT_EQ(bytes.size(), 44u + 44100 * 4);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 44), [] {
        const auto h = wav_header(44100);
        return std::vector<uint8_t>(h.begin(), h.end());
    }());
    EXPECT_EQ(i16_at(bytes, 44), 16383);
    EXPECT_EQ(i16_at(bytes, 46), 16383);
    EXPECT_EQ(i16_at(bytes, 48), -16383);
    EXPECT_EQ(i16_at(bytes, 52), 8191);
    EXPECT_EQ(i16_at(bytes, 44 + 4 * 5), 0);

    for (const char* tool : {"sox", "soxi"})
        if (const auto missing = testing::missing_tool(tool)) FAIL() << *missing;
    const std::string q = testing::shell_quote(path.string());
    EXPECT_EQ(testing::run("soxi -r " + q).output, "44100\n");
    EXPECT_EQ(testing::run("soxi -c " + q).output, "2\n");
    EXPECT_EQ(testing::run("soxi -b " + q).output, "16\n");
    EXPECT_EQ(testing::run("soxi -s " + q).output, "44100\n");
    // sox stat: the largest value is 0.5 (16383/32768) and the smallest -0.5.
    const auto stat = testing::run("sox " + q + " -n stat 2>&1");
    ASSERT_EQ(stat.status, 0) << stat.output;
    EXPECT_NE(stat.output.find("Maximum amplitude:     0.499969"), std::string::npos) << stat.output;
    EXPECT_NE(stat.output.find("Minimum amplitude:    -0.499969"), std::string::npos) << stat.output;
    EXPECT_NE(stat.output.find("Length (seconds):      1.000000"), std::string::npos) << stat.output;
}

TEST(Capture, StopsAfterTheLimitAndNeedsAWritablePlace) {
    testing::TempDir dir;
    Capture capture(dir / "short.wav", 1000);
    const std::vector<float> block(2 * 441, 0.25f);
    for (int i = 0; i < 5; ++i) capture.append(block);
    // The block that crosses 1000 frames is written whole; later ones are not.
    EXPECT_EQ(capture.frames_written(), 1323u);
    EXPECT_EQ(testing::read_file(dir / "short.wav").size(), 44u + 1323 * 4);

    // A place that cannot be written: nothing is made, and the log is told once, as for the
    // runtime's other file switches.
    std::vector<std::string> warned;
    const auto nowhere_path = dir / "no" / "such" / "folder.wav";
    auto nowhere = new_mixer(nowhere_path, [&](std::string_view line) { warned.emplace_back(line); });
    std::vector<float> out(2 * 441);
    mix(nowhere, out);
    mix(nowhere, out);
    EXPECT_FALSE(nowhere->capture.is_open());
    EXPECT_EQ(nowhere->capture.frames_written(), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir / "no"));
    EXPECT_EQ(warned, (std::vector<std::string>{fmt::format(
                          "QV_AUDIO_CAPTURE={}: cannot create the file ({}); no audio capture is written",
                          disc::path_text(nowhere_path), std::generic_category().message(ENOENT))}));
}

}  // namespace
}  // namespace qv::audio
