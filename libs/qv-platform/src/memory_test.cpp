/*
 * Exercises the address-space layer in two groups. The MemoryDecisions tests feed fixed inputs to
 * the translations that do not depend on the system: page rounding, decoding of Windows flags and
 * regions, parsing of /proc/self/maps, and stack layout. The Memory and WriteWatch tests allocate
 * real memory, often at fixed high addresses, and check it through raw pointers and query. Each
 * allocation goes to a Released guard right after its success assertion, so it is freed even when
 * a later assertion ends the test. The fixed addresses differ between tests so that their blocks
 * do not overlap.
 */
#include "memory.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/mman.h>
#endif

namespace qv::platform {
namespace {

// Turns a 32-bit host address into a pointer. This works because the process is 32-bit and these
// addresses are real.
uint8_t* at(uint32_t address) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address)); }

// Releases an allocation when the test ends.
struct Released {
    // A base of 0 means nothing to release. The result of release is dropped because a destructor
    // cannot report it.
    uint32_t base = 0;
    ~Released() {
        if (base) (void)release(base);
    }
};

// A failed query is recorded as a test failure, but a default Region (free, base 0) is still
// returned. The checks that follow then fail instead of the test crashing on a missing value.
Region query_ok(uint32_t address) {
    auto r = query(address);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(Region{});
}

// ---- Decisions shared with Windows ----

TEST(MemoryDecisions, PageRanges) {
    // When ok is false the range must be refused and start and rounded go unused.
    // 0xFFFFF000+0x1001 passes 4 GiB, and size 0 is empty.
    struct Case {
        uint32_t address, size;
        bool ok;
        uint32_t start, rounded;
    } cases[] = {
        {0x1000, 1, true, 0x1000, 0x1000},
        {0x1FFF, 2, true, 0x1000, 0x2000},
        {0x1234, 0x1000, true, 0x1000, 0x2000},
        {0x10000, 0x10000, true, 0x10000, 0x10000},
        {0xFFFFF000, 0x1000, true, 0xFFFFF000, 0x1000},
        {0xFFFFF000, 0x1001, false, 0, 0},
        {0x1000, 0, false, 0, 0},
    };
    for (const auto& c : cases) {
        auto r = page_range(c.address, c.size);
        ASSERT_EQ(r.has_value(), c.ok) << std::hex << c.address << "+" << c.size;
        if (!c.ok) continue;
        EXPECT_EQ(r->start, c.start);
        EXPECT_EQ(r->size, c.rounded);
    }
}

TEST(MemoryDecisions, WindowsProtections) {
    struct Case {
        uint32_t flags;
        Protection protection;
        bool guard;
    } cases[] = {
        {0x01, Protection::no_access, false},
        {0x02, Protection::read_only, false},
        {0x04, Protection::read_write, false},
        {0x08, Protection::read_write, false},  // write-copy
        {0x10, Protection::execute, false},
        {0x20, Protection::execute_read, false},
        {0x40, Protection::execute_read_write, false},
        {0x80, Protection::execute_read_write, false},
        {0x104, Protection::read_write, true},
        {0x204, Protection::read_write, false},  // no-cache
        {0x00, Protection::no_access, false},
    };
    for (const auto& c : cases) {
        auto p = from_win32_protection(c.flags);
        EXPECT_EQ(p.protection, c.protection) << std::hex << c.flags;
        EXPECT_EQ(p.guard, c.guard) << std::hex << c.flags;
    }
    // Every Protection survives to_win32_protection and back. The write-copy flags 0x08 and 0x80
    // are one-way and come back as their writable kinds.
    for (auto p : {Protection::no_access, Protection::read_only, Protection::read_write, Protection::execute,
                   Protection::execute_read, Protection::execute_read_write})
        EXPECT_EQ(from_win32_protection(to_win32_protection(p)).protection, p) << protection_name(p);
}

TEST(MemoryDecisions, WindowsRegions) {
    // State 0x1000 is commit and protect 0x40 is execute/read/write, so the region is both
    // readable and writable.
    const Region committed = region_from_win32(0x30000000, 0x30000000, 0x2000, 0x1000, 0x40);
    EXPECT_EQ(committed.state, RegionState::committed);
    EXPECT_EQ(committed.protection, Protection::execute_read_write);
    EXPECT_TRUE(committed.readable());
    EXPECT_TRUE(committed.writable());
    const Region reserved = region_from_win32(0xC0000, 0xC0000, 0x40000, 0x2000, 0);
    EXPECT_EQ(reserved.state, RegionState::reserved);
    EXPECT_EQ(reserved.allocation_base, 0xC0000u);
    EXPECT_FALSE(reserved.accessible());
    // Protection 0x104 is read/write with the guard bit. The page is committed and nominally
    // writable, yet the guard makes it neither accessible nor readable.
    const Region guard = region_from_win32(0x1000, 0x1000, 0x1000, 0x1000, 0x104);
    EXPECT_TRUE(guard.guard);
    EXPECT_FALSE(guard.accessible());
    EXPECT_FALSE(guard.readable());
    const Region free = region_from_win32(0x20000000, 0, 0x10000, 0x10000, 1);
    EXPECT_EQ(free.state, RegionState::free);
    EXPECT_EQ(free.allocation_base, 0u);
    // Execute-only protection is accessible because it is not no_access, but it is not readable.
    const Region execute_only = region_from_win32(0x1000, 0x1000, 0x1000, 0x1000, 0x10);
    EXPECT_TRUE(execute_only.accessible());
    EXPECT_FALSE(execute_only.readable());
}

TEST(MemoryDecisions, MapsLines) {
    auto e = parse_maps_line("58000000-58003000 r-xp 00000000 fe:00 10953535   /tmp/probe");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->start, 0x58000000u);
    EXPECT_EQ(e->end, 0x58003000u);
    EXPECT_EQ(e->protection, Protection::execute_read);
    e = parse_maps_line("ffe0000-10000000 ---p 00000000 00:00 0");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->start, 0xffe0000u);
    EXPECT_EQ(e->protection, Protection::no_access);
    // An end of exactly 4 GiB is kept in the 64-bit end field. The last failing case below is
    // refused because its start needs more than 32 bits.
    e = parse_maps_line("fffff000-100000000 rw-p 00000000 00:00 0");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->end, 0x100000000ull);
    EXPECT_EQ(e->protection, Protection::read_write);
    EXPECT_FALSE(parse_maps_line(""));
    EXPECT_FALSE(parse_maps_line("garbage"));
    EXPECT_FALSE(parse_maps_line("3000-2000 rw-p 0 0:0 0"));
    EXPECT_FALSE(parse_maps_line("1000-2000"));
    EXPECT_FALSE(parse_maps_line("1000000000-1000001000 rw-p 0 0:0 0"));
}

// ---- Allocations ----

TEST(Memory, FixedAddressIsHonouredAndATakenRangeRefused) {
    const uint32_t want = 0x12340000;
    // Writing the first and last byte shows that all 0x20000 bytes are committed at the requested
    // address.
    auto a = allocate({.address = want, .size = 0x20000, .protection = Protection::read_write});
    ASSERT_TRUE(a.has_value()) << a.error();
    Released keep{*a};
    EXPECT_EQ(*a, want);
    at(want)[0] = 1;
    at(want + 0x1FFFF)[0] = 2;

    // Each retry overlaps the first block: the same base, its second 64 KiB, or a start 64 KiB
    // below so that its upper part overlaps.
    for (uint32_t again : {want, want + 0x10000, want - 0x10000}) {
        auto b = allocate({.address = again, .size = 0x20000});
        ASSERT_FALSE(b.has_value()) << std::hex << again;
        EXPECT_NE(b.error().find("in use"), std::string::npos) << b.error();
    }
    // The refused attempts left the first block alone.
    EXPECT_EQ(at(want)[0], 1);
    EXPECT_EQ(at(want + 0x1FFFF)[0], 2);
}

TEST(Memory, FixedAddressMustBeAMultipleOfTheGranularity) {
    // 0x12341000 is page-aligned but not a multiple of the 64 KiB granularity, and the error text
    // must name the address.
    auto a = allocate({.address = 0x12341000, .size = 0x1000});
    ASSERT_FALSE(a.has_value());
    EXPECT_NE(a.error().find("0x12341000"), std::string::npos) << a.error();
    EXPECT_FALSE(allocate({.size = 0}).has_value());
}

#ifndef _WIN32
TEST(Memory, ARangeMappedBySomeoneElseIsRefusedAndKept) {
    const uint32_t want = 0x12500000;
    // Maps memory directly with MAP_FIXED, outside the layer's own table, then asks for a range
    // that covers it. The refusal must leave the mapping and its byte in place, and query must
    // report the mapping as committed read/write.
    void* p = ::mmap(at(want), 0x10000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    at(want)[5] = 0x77;
    auto a = allocate({.address = want - 0x10000, .size = 0x30000});
    ASSERT_FALSE(a.has_value());
    EXPECT_NE(a.error().find("in use"), std::string::npos) << a.error();
    EXPECT_EQ(at(want)[5], 0x77);
    const Region r = query_ok(want);
    EXPECT_EQ(r.state, RegionState::committed);
    EXPECT_EQ(r.protection, Protection::read_write);
    ::munmap(p, 0x10000);
}
#endif

TEST(Memory, ReleasedRangeCanBeTakenAgain) {
    const uint32_t want = 0x12600000;
    auto a = allocate({.address = want, .size = 0x10000});
    ASSERT_TRUE(a.has_value()) << a.error();
    at(want)[0] = 9;
    ASSERT_TRUE(release(want).has_value());
    EXPECT_EQ(query_ok(want).state, RegionState::free);
    // A second release of the same base fails because the allocation is already gone.
    EXPECT_FALSE(release(want).has_value());
    auto b = allocate({.address = want, .size = 0x10000});
    ASSERT_TRUE(b.has_value()) << b.error();
    Released keep{*b};
    // The new block at the same address reads as zero, not as the 9 written before the release.
    EXPECT_EQ(at(want)[0], 0);
}

TEST(Memory, AnywhereIsAlignedZeroedAndQueryable) {
    auto a = allocate({.size = 0x3000, .protection = Protection::execute_read_write});
    ASSERT_TRUE(a.has_value()) << a.error();
    Released keep{*a};
    EXPECT_EQ(*a % allocation_granularity(), 0u);
    for (uint32_t i = 0; i < 0x3000; ++i) ASSERT_EQ(at(*a)[i], 0) << i;
    const Region r = query_ok(*a + 0x1234);
    // Querying at offset 0x1234 gives the run from that page (base + 0x1000) to the end of the
    // 0x3000 block, hence size 0x2000. allocation_base stays at the block's start.
    EXPECT_EQ(r.base, *a + 0x1000);
    EXPECT_EQ(r.size, 0x2000u);
    EXPECT_EQ(r.allocation_base, *a);
    EXPECT_EQ(r.state, RegionState::committed);
    EXPECT_EQ(r.protection, Protection::execute_read_write);
    EXPECT_FALSE(r.write_watched);
}

TEST(Memory, ReserveCommitDecommit) {
    const uint32_t want = 0x12700000;
    auto a = allocate({.address = want, .size = 0x100000, .commit = false, .write_watch = true});
    ASSERT_TRUE(a.has_value()) << a.error();
    Released keep{*a};

    Region r = query_ok(want + 0x5000);
    EXPECT_EQ(r.state, RegionState::reserved);
    EXPECT_EQ(r.allocation_base, want);
    EXPECT_EQ(r.base, want + 0x5000);
    // The reserved run reaches from the queried page to the end of the 1 MiB reservation, since
    // nothing in it is committed yet.
    EXPECT_EQ(r.end(), uint64_t{want} + 0x100000);
    EXPECT_FALSE(r.accessible());

    ASSERT_TRUE(commit(want + 0x10000, 0x3000, Protection::read_write).has_value());
    r = query_ok(want);
    EXPECT_EQ(r.state, RegionState::reserved);
    // Committing 0x3000 bytes at offset 0x10000 splits the allocation into three runs: 0x10000
    // reserved, 0x3000 committed, then reserved to the end.
    EXPECT_EQ(r.size, 0x10000u);
    r = query_ok(want + 0x10000);
    EXPECT_EQ(r.state, RegionState::committed);
    EXPECT_EQ(r.size, 0x3000u);
    EXPECT_TRUE(r.write_watched);
    EXPECT_EQ(query_ok(want + 0x13000).state, RegionState::reserved);

    at(want + 0x11000)[7] = 0x55;
    ASSERT_TRUE(decommit(want + 0x11000, 0x1000).has_value());
    EXPECT_EQ(query_ok(want + 0x11000).state, RegionState::reserved);
    // Decommitting the middle page shrinks the committed run at want + 0x10000 to a single page.
    EXPECT_EQ(query_ok(want + 0x10000).size, 0x1000u);
    ASSERT_TRUE(commit(want + 0x11000, 0x1000, Protection::read_write).has_value());
    EXPECT_EQ(at(want + 0x11000)[7], 0);  // committed again: zero

    // Outside the reservation, or across its end.
    EXPECT_FALSE(commit(want + 0x100000, 0x1000, Protection::read_write).has_value());
    // Starts inside the reservation, but its second page lies past the end, so the whole request
    // fails.
    EXPECT_FALSE(commit(want + 0xFF000, 0x2000, Protection::read_write).has_value());
    // No allocation exists at this address.
    EXPECT_FALSE(decommit(0x1F000000, 0x1000).has_value());
}

TEST(Memory, ProtectReportsTheOldProtection) {
    auto a = allocate({.size = 0x4000, .protection = Protection::read_write, .commit = true});
    ASSERT_TRUE(a.has_value()) << a.error();
    Released keep{*a};
    // Only the second page changes. The returned value is that page's previous protection, and the
    // run reported there is just that page.
    auto old = protect(*a + 0x1000, 0x1000, Protection::read_only);
    ASSERT_TRUE(old.has_value()) << old.error();
    EXPECT_EQ(*old, Protection::read_write);
    Region r = query_ok(*a + 0x1000);
    EXPECT_EQ(r.protection, Protection::read_only);
    EXPECT_EQ(r.size, 0x1000u);
    EXPECT_TRUE(r.readable());
    EXPECT_FALSE(r.writable());
    EXPECT_EQ(at(*a + 0x1000)[0], 0);  // still readable

    EXPECT_TRUE(range_is_accessible(*a, 0x4000));
    // The write check over the whole block fails on the read-only page even though the other three
    // pages are writable. The upper half alone passes.
    EXPECT_FALSE(range_is_accessible(*a, 0x4000, true));
    EXPECT_TRUE(range_is_accessible(*a + 0x2000, 0x2000, true));

    old = protect(*a + 0x1000, 0x1000, Protection::no_access);
    ASSERT_TRUE(old.has_value());
    EXPECT_EQ(*old, Protection::read_only);
    r = query_ok(*a + 0x1000);
    EXPECT_EQ(r.state, RegionState::committed);
    EXPECT_FALSE(r.accessible());
    // A two-byte read that crosses into the no-access page fails. A length of 0 is true even at an
    // inaccessible address.
    EXPECT_FALSE(range_is_accessible(*a + 0xFFF, 2));
    EXPECT_TRUE(range_is_accessible(*a + 0x1000, 0));
}

TEST(Memory, ProtectRefusesReservedPages) {
    auto a = allocate({.size = 0x10000, .commit = false});
    ASSERT_TRUE(a.has_value()) << a.error();
    Released keep{*a};
    // protect applies only to committed pages, so a block that was only reserved is refused.
    EXPECT_FALSE(protect(*a, 0x1000, Protection::read_write).has_value());
}

// A global and a function whose addresses lie in the program's own data and code, which this layer
// did not map.
int global_data = 1;
int code_here() { return global_data; }

TEST(Memory, QueryOfMemoryThisLayerDidNotMap) {
    const auto code = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&code_here));
    Region r = query_ok(code);
    EXPECT_EQ(r.state, RegionState::committed);
    // Readable; qemu-i386 may not show it as executable (see memory.hpp).
    EXPECT_TRUE(r.readable()) << protection_name(r.protection);
    // Only checks that the reported region contains the address.
    EXPECT_LE(r.allocation_base, code);
    EXPECT_GT(r.end(), uint64_t{code});

    const auto data = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&global_data));
    r = query_ok(data);
    EXPECT_TRUE(r.writable()) << protection_name(r.protection);
    EXPECT_TRUE(range_is_accessible(data, sizeof global_data, true));

    int local = 0;
    EXPECT_TRUE(query_ok(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&local))).writable());

    // Low memory is never mapped.
    r = query_ok(0x100);
    EXPECT_EQ(r.state, RegionState::free);
    EXPECT_EQ(r.base, 0u);
    EXPECT_FALSE(range_is_accessible(0x100, 4));
}

TEST(Memory, FreeRegionEndsWhereTheNextAllocationBegins) {
    const uint32_t want = 0x12900000;
    auto a = allocate({.address = want, .size = 0x10000, .commit = false});
    ASSERT_TRUE(a.has_value()) << a.error();
    Released keep{*a};
    // Three pages below a reserved block, the free run starts at the queried page and must stop at
    // or before the allocation.
    const Region r = query_ok(want - 0x3000);
    EXPECT_EQ(r.state, RegionState::free);
    EXPECT_EQ(r.base, want - 0x3000);
    EXPECT_LE(r.end(), uint64_t{want});
}

// ---- Write watching ----

std::vector<uint32_t> pages_of(uint32_t base, std::initializer_list<uint32_t> indices) {
    // Turns page indices into page addresses, 0x1000 bytes apart, from base.
    std::vector<uint32_t> out;
    for (uint32_t i : indices) out.push_back(base + i * 0x1000);
    return out;
}

TEST(WriteWatch, FindsExactlyTheWrittenPages) {
    auto a = allocate({.size = 0x10000, .protection = Protection::read_write, .write_watch = true});
    ASSERT_TRUE(a.has_value()) << a.error();
    Released keep{*a};
    const uint32_t base = *a;

    // Right after the commit, no page counts as written.
    auto none = written_pages(base, 0x10000, false);
    ASSERT_TRUE(none.has_value()) << none.error();
    EXPECT_TRUE(none->empty());

    at(base + 0x1000)[0] = 1;        // first byte of page 1
    at(base + 0x5800)[0] = 2;        // middle of page 5
    at(base + 0xFFFF)[0] = 3;        // last byte of page 15
    at(base + 0x7000)[0] = 1;
    // Page 7 is written and then given back its old byte. Windows reports it, but the Linux
    // snapshot comparison does not, hence the two expected lists.
    at(base + 0x7000)[0] = 0;        // page 7 written back to what it held
    const auto expected = pages_of(base, {1, 5, 15});

    auto first = written_pages(base, 0x10000, false);
    ASSERT_TRUE(first.has_value());
#ifdef _WIN32
    EXPECT_EQ(*first, pages_of(base, {1, 5, 7, 15}));
#else
    EXPECT_EQ(*first, expected);  // compared with a snapshot: page 7 is unchanged
#endif
    // A sub-range reports only its own pages.
    EXPECT_EQ(*written_pages(base + 0x4000, 0x2000, false), pages_of(base, {5}));
    // A one-byte range on the last byte of page 5 still reports page 5.
    EXPECT_EQ(*written_pages(base + 0x5FFF, 1, false), pages_of(base, {5}));

    // Reading with reset ends the watch period.
    auto again = written_pages(base, 0x10000, true);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->size(), first->size());
    EXPECT_TRUE(written_pages(base, 0x10000, false)->empty());

    at(base + 0x2000)[100] = 7;
    at(base + 0x5800)[0] = 2;  // same value as at the reset
    EXPECT_EQ(*written_pages(base, 0x10000, false), pages_of(base, {2}));
    at(base + 0x5800)[1] = 2;
    EXPECT_EQ(*written_pages(base, 0x10000, false), pages_of(base, {2, 5}));

    // Resetting only the first three pages clears page 2 but keeps page 5.
    ASSERT_TRUE(reset_written_pages(base, 0x3000).has_value());
    EXPECT_EQ(*written_pages(base, 0x10000, false), pages_of(base, {5}));
}

TEST(WriteWatch, OnlyCommittedPagesOfAReservationCount) {
    const uint32_t want = 0x13000000;
    auto a = allocate({.address = want, .size = 0x100000, .commit = false, .write_watch = true});
    ASSERT_TRUE(a.has_value()) << a.error();
    Released keep{*a};
    ASSERT_TRUE(commit(want + 0x20000, 0x10000, Protection::read_write).has_value());
    // Pages of the reservation that are still only reserved are never reported; the committed
    // 0x10000 bytes at offset 0x20000 are the only ones watched.
    EXPECT_TRUE(written_pages(want, 0x100000, false)->empty());
    at(want + 0x23000)[9] = 1;
    // Index 0x23 is the page holding offset 0x23009.
    EXPECT_EQ(*written_pages(want, 0x100000, false), pages_of(want, {0x23}));
    // Decommitted pages are no longer reported; committed again they start clean.
    ASSERT_TRUE(decommit(want + 0x23000, 0x1000).has_value());
    EXPECT_TRUE(written_pages(want, 0x100000, false)->empty());
    ASSERT_TRUE(commit(want + 0x23000, 0x1000, Protection::read_write).has_value());
    EXPECT_TRUE(written_pages(want, 0x100000, false)->empty());
}

TEST(WriteWatch, RefusedWhereNotWatched) {
    auto a = allocate({.size = 0x2000});
    ASSERT_TRUE(a.has_value()) << a.error();
    Released keep{*a};
    auto r = written_pages(*a, 0x2000, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("write-watched"), std::string::npos) << r.error();
    EXPECT_FALSE(reset_written_pages(*a, 0x1000).has_value());

    auto w = allocate({.size = 0x2000, .write_watch = true});
    ASSERT_TRUE(w.has_value());
    Released keep_w{*w};
    // 0x3000 runs past the 0x2000 block, and a size of 0 is refused like an empty range.
    EXPECT_FALSE(written_pages(*w, 0x3000, false).has_value());  // runs past the allocation
    EXPECT_FALSE(written_pages(*w, 0, false).has_value());
}

TEST(MemoryDecisions, GuardedStackLayout) {
    const GuardedStack g = guarded_stack_layout(0x38000000, 0x100000);
    // 0x10000 for the slack and guard page plus the 0x100000 stack.
    EXPECT_EQ(g.block, 0x110000u);
    EXPECT_EQ(g.guard, 0x3800F000u);  // one page right below the stack, slack below it
    EXPECT_EQ(g.low, 0x38010000u);
    EXPECT_EQ(g.high, 0x38110000u);
    EXPECT_EQ(g.low - g.guard, page_size());
    // Since the guard area is a whole number of granules, the stack starts on a granularity
    // boundary whenever base does.
    EXPECT_EQ(kStackGuardArea % allocation_granularity(), 0u);
}

TEST(Memory, GuardPagesBelowAStackAreNotAccessible) {
    // Uses the layout to find the guard page, then checks that only the guard page is
    // inaccessible: the slack just below it and the stack just above it stay writable.
    auto block = allocate({.size = kStackGuardArea + 0x10000});
    ASSERT_TRUE(block.has_value()) << block.error();
    const GuardedStack g = guarded_stack_layout(*block, 0x10000);
    ASSERT_TRUE(set_guard_pages(g.guard, page_size()).has_value());
    EXPECT_FALSE(range_is_accessible(g.guard, 4));
    EXPECT_TRUE(range_is_accessible(g.guard - 4, 4, true));  // the slack
    EXPECT_TRUE(range_is_accessible(g.low, 4, true));
    // Released directly rather than through a Released guard, so the result of release is checked
    // as well.
    EXPECT_TRUE(release(*block).has_value());
}

}  // namespace
}  // namespace qv::platform
