/*
 * Tests parse_size on good and malformed sizes and offscreen_display's two outcomes without making
 * a backend. It also checks that options_from copies the command line, and, through a table, when
 * no_frames_line warns and how it names what was asked.
 */
#include "display_setup.hpp"

#include <gtest/gtest.h>

namespace qv::display_setup {
namespace {

TEST(DisplaySetup, OffscreenSizes) {
    EXPECT_EQ(parse_size("640x480"), (d3d::Size{640, 480}));
    EXPECT_EQ(parse_size("16384x1"), (d3d::Size{16384, 1}));
    // Each rejects for a different reason: a missing side or number, a zero, an extra 'x', a side
    // over 16384, a sign, or spaces.
    for (const char* bad : {"", "640", "640x", "x480", "0x480", "640x480x2", "16385x10", "-1x5", "64 x 48"})
        EXPECT_FALSE(parse_size(bad)) << bad;
}

TEST(DisplaySetup, NoSizeNoDisplayAndABadSizeIsAnError) {
    const cli::CliArgs cli;
    auto none = offscreen_display(std::nullopt, cli);
    // An unset size succeeds with an empty pointer, while "big" has no 'x' and fails before any
    // backend is created.
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_FALSE(offscreen_display("big", cli));
}

TEST(DisplaySetup, OptionsFollowTheCommandLine) {
    cli::CliArgs cli;
    cli.dump_frames = cli::DumpFrames{"dumps", 30};
    cli.filter = 1;
    cli.aspect = 4;
    const auto o = options_from(cli);
    EXPECT_EQ(o.dump_folder, "dumps");
    EXPECT_EQ(o.dump_interval, 30u);
    EXPECT_EQ(o.texture_filter, 1);
    EXPECT_EQ(o.aspect, 4);
}

// Frames asked for from a run that draws nothing: one line that says none are written.
TEST(DisplaySetup, FramesAskedForWithoutADisplayAreSaidToBeNotWritten) {
    cli::CliArgs plain;
    cli::CliArgs dumps;
    dumps.dump_frames = cli::DumpFrames{"dumps", 5};
    const std::string none = ": this build draws nothing (no Direct3D 11 display), so no frames are written";
    // A line comes only when nothing is drawn and frames are asked for; an empty or blank QV_SHOT
    // counts as not asked.
    struct Case {
        bool draws;
        const cli::CliArgs* cli;
        std::optional<std::string_view> shot;
        std::optional<std::string> line;
    } cases[] = {
        {false, &plain, std::nullopt, std::nullopt},
        {false, &plain, "", std::nullopt},
        {false, &plain, "  ", std::nullopt},
        {false, &dumps, std::nullopt, "--dump-frames" + none},
        {false, &plain, "shots,1", "QV_SHOT" + none},
        {false, &dumps, "shots", "--dump-frames and QV_SHOT" + none},
        {true, &dumps, "shots", std::nullopt},
        {true, &plain, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(no_frames_line(c.draws, *c.cli, c.shot), c.line) << c.draws << " " << c.shot.value_or("(unset)");
}

}  // namespace
}  // namespace qv::display_setup
