// The synthetic game's timer and keyboard interrupts: it installs its keyboard handler, registers
// timer handlers with the HMI timer service (one of them from the library, held), waits for its
// timer in the loop the runtime hooks in deterministic mode, and checks the calls and keys it
// received (tests/game/src/interrupts.c). Here the runtime's log is the second judge.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <regex>

#include "harness.hpp"

namespace qv::game {
namespace {

// The calls of the report's "timer event" line of a handle, or -1.
int64_t timer_calls(const std::string& log, uint32_t handle, uint32_t rate, bool held) {
    const std::regex line(fmt::format(R"(INFO    timer event {} {} Hz -> 0x[0-9a-f]+: (\d+) calls{}\n)", handle, rate,
                                      held ? R"( \(held\))" : ""));
    std::smatch m;
    if (!std::regex_search(log, m, line)) return -1;
    return std::stoll(m[1]);
}

TEST(GameInterrupts, DeterministicTimersRunAtTheirRatesAndKeysArriveOnTheirTicks) {
    const auto run = run_in_process(GameRunConfig{});
    ASSERT_TRUE(run.status) << run.error << "\n" << run.log;
    EXPECT_EQ(*run.status, kStatusOk) << run.log;
    // Forty ticks waited two at a time (the frame pacing patch makes the game's wait 2 ticks),
    // then the frame loop's ticks.
    constexpr int kTicks = 40 + static_cast<int>(kFrameLoopTicks);
    EXPECT_EQ(timer_calls(run.log, 0, 100, false), kTicks) << run.log;
    EXPECT_EQ(timer_calls(run.log, 1, 50, false), kTicks / 2) << run.log;
    EXPECT_EQ(timer_calls(run.log, 2, 25, false), kTicks / 4) << run.log;
    EXPECT_EQ(timer_calls(run.log, 3, 100, true), 0) << run.log;
    EXPECT_TRUE(has_line(run.log, fmt::format("  virtual interrupts: {} delivered, 0 deferred attempts, 0 ticks owed",
                                              kTicks)))
        << run.log;
    EXPECT_TRUE(has_line(run.log, fmt::format("  hook {:40} {} calls", "tick wait (deterministic)",
                                              20 + kFrameLoopFrames)))
        << run.log;
    const std::regex held(R"(INFO  sosTIMERRegisterEvent\(100 Hz, 0x[0-9a-f]{8} \(link 0x[0-9a-f]{5}\)\) from link 0xc16[0-9a-f]{2} -> handle 3 \[HMI driver service: held until audio HLE\]\n)");
    EXPECT_TRUE(std::regex_search(run.log, held)) << run.log;
    EXPECT_EQ(lines_starting(run.log, "interrupt vector 09h -> ").size(), 1u) << run.log;
    // Five keys, each read from port 60h with the status port before and after: 15 reads.
    EXPECT_NE(run.log.find(", ports 15r/5w, "), std::string::npos) << run.log;
}

TEST(GameInterrupts, TheGameNoticesAKeyOffItsTickOrMissing) {
    std::vector<ScriptedKey> keys(std::begin(kScriptedKeys), std::end(kScriptedKeys));
    GameRunConfig late;
    late.keys = keys;
    ++(*late.keys)[1].tick;
    const auto one = run_in_process(late);
    ASSERT_TRUE(one.status) << one.error;
    EXPECT_EQ(*one.status, CHECK_SCRIPTED_KEYS);

    GameRunConfig missing;
    missing.keys = keys;
    missing.keys->pop_back();
    const auto two = run_in_process(missing);
    ASSERT_TRUE(two.status) << two.error;
    EXPECT_EQ(*two.status, CHECK_SCRIPTED_KEYS);

    GameRunConfig swapped;
    swapped.keys = keys;
    std::swap((*swapped.keys)[2], (*swapped.keys)[3]);
    const auto three = run_in_process(swapped);
    ASSERT_TRUE(three.status) << three.error;
    EXPECT_EQ(*three.status, CHECK_SCRIPTED_KEYS);
}

// Normal mode: thread "pit" delivers at the wall clock's pace; the game checks only how the
// counts relate (its handlers were registered together with interrupts off, and ran at least
// once per frame waited for).
TEST(GameInterrupts, NormalModeDeliversFromThePitThread) {
    GameRunConfig config;
    config.deterministic = false;
    config.log_level = 2;
    const auto run = run_in_child(config);
    ASSERT_EQ(run.exit_code, static_cast<int>(kStatusOk)) << run.output << run.log;
    EXPECT_EQ(run.log.find("tick wait (deterministic)"), std::string::npos) << run.log;
    // The game shut its timer down after its checks (sosTIMERUnInitSystem): no events are left.
    EXPECT_EQ(timer_calls(run.log, 0, 100, false), -1) << run.log;
    const std::regex delivered(R"(INFO    virtual interrupts: ([1-9]\d*) delivered, \d+ deferred attempts, \d+ ticks owed\n)");
    EXPECT_TRUE(std::regex_search(run.log, delivered)) << run.log;
}

TEST(GameInterrupts, HmiObserversAreInstalledOnlyWithTheirSwitch) {
    GameRunConfig config;
    config.log_level = 4;
    const auto without = run_in_child(config);
    ASSERT_EQ(without.exit_code, static_cast<int>(kStatusOk)) << without.output;
    EXPECT_TRUE(lines_starting(without.log, "hook hmi observer installed at ").empty());

    ::setenv("QV_OBSERVE_HMI", "", 1);
    const auto with = run_in_child(config);
    ::unsetenv("QV_OBSERVE_HMI");
    ASSERT_EQ(with.exit_code, static_cast<int>(kStatusOk)) << with.output;
    // All forty are observed, also the twenty that the digital-audio emulation replaces: their
    // observers share the replaced sites and run first.
    const auto lines = lines_starting(with.log, "hook hmi observer installed at ");
    ASSERT_EQ(lines.size(), 40u) << with.log;
    EXPECT_NE(lines.front().find("(link 0xc17a7)"), std::string::npos) << lines.front();
    EXPECT_NE(lines.back().find("(link 0xda960)"), std::string::npos) << lines.back();
    EXPECT_TRUE(lines_starting(with.log, "observer hmi observer at ").empty()) << with.log;
    EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& l) { return l.find("(link 0xd6c89)") != l.npos; }), 1)
        << with.log;
    // The replaced routine's calls reach its observer before the replacement answers them.
    EXPECT_NE(with.log.find("HMI 0xd6c89("), std::string::npos) << with.log;
}

}  // namespace
}  // namespace qv::game
