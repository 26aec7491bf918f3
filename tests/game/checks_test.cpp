// The engine-comparison checks on the synthetic game: with both switched on the game starts,
// runs to its end unchanged and each check announces its window; the near check's observers
// that find no routine at their sites are counted, not fatal. A bad transforms switch stops the
// game's start with its message.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "harness.hpp"
#include "testing.hpp"

namespace qv::game {
namespace {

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

}  // namespace
}  // namespace qv::game
