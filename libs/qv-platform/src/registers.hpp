// The register record handed to fault handlers and read from suspended threads: the same on
// Windows (from a CONTEXT) and on Linux i386 (from a ucontext_t).
#pragma once

#include <cstdint>

namespace qv::platform {

struct Registers {
    uint32_t eax = 0;
    uint32_t ebx = 0;
    uint32_t ecx = 0;
    uint32_t edx = 0;
    uint32_t esi = 0;
    uint32_t edi = 0;
    uint32_t ebp = 0;
    uint32_t esp = 0;
    uint32_t eip = 0;
    uint32_t eflags = 0;
    uint16_t cs = 0;
    uint16_t ds = 0;
    uint16_t es = 0;
    uint16_t fs = 0;
    uint16_t gs = 0;
    uint16_t ss = 0;
    // The x87 control word in effect. Read only: a changed value is not applied.
    uint16_t x87_control = 0x037F;
};

// EFLAGS bits the runtime touches.
inline constexpr uint32_t eflags_carry = 1u << 0;
inline constexpr uint32_t eflags_zero = 1u << 6;
inline constexpr uint32_t eflags_trap = 1u << 8;
inline constexpr uint32_t eflags_interrupt = 1u << 9;
inline constexpr uint32_t eflags_direction = 1u << 10;

}  // namespace qv::platform
