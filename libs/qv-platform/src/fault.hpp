// Processor faults: one first-chance handler that sees every fault of every thread as a
// neutral fault record and register record, may edit the registers and resume, or pass the
// fault on; and a hook for host crashes that nothing handled.
//
// Windows: a vectored exception handler installed first (AddVectoredExceptionHandler) works on
// the thread's CONTEXT; the crash hook is the unhandled-exception filter, after which Windows
// ends the process with the exception code. Windows enters the handler on the stack the
// faulting code was using, below the exception record and context it wrote there; the layer
// moves the handler to a stack of its own per thread (`prepare_fault_stack`, 1 MiB with a guard
// page and slack below it, and below those a 128 KiB overflow stack) and holds that stack's
// bounds in the thread-information block while the handler runs, so that a fault on a full or
// foreign stack (the game's, or the interrupt stack) is still handled and nothing below a game
// routine's stack is overwritten. A fault inside the handler is handled where it happened; one
// that ran the handler stack into its guard page is reported on the overflow stack. The
// thread's last-error value is the same after the handler as before it. When a fault is passed
// on, the bounds in the thread-information block become those in force at the fault joined with
// the thread's own stack: the frame-based dispatch that follows (up to the unhandled-exception
// filter, the crash hook) accepts exception registrations on either stack instead of stopping
// at the first one outside the bounds ("stack invalid"), which would end the process with no
// report while a thread runs host code with the game's or the interrupt stack's bounds. Should a
// frame-based handler catch that fault, the bounds of the fault are put back when the layer next
// runs on the thread (its continue handler, its next fault, `set_stack_bounds`).
//
// Linux i386: sigaction for SIGSEGV, SIGILL, SIGTRAP, SIGFPE and SIGBUS with SA_SIGINFO,
// SA_ONSTACK and SA_NODEFER, working on the ucontext_t. The handler runs on an alternate signal
// stack of the faulting thread (`prepare_fault_stack`), so it still runs when the faulting code
// left ESP unusable; SA_NODEFER lets a handler fault again (a nested fault is handled like the
// first). A fault passed on goes to the handler installed before this one, else to the crash
// hook, after which the process dies of the signal. Linux reports faults differently from
// Windows, and the record hides that:
// - INT3 leaves EIP one byte past the 0xCC (two past CD 03); the record's EIP is moved back to
//   the instruction, as Windows reports it, before the handler sees it.
// - A general-protection fault (IN, OUT, INS, OUTS, CLI, STI, HLT, INT n, a privileged opcode,
//   a bad selector loaded into a segment register) arrives as SIGSEGV with si_code SI_KERNEL
//   and address 0. It is reported as `privileged_instruction` without an address, never as an
//   access to address 0. Windows reports the same faults as STATUS_PRIVILEGED_INSTRUCTION or
//   as an access violation at 0xFFFFFFFF; both become `privileged_instruction` too.
// - A page fault carries the write flag in bit 1 of the error code (REG_ERR).
// - INT 80h is a real system call on Linux and never faults.
//
// What qemu-i386 7.2 (qemu-user) delivers, as measured by this layer's tests:
// - REG_TRAPNO is always 0xFFFFFFFF; the layer classifies by signal and si_code then (it uses
//   the trap number when a real kernel supplies it). REG_ERR is filled.
// - CLI, STI, HLT, IN/OUT (immediate port and DX), INSB, OUTSB, MOV to CR0, RDMSR: SIGSEGV,
//   SI_KERNEL, address 0, error code 0, EIP at the instruction.
// - INT 21h: SIGSEGV, SI_KERNEL, error code 0x10A (the gate's number x 8 + 2), EIP at it.
// - MOV DS / POP DS / LES with selector 0x1234: SIGSEGV, SI_KERNEL, error code 0x1234; MOV SS
//   with a null selector: SIGSEGV, SI_KERNEL, error code 0.
// - INT3 and CD 03: SIGTRAP, SI_KERNEL, EIP after the instruction.
// - UD2: SIGILL, ILL_ILLOPN, address = EIP. ICEBP (F1): SIGILL too (hardware gives #DB).
// - A write to 0x100: SIGSEGV, SEGV_MAPERR, address 0x100, error code 6; a read: error code 4;
//   a write to a read-only page: SEGV_ACCERR, error code 7; executing a page without execute
//   permission: SEGV_ACCERR, error code 5 (no instruction-fetch bit).
// - DIV by zero and IDIV overflow: SIGFPE, FPE_INTDIV, EIP at the instruction.
// - The trap flag: SIGTRAP with TRAP_BRKPT (a real kernel sends TRAP_TRACE), EIP after the
//   next instruction.
// - INTO with overflow: SIGSEGV, SI_KERNEL (reported as `privileged_instruction` there).
// - FS holds the null selector, and an access through it is not a fault but an access to
//   the offset itself (a page fault at the offset when nothing is mapped there).
// - The handler's stack is not aligned to 16 bytes and the direction flag is left as the
//   faulting code had it; the layer's signal handlers realign the stack and clear the flag.
// - All threads share one descriptor table, so a signal return reloads GS from a thread-storage
//   descriptor that holds the base of whichever thread set it last; the layer's handlers
//   rewrite it with their own thread's base before they return (see posix::keep_thread_storage).
//   Two threads returning from signals at the same instant could still cross.
// - The x87 control word is reported; the trap number is not (see above).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "registers.hpp"
#include "thread.hpp"

namespace qv::platform {

enum class FaultKind : uint8_t {
    access_violation,        // a page fault: `address` is the data address, `write` its kind
    illegal_instruction,     // an undefined opcode (UD2 and the like)
    privileged_instruction,  // a general-protection fault (see above); no address
    breakpoint,              // INT3; EIP is at the breakpoint instruction
    single_step,             // the trap flag or a debug register; EIP is the next instruction
    divide_error,            // DIV or IDIV by zero or with a quotient that does not fit
    other,                   // anything else (floating point, alignment, signals sent by kill)
};

// "access violation", "illegal instruction", "privileged instruction", "breakpoint",
// "single step", "divide error", "other".
std::string_view fault_kind_name(FaultKind kind);

struct Fault {
    FaultKind kind = FaultKind::other;
    // The exception code Windows reports (on Linux the code Windows would report for the same
    // fault: 0xC0000005, 0xC000001D, 0xC0000096, 0x80000003, 0x80000004, 0xC0000094; 0 for a
    // signal sent by a process).
    uint32_t code = 0;
    bool has_address = false;  // `address` holds the data address of a page fault
    uint32_t address = 0;
    bool write = false;  // the page fault was a write
    // The page fault was an instruction fetch from memory that may not be executed (data
    // execution prevention: Windows' first parameter 8; Linux: bit 4 of the error code, which
    // qemu-i386 does not set).
    bool execute = false;
    // The platform's own description, for logs. Windows: signal 0, detail = the record's first
    // parameter, trap and error 0xFFFFFFFF. Linux: the signal, its si_code as detail, the trap
    // number (0xFFFFFFFF when unknown, as under qemu) and the error code.
    int32_t signal = 0;
    int32_t detail = 0;
    uint32_t trap = 0xFFFFFFFF;
    uint32_t error = 0xFFFFFFFF;
};

enum class FaultAction : uint8_t {
    resume,   // continue the thread with the (edited) registers
    pass_on,  // let the fault go to whatever handles it next; edits are dropped
};

// Runs on the faulting thread, inside the fault (a signal handler on Linux): it must not wait
// for anything the faulting code might hold. It must not throw.
using FaultHandler = FaultAction (*)(const Fault& fault, Registers& registers, void* user);
// Runs once for a fault that nothing handled, before the process ends.
using CrashHook = void (*)(const Fault& fault, const Registers& registers);

// Installs `handler` as the first handler of every fault in the process (replacing one this
// layer installed before) and prepares the calling thread's fault stack.
std::expected<void, std::string> install_fault_handler(FaultHandler handler, void* user);
// Removes the handler: faults then go to the handler installed before this layer's (Linux) or
// to the next vectored handler and the frames' handlers (Windows), and from there to the crash
// hook.
void remove_fault_handler();
// Sets (or clears, with nullptr) the hook for faults that nothing handled.
void set_crash_hook(CrashHook hook);
// Gives the calling thread its fault stack (Linux: the alternate signal stack; Windows: the
// handler stack). Threads started by `start_thread` and the thread that installs the handler
// have one; on other threads a fault is handled on the faulting stack.
std::expected<void, std::string> prepare_fault_stack();

// ---- Decisions shared by both systems (used by the implementations, tested on Linux) ----

// A Windows exception record: code, number of parameters and the first two parameters. A
// guard-page violation (0x80000001: the first touch of a PAGE_GUARD page, which the system
// then makes accessible) is an access violation at its address under its own code.
Fault classify_win32_exception(uint32_t code, uint32_t parameter_count, uint32_t parameter0,
                               uint32_t parameter1);

// What a Linux signal handler receives (signal numbers and si_code values of Linux i386).
struct PosixSignal {
    int32_t signal = 0;
    int32_t code = 0;  // si_code
    uint32_t address = 0;  // si_addr
    uint32_t trap = 0xFFFFFFFF;  // REG_TRAPNO; 0xFFFFFFFF when not supplied
    uint32_t error = 0;  // REG_ERR
};
Fault classify_posix_signal(const PosixSignal& s);

// "read", "write" or "execute": the kind of a page fault's access, for messages.
std::string_view access_kind_name(const Fault& fault);

// A thread's fault stacks (Windows): the handler stack, with a guard page and slack below it,
// and below those the overflow stack, on which an overflow of the handler stack (a fault with
// ESP in the guard page or the slack) is reported. Either may be empty.
struct HandlerStacks {
    StackBounds handler;
    StackBounds overflow;
};
// Where a fault handler runs: `switch_stack` with ESP at `top` (the stack's top, 16-byte
// aligned). A fault on any other stack moves to the handler stack's top; one inside the handler
// or the overflow stack is handled where it happened; one between them (the handler stack ran
// into its guard) moves to the overflow stack's top, so that the handler's frames stay intact.
struct HandlerStackPlan {
    bool switch_stack = false;
    uint32_t top = 0;
};
HandlerStackPlan plan_handler_stack(uint32_t esp, const HandlerStacks& stacks);
// The bounds the system holds while a fault passed on goes through the frame-based handlers:
// those in force at the fault joined with the thread's own stack.
StackBounds dispatch_bounds(StackBounds at_fault, StackBounds thread_stack);
// A frame-based handler may catch a fault that was passed on with those joined bounds, and the
// thread then runs on with them. The layer puts back the bounds of the fault as soon as it runs
// on that thread again (its continue handler, its next fault): the bounds to write, given those
// in force and the record of the widening, or nothing when someone has set others since (or
// nothing was widened).
struct WidenedBounds {
    StackBounds widened;   // what the pass-on left in force
    StackBounds at_fault;  // what the fault found
};
std::optional<StackBounds> bounds_to_put_back(StackBounds in_force, const std::optional<WidenedBounds>& widening);

// The address of the breakpoint instruction, given EIP after it and the two bytes before
// EIP: 0xCC right before gives EIP - 1, CD 03 gives EIP - 2, anything else EIP - 1.
uint32_t breakpoint_instruction_address(uint32_t eip_after, uint8_t two_before, uint8_t one_before);

}  // namespace qv::platform
