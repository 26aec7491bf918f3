// The polygon check and the extraction check switched on for the synthetic game: both install
// their observers, the extraction check extracts the game's world and writes its files, and the
// game runs to its end unchanged.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "harness.hpp"
#include "testing.hpp"

namespace qv::game {
namespace {

TEST(PolyChecksGame, BothChecksInstallAndTheGameRunsOn) {
    testing::TempDir dir;
    const auto folder = dir.path() / "extract";
    GameRunConfig config;
    config.log_level = 2;
    config.host_environment = {"QV_POLY_CHECK=+1", "QV_POLY_SAMPLE=1",
                               fmt::format("QV_EXTRACT_CHECK=0,245,{}", folder.string())};
    const auto run = run_in_child(config);
    ASSERT_EQ(run.exit_code, static_cast<int>(kStatusOk)) << run.output << run.log;
    EXPECT_EQ(lines_starting(run.log, "polygon check (QV_POLY_CHECK): 20 observers, summary every 1 frames").size(), 1u)
        << run.log;
    // The synthetic game draws no polygon through the game's polygon routines: the summaries of
    // the frames the native area runs (it calls the frame-start routine) count nothing.
    for (const auto& line : lines_starting(run.log, "polygon check: ")) {
        EXPECT_TRUE(line.starts_with("polygon check: summary up to frame ") &&
                    line.ends_with(", 0 near-clipped polygons (not predicted)"))
            << line;
    }
    EXPECT_EQ(lines_starting(run.log, "extract check (QV_EXTRACT_CHECK): game frames 0..245, 0 observers failed").size(), 1u)
        << run.log;
    // One extraction at the first race frame; the final report at the first frame past the last.
    const auto reports = lines_starting(run.log, "extract: check of build ");
    ASSERT_EQ(reports.size(), 1u) << run.log;
    EXPECT_TRUE(reports[0].starts_with("extract: check of build 1 at game frame 246 (")) << reports[0];
    EXPECT_EQ(lines_starting(run.log, "  sky: 0 checks of the texture memory against the scene's picture, 0 differ").size(), 1u);
    std::ifstream grounded(folder / "grounded1.tsv");
    std::string header;
    std::getline(grounded, header);
    EXPECT_EQ(header, "static\trow\tcol\tmodel\tname\tclass\tgrounded\ttrack\tmedian_gap\tbase_points\tsupported_any\t"
                      "supported\tcenter_x\tcenter_y\tcenter_z\tradius");
    EXPECT_TRUE(std::filesystem::exists(folder / "extract_check.txt"));
}

TEST(PolyChecksGame, SwitchesThatAreNotNumbersLeaveTheCheckOff) {
    GameRunConfig config;
    config.log_level = 2;
    config.host_environment = {"QV_POLY_CHECK=-5"};
    const auto run = run_in_child(config);
    ASSERT_EQ(run.exit_code, static_cast<int>(kStatusOk)) << run.output << run.log;
    EXPECT_EQ(lines_starting(run.log, "polygon check").size(), 0u) << run.log;
    EXPECT_EQ(lines_starting(run.log, "extract check").size(), 0u) << run.log;
}

}  // namespace
}  // namespace qv::game
