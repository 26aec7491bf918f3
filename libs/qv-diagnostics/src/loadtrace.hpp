// The load trace of QV_TRACE_LOADS=1: five of the game's loading routines observed, each call
// logged with its caller, its register arguments and the texts they point to, and the game
// frame number.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "guestview.hpp"

namespace qv::loadtrace {

struct TracedRoutine {
    std::string_view name;
    uint32_t link;
};

// In the order of installation.
inline constexpr std::array<TracedRoutine, 5> kRoutines{{
    {"202d8 set archive", 0x202D8},
    {"53fda load set", 0x53FDA},
    {"20aa0 scene entry", 0x20AA0},
    {"20320 load model", 0x20320},
    {"54e99 fog colour", 0x54E99},
}};

// True only for the exact value "1".
bool enabled(std::optional<std::string_view> value);

// The text at a guest address: up to the first NUL, at most 80 bytes, never past the readable
// region holding it, invalid UTF-8 replaced; the address as "{:#x}" for 0, 0xFFFFFFFF and
// addresses outside readable memory.
std::string guest_text(const guestview::GuestView& view, uint32_t address);

struct CallRegisters {
    uint32_t eax = 0, edx = 0, ebx = 0;
    uint32_t return_address = 0;  // the word at the top of the site's stack (a host address)
};

// "load trace {name} from {:#x}: eax {:#x} '{}' edx {:#x} '{}' ebx {:#x} [frame {}]"; the caller
// is the return address's link address (0 outside the image).
std::string line(const guestview::GuestView& view, const TracedRoutine& routine, const CallRegisters& regs, uint64_t frame);

}  // namespace qv::loadtrace
