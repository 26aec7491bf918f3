// The game patches on the synthetic game, deterministic and in this process: the patched code and
// data, the far plane at 300 % and its frustum, unlock all content across a save, a won
// championship and a second profile's load, and the autopilot (checks 112-119); then the race
// conditions: the race set-up
// hook forces the high detail level and checks both asset sets' archives (data/GFX); the first
// frame prepares live switching through the game's loading routines; the game asks for night
// and then for its own day through a clear colour that the backend below turns into the
// conditions setting, and checks each switch in its memory; a second race whose preparation fails
// at the second car's model finds its memory as it was (the game's checks 250-254).
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "backend/render_backend.hpp"
#include "autopilot.hpp"
#include "conditions.hpp"
#include "guest/machine.hpp"
#include "harness.hpp"
#include "unlock.hpp"

namespace qv::game {
namespace {

// The clear colours with which the game asks for an option (patches.c): the conditions setting,
// the autopilot and unlock all content.
class RequestBackend final : public glide::NullBackend {
public:
    void clear(const glide::DrawCall&, uint32_t color, uint32_t, uint32_t) override {
        const auto value = static_cast<uint8_t>(color & 0xFF);
        switch (color & 0xFFFF0000u) {
            case 0x5E770000: conditions::set_setting(value); break;
            case 0x5E780000: autopilot::set_enabled(value != 0); break;
            case 0x5E790000: unlock::set_enabled(value != 0); break;
            case 0x5E7A0000:
                if (auto* machine = runtime::machine_or_null()) {
                    rebuilds.push_back(machine->race_scene_rebuild);
                    machine->race_scene_rebuild = false;
                }
                break;
        }
    }
    std::vector<bool> rebuilds;  // the native race scene's rebuild flag at each query
};

size_t count(const std::string& log, const std::string& text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
}

class GamePatches : public ::testing::TestWithParam<Source> {};

TEST_P(GamePatches, PatchedCodeUnlockAutopilotAndLiveSwitching) {
    conditions::reset();
    conditions::set_setting(0);
    GameRunConfig config;
    config.source = GetParam();
    config.extra_environment = {"PATCHES=1"};
    auto backend = std::make_shared<RequestBackend>();
    config.backend = backend;
    config.draw_distance_percent = 300;
    const auto run = run_in_process(config);
    conditions::set_setting(0);
    ASSERT_EQ(run.status, kStatusOk) << run.error << run.log;
    const auto& log = run.log;
    // Every patch found the game's code as expected.
    for (const char* area : {"widescreen:", "draw distance:", "detail levels:", "unlock:", "game detail level:"})
        EXPECT_EQ(log.find(std::string("WARN  ") + area), std::string::npos) << area << "\n" << log;
    EXPECT_EQ(count(log, "INFO  detail levels: highest available for every object\n"), 1u) << log;
    // set_view is traced once per caller (the frame loop's and this area's).
    std::set<std::string> callers;
    size_t traced = 0;
    for (size_t at = log.find("DEBUG set_view("); at != std::string::npos; at = log.find("DEBUG set_view(", at + 1)) {
        const size_t from = log.find(" called from ", at);
        callers.insert(log.substr(from, log.find(';', from) - from));
        ++traced;
    }
    EXPECT_GE(traced, 2u) << log;
    EXPECT_EQ(callers.size(), traced) << log;
    EXPECT_EQ(count(log, "INFO  draw distance: far plane 40000 -> 120000 (300%)\n"), 3u) << log;
    // Only the far plane set from the race set-up (returning to 0x37CE4) asks for a new scene.
    EXPECT_EQ(backend->rebuilds, (std::vector<bool>{false, false, true}));
    EXPECT_EQ(count(log, "INFO  autopilot: on (car 0)\n"), 1u) << log;
    EXPECT_EQ(count(log, "INFO  autopilot: off\n"), 1u) << log;
    EXPECT_EQ(count(log, "INFO  game detail level: menu 0, race 0: forced to 2 (high)\n"), 1u) << log;
    EXPECT_EQ(count(log, "INFO  race condition: the other night assets loaded in "), 1u) << log;
    EXPECT_EQ(count(log, "ms (live switching ready; 5 of the 32 set slots in use)\n"), 1u) << log;
    EXPECT_EQ(count(log, "INFO  race condition: switched to night live\n"), 1u) << log;
    EXPECT_EQ(count(log, "INFO  race condition: switched to day live\n"), 1u) << log;
    EXPECT_EQ(count(log, "WARN  race condition: live switching unavailable this race: car 1: model auto2 not loaded\n"),
              1u)
        << log;
    EXPECT_LT(log.find("switched to night live"), log.find("switched to day live"));
    EXPECT_LT(log.find("switched to day live"), log.find("live switching unavailable"));
    EXPECT_EQ(count(log, "race condition: switched to"), 2u) << log;
}

INSTANTIATE_TEST_SUITE_P(Sources, GamePatches, ::testing::Values(Source::Folder, Source::Disc),
                         [](const auto& info) { return info.param == Source::Folder ? "Folder" : "Disc"; });

}  // namespace
}  // namespace qv::game
