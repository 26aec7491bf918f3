/*
 * Tests the report functions against hand-set counters: the hot-site limit parsing, the exact text
 * and order of each report line, the executed-address file written next to the test executable,
 * the step-trace setting, the fatal report for a decoded instruction and a guest stack, and the
 * exit code of fatal_guest_error. LoadedMachine supplies a machine with a loaded Program where a
 * test needs link addresses or guest memory.
 */
#include "report.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>

#include "hooks.hpp"
#include "machine.hpp"
#include "process.hpp"
#include "test_program.hpp"
#include "testing.hpp"

namespace qv::runtime {
namespace {

using testing::LoadedMachine;
using testing::Program;

TEST(ReportTest, HotSiteLimit) {
    EXPECT_EQ(hot_sites_limit(std::nullopt), 12u);
    EXPECT_EQ(hot_sites_limit("0"), 0u);
    EXPECT_EQ(hot_sites_limit("+3"), 3u);
    EXPECT_EQ(hot_sites_limit("three"), 12u);
}

// A default Machine has no interrupt context, no glide state, no hooks and all counters zero, so
// only the five fixed lines appear and every list in them is empty.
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
    // Sorted by hits the sites are 0x401000:7, 0x30000010:5, 0x30000020:2, 0x30000030:1; a limit
    // of 3 cuts the last, and the two 0x3000xxxx addresses show as their link addresses.
    t.site_hits = {{0x30000010, 5}, {0x30000020, 2}, {0x00401000, 7}, {0x30000030, 1}};
    machine.interrupt_counters.by_vector[0x21] = 6;
    machine.interrupt_counters.by_vector[0x10] = 1;
    machine.interrupt_counters.int21_by_ah[0x4C] = 1;
    machine.interrupt_counters.int21_by_ah[0x09] = 5;
    machine.interrupt_counters.int31_by_ah[0x05] = 2;
    machine.interrupts = std::make_unique<InterruptContext>();
    machine.interrupts->delivered->store(10);
    machine.interrupts->deferred->store(3);
    machine.interrupts->queues->ticks_owed = 2;
    // Only the first and last of these four hooks are listed: "glide import" is always skipped and
    // "never" has zero hits, so 5 fixed lines, the virtual-interrupt line and 2 hook lines make 8.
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
    // The name is padded to 40 columns before the count.
    EXPECT_EQ(lines[7], "  hook frame start (interpolation)              120 calls");
    // A limit of 0 keeps the hot-site line but lists no site.
    EXPECT_EQ(final_report_lines(machine, 0)[4], "  hottest trap sites: ");
}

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

TEST(ReportTest, WritesTheExecutedAddresses) {
    Machine machine;
    // Any state other than Off makes final_report write the file.
    machine.step_trace.state = StepTrace::Idle;
    // Inserted out of order; executed_text yields them ascending.
    machine.step_trace.executed = {0x10020, 0xBF2C8, 0x1000};
    EXPECT_EQ(executed_text(machine), "1000\n10020\nbf2c8\n");
    final_report(machine);
    // final_report writes next to the running executable when its path is known, so the test reads
    // and then removes the file there.
    auto program = platform::executable_path();
    ASSERT_TRUE(program.has_value());
    const auto file = std::filesystem::path(*program).parent_path() / "logs" / "executed.txt";
    EXPECT_EQ(qv::testing::read_file(file), (std::vector<uint8_t>{'1', '0', '0', '0', '\n', '1', '0', '0', '2', '0',
                                                                   '\n', 'b', 'f', '2', 'c', '8', '\n'}));
    std::filesystem::remove(file);
    std::error_code ec;
    std::filesystem::remove(file.parent_path(), ec);  // only when nothing else is in it
}

TEST(ReportTest, StepTraceSetting) {
    // A missing or non-numeric setting leaves the trace Off; a number makes it Idle with that
    // number in remaining.
    EXPECT_EQ(step_trace_from(std::nullopt).state, StepTrace::Off);
    EXPECT_EQ(step_trace_from("many").state, StepTrace::Off);
    const auto t = step_trace_from("500");
    EXPECT_EQ(t.state, StepTrace::Idle);
    EXPECT_EQ(t.remaining, 500u);
}

// Fixed, distinct register values let the register line be checked exactly; only EIP and ESP vary
// between calls.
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
    // Placed at link 0x10010, which the loaded machine shows at host 0x30000010, the EIP used
    // below.
    p.put(0x10010, {0xE4, 0x60});  // in al, 0x60
    LoadedMachine m(p);
    auto stack = mem::alloc_block(std::nullopt, 0x1000, platform::Protection::read_write);
    ASSERT_TRUE(stack.has_value());
    m.machine->owned_blocks.push_back(*stack);
    m.machine->stack = GuestStack{*stack, *stack + 0x1000};
    // Stores the words 0 to 15 upward from base + 0xF00, which the stack line should print in that
    // order.
    for (uint32_t i = 0; i < 16; ++i) std::memcpy(mem::guest_ptr<void>(*stack + 0xF00 + 4 * i), &i, 4);
    // Resets the process-wide segment state so the segments line shows the default selectors and
    // zero bases.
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
    // 0xFC0 leaves exactly 64 bytes below the 0x1000 top, the least the stack line needs.
    EXPECT_EQ(fatal_report_lines(*m.machine, registers_at(0x30000010, *stack + 0xFC0), "x").size(), 5u);
    // 0x1000 serves as an address outside the stack block, which suppresses the stack line.
    EXPECT_EQ(fatal_report_lines(*m.machine, registers_at(0x30000010, 0x1000), "x").size(), 4u);
}

TEST(ReportTest, FatalGuestErrorEndsWithCode3) {
    Program p;
    LoadedMachine m(p);
    // EXPECT_EXIT runs the call in a child process, since it ends the process, and checks both
    // exit code 3 and that the FATAL line appears on the child's stderr.
    EXPECT_EXIT(fatal_guest_error(*m.machine, registers_at(0x30000000, 0), "guest divide error"),
                ::testing::ExitedWithCode(3), "FATAL: guest divide error");
}

}  // namespace
}  // namespace qv::runtime
