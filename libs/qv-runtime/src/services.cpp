/*
 * Serves the software interrupts the game raises by reading and changing the trapped registers in
 * place. dispatch_interrupt counts each call by vector, and by AH for INT 21h and 31h, before
 * choosing a handler, so even an unknown vector is counted before its error is returned. Results
 * are mostly written through set_low16, set_low8 and set_high8, which keep the other bits of the
 * 32-bit register, and INT 31h goes to dpmi::int31. Functions a handler does not serve are logged
 * at WARN, with the register text built only when that level is enabled.
 */
#include "services.hpp"

#include <fmt/format.h>

#include "dpmi.hpp"
#include "log.hpp"
#include "machine.hpp"

namespace qv::services {
namespace {

using platform::Registers;

uint8_t al(const Registers& r) { return static_cast<uint8_t>(r.eax); }
uint8_t ah(const Registers& r) { return static_cast<uint8_t>(r.eax >> 8); }
uint16_t ax(const Registers& r) { return static_cast<uint16_t>(r.eax); }
uint8_t bl(const Registers& r) { return static_cast<uint8_t>(r.ebx); }

// Replaces bits 0-15 and keeps 16-31, e.g. 0xFFFF3900 with 1 becomes 0xFFFF0001.
void set_low16(uint32_t& reg, uint16_t v) { reg = (reg & 0xFFFF0000u) | v; }
void set_low8(uint32_t& reg, uint8_t v) { reg = (reg & 0xFFFFFF00u) | v; }
// Replaces bits 8-15 only, the AH/BH/CH/DH part.
void set_high8(uint32_t& reg, uint8_t v) { reg = (reg & 0xFFFF00FFu) | uint32_t{v} << 8; }
void set_flag(Registers& r, uint32_t flag, bool on) {
    r.eflags = on ? (r.eflags | flag) : (r.eflags & ~flag);
}
// The DOS and DPMI error return: CF := 1, AX := code.
void fail_with(Registers& r, uint16_t code) {
    set_flag(r, platform::eflags_carry, true);
    set_low16(r.eax, code);
}

// A byte shown as the one character whose code point it is.
std::string as_character(uint8_t byte) {
    std::string s;
    // Bytes 80h-FFh become the two-byte UTF-8 form of the same code point, e.g. E9h as C3h A9h, so
    // the trace log gets valid UTF-8.
    if (byte < 0x80) {
        s.push_back(static_cast<char>(byte));
    } else {
        s.push_back(static_cast<char>(0xC0 | byte >> 6));
        s.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
    return s;
}

void int10(runtime::Machine& machine, Registers& r) {
    switch (ah(r)) {
    case 0x00:
        log::info("BIOS: set video mode {:02x}h", al(r));
        // Bit 7 of AL is dropped before storing, so mode 83h is remembered as 3.
        machine.video_mode = al(r) & 0x7F;
        return;
    case 0x03:
        set_low16(r.edx, 0);
        set_low16(r.ecx, 0x0607);
        return;
    case 0x0E: log::trace("BIOS tty: {}", as_character(al(r))); return;
    case 0x0F:
        // The stored mode goes to AL, 50h to AH and 0 to BH, leaving the other bits of EAX and
        // EBX.
        set_low8(r.eax, machine.video_mode);
        set_high8(r.eax, 0x50);
        set_high8(r.ebx, 0);
        return;
    case 0x12:
        // Only BL = 10h is answered; any other subfunction falls through to the warning with the
        // registers unchanged.
        if (bl(r) == 0x10) {
            set_low16(r.ebx, 0x0003);
            set_low16(r.ecx, 0);
            return;
        }
        break;
    case 0x1A:
        set_low8(r.eax, 0x1A);
        set_low16(r.ebx, 0x0008);
        return;
    case 0x4F:
        log::debug("VESA function {:04x}h not supported", ax(r));
        // AL is not 4Fh, so a VESA caller sees the function as unsupported.
        set_low16(r.eax, 0x0100);
        return;
    // These functions are accepted silently, with no change to the registers.
    case 0x01: case 0x02: case 0x05: case 0x06: case 0x07: case 0x09: case 0x0B: case 0x10: case 0x11:
        return;
    default: break;
    }
    if (log::enabled(log::Warn))
        log::warn("int 10h function {:02x}h not implemented ({})", ah(r), format_registers(r));
}

void int16(Registers& r) {
    // Nothing puts keys into the BIOS key buffer (the game reads the keyboard through IRQ 1
    // and port 60h) and the shift state never changes.
    switch (ah(r)) {
    case 0x01:
    // ZF set means no keystroke is waiting.
    case 0x11: set_flag(r, platform::eflags_zero, true); return;
    case 0x02:
    // AL = 0 reports no shift or toggle key held.
    case 0x12: set_low8(r.eax, 0); return;
    // The registers stay unchanged for any other function.
    default: log::warn("int 16h function {:02x}h not implemented", ah(r)); return;
    }
}

void int1a(Registers& r) { log::warn("int 1Ah function {:02x}h not implemented", ah(r)); }

void int2f(runtime::Machine& machine, Registers& r) {
    const bool disc = machine.files.disc;
    switch (ax(r)) {
    case 0x1500:
        // BX is the drive count and CX the first drive: one drive, number 3, with a disc, and none
        // without.
        set_low16(r.ebx, disc ? 1 : 0);
        set_low16(r.ecx, disc ? 3 : 0);
        log::debug("MSCDEX installation check: {} drive(s)", static_cast<uint16_t>(r.ebx));
        return;
    case 0x150B:
        // AX is nonzero only with a disc present and CX naming drive 3, the one drive reported for
        // 1500h; BX = ADADh is the MSCDEX signature.
        set_low16(r.eax, disc && static_cast<uint16_t>(r.ecx) == 3 ? 1 : 0);
        set_low16(r.ebx, 0xADAD);
        return;
    case 0x150C: set_low16(r.ebx, 0x0215); return;
    case 0x1600: set_low8(r.eax, 0); return;
    case 0x1686: set_low16(r.eax, 0); return;
    case 0x1687: set_low16(r.eax, 0x8001); return;
    default:
        if (log::enabled(log::Warn))
            log::warn("int 2Fh function {:04x}h not implemented ({})", ax(r), format_registers(r));
        return;
    }
}

// DOS function 25h: the game's interrupt handlers are recorded (never called for an INT n);
// vector 9 becomes the keyboard handler of the virtual interrupts.
void set_vector(runtime::Machine& machine, Registers& r) {
    machine.set_interrupt_vector(al(r), r.edx);
    log::debug("int 21h/25h: vector {:02x}h -> {}", al(r), machine.describe_address(r.edx));
}

std::expected<void, std::string> int21(runtime::Machine& machine, Registers& r) {
    if (log::enabled(log::Trace)) log::trace("int 21h ah={:02x} {}", ah(r), format_registers(r));
    switch (ah(r)) {
    case 0x25: set_vector(machine, r); return {};
    case 0x4C:
        // The program exit: the game's thread continues at guest::leave with the status in EAX.
        log::info("guest exit with status {}", al(r));
        // Keeps only AL, zero-extended, as the status, so EAX FFFF4C07h becomes 7.
        r.eax = al(r);
        // On return from the trap the thread resumes at exit_target instead of after the INT.
        r.eip = machine.exit_target;
        return {};
    default:
        if (log::enabled(log::Warn))
            log::warn("int 21h function {:02x}h not implemented ({})", ah(r), format_registers(r));
        // CF set with AX = 1, the DOS invalid-function code; the upper half of EAX stays.
        fail_with(r, 1);
        return {};
    }
}

}  // namespace

std::string format_registers(const Registers& r) {
    return fmt::format("eax={:08x} ebx={:08x} ecx={:08x} edx={:08x} esi={:08x} edi={:08x} ebp={:08x} "
                       "esp={:08x} eflags={:08x}",
                       r.eax, r.ebx, r.ecx, r.edx, r.esi, r.edi, r.ebp, r.esp, r.eflags);
}

std::expected<void, std::string> dispatch_interrupt(runtime::Machine& machine, Registers& r, uint8_t vector) {
    auto& counters = machine.interrupt_counters;
    // Counted before the switch, so even the vectors of the default case show in the report.
    ++counters.by_vector[vector];
    switch (vector) {
    case 0x10: int10(machine, r); return {};
    case 0x16: int16(r); return {};
    case 0x1A: int1a(r); return {};
    case 0x21:
        // Indexed by AH, one of 256 slots, so every function number has its own count.
        ++counters.int21_by_ah[ah(r)];
        return int21(machine, r);
    case 0x2F: int2f(machine, r); return {};
    case 0x31:
        ++counters.int31_by_ah[ah(r)];
        return dpmi::int31(machine, r);
    case 0x33:
        // No mouse: a reset reports none installed.
        if (ax(r) == 0) set_low16(r.ebx, 0);
        return {};
    case 0x4B:
        log::debug("VDS call {:04x}h refused", ax(r));
        set_flag(r, platform::eflags_carry, true);
        // CF set with AL = 0Fh; AH and the upper bits stay.
        set_low8(r.eax, 0x0F);
        return {};
    // Vectors outside the switch are this function's own error; unimplemented functions of served
    // vectors answer through the registers instead.
    default: return std::unexpected(fmt::format("unhandled software interrupt {:02x}h", vector));
    }
}

}  // namespace qv::services
