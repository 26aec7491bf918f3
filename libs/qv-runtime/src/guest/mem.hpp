// Guest memory: the game's image loaded at its host address with every fixup applied, the
// link map between the game's link addresses and host addresses, the deterministic-mode guest
// arena, guest blocks, and readers of guest memory that never fault.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "le.hpp"
#include "memory.hpp"

namespace qv::runtime {
struct Machine;
}

namespace qv::mem {

// Where the game's image goes when that address is free.
inline constexpr uint32_t kPreferredImageBase = 0x30000000;
// The deterministic-mode guest arena: [kArenaStart, kArenaEnd).
inline constexpr uint32_t kArenaStart = 0x10000000;
inline constexpr uint32_t kArenaEnd = 0x20000000;
inline constexpr uint32_t kArenaUnit = 0x10000;

// One loaded LE object.
struct LinkMapEntry {
    uint32_t object = 0;     // LE object number, from 1
    uint32_t link_base = 0;  // the object's base as linked
    uint32_t host_base = 0;  // where it lies in this process
    uint32_t size = 0;       // max(page data, virtual size) raised to whole pages
    uint8_t executable = 0;  // 1 for a code object
};
using LinkMap = std::vector<LinkMapEntry>;

struct ImageLayout {
    LinkMap link_map;
    uint32_t base = 0;  // host base of the image
    uint32_t span = 0;
    uint32_t entry = 0;       // host address of the entry point
    uint32_t stack = 0;       // host address of the LE stack position
    uint32_t auto_data_end = 0;  // host end of the automatic-data object

    bool contains(uint32_t host) const { return host - base < span; }
};

// Loads the image: from the guest arena in deterministic mode, else at `preferred`, else
// anywhere. Errors: "cannot reserve {:#x} bytes for the game image" or the fixup error.
std::expected<ImageLayout, std::string> load_image(const le::LeModule& module, uint32_t preferred);

// The host address of a link address; an address outside every object stops the process with
// "link address {:#x} is outside the image".
uint32_t link_to_host(const LinkMap& map, uint32_t link);
// As link_to_host, but an address outside the image is the error
// "link address {:#x} is outside the image".
std::expected<uint32_t, std::string> try_link_to_host(const LinkMap& map, uint32_t link);
std::optional<uint32_t> host_to_link(const LinkMap& map, uint32_t host);
std::array<uint32_t, 4> resolve_four_links(const LinkMap& map, const std::array<uint32_t, 4>& links);
std::vector<std::pair<uint32_t, uint32_t>> resolve_link_pairs(
    const LinkMap& map, std::span<const std::pair<uint32_t, uint32_t>> pairs);

// A committed, zeroed block of the guest arena (deterministic mode), or nothing.
std::optional<uint32_t> arena_alloc(uint32_t size, platform::Protection protection);
// A committed read-write, write-watched block (from the arena first in deterministic mode).
std::optional<uint32_t> alloc_guest_block(uint32_t size);
void free_guest_block(uint32_t start);
// A committed block anywhere (or at `address`), write-watched; nothing when refused.
std::optional<uint32_t> alloc_block(std::optional<uint32_t> address, uint32_t size,
                                    platform::Protection protection);

// What this module knows of a block it handed out (arena_alloc, alloc_block, alloc_guest_block)
// and that free_guest_block has not freed: its size as asked, a serial number that no other block
// of the process had (a block freed and made again at the same place is another block), and
// whether it was asked for as a guest block (memory the game reaches).
struct BlockInfo {
    uint32_t size = 0;
    uint64_t serial = 0;
    bool guest = false;
};
std::optional<BlockInfo> block_info(uint32_t start);

// The instruction's bytes with every 4-byte displacement or immediate that holds an image link
// address rewritten to its host address.
std::vector<uint8_t> relocate_instruction(const LinkMap& map, std::span<const uint8_t> bytes,
                                          uint32_t link);

// Registers a segment site: verifies the game's bytes, keeps the 16 bytes there and writes the
// breakpoint byte.
std::expected<void, std::string> add_segment_site(runtime::Machine& machine, uint32_t link,
                                                  std::span<const uint8_t> expected, uint32_t length);

// Committed region holding the address whose pages can be read (not a guard, no-access or
// execute-only page): (start, end).
std::optional<std::pair<uint32_t, uint64_t>> readable_region(uint32_t address);
bool is_readable(uint32_t address, uint32_t length);
// The range lies in committed pages that can be written, over as many regions as it spans.
bool is_writable(uint32_t address, uint32_t length);
// Bytes from the address up to the first NUL or `max` bytes; stops early at unreadable memory.
std::string read_c_string(uint32_t address, uint32_t max);

// Reads `out.size()` bytes at a host address when they are readable.
bool read_bytes(uint32_t address, std::span<uint8_t> out);

// A reader's cache of host ranges found readable.
class ReadableRanges {
public:
    bool covers(uint32_t ptr, uint32_t length);
    std::optional<uint16_t> read_u16(uint32_t ptr);
    std::optional<uint32_t> read_u32(uint32_t ptr);
    std::optional<std::array<uint8_t, 16>> read_16(uint32_t ptr);
    size_t cached() const { return ranges_.size(); }

private:
    std::vector<std::pair<uint32_t, uint64_t>> ranges_;
};

}  // namespace qv::mem

namespace qv::runtime {

// The game's pointer to its first camera record (link 0x1296BC), resolved once at installation.
inline constexpr uint32_t kCameraPointerLink = 0x1296BC;
void locate_camera_pointer(Machine& machine);
// The scan code of the function key of the current race camera view (mode 3: F1, 2: F2, 4: F3,
// 6: F4), read from the camera record's mode word (+0xAE4); nothing for any other mode, before
// the pointer was located, or when the pointer or the word cannot be read.
std::optional<uint8_t> race_camera_active();

}  // namespace qv::runtime

namespace qv::mem {

// Typed access to guest memory at a host address (the game runs flat: guest = host).
template <typename T>
T* guest_ptr(uint32_t address) {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}

// A value of guest memory at a host address, and its store (any alignment).
template <typename T>
T load(uint32_t address) {
    T v;
    std::memcpy(&v, guest_ptr<const void>(address), sizeof v);
    return v;
}
template <typename T>
void store(uint32_t address, T value) {
    std::memcpy(guest_ptr<void>(address), &value, sizeof value);
}

}  // namespace qv::mem
