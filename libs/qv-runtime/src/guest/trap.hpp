// The trap handler. The game's code runs natively; what a user-mode process may not do (CLI,
// STI, HLT, IN/OUT/INS/OUTS, INT n, loads of segment registers with the game's own selectors,
// accesses to the first 64 KiB) faults in the game's thread. The handler, installed first in
// the process's fault chain, decides what the faulting instruction meant, carries it out on the
// saved registers, moves EIP on and resumes the game. What it cannot carry out ends the run
// with the fatal report (exit code 3). It also serves the breakpoint bytes the runtime planted
// (segment sites), runs the single-step tracer, and writes the "UNHANDLED host exception"
// report for crashes of the host's own code that nothing handled.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fault.hpp"
#include "registers.hpp"
#include "x86.hpp"

namespace qv::runtime {
struct Machine;
}

namespace qv::trap {

// Installs the handler first in the fault chain and the crash report as the hook for faults
// that nothing handled.
std::expected<void, std::string> install();

// The first-chance handler: resume (registers edited) or pass the fault on. Faults outside the
// game's code (image and runtime arena) are always passed on, unreported.
platform::FaultAction exception_handler(const platform::Fault& fault, platform::Registers& registers,
                                        void* user) noexcept;

// The report of a host crash that nothing handled (the platform's crash hook; afterwards the
// process ends with the fault), after which every controller's vibration is stopped. At most
// four reports per process.
void crash_report(const platform::Fault& fault, const platform::Registers& registers) noexcept;
// The report's lines up to the code on the stack and the frame chain (without the Machine's
// part and without flushing), for tests.
std::vector<std::string> crash_report_lines(const platform::Fault& fault, const platform::Registers& registers);

// The single-step tracer: Off passes the fault on; Idle clears the trap flag and resumes;
// Tracing records the link address of EIP and counts down.
platform::FaultAction step_trace(runtime::Machine& machine, platform::Registers& registers);

// Carries out one decoded instruction that faulted without a breakpoint (step 7 of the
// handler): `fault_address` is the data address of a page fault, if any. Returns the action;
// a fatal case does not return.
platform::FaultAction emulate(runtime::Machine& machine, platform::Registers& registers,
                              const x86::Instruction& insn, std::optional<uint32_t> fault_address,
                              bool write);

// AL..BL, AH..BH, AX..DI, EAX..EDI; nothing for any other register.
std::optional<uint32_t> read_register(const platform::Registers& registers, x86::Register reg);
// AL..BL (low byte), AX..DI (low 16 bits), EAX..EDI; other registers (AH..BH included) give
// "unsupported destination register {}".
std::expected<void, std::string> write_register(platform::Registers& registers, x86::Register reg,
                                                uint32_t value);
// The linear (host) address of operand `index`: base + index * scale + displacement (16-bit
// wrapped under 16-bit addressing) plus the virtual base of its segment (LEA and the
// bound-register instructions: the offset only); string operands DS:ESI (or the override) and
// ES:EDI. A register or immediate operand gives 0; a missing operand nothing.
std::optional<uint32_t> operand_address(const platform::Registers& registers, const x86::Instruction& insn,
                                        unsigned index);
// The segment override when there is one; SS for a base of BP, EBP or ESP; else DS.
x86::Register effective_segment(const x86::Instruction& insn, x86::Register base);
// Intel syntax, as objdump writes it.
std::string instruction_text(const x86::Instruction& insn);

// Carries out one access to low memory (or through a segment with a base) from the scratch
// area of the runtime arena: the instruction is rebuilt there with its linear address already
// resolved, followed by a jump to `next`; EIP goes to the scratch code. `linear`: the memory
// operand already holds the linear address (a translation stub's access), no segment base is
// added. A string instruction whose elements do not all lie in one block of conventional
// memory (or that crosses 0x10000) is carried out element by element (MOVS, LODS, STOS) and
// EIP goes to `next`; CMPS and SCAS there give "string access at {:#x} crosses a block of
// conventional memory: {}".
std::expected<void, std::string> rewrite_low_access(runtime::Machine& machine, platform::Registers& registers,
                                                    const x86::Instruction& insn, uint32_t address,
                                                    uint32_t next, bool linear = false);

}  // namespace qv::trap
