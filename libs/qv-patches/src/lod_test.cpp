/*
 * Tests the distance-level patch on the synthetic image: the replacement's jump target, two on/off
 * rounds that must restore every byte, a changed byte in either site blocking the patch, and the
 * forced-detail text.
 */
#include "lod.hpp"

#include <gtest/gtest.h>

#include "testimage.hpp"

namespace qv::lod {
namespace {

TEST(DetailLevels, ReplacementJumpsToTheContinuation) {
    auto b = replacement_bytes(kSites[0]);
    EXPECT_EQ(b[24], 0xE9);
    // The displacement is rebuilt little-endian from bytes 25..28. It is 16 here, so 0x829B8 + 29
    // + 16 = 0x829E5.
    const int32_t rel = b[25] | b[26] << 8 | b[27] << 16 | b[28] << 24;
    EXPECT_EQ(0x829B8 + 29 + rel, 0x829E5);
}

TEST(DetailLevels, ToggledTwiceLeavesTheGamesBytes) {
    auto image = testimage::game_image();
    // The whole buffer is copied before the first rewrite, so the full comparison would catch a
    // stray write anywhere.
    const auto game = image.contents();
    DistanceLevels state;
    ASSERT_FALSE(check(image, state));
    ASSERT_TRUE(state.available);
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(rewrite(image, state, true), "detail levels: highest available for every object");
        const auto replacement = replacement_bytes(kSites[1]);
        EXPECT_EQ(*image.bytes(0x82ADA, 29), std::vector<uint8_t>(replacement.begin(), replacement.end()));
        EXPECT_FALSE(rewrite(image, state, true));  // nothing to do
        EXPECT_EQ(rewrite(image, state, false), "detail levels: the game's distance levels");
        EXPECT_EQ(image.contents(), game) << "round " << round;
    }
}

TEST(DetailLevels, EitherChangedSiteLeavesTheGamesLevels) {
    // One byte changed inside site 1 (offset 12) and one in site 2's last byte (offset 28). The
    // warning must name the site holding the change.
    for (uint32_t link : {0x829B8u + 12, 0x82ADAu + 28}) {
        auto image = testimage::game_image();
        image.put_u8(link, 0x90);
        const auto before = image.contents();
        DistanceLevels state;
        auto warn = check(image, state);
        ASSERT_TRUE(warn);
        EXPECT_EQ(*warn, link < 0x82ADA ? "detail levels: unexpected code at 0x829b8; the game's levels stay"
                                        : "detail levels: unexpected code at 0x82ada; the game's levels stay");
        EXPECT_FALSE(state.available);
        // After a failed check the state is unavailable, so rewrite must neither write nor report.
        EXPECT_FALSE(rewrite(image, state, true));
        EXPECT_EQ(image.contents(), before);
    }
}

TEST(DetailLevels, ForcedText) {
    EXPECT_FALSE(forced_text(0, 2));
    EXPECT_EQ(forced_text(1, 0), "game detail level: menu 1, race 0: forced to 2 (high)");
}

}  // namespace
}  // namespace qv::lod
