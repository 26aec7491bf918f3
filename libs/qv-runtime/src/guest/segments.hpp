// The game's segment registers, kept virtually. The real segment registers keep the host's
// flat selectors (and the host's thread-data register its own selector); each of ES, CS, SS,
// DS, FS and GS has a virtual selector and base (runtime::virtual_segments) that emulated
// instructions use. This module carries out a segment-register load that faulted.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "guest/machine.hpp"
#include "registers.hpp"
#include "x86.hpp"

namespace qv::dpmi {

// Loads virtual segment register `segment` (0..5, ES CS SS DS FS GS) with a selector:
// - a null selector (3 or below): virtual selector and base := 0, result all zero;
// - a selector found in the map under its RPL-3 form: virtual selector := the selector as
//   given, virtual base := the descriptor's base, result the descriptor;
// - else the error "load of unknown selector {:#06x} into {}"; nothing changes.
std::expected<Descriptor, std::string> load_segment(const DescriptorMap& map, uint8_t segment,
                                                    uint16_t selector);

}  // namespace qv::dpmi

namespace qv::segments {

// "es", "cs", "ss", "ds", "fs", "gs"; "?" for any other index.
std::string_view segment_name(uint8_t segment);
// Segment index 0..5 of a segment register, or nothing.
std::optional<uint8_t> segment_index(x86::Register reg);

// The host's flat data selector (what the game knows as 0x2B), read from the process once.
uint16_t host_flat_data();

// After a virtual load of `segment`: ES, SS, DS and GS of the register record get the host's
// flat data selector; CS, FS and the host's own thread-data register (FS on Windows, GS on
// Linux) are left as they are.
void settle_real_register(platform::Registers& registers, uint8_t segment);

// The Glide frame counter, or nothing before Glide is initialised.
std::optional<uint64_t> glide_frame(const runtime::Machine& machine);

// The QV_SEG_TRACE budget rule: true when a frame counter is given, it is at least 200 and the
// budget is above 0, which then goes down by one; false otherwise, budget untouched.
bool take_seg_trace_budget(std::optional<uint64_t> frame, std::atomic<int64_t>& budget);

}  // namespace qv::segments

namespace qv::trap {

// Carries out a segment-register load that faulted (MOV Sreg, POP Sreg, LDS, LES, LFS, LGS,
// LSS) into virtual segment `segment`, moves EIP to `next` and settles the real register.
// Errors: "bad selector source", "bad selector address", "selector load from {}",
// "bad far pointer address", a register error, or "{} ({})" (the load's error, instruction).
std::expected<void, std::string> load_segment(runtime::Machine& machine, platform::Registers& registers,
                                              const x86::Instruction& insn, uint8_t segment,
                                              uint32_t next);

// True when a segment-trace line may be written (see take_seg_trace_budget; the budget is
// QV_SEG_TRACE, read once).
bool seg_trace();

// The first FS load of the process writes its notice; later ones nothing. True when it wrote.
bool note_fs_load(uint16_t selector, std::string_view where);

}  // namespace qv::trap
