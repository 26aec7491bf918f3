// DPMI (INT 31h) as the DOS extender offered it to the game: descriptors and selectors, DOS
// memory, linear memory blocks, interrupt vectors, the simulation of real-mode interrupts
// (through which the game reaches MSCDEX) and the small queries. There is no real mode and no
// descriptor table of the processor: descriptors live in the descriptor map and in the selector
// base table that translated code reads.
//
// Registers: every function ends with CF := 0 on success; an error sets CF := 1 and puts the
// DPMI error code into AX (the upper half of EAX unchanged). Buffers the game hands over
// (descriptor bytes, the free-memory table, the real-mode call structure) must lie in memory
// the game can use; a bad one is an error of the service, which ends the run with the fatal
// report.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "registers.hpp"

namespace qv::runtime {
struct Machine;
}

namespace qv::dpmi {

// One descriptor: base, limit (highest valid offset) and attributes (access byte in bits 0-7,
// flag nibble in bits 12-15).
struct Descriptor {
    uint32_t base = 0;
    uint32_t limit = 0;
    uint16_t attributes = 0;
    bool operator==(const Descriptor&) const = default;
};
// Selector (with its two requested-privilege bits set) -> descriptor.
using DescriptorMap = std::map<uint16_t, Descriptor>;

// Flat selectors as the game knows them. The data selector 0x2B is also in the game's own
// code; the code selector that the tables hand out (interrupt and exception vectors, callbacks,
// the game's virtual CS) is the running thread's own (`flat_code`), 0x23 until the host's
// selectors are taken (`use_host_selectors`).
inline constexpr uint16_t kFlatCode = 0x23;
inline constexpr uint16_t kFlatData = 0x2B;
inline constexpr uint16_t kBiosDataSelector = 0x43;  // base 0x400, the BIOS data area
inline constexpr uint16_t kTebSelector = 0x53;       // the game's initial FS, flat
inline constexpr uint16_t kFirstGameSelector = 0x1007;

// The flat code selector of the tables: the host's CS once `use_host_selectors` took it.
uint16_t flat_code();
// The host's flat data selector (its DS) once taken; kFlatData before.
uint16_t host_flat_data_selector();

// Takes the running thread's flat code and data selectors for the tables: a far transfer of
// the game through a vector then runs natively, and the descriptor map (`initial_descriptors`)
// answers for the selectors the game reads from the real registers as well as for its own
// 0x23 and 0x2B. 64-bit Windows (and qemu-i386) use CS 0x23 and DS 0x2B, the game's own values;
// 32-bit Windows uses CS 0x1B and DS 0x23, both flat like the game's. Refused, with nothing
// taken, when a host selector means something else in the game's table (its data selector
// 0x2B as the host's code, the BIOS data selector 0x43 or the FS selector 0x53 as either),
// when CS and DS are the same, or when a selector is not a user-mode (RPL 3) one:
// "the system's flat selectors (cs {:#06x}, ds {:#06x}) clash with the game's selector table".
std::expected<void, std::string> use_host_selectors(uint16_t cs, uint16_t ds);

// DPMI error codes.
inline constexpr uint16_t kUnsupportedFunction = 0x8001;
inline constexpr uint16_t kDescriptorUnavailable = 0x8011;
inline constexpr uint16_t kLinearMemoryUnavailable = 0x8012;
inline constexpr uint16_t kInvalidValue = 0x8021;
inline constexpr uint16_t kInvalidSelector = 0x8022;
inline constexpr uint16_t kInvalidHandle = 0x8023;
inline constexpr uint16_t kInsufficientMemory = 8;  // DOS code of 0100h-0102h
inline constexpr uint16_t kInvalidBlock = 9;        // DOS code of 0101h

// A linear memory block of 0501h.
struct MemoryBlock {
    uint32_t address = 0;
    uint32_t size = 0;
};

// A real-mode callback of 0303h (recorded, never invoked).
struct RealModeCallback {
    uint16_t selector = flat_code();
    uint32_t offset = 0;
    uint32_t structure = 0;  // the real-mode call structure's offset
};

// What DPMI keeps besides the descriptors and the interrupt tables of the Machine.
struct DpmiState {
    std::map<uint32_t, MemoryBlock> blocks;  // by handle
    uint32_t handle_counter = 0;             // incremented before each allocation
    std::vector<RealModeCallback> callbacks;
    // The DOS blocks 0100h handed out: selector -> segment. 0101h frees only these.
    std::map<uint16_t, uint16_t> dos_blocks;
};

// The initial map (0x23, 0x2B, 0x43, 0x53, and the host's flat code and data selectors when
// they differ: flat code and flat data); also resets the selector base table and the virtual
// segments to their starting values (the virtual CS is `flat_code`).
DescriptorMap initial_descriptors();
std::optional<Descriptor> find_descriptor(const DescriptorMap& map, uint16_t selector);
// The lowest free selector 0x1007 + 8k; stores the descriptor and its base in the base table.
std::optional<uint16_t> alloc_selector(DescriptorMap& map, const Descriptor& descriptor);
// Removes a game selector (0x1007 and up) and clears its base-table entry; false for system
// selectors and selectors not in the map.
bool free_descriptor(DescriptorMap& map, uint16_t selector);

// The 8 bytes of an x86 descriptor for 000Bh, and the descriptor 000Ch reads from 8 bytes.
std::array<uint8_t, 8> descriptor_bytes(const Descriptor& d);
Descriptor descriptor_from_bytes(const std::array<uint8_t, 8>& bytes);

// INT 31h. The error text (fatal for the run) comes from the real-mode simulation and from
// buffers outside the game's memory.
std::expected<void, std::string> int31(runtime::Machine& machine, platform::Registers& registers);

// Function 0300h (and the refusal of 0301h/0302h): `ax` is the DPMI function, `interrupt` the
// real-mode interrupt (BL), `structure` the linear address of the real-mode call structure.
std::expected<void, std::string> simulate_real_mode_int(runtime::Machine& machine, uint16_t ax,
                                                        uint8_t interrupt, uint32_t structure);

}  // namespace qv::dpmi
