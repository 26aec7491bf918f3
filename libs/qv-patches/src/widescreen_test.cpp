/*
 * Tests for the widescreen patch against a test game image. They cover the order of the 84 points
 * and their rule values at x = 0, and what apply_offset writes at x = 100 and at 700. They check
 * that applying 213 and then 0, twice, restores every byte, and that check names the first changed
 * constant. The rest check how wanted_extension rounds and limits, and that patch_ranges maps link
 * addresses to host ones.
 */
#include "widescreen.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "testimage.hpp"

namespace qv::widescreen {
namespace {

float column(const linkmem::LinkMemory& image, uint32_t i) {
    // Entry i is the 4 bytes at kColumnTable + 4i reinterpreted as a float; the optional is
    // dereferenced unchecked.
    return std::bit_cast<float>(*image.u32(kColumnTable + 4 * i));
}

TEST(Widescreen, PointsAreTheGamesEightyFourInOrder) {
    auto points = patch_points();
    ASSERT_EQ(points.size(), 84u);
    EXPECT_EQ(points.front().link, 0x79D92u);
    // Index 21 is the first 2-byte rule A point, right after the 21 four-byte ones.
    EXPECT_EQ(points[21].link, 0xCEF40u);
    EXPECT_EQ(points[21].width, 2u);
    EXPECT_EQ(points.back().link, 0xCBAC0u);
    EXPECT_EQ(points.back().rule, Rule::F);
}

TEST(Widescreen, RuleValuesAtZeroAreTheGamesConstants) {
    EXPECT_EQ(rule_value(Rule::A, 0), 0x13F);
    EXPECT_EQ(rule_value(Rule::B, 0), 0x13F0000);
    EXPECT_EQ(rule_value(Rule::C, 0), 0x27E0000);
    EXPECT_EQ(rule_value(Rule::D, 0), 0x27E);
    EXPECT_EQ(rule_value(Rule::E, 0), 0x27F);
    EXPECT_EQ(rule_value(Rule::F, 0), 0x9FC);
}

TEST(Widescreen, OffsetHundredWritesEveryRowAndTheColumnTable) {
    auto image = testimage::game_image();
    ASSERT_FALSE(check(image));
    apply_offset(image, 100);
    const std::pair<Rule, uint32_t> rows[] = {{Rule::A, 419},      {Rule::B, 0x1A30000}, {Rule::C, 0x3460000},
                                              {Rule::D, 838},      {Rule::E, 839},       {Rule::F, 3356}};
    for (const auto& p : patch_points()) {
        uint32_t expected = 0;
        for (auto [rule, value] : rows)
            if (rule == p.rule) expected = value;
        if (p.width == 2) EXPECT_EQ(*image.u16(p.link), expected & 0xFFFF) << std::hex << p.link;
        else EXPECT_EQ(*image.u32(p.link), expected) << std::hex << p.link;
    }
    // At x = 100 entry i is i - 100, so 0 gives -100 and 2047 gives 1947; entry 639 + 200 = 839
    // holds the special x + 639.8, while its neighbour 838 follows the plain rule.
    EXPECT_EQ(column(image, 0), -100.0f);
    EXPECT_EQ(column(image, 2047), 1947.0f);
    EXPECT_EQ(column(image, 839), static_cast<float>(739.8));
    EXPECT_EQ(column(image, 838), 738.0f);
    EXPECT_EQ(applied_extension(image), 100);
}

TEST(Widescreen, SixteenBitPointsReceiveOnlyTheLowHalf) {
    auto image = testimage::game_image();
    // At x = 700 the rule A value is 1019; writing it as 16 bits must leave the 0xABCD placed just
    // after it.
    const uint32_t next = patch_points()[21].link + 2;  // the byte after a 16-bit point
    image.put_u16(next, 0xABCD);
    apply_offset(image, 700);
    EXPECT_EQ(*image.u16(patch_points()[21].link), 1019u);
    EXPECT_EQ(*image.u16(next), 0xABCDu);
}

TEST(Widescreen, ApplyAndRevertAreByteExactTwice) {
    auto image = testimage::game_image();
    const auto game = image.contents();
    for (int round = 0; round < 2; ++round) {
        apply_offset(image, 213);
        EXPECT_NE(image.contents(), game);
        // check accepts only the x = 0 values, so it reports a mismatch once 213 is applied.
        EXPECT_TRUE(check(image));  // no longer the game's constants
        apply_offset(image, 0);
        EXPECT_EQ(image.contents(), game) << "round " << round;
    }
    // After the last x = 0 write, entry 639 holds 639.8 again, the game's own special entry.
    EXPECT_EQ(column(image, 639), static_cast<float>(639.8));
}

TEST(Widescreen, OneChangedByteIsReportedAndNothingWritten) {
    auto image = testimage::game_image();
    image.put_u8(0xD5C57, 0x40);  // a rule A point: 0x13F becomes 0x140
    const auto before = image.contents();
    auto warn = check(image);
    ASSERT_TRUE(warn);
    EXPECT_EQ(*warn, "widescreen: unexpected constant 0x140 at 0xd5c57; staying at 4:3");
    EXPECT_EQ(image.contents(), before);
}

TEST(Widescreen, WantedExtensionRoundsUpAndLimits) {
    const std::pair<float, int32_t> cases[] = {{0.2f, 1},   {-5.0f, 0},   {0.0f, 0},   {1000.0f, 700},
                                               {699.1f, 700}, {100.0f, 100}, {std::numeric_limits<float>::quiet_NaN(), 0}};
    for (auto [in, out] : cases) EXPECT_EQ(wanted_extension(in), out) << in;
}

TEST(Widescreen, RangesAreHostAddressesAndWidths) {
    auto image = testimage::game_image();
    auto ranges = patch_ranges(image);
    ASSERT_EQ(ranges.size(), 84u);
    // The first range is the first point's link address moved from the link base to the host base,
    // 4 bytes wide; index 21 is 2 bytes wide.
    EXPECT_EQ(ranges.front(), std::make_pair(testimage::kHostBase + 0x79D92 - testimage::kLinkBase, 4u));
    EXPECT_EQ(ranges[21].second, 2u);
}

}  // namespace
}  // namespace qv::widescreen
