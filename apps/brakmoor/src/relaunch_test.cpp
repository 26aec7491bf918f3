/*
 * Checks launch against FakeChild, a scripted ChildLauncher that fails chosen steps, answers
 * memory queries from a fixed map, and records how many children were started, ended, tied and
 * resumed, the order of tie, foreground and resume, and which addresses the current child
 * reserved. launch_with runs launch on it and gathers its output: every error line joined into
 * err, every text shown to the player kept in shown. The cases cover the exit code, what happens
 * before the child runs, retries of children lacking the DOS window, the deterministic arena, a
 * failure at each step, and one region line's format.
 */
#include "relaunch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::relaunch {
namespace {

// A child process as the launch sees it: which reservations fail, what the address space holds.
class FakeChild final : public ChildLauncher {
public:
    // Compared with `started`, which start() raises before any reserve: with 2, children 1 and 2
    // refuse and the third gets the address.
    int reservation_failures = 0;  // the first N children refuse 0xC0000
    bool start_fails = false;
    bool arena_fails = false;
    bool tie_fails = false;
    bool resume_fails = false;
    uint32_t exit_code = 0;

    // Counters over all children of one launch; wait() does not touch `ended`, so a child that
    // runs to its own end leaves it at 0.
    int started = 0, ended = 0, resumed = 0, tied = 0;
    bool foreground_fails = false;
    std::vector<std::string> steps;  // tie, foreground, resume, in order
    // Cleared by each start(), so after a launch it holds only the kept child's reservations.
    std::vector<uint32_t> reserved;  // in the current child

    std::optional<std::string> start() override {
        // A failed start leaves `started` unchanged.
        if (start_fails) return "The system cannot find the file specified";
        ++started;
        reserved.clear();
        return std::nullopt;
    }
    std::optional<std::string> reserve(uint32_t address, uint32_t) override {
        // Only the DOS address (while refusals remain) and the arena (with arena_fails) are
        // refused; every other reservation succeeds.
        if (address == kDosMemory && started <= reservation_failures) return "Attempt to access invalid address";
        if (address == kArena && arena_fails) return "Not enough memory";
        reserved.push_back(address);
        return std::nullopt;
    }
    void end() override { ++ended; }
    // Once this child holds the DOS window, its query reports a reserved region of the window's
    // full size; otherwise the query falls through to the fixed walk below.
    std::optional<ChildRegion> query(uint32_t address, std::string& error) override {
        if (address == kDosMemory && std::find(reserved.begin(), reserved.end(), kDosMemory) != reserved.end())
            return ChildRegion{kDosMemorySize, kMemReserve, 0x20000};
        // The walk: 0x10000-0x30000 committed image, free up to 0xC0000, a mapped block there,
        // free to 0x1F0000, then a failing query.
        if (address == 0x10000) return ChildRegion{0x20000, 0x1000, 0x1000000};
        if (address == 0x30000) return ChildRegion{0x90000, kMemFree, 0};
        if (address == 0xC0000) return ChildRegion{0x10000, 0x1000, 0x40000};
        if (address == 0xD0000) return ChildRegion{0x120000, kMemFree, 0};
        // 0xD0000 plus 0x120000 is 0x1F0000, the first address the walk has no answer for; the
        // five-refusal case expects this error text nowhere in err.
        error = "Invalid access to memory location";
        return std::nullopt;
    }
    std::optional<std::string> tie() override {
        // Counted and recorded before the failure check, so a failing tie still shows in `tied`
        // and `steps`.
        ++tied;
        steps.emplace_back("tie");
        if (tie_fails) return "Access is denied";
        return std::nullopt;
    }
    std::optional<std::string> allow_foreground() override {
        steps.emplace_back("foreground");
        if (foreground_fails) return "Access is denied";
        return std::nullopt;
    }
    bool resume() override {
        // Counted even when it fails, so `resumed` shows the attempt.
        ++resumed;
        steps.emplace_back("resume");
        return !resume_fails;
    }
    uint32_t wait() override { return exit_code; }
};

struct Run {
    uint8_t code;
    std::string err;
    std::vector<std::string> shown;
};
// err receives each line as launch writes it, with its own "\n", so the expected strings below are
// whole concatenations.
Run launch_with(FakeChild& child, bool deterministic = false) {
    Run run;
    run.code = launch(
        child, deterministic, [&](std::string_view line) { run.err += line; },
        [&](std::string_view text) { run.shown.emplace_back(text); });
    return run;
}

// 258 is 0x102, so its low 8 bits give 2.
TEST(Relaunch, PassesOnTheChildsExitCodeLow8Bits) {
    FakeChild child;
    child.exit_code = 258;
    const auto run = launch_with(child);
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.shown.empty());
    EXPECT_EQ(child.started, 1);
    EXPECT_EQ(child.ended, 0);
    EXPECT_EQ(child.tied, 1);
    EXPECT_EQ(child.resumed, 1);
    // Without the deterministic flag only the DOS window is reserved.
    EXPECT_EQ(child.reserved, std::vector<uint32_t>{kDosMemory});
    // 0xC0000005 keeps 5 in its low byte.
    child.exit_code = 0xC0000005;  // an unhandled exception's code
    EXPECT_EQ(launch_with(child).code, 5);
}

// The child may bring its windows to the front, allowed before it runs; a launch with no such
// right to pass on goes on without a word.
TEST(Relaunch, TheChildIsAllowedTheForegroundBeforeItRuns) {
    FakeChild child;
    auto run = launch_with(child);
    // The foreground right is passed after tie and before resume.
    EXPECT_EQ(child.steps, (std::vector<std::string>{"tie", "foreground", "resume"}));
    FakeChild background;
    // A refused foreground right leaves no line in err, and the child still runs.
    background.foreground_fails = true;
    background.exit_code = 42;
    run = launch_with(background);
    EXPECT_EQ(run.code, 42);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(background.resumed, 1);
}

TEST(Relaunch, ALostWindowStartsAnotherChild) {
    FakeChild child;
    // Two refusals: two children are ended, and the third, holding the window, runs without a
    // note.
    child.reservation_failures = 2;
    const auto run = launch_with(child);
    EXPECT_EQ(child.started, 3);
    EXPECT_EQ(child.ended, 2);
    EXPECT_EQ(run.err, "");
}

TEST(Relaunch, FiveLostWindowsKeepASixthChildAndDescribeItOnce) {
    FakeChild child;
    // More refusals than the launch tries: five children are ended, the sixth is resumed without
    // the window, and err gets one note listing the walked regions that are not free
    // (0x10000-0x30000 and 0xC0000-0xD0000), the free ones left out.
    child.reservation_failures = 100;
    child.exit_code = 7;
    const auto run = launch_with(child);
    EXPECT_EQ(run.code, 7);
    EXPECT_EQ(child.started, 6);
    EXPECT_EQ(child.ended, 5);
    EXPECT_EQ(child.resumed, 1);
    EXPECT_EQ(run.err,
              "note: conventional memory region not available: Attempt to access invalid address\n"
              "  00010000-00030000 state 1000 type 1000000\n"
              "  000c0000-000d0000 state 1000 type 40000\n");
}

TEST(Relaunch, DeterministicArenaIsReservedOrNoted) {
    FakeChild child;
    auto run = launch_with(child, true);
    // A deterministic run reserves the arena after the DOS window, in the same child.
    EXPECT_EQ(child.reserved, (std::vector<uint32_t>{kDosMemory, kArena}));
    EXPECT_EQ(run.err, "");
    // The same child object is reused: start() clears `reserved`, and a refused arena only adds a
    // note.
    child.arena_fails = true;
    run = launch_with(child, true);
    EXPECT_EQ(run.err, "note: deterministic arena not reserved: Not enough memory\n");
}

TEST(Relaunch, FailuresToStartTieAndResume) {
    FakeChild cannot_start;
    cannot_start.start_fails = true;
    // A start failure gives exit code 1, with the message in err ending in "\n" and in shown
    // without it.
    auto run = launch_with(cannot_start);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, "cannot start the game process: The system cannot find the file specified\n");
    EXPECT_EQ(run.shown, std::vector<std::string>{"cannot start the game process: The system cannot find the file specified"});

    FakeChild untied;
    // A failed tie only adds a note; the child still runs and its code is passed on.
    untied.tie_fails = true;
    untied.exit_code = 42;
    run = launch_with(untied);
    EXPECT_EQ(run.code, 42);  // the game still runs
    EXPECT_EQ(run.err, "note: the game process does not end with this one: Access is denied\n");

    FakeChild stuck;
    // A failed resume gives code 1 instead of the child's 42, and that child is ended once.
    stuck.resume_fails = true;
    stuck.exit_code = 42;
    run = launch_with(stuck);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(stuck.ended, 1);
}

TEST(Relaunch, RegionLine) {
    // The end address is start plus size: 0xFFFFF000 + 0x1000 prints as 100000000, so the sum is
    // not cut to 32 bits; state and type are unpadded hex.
    EXPECT_EQ(region_line(0x10000, ChildRegion{0x1000, 0x2000, 0x20000}), "  00010000-00011000 state 2000 type 20000\n");
    EXPECT_EQ(region_line(0xFFFFF000u, ChildRegion{0x1000, 0x1000, 0}), "  fffff000-100000000 state 1000 type 0\n");
}

}  // namespace
}  // namespace qv::relaunch
