/*
 * Tests pin the CRT settings tables and defaults. They cover hold_scancode for every row and for
 * indices past the end, the two blocks and last row of the pixel-size table, and the custom and
 * stretch aspect rows. They also check that a default CrtConfig's hold key resolves to F11's scan
 * code.
 */
#include "config.hpp"

#include <gtest/gtest.h>

namespace qv::config {
namespace {

TEST(HoldScancode, Table) {
    struct Case {
        std::uint32_t index;
        std::uint8_t code;
    } cases[] = {{0, 0}, {1, 0x57}, {2, 0x46}, {3, 0x0E}, {4, 0x29}, {5, 0}, {0xFFFFFFFFu, 0}};
    for (const auto& c : cases) EXPECT_EQ(hold_scancode(c.index), c.code) << c.index;
}

TEST(CrtTables, Shape) {
    EXPECT_EQ(kPixelSizes[0].lines, 480u);
    EXPECT_EQ(kPixelSizes[0].kind, 0);
    EXPECT_EQ(kPixelSizes[19].word, "x10.8");
    EXPECT_FLOAT_EQ(kPixelSizes[19].factor, 10.8f);
    // Rows 0 to 4 are line counts (kind 0) and every later row a screen factor (kind 1), so a row
    // inserted into the wrong block fails here.
    for (std::size_t i = 0; i < kPixelSizes.size(); ++i) EXPECT_EQ(kPixelSizes[i].kind, i < 5 ? 0 : 1) << i;
    EXPECT_EQ(kAspectRatios[kCustomAspectRow].word, "custom");
    EXPECT_EQ(kAspectRatios[kCustomAspectRow].value, -1.0f);
    EXPECT_EQ(kAspectRatios[kStretchAspectRow].value, 0.0f);
    // 6/7 has no exact float, hence EXPECT_FLOAT_EQ here while the -1 and 0 rows are compared
    // exactly.
    EXPECT_FLOAT_EQ(kAspectRatios[4].value, 0.857143f);
    EXPECT_EQ(kScales[14].word, "75");
    EXPECT_EQ(kScales[0].word, "free");
}

TEST(CrtConfig, Defaults) {
    CrtConfig c;
    EXPECT_TRUE(c.shader.empty());
    EXPECT_TRUE(c.params.empty());
    EXPECT_EQ(c.hold_key, 1u);
    EXPECT_EQ(hold_scancode(c.hold_key), 0x57);
    EXPECT_FALSE(c.active);
    EXPECT_EQ(c.custom_aspect_ratio, 1.0f);
}

}  // namespace
}  // namespace qv::config
