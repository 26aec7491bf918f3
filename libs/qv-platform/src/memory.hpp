// Address-space management: reservations at fixed addresses, committed blocks with any
// protection, write watching and region queries.
//
// Addresses are 32-bit host addresses: the program runs as a 32-bit process, and the game's
// flat addresses are host addresses. Every function is safe to call from any thread.
//
// Windows: VirtualAlloc (MEM_RESERVE, MEM_COMMIT, MEM_WRITE_WATCH), VirtualFree, VirtualProtect,
// VirtualQuery, GetWriteWatch and ResetWriteWatch.
//
// Linux: mmap and mprotect. The layer keeps its own table of the allocations it made (their
// reserved and committed pages and their protection) and answers region queries from it; other
// addresses are answered from /proc/self/maps. Differences from Windows that callers see:
// - Write watching compares each committed page with a snapshot taken when the page was
//   committed or the watch was last reset, so a page written back with the bytes it held is
//   not reported, and pages that are committed but not readable are not compared.
// - A mapping made by someone else with no access is reported as reserved, not committed.
// - Guard pages do not exist; `Region::guard` is always false.
// - Under qemu-i386 (7.2), MAP_FIXED_NOREPLACE is taken as a mere hint (the call succeeds
//   elsewhere when the range is taken), and reservations made with no access do not appear in
//   the emulated /proc/self/maps. The layer copes with both: a placement that lands elsewhere
//   is unmapped and refused, and its own reservations are answered from its table.
// - qemu-i386's /proc/self/maps gives each host mapping the protection of its first guest
//   page, so the program's code, joined to the read-only page before it, shows as read-only
//   (not executable). Memory this layer allocated is always answered exactly.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::platform {

// Page protection. Write-copy protections of Windows are reported as their writable kind.
enum class Protection : uint8_t {
    no_access,
    read_only,
    read_write,
    execute,
    execute_read,
    execute_read_write,
};

bool can_read(Protection p);
bool can_write(Protection p);
bool can_execute(Protection p);
// "no access", "read", "read/write", "execute", "execute/read", "execute/read/write".
std::string_view protection_name(Protection p);

enum class RegionState : uint8_t {
    free,       // nothing is mapped there
    reserved,   // address space taken, no storage behind it
    committed,  // backed by storage
};

// What a query finds at an address: the run of pages from the page holding the address
// onward that share one state and protection (as VirtualQuery reports it).
struct Region {
    uint32_t base = 0;             // the page holding the queried address
    uint32_t size = 0;             // bytes from base to the end of the run
    uint32_t allocation_base = 0;  // start of the allocation holding it (0 when free)
    RegionState state = RegionState::free;
    Protection protection = Protection::no_access;  // no_access unless committed
    bool guard = false;                             // a Windows guard page
    bool write_watched = false;                     // the allocation has write watching

    uint64_t end() const { return uint64_t{base} + size; }
    // Committed, not a guard page and not no-access.
    bool accessible() const;
    bool readable() const;
    bool writable() const;
};

// One allocation request.
struct MemoryRequest {
    // Place the block exactly here (a multiple of `allocation_granularity()`); the request is
    // refused, never moved, when any part of the range is taken.
    std::optional<uint32_t> address;
    uint32_t size = 0;  // bytes, rounded up to whole pages; must not be 0
    Protection protection = Protection::read_write;
    bool commit = true;        // false: reserve the address space only (commit later)
    bool write_watch = false;  // track the pages written (see `written_pages`)
};

// 4 KiB on both systems.
uint32_t page_size();
// Bases of allocations are multiples of this: 64 KiB on both systems (Linux keeps the Windows
// rule so that placements that work in the tests work in the product).
uint32_t allocation_granularity();

// Reserves (and by default commits) a block; returns its base. Committed memory reads as zero.
// Errors: "cannot reserve {:#x} bytes at {:#010x}: {}" / "cannot reserve {:#x} bytes: {}".
std::expected<uint32_t, std::string> allocate(const MemoryRequest& request);
// Releases a whole allocation made by `allocate`; `base` must be its base.
std::expected<void, std::string> release(uint32_t base);
// Commits pages inside an allocation (zero-filled when they were not committed; pages that
// were committed keep their contents and take the new protection).
std::expected<void, std::string> commit(uint32_t address, uint32_t size, Protection protection);
// Decommits pages inside an allocation; they stay reserved and read as zero when committed again.
std::expected<void, std::string> decommit(uint32_t address, uint32_t size);
// Changes the protection of committed pages; returns the protection the first page had.
std::expected<Protection, std::string> protect(uint32_t address, uint32_t size, Protection protection);
// Makes committed pages a guard below a stack: the first access faults (an access violation at
// its address) and leaves them accessible, so that the system has room to report the fault on
// the stack that ran into them. Windows: PAGE_READWRITE | PAGE_GUARD (the first touch raises
// STATUS_GUARD_PAGE_VIOLATION); Linux: no access (its fault handlers run on their own stack).
std::expected<void, std::string> set_guard_pages(uint32_t address, uint32_t size);

// A stack with a guard below it, in one block from `base`: `slack` bytes of committed memory,
// one guard page, then the stack itself [low, high). An overflow faults on the guard page with
// the slack still below the stack pointer, where Windows writes the exception record and context
// and the handler starts before it moves to its own stack.
struct GuardedStack {
    uint32_t block = 0;   // the whole block's size
    uint32_t guard = 0;   // the guard page's address
    uint32_t low = 0;     // the stack's lowest address
    uint32_t high = 0;    // its top
};
inline constexpr uint32_t kStackSlack = 0xF000;
inline constexpr uint32_t kStackGuardArea = 0x10000;  // slack and guard page below a stack
GuardedStack guarded_stack_layout(uint32_t base, uint32_t stack_size);

// The region at an address.
std::expected<Region, std::string> query(uint32_t address);
// True when [address, address + length) lies in committed pages that permit reading (and
// writing when asked), walking as many regions as it spans. A length of 0 is true.
bool range_is_accessible(uint32_t address, uint32_t length, bool need_write = false);

// The page addresses written in [address, address + size) since the pages were committed or
// the watch was last reset, ascending; `reset` starts a new watch period for the range. The
// range must lie inside one write-watched allocation.
std::expected<std::vector<uint32_t>, std::string> written_pages(uint32_t address, uint32_t size,
                                                                bool reset);
// Starts a new watch period for the range without reading it.
std::expected<void, std::string> reset_written_pages(uint32_t address, uint32_t size);

// ---- Decisions shared by both systems (used by the implementations, tested on Linux) ----

// A page-aligned range: start rounded down, end rounded up. Fails for size 0 or a range
// that passes 4 GiB.
struct PageRange {
    uint32_t start = 0;
    uint32_t size = 0;
};
std::expected<PageRange, std::string> page_range(uint32_t address, uint32_t size);

// Windows PAGE_* values.
uint32_t to_win32_protection(Protection p);
struct Win32Protection {
    Protection protection = Protection::no_access;
    bool guard = false;
};
Win32Protection from_win32_protection(uint32_t page_flags);
// A VirtualQuery answer (MEM_FREE 0x10000, MEM_RESERVE 0x2000, MEM_COMMIT 0x1000).
Region region_from_win32(uint32_t base, uint32_t allocation_base, uint32_t size, uint32_t state,
                         uint32_t protect);

// One line of /proc/self/maps: "start-end perms offset dev inode [path]".
struct MapsEntry {
    uint32_t start = 0;
    uint64_t end = 0;  // exclusive; may be 4 GiB
    Protection protection = Protection::no_access;
};
std::optional<MapsEntry> parse_maps_line(std::string_view line);
Protection protection_from_posix(bool read, bool write, bool execute);

}  // namespace qv::platform
