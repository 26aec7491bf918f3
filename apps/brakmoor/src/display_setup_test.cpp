#include "display_setup.hpp"

#include <gtest/gtest.h>

namespace qv::display_setup {
namespace {

TEST(DisplaySetup, OffscreenSizes) {
    EXPECT_EQ(parse_size("640x480"), (d3d::Size{640, 480}));
    EXPECT_EQ(parse_size("16384x1"), (d3d::Size{16384, 1}));
    for (const char* bad : {"", "640", "640x", "x480", "0x480", "640x480x2", "16385x10", "-1x5", "64 x 48"})
        EXPECT_FALSE(parse_size(bad)) << bad;
}

TEST(DisplaySetup, NoSizeNoDisplayAndABadSizeIsAnError) {
    const cli::CliArgs cli;
    auto none = offscreen_display(std::nullopt, cli);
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

}  // namespace
}  // namespace qv::display_setup
