// Address-space management on Linux: mmap and mprotect, with a table of this layer's own
// allocations that answers region queries and keeps the write-watch snapshots.
#include "memory.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "posix/posix.hpp"

#ifndef MAP_FIXED_NOREPLACE
// Lets allocate pass the flag even with headers that lack it; the address check after mmap covers
// kernels that ignore it.
#define MAP_FIXED_NOREPLACE 0x100000
#endif

// Addresses are kept as uint32_t throughout, which loses nothing only when pointers are 4 bytes.
static_assert(sizeof(void*) == 4, "the platform layer is built for 32-bit processes");

namespace qv::platform {
namespace {

// Every range is handled in 4 KiB pages, and an allocation's page i lies at base + i * page.
constexpr uint32_t page = 0x1000;

// The state this layer recorded for one page. query compares neighbours with == to find a run of
// pages that look alike.
struct PageInfo {
    bool committed = false;
    Protection protection = Protection::no_access;
    bool operator==(const PageInfo&) const = default;
};

// One reservation. pages always has size / page entries, while snapshot is sized only when
// write_watch is set and stays empty otherwise.
struct Allocation {
    uint32_t base = 0;
    uint32_t size = 0;
    bool write_watch = false;
    std::vector<PageInfo> pages;
    // Write watching: the contents each committed page had at the start of the watch period;
    // null stands for a page of zeros.
    std::vector<std::unique_ptr<uint8_t[]>> snapshot;

    // Computed in 64 bits so that an allocation ending at the top of the address space gives
    // 0x100000000 instead of wrapping to 0.
    uint64_t end() const { return uint64_t{base} + size; }
    // For example, base 0x10000 with size 0x3000 contains start 0x12000 with length 0x1000,
    // because 0x13000 <= 0x13000.
    bool contains(uint32_t start, uint32_t length) const {
        return start >= base && uint64_t{start} + length <= end();
    }
    // The caller must make sure the address lies inside this allocation; a lower address wraps
    // around to a huge index.
    size_t index(uint32_t address) const { return (address - base) / page; }
};

// The mutex guards both the map and every Allocation in it, snapshots included.
struct Table {
    std::mutex mutex;
    std::map<uint32_t, Allocation> allocations;  // by base
};

// Built on first use; C++ makes that first construction thread-safe.
Table& table() {
    static Table t;
    return t;
}

void* ptr(uint32_t address) { return reinterpret_cast<void*>(static_cast<uintptr_t>(address)); }
uint32_t addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Unknown values map to PROT_NONE.
int posix_protection(Protection p) {
    switch (p) {
    case Protection::no_access: return PROT_NONE;
    case Protection::read_only: return PROT_READ;
    case Protection::read_write: return PROT_READ | PROT_WRITE;
    case Protection::execute: return PROT_EXEC;
    case Protection::execute_read: return PROT_READ | PROT_EXEC;
    case Protection::execute_read_write: return PROT_READ | PROT_WRITE | PROT_EXEC;
    }
    return PROT_NONE;
}

// Stands for the contents of any page whose snapshot is null.
const uint8_t* zero_page() {
    static const uint8_t zeros[page] = {};
    return zeros;
}

// The allocation holding the whole range, or null. Table locked.
Allocation* find(Table& t, uint32_t start, uint32_t length) {
    // upper_bound finds the first base above start, so the allocation just before it is the only
    // one that can begin at or below start. For example, with bases 0x10000 and 0x50000, start
    // 0x12000 checks the one at 0x10000.
    auto it = t.allocations.upper_bound(start);
    if (it == t.allocations.begin()) return nullptr;
    --it;
    return it->second.contains(start, length) ? &it->second : nullptr;
}

// True when any allocation of the table overlaps the range. Table locked.
bool overlaps(Table& t, uint32_t start, uint32_t length) {
    // There are two ways to overlap. Either an allocation begins inside [start, end), or the one
    // just below start reaches past start.
    const uint64_t end = uint64_t{start} + length;
    auto it = t.allocations.lower_bound(start);
    if (it != t.allocations.end() && it->first < end) return true;
    if (it == t.allocations.begin()) return false;
    --it;
    return it->second.end() > start;
}

std::string describe_request(uint32_t size, std::optional<uint32_t> at) {
    if (at) return fmt::format("cannot reserve {:#x} bytes at {:#010x}", size, *at);
    return fmt::format("cannot reserve {:#x} bytes", size);
}

// Reads the file in chunks until end of file, retrying on EINTR. If it cannot be opened, the empty
// text is what query reports as unreadable.
std::string read_maps() {
    std::string text;
    int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

template <typename F>
void for_each_maps_entry(const std::string& text, F&& f) {
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        if (auto e = parse_maps_line(std::string_view(text).substr(at, nl - at))) f(*e);
        at = nl + 1;
    }
}

// Compares (and with `reset` renews) the snapshot of the committed, readable pages of a range.
void scan_written(Allocation& a, uint32_t start, uint32_t size, bool reset, std::vector<uint32_t>* out) {
    for (uint32_t address = start; uint64_t{address} < uint64_t{start} + size; address += page) {
        const size_t i = a.index(address);
        // Reading an uncommitted or unreadable page would fault, so such pages are neither
        // compared nor snapshotted.
        if (!a.pages[i].committed || !can_read(a.pages[i].protection)) continue;
        const uint8_t* now = static_cast<const uint8_t*>(ptr(address));
        const uint8_t* before = a.snapshot[i] ? a.snapshot[i].get() : zero_page();
        if (std::memcmp(now, before, page) == 0) continue;
        if (out) out->push_back(address);
        if (!reset) continue;
        // An all-zero page drops its buffer, because null already stands for zeros. Other pages
        // reuse their buffer, allocating it only on the first change.
        if (std::memcmp(now, zero_page(), page) == 0) {
            a.snapshot[i].reset();
        } else {
            if (!a.snapshot[i]) a.snapshot[i].reset(new uint8_t[page]);
            std::memcpy(a.snapshot[i].get(), now, page);
        }
    }
}

}  // namespace

std::expected<uint32_t, std::string> allocate(const MemoryRequest& request) {
    const std::string what = describe_request(request.size, request.address);
    if (request.size == 0) return std::unexpected(what + ": the size is zero");
    const uint32_t granularity = allocation_granularity();
    // This bound keeps both the page rounding and size + granularity within 32 bits. With a
    // granularity of 0x10000, the largest size allowed is 0xFFFEFFFF.
    if (request.size > 0xFFFFFFFFu - granularity) return std::unexpected(what + ": the size is too large");
    // Rounds up to whole pages: 0x1801 becomes 0x2000.
    const uint32_t size = (request.size + page - 1) & ~(page - 1);
    // A reservation without commit is inaccessible, and MAP_NORESERVE keeps it from being counted
    // against swap.
    const int prot = request.commit ? posix_protection(request.protection) : PROT_NONE;
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
    if (!request.commit) flags |= MAP_NORESERVE;

    auto& t = table();
    std::lock_guard lock(t.mutex);
    uint32_t base = 0;
    if (request.address) {
        const uint32_t at = *request.address;
        if (at % granularity != 0)
            return std::unexpected(fmt::format("{}: the address is not a multiple of {:#x}", what, granularity));
        // Address 0 is refused, and the range must end at or below 4 GiB.
        if (uint64_t{at} + size > 0x100000000ull || at == 0)
            return std::unexpected(what + ": the range is outside the address space");
        // The table is checked first, so one of this layer's own ranges is refused before mmap is
        // tried.
        if (overlaps(t, at, size)) return std::unexpected(what + ": the range is in use");
        // A kernel that knows MAP_FIXED_NOREPLACE refuses a taken range; one that does not,
        // and qemu-user, take the address as a hint and map elsewhere.
        void* p = ::mmap(ptr(at), size, prot, flags | MAP_FIXED_NOREPLACE, -1, 0);
        if (p == MAP_FAILED) {
            const int e = errno;
            if (e == EEXIST) return std::unexpected(what + ": the range is in use");
            return std::unexpected(fmt::format("{}: {}", what, posix::errno_text(e)));
        }
        // The kernel placed the mapping somewhere else, so that mapping is undone.
        if (addr(p) != at) {
            ::munmap(p, size);
            return std::unexpected(what + ": the range is in use");
        }
        base = at;
    } else {
        // Over-allocate by the granularity and trim, so that the base is a multiple of it as
        // on Windows.
        const uint32_t span = size + granularity;
        // For example, with raw 0x12345000, granularity 0x10000 and size 0x2000: base becomes
        // 0x12350000, 0xB000 bytes are cut from the front and 0x5000 bytes from the back.
        void* p = ::mmap(nullptr, span, prot, flags, -1, 0);
        if (p == MAP_FAILED) return std::unexpected(fmt::format("{}: {}", what, posix::errno_text(errno)));
        const uint32_t raw = addr(p);
        base = (raw + granularity - 1) & ~(granularity - 1);
        if (base > raw) ::munmap(p, base - raw);
        const uint64_t tail = uint64_t{raw} + span - (uint64_t{base} + size);
        if (tail > 0) ::munmap(ptr(base + size), static_cast<size_t>(tail));
    }

    Allocation a;
    a.base = base;
    a.size = size;
    a.write_watch = request.write_watch;
    // Every page starts out alike: committed with the requested protection, or reserved and
    // inaccessible.
    a.pages.assign(size / page, PageInfo{request.commit, request.commit ? request.protection : Protection::no_access});
    // Null snapshots mean zero pages, which is what fresh anonymous memory holds, so nothing
    // counts as written yet.
    if (request.write_watch) a.snapshot.resize(size / page);
    t.allocations.emplace(base, std::move(a));
    return base;
}

// Only a whole allocation can be released, and only by its exact base. If munmap fails, the table
// keeps the entry.
std::expected<void, std::string> release(uint32_t base) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.allocations.find(base);
    if (it == t.allocations.end())
        return std::unexpected(fmt::format("cannot release {:#010x}: no allocation begins there", base));
    if (::munmap(ptr(base), it->second.size) != 0)
        return std::unexpected(fmt::format("cannot release {:#010x}: {}", base, posix::errno_text(errno)));
    t.allocations.erase(it);
    return {};
}

// Committing is just mprotect on the reserved mapping; the kernel supplies zeroed pages on first
// touch. Pages that are already committed simply get the new protection.
std::expected<void, std::string> commit(uint32_t address, uint32_t size, Protection protection) {
    auto range = page_range(address, size);
    if (!range) return std::unexpected("cannot commit: " + range.error());
    auto& t = table();
    std::lock_guard lock(t.mutex);
    Allocation* a = find(t, range->start, range->size);
    if (!a)
        return std::unexpected(fmt::format("cannot commit {:#010x}+{:#x}: the range is not inside one reservation",
                                           address, size));
    if (::mprotect(ptr(range->start), range->size, posix_protection(protection)) != 0)
        return std::unexpected(fmt::format("cannot commit {:#010x}+{:#x}: {}", address, size, posix::errno_text(errno)));
    // The snapshots are left alone, so a newly committed page reads as zeros, matches its null
    // snapshot, and is not reported as written until it changes.
    for (size_t i = a->index(range->start), n = range->size / page; n > 0; ++i, --n)
        a->pages[i] = PageInfo{true, protection};
    return {};
}

// Mapping a fresh inaccessible anonymous region with MAP_FIXED over the range throws away its
// pages. Committing them again later yields zeros.
std::expected<void, std::string> decommit(uint32_t address, uint32_t size) {
    auto range = page_range(address, size);
    if (!range) return std::unexpected("cannot decommit: " + range.error());
    auto& t = table();
    std::lock_guard lock(t.mutex);
    Allocation* a = find(t, range->start, range->size);
    if (!a)
        return std::unexpected(fmt::format("cannot decommit {:#010x}+{:#x}: the range is not inside one reservation",
                                           address, size));
    // A fresh mapping drops the pages' contents.
    void* p = ::mmap(ptr(range->start), range->size, PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        return std::unexpected(fmt::format("cannot decommit {:#010x}+{:#x}: {}", address, size, posix::errno_text(errno)));
    for (size_t i = a->index(range->start), n = range->size / page; n > 0; ++i, --n) {
        a->pages[i] = PageInfo{};
        // A reset snapshot means zeros, which matches the zeroed contents a later commit will
        // bring.
        if (a->write_watch) a->snapshot[i].reset();
    }
    return {};
}

// Returns the previous protection of the first page only. For the table's own pages it comes from
// the table, and for other mappings it comes from query.
std::expected<Protection, std::string> protect(uint32_t address, uint32_t size, Protection protection) {
    auto range = page_range(address, size);
    if (!range) return std::unexpected("cannot change protection: " + range.error());
    const std::string what = fmt::format("cannot change the protection of {:#010x}+{:#x}", address, size);
    auto& t = table();
    std::unique_lock lock(t.mutex);
    Allocation* a = find(t, range->start, range->size);
    Protection old = Protection::no_access;
    if (a) {
        const size_t first = a->index(range->start);
        for (size_t i = first, n = range->size / page; n > 0; ++i, --n)
            if (!a->pages[i].committed) return std::unexpected(what + ": it holds pages that are not committed");
        old = a->pages[first].protection;
    } else if (overlaps(t, range->start, range->size)) {
        return std::unexpected(what + ": the range is not inside one allocation");
    } else {
        // query takes the table mutex itself, so holding it here would deadlock.
        lock.unlock();
        auto region = query(range->start);
        if (!region || region->state != RegionState::committed)
            return std::unexpected(what + ": it holds pages that are not committed");
        old = region->protection;
        lock.lock();
        a = find(t, range->start, range->size);  // the table may have changed meanwhile
    }
    if (::mprotect(ptr(range->start), range->size, posix_protection(protection)) != 0)
        return std::unexpected(fmt::format("{}: {}", what, posix::errno_text(errno)));
    // When the range belongs to no allocation, there is nothing in the table to update.
    if (a)
        for (size_t i = a->index(range->start), n = range->size / page; n > 0; ++i, --n)
            a->pages[i].protection = protection;
    return old;
}

std::expected<void, std::string> set_guard_pages(uint32_t address, uint32_t size) {
    // No guard pages here: no access, and the fault handlers run on their own stack.
    auto done = protect(address, size, Protection::no_access);
    if (!done) return std::unexpected(done.error());
    return {};
}

std::expected<Region, std::string> query(uint32_t address) {
    // The answer always starts at the page holding the address, not at the start of its
    // allocation.
    const uint32_t at = address & ~(page - 1);
    auto& t = table();
    std::unique_lock lock(t.mutex);
    if (Allocation* a = find(t, at, 1)) {
        const size_t first = a->index(at);
        size_t last = first + 1;
        while (last < a->pages.size() && a->pages[last] == a->pages[first]) ++last;
        Region r;
        r.base = at;
        r.size = static_cast<uint32_t>((last - first) * page);
        r.allocation_base = a->base;
        r.state = a->pages[first].committed ? RegionState::committed : RegionState::reserved;
        r.protection = a->pages[first].protection;
        r.write_watched = a->write_watch;
        return r;
    }
    // Where the next allocation of the table begins: maps lines may join it to its neighbour.
    uint64_t next_own = 0x100000000ull;
    // Caps a region of a foreign mapping or free space, so it never runs into an allocation of the
    // table.
    if (auto it = t.allocations.upper_bound(at); it != t.allocations.end()) next_own = it->first;
    lock.unlock();

    // Read with the lock released, since reading the file does not touch the table.
    const std::string maps = read_maps();
    if (maps.empty()) return std::unexpected(fmt::format("cannot query {:#010x}: /proc/self/maps is not readable", address));
    std::optional<MapsEntry> holding;
    uint64_t next_mapping = 0x100000000ull;
    for_each_maps_entry(maps, [&](const MapsEntry& e) {
        // An entry holding the address describes it. Otherwise, the nearest mapping above the
        // address ends the free gap around it.
        if (e.start <= at && at < e.end) holding = e;
        else if (e.start > at && e.start < next_mapping) next_mapping = e.start;
    });
    Region r;
    r.base = at;
    uint64_t end = 0;
    if (holding) {
        r.allocation_base = holding->start;
        // An inaccessible mapping is reported as reserved. With no holding entry, the state and
        // protection keep Region's defaults.
        r.state = holding->protection == Protection::no_access ? RegionState::reserved : RegionState::committed;
        r.protection = r.state == RegionState::committed ? holding->protection : Protection::no_access;
        end = std::min(holding->end, next_own);
    } else {
        end = std::min(next_mapping, next_own);
    }
    // Capped so that the size fits in 32 bits: at 0 with nothing mapped, end - at is 0x100000000,
    // which becomes 0xFFFFF000.
    r.size = static_cast<uint32_t>(std::min<uint64_t>(end - at, 0x100000000ull - page));
    return r;
}

// Lists, in ascending order, the pages whose contents differ from their snapshots. With reset, the
// snapshots are renewed so that the next call reports only later changes.
std::expected<std::vector<uint32_t>, std::string> written_pages(uint32_t address, uint32_t size, bool reset) {
    auto range = page_range(address, size);
    if (!range) return std::unexpected("cannot read the written pages: " + range.error());
    auto& t = table();
    std::lock_guard lock(t.mutex);
    Allocation* a = find(t, range->start, range->size);
    if (!a || !a->write_watch)
        return std::unexpected(fmt::format("cannot read the written pages of {:#010x}+{:#x}: "
                                           "the range is not inside one write-watched allocation",
                                           address, size));
    std::vector<uint32_t> out;
    scan_written(*a, range->start, range->size, reset, &out);
    return out;
}

// Makes the current contents the new baseline without listing anything.
std::expected<void, std::string> reset_written_pages(uint32_t address, uint32_t size) {
    auto range = page_range(address, size);
    if (!range) return std::unexpected("cannot reset the written pages: " + range.error());
    auto& t = table();
    std::lock_guard lock(t.mutex);
    Allocation* a = find(t, range->start, range->size);
    if (!a || !a->write_watch)
        return std::unexpected(fmt::format("cannot reset the written pages of {:#010x}+{:#x}: "
                                           "the range is not inside one write-watched allocation",
                                           address, size));
    scan_written(*a, range->start, range->size, true, nullptr);
    return {};
}

}  // namespace qv::platform
