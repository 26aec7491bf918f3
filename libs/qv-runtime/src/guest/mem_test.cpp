/*
 * Tests for the guest-memory module. They use a small two-object program, a 0x1000-byte code
 * object and a 0x2000-byte data object, loaded through LoadedMachine. They check where the image
 * lands, the link map, fixups and link/host translation, and address descriptions. They also cover
 * selector allocation, instruction relocation, segment-site registration, the non-faulting readers
 * across page protections, and reuse of arena units.
 */
#include "guest/mem.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>

#include "guest/machine.hpp"
#include "memory.hpp"
#include "guest/runtime.hpp"
#include "guest/test_program.hpp"

namespace qv::runtime {
namespace {

using testing::kCodeLink;
using testing::kDataLink;
using testing::LoadedMachine;
using testing::Program;

// Uses memcpy so unaligned addresses such as base+1 can be read.
uint32_t word_at(uint32_t host) {
    uint32_t v;
    std::memcpy(&v, mem::guest_ptr<const void>(host), 4);
    return v;
}

// mov eax, [data+0x10] with its fixup; a pointer in the code to the data object.
Program fixup_program() {
    Program p;
    p.put(0x10000, {0xA1, 0x10, 0x00, 0x02, 0x00, 0xC3});  // mov eax, [0x20010]; ret
    // The fixup targets the four displacement bytes after the A1 opcode.
    p.fixup(0x10001, 0x20010);
    p.put(0x10100, {0x00, 0x00, 0x00, 0x00});
    p.fixup(0x10100, 0x10000);  // a pointer to the code
    return p;
}

// The data object sits 0x10000 above the code object, so the span is 0x10000 + 0x2000 = 0x12000.
// The stack and the automatic-data end both fall at the end of the data object.
void expect_loaded(const LoadedMachine& m, uint32_t base) {
    const auto& map = m.machine->image.link_map;
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map[0].host_base, base);
    EXPECT_EQ(map[0].link_base, kCodeLink);
    EXPECT_EQ(map[0].size, 0x1000u);
    EXPECT_EQ(map[0].executable, 1);
    EXPECT_EQ(map[1].host_base, base + 0x10000);
    EXPECT_EQ(map[1].link_base, kDataLink);
    EXPECT_EQ(map[1].size, 0x2000u);
    EXPECT_EQ(map[1].executable, 0);
    EXPECT_EQ(m.machine->image.base, base);
    EXPECT_EQ(m.machine->image.span, 0x12000u);
    EXPECT_EQ(m.machine->image.entry, base);
    EXPECT_EQ(m.machine->image.stack, base + 0x12000);
    EXPECT_EQ(m.machine->image.auto_data_end, base + 0x12000);
    // The fixups were applied for these host bases.
    EXPECT_EQ(word_at(base + 1), base + 0x10010);
    EXPECT_EQ(word_at(base + 0x100), base);
    // link_to_host of an address in the second object: its host base plus the offset.
    EXPECT_EQ(mem::link_to_host(map, 0x20010), base + 0x10010);
    EXPECT_EQ(mem::host_to_link(map, base + 0x10010), 0x20010u);
}

TEST(MemTest, LoadsAtThePreferredAddress) {
    LoadedMachine m(fixup_program());
    expect_loaded(m, 0x30000000);
}

TEST(MemTest, LoadsElsewhereWhenThePreferredAddressIsTaken) {
    platform::MemoryRequest request;
    request.address = 0x30000000;
    request.size = 0x10000;
    auto taken = platform::allocate(request);
    ASSERT_TRUE(taken.has_value()) << taken.error();
    {
        LoadedMachine m(fixup_program());
        ASSERT_NE(m.machine->image.base, 0x30000000u);
        expect_loaded(m, m.machine->image.base);
        EXPECT_EQ(m.machine->describe_address(m.machine->image.base + 0x10004),
                  fmt::format("{:#010x} (link 0x20004)", m.machine->image.base + 0x10004));
    }
    ASSERT_TRUE(platform::release(0x30000000).has_value());
}

TEST(MemTest, ArenaAndOutsideAddressesHaveNoLinkAddress) {
    LoadedMachine m(fixup_program());
    const auto& map = m.machine->image.link_map;
    // Neither an arena address nor 0x30012000, one byte past the image, belongs to any object.
    EXPECT_EQ(mem::host_to_link(map, m.machine->arena.base + 0x300), std::nullopt);
    EXPECT_EQ(mem::host_to_link(map, 0x30012000), std::nullopt);
    EXPECT_EQ(mem::try_link_to_host(map, 0x30000).error(), "link address 0x30000 is outside the image");
    auto pairs = mem::resolve_link_pairs(map, std::vector<std::pair<uint32_t, uint32_t>>{{0x20004, 3}});
    // Link 0x20004 maps to 0x30010004 in the data object, and its length of 3 passes through
    // unchanged.
    EXPECT_EQ(pairs, (std::vector<std::pair<uint32_t, uint32_t>>{{0x30010004, 3}}));
}

TEST(MemTest, DescribesAddresses) {
    LoadedMachine m(fixup_program());
    const auto& machine = *m.machine;
    EXPECT_EQ(machine.describe_address(0x30000010), "0x30000010 (link 0x10010)");
    EXPECT_EQ(machine.describe_address(0x30010008), "0x30010008 (link 0x20008)");
    const uint32_t arena = machine.arena.base + 0x40;
    EXPECT_EQ(machine.describe_address(arena), fmt::format("{:#010x} (runtime arena)", arena));
    EXPECT_EQ(machine.describe_address(0x00001234), "0x00001234");
}

TEST(MemTest, AllocatesTheFirstFreeSegmentSelector) {
    Machine machine;
    machine.descriptors = dpmi::initial_descriptors();
    // Selectors are handed out from 0x1007 upward in steps of 8. Each descriptor's base is the
    // segment times 16, so segment 0xC020 gives 0xC0200, with limit 0xFFFF.
    EXPECT_EQ(machine.alloc_segment_selector(0xC000), 0x1007);
    EXPECT_EQ(machine.alloc_segment_selector(0xC010), 0x100F);
    EXPECT_EQ(machine.alloc_segment_selector(0xC020), 0x1017);
    EXPECT_EQ(machine.descriptors.at(0x1017), (dpmi::Descriptor{0xC0200, 0xFFFF, 0x00F3}));
    EXPECT_EQ(selector_base_table[0x1017 >> 3], 0xC0200u);
    machine.descriptors.erase(0x100F);
    // The lowest freed selector is handed out again before any higher one.
    EXPECT_EQ(machine.alloc_segment_selector(0xD000), 0x100F);
}

TEST(MemTest, RelocatesLinkAddressesInAnInstruction) {
    LoadedMachine m(fixup_program());
    const auto& map = m.machine->image.link_map;
    // mov byte ptr [0x20010], 0x20: the displacement is a link address, the immediate is not.
    const std::vector<uint8_t> movb = {0xC6, 0x05, 0x10, 0x00, 0x02, 0x00, 0x20};
    // Only the displacement changes, from 0x20010 to 0x30010010. The one-byte immediate 0x20 is
    // too narrow to be rewritten.
    EXPECT_EQ(mem::relocate_instruction(map, movb, 0x10000),
              (std::vector<uint8_t>{0xC6, 0x05, 0x10, 0x00, 0x01, 0x30, 0x20}));
    // mov eax, fs:[0x20010] and push 0x10004 (an immediate that is a link address).
    EXPECT_EQ(mem::relocate_instruction(map, std::vector<uint8_t>{0x64, 0xA1, 0x10, 0x00, 0x02, 0x00}, 0x10000),
              (std::vector<uint8_t>{0x64, 0xA1, 0x10, 0x00, 0x01, 0x30}));
    // The immediate 0x10004 lies in the code object and becomes 0x30000004.
    EXPECT_EQ(mem::relocate_instruction(map, std::vector<uint8_t>{0x68, 0x04, 0x00, 0x01, 0x00}, 0x10000),
              (std::vector<uint8_t>{0x68, 0x04, 0x00, 0x00, 0x30}));
    // Values outside the image stay.
    const std::vector<uint8_t> outside = {0x68, 0x00, 0x00, 0x05, 0x00};
    // The value 0x50000 lies in no object, so these bytes come back unchanged.
    EXPECT_EQ(mem::relocate_instruction(map, outside, 0x10000), outside);
}

TEST(MemTest, SegmentSiteMatchesAfterRelocation) {
    Program p;
    p.put(0x10010, {0x64, 0xA1, 0x20, 0x00, 0x02, 0x00, 0xC3});  // mov eax, fs:[0x20020]; ret
    p.fixup(0x10012, 0x20020);
    LoadedMachine m(p);
    const std::vector<uint8_t> linked = {0x64, 0xA1, 0x20, 0x00, 0x02, 0x00};
    // After loading, the site holds the relocated displacement, so the linked pattern matches only
    // in its relocated form.
    ASSERT_TRUE(mem::add_segment_site(*m.machine, 0x10010, linked, 6).has_value());
    const uint32_t host = m.host(0x10010);
    ASSERT_TRUE(m.machine->segment_sites.contains(host));
    const auto& saved = m.machine->segment_sites.at(host);
    EXPECT_EQ(std::vector<uint8_t>(saved.begin(), saved.begin() + 7),
              (std::vector<uint8_t>{0x64, 0xA1, 0x20, 0x00, 0x01, 0x30, 0xC3}));
    // After registration, the first byte is the breakpoint 0xCC, while the saved copy keeps the
    // relocated bytes followed by ret.
    EXPECT_EQ(m.bytes(0x10010, 2), (std::vector<uint8_t>{0xCC, 0xA1}));

    const std::vector<uint8_t> wrong = {0x65, 0xA1, 0x20, 0x00, 0x02, 0x00};
    // The site now starts with 0xCC, so neither the wrong pattern nor its relocation matches, and
    // the error lists the bytes actually found.
    EXPECT_EQ(mem::add_segment_site(*m.machine, 0x10010, wrong, 6).error(),
              "segment site 0x10010: original bytes differ (cc a1 20 00 01 30)");
}

TEST(MemTest, GuardedReadersNeverFault) {
    LoadedMachine m(fixup_program());
    mem::ReadableRanges ranges;
    // Addresses below 0x10000 are refused without any region being cached.
    EXPECT_FALSE(ranges.covers(0x100, 4));
    EXPECT_EQ(ranges.cached(), 0u);
    EXPECT_TRUE(ranges.covers(0x30000000, 0));
    // Base+1 holds the fixed-up pointer to data offset 0x10; reading it is unaligned.
    EXPECT_EQ(ranges.read_u32(0x30000001), 0x30010010u);
    EXPECT_EQ(ranges.read_u16(0x30000001), 0x0010u);
    // 0x30011FF0 + 16 ends exactly at the image end of 0x30012000, while 0x30011FF8 runs 8 bytes
    // past it.
    EXPECT_TRUE(ranges.read_16(0x30011FF0).has_value());
    EXPECT_FALSE(ranges.read_16(0x30011FF8).has_value());  // runs past the image
    // 0xFFFFFFFE + 4 passes 4 GiB and is refused by the bounds check.
    EXPECT_FALSE(ranges.read_u32(0xFFFFFFFE).has_value());
    EXPECT_TRUE(mem::is_readable(0x30000000, 0x12000));
    EXPECT_FALSE(mem::is_readable(0x30000000, 0x12001));
    EXPECT_EQ(mem::readable_region(0x00000010), std::nullopt);
    std::memcpy(mem::guest_ptr<void>(0x30010000), "GAME\0X", 6);
    EXPECT_EQ(mem::read_c_string(0x30010000, 100), "GAME");
    EXPECT_EQ(mem::read_c_string(0x30010000, 2), "GA");
    std::memcpy(mem::guest_ptr<void>(0x30011FFE), "AB", 2);  // no NUL before the image ends
    // With no NUL before the image ends, reading stops at the unreadable page after it and returns
    // what it read.
    EXPECT_EQ(mem::read_c_string(0x30011FFE, 100), "AB");
    uint8_t out[4];
    EXPECT_FALSE(mem::read_bytes(0x1000, out));
}

// Pages the guarded reads may read and the writers of game pointers may write, by protection:
// an execute-only page faults on a read, a read-only one on a write.
TEST(MemTest, ReadableAndWritableByProtection) {
    using P = platform::Protection;
    struct Case {
        P protection;
        bool readable, writable;
    };
    // Each protection is tried on its own fresh 0x2000-byte allocation, which is released before
    // the next case.
    for (const auto c : {Case{P::read_write, true, true}, Case{P::read_only, true, false}, Case{P::execute, false, false},
                         Case{P::execute_read, true, false}, Case{P::execute_read_write, true, true},
                         Case{P::no_access, false, false}}) {
        platform::MemoryRequest request;
        request.size = 0x2000;
        request.protection = c.protection;
        const auto base = platform::allocate(request);
        ASSERT_TRUE(base.has_value()) << base.error();
        const auto name = platform::protection_name(c.protection);
        EXPECT_EQ(mem::is_readable(*base, 0x2000), c.readable) << name;
        EXPECT_EQ(mem::readable_region(*base).has_value(), c.readable) << name;
        EXPECT_EQ(mem::is_writable(*base, 0x2000), c.writable) << name;
        EXPECT_FALSE(mem::is_writable(*base, 0x2001)) << name;  // the page after it is not ours
        ASSERT_TRUE(platform::release(*base).has_value());
    }
}

TEST(MemTest, GuestArenaHandsOutUnitsAtFixedAddresses) {
    // The first block must start on a unit boundary inside the arena.
    auto first = mem::arena_alloc(0x100, platform::Protection::read_write);
    ASSERT_TRUE(first.has_value());
    EXPECT_GE(*first, mem::kArenaStart);
    EXPECT_EQ(*first % mem::kArenaUnit, 0u);
    auto second = mem::arena_alloc(0, platform::Protection::read_write);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, *first + 0x10000);  // 0x100 bytes took a whole unit
    mem::free_guest_block(*first);
    // Freeing the first unit lets a 0x200-byte request take the same address again, and the memory
    // must read as zero.
    auto again = mem::arena_alloc(0x200, platform::Protection::read_write);
    EXPECT_EQ(again, first);
    EXPECT_EQ(*mem::guest_ptr<uint8_t>(*again), 0);
    // More than the arena holds: refused (the caller then allocates anywhere).
    EXPECT_EQ(mem::arena_alloc(0x10000001, platform::Protection::read_write), std::nullopt);
    // Both remaining blocks are freed, leaving the arena empty for other tests.
    mem::free_guest_block(*again);
    mem::free_guest_block(*second);
}

}  // namespace
}  // namespace qv::runtime
