// Address-space management on Windows: VirtualAlloc, VirtualFree, VirtualProtect,
// VirtualQuery, GetWriteWatch and ResetWriteWatch.
#include "memory.hpp"

#include <fmt/format.h>

#include <mutex>
#include <set>

#include "win32/win32.hpp"

// Addresses are carried as uint32_t throughout, which holds every pointer only in a 32-bit
// process.
static_assert(sizeof(void*) == 4, "the platform layer is built for 32-bit processes");

namespace qv::platform {
namespace {

// ptr and addr convert between 32-bit addresses and pointers, both ways and without loss.
void* ptr(uint32_t address) { return reinterpret_cast<void*>(static_cast<uintptr_t>(address)); }
uint32_t addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Bases of the allocations made with write watching (VirtualQuery does not tell).
struct Watched {
    // The mutex guards bases against concurrent allocate, release and query calls.
    std::mutex mutex;
    std::set<uint32_t> bases;
};
// A function-local static is built on first use in a thread-safe way, so no static initialisation
// order matters.
Watched& watched() {
    static Watched w;
    return w;
}

std::string describe_request(uint32_t size, std::optional<uint32_t> at) {
    // For example, size 0x10000 at 0x400000 gives "cannot reserve 0x10000 bytes at 0x00400000".
    // {:#010x} pads the address to eight hex digits after 0x.
    if (at) return fmt::format("cannot reserve {:#x} bytes at {:#010x}", size, *at);
    return fmt::format("cannot reserve {:#x} bytes", size);
}

}  // namespace

std::expected<uint32_t, std::string> allocate(const MemoryRequest& request) {
    const std::string what = describe_request(request.size, request.address);
    // Zero is refused up front, so the caller gets a clear reason rather than a system error text.
    if (request.size == 0) return std::unexpected(what + ": the size is zero");
    const uint32_t granularity = allocation_granularity();
    // This keeps size plus one granularity below 2^32, so the size rounded up to a granularity
    // multiple still fits in 32 bits.
    if (request.size > 0xFFFFFFFFu - granularity) return std::unexpected(what + ": the size is too large");
    DWORD type = MEM_RESERVE;
    if (request.commit) type |= MEM_COMMIT;
    if (request.write_watch) type |= MEM_WRITE_WATCH;
    // A reservation without commit has no usable pages, so PAGE_NOACCESS is passed and the
    // requested protection is ignored.
    const DWORD protection = request.commit ? to_win32_protection(request.protection) : PAGE_NOACCESS;
    uint32_t base = 0;
    if (request.address) {
        const uint32_t at = *request.address;
        // Reservations start on granularity boundaries, and the system would round an unaligned
        // address down. It is refused instead.
        if (at % granularity != 0)
            return std::unexpected(fmt::format("{}: the address is not a multiple of {:#x}", what, granularity));
        // Address 0 would let the system choose. The 64-bit sum catches ranges past 4 GiB: for
        // example, 0xFFFF0000 plus 0x20000 gives 0x100010000.
        if (at == 0 || uint64_t{at} + request.size > 0x100000000ull)
            return std::unexpected(what + ": the range is outside the address space");
        void* p = ::VirtualAlloc(ptr(at), request.size, type, protection);
        if (!p) {
            const DWORD e = ::GetLastError();
            // ERROR_INVALID_ADDRESS at a fixed address means part of the range is already
            // reserved.
            if (e == ERROR_INVALID_ADDRESS) return std::unexpected(what + ": the range is in use");
            return std::unexpected(fmt::format("{}: {}", what, win32::error_text(e)));
        }
        // A block placed anywhere other than the asked address is freed again. The caller gets
        // exactly that address or an error.
        if (addr(p) != at) {
            ::VirtualFree(p, 0, MEM_RELEASE);
            return std::unexpected(what + ": the range is in use");
        }
        base = at;
    } else {
        void* p = ::VirtualAlloc(nullptr, request.size, type, protection);
        if (!p) return std::unexpected(fmt::format("{}: {}", what, win32::last_error_text()));
        base = addr(p);
    }
    // The base is recorded only after a successful allocation, since VirtualQuery cannot report
    // write watching later.
    if (request.write_watch) {
        auto& w = watched();
        std::lock_guard lock(w.mutex);
        w.bases.insert(base);
    }
    return base;
}

std::expected<void, std::string> release(uint32_t base) {
    MEMORY_BASIC_INFORMATION info{};
    // Only an allocation's own base is accepted, because MEM_RELEASE with size 0 frees the whole
    // reservation that begins at the given address.
    if (::VirtualQuery(ptr(base), &info, sizeof info) == 0 || info.State == MEM_FREE ||
        addr(info.AllocationBase) != base)
        return std::unexpected(fmt::format("cannot release {:#010x}: no allocation begins there", base));
    if (!::VirtualFree(ptr(base), 0, MEM_RELEASE))
        return std::unexpected(fmt::format("cannot release {:#010x}: {}", base, win32::last_error_text()));
    auto& w = watched();
    std::lock_guard lock(w.mutex);
    // Erasing a base that was never watched does nothing.
    w.bases.erase(base);
    return {};
}

std::expected<void, std::string> commit(uint32_t address, uint32_t size, Protection protection) {
    // The work is done on the range page_range yields. Error texts still show the caller's address
    // and size.
    auto range = page_range(address, size);
    if (!range) return std::unexpected("cannot commit: " + range.error());
    // MEM_COMMIT alone requires the pages to lie inside an existing reservation.
    if (!::VirtualAlloc(ptr(range->start), range->size, MEM_COMMIT, to_win32_protection(protection)))
        return std::unexpected(
            fmt::format("cannot commit {:#010x}+{:#x}: {}", address, size, win32::last_error_text()));
    return {};
}

std::expected<void, std::string> decommit(uint32_t address, uint32_t size) {
    auto range = page_range(address, size);
    if (!range) return std::unexpected("cannot decommit: " + range.error());
    // MEM_DECOMMIT keeps the reservation; the pages go back to reserved and lose their contents.
    if (!::VirtualFree(ptr(range->start), range->size, MEM_DECOMMIT))
        return std::unexpected(
            fmt::format("cannot decommit {:#010x}+{:#x}: {}", address, size, win32::last_error_text()));
    return {};
}

std::expected<Protection, std::string> protect(uint32_t address, uint32_t size, Protection protection) {
    auto range = page_range(address, size);
    if (!range) return std::unexpected("cannot change protection: " + range.error());
    DWORD old = 0;
    if (!::VirtualProtect(ptr(range->start), range->size, to_win32_protection(protection), &old))
        return std::unexpected(fmt::format("cannot change the protection of {:#010x}+{:#x}: {}", address, size,
                                           win32::last_error_text()));
    // old holds the protection of the first page of the range only. It is translated back and
    // returned.
    return from_win32_protection(old).protection;
}

std::expected<void, std::string> set_guard_pages(uint32_t address, uint32_t size) {
    auto range = page_range(address, size);
    if (!range) return std::unexpected("cannot place a guard: " + range.error());
    DWORD old = 0;
    // The first touch of a guard page raises a guard-page exception, and the system then drops the
    // guard from that page, so each page fires once.
    if (!::VirtualProtect(ptr(range->start), range->size, PAGE_READWRITE | PAGE_GUARD, &old))
        return std::unexpected(fmt::format("cannot place a guard at {:#010x}+{:#x}: {}", address, size,
                                           win32::last_error_text()));
    return {};
}

std::expected<Region, std::string> query(uint32_t address) {
    MEMORY_BASIC_INFORMATION info{};
    if (::VirtualQuery(ptr(address), &info, sizeof info) == 0)
        return std::unexpected(fmt::format("cannot query {:#010x}: {}", address, win32::last_error_text()));
    Region r = region_from_win32(addr(info.BaseAddress), addr(info.AllocationBase),
                                 static_cast<uint32_t>(info.RegionSize), info.State, info.Protect);
    // Any non-free region counts as watched exactly when allocate recorded its allocation base.
    if (r.state != RegionState::free) {
        auto& w = watched();
        std::lock_guard lock(w.mutex);
        r.write_watched = w.bases.count(r.allocation_base) != 0;
    }
    return r;
}

std::expected<std::vector<uint32_t>, std::string> written_pages(uint32_t address, uint32_t size, bool reset) {
    auto range = page_range(address, size);
    if (!range) return std::unexpected("cannot read the written pages: " + range.error());
    // One slot per page is the most GetWriteWatch can report, so one call always suffices. For
    // example, 0x10000 bytes with a page size of 0x1000 gives 16 slots.
    std::vector<PVOID> found(range->size / page_size());
    // count goes in as the capacity of found and comes back as the number of written pages.
    ULONG_PTR count = found.size();
    ULONG granularity = 0;
    // With the reset flag, reading and clearing happen in one call, so no write between them is
    // lost.
    if (::GetWriteWatch(reset ? WRITE_WATCH_FLAG_RESET : 0, ptr(range->start), range->size, found.data(), &count,
                        &granularity) != 0)
        return std::unexpected(fmt::format("cannot read the written pages of {:#010x}+{:#x}: "
                                           "the range is not inside one write-watched allocation",
                                           address, size));
    std::vector<uint32_t> out;
    out.reserve(count);
    for (ULONG_PTR i = 0; i < count; ++i) out.push_back(addr(found[i]));
    return out;
}

std::expected<void, std::string> reset_written_pages(uint32_t address, uint32_t size) {
    auto range = page_range(address, size);
    if (!range) return std::unexpected("cannot reset the written pages: " + range.error());
    // Like GetWriteWatch, ResetWriteWatch returns nonzero on failure.
    if (::ResetWriteWatch(ptr(range->start), range->size) != 0)
        return std::unexpected(fmt::format("cannot reset the written pages of {:#010x}+{:#x}: "
                                           "the range is not inside one write-watched allocation",
                                           address, size));
    return {};
}

}  // namespace qv::platform
