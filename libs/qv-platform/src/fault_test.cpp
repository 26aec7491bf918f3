/*
 * Tests the fault layer in two ways: table-driven checks of the pure decisions (signal and
 * exception classification, handler-stack planning, dispatch bounds, breakpoint addresses, names),
 * and real faults raised by machine code that `CodeBlock` places and calls. Each real-fault test
 * installs a handler with `install_fault_handler`, passing a pointer to a test-local struct as
 * `user`. The handler passes on anything it does not expect, records what it saw, moves EIP past
 * the faulting instruction and resumes. The code then returns a value to `CodeBlock::call` that
 * proves execution went on. The `Faults` fixture removes the handler after every test. Off
 * Windows, death tests in child processes follow faults that are passed on to the crash hook or to
 * an earlier sigaction handler.
 */
#include "fault.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "memory.hpp"
#include "test_code.hpp"
#include "thread.hpp"

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <ucontext.h>
#include <unistd.h>
#endif

namespace qv::platform {
namespace {

using test_code::CodeBlock;
using test_code::join;
using test_code::le32;

// ---- Classification ----

TEST(FaultClassification, LinuxSignals) {
    // Marks a trap number that was not supplied, which is how every qemu row below fills `trap`.
    constexpr uint32_t unknown = 0xFFFFFFFF;
    // `signal` is {signal, si_code, si_addr, trap, error}, and `execute` defaults to false, so
    // only the NX row sets it. Example: "#PF write at 0x100" is {11, 1, 0x100, 14, 6}; error 6 has
    // bit 1 set, so `write` is expected true. The NX row's error 0x15 has bit 4 set and bit 1
    // clear, so it expects execute and not write.
    struct Case {
        const char* what;
        PosixSignal signal;
        FaultKind kind;
        uint32_t code;
        bool has_address;
        uint32_t address;
        bool write;
        bool execute = false;
    } cases[] = {
        // As a real kernel reports them (trap number known).
        {"#GP from CLI", {11, 0x80, 0, 13, 0}, FaultKind::privileged_instruction, 0xC0000096, false, 0, false},
        {"#GP from INT 21h", {11, 0x80, 0, 13, 0x10A}, FaultKind::privileged_instruction, 0xC0000096, false, 0, false},
        {"#NP from a selector load", {7, 0x80, 0, 11, 0x1234}, FaultKind::privileged_instruction, 0xC0000096, false, 0, false},
        {"#PF write at 0x100", {11, 1, 0x100, 14, 6}, FaultKind::access_violation, 0xC0000005, true, 0x100, true},
        {"#PF read at 0", {11, 1, 0, 14, 4}, FaultKind::access_violation, 0xC0000005, true, 0, false},
        {"#PF instruction fetch (NX)", {11, 2, 0x30001000, 14, 0x15}, FaultKind::access_violation, 0xC0000005, true, 0x30001000, false, true},
        {"#BP", {5, 0x80, 0, 3, 0}, FaultKind::breakpoint, 0x80000003, false, 0, false},
        {"#DB", {5, 2, 0, 1, 0}, FaultKind::single_step, 0x80000004, false, 0, false},
        {"#UD", {4, 2, 0x58001000, 6, 0}, FaultKind::illegal_instruction, 0xC000001D, false, 0, false},
        {"#DE", {8, 1, 0x58001000, 0, 0}, FaultKind::divide_error, 0xC0000094, false, 0, false},
        {"#OF", {11, 0x80, 0, 4, 0}, FaultKind::other, 0xC0000095, false, 0, false},
        {"#MF", {8, 6, 0, 16, 0}, FaultKind::other, 0xC0000090, false, 0, false},
        {"#AC", {7, 1, 0x1001, 17, 0}, FaultKind::other, 0x80000002, false, 0, false},
        // As qemu-i386 reports them (no trap number).
        {"qemu #GP", {11, 0x80, 0, unknown, 0}, FaultKind::privileged_instruction, 0xC0000096, false, 0, false},
        {"qemu #PF write", {11, 1, 0x100, unknown, 6}, FaultKind::access_violation, 0xC0000005, true, 0x100, true},
        {"qemu #PF read-only page", {11, 2, 0x3fd91008, unknown, 7}, FaultKind::access_violation, 0xC0000005, true, 0x3fd91008, true},
        {"qemu #PF read", {11, 2, 0x3fd90008, unknown, 5}, FaultKind::access_violation, 0xC0000005, true, 0x3fd90008, false},
        {"qemu int3", {5, 0x80, 0, unknown, 0}, FaultKind::breakpoint, 0x80000003, false, 0, false},
        {"qemu single step", {5, 1, 0x58001206, unknown, 0}, FaultKind::single_step, 0x80000004, false, 0, false},
        {"qemu ud2", {4, 2, 0x580011d3, unknown, 0}, FaultKind::illegal_instruction, 0xC000001D, false, 0, false},
        {"qemu divide", {8, 1, 0x580011f9, unknown, 0}, FaultKind::divide_error, 0xC0000094, false, 0, false},
        {"privileged opcode", {4, 5, 0, unknown, 0}, FaultKind::privileged_instruction, 0xC0000096, false, 0, false},
        {"bus error in a mapped file", {7, 2, 0x40000000, 14, 4}, FaultKind::other, 0xC0000006, true, 0x40000000, false},
        // Sent by a process: never a fault of the code.
        {"kill -SEGV", {11, 0, 0, 13, 0}, FaultKind::other, 0, false, 0, false},
        {"tgkill -TRAP", {5, -6, 0, unknown, 0}, FaultKind::other, 0, false, 0, false},
    };
    // `address` is compared only when an address is expected, so a classifier may leave any value
    // there for addressless faults. The last four fields must be the handler's raw input copied
    // through unchanged, including trap 0xFFFFFFFF.
    for (const auto& c : cases) {
        const Fault f = classify_posix_signal(c.signal);
        EXPECT_EQ(f.kind, c.kind) << c.what << ": " << fault_kind_name(f.kind);
        EXPECT_EQ(f.code, c.code) << c.what;
        EXPECT_EQ(f.has_address, c.has_address) << c.what;
        if (c.has_address) {
            EXPECT_EQ(f.address, c.address) << c.what;
        }
        EXPECT_EQ(f.write, c.write) << c.what;
        EXPECT_EQ(f.execute, c.execute) << c.what;
        EXPECT_EQ(f.signal, c.signal.signal) << c.what;
        EXPECT_EQ(f.detail, c.signal.code) << c.what;
        EXPECT_EQ(f.trap, c.signal.trap) << c.what;
        EXPECT_EQ(f.error, c.signal.error) << c.what;
    }
}

// Reads like the Linux table, but the input is the exception record. The pair "guard page at
// 0xFFFFFFFF" and "general protection" shows that only code 0xC0000005 with address 0xFFFFFFFF
// becomes a privileged instruction. "no parameters" expects no address when the count is 0.
TEST(FaultClassification, WindowsExceptions) {
    struct Case {
        const char* what;
        uint32_t code, count, p0, p1;
        FaultKind kind;
        bool has_address;
        uint32_t address;
        bool write;
        bool execute = false;
    } cases[] = {
        {"write at 0x100", 0xC0000005, 2, 1, 0x100, FaultKind::access_violation, true, 0x100, true},
        {"read at 0x46C", 0xC0000005, 2, 0, 0x46C, FaultKind::access_violation, true, 0x46C, false},
        {"execute (DEP)", 0xC0000005, 2, 8, 0x30001000, FaultKind::access_violation, true, 0x30001000, false, true},
        {"guard page write", 0x80000001, 2, 1, 0x3800F000, FaultKind::access_violation, true, 0x3800F000, true},
        {"guard page read", 0x80000001, 2, 0, 0x3800FFFC, FaultKind::access_violation, true, 0x3800FFFC, false},
        {"guard page at 0xFFFFFFFF is no general-protection fault", 0x80000001, 2, 0, 0xFFFFFFFF, FaultKind::access_violation, true, 0xFFFFFFFF, false},
        {"general protection", 0xC0000005, 2, 0, 0xFFFFFFFF, FaultKind::privileged_instruction, false, 0, false},
        {"no parameters", 0xC0000005, 0, 0, 0, FaultKind::access_violation, false, 0, false},
        {"privileged", 0xC0000096, 0, 0, 0, FaultKind::privileged_instruction, false, 0, false},
        {"illegal", 0xC000001D, 0, 0, 0, FaultKind::illegal_instruction, false, 0, false},
        {"breakpoint", 0x80000003, 1, 0, 0, FaultKind::breakpoint, false, 0, false},
        {"WOW64 breakpoint", 0x4000001F, 1, 0, 0, FaultKind::breakpoint, false, 0, false},
        {"single step", 0x80000004, 0, 0, 0, FaultKind::single_step, false, 0, false},
        {"WOW64 single step", 0x4000001E, 0, 0, 0, FaultKind::single_step, false, 0, false},
        {"divide", 0xC0000094, 0, 0, 0, FaultKind::divide_error, false, 0, false},
        {"C++ exception", 0xE06D7363, 3, 0x19930520, 0, FaultKind::other, false, 0, false},
        {"integer overflow", 0xC0000095, 0, 0, 0, FaultKind::other, false, 0, false},
    };
    // Every row expects the code to come through unchanged, including the WOW64 and C++ exception
    // codes. `access_kind_name` is checked with execute taking precedence over write, then write
    // over read.
    for (const auto& c : cases) {
        const Fault f = classify_win32_exception(c.code, c.count, c.p0, c.p1);
        EXPECT_EQ(f.kind, c.kind) << c.what;
        EXPECT_EQ(f.code, c.code) << c.what;
        EXPECT_EQ(f.has_address, c.has_address) << c.what;
        if (c.has_address) {
            EXPECT_EQ(f.address, c.address) << c.what;
        }
        EXPECT_EQ(f.write, c.write) << c.what;
        EXPECT_EQ(f.execute, c.execute) << c.what;
        EXPECT_EQ(access_kind_name(f), c.execute ? "execute" : c.write ? "write" : "read") << c.what;
    }
}

// The handler stack spans 0x00A01000 to 0x00B01000. Its top counts as inside, so no switch happens
// there. Its low bound counts as outside, so a fault there switches.
TEST(FaultHandlerStack, WhereTheHandlerRunsAndTheBoundsOfDispatch) {
    const StackBounds handler{0x00A01000, 0x00B01000};
    struct Case {
        const char* what;
        uint32_t esp;
        StackBounds stack;
        bool switch_stack;
        uint32_t top;
    } cases[] = {
        {"on the game's stack", 0x380FFF00, handler, true, 0x00B01000},
        {"on the thread's own stack", 0x0012FF00, handler, true, 0x00B01000},
        {"inside the handler (nested fault)", 0x00A80000, handler, false, 0},
        {"at the handler stack's top", 0x00B01000, handler, false, 0},
        {"just below the handler stack", 0x00A01000, handler, true, 0x00B01000},
        {"unaligned top", 0x380FFF00, StackBounds{0x00A01000, 0x00B0100C}, true, 0x00B01000},
        {"no handler stack", 0x380FFF00, StackBounds{}, false, 0},
    };
    for (const auto& c : cases) {
        // The overflow stack is left empty here, so a fault below the handler stack moves to the
        // handler stack's top.
        const HandlerStackPlan plan = plan_handler_stack(c.esp, HandlerStacks{c.stack, {}});
        EXPECT_EQ(plan.switch_stack, c.switch_stack) << c.what;
        EXPECT_EQ(plan.top, c.top) << c.what;
    }

    // With the overflow stack below the handler stack's guard page and slack: a fault that ran
    // the handler stack into its guard is reported on the overflow stack, below the frames of
    // the handler that overflowed.
    const HandlerStacks both{handler, StackBounds{0x009E0000, 0x009F1000}};
    struct OverflowCase {
        const char* what;
        uint32_t esp;
        bool switch_stack;
        uint32_t top;
    } overflow_cases[] = {
        {"on the game's stack", 0x380FFF00, true, 0x00B01000},
        {"inside the handler", 0x00A80000, false, 0},
        {"at the bottom of the handler stack", 0x00A01000, true, 0x009F1000},
        {"in the guard page", 0x00A00F80, true, 0x009F1000},
        {"in the slack below the guard page", 0x009F2000, true, 0x009F1000},
        {"at the overflow stack's top", 0x009F1000, false, 0},
        {"inside the overflow stack (a fault while reporting)", 0x009E8000, false, 0},
        {"below the overflow stack", 0x009D0000, true, 0x00B01000},
    };
    for (const auto& c : overflow_cases) {
        const HandlerStackPlan plan = plan_handler_stack(c.esp, both);
        EXPECT_EQ(plan.switch_stack, c.switch_stack) << c.what;
        EXPECT_EQ(plan.top, c.top) << c.what;
    }

    // A fault passed on while host code runs on the game's stack (above the thread's own) or
    // on the handler stack (below it): the dispatch holds both.
    const StackBounds own{0x00030000, 0x00130000};
    const StackBounds game{0x38010000, 0x38110000};
    // The join takes the lower low and the higher high: the game's stack above the thread's own
    // gives own.low and game.high.
    const StackBounds joined = dispatch_bounds(game, own);
    EXPECT_EQ(joined.low, own.low);
    EXPECT_EQ(joined.high, game.high);
    // A handler stack below the thread's own extends the low end instead: 0x00001000 and own.high.
    const StackBounds nested = dispatch_bounds(StackBounds{0x00001000, 0x00010000}, own);
    EXPECT_EQ(nested.low, 0x00001000u);
    EXPECT_EQ(nested.high, own.high);
    const StackBounds same = dispatch_bounds(own, own);
    EXPECT_EQ(same.low, own.low);
    EXPECT_EQ(same.high, own.high);
    // An empty thread stack joins nothing: the bounds at the fault come back unchanged rather than
    // being widened down to 0.
    const StackBounds unknown = dispatch_bounds(game, StackBounds{});
    EXPECT_EQ(unknown.low, game.low);
    EXPECT_EQ(unknown.high, game.high);
}

// A fault passed on with the joined bounds that a frame-based handler then caught: the bounds
// of the fault are put back when the layer next runs on the thread, unless others were set.
TEST(FaultHandlerStack, BoundsWidenedForADispatchArePutBack) {
    const StackBounds own{0x00030000, 0x00130000};
    const StackBounds game{0x38010000, 0x38110000};
    // The widening records what `dispatch_bounds` produced and the game bounds the fault found, as
    // the layer would when passing a fault on.
    const WidenedBounds widening{dispatch_bounds(game, own), game};
    // The bounds in force are still the widened ones, so nobody has changed them, and the bounds
    // of the fault are returned.
    const auto back = bounds_to_put_back(widening.widened, widening);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->low, game.low);
    EXPECT_EQ(back->high, game.high);
    // Nothing widened, someone set other bounds since, or the fault was on the own stack.
    EXPECT_FALSE(bounds_to_put_back(widening.widened, std::nullopt).has_value());
    // Bounds that differ from the widened ones mean someone else set them since, and they are left
    // alone.
    EXPECT_FALSE(bounds_to_put_back(StackBounds{0x39000000, 0x39080000}, widening).has_value());
    // A fault on the thread's own stack widens to the same bounds, so there is nothing to put
    // back.
    EXPECT_FALSE(bounds_to_put_back(own, WidenedBounds{dispatch_bounds(own, own), own}).has_value());
}

TEST(FaultClassification, BreakpointAddress) {
    EXPECT_EQ(breakpoint_instruction_address(0x1001, 0x90, 0xCC), 0x1000u);
    // The byte just before EIP decides first: CD CC ends in an INT3, so it gives EIP - 1, not EIP
    // - 2.
    EXPECT_EQ(breakpoint_instruction_address(0x1001, 0xCD, 0xCC), 0x1000u);  // CD CC: the CC is an int3
    EXPECT_EQ(breakpoint_instruction_address(0x1002, 0xCD, 0x03), 0x1000u);
    // Bytes that form neither encoding fall back to EIP - 1.
    EXPECT_EQ(breakpoint_instruction_address(0x1001, 0x00, 0x00), 0x1000u);
}

TEST(FaultClassification, KindNames) {
    EXPECT_EQ(fault_kind_name(FaultKind::access_violation), "access violation");
    EXPECT_EQ(fault_kind_name(FaultKind::privileged_instruction), "privileged instruction");
    EXPECT_EQ(fault_kind_name(FaultKind::divide_error), "divide error");
}

// ---- Real faults ----

// Handles the one expected fault: records it and resumes at a chosen address.
struct Expected {
    // The EIP window, inclusive at both ends, in which a fault counts as the expected one.
    uint32_t routine = 0;
    uint32_t routine_end = 0;
    uint32_t resume_eip = 0;
    int faults = 0;
    // Copies taken before the handler edits anything, so the test sees EIP and the other registers
    // as they were at the fault.
    Fault fault;
    Registers registers;
};

// Passes on any fault outside the routine so that faults elsewhere in the process are not
// swallowed. The trap flag is cleared because the single-step case would otherwise trap again on
// every instruction after the resume.
FaultAction resume_after(const Fault& fault, Registers& registers, void* user) {
    auto& e = *static_cast<Expected*>(user);
    if (registers.eip < e.routine || registers.eip > e.routine_end) return FaultAction::pass_on;
    ++e.faults;
    e.fault = fault;
    e.registers = registers;
    registers.eip = e.resume_eip;
    registers.eflags &= ~eflags_trap;
    return FaultAction::resume;
}

class Faults : public ::testing::Test {
protected:
    // Runs even when an ASSERT ended the test early, so no handler keeps pointing at a destroyed
    // test struct.
    void TearDown() override { remove_fault_handler(); }
    CodeBlock code;
};

struct FaultCase {
    std::string name;
    // Set-up instructions whose own execution must not fault.
    std::vector<uint8_t> prefix;       // runs normally
    std::vector<uint8_t> instruction;  // faults
    FaultKind kind;
    // False for faults, whose EIP is at the instruction; true only for the single-step case, which
    // is reported after its NOP.
    bool reported_after = false;  // a trap: EIP is past the instruction
    bool has_address = false;
    uint32_t address = 0;
    bool write = false;
};

// `read_only_page` is used only by the read-only write case. A caller passing 0 must skip that
// case, as the port test does.
std::vector<FaultCase> fault_cases(uint32_t read_only_page) {
    using K = FaultKind;
    const std::vector<uint8_t> dx_60 = {0x66, 0xBA, 0x60, 0x00};  // mov dx, 60h
    return {
        {"cli", {}, {0xFA}, K::privileged_instruction},
        {"sti", {}, {0xFB}, K::privileged_instruction},
        {"hlt", {}, {0xF4}, K::privileged_instruction},
        {"in al, dx", dx_60, {0xEC}, K::privileged_instruction},
        {"out dx, al", dx_60, {0xEE}, K::privileged_instruction},
        {"in al, 60h", {}, {0xE4, 0x60}, K::privileged_instruction},
        {"out 20h, al", {}, {0xE6, 0x20}, K::privileged_instruction},
        {"insb", join({dx_60, {0x8D, 0x7C, 0x24, 0xFC}}), {0x6C}, K::privileged_instruction},
        {"outsb", join({dx_60, {0x89, 0xE6}}), {0x6E}, K::privileged_instruction},
        {"int 21h", {}, {0xCD, 0x21}, K::privileged_instruction},
        {"mov ds, bad selector", {0x66, 0xB8, 0x34, 0x12}, {0x8E, 0xD8}, K::privileged_instruction},
        {"mov cr0, eax", {}, {0x0F, 0x22, 0xC0}, K::privileged_instruction},
        {"write to 0x100", {}, {0xC7, 0x05, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00},
         K::access_violation, false, true, 0x100, true},
        {"read from 0x100", {}, {0xA1, 0x00, 0x01, 0x00, 0x00}, K::access_violation, false, true, 0x100, false},
        {"write to a read-only page", {}, join({{0xC7, 0x05}, le32(read_only_page + 8), {1, 0, 0, 0}}),
         K::access_violation, false, true, read_only_page + 8, true},
        {"ud2", {}, {0x0F, 0x0B}, K::illegal_instruction},
        {"div by zero", {0x31, 0xD2, 0x31, 0xC9}, {0xF7, 0xF1}, K::divide_error},
        {"idiv overflow", {0xB8, 0x00, 0x00, 0x00, 0x80, 0x99, 0xB9, 0xFF, 0xFF, 0xFF, 0xFF}, {0xF7, 0xF9},
         K::divide_error},
        {"int3", {}, {0xCC}, K::breakpoint},
        {"int 3 (CD 03)", {}, {0xCD, 0x03}, K::breakpoint},
        {"single step", {0x9C, 0x81, 0x0C, 0x24, 0x00, 0x01, 0x00, 0x00, 0x9D}, {0x90}, K::single_step, true},
    };
}

// Runs one case: the fault must be reported at the instruction (or after it for a trap) and
// execution must go on after it.
void run_case(CodeBlock& code, const FaultCase& c) {
    SCOPED_TRACE(c.name);
    const uint32_t marker = 0x600DF00D;
    // The trailing `mov eax, marker` runs only when the resume really landed after the
    // instruction, so the marker comes back from the call.
    const auto body = join({c.prefix, c.instruction, {0xB8}, le32(marker)});  // ...; mov eax, marker
    const uint32_t routine = code.put_routine(body);
    // For "in al, dx", the 4-byte `dx_60` prefix puts `at` at routine + body_offset + 4 and
    // `after` at routine + body_offset + 5.
    const uint32_t at = routine + CodeBlock::body_offset + static_cast<uint32_t>(c.prefix.size());
    const uint32_t after = at + static_cast<uint32_t>(c.instruction.size());
    Expected e;
    e.routine = routine;
    // The window covers the whole body, including the trailing mov, from the routine's start.
    e.routine_end = routine + CodeBlock::body_offset + static_cast<uint32_t>(body.size());
    e.resume_eip = after;
    auto installed = install_fault_handler(resume_after, &e);
    ASSERT_TRUE(installed.has_value()) << installed.error();
    EXPECT_EQ(CodeBlock::call(routine), marker);
    ASSERT_EQ(e.faults, 1);
    // Faults must be reported at the instruction, as Windows does. Traps such as single step are
    // reported at `after`.
    EXPECT_EQ(e.registers.eip, c.reported_after ? after : at);
    EXPECT_EQ(e.fault.kind, c.kind) << fault_kind_name(e.fault.kind);
    EXPECT_EQ(e.fault.has_address, c.has_address);
    if (c.has_address) {
        EXPECT_EQ(e.fault.address, c.address);
    }
    EXPECT_EQ(e.fault.write, c.write);
    // What this system reported, for the record (Linux: signal, si_code, trap number, error).
    std::printf("    %-26s signal %2d detail %#6x trap %#10x error %#6x\n", c.name.c_str(), e.fault.signal,
                static_cast<unsigned>(e.fault.detail), e.fault.trap, e.fault.error);
    const HostSegments host = host_segments();
    // The reported segment registers must be the host's, even though GS and FS are not checked.
    EXPECT_EQ(e.registers.cs, host.cs);
    EXPECT_EQ(e.registers.ds, host.ds);
    EXPECT_EQ(e.registers.ss, host.ss);
    // Removed before `e` goes out of scope, because the installed handler holds a pointer to it.
    remove_fault_handler();
}

TEST_F(Faults, EachKindIsReportedAtItsInstructionAndResumes) {
    auto read_only = allocate({.size = 0x1000, .protection = Protection::read_only});
    ASSERT_TRUE(read_only.has_value()) << read_only.error();
    // The page's address is passed as a 32-bit value to build the absolute write operand.
    for (const auto& c : fault_cases(*read_only)) run_case(code, c);
    (void)release(*read_only);
}

TEST_F(Faults, PortAccessesAreReportedWithThePortInDx) {
    const auto cases = fault_cases(0);
    for (const auto& c : cases) {
        // Only the two DX-port cases run here, so the 0 page given to `fault_cases` is never used.
        if (c.name != "in al, dx" && c.name != "out dx, al") continue;
        const uint32_t routine = code.put_routine(join({c.prefix, c.instruction}));
        Expected e;
        e.routine = routine;
        // A fixed 16-byte window that covers the 4-byte prefix and the 1-byte port instruction
        // after `body_offset`.
        e.routine_end = routine + 16;
        // `body_offset` + 5 skips `mov dx, 60h` (4 bytes) and the one-byte IN or OUT.
        e.resume_eip = routine + CodeBlock::body_offset + 5;
        ASSERT_TRUE(install_fault_handler(resume_after, &e).has_value());
        CodeBlock::call(routine);
        EXPECT_EQ(e.faults, 1) << c.name;
        // Only DX's low 16 bits matter, because the prefix loads DX alone and leaves the upper
        // half of EDX as it was.
        EXPECT_EQ(e.registers.edx & 0xFFFF, 0x60u) << c.name;
    }
}

// Emulates IN AL, DX (port 60h reads 5Ah) and CLI (clears a flag of its own).
struct Machine {
    int in_count = 0;
    bool interrupts = true;
};

// Reads the opcode straight from memory at EIP, which works because EIP is a flat host address
// here. Both emulated opcodes are one byte long, hence the single `eip += 1`. Any other privileged
// instruction is passed on.
FaultAction emulate(const Fault& fault, Registers& r, void* user) {
    auto& m = *static_cast<Machine*>(user);
    if (fault.kind != FaultKind::privileged_instruction) return FaultAction::pass_on;
    const uint8_t opcode = *reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(r.eip));
    if (opcode == 0xEC && (r.edx & 0xFFFF) == 0x60) {
        // Only AL is replaced; the other 24 bits of EAX are kept, as a real IN AL, DX would keep
        // them.
        r.eax = (r.eax & ~0xFFu) | 0x5A;
        ++m.in_count;
    } else if (opcode == 0xFA) {
        m.interrupts = false;
    } else {
        return FaultAction::pass_on;
    }
    r.eip += 1;
    return FaultAction::resume;
}

TEST_F(Faults, HandlerEmulatesInstructionsByEditingRegisters) {
    // mov dx, 60h; mov eax, 12345600h; in al, dx; cli; add eax, 100h
    const uint32_t routine = code.put_routine(
        {0x66, 0xBA, 0x60, 0x00, 0xB8, 0x00, 0x56, 0x34, 0x12, 0xEC, 0xFA, 0x05, 0x00, 0x01, 0x00, 0x00});
    Machine m;
    ASSERT_TRUE(install_fault_handler(emulate, &m).has_value());
    // EAX starts at 12345600h, the emulated IN makes it 1234565Ah, and the add of 100h gives
    // 1234575Ah. This proves the edited EAX and the resumed EIP both reached the code.
    EXPECT_EQ(CodeBlock::call(routine), 0x1234575Au);
    EXPECT_EQ(m.in_count, 1);
    EXPECT_FALSE(m.interrupts);
}

// An emulated instruction met while values are on the x87 stack (a signal and its return on
// Linux) leaves them there, under the control word in force: the game's code keeps floats on
// that stack across IN, OUT, INT n and the other instructions the handler emulates.
TEST_F(Faults, AnEmulatedInstructionKeepsTheX87State) {
    // The routine saves the test's own control word first and reloads it at the end, so the 0x027F
    // it installs for the check does not stay in force after the call.
    struct {
        uint16_t control = 0x027F;  // 53-bit precision, all exceptions masked: not the default
        uint16_t control_after = 0;
        uint16_t saved_control = 0;
        double values[3] = {};
    } data;
    // Turns a field's address into the little-endian 32-bit operand of an absolute memory
    // reference.
    const auto at = [](const void* field) { return le32(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(field))); };
    // fnstcw [saved_control]; fldcw [control]; fld1; fldpi; fldl2e; cli;
    // fstp qword [values]; fstp qword [values + 8]; fstp qword [values + 16];
    // fnstcw [control_after]; fldcw [saved_control]
    const uint32_t routine = code.put_routine(join(
        {{0xD9, 0x3D}, at(&data.saved_control), {0xD9, 0x2D}, at(&data.control), {0xD9, 0xE8, 0xD9, 0xEB, 0xD9, 0xEA},
         {0xFA}, {0xDD, 0x1D}, at(&data.values[0]), {0xDD, 0x1D}, at(&data.values[1]), {0xDD, 0x1D},
         at(&data.values[2]), {0xD9, 0x3D}, at(&data.control_after), {0xD9, 0x2D}, at(&data.saved_control)}));
    Machine m;
    ASSERT_TRUE(install_fault_handler(emulate, &m).has_value());
    CodeBlock::call(routine);
    EXPECT_FALSE(m.interrupts);
    // FSTP pops the last value pushed first: log2e, then pi, then 1.0. They must be exactly the
    // values pushed before the emulated CLI.
    EXPECT_EQ(data.values[0], std::numbers::log2e);
    EXPECT_EQ(data.values[1], std::numbers::pi);
    EXPECT_EQ(data.values[2], 1.0);
    // The control word read after the resume must still be the one in force at the fault, not one
    // the handler ran with.
    EXPECT_EQ(data.control_after, data.control);
}

FaultAction set_registers_at_cli(const Fault&, Registers& r, void*) {
    // Filters by the byte at EIP rather than the fault kind, so the CLI is the only instruction it
    // accepts.
    if (*reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(r.eip)) != 0xFA) return FaultAction::pass_on;
    r.esi = 0x1;
    r.edi = 0x10;
    r.ecx = 0x100;
    r.edx = 0x1000;
    r.ebx = 0x10000;
    r.ebp = 0x100000;
    r.eip += 1;
    return FaultAction::resume;
}

TEST_F(Faults, EveryEditedRegisterReachesTheCode) {
    // cli; mov eax, esi; add eax, edi; add eax, ecx; add eax, edx; add eax, ebx; add eax, ebp
    const uint32_t routine =
        code.put_routine({0xFA, 0x89, 0xF0, 0x01, 0xF8, 0x01, 0xC8, 0x01, 0xD0, 0x01, 0xD8, 0x01, 0xE8});
    ASSERT_TRUE(install_fault_handler(set_registers_at_cli, nullptr).has_value());
    // The routine adds ESI, EDI, ECX, EDX, EBX and EBP, which the handler set to 1 through 100000.
    // That gives 0x111111, where each hex digit belongs to one register, so a lost edit shows
    // which register was dropped.
    EXPECT_EQ(CodeBlock::call(routine), 0x111111u);
}

// INT3: the handler sees EIP at the 0xCC, as on Windows, and moves it on itself.
FaultAction step_over_int3(const Fault& fault, Registers& r, void* user) {
    if (fault.kind != FaultKind::breakpoint) return FaultAction::pass_on;
    *static_cast<uint32_t*>(user) = r.eip;
    r.eip += 1;
    return FaultAction::resume;
}

TEST_F(Faults, BreakpointReportsTheAddressOfTheInt3Byte) {
    // nop; int3; mov eax, 1234h
    const uint32_t routine = code.put_routine({0x90, 0xCC, 0xB8, 0x34, 0x12, 0x00, 0x00});
    uint32_t seen = 0;
    ASSERT_TRUE(install_fault_handler(step_over_int3, &seen).has_value());
    EXPECT_EQ(CodeBlock::call(routine), 0x1234u);
    // The NOP before the INT3 puts it at `body_offset` + 1. The handler's own `eip += 1` then
    // lands on the mov that returns 1234h.
    EXPECT_EQ(seen, routine + CodeBlock::body_offset + 1);
}

// A handler that faults itself: the nested fault is handled like the first one.
struct Nesting {
    // The routine that the handler calls from inside itself to raise a second fault.
    uint32_t cli_routine = 0;
    int depth = 0;
    int deepest = 0;
    int handled = 0;
};

FaultAction nested(const Fault& fault, Registers& r, void* user) {
    auto& n = *static_cast<Nesting*>(user);
    if (fault.kind != FaultKind::privileged_instruction) return FaultAction::pass_on;
    const uint8_t opcode = *reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(r.eip));
    ++n.depth;
    n.deepest = std::max(n.deepest, n.depth);
    // Calls the CLI routine while still handling the HLT. The inner CLI fault reenters this
    // handler at depth 2 and is counted first.
    if (opcode == 0xF4) CodeBlock::call(n.cli_routine);  // HLT: run code that faults again
    ++n.handled;
    --n.depth;
    r.eip += 1;
    return FaultAction::resume;
}

TEST_F(Faults, AFaultInsideTheHandlerIsHandled) {
    Nesting n;
    n.cli_routine = code.put_routine({0xFA});
    const uint32_t routine = code.put_routine({0xF4, 0xB8, 0x07, 0x00, 0x00, 0x00});  // hlt; mov eax, 7
    ASSERT_TRUE(install_fault_handler(nested, &n).has_value());
    EXPECT_EQ(CodeBlock::call(routine), 7u);
    // One count each for the HLT and the inner CLI, and a depth of 2 proves the second fault
    // arrived while the first handler was still running.
    EXPECT_EQ(n.handled, 2);
    EXPECT_EQ(n.deepest, 2);
}

// A fixed address that the machine code stores ESP to and reloads it from through an absolute
// operand.
uint32_t saved_esp = 0;

FaultAction skip_cli_recording_esp(const Fault& fault, Registers& r, void* user) {
    if (fault.kind != FaultKind::privileged_instruction) return FaultAction::pass_on;
    *static_cast<uint32_t*>(user) = r.esp;
    r.eip += 1;
    return FaultAction::resume;
}

// ESP is 1000h while the CLI faults, so the handler cannot use the faulting stack. The original
// ESP is reloaded from `saved_esp` afterwards so the routine can return and give back 5.
std::vector<uint8_t> cli_with_unusable_esp() {
    const uint32_t slot = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&saved_esp));
    // mov [saved_esp], esp; mov esp, 1000h; cli; mov esp, [saved_esp]; mov eax, 5
    return join({{0x89, 0x25}, le32(slot), {0xBC}, le32(0x1000), {0xFA, 0x8B, 0x25}, le32(slot),
                 {0xB8, 0x05, 0x00, 0x00, 0x00}});
}

TEST_F(Faults, HandlerRunsWhenTheFaultingCodeHasNoUsableStack) {
    const uint32_t routine = code.put_routine(cli_with_unusable_esp());
    uint32_t esp_at_fault = 0;
    ASSERT_TRUE(install_fault_handler(skip_cli_recording_esp, &esp_at_fault).has_value());
    EXPECT_EQ(CodeBlock::call(routine), 5u);
    // The reported ESP is the faulting one, 1000h, even though the handler ran somewhere else.
    EXPECT_EQ(esp_at_fault, 0x1000u);
}

TEST_F(Faults, FaultsOnAStartedThreadAreHandledThere) {
    const uint32_t routine = code.put_routine(cli_with_unusable_esp());
    uint32_t esp_at_fault = 0;
    ASSERT_TRUE(install_fault_handler(skip_cli_recording_esp, &esp_at_fault).has_value());
    uint32_t result = 0;
    // A thread started by `start_thread` gets its own fault stack, so the same unusable-ESP case
    // must be handled on that thread too.
    auto thread = start_thread("faulter", 0x40000, [&] { result = CodeBlock::call(routine); });
    ASSERT_TRUE(thread.has_value()) << thread.error();
    {
        auto joined = thread->join();
        ASSERT_TRUE(joined.has_value()) << joined.error();
    }
    EXPECT_EQ(result, 5u);
    EXPECT_EQ(esp_at_fault, 0x1000u);
}

// The faulting code left the direction flag set: the handler's own code must not copy
// backwards, and the flag is back when the code resumes.
struct DirectionCheck {
    uint32_t eflags = 0;
    bool copied = false;
};

// `rep movsb` copies forwards only when the direction flag is clear. With the faulting code's DF
// still set it would run backwards from the buffers' starts, and `copied` would not be true.
FaultAction copy_inside_handler(const Fault& fault, Registers& r, void* user) {
    if (fault.kind != FaultKind::privileged_instruction) return FaultAction::pass_on;
    auto& d = *static_cast<DirectionCheck*>(user);
    // The EFLAGS recorded here are the faulting code's, which must show DF set.
    d.eflags = r.eflags;
    static uint8_t from[256];
    static uint8_t to[256];
    for (int i = 0; i < 256; ++i) from[i] = static_cast<uint8_t>(i);
    void* dst = to;
    const void* src = from;
    uint32_t count = sizeof from;
    asm volatile("rep movsb" : "+D"(dst), "+S"(src), "+c"(count) : : "memory");
    d.copied = std::memcmp(from, to, sizeof from) == 0;
    r.eip += 1;
    return FaultAction::resume;
}

TEST_F(Faults, HandlerRunsWithTheDirectionFlagClear) {
    // std; cli; pushfd; pop eax; cld
    const uint32_t routine = code.put_routine({0xFD, 0xFA, 0x9C, 0x58, 0xFC});
    DirectionCheck d;
    ASSERT_TRUE(install_fault_handler(copy_inside_handler, &d).has_value());
    const uint32_t flags_after = CodeBlock::call(routine);
    EXPECT_TRUE(d.copied);
    EXPECT_NE(d.eflags & eflags_direction, 0u);
    // DF must be set again in the faulting code once it resumes, as STD left it.
    EXPECT_NE(flags_after & eflags_direction, 0u);
}

// Globals, so the routine can name them in absolute `fldcw` operands. The host word is reloaded
// after the CLI so the caller's x87 state is put back.
uint16_t control_word_game = 0x027F;  // 53-bit precision, as DOS games often set it
uint16_t control_word_host = 0x037F;

FaultAction record_control_word(const Fault& fault, Registers& r, void* user) {
    if (fault.kind != FaultKind::privileged_instruction) return FaultAction::pass_on;
    *static_cast<uint16_t*>(user) = r.x87_control;
    r.eip += 1;
    return FaultAction::resume;
}

TEST_F(Faults, TheFaultingCodesX87ControlWordIsReported) {
    const auto address = [](const uint16_t& v) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&v)); };
    // fldcw [game]; cli; fldcw [host]
    const uint32_t routine =
        code.put_routine(join({{0xD9, 0x2D}, le32(address(control_word_game)), {0xFA, 0xD9, 0x2D},
                               le32(address(control_word_host))}));
    uint16_t seen = 0;
    ASSERT_TRUE(install_fault_handler(record_control_word, &seen).has_value());
    CodeBlock::call(routine);
    // The handler must see the game's word loaded just before the fault, not the host word the
    // routine reloads afterwards.
    EXPECT_EQ(seen, 0x027F);
}

// A thread busy in its fault handler can be suspended, and goes on with its handling after.
struct SlowHandler {
    // A handshake between the two threads: `inside` is set by the faulting thread, and `release`
    // is set by the test thread.
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
};

FaultAction wait_inside_handler(const Fault& fault, Registers& r, void* user) {
    if (fault.kind != FaultKind::privileged_instruction) return FaultAction::pass_on;
    auto& h = *static_cast<SlowHandler*>(user);
    h.inside = true;
    while (!h.release) yield_thread();
    r.eip += 1;
    return FaultAction::resume;
}

TEST_F(Faults, AThreadInsideItsHandlerCanBeSuspended) {
    const uint32_t routine = code.put_routine({0xF4, 0xB8, 0x03, 0x00, 0x00, 0x00});  // hlt; mov eax, 3
    SlowHandler h;
    ASSERT_TRUE(install_fault_handler(wait_inside_handler, &h).has_value());
    uint32_t result = 0;
    auto thread = start_thread("trapped", 0x40000, [&] { result = CodeBlock::call(routine); });
    ASSERT_TRUE(thread.has_value()) << thread.error();
    while (!h.inside) yield_thread();
    ThreadHandle handle = thread->handle();
    ASSERT_TRUE(handle.suspend().has_value());
    auto r = handle.get_registers();
    ASSERT_TRUE(r.has_value()) << r.error();
    // While suspended in the handler, EIP must be in host code, not in the first 64 KiB from the
    // code block's base where the routine lives.
    EXPECT_FALSE(r->eip >= code.base() && r->eip < code.base() + 0x10000);  // in host code, not the routine
    // Resumed before `release` is set, so the handler finishes only after the suspend and resume;
    // a result of 3 shows the HLT was then skipped.
    ASSERT_TRUE(handle.resume().has_value());
    h.release = true;
    {
        auto joined = thread->join();
        ASSERT_TRUE(joined.has_value()) << joined.error();
    }
    EXPECT_EQ(result, 3u);
}

#ifndef _WIN32

// ---- What happens to faults that are passed on (in child processes) ----

void no_core_files() {
    // Core size 0 keeps the children that die by design from leaving core files.
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

// Counts its calls only when given a counter, and always passes the fault on.
FaultAction pass_everything(const Fault&, Registers&, void* user) {
    if (user) ++*static_cast<int*>(user);
    return FaultAction::pass_on;
}

void report_crash(const Fault& fault, const Registers&) {
    char text[96];
    const auto name = fault_kind_name(fault.kind);
    // `%.*s` because the name is a string_view that need not end in a NUL. The message goes out
    // through `write` on fd 2, which the death test matches against the expected stderr text.
    const int n = snprintf(text, sizeof text, "crash hook: %.*s\n", static_cast<int>(name.size()), name.data());
    if (n > 0) (void)!write(2, text, static_cast<size_t>(n));
}

using FaultsDeathTest = Faults;

// The `DeathTest` suffix lets GoogleTest run these tests first. The hook must print the kind of
// the UD2 fault, and the child must then die of SIGILL itself.
TEST_F(FaultsDeathTest, APassedOnFaultReachesTheCrashHookAndEndsTheProcess) {
    const uint32_t routine = code.put_routine({0x0F, 0x0B});  // ud2
    EXPECT_EXIT(
        {
            no_core_files();
            set_crash_hook(report_crash);
            (void)install_fault_handler(pass_everything, nullptr);
            CodeBlock::call(routine);
        },
        ::testing::KilledBySignal(SIGILL), "crash hook: illegal instruction");
}

// The crash hook does not depend on the fault handler: it is set after removal and still receives
// the divide error before the child dies of SIGFPE.
TEST_F(FaultsDeathTest, AfterRemovalFaultsGoToTheCrashHook) {
    const uint32_t routine = code.put_routine({0x31, 0xD2, 0x31, 0xC9, 0xF7, 0xF1});  // div by zero
    EXPECT_EXIT(
        {
            no_core_files();
            (void)install_fault_handler(pass_everything, nullptr);
            remove_fault_handler();
            set_crash_hook(report_crash);
            CodeBlock::call(routine);
        },
        ::testing::KilledBySignal(SIGFPE), "crash hook: divide error");
}

std::atomic<int> earlier_handler_calls{0};

// Steps EIP over the two-byte UD2 itself, so the code goes on to the following mov.
void earlier_handler(int, siginfo_t*, void* context) {
    ++earlier_handler_calls;
    static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_EIP] += 2;  // step over ud2
}

// The earlier SIGILL handler is installed before ours, so a fault that ours passes on must reach
// it. The child exits 0 only when ours ran once, the earlier handler ran once and the code went on
// to return 9.
TEST_F(FaultsDeathTest, APassedOnFaultReachesTheHandlerInstalledEarlier) {
    const uint32_t routine = code.put_routine({0x0F, 0x0B, 0xB8, 0x09, 0x00, 0x00, 0x00});  // ud2; mov eax, 9
    EXPECT_EXIT(
        {
            struct sigaction action{};
            action.sa_sigaction = earlier_handler;
            action.sa_flags = SA_SIGINFO;
            sigemptyset(&action.sa_mask);
            sigaction(SIGILL, &action, nullptr);
            int ours = 0;
            (void)install_fault_handler(pass_everything, &ours);
            const uint32_t result = CodeBlock::call(routine);
            std::exit(result == 9 && ours == 1 && earlier_handler_calls == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

#endif

}  // namespace
}  // namespace qv::platform
