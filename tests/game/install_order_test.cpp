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

TEST(InstallOrder, EverySiteOfTheBuildGoesInInTheInstallersOrder) {
    GameRunConfig config;
    config.log_level = 4;
    config.host_environment = {fmt::format("QV_OBSERVE={:x}", kProbeObservedLink), "QV_OBSERVE_HMI="};
    config.reserve_dos_memory = true;  // the 2D pictures' hooks need real DOS memory
    const auto run = run_in_child(config);
    ASSERT_EQ(run.exit_code, static_cast<int>(kStatusOk)) << run.output;

    auto steps = installation_steps(run.log);
    ASSERT_FALSE(steps.empty()) << run.log;
    // The translation's count of protected bytes and the count of host hazards depend on the
    // game's code; only their places count.
    ASSERT_GE(steps.size(), 2u);
    ASSERT_EQ(steps.back().first.rfind("host hazards: ", 0), 0u) << steps.back().first;
    steps.back().first = "host hazards";
    ASSERT_EQ(steps[steps.size() - 2].first.rfind("segment translation: ", 0), 0u) << steps[steps.size() - 2].first;
    steps[steps.size() - 2].first = "segment translation";
    const std::vector<std::pair<std::string, int>> expected = {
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
        {"hook game detail level (forced high), race condition", 1},
        {"hook visibility lists", 1},
        {"hook 2D pictures: resize", 1},
        {"hook 2D pictures: background loaded", 1},
        {"hook 2D pictures: mirror frame loaded", 1},
        {"hook 2D pictures: sprite blit", 1},
        {"hook 2D pictures: picture blit", 1},
        {"hook 2D pictures: run-length blit", 1},
        {"hook draw distance", 1},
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
        {"hook scene instances (native renderer)", 1},
        {"hook menu frame timer (pacing)", 1},
        {"hook race frame timer (pacing)", 1},
        {"hook tick wait (deterministic)", 1},
        {"hook joystick axis present", 1},
        {"hook joystick buttons", 1},
        {"hook joystick axis", 1},
        {"hook observer", 1},
        // All 40, also the 20 digital-audio entry points replaced by then (observed before the
        // replacement runs).
        {"hook hmi observer", 40},
        {"segment emulation: 14 sites patched, 0 skipped", 1},
        {"segment translation", 1},
        {"host hazards", 1},
    };
    EXPECT_EQ(steps, expected) << run.log;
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
