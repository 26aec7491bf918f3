// Visibility edits in a race of the synthetic game: an edits file named by the race's identity,
// in the data folder's "visibility" folder, replaces the list of the views' camera cell, the
// per-view edit line (QV_VISEDIT_LOG) tells where the camera and the player's car are, and the
// visibility log (QV_NATIVE_VIS_LOG) tells what the edited list draws.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "harness.hpp"
#include "native_runtime.hpp"
#include "recording_native.hpp"
#include "testing.hpp"
#include "visedit.hpp"
#include "vismap.hpp"

namespace qv::game {
namespace {

// native.c: six statics, cells (0, 0) and (0, 1) with their lists; the views' eye lies in
// camera cell (128, 128), which has no list within 8 cells.
constexpr size_t kStatics = 6;
constexpr size_t kRaceFrames = 12;

std::string race_identity() {
    std::vector<std::vector<uint32_t>> lists(65536);
    lists[0] = {0x00000000, 0x00000001};
    lists[1] = {0x00000001, 0x00000000, 0x00010005};
    return visedit::fnv1a64(lists, kStatics);
}

TEST(VisEditRace, AnEditsFileReplacesTheCameraCellsListAndTheEditLineFollowsTheViews) {
    testing::TempDir data;
    const auto identity = race_identity();
    std::filesystem::create_directories(data / "visibility");
    // Camera cell (128, 128) draws the statics' cells without cell (0, 0).
    testing::write_file(data / "visibility" / (identity + ".vis"),
                        "# the synthetic race\ntrack " + identity + "\ncam 128 128 -0,0\n");
    visedit::set_edits_dir(data.path());
    ::setenv("QV_VISEDIT_LOG", "1", 1);
    ::setenv("QV_NATIVE_VIS_LOG", "1", 1);

    auto glide = std::make_shared<glide::BackendRecord>();
    auto record = std::make_shared<native::NativeRecord>();
    frame::set_native_renderer(true);
    GameRunConfig config;
    config.log_level = 2;  // INFO
    config.backend = std::make_shared<native::RecordingNativeBackend>(glide, record);
    const auto run = run_in_process(config, data.path());
    frame::set_native_renderer(false);
    visedit::set_edits_dir(std::nullopt);
    ASSERT_EQ(run.status, std::optional<uint32_t>(kStatusOk)) << run.error << run.log;

    // The first race (other lists) has no file; the second loads it.
    const auto summaries = lines_starting(run.log, "visibility edits: track ");
    ASSERT_EQ(summaries.size(), 2u) << run.log;
    EXPECT_EQ(summaries[0].find(" (loaded "), std::string::npos);
    EXPECT_NE(summaries[1].find("visibility edits: track " + identity + " ("), std::string::npos) << summaries[1];
    EXPECT_NE(summaries[1].find("1 camera cells edited (loaded "), std::string::npos) << summaries[1];
    EXPECT_TRUE(lines_starting(run.log, "visibility edits: " + (data / "visibility").string()).empty()) << run.log;

    // The edited list holds cell (0, 1) only: its statics fade in, those of cell (0, 0) (the
    // game's own list) are never drawn; no GPU test runs on the edited path.
    std::vector<const native::FrameData*> main;
    for (const auto& f : record->frames) {
        if ((f.stamp & 3) == 0) main.push_back(&f);
    }
    ASSERT_EQ(main.size(), kRaceFrames) << run.log;
    for (const auto* f : main) {
        ASSERT_EQ(f->static_fades.size(), kStatics);
        for (size_t s = 0; s < 3; ++s) EXPECT_EQ(f->static_fades[s], 0) << s;
        EXPECT_TRUE(f->static_backing.empty());
    }
    for (size_t s = 3; s < kStatics; ++s) EXPECT_GT(main.back()->static_fades[s], 0) << s;

    // One edit line per race view (the main view and, from the second frame, the mirror): the
    // eye, its cell, the car at the camera (no car record, no followed instance), the statics
    // drawn.
    const auto lines = lines_starting(run.log, "visedit: frame ");
    ASSERT_EQ(lines.size(), kRaceFrames + kRaceFrames - 1) << run.log;
    EXPECT_NE(lines[0].find(" camera [700, 150, 4128] forward [0.000, -1.000] cell (128, 128) car [700, 150, 4000] "
                            "forward [0.000, -1.000] (position camera, heading camera) drawn "),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find(" blink false highlight none"), std::string::npos) << lines[0];
    EXPECT_NE(lines.back().find(" drawn 3 blink false"), std::string::npos) << lines.back();

    // The visibility log on the edited path: slot 0's camera cell, once, with the cells of its
    // edited list that hold statics (no road extension: the file sets none); then one line per
    // race view that is not in-between, the backing path's line no more.
    const auto cells = lines_starting(run.log, "native vis edit cell: ");
    ASSERT_EQ(cells.size(), 1u) << run.log;
    EXPECT_NE(cells[0].find(" cell (128, 128) list [0,1] road extension []"), std::string::npos) << cells[0];
    const auto edits = lines_starting(run.log, "native vis edit: ");
    ASSERT_EQ(edits.size(), kRaceFrames + kRaceFrames - 1) << run.log;
    EXPECT_NE(edits[0].find(" slot 0 cell (128, 128) list true targets 3 "), std::string::npos) << edits[0];
    EXPECT_NE(edits[0].find(" same_as_designers false own_list true"), std::string::npos) << edits[0];
    EXPECT_NE(edits.back().find(" drawn 3 "), std::string::npos) << edits.back();
    const auto after_load = run.log.substr(run.log.find("1 camera cells edited (loaded "));
    EXPECT_TRUE(lines_starting(after_load, "native vis: ").empty()) << after_load;
}

}  // namespace
}  // namespace qv::game
