// Finding the game's instructions that must not run natively in the host process, before the
// game runs.
//
// The game's code runs natively, and most of what a user-mode process may not do faults and is
// served by the trap handler. A few instructions do not fault, or fault in a way the handler
// never sees:
// - a memory access through FS or GS: on Windows FS holds the thread-information block, so an
//   FS-override access within its limit reads or writes it, and one beyond faults without an
//   address; on Linux GS holds the thread data;
// - a load of FS or GS (MOV, POP, LFS, LGS) that the processor accepts replaces the host's
//   selector; a read of them (PUSH, MOV from) gives the host's selector, not the game's;
// - INT 29h to 2Eh on Windows: 29h ends the process at once (fast fail), 2Ch raises an
//   assertion failure, 2Dh is the debug service, 2Eh the system-call gate; none of them is the
//   general-protection fault of the other vectors.
// The installer finds these instructions in the game's code objects and replaces each by a
// breakpoint site that the trap handler serves.
//
// Linear decoding of a code object is unreliable: code objects hold data (jump tables,
// constants), and a data byte 0x64 reads as an FS prefix. `find_host_hazards` decodes only
// what is reached as code: from known instruction starts along direct jumps and calls, both
// ways of conditional jumps and the fall-through of calls, into the entries of jump tables that
// an indirect jump through [table + index*4] reads, and from 32-bit immediates that point into a
// code object (code pointers: interrupt handlers, callbacks) once everything else is done.
// Decoding stops at returns, unconditional and indirect jumps, INT3, undefined opcodes and the
// end of a range; a path that runs into the middle of an instruction decoded before, or into a
// jump table, is dropped there. Each byte is decoded as the start of an instruction at most
// once, so the work is bounded by the size of the code.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "x86.hpp"

namespace qv::x86 {

enum class HostHazard : uint8_t {
    None,
    SegmentAccess,    // a memory access through an FS or GS override
    SegmentLoad,      // MOV FS/GS, POP FS/GS, LFS, LGS
    SegmentRead,      // PUSH FS/GS, MOV from FS/GS
    SystemInterrupt,  // INT 29h .. INT 2Eh
};

// "none", "segment access", "segment load", "segment read", "system interrupt".
std::string_view host_hazard_name(HostHazard hazard);

// What the instruction is to the host. LEA, NOP and the prefetch hints with an FS or GS
// override touch no memory through it and are no hazard.
HostHazard host_hazard(const Instruction& insn);

// One code object (or part of one): its bytes as they lie at `start`.
struct CodeRange {
    uint32_t start = 0;
    std::span<const uint8_t> bytes;
};

struct HazardSite {
    uint32_t address = 0;
    uint8_t length = 0;
    HostHazard hazard = HostHazard::None;
    // Reached only from a code pointer (an immediate), not from the known starts and their
    // jumps, calls and jump tables.
    bool from_code_pointer = false;
};

struct HazardScan {
    std::vector<HazardSite> sites;  // ascending by address
    uint32_t instructions = 0;      // instructions decoded
    uint32_t jump_tables = 0;       // jump tables read
};

// Decodes the code reachable from `starts` (addresses outside every range are ignored) and
// returns the hazards met on the way.
HazardScan find_host_hazards(std::span<const CodeRange> ranges, std::span<const uint32_t> starts);

}  // namespace qv::x86
