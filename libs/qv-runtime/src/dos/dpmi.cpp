/*
 * Carries out INT 31h for the game against the Machine's descriptor map, selector base table, DOS
 * memory and interrupt tables. `int31` reads AX, dispatches, and either returns early after
 * `fail_with` sets CF and the error code, or falls through to the final line that clears CF. The
 * base table is indexed by selector >> 3 and must mirror the map: every path that adds, removes or
 * rebases a descriptor writes the matching entry, with 0xFFFFFFFF marking a selector that has
 * none. `use_host_selectors` has to run before `initial_descriptors` for the host's selectors to
 * enter the map.
 */
#include "dos/dpmi.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "dos/cdaudio.hpp"
#include "dos/dosmem.hpp"
#include "guest/log.hpp"
#include "guest/machine.hpp"
#include "guest/mem.hpp"
#include "memory.hpp"
#include "guest/runtime.hpp"
#include "dos/services.hpp"

namespace qv::dpmi {

namespace {

// Relaxed ordering: each atomic holds a single selector, and no other data has to become visible
// together with it.
std::atomic<uint16_t> g_flat_code{kFlatCode};
std::atomic<uint16_t> g_host_data{kFlatData};

}  // namespace

uint16_t flat_code() { return g_flat_code.load(std::memory_order_relaxed); }
uint16_t host_flat_data_selector() { return g_host_data.load(std::memory_order_relaxed); }

std::expected<void, std::string> use_host_selectors(uint16_t cs, uint16_t ds) {
    // RPL bits are forced to 3 before comparing, so 0x40 and 0x43 both count as the BIOS data
    // selector.
    const auto taken_by_game = [](uint16_t selector) {
        const uint16_t s = selector | 3;
        return s == kBiosDataSelector || s == kTebSelector;
    };
    // Example: 32-bit Windows passes CS 0x1B and DS 0x23; both have RPL 3, differ, CS is not 0x2B,
    // and neither is 0x43 or 0x53, so they are accepted. DS equal to 0x2B is allowed; only CS may
    // not be.
    const bool clash = (cs & 3) != 3 || (ds & 3) != 3 || (cs | 3) == (ds | 3) || (cs | 3) == kFlatData ||
                       taken_by_game(cs) || taken_by_game(ds);
    if (clash) {
        return std::unexpected(
            fmt::format("the system's flat selectors (cs {:#06x}, ds {:#06x}) clash with the game's selector table", cs,
                        ds));
    }
    // Both selectors are stored only after every check has passed, so a refusal leaves the earlier
    // pair in place.
    g_flat_code.store(cs, std::memory_order_relaxed);
    g_host_data.store(ds, std::memory_order_relaxed);
    return {};
}

DescriptorMap initial_descriptors() {
    DescriptorMap map;
    // 0xC0FB and 0xC0F3 are flat 4 GiB descriptors with page granularity and 32-bit size, present
    // and DPL 3: the first is code, the second writable data.
    map[0x23] = Descriptor{0, 0xFFFFFFFF, 0xC0FB};
    map[0x2B] = Descriptor{0, 0xFFFFFFFF, 0xC0F3};
    // The BIOS data area is byte-granular and 16-bit, covering 0x400-0x4FF.
    map[kBiosDataSelector] = Descriptor{0x400, 0xFF, 0x00F3};
    map[kTebSelector] = Descriptor{0, 0xFFFFFFFF, 0xC0F3};
    // The host's own flat selectors, which the game reads from the real registers.
    map.try_emplace(static_cast<uint16_t>(flat_code() | 3), Descriptor{0, 0xFFFFFFFF, 0xC0FB});
    // try_emplace keeps an existing entry, so a host selector that equals a fixed one (0x23 or
    // 0x2B) leaves that entry's descriptor as it is.
    map.try_emplace(static_cast<uint16_t>(host_flat_data_selector() | 3), Descriptor{0, 0xFFFFFFFF, 0xC0F3});
    auto& table = runtime::selector_base_table;
    // Every slot starts as "no descriptor"; slot 0, the null selector, gets base 0, and then each
    // map entry writes its base at selector >> 3.
    table.fill(0xFFFFFFFF);
    table[0] = 0;
    for (const auto& [selector, d] : map) table[selector >> 3] = d.base;
    runtime::virtual_segments = runtime::VirtualSegments{};
    runtime::virtual_segments.selector[runtime::kCs] = flat_code();
    return map;
}

std::optional<Descriptor> find_descriptor(const DescriptorMap& map, uint16_t selector) {
    // The key is normalised to RPL 3, so selector 0x28 finds the entry 0x2B.
    auto it = map.find(static_cast<uint16_t>(selector | 3));
    if (it == map.end()) return std::nullopt;
    return it->second;
}

std::optional<uint16_t> alloc_selector(DescriptorMap& map, const Descriptor& descriptor) {
    // The loop counter is 32-bit so stepping past 0xFFFF ends the loop instead of wrapping; this
    // allows 0x1E00 selectors from 0x1007 to 0xFFFF.
    for (uint32_t selector = kFirstGameSelector; selector <= 0xFFFF; selector += 8) {
        if (map.contains(static_cast<uint16_t>(selector))) continue;
        map[static_cast<uint16_t>(selector)] = descriptor;
        runtime::selector_base_table[selector >> 3] = descriptor.base;
        return static_cast<uint16_t>(selector);
    }
    return std::nullopt;
}

bool free_descriptor(DescriptorMap& map, uint16_t selector) {
    const auto key = static_cast<uint16_t>(selector | 3);
    // Selectors below 0x1007 are the fixed system ones and can never be freed.
    if (key < kFirstGameSelector) return false;
    if (map.erase(key) == 0) return false;
    runtime::selector_base_table[key >> 3] = 0xFFFFFFFF;
    return true;
}

std::array<uint8_t, 8> descriptor_bytes(const Descriptor& d) {
    std::array<uint8_t, 8> b{};
    // Limits of 1 MiB or more are stored in 4 KiB units with the granularity bit. Example: limit
    // 0xFFFFFFFF becomes 0xFFFFF, bytes 0 and 1 are 0xFF, and the high nibble plus G gives 0x8F.
    const bool small = d.limit < 0x100000;
    const uint32_t limit = small ? d.limit : (d.limit >> 12);
    b[0] = static_cast<uint8_t>(limit);
    b[1] = static_cast<uint8_t>(limit >> 8);
    b[2] = static_cast<uint8_t>(d.base);
    b[3] = static_cast<uint8_t>(d.base >> 8);
    b[4] = static_cast<uint8_t>(d.base >> 16);
    b[5] = static_cast<uint8_t>(d.attributes);
    const uint8_t high = small ? static_cast<uint8_t>((d.limit >> 16) & 0x0F)
                               : static_cast<uint8_t>((d.limit >> 28) | 0x80);
    // Only attribute bits 12-14 are copied; the granularity bit comes from the limit, not from the
    // attributes.
    b[6] = static_cast<uint8_t>(high | ((d.attributes >> 8) & 0x70));
    b[7] = static_cast<uint8_t>(d.base >> 24);
    return b;
}

Descriptor descriptor_from_bytes(const std::array<uint8_t, 8>& b) {
    Descriptor d;
    // The 20-bit limit is rebuilt; with G set it is scaled by 4096 and its low 12 bits filled, so
    // 0xFFFFF becomes 0xFFFFFFFF.
    d.limit = uint32_t{static_cast<uint8_t>(b[6] & 0x0F)} * 65536 + b[0] + uint32_t{b[1]} * 256;
    if (b[6] & 0x80) d.limit = d.limit * 4096 + 0xFFF;
    d.base = b[2] + uint32_t{b[3]} * 256 + uint32_t{b[4]} * 65536 + uint32_t{b[7]} * 16777216;
    // Byte 6's high nibble, including G, becomes attribute bits 12-15 above the access byte.
    d.attributes = static_cast<uint16_t>((b[6] >> 4) * 4096 + b[5]);
    return d;
}

namespace {

using platform::Registers;

uint8_t bl(const Registers& r) { return static_cast<uint8_t>(r.ebx); }
uint16_t ax(const Registers& r) { return static_cast<uint16_t>(r.eax); }
uint16_t bx(const Registers& r) { return static_cast<uint16_t>(r.ebx); }
uint16_t cx(const Registers& r) { return static_cast<uint16_t>(r.ecx); }
uint16_t dx(const Registers& r) { return static_cast<uint16_t>(r.edx); }
// DPMI passes 32-bit values as two 16-bit registers: pair(0x12, 0x3456) gives 0x00123456.
uint32_t pair(uint32_t high, uint32_t low) { return (high & 0xFFFF) << 16 | (low & 0xFFFF); }

void set_low16(uint32_t& reg, uint32_t v) { reg = (reg & 0xFFFF0000u) | (v & 0xFFFF); }
void set_low8(uint32_t& reg, uint8_t v) { reg = (reg & 0xFFFFFF00u) | v; }
void set_high8(uint32_t& reg, uint8_t v) { reg = (reg & 0xFFFF00FFu) | uint32_t{v} << 8; }
// A 32-bit value into a register pair: the high half into `high`, the low half into `low`.
void set_pair(uint32_t& high, uint32_t& low, uint32_t v) {
    set_low16(high, v >> 16);
    set_low16(low, v);
}
// Only AX changes; the upper half of EAX keeps its value. CF is cleared again only at the end of a
// successful `int31`.
void fail_with(Registers& r, uint16_t code) {
    r.eflags |= platform::eflags_carry;
    set_low16(r.eax, code);
}

// The host address of a buffer the game handed over: a linear address below 10000h lies in
// conventional memory and must sit inside one DOS block; any other must be committed memory
// that allows the access. Nothing when it is neither.
std::optional<uint32_t> game_buffer(const runtime::Machine& machine, uint32_t linear, uint32_t length,
                                    bool write) {
    // Addresses below 64 KiB are treated as DOS memory and must fall inside one block of the
    // segment map.
    if (linear < 0x10000) return dosmem::translate_range(machine.conv, linear, length);
    // Ranges that run past 4 GiB are refused, e.g. 0xFFFFFFF0+0x20, before accessibility is
    // tested.
    if (uint64_t{linear} + length > 0x100000000ull) return std::nullopt;
    if (!platform::range_is_accessible(linear, length, write)) return std::nullopt;
    return linear;
}

std::string bad_buffer(uint16_t function, std::string_view what, uint32_t linear, uint32_t length) {
    return fmt::format("DPMI function {:04x}h: {} at {:#x}+{:#x} is outside the game's memory", function, what,
                       linear, length);
}

using mem::load;
using mem::store;

// 0000h: n consecutive free selectors from the lowest possible start.
std::optional<uint16_t> alloc_descriptors(DescriptorMap& map, uint32_t n) {
    // The bound keeps the last selector of the run at or below 0xFFFF; callers pass n of at least
    // 1, so n - 1 cannot underflow.
    for (uint32_t s = kFirstGameSelector; s + 8 * (n - 1) <= 0xFFFF; s += 8) {
        bool free = true;
        for (uint32_t i = 0; i < n && free; ++i) free = !map.contains(static_cast<uint16_t>(s + 8 * i));
        if (!free) continue;
        for (uint32_t i = 0; i < n; ++i) {
            // New descriptors are 32-bit data with base 0 and limit 0, until 0007h-0009h or 000Ch
            // set them.
            map[static_cast<uint16_t>(s + 8 * i)] = Descriptor{0, 0, 0x40F3};
            runtime::selector_base_table[(s + 8 * i) >> 3] = 0;
        }
        return static_cast<uint16_t>(s);
    }
    return std::nullopt;
}

// A game selector (0x1007 and up) present in the map.
Descriptor* game_descriptor(DescriptorMap& map, uint16_t selector) {
    const auto key = static_cast<uint16_t>(selector | 3);
    // System selectors are filtered out, so the functions that modify descriptors never change the
    // fixed entries.
    if (key < kFirstGameSelector) return nullptr;
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

std::optional<uint32_t> alloc_linear(uint32_t size) {
    // In deterministic mode the arena is tried first, and an arena failure falls back to an
    // ordinary block.
    if (runtime::is_deterministic()) {
        if (auto b = mem::arena_alloc(size, platform::Protection::read_write)) return b;
    }
    return mem::alloc_block(std::nullopt, size, platform::Protection::read_write);
}

// The real-mode call structure's fields that are used.
constexpr uint32_t kCallEbx = 0x10;
constexpr uint32_t kCallEcx = 0x18;
constexpr uint32_t kCallEax = 0x1C;
constexpr uint32_t kCallFlags = 0x20;
constexpr uint32_t kCallEs = 0x22;
constexpr uint32_t kCallStructureSize = 0x32;

}  // namespace

std::expected<void, std::string> simulate_real_mode_int(runtime::Machine& machine, uint16_t function,
                                                        uint8_t interrupt, uint32_t structure) {
    // 0301h and 0302h return error text, which ends the run.
    if (function != 0x0300)
        return std::unexpected(fmt::format("DPMI real-mode far call ({:04x}h) is not supported", function));
    auto call = game_buffer(machine, structure, kCallStructureSize, true);
    if (!call) return std::unexpected(bad_buffer(function, "the real-mode call structure", structure, kCallStructureSize));
    const auto rm_ax = static_cast<uint16_t>(load<uint32_t>(*call + kCallEax));
    if (interrupt == 0x2F) {
        // The buffer is ES:BX in real-mode form: ES 0x60 and BX 0x10 give linear 0x610.
        const uint32_t linear = uint32_t{load<uint16_t>(*call + kCallEs)} * 16 +
                                static_cast<uint16_t>(load<uint32_t>(*call + kCallEbx));
        switch (rm_ax) {
        case 0x1501:
            // The drive device list: one drive, subunit 0, device header 0000:0000.
            if (auto list = dosmem::translate_range(machine.conv, linear, 5)) {
                store<uint8_t>(*list, 0);
                store<uint32_t>(*list + 1, 0);
            } else {
                log::debug("MSCDEX drive list buffer {:#x} is outside DOS memory", linear);
            }
            return {};
        case 0x1510: {
            // The header is checked twice: first its fixed part, so the command byte at offset 2
            // can be read, then the full length that command needs, so `device_request` never
            // reads beyond the block.
            auto header = dosmem::translate_range(machine.conv, linear, cdaudio::kHeaderFixedLength);
            if (header) {
                const uint8_t command = load<uint8_t>(*header + 2);
                header = dosmem::translate_range(machine.conv, linear, cdaudio::header_length(command));
            }
            if (!header) return std::unexpected(std::string("MSCDEX request outside DOS memory"));
            // Passes the low 16 bits of the structure's ECX together with the host address of the
            // request header.
            cdaudio::device_request(machine, static_cast<uint16_t>(load<uint32_t>(*call + kCallEcx)), *header);
            return {};
        }
        default: log::warn("real-mode int 2Fh {:04x}h not implemented", rm_ax); return {};
        }
    }
    // Other interrupts report failure only through the carry bit in the structure's flags word;
    // `int31` itself still succeeds.
    log::warn("real-mode int {:02x}h ax={:04x} not implemented", interrupt, rm_ax);
    store<uint16_t>(*call + kCallFlags, static_cast<uint16_t>(load<uint16_t>(*call + kCallFlags) | 1));
    return {};
}

std::expected<void, std::string> int31(runtime::Machine& machine, Registers& r) {
    // Register formatting happens only when trace logging is on.
    if (log::enabled(log::Trace)) log::trace("int 31h ax={:04x} {}", ax(r), services::format_registers(r));
    auto& map = machine.descriptors;
    auto& table = runtime::selector_base_table;
    auto& state = machine.dpmi;
    const uint16_t function = ax(r);
    switch (function) {
    case 0x0000: {
        // A count of 0 is taken as 1.
        const uint32_t n = cx(r) == 0 ? 1 : cx(r);
        auto s = alloc_descriptors(map, n);
        if (!s) {
            fail_with(r, kDescriptorUnavailable);
            return {};
        }
        set_low16(r.eax, *s);
        break;
    }
    case 0x0001: {
        if (!free_descriptor(map, bx(r))) {
            fail_with(r, kInvalidSelector);
            return {};
        }
        // Drops any DOS block record for this selector, so 0101h will no longer accept it.
        state.dos_blocks.erase(static_cast<uint16_t>(bx(r) | 3));
        break;
    }
    case 0x0002: {
        // Each call allocates a new selector, even for a segment already mapped: base BX × 16,
        // limit 64 KiB, 16-bit data.
        auto s = alloc_selector(map, Descriptor{uint32_t{bx(r)} * 16, 0xFFFF, 0x00F3});
        if (!s) {
            fail_with(r, kDescriptorUnavailable);
            return {};
        }
        set_low16(r.eax, *s);
        break;
    }
    // Selectors are spaced 8 apart.
    case 0x0003: set_low16(r.eax, 8); break;
    case 0x0006: {
        auto d = find_descriptor(map, bx(r));
        if (!d) {
            fail_with(r, kInvalidSelector);
            return {};
        }
        set_pair(r.ecx, r.edx, d->base);
        break;
    }
    case 0x0007: {
        const uint32_t base = pair(r.ecx, r.edx);
        // A system selector or an unknown one accepts base 0 silently and refuses any other base.
        if (Descriptor* d = game_descriptor(map, bx(r))) {
            d->base = base;
            table[(bx(r) | 3) >> 3] = base;
        } else if (base != 0) {
            fail_with(r, kInvalidSelector);
            return {};
        }
        break;
    }
    case 0x0008:
    case 0x0009: {
        // Any known selector passes this check, but only game selectors are changed; system ones
        // are left as they are and the call still succeeds.
        if (!find_descriptor(map, bx(r))) {
            fail_with(r, kInvalidSelector);
            return {};
        }
        if (Descriptor* d = game_descriptor(map, bx(r))) {
            if (function == 0x0008) {
                d->limit = pair(r.ecx, r.edx);
            } else {
                d->attributes = cx(r);
            }
        }
        break;
    }
    case 0x000A: {
        auto d = find_descriptor(map, bx(r));
        if (!d) {
            fail_with(r, kInvalidSelector);
            return {};
        }
        Descriptor alias = *d;
        // Clears type bits 1-3 and sets bit 1, turning the copy into writable, expand-up data:
        // access byte 0xFB becomes 0xF3.
        alias.attributes = static_cast<uint16_t>((alias.attributes & 0xFFF1) | 2);
        auto s = alloc_selector(map, alias);
        if (!s) {
            fail_with(r, kDescriptorUnavailable);
            return {};
        }
        set_low16(r.eax, *s);
        break;
    }
    case 0x000B: {
        auto d = find_descriptor(map, bx(r));
        if (!d) {
            fail_with(r, kInvalidSelector);
            return {};
        }
        // EDI is used as a flat linear address, and the destination must be writable.
        auto buffer = game_buffer(machine, r.edi, 8, true);
        if (!buffer) return std::unexpected(bad_buffer(function, "the descriptor buffer", r.edi, 8));
        const auto bytes = descriptor_bytes(*d);
        std::memcpy(mem::guest_ptr<void>(*buffer), bytes.data(), bytes.size());
        break;
    }
    case 0x000C: {
        Descriptor* d = game_descriptor(map, bx(r));
        if (!d) {
            fail_with(r, kInvalidSelector);
            return {};
        }
        // Only game selectors can be overwritten; the base-table entry follows the new base.
        auto buffer = game_buffer(machine, r.edi, 8, false);
        if (!buffer) return std::unexpected(bad_buffer(function, "the descriptor buffer", r.edi, 8));
        std::array<uint8_t, 8> bytes{};
        std::memcpy(bytes.data(), mem::guest_ptr<const void>(*buffer), bytes.size());
        *d = descriptor_from_bytes(bytes);
        table[(bx(r) | 3) >> 3] = d->base;
        break;
    }
    case 0x0100: {
        // BX is the size in paragraphs; on failure BX is set to 0 as the largest available block.
        auto block = dosmem::alloc_paragraphs(machine.conv, bx(r));
        if (!block) {
            set_low16(r.ebx, 0);
            fail_with(r, kInsufficientMemory);
            return {};
        }
        const uint16_t selector = machine.alloc_segment_selector(block->first);
        // Recording the selector lets 0101h find the segment again.
        state.dos_blocks[selector] = block->first;
        log::debug("DPMI: DOS block of {} paragraphs at segment {:#06x}, selector {:#06x}", bx(r), block->first,
                   selector);
        set_low16(r.eax, block->first);
        set_low16(r.edx, selector);
        break;
    }
    case 0x0101: {
        // Only a selector that 0100h handed out names a DOS block: system selectors, other
        // selectors with the same base and the program segment prefix free nothing.
        const auto key = static_cast<uint16_t>(dx(r) | 3);
        auto it = state.dos_blocks.find(key);
        // The record must exist, its descriptor must still be in the map, and the block must be
        // freed; if any step fails the record stays.
        if (it == state.dos_blocks.end() || !find_descriptor(map, key) || !dosmem::free_block(machine.conv, it->second)) {
            fail_with(r, kInvalidBlock);
            return {};
        }
        state.dos_blocks.erase(it);
        free_descriptor(map, key);
        break;
    }
    // Resizing DOS blocks is always refused.
    case 0x0102: fail_with(r, kInsufficientMemory); return {};
    // Real-mode vectors are segment:offset values packed into CX:DX.
    case 0x0200: set_pair(r.ecx, r.edx, machine.rm_vectors[bl(r)]); break;
    case 0x0201: machine.rm_vectors[bl(r)] = pair(r.ecx, r.edx); break;
    case 0x0202: {
        // Exception numbers are masked to 0-31, so BL 0x21 reads the entry for exception 1.
        const auto& h = machine.exception_handlers[bl(r) & 0x1F];
        set_low16(r.ecx, h.selector);
        r.edx = h.offset;
        break;
    }
    case 0x0203: machine.exception_handlers[bl(r) & 0x1F] = runtime::FarVector{cx(r), r.edx}; break;
    case 0x0204: {
        const auto& v = machine.pm_vectors[bl(r)];
        set_low16(r.ecx, v.selector);
        r.edx = v.offset;
        break;
    }
    case 0x0205:
        machine.set_interrupt_vector(bl(r), r.edx);
        log::debug("DPMI: protected-mode vector {:02x}h -> {}", bl(r), machine.describe_address(r.edx));
        break;
    case 0x0300:
    case 0x0301:
    case 0x0302:
        if (auto done = simulate_real_mode_int(machine, function, bl(r), r.edi); !done) return done;
        break;
    case 0x0303: {
        const auto i = static_cast<uint32_t>(state.callbacks.size());
        state.callbacks.push_back(RealModeCallback{flat_code(), r.esi, r.edi});
        // The callback address is made from its index: i = 0x1234 gives F001:2340. Callbacks are
        // only recorded and never removed.
        set_low16(r.ecx, 0xF000 | (i >> 12));
        set_low16(r.edx, (i * 16) & 0xFFFF);
        break;
    }
    case 0x0304: break;
    // A save-state size of 0.
    case 0x0305: set_low16(r.eax, 0); break;
    case 0x0400:
        // Reports version 0.90 (AL 5Ah), flags 5, processor type 5 in CL, and PIC bases 08h in DH
        // and 70h in DL.
        set_low16(r.eax, 0x005A);
        set_low16(r.ebx, 0x0005);
        set_low8(r.ecx, 0x05);
        set_high8(r.edx, 0x08);
        set_low8(r.edx, 0x70);
        break;
    case 0x0500: {
        auto buffer = game_buffer(machine, r.edi, 48, true);
        if (!buffer) return std::unexpected(bad_buffer(function, "the free memory table", r.edi, 48));
        // Twelve dwords fill the 48-byte table, with 0xFFFFFFFF in the last three fields.
        static constexpr uint32_t kInfo[12] = {0x10000000, 0x10000, 0x10000, 0x20000, 0x10000, 0x10000,
                                               0x20000,    0x10000, 0x20000, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
        std::memcpy(mem::guest_ptr<void>(*buffer), kInfo, sizeof kInfo);
        break;
    }
    case 0x0501: {
        // A size of 0 is taken as 1. Handles start at 1 and are returned in SI:DI, with the
        // address in BX:CX.
        const uint32_t requested = pair(r.ebx, r.ecx);
        const uint32_t size = std::max<uint32_t>(requested, 1);
        auto address = alloc_linear(size);
        if (!address) {
            fail_with(r, kLinearMemoryUnavailable);
            return {};
        }
        const uint32_t handle = ++state.handle_counter;
        state.blocks[handle] = MemoryBlock{*address, size};
        set_pair(r.ebx, r.ecx, *address);
        set_pair(r.esi, r.edi, handle);
        log::debug("DPMI: allocated {:#x} bytes at {:#010x} (handle {})", size, *address, handle);
        break;
    }
    case 0x0502: {
        auto it = state.blocks.find(pair(r.esi, r.edi));
        if (it == state.blocks.end()) {
            fail_with(r, kInvalidHandle);
            return {};
        }
        mem::free_guest_block(it->second.address);
        state.blocks.erase(it);
        break;
    }
    case 0x0503: {
        const uint32_t handle = pair(r.esi, r.edi);
        auto it = state.blocks.find(handle);
        if (it == state.blocks.end()) {
            fail_with(r, kInvalidHandle);
            return {};
        }
        // Resizing always moves the block: the new block receives min(old, new) bytes and the old
        // one is freed, while the handle stays the same.
        const uint32_t size = std::max<uint32_t>(pair(r.ebx, r.ecx), 1);
        auto address = mem::alloc_guest_block(size);
        if (!address) {
            fail_with(r, kLinearMemoryUnavailable);
            return {};
        }
        std::memcpy(mem::guest_ptr<void>(*address), mem::guest_ptr<const void>(it->second.address),
                    std::min(size, it->second.size));
        mem::free_guest_block(it->second.address);
        it->second = MemoryBlock{*address, size};
        set_pair(r.ebx, r.ecx, *address);
        log::debug("DPMI: resized handle {} to {:#x} bytes at {:#010x}", handle, size, *address);
        break;
    }
    // Locking, page and coprocessor-emulation calls succeed and do nothing.
    case 0x0600: case 0x0601: case 0x0602: case 0x0603:
    case 0x0700: case 0x0701: case 0x0702: case 0x0703:
    case 0x0801:
    case 0x0E01:
        break;
    case 0x0604:
        // Reports a page size of 0x1000 in BX:CX.
        set_low16(r.ebx, 0);
        set_low16(r.ecx, 0x1000);
        break;
    case 0x0800:
        log::debug("physical mapping request {:#x}+{:#x}", pair(r.ebx, r.ecx), pair(r.esi, r.edi));
        log::warn("DPMI: physical mapping of {:#x} refused", pair(r.ebx, r.ecx));
        fail_with(r, kInvalidValue);
        return {};
    case 0x0900:
    case 0x0901:
    case 0x0902: {
        // AL returns the virtual interrupt flag as it was before; 0902h only reads it.
        const uint8_t before = machine.interrupt_flag->load() != 0 ? 1 : 0;
        if (function == 0x0900) machine.interrupt_flag->store(0);
        if (function == 0x0901) machine.interrupt_flag->store(1);
        set_low8(r.eax, before);
        break;
    }
    case 0x0A00: fail_with(r, kUnsupportedFunction); return {};
    case 0x0E00: set_low16(r.eax, 0x004D); break;
    default:
        if (log::enabled(log::Warn))
            log::warn("DPMI function {:04x}h not implemented ({})", function, services::format_registers(r));
        fail_with(r, kUnsupportedFunction);
        return {};
    }
    // Every error path has already returned, so reaching this line means success.
    r.eflags &= ~platform::eflags_carry;
    return {};
}

}  // namespace qv::dpmi
