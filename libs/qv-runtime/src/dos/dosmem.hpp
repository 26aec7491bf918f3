// DOS conventional memory below 1 MiB: the DOS blocks handed out to the game (DPMI 0100h, the
// program segment prefix), the interrupt vector table and BIOS data area, and the translation
// of real-mode linear addresses to host addresses.
//
// Two modes:
// - real: the launcher reserved 0xC0000-0xFFFFF of the process, and segment s is linear and
//   host address s x 16. A free list of (segment, paragraphs) in ascending order hands out
//   first-fit blocks; freed blocks go back and join their neighbours (pages stay committed).
// - virtual: every block is a separate host allocation and segments are only names, handed
//   out upwards from 60h and ending at or below 1000h; freed blocks release their memory.
// In both modes the segment map names every block handed out or placed.
//
// Only the "guest" thread uses it (the trap handler's services and low-memory rewriting).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace qv::dosmem {

struct ConvMemory {
    bool real = false;
    std::vector<std::pair<uint32_t, uint32_t>> free_list;  // real: (segment, paragraphs)
    std::map<uint16_t, std::pair<uint32_t, uint32_t>> segments;  // segment -> (host, bytes)
    uint16_t next_virtual = 0x60;
};

// First real segment and the end of the real window (in paragraphs).
inline constexpr uint32_t kRealFirstSegment = 0xC000;
inline constexpr uint32_t kRealParagraphs = 0x4000;
// Virtual segments end at or below this one.
inline constexpr uint32_t kVirtualEndSegment = 0x1000;

// Switches to real mode with the free list [(C000h, 4000h)].
void init_free_list(ConvMemory& conv);
// A block of n paragraphs (0 taken as 1), zero-filled: (segment, host address), or nothing.
std::optional<std::pair<uint16_t, uint32_t>> alloc_paragraphs(ConvMemory& conv, uint16_t paragraphs);
// A new block at exactly that segment (low memory below the first free segment); nothing when
// it would overlap a block of the segment map.
std::optional<uint32_t> map_virtual(ConvMemory& conv, uint16_t segment, uint16_t paragraphs);
// The host address of a real-mode linear address: in real mode the window C0000h-FFFFFh is
// itself; otherwise the block of the segment map that holds it; else nothing.
std::optional<uint32_t> translate(const ConvMemory& conv, uint32_t linear);
// Gives back the block that begins at the segment: true when there was one. Virtual blocks
// release their host memory; real ones return to the free list.
bool free_block(ConvMemory& conv, uint16_t segment);

// The host address of [linear, linear + length) when the whole range lies inside one block of
// the segment map (a buffer the game handed over in DOS memory); nothing otherwise. A length
// of 0 is taken as 1.
std::optional<uint32_t> translate_range(const ConvMemory& conv, uint32_t linear, uint32_t length);

}  // namespace qv::dosmem
