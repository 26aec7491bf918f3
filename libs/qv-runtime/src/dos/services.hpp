// The software-interrupt dispatcher: every INT n the game executes faults, and the trap handler,
// with EIP already past the instruction, hands the saved registers here. Services read and
// change the registers in place; a 16- or 8-bit result leaves the rest of its 32-bit register.
// CF with an error code in AX is the error return of DOS and DPMI.
//
// Served: BIOS video (INT 10h), keyboard (16h) and clock (1Ah) in bios.hpp, DOS (21h) and the
// multiplex interrupt (2Fh) in dos.hpp, DPMI (31h), the mouse (33h, absent) and Virtual DMA
// Services (4Bh, refused). No INT n is ever reflected to a handler of the game.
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
// "unhandled software interrupt {:02x}h" for a vector outside the served set, and the error of
// a service (a guest buffer that cannot be used), end the run through the fatal report.
std::expected<void, std::string> dispatch_interrupt(runtime::Machine& machine,
                                                    platform::Registers& registers, uint8_t vector);

// "eax={:08x} ebx={:08x} ecx={:08x} edx={:08x} esi={:08x} edi={:08x} ebp={:08x} esp={:08x}
// eflags={:08x}".
std::string format_registers(const platform::Registers& registers);
// A byte of the guest's text shown as the one character whose code point it is (UTF-8).
std::string as_character(uint8_t byte);

// Register parts as the services read and write them.
namespace reg {
using platform::Registers;
inline uint8_t al(const Registers& r) { return static_cast<uint8_t>(r.eax); }
inline uint8_t ah(const Registers& r) { return static_cast<uint8_t>(r.eax >> 8); }
inline uint16_t ax(const Registers& r) { return static_cast<uint16_t>(r.eax); }
inline uint8_t bl(const Registers& r) { return static_cast<uint8_t>(r.ebx); }
inline uint16_t bx(const Registers& r) { return static_cast<uint16_t>(r.ebx); }
inline uint16_t cx(const Registers& r) { return static_cast<uint16_t>(r.ecx); }
inline uint8_t dl(const Registers& r) { return static_cast<uint8_t>(r.edx); }
inline uint16_t dx(const Registers& r) { return static_cast<uint16_t>(r.edx); }

inline void set_low16(uint32_t& reg, uint16_t v) { reg = (reg & 0xFFFF0000u) | v; }
inline void set_low8(uint32_t& reg, uint8_t v) { reg = (reg & 0xFFFFFF00u) | v; }
inline void set_high8(uint32_t& reg, uint8_t v) { reg = (reg & 0xFFFF00FFu) | uint32_t{v} << 8; }
inline void set_flag(Registers& r, uint32_t flag, bool on) {
    r.eflags = on ? (r.eflags | flag) : (r.eflags & ~flag);
}
// The DOS and DPMI error return: CF := 1, AX := code (the upper half of EAX unchanged).
inline void fail_with(Registers& r, uint16_t code) {
    set_flag(r, platform::eflags_carry, true);
    set_low16(r.eax, code);
}
inline void succeed(Registers& r) { set_flag(r, platform::eflags_carry, false); }
}  // namespace reg

}  // namespace qv::services
