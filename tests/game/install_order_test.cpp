// The game-build installer on the synthetic game: every hook, byte patch and segment site of
// the build goes in, in the installer's order, before the game's first instruction.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "harness.hpp"
#include "testing.hpp"

namespace qv::game {
namespace {

// The installation lines of the log in order, each with the number of times it stands in a row:
// "hook NAME" for each hook and patch, and the segment lines.
std::vector<std::pair<std::string, int>> installation_steps(const std::string& log) {
    const std::regex line(R"((?:TRACE hook (.+) installed at 0x[0-9a-f]+ \(link 0x[0-9a-f]+\)|INFO  (segment emulation: .+|segment translation: \d+ protected code bytes|host hazards: .+))\n)");
    std::vector<std::pair<std::string, int>> steps;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
        const std::string step = (*it)[1].matched ? "hook " + (*it)[1].str() : (*it)[2].str();
        if (!steps.empty() && steps.back().first == step) {
            ++steps.back().second;
        } else {
            steps.emplace_back(step, 1);
        }
    }
    return steps;
}

using Steps = std::vector<std::pair<std::string, int>>;

// The installer's steps of a deterministic run, in order. With `diagnostics` every diagnostic
// is switched on and each one's hooks go in at its own place; with `observers` QV_OBSERVE and
// QV_OBSERVE_HMI are set.
Steps expected_steps(bool diagnostics, bool observers) {
    Steps steps = {
        {"hook cstart: DOS/4GW environment setup", 1},
        {"hook glide import", 130},
        {"hook sosTIMERInitSystem", 1},
        {"hook sosTIMERUnInitSystem", 1},
        {"hook sosTIMERRegisterEvent", 1},
        {"hook sosTIMERAlterEventRate", 1},
        {"hook sosTIMERRemoveEvent", 1},
        {"hook sosTIMERGetEventRate", 1},
        {"hook sosDIGIInitSystem", 1},
        {"hook sosDIGIUnInitSystem", 1},
        {"hook sosDIGIUnInitDriver", 1},
        {"hook sosDetectInitSystem", 1},
        {"hook sosDetectGetSettings", 1},
        {"hook sosDetectUnInitSystem", 1},
        {"hook detection da2bf", 1},
        {"hook detection da4fc", 1},
        {"hook detection da70d", 1},
        {"hook detection da145", 1},
        {"hook detection da88d", 1},
        {"hook sosDIGIInitDriver", 1},
        {"hook sosDIGISetMasterVolume", 1},
        {"hook sosDIGIStartSample", 1},
        {"hook sosDIGIStopSample", 1},
        {"hook sosDIGISampleDone", 1},
        {"hook sosDIGIGetSampleID", 1},
        {"hook sosDIGISetSampleVolume", 1},
        {"hook sosDIGIGetSampleVolume", 1},
        {"hook sosDIGISetPanLocation", 1},
        {"hook sosDIGIGetPanLocation", 1},
        {"hook sosDIGISetSampleRate", 1},
        {"hook sosDIGIGetSampleRate", 1},
        {"hook widescreen set_view", 1},
        {"hook object kinds", 1},
        {"hook model part ids", 1},
        {"hook flat polygon depth (indexed)", 1},
        {"hook flat polygon depth (screen)", 1},
        {"hook sub-pixel vertices", 1},
    };
    const auto add = [&](std::initializer_list<std::pair<std::string, int>> more) { steps.insert(steps.end(), more); };
    // The transforms check after the sub-pixel step; the load trace after the detail level.
    if (diagnostics) add({{"hook transforms check", 1}});
    add({{"hook game detail level (forced high), race condition", 1}});
    if (diagnostics) {
        add({{"hook load trace 202d8 set archive", 1},
             {"hook load trace 53fda load set", 1},
             {"hook load trace 20aa0 scene entry", 1},
             {"hook load trace 20320 load model", 1},
             {"hook load trace 54e99 fog colour", 1}});
    }
    add({{"hook visibility lists", 1},
         {"hook 2D pictures: resize", 1},
         {"hook 2D pictures: background loaded", 1},
         {"hook 2D pictures: mirror frame loaded", 1},
         {"hook 2D pictures: sprite blit", 1},
         {"hook 2D pictures: picture blit", 1},
         {"hook 2D pictures: run-length blit", 1}});
    // The world export's verification and the polygon check after the 2D pictures.
    if (diagnostics) {
        add({{"hook world dump (verification)", 1},
             {"hook polygon check: set-up", 7},
             {"hook polygon check: flat set-up", 1},
             {"hook polygon check: clipped set-up", 8},
             {"hook polygon check: triangle", 1},
             {"hook polygon check: sky", 1},
             {"hook polygon check: sky drawn", 1},
             {"hook polygon check: ground drawn", 1}});
    }
    add({{"hook draw distance", 1},
         {"hook progress save", 1},
         {"hook championship won", 1},
         {"hook progress loaded", 1},
         {"hook hud (interpolation)", 1},
         {"hook frame end (interpolation)", 1},
         {"hook frame start (interpolation)", 1},
         {"hook sky (native renderer)", 1},
         {"hook menu objects (native renderer)", 1},
         {"hook menu objects view (native renderer)", 1},
         {"hook menu world (native renderer)", 1},
         {"hook menu frame start (native renderer)", 1},
         {"hook scene instances (native renderer)", 1}});
    // The native renderer's set-up: the dynamics check with the native dynamics, then the
    // extraction check and the near check.
    if (diagnostics) {
        add({{"hook dynamics check: after transform", 1},
             {"hook extract check: after transform", 1},
             {"hook extract check: after part", 1},
             {"hook extract check: set-up", 7},
             {"hook extract check: flat set-up", 1},
             {"hook extract check: other polygons", 9},
             {"hook extract check: triangle", 1},
             {"hook near check: list built", 1},
             {"hook near check: near clipper", 3},
             {"hook near check: far clipper", 3}});
    }
    add({{"hook menu frame timer (pacing)", 1},
         {"hook race frame timer (pacing)", 1},
         {"hook tick wait (deterministic)", 1},
         {"hook joystick axis present", 1},
         {"hook joystick buttons", 1},
         {"hook joystick axis", 1}});
    if (observers) {
        add({{"hook observer", 1},
             // All 40, also the 20 digital-audio entry points replaced by then (observed before
             // the replacement runs).
             {"hook hmi observer", 40}});
    }
    add({{"segment emulation: 14 sites patched, 0 skipped", 1}, {"segment translation", 1}, {"host hazards", 1}});
    return steps;
}

// The installation steps of a run with the two counts that depend on the game's code (protected
// bytes, host hazards) left out; only their places count.
Steps normalised_steps(const std::string& log) {
    auto steps = installation_steps(log);
    EXPECT_GE(steps.size(), 2u);
    if (steps.size() < 2) return steps;
    EXPECT_EQ(steps.back().first.rfind("host hazards: ", 0), 0u) << steps.back().first;
    steps.back().first = "host hazards";
    EXPECT_EQ(steps[steps.size() - 2].first.rfind("segment translation: ", 0), 0u) << steps[steps.size() - 2].first;
    steps[steps.size() - 2].first = "segment translation";
    return steps;
}

TEST(InstallOrder, EverySiteOfTheBuildGoesInInTheInstallersOrder) {
    GameRunConfig config;
    config.log_level = 4;
    config.host_environment = {fmt::format("QV_OBSERVE={:x}", kProbeObservedLink), "QV_OBSERVE_HMI="};
    config.reserve_dos_memory = true;  // the 2D pictures' hooks need real DOS memory
    const auto run = run_in_child(config);
    ASSERT_EQ(run.exit_code, static_cast<int>(kStatusOk)) << run.output;
    EXPECT_EQ(normalised_steps(run.log), expected_steps(false, true)) << run.log;
}

// Every diagnostic switched on (the sampler hooks nothing): each one's hooks go in at its place,
// the transforms check and the world export's verification both on the engine's per-part
// transform, and the game runs to its end.
TEST(InstallOrder, EveryDiagnosticSwitchedOnTakesItsPlace) {
    testing::TempDir dir;
    GameRunConfig config;
    config.log_level = 4;
    config.host_environment = {
        fmt::format("QV_TRANSFORMS_CHECK=1,3,{}", (dir.path() / "transforms.csv").string()),
        "QV_TRACE_LOADS=1",
        fmt::format("QV_DUMP_WORLD={},1,2", (dir.path() / "world").string()),
        "QV_POLY_CHECK=100",
        "QV_DYN_CHECK=1,3",
        fmt::format("QV_EXTRACT_CHECK=1,3,{}", (dir.path() / "extract").string()),
        fmt::format("QV_NEAR_CHECK=1,3,{}", (dir.path() / "near").string()),
        fmt::format("QV_DUMP_TEXTURES={}", (dir.path() / "textures").string()),
    };
    config.reserve_dos_memory = true;
    const auto run = run_in_child(config);
    ASSERT_EQ(run.exit_code, static_cast<int>(kStatusOk)) << run.output << run.log;
    EXPECT_EQ(normalised_steps(run.log), expected_steps(true, false)) << run.log;
}

// QV_NO_JOYSTICK (present, even empty) leaves the game's joystick routines alone; with
// QV_OBSERVE_INPUT the game's input mapper is observed, after the tick wait.
TEST(InstallOrder, JoystickSwitches) {
    GameRunConfig config;
    config.log_level = 4;
    config.host_environment = {"QV_NO_JOYSTICK=", "QV_OBSERVE_INPUT=1"};
    const auto run = run_in_child(config);
    ASSERT_EQ(run.exit_code, static_cast<int>(kStatusOk)) << run.output;
    const auto steps = installation_steps(run.log);
    std::vector<std::string> names;
    for (const auto& [step, count] : steps) names.push_back(step);
    for (const auto& name : names) EXPECT_EQ(name.find("hook joystick"), std::string::npos) << name;
    const auto tick = std::ranges::find(names, "hook tick wait (deterministic)");
    ASSERT_NE(tick, names.end());
    ASSERT_NE(tick + 1, names.end());
    EXPECT_EQ(*(tick + 1), "hook input mapper");
}

// Outside deterministic mode the wait for the timer is the game's own: no hook goes there.
TEST(InstallOrder, NormalModeLeavesTheTimerWaitAlone) {
    GameRunConfig config;
    config.log_level = 4;
    config.deterministic = false;
    const auto run = run_in_child(config);
    ASSERT_EQ(run.exit_code, static_cast<int>(kStatusOk)) << run.output;
    const auto steps = installation_steps(run.log);
    for (const auto& [step, count] : steps) EXPECT_NE(step, "hook tick wait (deterministic)");
    ASSERT_GE(steps.size(), 3u);
    EXPECT_EQ(steps[steps.size() - 3].first, "segment emulation: 14 sites patched, 0 skipped");
}

}  // namespace
}  // namespace qv::game
