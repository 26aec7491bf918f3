// The parts of address-space management that do not depend on the system.
#include "memory.hpp"

#include <fmt/format.h>

#include <charconv>

namespace qv::platform {

// Only the four kinds that include reading count, so plain execute is not readable. This is why an
// execute-only region is accessible but not readable.
bool can_read(Protection p) {
    return p == Protection::read_only || p == Protection::read_write ||
           p == Protection::execute_read || p == Protection::execute_read_write;
}

bool can_write(Protection p) {
    return p == Protection::read_write || p == Protection::execute_read_write;
}

bool can_execute(Protection p) {
    return p == Protection::execute || p == Protection::execute_read ||
           p == Protection::execute_read_write;
}

std::string_view protection_name(Protection p) {
    switch (p) {
    case Protection::no_access: return "no access";
    case Protection::read_only: return "read";
    case Protection::read_write: return "read/write";
    case Protection::execute: return "execute";
    case Protection::execute_read: return "execute/read";
    case Protection::execute_read_write: return "execute/read/write";
    }
    return "?";
}

// Reserved and free regions fail all three checks whatever their protection field holds, and so
// does a guard page. accessible differs from readable only for execute-only pages.
bool Region::accessible() const {
    return state == RegionState::committed && !guard && protection != Protection::no_access;
}

bool Region::readable() const {
    return state == RegionState::committed && !guard && can_read(protection);
}

bool Region::writable() const {
    return state == RegionState::committed && !guard && can_write(protection);
}

uint32_t page_size() { return 0x1000; }

uint32_t allocation_granularity() { return 0x10000; }

// Works in 64 bits so that address + size cannot wrap. Example: 0x1FFF+2 ends at 0x2001; the start
// rounds down to 0x1000 and the end rounds up to 0x3000, giving size 0x2000. A range ending
// exactly at 4 GiB is allowed: 0xFFFFF000+0x1000 gives size 0x1000.
std::expected<PageRange, std::string> page_range(uint32_t address, uint32_t size) {
    if (size == 0) return std::unexpected(fmt::format("empty range at {:#010x}", address));
    const uint64_t end = uint64_t{address} + size;
    if (end > 0x100000000ull)
        return std::unexpected(fmt::format("range {:#010x}+{:#x} passes the end of the address space",
                                           address, size));
    const uint64_t mask = page_size() - 1;
    const uint64_t start = address & ~mask;
    const uint64_t rounded_end = (end + mask) & ~mask;
    // Address 0 with size 0xFFFFFFFF rounds to a size of 0x100000000. That size does not fit the
    // 32-bit field, so it is refused rather than cut down to 0.
    if (rounded_end - start > 0xFFFFFFFFull)
        return std::unexpected(fmt::format("range {:#010x}+{:#x} is the whole address space", address, size));
    return PageRange{static_cast<uint32_t>(start), static_cast<uint32_t>(rounded_end - start)};
}

// Jumps from each queried region to its end, so a range spanning runs with different protections
// is checked run by run. A failed query, or a region of size 0 that would never advance, ends the
// walk with false.
bool range_is_accessible(uint32_t address, uint32_t length, bool need_write) {
    if (length == 0) return true;
    const uint64_t end = uint64_t{address} + length;
    if (end > 0x100000000ull) return false;
    uint64_t at = address;
    while (at < end) {
        auto region = query(static_cast<uint32_t>(at));
        if (!region || region->size == 0) return false;
        if (!(need_write ? region->writable() : region->readable())) return false;
        at = region->end();
    }
    return true;
}

// Windows PAGE_* constants.
namespace {
constexpr uint32_t page_noaccess = 0x01;
constexpr uint32_t page_readonly = 0x02;
constexpr uint32_t page_readwrite = 0x04;
constexpr uint32_t page_writecopy = 0x08;
constexpr uint32_t page_execute = 0x10;
constexpr uint32_t page_execute_read = 0x20;
constexpr uint32_t page_execute_readwrite = 0x40;
constexpr uint32_t page_execute_writecopy = 0x80;
// The guard flag is a modifier bit above the low byte; the other page_ values are the protection
// kinds held in that low byte.
constexpr uint32_t page_guard = 0x100;
constexpr uint32_t mem_commit = 0x1000;
constexpr uint32_t mem_reserve = 0x2000;
}  // namespace

uint32_t to_win32_protection(Protection p) {
    switch (p) {
    case Protection::no_access: return page_noaccess;
    case Protection::read_only: return page_readonly;
    case Protection::read_write: return page_readwrite;
    case Protection::execute: return page_execute;
    case Protection::execute_read: return page_execute_read;
    case Protection::execute_read_write: return page_execute_readwrite;
    }
    return page_noaccess;
}

// The low byte alone chooses the kind, so higher bits such as 0x200 do not change it, and 0x104 is
// read/write plus guard. Write-copy kinds become their writable kind, and any other low byte,
// including 0, becomes no_access.
Win32Protection from_win32_protection(uint32_t page_flags) {
    Win32Protection r;
    r.guard = (page_flags & page_guard) != 0;
    switch (page_flags & 0xFF) {
    case page_readonly: r.protection = Protection::read_only; break;
    case page_readwrite:
    case page_writecopy: r.protection = Protection::read_write; break;
    case page_execute: r.protection = Protection::execute; break;
    case page_execute_read: r.protection = Protection::execute_read; break;
    case page_execute_readwrite:
    case page_execute_writecopy: r.protection = Protection::execute_read_write; break;
    default: r.protection = Protection::no_access; break;
    }
    return r;
}

// Only a state of exactly commit takes the protection and guard bits. Reserve keeps no_access but
// records the allocation base. Every other state value counts as free, with allocation_base left
// at 0.
Region region_from_win32(uint32_t base, uint32_t allocation_base, uint32_t size, uint32_t state,
                         uint32_t protect) {
    Region r;
    r.base = base;
    r.size = size;
    if (state == mem_commit) {
        r.state = RegionState::committed;
        auto p = from_win32_protection(protect);
        r.protection = p.protection;
        r.guard = p.guard;
        r.allocation_base = allocation_base;
    } else if (state == mem_reserve) {
        r.state = RegionState::reserved;
        r.allocation_base = allocation_base;
    } else {
        r.state = RegionState::free;
    }
    return r;
}

Protection protection_from_posix(bool read, bool write, bool execute) {
    if (execute) {
        if (write) return Protection::execute_read_write;
        return read ? Protection::execute_read : Protection::execute;
    }
    if (write) return Protection::read_write;  // x86 pages cannot be write-only
    return read ? Protection::read_only : Protection::no_access;
}

// Reads only the address range and the first three permission characters; offset, device, inode
// and path are ignored. The end may be 0x100000000 and is stored in 64 bits, but the start must
// fit in 32 bits and lie below the end.
std::optional<MapsEntry> parse_maps_line(std::string_view line) {
    auto hex = [](std::string_view text, uint64_t& value) {
        if (text.empty() || text.size() > 16) return false;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
        return ec == std::errc{} && end == text.data() + text.size();
    };
    const auto dash = line.find('-');
    const auto space = line.find(' ');
    // The dash must come before the first space, so a line without a range, or without a
    // permissions field, is refused.
    if (dash == std::string_view::npos || space == std::string_view::npos || dash > space)
        return std::nullopt;
    uint64_t start = 0;
    uint64_t end = 0;
    if (!hex(line.substr(0, dash), start) || !hex(line.substr(dash + 1, space - dash - 1), end))
        return std::nullopt;
    if (start >= end || start > 0xFFFFFFFFull || end > 0x100000000ull) return std::nullopt;
    const auto perms = line.substr(space + 1);
    if (perms.size() < 3) return std::nullopt;
    MapsEntry e;
    e.start = static_cast<uint32_t>(start);
    e.end = end;
    e.protection = protection_from_posix(perms[0] == 'r', perms[1] == 'w', perms[2] == 'x');
    return e;
}

// Example: base 0x38000000 with a 0x100000 stack gives a block of 0x110000, a guard page at
// 0x3800F000 after 0xF000 bytes of slack, and a stack from 0x38010000 to 0x38110000. Slack plus
// one page equals kStackGuardArea, so the guard page ends exactly at low.
GuardedStack guarded_stack_layout(uint32_t base, uint32_t stack_size) {
    GuardedStack g;
    g.block = kStackGuardArea + stack_size;
    g.guard = base + kStackSlack;
    g.low = base + kStackGuardArea;
    g.high = g.low + stack_size;
    return g;
}

}  // namespace qv::platform
