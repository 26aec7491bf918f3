// The polygon check and the extraction check switched on for the synthetic game: both install
// their observers, the extraction check extracts the game's world and writes its files, and the
// game runs to its end unchanged. The polygon check's prediction of the polygon area's flat quads.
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

// The polygon area's flat quad (two triangles per frame, three frames), sky quad and ground quad:
// every corner the game hands to Glide is where, in the colour and with the texture coordinates
// the check predicts, in the predicted Glide state; with the red of one flat corner and the s of
// one sky corner one off in the second frame the summary counts exactly those.
// (The clip bounds inside the game's 2D clip test are zero in the synthetic game, so every
// polygon counts as going through the 2D clipper; flat polygons are matched by position.)
std::string flat_run(bool perturb) {
    GameRunConfig config;
    config.log_level = 2;
    config.host_environment = {"QV_POLY_CHECK=+1"};
    config.extra_environment = {"POLYGONS=1"};
    if (perturb) config.extra_environment.push_back("POLYGONS_PERTURB=1");
    const auto run = run_in_child(config);
    EXPECT_EQ(run.exit_code, static_cast<int>(kStatusOk)) << run.output << run.log;
    return run.log;
}

// The summary's first line for the flat polygons after `frames` frames of the area.
std::string flat_line(int frames, int colour_mismatches) {
    return fmt::format("  mode 2: {0} polygons ({0} through the 2D clipper), {1} triangles (0 unpredicted), {2} vertices "
                       "checked in fan order (0 out of order); 2D-clipped polygons: 0 vertices found by position (0 "
                       "differing), 0 new; s/t mismatches 0 (max |err| 0.00), 1/w mismatches 0, colour mismatches {3}, "
                       "state mismatches []; reflection uv 0 checked, 0 bad (offsets bad 0); tinted 0",
                       frames, 2 * frames, 6 * frames, colour_mismatches);
}

// The area's last frame is summarised by no later observer: two summaries count its polygons.
TEST(PolyChecksGame, FlatSkyAndGroundQuadsAreDrawnAsPredicted) {
    const auto log = flat_run(false);
    const auto lines = lines_starting(log, "  mode 2: ");
    ASSERT_EQ(lines.size(), 2u) << log;
    EXPECT_EQ(lines[0], flat_line(1, 0));
    EXPECT_EQ(lines[1], flat_line(2, 0));
    EXPECT_EQ(lines_starting(log, "    vertex list closed 2 / not 0; normal zero 0, along (v1-v0)x(v2-v0) 0, opposite 0, "
                                  "other 2; +20h = largest vertex distance 2 (within 1: 0, other 0); set-up winding "
                                  "[< -20: 0, -20..-1: 0, 0: 0, > 0: 2]")
                  .size(),
              1u);
    EXPECT_EQ(lines_starting(log, "    first mismatch: ").size(), 0u);
    EXPECT_EQ(lines_starting(log, "  sky (mode 8): 1 quads, 0 mismatches; ground quads 1, 0 mismatches").size(), 1u);
    EXPECT_EQ(lines_starting(log, "  sky (mode 8): 2 quads, 0 mismatches; ground quads 2, 0 mismatches").size(), 1u);
}

TEST(PolyChecksGame, OnePerturbedColourAndSkyCornerAreCounted) {
    const auto log = flat_run(true);
    const auto lines = lines_starting(log, "  mode 2: ");
    ASSERT_EQ(lines.size(), 2u) << log;
    EXPECT_EQ(lines[0], flat_line(1, 0));
    EXPECT_EQ(lines[1], flat_line(2, 1));
    const auto first = lines_starting(log, "    first mismatch: ");
    ASSERT_EQ(first.size(), 1u) << log;
    EXPECT_TRUE(first[0].starts_with("    first mismatch: frame ")) << first[0];
    EXPECT_TRUE(first[0].ends_with(" type 0x20 texture 0x0: rgb (121, 124, 120) predicted [120.0, 124.0, 120.0]"))
        << first[0];
    EXPECT_EQ(lines_starting(log, "  sky (mode 8): 1 quads, 0 mismatches; ground quads 1, 0 mismatches").size(), 1u);
    const auto sky = lines_starting(log, "  sky (mode 8): 2 quads, 1 mismatches; ground quads 2, 0 mismatches; first: frame ");
    ASSERT_EQ(sky.size(), 1u) << log;
    EXPECT_TRUE(sky[0].ends_with(": vertex 1 (639, 0, s 383.75, t 114) predicted (639, 0, s 382.75, t 114)")) << sky[0];
}

}  // namespace
}  // namespace qv::game
