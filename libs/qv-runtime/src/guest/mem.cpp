/*
 * Loads the game's LE image into this process, translates between link and host addresses, hands
 * out guest memory and reads it without faulting. load_image picks a base (the deterministic
 * arena, then the preferred address, then anywhere), applies fixups and copies each object. It
 * also builds the link map that the translators, relocate_instruction and add_segment_site search
 * later. Each allocation records its block in a process-wide registry under one mutex, and the
 * arena keeps its own map of unit-aligned blocks under another; free_guest_block removes both
 * records. The readers query the platform's regions before touching memory, and the camera helpers
 * resolve one pointer once and read through it on demand.
 */
#include "guest/mem.hpp"

#include <atomic>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "guest/hooks.hpp"
#include "guest/log.hpp"
#include "guest/machine.hpp"
#include "guest/runtime.hpp"
#include "x86.hpp"

namespace qv::mem {

namespace {

// The deterministic-mode guest arena.
struct GuestArena {
    std::mutex mutex;
    // Set by the first arena_alloc, so the reservation is tried only once per process.
    bool attempted = false;
    // True only when the reservation succeeded. While it is false, arena_alloc returns nothing and
    // callers fall back to allocating anywhere.
    bool exists = false;
    // Kept ordered by start, which lets arena_alloc find the first gap in one pass.
    std::map<uint32_t, uint32_t> blocks;  // start -> aligned size
};

GuestArena& guest_arena() {
    static GuestArena* arena = new GuestArena;  // never destroyed: used until the process ends
    return *arena;
}

// Every block handed out and not freed yet, by start.
struct Blocks {
    std::mutex mutex;
    std::map<uint32_t, BlockInfo> by_start;
    // Starts at 1, so a BlockInfo's default serial of 0 never names a real block.
    uint64_t next_serial = 1;
};
Blocks& blocks() {
    static Blocks* b = new Blocks;  // never destroyed: used until the process ends
    return *b;
}
void note_block(uint32_t start, uint32_t size, bool guest) {
    Blocks& b = blocks();
    std::lock_guard lock(b.mutex);
    // Assigning replaces any entry already at this start and gives it a new serial.
    // alloc_guest_block's second call uses this to turn the entry its allocator just made into a
    // guest one.
    b.by_start[start] = BlockInfo{size, b.next_serial++, guest};
}
void forget_block(uint32_t start) {
    Blocks& b = blocks();
    std::lock_guard lock(b.mutex);
    b.by_start.erase(start);
}

// Assembles the value byte by byte, so host byte order and the alignment of p do not matter.
uint32_t read_le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void reserve_arena(GuestArena& a) {
    a.attempted = true;
    // An existing bare reservation based exactly at kArenaStart is released first, so the allocate
    // below can claim that address.
    if (auto r = platform::query(kArenaStart);
        r && r->state == platform::RegionState::reserved && r->allocation_base == kArenaStart) {
        (void)platform::release(kArenaStart);
    }
    platform::MemoryRequest request;
    request.address = kArenaStart;
    request.size = kArenaEnd - kArenaStart;
    request.protection = platform::Protection::execute_read_write;
    // Only address space is reserved here; arena_alloc commits each block when it hands it out.
    request.commit = false;
    request.write_watch = true;
    if (platform::allocate(request)) {
        a.exists = true;
        log::info("deterministic mode: guest allocations from {:#010x}", kArenaStart);
    } else {
        log::warn("deterministic mode: the guest arena at {:#010x} is not available; addresses will "
                  "differ between runs",
                  kArenaStart);
    }
}

}  // namespace

std::expected<ImageLayout, std::string> load_image(const le::LeModule& module, uint32_t preferred) {
    const uint32_t span = le::image_span(module);
    const std::string refusal = fmt::format("cannot reserve {:#x} bytes for the game image", span);
    // An empty span, or one of 0xFFFFFFFF, gets the same refusal as a failed reservation.
    if (span == 0 || span == 0xFFFFFFFF) return std::unexpected(refusal);

    std::optional<uint32_t> base;
    bool from_arena = false;
    if (runtime::is_deterministic()) {
        base = arena_alloc(span, platform::Protection::execute_read_write);
        from_arena = base.has_value();
    }
    // Tried only when the arena was skipped or refused. The next line then lets the platform
    // choose any address.
    if (!base) base = alloc_block(preferred, span, platform::Protection::execute_read_write);
    if (!base) base = alloc_block(std::nullopt, span, platform::Protection::execute_read_write);
    if (!base) return std::unexpected(refusal);

    const std::vector<uint32_t> bases = le::object_bases(module, *base);
    auto images = le::apply_fixups(module, bases);
    // On a fixup error, the base is undone the way it was obtained. An arena block is decommitted
    // and its unit is freed for reuse; any other block is forgotten and released.
    if (!images) {
        if (from_arena) {
            free_guest_block(*base);
        } else {
            forget_block(*base);
            (void)platform::release(*base);
        }
        return std::unexpected(le::fmt_error(images.error()));
    }

    ImageLayout layout;
    layout.base = *base;
    layout.span = span;
    // Taking the smallest count means a mismatch between the module's objects, the fixed-up images
    // and the bases can never index past any of them.
    const size_t count = std::min({module.objects.size(), images->size(), bases.size()});
    for (size_t i = 0; i < count; ++i) {
        const auto& object = module.objects[i];
        const auto& image = (*images)[i];
        std::memcpy(guest_ptr<void>(bases[i]), image.data(), image.size());
        // Rows are pushed in object order. object_host below takes row n-1 for object number n.
        layout.link_map.push_back(LinkMapEntry{
            object.number, object.base_address, bases[i], static_cast<uint32_t>(image.size()),
            static_cast<uint8_t>((object.flags & le::kExecutableObject) != 0 ? 1 : 0)});
    }
    auto object_host = [&](uint32_t number, const char* what) -> const LinkMapEntry& {
        // Object 0, or a number beyond the rows loaded, stops the process instead of indexing out
        // of range.
        if (number == 0 || number > layout.link_map.size()) {
            runtime::stop_process(fmt::format("the {} object {} is not loaded", what, number));
        }
        return layout.link_map[number - 1];
    };
    layout.entry = object_host(module.entry_object, "entry").host_base + module.entry_offset;
    layout.stack = object_host(module.stack_object, "stack").host_base + module.stack_offset;
    const auto& auto_data = object_host(module.auto_data_object, "automatic-data");
    // For example, a data object at host base+0x10000 with size 0x2000 ends at base+0x12000.
    layout.auto_data_end = auto_data.host_base + auto_data.size;
    return layout;
}

std::expected<uint32_t, std::string> try_link_to_host(const LinkMap& map, uint32_t link) {
    for (const auto& row : map) {
        // The unsigned subtraction tests link_base <= link < link_base + size in one comparison.
        // With base 0x20000 and size 0x2000, link 0x1FFFF wraps to 0xFFFFFFFF and fails. The first
        // matching row wins.
        if (link - row.link_base < row.size) return link - row.link_base + row.host_base;
    }
    return std::unexpected(fmt::format("link address {:#x} is outside the image", link));
}

uint32_t link_to_host(const LinkMap& map, uint32_t link) {
    auto host = try_link_to_host(map, link);
    if (!host) runtime::stop_process(host.error());
    return *host;
}

std::optional<uint32_t> host_to_link(const LinkMap& map, uint32_t host) {
    for (const auto& row : map) {
        // Same single-comparison range test as try_link_to_host, done on host bases.
        if (host - row.host_base < row.size) return host - row.host_base + row.link_base;
    }
    return std::nullopt;
}

std::array<uint32_t, 4> resolve_four_links(const LinkMap& map, const std::array<uint32_t, 4>& links) {
    // Goes through link_to_host, so any address outside the image stops the process.
    return {link_to_host(map, links[0]), link_to_host(map, links[1]), link_to_host(map, links[2]),
            link_to_host(map, links[3])};
}

std::vector<std::pair<uint32_t, uint32_t>> resolve_link_pairs(
    const LinkMap& map, std::span<const std::pair<uint32_t, uint32_t>> pairs) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    out.reserve(pairs.size());
    // Only the address is translated; each length passes through unchanged.
    for (const auto& [link, length] : pairs) out.emplace_back(link_to_host(map, link), length);
    return out;
}

std::optional<uint32_t> arena_alloc(uint32_t size, platform::Protection protection) {
    GuestArena& a = guest_arena();
    std::lock_guard lock(a.mutex);
    if (!a.attempted) reserve_arena(a);
    if (!a.exists) return std::nullopt;

    // Rounds up to whole 0x10000-byte units, and size 0 still takes one unit. For example, 0x100
    // becomes 0x10000 and 0x10001 becomes 0x20000. The 64-bit math keeps sizes near 4 GiB from
    // wrapping.
    const uint64_t aligned =
        size == 0 ? kArenaUnit : (uint64_t{size} + kArenaUnit - 1) / kArenaUnit * kArenaUnit;
    uint64_t candidate = kArenaStart;
    for (const auto& [start, block_size] : a.blocks) {
        // First fit: the scan stops at the first gap before a block that is large enough.
        // Otherwise the candidate moves past the end of that block.
        if (start >= candidate && start - candidate >= aligned) break;
        candidate = std::max<uint64_t>(candidate, uint64_t{start} + block_size);
    }
    // A request of 0x10000001 bytes rounds to 0x10010000, which exceeds the arena's 0x10000000
    // bytes and is refused here.
    if (candidate + aligned > kArenaEnd) {
        log::warn("deterministic mode: arena full ({:#x} bytes asked); this block's address will "
                  "differ between runs",
                  size);
        return std::nullopt;
    }
    const auto start = static_cast<uint32_t>(candidate);
    // Only the bytes asked for are committed, with a minimum of one; the rest of the unit stays
    // reserved.
    const uint32_t commit_size = std::max<uint32_t>(size, 1);
    if (!platform::commit(start, commit_size, protection)) return std::nullopt;
    // Zeroing is done only when the protection allows writes, since writing a non-writable block
    // would fault.
    if (platform::can_write(protection)) std::memset(guest_ptr<void>(start), 0, size);
    // The arena map keeps the aligned size so later scans skip whole units, while note_block
    // records the size as asked.
    a.blocks[start] = static_cast<uint32_t>(aligned);
    note_block(start, size, false);
    log::debug("deterministic mode: {:#x} bytes at {:#010x}", size, start);
    return start;
}

std::optional<uint32_t> alloc_block(std::optional<uint32_t> address, uint32_t size,
                                    platform::Protection protection) {
    platform::MemoryRequest request;
    request.address = address;
    // At least one byte is requested, but BlockInfo records the size as asked, zero included.
    request.size = std::max<uint32_t>(size, 1);
    request.protection = protection;
    request.commit = true;
    request.write_watch = true;
    auto base = platform::allocate(request);
    if (!base) return std::nullopt;
    note_block(*base, size, false);
    return *base;
}

std::optional<uint32_t> alloc_guest_block(uint32_t size) {
    std::optional<uint32_t> block;
    if (runtime::is_deterministic()) block = arena_alloc(size, platform::Protection::read_write);
    if (!block) block = alloc_block(std::nullopt, size, platform::Protection::read_write);
    // The allocators have already noted the block, and this call replaces that entry with one
    // marked as guest and given a fresh serial.
    if (block) note_block(*block, size, true);
    return block;
}

std::optional<BlockInfo> block_info(uint32_t start) {
    Blocks& b = blocks();
    std::lock_guard lock(b.mutex);
    const auto it = b.by_start.find(start);
    if (it == b.by_start.end()) return std::nullopt;
    return it->second;
}

// Arena blocks are decommitted and their unit freed, so the next arena_alloc can return the same
// address. Any other start is released outright, after the arena lock has been dropped.
void free_guest_block(uint32_t start) {
    forget_block(start);
    GuestArena& a = guest_arena();
    {
        std::lock_guard lock(a.mutex);
        if (a.exists) {
            if (auto it = a.blocks.find(start); it != a.blocks.end()) {
                (void)platform::decommit(start, it->second);
                a.blocks.erase(it);
                return;
            }
        }
    }
    (void)platform::release(start);
}

std::vector<uint8_t> relocate_instruction(const LinkMap& map, std::span<const uint8_t> bytes,
                                          uint32_t link) {
    std::vector<uint8_t> copy(bytes.begin(), bytes.end());
    auto insn = x86::decode(copy, link);
    // Bytes that do not decode come back unchanged.
    if (!insn) return copy;
    for (const x86::Field field : {insn->displacement, insn->immediate}) {
        // Fields that are not 4 bytes wide, or that run past the given bytes, are left alone.
        if (field.size != 4 || size_t{field.offset} + 4 > copy.size()) continue;
        const uint32_t value = read_le32(copy.data() + field.offset);
        for (const auto& row : map) {
            // For example, with the data object linked at 0x20000 and loaded at 0x30010000, the
            // value 0x20010 becomes 0x30010010 and is written back little-endian as 10 00 01 30.
            if (value - row.link_base < row.size) {
                const uint32_t host = value - row.link_base + row.host_base;
                for (int i = 0; i < 4; ++i) copy[field.offset + i] = static_cast<uint8_t>(host >> (8 * i));
                break;
            }
        }
    }
    return copy;
}

std::expected<void, std::string> add_segment_site(runtime::Machine& machine, uint32_t link,
                                                  std::span<const uint8_t> expected, uint32_t length) {
    auto host = try_link_to_host(machine.image.link_map, link);
    if (!host) return std::unexpected(host.error());
    // Only the first min(length, expected.size()) bytes are compared.
    const auto want = expected.first(std::min<size_t>(length, expected.size()));
    std::vector<uint8_t> found(want.size());
    // An unreadable site reports the mismatch message with an empty byte list.
    if (!read_bytes(*host, found)) {
        return std::unexpected(fmt::format("segment site {:#x}: original bytes differ ()", link));
    }
    if (!std::ranges::equal(found, want)) {
        // The loaded image already has its fixups applied, so a linked pattern that holds a link
        // address can still match once it is relocated the same way.
        const auto relocated = relocate_instruction(machine.image.link_map, want, link);
        if (relocated.size() != found.size() || !std::ranges::equal(found, relocated)) {
            return std::unexpected(
                fmt::format("segment site {:#x}: original bytes differ ({})", link, hooks::hex_bytes(found)));
        }
    }
    // The 16 bytes are saved before the breakpoint is written, so the saved copy holds the game's
    // first byte. Any unreadable byte is saved as 0.
    std::array<uint8_t, 16> saved{};
    for (uint32_t i = 0; i < 16; ++i) {
        uint8_t b = 0;
        if (read_bytes(*host + i, std::span<uint8_t>(&b, 1))) saved[i] = b;
    }
    // Keyed by host address, so registering the same site twice overwrites the earlier copy.
    machine.segment_sites[*host] = saved;
    *guest_ptr<uint8_t>(*host) = 0xCC;
    return {};
}

std::optional<std::pair<uint32_t, uint64_t>> readable_region(uint32_t address) {
    auto region = platform::query(address);
    if (!region || !region->readable()) return std::nullopt;
    // The end is 64-bit, so a region that ends at 4 GiB can be represented.
    return std::pair{region->base, region->end()};
}

bool is_readable(uint32_t address, uint32_t length) {
    auto region = readable_region(address);
    // Only the single region that holds the address is checked. A range that spans two adjacent
    // readable regions is reported as unreadable.
    return region && region->second >= uint64_t{address} + length;
}

bool is_writable(uint32_t address, uint32_t length) { return platform::range_is_accessible(address, length, true); }

bool read_bytes(uint32_t address, std::span<uint8_t> out) {
    // An empty read succeeds at any address.
    if (out.empty()) return true;
    // Ranges past 4 GiB are rejected before the size is narrowed to 32 bits.
    if (uint64_t{address} + out.size() > 0x100000000ull) return false;
    if (!platform::range_is_accessible(address, static_cast<uint32_t>(out.size()))) return false;
    std::memcpy(out.data(), guest_ptr<const void>(address), out.size());
    return true;
}

std::string read_c_string(uint32_t address, uint32_t max) {
    std::string text;
    uint64_t at = address;
    // Walks region by region, so a string may cross region boundaries. Reading ends at a NUL, at
    // max bytes or at the first unreadable region, and whatever was read so far is returned.
    while (text.size() < max && at < 0x100000000ull) {
        auto region = readable_region(static_cast<uint32_t>(at));
        if (!region) break;
        while (text.size() < max && at < region->second) {
            const char c = *guest_ptr<const char>(static_cast<uint32_t>(at));
            if (c == '\0') return text;
            text.push_back(c);
            ++at;
        }
    }
    return text;
}

bool ReadableRanges::covers(uint32_t ptr, uint32_t length) {
    // Anything below 0x10000 is refused outright and nothing is cached for it.
    if (ptr < 0x10000) return false;
    const uint64_t end = uint64_t{ptr} + length;
    if (end > 0x100000000ull) return false;
    for (const auto& [start, stop] : ranges_) {
        if (ptr >= start && end <= stop) return true;
    }
    // A zero-length range is accepted once the bounds checks pass, without any region query.
    if (length == 0) return true;
    uint64_t at = ptr;
    while (true) {
        auto region = readable_region(static_cast<uint32_t>(at));
        if (!region) return false;
        // Each region found is cached, including one that does not reach the end. The walk then
        // continues from that region's end.
        ranges_.push_back(*region);
        if (region->second >= end) return true;
        at = region->second;
        if (at >= 0x100000000ull) return false;
    }
}

std::optional<uint16_t> ReadableRanges::read_u16(uint32_t ptr) {
    if (!covers(ptr, 2)) return std::nullopt;
    uint16_t v;
    // memcpy permits unaligned pointers, such as base+1 in the tests.
    std::memcpy(&v, guest_ptr<const void>(ptr), 2);
    return v;
}

std::optional<uint32_t> ReadableRanges::read_u32(uint32_t ptr) {
    if (!covers(ptr, 4)) return std::nullopt;
    uint32_t v;
    std::memcpy(&v, guest_ptr<const void>(ptr), 4);
    return v;
}

std::optional<std::array<uint8_t, 16>> ReadableRanges::read_16(uint32_t ptr) {
    if (!covers(ptr, 16)) return std::nullopt;
    std::array<uint8_t, 16> v;
    std::memcpy(v.data(), guest_ptr<const void>(ptr), 16);
    return v;
}

}  // namespace qv::mem

namespace qv::runtime {

namespace {
// Zero until locate_camera_pointer runs. It is atomic so race_camera_active can read it without a
// lock.
std::atomic<uint32_t> g_camera_pointer{0};
}

void locate_camera_pointer(Machine& machine) {
    // The link address resolves through link_to_host, so if it lies outside the image the process
    // stops.
    g_camera_pointer.store(mem::link_to_host(machine.image.link_map, kCameraPointerLink), std::memory_order_relaxed);
}

std::optional<uint8_t> race_camera_active() {
    const uint32_t at = g_camera_pointer.load(std::memory_order_relaxed);
    if (at == 0 || !mem::is_readable(at, 4)) return std::nullopt;
    const uint32_t record = mem::load<uint32_t>(at);
    // The record is read only after the pointer slot has been checked, and the mode word only
    // after the record.
    if (record == 0 || !mem::is_readable(record + 0xAE4, 4)) return std::nullopt;
    switch (mem::load<uint32_t>(record + 0xAE4)) {
        // Modes 3, 2, 4 and 6 give 0x3B, 0x3C, 0x3D and 0x3E. For example, mode 2 yields 0x3C.
        case 3: return uint8_t{0x3B};
        case 2: return uint8_t{0x3C};
        case 4: return uint8_t{0x3D};
        case 6: return uint8_t{0x3E};
        default: return std::nullopt;
    }
}

}  // namespace qv::runtime
