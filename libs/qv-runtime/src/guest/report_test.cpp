/*
 * Tests for the end-of-run and fatal reports, each comparing exact text. Each test builds a
 * Machine, either default or loaded from a test Program through LoadedMachine, sets its counters
 * or trace state directly, and checks the lines from final_report_lines, glide_report_lines,
 * step_trace_unstarted_line or fatal_report_lines. Tests that call final_report capture the log
 * with logged and check the files left in a temporary data folder. Some tests touch process-wide
 * state (the event queues, virtual_segments, the working folder) and set it back or clear it
 * before they end.
 */
#include "guest/report.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <mutex>
#include <thread>

#include "hardware/events.hpp"
#include "guest/hooks.hpp"
#include "guest/log.hpp"
#include "guest/machine.hpp"
#include "process.hpp"
#include "guest/test_program.hpp"
#include "testing.hpp"

namespace qv::runtime {
namespace {

using testing::LoadedMachine;
using testing::Program;

// When the value is missing or not a number, the default of 12 is used; a leading '+' and
// surrounding spaces are accepted.
TEST(ReportTest, HotSiteLimit) {
    EXPECT_EQ(hot_sites_limit(std::nullopt), 12u);
    EXPECT_EQ(hot_sites_limit("0"), 0u);
    EXPECT_EQ(hot_sites_limit("+3"), 3u);
    EXPECT_EQ(hot_sites_limit(" 5 "), 5u);  // read after trimming, as the switches are
    EXPECT_EQ(hot_sites_limit("three"), 12u);
}

// A default Machine has no interrupt context, so the virtual-interrupt line is absent and only
// five lines remain; an empty list keeps its label and trailing space.
TEST(ReportTest, EmptyRunHasEmptyLists) {
    Machine machine;
    const auto lines = final_report_lines(machine, 12);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "joystick: 0 axis reads");
    EXPECT_EQ(lines[1], "stats: 0 traps, 0 low-memory accesses, 0 segment-site executions, ports 0r/0w, interrupts []");
    EXPECT_EQ(lines[2], "  int 21h by AH: ");
    EXPECT_EQ(lines[3], "  int 31h by AH: ");
    EXPECT_EQ(lines[4], "  hottest trap sites: ");
}

TEST(ReportTest, CountersInOrder) {
    Program p;
    LoadedMachine m(p);
    Machine& machine = *m.machine;
    auto& t = machine.trap_counters;
    t.traps = 9;
    t.low_memory_accesses = 1;
    t.segment_site_executions = 2;
    t.port_reads = 3;
    t.port_writes = 4;
    // Loaded-image addresses are reported as link addresses (0x30000010 becomes 0x10010), while
    // 0x00401000 is expected unchanged. With a limit of 3, the counts 7, 5 and 2 are kept in
    // descending order and the count of 1 is dropped.
    t.site_hits = {{0x30000010, 5}, {0x30000020, 2}, {0x00401000, 7}, {0x30000030, 1}};
    // The interrupt list is expected in ascending vector order (10h before 21h), and each AH list
    // in ascending two-digit lowercase hex.
    machine.interrupt_counters.by_vector[0x21] = 6;
    machine.interrupt_counters.by_vector[0x10] = 1;
    machine.interrupt_counters.int21_by_ah[0x4C] = 1;
    machine.interrupt_counters.int21_by_ah[0x09] = 5;
    machine.interrupt_counters.int31_by_ah[0x05] = 2;
    machine.interrupts = std::make_unique<InterruptContext>();
    machine.interrupts->delivered->store(10);
    machine.interrupts->deferred->store(3);
    machine.interrupts->queues->ticks_owed = 2;
    // Only two of these four hooks appear in the expected lines: neither the zero-call hook nor
    // "glide import" gets a line.
    machine.hooks.push_back({"cstart: DOS/4GW environment setup", 1, nullptr, 0, 0});
    machine.hooks.push_back({"glide import", 50, nullptr, 0, 0});
    machine.hooks.push_back({"never", 0, nullptr, 0, 0});
    machine.hooks.push_back({"frame start (interpolation)", 120, nullptr, 0, 0});

    const auto lines = final_report_lines(machine, 3);
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[1], "stats: 9 traps, 1 low-memory accesses, 2 segment-site executions, ports 3r/4w, interrupts [10h:1 21h:6]");
    EXPECT_EQ(lines[2], "  int 21h by AH: 09:5 4c:1");
    EXPECT_EQ(lines[3], "  int 31h by AH: 05:2");
    EXPECT_EQ(lines[4], "  hottest trap sites: 0x401000:7 0x10010:5 0x10020:2");
    EXPECT_EQ(lines[5], "  virtual interrupts: 10 delivered, 3 deferred attempts, 2 ticks owed");
    EXPECT_EQ(lines[6], fmt::format("  hook {:40} 1 calls", "cstart: DOS/4GW environment setup"));
    EXPECT_EQ(lines[7], "  hook frame start (interpolation)              120 calls");
    // A limit of 0 leaves the hottest-sites list empty, but the line itself stays.
    EXPECT_EQ(final_report_lines(machine, 0)[4], "  hottest trap sites: ");
}

// A held timer event is marked "(held)". The events follow the virtual-interrupt line in the order
// they are stored.
TEST(ReportTest, ListsTheTimerEventsAfterTheVirtualInterrupts) {
    Machine machine;
    machine.interrupts = std::make_unique<InterruptContext>();
    machine.interrupts->delivered->store(40);
    machine.interrupts->queues->ticks_owed = 1;
    machine.interrupts->queues->timers = {events::TimerEvent{40, 0, 100, 0x300731f0, 1, 1, 0},
                                          events::TimerEvent{0, 3, 100, 0x30073230, 1, 1, 1}};
    const auto lines = final_report_lines(machine, 12);
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[5], "  virtual interrupts: 40 delivered, 0 deferred attempts, 1 ticks owed");
    EXPECT_EQ(lines[6], "  timer event 0 100 Hz -> 0x300731f0: 40 calls");
    EXPECT_EQ(lines[7], "  timer event 3 100 Hz -> 0x30073230: 0 calls (held)");
}

using testing::logged;

// executed.txt goes beside runtime.log, in the data folder's logs folder, never beside the
// program; a file of the player's that is named like a temporary file is left alone.
TEST(ReportTest, WritesTheExecutedAddressesToTheLogsFolder) {
    qv::testing::TempDir data;
    const auto notes = data / "logs" / "executed.txt.tmp";
    // A file that already sits at the name executed.txt.tmp must come through the write untouched.
    qv::testing::write_file(notes, std::string("the player's notes"));
    Machine machine;
    machine.logs_folder = data / "logs";
    // Idle means the trace is configured, and that alone is enough for executed.txt to be written.
    machine.step_trace.state = StepTrace::Idle;
    machine.step_trace.executed = {0x10020, 0xBF2C8, 0x1000};
    // Addresses are written in ascending order as lowercase hex, with no prefix, one per line.
    EXPECT_EQ(executed_text(machine), "1000\n10020\nbf2c8\n");
    const auto log = logged([&] { final_report(machine); });
    const auto file = data / "logs" / "executed.txt";
    const auto bytes = qv::testing::read_file(file);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "1000\n10020\nbf2c8\n");
    // Exactly the player's file and executed.txt remain in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data / "logs"), std::filesystem::directory_iterator()),
              2);  // no temporary file of its own left
    const auto kept = qv::testing::read_file(notes);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "the player's notes");
    EXPECT_NE(log.find(fmt::format("INFO  executed-address trace: 3 addresses -> {}\n", file.string())),
              std::string::npos)
        << log;
    // Checks that nothing went into a logs folder beside the test program itself.
    auto program = platform::executable_path();
    ASSERT_TRUE(program.has_value());
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(*program).parent_path() / "logs" / "executed.txt"));
}

// The step trace defaults to Off here: no file and no trace line are written, but the stats lines
// are still logged.
TEST(ReportTest, ExecutedAddressesOnlyWithTheStepTrace) {
    qv::testing::TempDir data;
    Machine machine;
    machine.logs_folder = data / "logs";
    const auto log = logged([&] { final_report(machine); });
    EXPECT_FALSE(std::filesystem::exists(data / "logs" / "executed.txt"));
    EXPECT_EQ(log.find("executed-address trace"), std::string::npos) << log;
    EXPECT_NE(log.find("INFO  stats: "), std::string::npos) << log;
}

// A file that cannot be written is said to be not written, with the reason; so is the trace
// when there is no log folder at all (none is made in the working folder then).
TEST(ReportTest, AnUnwritableTraceIsReportedNotWritten) {
    qv::testing::TempDir data;
    // A regular file named "logs" stops the logs folder from being created, so writing the trace
    // file must fail.
    qv::testing::write_file(data / "logs", std::string("a file, not a folder"));
    Machine machine;
    machine.logs_folder = data / "logs";
    machine.step_trace.state = StepTrace::Idle;
    machine.step_trace.executed = {0x1000};
    auto log = logged([&] { final_report(machine); });
    EXPECT_NE(log.find(fmt::format("WARN  executed-address trace: 1 addresses, not written: cannot write {}: ",
                                   (data / "logs" / "executed.txt").string())),
              std::string::npos)
        << log;
    // The success form " -> path" must not appear when the write failed.
    EXPECT_EQ(log.find(" -> "), std::string::npos) << log;

    // With no logs folder, the test runs from inside the temporary folder to check that the report
    // creates nothing in the working folder. The working folder is restored before the assertions.
    machine.logs_folder.clear();
    const auto working = std::filesystem::current_path();
    std::filesystem::current_path(data.path());
    log = logged([&] { final_report(machine); });
    std::filesystem::current_path(working);
    EXPECT_NE(log.find("WARN  executed-address trace: 1 addresses, not written: no log folder can be written\n"),
              std::string::npos)
        << log;
    // The blocking file is still a regular file, and it is the only entry in the folder.
    EXPECT_TRUE(std::filesystem::is_regular_file(data / "logs"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data.path()), std::filesystem::directory_iterator()),
              1);  // nothing else made
}

TEST(ReportTest, TimerEventsFollowTheVirtualInterrupts) {
    Machine machine;
    machine.interrupts = std::make_unique<InterruptContext>();
    // This test shares the process-wide event queues with the report, so it fills the timers while
    // holding their mutex.
    machine.interrupts->queues = events::queues();
    {
        auto queues = events::queues();
        std::lock_guard lock(queues->mutex);
        events::TimerEvent a;
        a.id = 1;
        a.rate = 70;
        a.handler = 0x300C1000;
        a.calls = 12;
        events::TimerEvent b = a;
        b.id = 2;
        b.rate = 100;
        b.calls = 0;
        b.held = 1;
        queues->timers = {a, b};
    }
    const auto lines = final_report_lines(machine, 12);
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[6], "  timer event 1 70 Hz -> 0x300c1000: 12 calls");
    EXPECT_EQ(lines[7], "  timer event 2 100 Hz -> 0x300c1000: 0 calls (held)");
    {
        // Held by a thread that never lets go (as after a crash): the report goes on without them.
        std::lock_guard lock(events::queues()->mutex);
        std::string last;
        // The report runs on another thread, because this thread holds the mutex. The expected
        // line shows that the report gives up on the lock and prints a notice instead of blocking.
        std::thread([&] { last = final_report_lines(machine, 12)[6]; }).join();
        EXPECT_EQ(last, "  timer events: not shown (the event queues stayed locked)");
    }
    // Clears the shared timers so that later tests see an empty queue.
    events::queues()->timers.clear();
}

// ---- Statistics of frame times ----

TEST(ReportTest, StatisticIndexes) {
    // Each case is trunc(p x (n - 1)): 0.95 x 9 = 8.55 gives 8, 0.95 x 999 = 949.05 gives 949, and
    // 1.0 x 9 gives 9. A negative p, and n = 0, both give 0.
    const struct {
        size_t n;
        double p;
        size_t index;
    } cases[] = {
        {10, 0.95, 8}, {10, 0.99, 8}, {10, 0.5, 4}, {10, 0.9, 8}, {21, 0.95, 19}, {21, 0.99, 19},
        {21, 0.5, 10}, {100, 0.99, 98}, {1000, 0.95, 949}, {1, 0.99, 0}, {0, 0.5, 0}, {10, -0.5, 0},
        {10, 1.0, 9},
    };
    for (const auto& c : cases) EXPECT_EQ(statistic_index(c.n, c.p), c.index) << c.n << " " << c.p;
}

TEST(ReportTest, ListStatisticsSortACopy) {
    const std::vector<float> values = {9, 1, 8, 2, 7, 3, 6, 4, 5, 10};
    const double fractions[] = {0.5, 0.95, 0.99};
    // The sorted copy is 1..10. Index 4 gives 5 for 0.5, index 8 gives 9 for both 0.95 and 0.99,
    // and 10 is appended as the maximum. The input vector stays const.
    EXPECT_EQ(list_statistics(values, fractions), (std::vector<float>{5, 9, 9, 10}));
    EXPECT_TRUE(list_statistics({}, fractions).empty());
}

TEST(ReportTest, GlideLinesWithoutExtraFrames) {
    GlideTotals glide{600, 120000, 3, 4000, {}};
    // Import i takes i milliseconds, so the ten slowest run from grImport11 down to grImport2, and
    // grImport0 and grImport1 are dropped.
    for (int i = 0; i < 12; ++i) glide.imports.push_back({fmt::format("grImport{}", i), uint64_t(i), double(i)});
    InterpolationTotals none;
    none.game_frame_ms = {16.6f};  // no extra frame: no statistics at all
    const auto lines = glide_report_lines(glide, &none);
    // One totals line plus ten import lines. With no extra frames the interpolation lines are left
    // out, which makes the output equal to the nullptr case.
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[0], "  glide: 600 frames, 120000 triangles, 3 off screen (broken geometry), 4000 back faces culled");
    EXPECT_EQ(lines[1], fmt::format("    {:40} {:8} calls {:9.1f} ms", "grImport11", 11, 11.0));
    EXPECT_EQ(lines[1], "    grImport11                                     11 calls      11.0 ms");
    EXPECT_EQ(lines[10], "    grImport2                                       2 calls       2.0 ms");
    EXPECT_EQ(glide_report_lines(glide, nullptr), lines);
}

TEST(ReportTest, GlideLinesWithExtraFrames) {
    GlideTotals glide{10, 20, 0, 1, {{"grDrawTriangle", 5, 1.3}, {"grBufferSwap", 2, 0.0}}};
    InterpolationTotals i;
    i.extra_frames = 4;
    i.pages_restored = 9;
    // Game frames sort to 10..100: index 4 gives the median 50, index 8 gives 90 for both 95% and
    // 99%, and the maximum is 100. Extra frames sort to 1, 2, 4, 9.5: 1.5 truncates to index 1
    // (2.0), and 2.85 to index 2 (4.0).
    i.game_frame_ms = {20, 10, 30, 40, 50, 60, 70, 80, 90, 100};
    i.extra_frame_ms = {{2.0f, 11}, {9.5f, 12}, {1.0f, 13}, {4.0f, 14}};
    i.sync_seconds = 0.004;
    i.draw_seconds = 0.008;
    i.hud_seconds = 0.002;
    i.restore_seconds = 0.001;
    // Each phase total is divided by the 4 extra frames, e.g. sync 0.004 s / 4 = 1.00 ms and
    // present 0.02 s / 4 = 5.00 ms. The 6 traps give 1.5 per frame, and 0.26 s of waiting prints
    // as 0.3 s.
    i.present_seconds = 0.02;
    i.traps = 6;
    i.waits_ready = 3;
    i.waits_timed_out = 1;
    i.wait_seconds = 0.26;
    // The slowest extra frames are listed by time, descending, each with its frame number.
    // grBufferSwap, at 0 ms, is absent from the import lines.
    const std::vector<std::string> expected = {
        "  glide: 10 frames, 20 triangles, 0 off screen (broken geometry), 1 back faces culled",
        "  interpolation: 4 extra frames, 9 pages restored",
        "  game frame per step: median 50.0 ms, 95% 90.0 ms, 99% 90.0 ms, max 100.0 ms",
        "  extra frame: median 2.0 ms, 95% 4.0 ms, 99% 4.0 ms, max 9.5 ms",
        "  slowest extra frames: 9.5 ms at frame 12, 4.0 ms at frame 14, 2.0 ms at frame 11, 1.0 ms at frame 13",
        "  per extra frame: sync (per step) 1.00 ms, draw 2.00 ms, HUD 0.50 ms, restore 0.25 ms, present 5.00 ms, 1.5 traps",
        "  display waits: 3 ready, 1 timed out, 0.3 s waiting",
        "    grDrawTriangle                                  5 calls       1.3 ms",
    };
    EXPECT_EQ(glide_report_lines(glide, &i), expected);
}

TEST(ReportTest, StepTraceSetting) {
    // A missing or non-numeric QV_STEP_TRACE gives Off; a number gives Idle with that many steps
    // remaining.
    EXPECT_EQ(step_trace_from(std::nullopt).state, StepTrace::Off);
    EXPECT_EQ(step_trace_from("many").state, StepTrace::Off);
    const auto t = step_trace_from("500");
    EXPECT_EQ(t.state, StepTrace::Idle);
    EXPECT_EQ(t.remaining, 500u);
}

// A configured trace that never started says so at the run's end, with the frame the run reached.
TEST(ReportTest, AStepTraceThatNeverStartedSaysWhy) {
    const auto trace = [](uint8_t state, uint64_t remaining) {
        StepTrace t;
        t.state = state;
        t.remaining = remaining;
        return t;
    };
    // A frame below 100 gives the "before frame 100" wording, and reaching frame 100 gives the "no
    // segment site ran" wording. Idle with 0 remaining, Tracing, and Off all give no line.
    const struct {
        StepTrace trace;
        uint64_t frame;
        std::optional<std::string> line;
    } cases[] = {
        {trace(StepTrace::Idle, 50), 37,
         "step trace: nothing traced: the run ended at game frame 37, before frame 100, where QV_STEP_TRACE starts"},
        {trace(StepTrace::Idle, 50), 0,
         "step trace: nothing traced: the run ended at game frame 0, before frame 100, where QV_STEP_TRACE starts"},
        {trace(StepTrace::Idle, 50), 100,
         "step trace: nothing traced: no segment site of the game's ran from frame 100, where QV_STEP_TRACE starts, "
         "to the run's end at game frame 100"},
        {trace(StepTrace::Idle, 0), 37, std::nullopt},     // a trace that ran (or was given 0 steps)
        {trace(StepTrace::Tracing, 20), 300, std::nullopt},  // still tracing at the end
        {trace(StepTrace::Off, 0), 37, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(step_trace_unstarted_line(c.trace, c.frame), c.line) << c.frame;
}

// Each general register gets a distinct small value, so that every field can be told apart in the
// formatted register line.
platform::Registers registers_at(uint32_t eip, uint32_t esp) {
    platform::Registers r;
    r.eax = 1;
    r.ebx = 2;
    r.ecx = 3;
    r.edx = 4;
    r.esi = 5;
    r.edi = 6;
    r.ebp = 7;
    r.esp = esp;
    r.eip = eip;
    r.eflags = 0x246;
    return r;
}

TEST(ReportTest, FatalReport) {
    Program p;
    // The instruction is placed at link 0x10010, which the loaded image maps to 0x30000010, so
    // that the fatal report can disassemble the faulting address.
    p.put(0x10010, {0xE4, 0x60});  // in al, 0x60
    LoadedMachine m(p);
    auto stack = mem::alloc_block(std::nullopt, 0x1000, platform::Protection::read_write);
    ASSERT_TRUE(stack.has_value());
    m.machine->owned_blocks.push_back(*stack);
    m.machine->stack = GuestStack{*stack, *stack + 0x1000};
    // Sixteen dwords holding 0..15 are written at offset 0xF00 of the stack, which is where esp
    // points in the first call.
    for (uint32_t i = 0; i < 16; ++i) std::memcpy(mem::guest_ptr<void>(*stack + 0xF00 + 4 * i), &i, 4);
    // Resets the process-wide virtual segments to their defaults, so that the segment line is
    // predictable.
    virtual_segments = VirtualSegments{};

    auto lines = fatal_report_lines(*m.machine, registers_at(0x30000010, *stack + 0xF00), "unhandled thing");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "FATAL: unhandled thing");
    EXPECT_EQ(lines[1], "  at 0x30000010 (link 0x10010): in     al,0x60");
    EXPECT_EQ(lines[2], fmt::format("  eax=00000001 ebx=00000002 ecx=00000003 edx=00000004 esi=00000005 "
                                    "edi=00000006 ebp=00000007 esp={:08x} eflags=00000246",
                                    *stack + 0xF00));
    EXPECT_EQ(lines[3], "  virtual segments: es=0x002b/0x0 cs=0x0023/0x0 ss=0x002b/0x0 ds=0x002b/0x0 fs=0x0053/0x0 gs=0x002b/0x0");
    EXPECT_EQ(lines[4], "  stack: 00000000 00000001 00000002 00000003 00000004 00000005 00000006 00000007 "
                        "00000008 00000009 0000000a 0000000b 0000000c 0000000d 0000000e 0000000f");
    // Within 64 bytes of the top, or outside the stack: no stack line.
    EXPECT_EQ(fatal_report_lines(*m.machine, registers_at(0x30000010, *stack + 0xFC4), "x").size(), 4u);
    EXPECT_EQ(fatal_report_lines(*m.machine, registers_at(0x30000010, *stack + 0xFC0), "x").size(), 5u);
    EXPECT_EQ(fatal_report_lines(*m.machine, registers_at(0x30000010, 0x1000), "x").size(), 4u);
}

// EXPECT_EXIT runs the call in a child process, checks for exit code 3, and matches the FATAL line
// against the child's stderr.
TEST(ReportTest, FatalGuestErrorEndsWithCode3) {
    Program p;
    LoadedMachine m(p);
    EXPECT_EXIT(fatal_guest_error(*m.machine, registers_at(0x30000000, 0), "guest divide error"),
                ::testing::ExitedWithCode(3), "FATAL: guest divide error");
}

}  // namespace
}  // namespace qv::runtime
