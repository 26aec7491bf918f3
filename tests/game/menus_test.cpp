// The menus' 3D scenes in a run of the synthetic game (menus.c, asked for with MENUS=): the menu
// objects' scene is built once and reused, the objects' view is drawn natively, and with
// in-between frames on and QV_INTERP_STEPS=3 every menu swap after the first two presents three
// frames: the captured Glide frame replayed with the native view drawn from the camera between
// the last two menu frames. With QV_MENU_PROBE the menu code is described in the log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "harness.hpp"
#include "native_runtime.hpp"
#include "recording_native.hpp"

namespace qv::game {
namespace {

// game.h (menus.c, native.c)
constexpr float kMenuMarker = 2440;
constexpr size_t kMenuFrames = 4;
constexpr size_t kRaceViews = 12 + 11;

// The Glide events from the first menu marker on: a and b for the markers, C a clear, D a depth
// clear, E a present.
std::string menu_events(const glide::BackendRecord& record) {
    std::string out;
    for (const auto& e : record.events) {
        using Kind = glide::BackendEvent::Kind;
        if (e.kind == Kind::Triangles) {
            for (size_t i = 0; i < e.vertices.size(); i += 3) {
                if (e.vertices[i].r == kMenuMarker) out += 'a';
                if (e.vertices[i].r == kMenuMarker + 1) out += 'b';
            }
        } else if (!out.empty() && e.kind == Kind::Clear) {
            out += e.a == 0 && e.b == 255 && e.c == 0 ? 'C' : 'c';
        } else if (!out.empty() && e.kind == Kind::ClearDepth) {
            out += 'D';
        } else if (!out.empty() && e.kind == Kind::EndFrame) {
            out += 'E';
        }
    }
    return out;
}

TEST(MenusGame, InterpStepsPresentEveryMenuSwapThreeTimesThroughTheReplay) {
    ::setenv("QV_INTERP_STEPS", "3", 1);
    auto glide = std::make_shared<glide::BackendRecord>();
    auto record = std::make_shared<native::NativeRecord>();
    frame::set_native_renderer(true);
    GameRunConfig config;
    config.log_level = 3;  // DEBUG
    config.interpolate = true;
    config.extra_environment = {"MENUS=objects"};
    config.backend = std::make_shared<native::RecordingNativeBackend>(glide, record);
    const auto run = run_in_process(config);
    frame::set_native_renderer(false);
    ASSERT_EQ(run.status, std::optional<uint32_t>(kStatusOk)) << run.error << run.log;

    // The scene is built at the first menu frame and reused by the others.
    EXPECT_EQ(lines_starting(run.log, "native menus: scene for game frame ").size(), 1u) << run.log;
    EXPECT_TRUE(lines_starting(run.log, "native renderer: the menus' 3D scenes stay").empty());

    // Frame 1: not recorded (no scene at its start); frame 2: recorded, nothing to interpolate
    // from; frames 3 and 4: three replays each (clear, depth clear, the frame, a present).
    const std::string replay = "CDabE";
    EXPECT_EQ(menu_events(*glide), "abE" "abE" "ab" + replay + replay + replay + "ab" + replay + replay + replay);

    // The native views: each game frame's, then the three replays of frames 3 and 4, the last at
    // t = 1 seeing what the game's view saw.
    ASSERT_EQ(record->frames.size(), kRaceViews + kMenuFrames + 6) << run.log;
    const auto eye = [&](size_t i) { return record->frames[kRaceViews + i].views.at(0).eye; };
    // game views 0 1 2, replays of frame 2 (3 4 5), game view 3 (6), its replays (7 8 9).
    const size_t game2 = 2, game3 = 6;
    EXPECT_EQ(eye(5), eye(game2));
    EXPECT_EQ(record->frames[kRaceViews + 5].views[0].rotation, record->frames[kRaceViews + game2].views[0].rotation);
    EXPECT_EQ(eye(9), eye(game3));
    for (size_t i : {3u, 4u}) EXPECT_GT(eye(i)[2], eye(game2)[2]) << i;
    EXPECT_GT(eye(3)[2], eye(4)[2]);
    for (size_t i : {7u, 8u}) {
        EXPECT_LT(eye(i)[2], eye(game2)[2]) << i;
        EXPECT_GT(eye(i)[2], eye(game3)[2]) << i;
    }
}

// QV_MENU_PROBE: the two probe hooks go in beside the menu hooks, and the menu hooks describe
// their caller once (the same caller every frame) and the draw list once (it does not change
// within 50 game frames); every swap says whether the menus present it.
TEST(MenusGame, MenuProbeDescribesTheMenuCodeOnce) {
    ::setenv("QV_MENU_PROBE", "", 1);
    auto glide = std::make_shared<glide::BackendRecord>();
    auto record = std::make_shared<native::NativeRecord>();
    frame::set_native_renderer(true);
    GameRunConfig config;
    config.log_level = 2;  // INFO
    config.extra_environment = {"MENUS=objects"};
    config.backend = std::make_shared<native::RecordingNativeBackend>(glide, record);
    const auto run = run_in_process(config);
    frame::set_native_renderer(false);
    ASSERT_EQ(run.status, std::optional<uint32_t>(kStatusOk)) << run.error << run.log;
    EXPECT_TRUE(lines_starting(run.log, "native renderer: the menus' 3D scenes stay").empty()) << run.log;

    const auto calls = lines_starting(run.log, "menu probe calls frame ");
    size_t objects = 0, world = 0;
    for (const auto& line : calls) {
        objects += line.find(": 78d10 from 0x") != std::string::npos;
        world += line.find(": 349b8 from 0x") != std::string::npos;
    }
    EXPECT_EQ(objects, 1u) << run.log;
    EXPECT_GE(world, 1u) << run.log;  // the world drawing routine of the race frames
    const auto frames = lines_starting(run.log, "menu probe frame ");
    ASSERT_EQ(frames.size(), 1u) << run.log;
    EXPECT_NE(frames[0].find(" (0 entries); camera 0x"), std::string::npos) << frames[0];
    EXPECT_EQ(lines_starting(run.log, "menu probe   scene table ").size(), 1u) << run.log;
    // Without in-between frames no swap is the menus'.
    const auto swaps = lines_starting(run.log, "menu probe swap at game frame ");
    EXPECT_GE(swaps.size(), kMenuFrames);
    for (const auto& line : swaps) EXPECT_NE(line.find(" due false"), std::string::npos) << line;
}

}  // namespace
}  // namespace qv::game
