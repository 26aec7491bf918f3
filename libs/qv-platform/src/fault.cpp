// How the systems' fault reports become one fault record.
#include "fault.hpp"

#include <algorithm>

namespace qv::platform {
namespace {

// Windows exception codes.
constexpr uint32_t status_access_violation = 0xC0000005;
constexpr uint32_t status_guard_page_violation = 0x80000001;
constexpr uint32_t status_illegal_instruction = 0xC000001D;
constexpr uint32_t status_privileged_instruction = 0xC0000096;
constexpr uint32_t status_breakpoint = 0x80000003;
constexpr uint32_t status_single_step = 0x80000004;
// The wx86 breakpoint and single-step codes are classified exactly like the plain ones.
constexpr uint32_t status_wx86_single_step = 0x4000001E;
constexpr uint32_t status_wx86_breakpoint = 0x4000001F;
constexpr uint32_t status_integer_divide_by_zero = 0xC0000094;
// Integer overflow, array bounds, misalignment and the two float codes are not cases in
// classify_win32_exception and stay FaultKind::other there; classify_posix_signal uses them as
// codes of its other faults.
constexpr uint32_t status_integer_overflow = 0xC0000095;
constexpr uint32_t status_array_bounds_exceeded = 0xC000008C;
constexpr uint32_t status_datatype_misalignment = 0x80000002;
constexpr uint32_t status_in_page_error = 0xC0000006;
constexpr uint32_t status_float_invalid_operation = 0xC0000090;
constexpr uint32_t status_float_multiple_traps = 0xC00002B5;

// Linux i386 signal numbers and si_code values.
constexpr int32_t sig_ill = 4;
constexpr int32_t sig_trap = 5;
constexpr int32_t sig_bus = 7;
constexpr int32_t sig_fpe = 8;
constexpr int32_t sig_segv = 11;
// si_code SI_KERNEL; the SEGV, TRAP and BUS branches use it to tell kernel-raised signals from
// those with a more specific si_code.
constexpr int32_t si_kernel = 0x80;
constexpr int32_t ill_prvopc = 5;
constexpr int32_t fpe_intdiv = 1;
constexpr int32_t bus_adraln = 1;

// x86 exception vectors.
constexpr uint32_t trap_divide = 0;
constexpr uint32_t trap_debug = 1;
constexpr uint32_t trap_breakpoint = 3;
constexpr uint32_t trap_overflow = 4;
constexpr uint32_t trap_bound = 5;
constexpr uint32_t trap_page_fault = 14;
constexpr uint32_t trap_alignment = 17;
constexpr uint32_t trap_simd = 19;
// The vector when none is known; the SEGV and FPE branches then decide from si_code.
constexpr uint32_t trap_unknown = 0xFFFFFFFF;

// Every other field keeps its default member value, so only the branches that set has_address give
// a fault an address.
Fault make(FaultKind kind, uint32_t code) {
    Fault f;
    f.kind = kind;
    f.code = code;
    return f;
}

}  // namespace

std::string_view fault_kind_name(FaultKind kind) {
    switch (kind) {
    case FaultKind::access_violation: return "access violation";
    case FaultKind::illegal_instruction: return "illegal instruction";
    case FaultKind::privileged_instruction: return "privileged instruction";
    case FaultKind::breakpoint: return "breakpoint";
    case FaultKind::single_step: return "single step";
    case FaultKind::divide_error: return "divide error";
    case FaultKind::other: return "other";
    }
    return "?";
}

Fault classify_win32_exception(uint32_t code, uint32_t parameter_count, uint32_t parameter0,
                               uint32_t parameter1) {
    Fault f = make(FaultKind::other, code);
    // detail is the first exception parameter, or 0 when there are none, whatever the code.
    f.detail = static_cast<int32_t>(parameter_count > 0 ? parameter0 : 0);
    switch (code) {
    case status_access_violation:
    case status_guard_page_violation:
        // A general-protection fault is reported as an access violation at 0xFFFFFFFF.
        if (code == status_access_violation && parameter_count >= 2 && parameter1 == 0xFFFFFFFF) {
            f.kind = FaultKind::privileged_instruction;
        } else {
            f.kind = FaultKind::access_violation;
            // parameter0 is the access type, 1 write, 8 execute, anything else read; parameter1 is
            // the address. With fewer than two parameters the fault has no address.
            if (parameter_count >= 2) {
                f.has_address = true;
                f.address = parameter1;
                f.write = parameter0 == 1;
                f.execute = parameter0 == 8;
            }
        }
        break;
    case status_illegal_instruction: f.kind = FaultKind::illegal_instruction; break;
    case status_privileged_instruction: f.kind = FaultKind::privileged_instruction; break;
    case status_breakpoint:
    case status_wx86_breakpoint: f.kind = FaultKind::breakpoint; break;
    case status_single_step:
    case status_wx86_single_step: f.kind = FaultKind::single_step; break;
    case status_integer_divide_by_zero: f.kind = FaultKind::divide_error; break;
    // An in-page error keeps kind other but records the address and whether parameter0 says write;
    // execute is never set here.
    case status_in_page_error:
        if (parameter_count >= 2) {
            f.has_address = true;
            f.address = parameter1;
            f.write = parameter0 == 1;
        }
        break;
    default: break;
    }
    return f;
}

Fault classify_posix_signal(const PosixSignal& s) {
    Fault f;
    if (s.code <= 0) {
        // Sent by a process (kill, tgkill, sigqueue): not a fault of the thread's code.
        f = make(FaultKind::other, 0);
    } else if (s.signal == sig_segv) {
        // A page fault is vector 14, or an unknown vector with any positive si_code but SI_KERNEL.
        const bool page_fault =
            s.trap == trap_page_fault || (s.trap == trap_unknown && s.code != si_kernel);
        if (page_fault) {
            f = make(FaultKind::access_violation, status_access_violation);
            f.has_address = true;
            f.address = s.address;
            // Page-fault error code bits: bit 1 is set for a write, bit 4 for an instruction
            // fetch.
            f.write = (s.error & 2) != 0;
            f.execute = (s.error & 0x10) != 0;
        } else if (s.trap == trap_overflow) {
            f = make(FaultKind::other, status_integer_overflow);
        } else if (s.trap == trap_bound) {
            f = make(FaultKind::other, status_array_bounds_exceeded);
        } else {
            // #GP (and #TS, #NP, #SS): privileged instructions, port access, INT n, selectors.
            f = make(FaultKind::privileged_instruction, status_privileged_instruction);
        }
    } else if (s.signal == sig_trap) {
        // Vector 3 is always a breakpoint, vector 1 always a single step; any other vector is a
        // breakpoint only with SI_KERNEL.
        const bool breakpoint = s.trap == trap_breakpoint || (s.trap != trap_debug && s.code == si_kernel);
        f = breakpoint ? make(FaultKind::breakpoint, status_breakpoint)
                       : make(FaultKind::single_step, status_single_step);
    } else if (s.signal == sig_ill) {
        f = s.code == ill_prvopc ? make(FaultKind::privileged_instruction, status_privileged_instruction)
                                 : make(FaultKind::illegal_instruction, status_illegal_instruction);
    } else if (s.signal == sig_fpe) {
        // A divide error is vector 0, or an unknown vector with FPE_INTDIV; other FPE signals
        // become other with a float code, the multiple-traps one for SIMD vector 19.
        if (s.trap == trap_divide || (s.trap == trap_unknown && s.code == fpe_intdiv))
            f = make(FaultKind::divide_error, status_integer_divide_by_zero);
        else
            f = make(FaultKind::other, s.trap == trap_simd ? status_float_multiple_traps
                                                           : status_float_invalid_operation);
    } else if (s.signal == sig_bus) {
        if (s.code == si_kernel) {
            // Segment not present or stack-segment fault: a bad selector.
            f = make(FaultKind::privileged_instruction, status_privileged_instruction);
        } else if (s.code == bus_adraln || s.trap == trap_alignment) {
            // BUS_ADRALN or vector 17 is a misalignment; any other bus error is taken as an
            // in-page error with address and write bit.
            f = make(FaultKind::other, status_datatype_misalignment);
        } else {
            f = make(FaultKind::other, status_in_page_error);
            f.has_address = true;
            f.address = s.address;
            f.write = (s.error & 2) != 0;
        }
    } else {
        f = make(FaultKind::other, 0);
    }
    // Runs after every branch, the process-sent one included, so the raw signal, si_code, trap and
    // error are kept; detail here is the si_code.
    f.signal = s.signal;
    f.detail = s.code;
    f.trap = s.trap;
    f.error = s.error;
    return f;
}

std::string_view access_kind_name(const Fault& fault) {
    // Execute wins over write, and a fault with neither is named read, even one without an
    // address.
    return fault.execute ? "execute" : fault.write ? "write" : "read";
}

// Stacks are taken as (low, high]: an esp equal to low is outside, one equal to high is on the
// stack. The default plan keeps the current stack. An overflow stack counts only if non-empty and
// wholly at or below handler.low. An esp between its top and handler.low switches to it, and any
// other esp outside both stacks switches to the handler stack. New tops are rounded down to 16
// bytes, e.g. 0x7FFFF gives 0x7FFF0.
HandlerStackPlan plan_handler_stack(uint32_t esp, const HandlerStacks& stacks) {
    HandlerStackPlan plan;
    const StackBounds& handler = stacks.handler;
    const StackBounds& overflow = stacks.overflow;
    if (handler.high <= handler.low) return plan;  // none
    if (esp > handler.low && esp <= handler.high) return plan;  // already on it
    const bool has_overflow = overflow.high > overflow.low && overflow.high <= handler.low;
    if (has_overflow) {
        if (esp > overflow.low && esp <= overflow.high) return plan;  // reporting an overflow
        if (esp > overflow.high && esp <= handler.low) {
            plan.switch_stack = true;
            plan.top = overflow.high & ~uint32_t{15};
            return plan;
        }
    }
    plan.switch_stack = true;
    plan.top = handler.high & ~uint32_t{15};
    return plan;
}

StackBounds dispatch_bounds(StackBounds at_fault, StackBounds thread_stack) {
    // An empty (high <= low) side gives way to the other; otherwise the union, e.g. {0x1000,
    // 0x2000} and {0x1800, 0x3000} give {0x1000, 0x3000}.
    if (thread_stack.high <= thread_stack.low) return at_fault;
    if (at_fault.high <= at_fault.low) return thread_stack;
    return StackBounds{std::min(at_fault.low, thread_stack.low), std::max(at_fault.high, thread_stack.high)};
}

std::optional<StackBounds> bounds_to_put_back(StackBounds in_force, const std::optional<WidenedBounds>& widening) {
    // The at-fault bounds come back only when a widening was recorded, the bounds in force still
    // equal the widened ones exactly, and the widening changed something.
    if (!widening) return std::nullopt;
    const StackBounds& w = widening->widened;
    if (in_force.low != w.low || in_force.high != w.high) return std::nullopt;
    if (w.low == widening->at_fault.low && w.high == widening->at_fault.high) return std::nullopt;
    return widening->at_fault;
}

uint32_t breakpoint_instruction_address(uint32_t eip_after, uint8_t two_before, uint8_t one_before) {
    // eip_after is just past the trapping instruction. The one-byte 0xCC form is one byte back and
    // the two-byte CD 03 form two back, e.g. 0x1002 gives 0x1000. A last byte of 0xCC always
    // counts as the one-byte form.
    if (one_before != 0xCC && two_before == 0xCD && one_before == 0x03) return eip_after - 2;
    return eip_after - 1;
}

}  // namespace qv::platform
