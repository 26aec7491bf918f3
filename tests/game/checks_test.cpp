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

// The near check's summary (near_summary.tsv) of the game's main draw list built in two frames
// (NEARLIST=1): one part on the plain path in the first, two in the second. The first frame's row
// is written when the second frame's list comes; the second's, which no later list ends (the
// window reaches past the game's last frame), when the run exits.
TEST(ChecksGame, NearCheckWritesTheLastFramesRowWhenTheRunExits) {
    testing::TempDir dir;
    ASSERT_EQ(setenv("QV_NEAR_CHECK", ("1,1000000," + (dir / "near").string()).c_str(), 1), 0);
    GameRunConfig config;
    config.log_level = 2;
    config.extra_environment = {"NEARLIST=1"};
    const auto run = run_in_process(config);
    unsetenv("QV_NEAR_CHECK");
    ASSERT_EQ(run.status, std::optional<uint32_t>(kStatusOk)) << run.error << run.log;
    // The game's buffer swaps: the area's two frames are the last, numbered by the swaps before
    // them.
    const auto glide = lines_starting(run.log, "  glide: ");
    ASSERT_EQ(glide.size(), 1u) << run.log;
    const uint64_t swaps = std::stoull(glide[0].substr(9));

    const auto bytes = testing::read_file(dir / "near" / "near_summary.tsv");
    const std::string text(bytes.begin(), bytes.end());
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "a row without its line feed: " << text;
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_EQ(lines.size(), 3u) << text;
    EXPECT_EQ(lines[0],
              "frame\tparts_plain\tparts_near\tparts_far\tkept\tclipped\tclip_rejected\tback\tside\tbehind\tnative_area\t"
              "game_area\toverlap\tnative_only_kept\tnative_only_clipped\tnative_only_rejected\tnative_only_back\t"
              "native_only_side\tnative_only_behind\tgame_only_kept\tgame_only_clipped\tgame_only_rejected\tgame_only_back\t"
              "game_only_side\tgame_only_behind\toverflow_x\twrap_y\tmispredicted\toverflow_polys\toverflow_game_only\t"
              "cull_z_mean\tcull_z_min\tcull_z_max\tcull_xy_max\tbehind_eye\tbehind_eye_area");
    EXPECT_EQ(lines[0].size() + 1, 461u);
    // frame, the parts by path (plain, near, far), then nothing counted: no near part.
    const auto row = [](uint64_t frame, int plain) {
        std::string r = fmt::format("{}\t{}", frame, plain);
        for (int k = 0; k < 28; ++k) r += "\t0";
        return r + "\t0.00\t0.00\t0.00\t0.00\t0\t0";
    };
    EXPECT_EQ(lines[1], row(swaps - 2, 1));
    EXPECT_EQ(lines[2], row(swaps - 1, 2));
}

}  // namespace
}  // namespace qv::game
