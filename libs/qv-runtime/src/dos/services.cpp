/*
 * Counts each trapped software interrupt, then routes it to the BIOS, DOS or DPMI service for its
 * vector; the mouse and Virtual DMA vectors are served inline. It also formats registers and guest
 * bytes for logs and reports. Only INT 21h and 31h can pass on a service's error; the other served
 * vectors always succeed, and an unserved vector is an error.
 */
#include "dos/services.hpp"

#include <fmt/format.h>

#include "dos/bios.hpp"
#include "dos/dos.hpp"
#include "dos/dpmi.hpp"
#include "guest/log.hpp"
#include "guest/machine.hpp"

namespace qv::services {
using platform::Registers;
using namespace reg;

// Reads the byte as a Latin-1 code point: below 80h it stays one byte, otherwise it becomes the
// two-byte UTF-8 form; E9h, for example, becomes C3h A9h.
std::string as_character(uint8_t byte) {
    std::string s;
    if (byte < 0x80) {
        s.push_back(static_cast<char>(byte));
    } else {
        s.push_back(static_cast<char>(0xC0 | byte >> 6));
        s.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
    return s;
}

std::string format_registers(const Registers& r) {
    return fmt::format("eax={:08x} ebx={:08x} ecx={:08x} edx={:08x} esi={:08x} edi={:08x} ebp={:08x} "
                       "esp={:08x} eflags={:08x}",
                       r.eax, r.ebx, r.ecx, r.edx, r.esi, r.edi, r.ebp, r.esp, r.eflags);
}

std::expected<void, std::string> dispatch_interrupt(runtime::Machine& machine, Registers& r, uint8_t vector) {
    auto& counters = machine.interrupt_counters;
    // Counted before the switch, so a vector that ends in an error is counted too.
    ++counters.by_vector[vector];
    switch (vector) {
    case 0x10: bios::int10(machine, r); return {};
    case 0x16: bios::int16(machine, r); return {};
    case 0x1A: bios::int1a(machine, r); return {};
    case 0x21:
        ++counters.int21_by_ah[ah(r)];
        return dos::int21(machine, r);
    case 0x2F: dos::int2f(machine, r); return {};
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
        set_low8(r.eax, 0x0F);
        return {};
    default: return std::unexpected(fmt::format("unhandled software interrupt {:02x}h", vector));
    }
}

}  // namespace qv::services
