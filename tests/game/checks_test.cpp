// The engine-comparison checks on the synthetic game: with both switched on the game starts,
// runs to its end unchanged and each check announces its window; the near check's observers
// that find no routine at their sites are counted, not fatal. A bad transforms switch stops the
// game's start with its message. The transforms check's replica against the part the polygon
// area draws through the engine's per-part transform, and its rows when the run ends before the
// game's exit.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fmt/format.h>

#include "harness.hpp"
#include "testing.hpp"

namespace qv::game {
namespace {

// The statistics line of the polygon area's part, agreeing and with one matrix word off.
const std::string kAgreeing =
    "  world                parts     1 verts      4 visible      4 on screen      4 | replica diffs: matrix 0 view 0 packed 0 | "
    "float view: max 1.01 rms 0.57 units, rel 3.48e-4 | on screen (grid px): all max 0.458 rms 0.278, in cell 100.00%, "
    "transform max 0.081, engine rounding max 0.412; glide max x 0.458 y 0.180 | off screen max 0.00 | behind diffs 0 "
    "(|z| <= 0.00), projection overflows 0 | anim 0 billboard 0 overflow 0 | by eye distance <1000 / <4000 / <16000 / more: "
    "vertices [0, 4, 0, 0], view max 0.00/1.01/0.00/0.00, rotations 0.00/0.35/0.00/0.00, truncations 0.00/1.12/0.00/0.00, "
    "grid 0.00/0.46/0.00/0.00";
const std::string kPerturbed =
    "  world                parts     1 verts      4 visible      4 on screen      4 | replica diffs: matrix 1 view 0 packed 0 | "
    "float view: max 1.01 rms 0.57 units, rel 3.48e-4 | on screen (grid px): all max 0.458 rms 0.278, in cell 100.00%, "
    "transform max 0.081, engine rounding max 0.412; glide max x 0.458 y 0.180 | off screen max 0.00 | behind diffs 0 "
    "(|z| <= 0.00), projection overflows 0 | anim 0 billboard 0 overflow 0 | by eye distance <1000 / <4000 / <16000 / more: "
    "vertices [0, 4, 0, 0], view max 0.00/1.01/0.00/0.00, rotations 0.00/0.35/0.00/0.00, truncations 0.00/1.12/0.00/0.00, "
    "grid 0.00/0.46/0.00/0.00";

// The game frame of the polygon area's first part (POLYGONS=1): the Glide area's swaps, the frame
// loop's, the pictures', the rumble area's and the native renderer's come before it.
constexpr uint64_t kPolygonFrame = kGlideFrames + kFrameLoopFrames + kPictureFrames + kRumbleFrames + kNativeFrames;

TEST(ChecksGame, TransformsAndNearChecksLeaveTheGameAsItIs) {
    testing::TempDir dir;
    const auto csv = dir / "transforms.csv";
    ASSERT_EQ(setenv("QV_TRANSFORMS_CHECK", ("1, 3," + csv.string()).c_str(), 1), 0);
    ASSERT_EQ(setenv("QV_NEAR_CHECK", ("1,3," + (dir / "near").string() + ",2").c_str(), 1), 0);
    GameRunConfig config;
    config.log_level = 2;  // INFO
    const auto run = run_in_process(config);
    unsetenv("QV_TRANSFORMS_CHECK");
    unsetenv("QV_NEAR_CHECK");
    ASSERT_EQ(run.status, std::optional<uint32_t>(kStatusOk)) << run.error << run.log;
    EXPECT_EQ(lines_starting(run.log, "transforms check: frames 1..=3").size(), 1u) << run.log;
    const auto near = lines_starting(run.log, "near check (QV_NEAR_CHECK): game frames 1..3, dumps [2], ");
    ASSERT_EQ(near.size(), 1u) << run.log;
    EXPECT_TRUE(near[0].ends_with(" observers failed")) << near[0];
    EXPECT_TRUE(std::filesystem::is_directory(dir / "near"));
    // The report file holds its header at least (written at installation, flushed at the exit).
    const auto bytes = testing::read_file(csv);
    EXPECT_TRUE(std::string(bytes.begin(), bytes.end()).starts_with("frame,view,kind,scene,model,part,part_name,vertex,"));
}

TEST(ChecksGame, BadTransformsSwitchStopsTheStart) {
    ASSERT_EQ(setenv("QV_TRANSFORMS_CHECK", " ,5", 1), 0);
    GameRunConfig config;
    const auto run = run_in_process(config);
    unsetenv("QV_TRANSFORMS_CHECK");
    EXPECT_NE(run.status, std::optional<uint32_t>(kStatusOk));
    EXPECT_NE((run.error + run.log).find("QV_TRANSFORMS_CHECK=FIRST[,LAST[,CSV]]"), std::string::npos) << run.error << run.log;
}

// The polygon area's part drawn through the engine's per-part transform (three game frames):
// the check's replica agrees with the matrix, view vertices and screen words the game computed
// with its own arithmetic; with the translation x of the engine's matrix one unit off in the
// second frame that frame's report counts exactly that word and names it.
std::string part_run(bool perturb) {
    EXPECT_EQ(setenv("QV_TRANSFORMS_CHECK", "1,1000000", 1), 0);
    GameRunConfig config;
    config.log_level = 3;  // DEBUG
    config.extra_environment = {"POLYGONS=1"};
    if (perturb) config.extra_environment.push_back("POLYGONS_PERTURB=1");
    const auto run = run_in_process(config);
    unsetenv("QV_TRANSFORMS_CHECK");
    EXPECT_EQ(run.status, std::optional<uint32_t>(kStatusOk)) << run.error << run.log;
    return run.log;
}

TEST(ChecksGame, TransformsCheckAgreesWithTheEnginesPart) {
    const auto log = part_run(false);
    const auto lines = lines_starting(log, "  world ");
    ASSERT_EQ(lines.size(), 3u) << log;
    for (const auto& line : lines) EXPECT_EQ(line, kAgreeing);
    EXPECT_EQ(lines_starting(log, "transforms check: replica differs").size(), 0u);
    EXPECT_EQ(lines_starting(log, "transforms check: world  model ").size(), 1u) << log;
}

TEST(ChecksGame, TransformsCheckCountsOnePerturbedMatrixWord) {
    const auto log = part_run(true);
    const auto lines = lines_starting(log, "  world ");
    ASSERT_EQ(lines.size(), 3u) << log;
    EXPECT_EQ(lines[0], kAgreeing);
    EXPECT_EQ(lines[1], kPerturbed);
    EXPECT_EQ(lines[2], kAgreeing);
    const auto differs = lines_starting(log, "transforms check: replica differs");
    ASSERT_EQ(differs.size(), 1u) << log;
    EXPECT_TRUE(differs[0].starts_with(
        "transforms check: replica differs for world  part 0 'polypart': "
        "engine [13510, 6146, 6918, -6921, 14841, 326, -6150, -3196, 14841, -937, -122, -2832] "
        "replica [13510, 6146, 6918, -6921, 14841, 326, -6150, -3196, 14841, -938, -122, -2832] (model 0x"))
        << differs[0];
    EXPECT_TRUE(differs[0].ends_with(", anim -1/-1)")) << differs[0];
}

// A run that ends before the game's exit through DOS (here as at the run-time limit, after the
// buffer swap that ends the polygon area's first frame; the window closed ends the same way):
// the transforms check's rows of that frame, still in the report file's buffer, are written.
TEST(ChecksGame, RowsOfARunThatEndsBeforeTheGamesExitAreWritten) {
    testing::TempDir dir;
    const auto csv = dir / "transforms.csv";
    GameRunConfig config;
    config.log_level = 2;
    config.extra_environment = {"POLYGONS=1"};
    config.host_environment = {fmt::format("QV_TRANSFORMS_CHECK={},1000000,{}", kPolygonFrame, csv.string())};
    config.stop_at_frame = kPolygonFrame + 1;
    const auto run = run_in_child(config);
    ASSERT_EQ(run.exit_code, 0) << run.output << run.log;
    EXPECT_EQ(lines_starting(run.log, "run time limit reached").size(), 1u) << run.log;
    EXPECT_EQ(lines_starting(run.log, fmt::format("transforms check frame {} main", kPolygonFrame)).size(), 1u) << run.log;
    const auto bytes = testing::read_file(csv);
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_TRUE(text.starts_with("frame,view,kind,scene,model,part,part_name,vertex,")) << text;
    size_t rows = 0;
    for (size_t at = text.find(fmt::format("\n{},main,world,", kPolygonFrame)); at != std::string::npos;
         at = text.find(fmt::format("\n{},main,world,", kPolygonFrame), at + 1)) {
        ++rows;
    }
    EXPECT_EQ(rows, 4u) << text;  // the part's four vertices
}

}  // namespace
}  // namespace qv::game
