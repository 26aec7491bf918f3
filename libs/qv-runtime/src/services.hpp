// The software-interrupt dispatcher: every INT n the game executes faults, and the trap handler,
// with EIP already past the instruction, hands the saved registers here. Services read and
// change the registers in place; a 16- or 8-bit result leaves the rest of its 32-bit register.
// CF with an error code in AX is the error return of DOS and DPMI.
//
// This build serves the mouse (INT 33h, absent), Virtual DMA Services (INT 4Bh, refused),
// BIOS video (INT 10h), the interrupt vectors (INT 21h function 25h) and the program exit of DOS
// (INT 21h function 4Ch); the other functions of INT 10h, 16h, 1Ah, 21h, 2Fh and 31h are logged
// as not implemented and answered with their service's error convention.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "registers.hpp"

namespace qv::runtime {
struct Machine;
}

namespace qv::services {

// Counts the call (by vector, and by AH for INT 21h and 31h) and serves it. The error
// "unhandled software interrupt {:02x}h" for a vector outside the served set.
std::expected<void, std::string> dispatch_interrupt(runtime::Machine& machine,
                                                    platform::Registers& registers, uint8_t vector);

// "eax={:08x} ebx={:08x} ecx={:08x} edx={:08x} esi={:08x} edi={:08x} ebp={:08x} esp={:08x}
// eflags={:08x}".
std::string format_registers(const platform::Registers& registers);

}  // namespace qv::services
