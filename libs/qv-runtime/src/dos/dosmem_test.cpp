#include "dos/dosmem.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "guest/mem.hpp"
#include "memory.hpp"

namespace qv::dosmem {
namespace {

using Blocks = std::vector<std::pair<uint32_t, uint32_t>>;

// The launcher's reservation of 0xC0000-0xFFFFF, for real-mode tests.
class RealWindow {
public:
    RealWindow() {
        platform::MemoryRequest low;
        low.address = 0xC0000;
        low.size = 0x40000;
        low.commit = false;
        EXPECT_TRUE(platform::allocate(low).has_value());
    }
    ~RealWindow() { (void)platform::release(0xC0000); }
};

TEST(DosMemory, RealBlocksGoBackToTheFreeListAndJoin) {
    RealWindow window;
    ConvMemory conv;
    init_free_list(conv);
    const auto a = alloc_paragraphs(conv, 0x10);
    const auto b = alloc_paragraphs(conv, 0x20);
    const auto c = alloc_paragraphs(conv, 0x10);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->first, 0xC000);
    EXPECT_EQ(b->first, 0xC010);
    EXPECT_EQ(c->first, 0xC030);
    std::memset(mem::guest_ptr<void>(b->second), 0x77, 0x200);

    EXPECT_FALSE(free_block(conv, 0xC011));  // not the start of a block
    EXPECT_TRUE(free_block(conv, 0xC010));
    EXPECT_FALSE(free_block(conv, 0xC010));
    EXPECT_EQ(conv.free_list, (Blocks{{0xC010, 0x20}, {0xC040, 0x3FC0}}));
    EXPECT_EQ(translate_range(conv, 0xC0100, 1), std::nullopt);
    // The first block joins the freed one; then the last joins both and the rest.
    EXPECT_TRUE(free_block(conv, 0xC000));
    EXPECT_EQ(conv.free_list, (Blocks{{0xC000, 0x30}, {0xC040, 0x3FC0}}));
    EXPECT_TRUE(free_block(conv, 0xC030));
    EXPECT_EQ(conv.free_list, (Blocks{{0xC000, 0x4000}}));
    EXPECT_TRUE(conv.segments.empty());

    // First fit reuses the freed space, zero-filled again.
    const auto again = alloc_paragraphs(conv, 0x20);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->first, 0xC000);
    EXPECT_EQ(*mem::guest_ptr<uint8_t>(0xC0100), 0);
}

TEST(DosMemory, VirtualBlocksReleaseTheirMemory) {
    ConvMemory conv;
    const auto low = map_virtual(conv, 0, 0x60);
    const auto a = alloc_paragraphs(conv, 0x10);
    ASSERT_TRUE(low && a);
    EXPECT_EQ(a->first, 0x60);
    ASSERT_TRUE(platform::query(a->second)->state == platform::RegionState::committed);
    EXPECT_TRUE(free_block(conv, 0x60));
    EXPECT_EQ(platform::query(a->second)->state, platform::RegionState::free);
    EXPECT_EQ(translate(conv, 0x600), std::nullopt);
    // Virtual segments are names: the next block takes a new one.
    const auto b = alloc_paragraphs(conv, 1);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->first, 0x70);
    EXPECT_TRUE(free_block(conv, 0));
    EXPECT_TRUE(free_block(conv, 0x70));
    EXPECT_TRUE(conv.segments.empty());
}

TEST(DosMemory, RangesMustLieInsideOneBlock) {
    ConvMemory conv;
    const auto low = map_virtual(conv, 0, 0x60);
    const auto a = alloc_paragraphs(conv, 2);  // 0x600-0x61F
    const auto b = alloc_paragraphs(conv, 1);  // 0x620-0x62F
    ASSERT_TRUE(low && a && b);
    struct Case {
        uint32_t linear, length;
        std::optional<uint32_t> host;
    } cases[] = {
        {0x600, 0x20, a->second},
        {0x610, 0x10, a->second + 0x10},
        {0x610, 0x11, std::nullopt},  // runs into the next block
        {0x61F, 0, a->second + 0x1F},
        {0x620, 0x10, b->second},
        {0x630, 1, std::nullopt},
        {0x5FF, 2, std::nullopt},
        {0x410, 2, *low + 0x410},
        {0xFFFFFFF0, 0x20, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(translate_range(conv, c.linear, c.length), c.host) << std::hex << c.linear << "+" << c.length;
    }
    for (const auto& [segment, block] : conv.segments) ASSERT_TRUE(platform::release(block.first).has_value());
}

// In real mode the window translates to itself whether or not a block covers it, but a range
// needs a block.
TEST(DosMemory, RealWindowTranslatesToItselfButRangesNeedABlock) {
    RealWindow window;
    ConvMemory conv;
    init_free_list(conv);
    EXPECT_EQ(translate(conv, 0xC0010), 0xC0010u);
    EXPECT_EQ(translate_range(conv, 0xC0010, 1), std::nullopt);
    const auto a = alloc_paragraphs(conv, 1);
    ASSERT_TRUE(a);
    EXPECT_EQ(translate_range(conv, 0xC0000, 16), 0xC0000u);
    EXPECT_EQ(translate_range(conv, 0xC0000, 17), std::nullopt);
}

}  // namespace
}  // namespace qv::dosmem
