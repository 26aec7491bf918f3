/*
 * Tests for the draw-distance patch: how the frustum constants and the scaled far plane are
 * computed, how a percentage setting is read and reported, and that applying to a test game image
 * and reverting with the returned saved bytes gives the image back exactly. The last two tests
 * first change one byte that the patch checks. They then expect apply to fail and leave the image
 * untouched.
 */
#include "view.hpp"

#include <gtest/gtest.h>

#include "testimage.hpp"

namespace qv::view {
namespace {

TEST(DrawDistance, FrustumConstants) {
    struct Case {
        // Each row gives the inputs to frustum and the left, right and far it must yield. Left and
        // right come out as a symmetric pair, e.g. ±14358 with no extension and ±18845 with an
        // extension of 100.
        int32_t far_value, extension, left, right, far;
    };
    const Case cases[] = {
        {0, 0, -14358, 14358, 0},
        {-120000 - 4096, 0, -32937, 32937, -31024},
        {0, 100, -18845, 18845, 0},
    };
    for (const auto& c : cases) {
        auto f = frustum(c.far_value, c.extension);
        EXPECT_EQ(f.left, c.left) << c.far_value;
        EXPECT_EQ(f.right, c.right) << c.far_value;
        EXPECT_EQ(f.far, c.far) << c.far_value;
    }
}

TEST(DrawDistance, FarPlaneScaling) {
    EXPECT_EQ(scale_far(-40000, 300), -120000);
    // At 300 % a far value of -60000 would be -180000, but -150000 is expected, so the magnitude
    // is held at 150000; the next line shows the sign is kept.
    EXPECT_EQ(scale_far(-60000, 300), -150000);
    EXPECT_EQ(scale_far(60000, 300), 150000);
    EXPECT_EQ(scale_far(-333, 150), -499);  // toward zero
}

TEST(DrawDistance, Percentage) {
    // Numbers are held to 100..300 ("50" gives 100, "1000" gives 300), and blanks around the
    // number and a leading plus are accepted. Unset, non-numeric or negative text gives the
    // default, which is itself held to that range (20 gives 100).
    const std::pair<std::optional<std::string_view>, uint32_t> cases[] = {
        {"50", 100}, {"1000", 300}, {"word", 300}, {std::nullopt, 300}, {"+250", 250}, {" 200 ", 200}, {"-5", 300}};
    for (auto [env, out] : cases) EXPECT_EQ(percent_from(env, 300), out) << env.value_or("(unset)");
    EXPECT_EQ(percent_from(std::nullopt, 20), 100u);
}

TEST(DrawDistance, AValueNotTakenAsWrittenIsSaid) {
    // A message comes only when the value in force differs from the text: a held number names the
    // bound used, unreadable text names the default.
    const std::pair<std::optional<std::string_view>, std::optional<std::string>> cases[] = {
        {std::nullopt, std::nullopt},
        {"250", std::nullopt},
        {" 200 ", std::nullopt},
        {"50", "QV_DRAW_DISTANCE=50: held to 100..300; 100 % is in force"},
        {"1000", "QV_DRAW_DISTANCE=1000: held to 100..300; 300 % is in force"},
        {"word", "QV_DRAW_DISTANCE=word: not a whole percentage; 200 % is in force"},
        {"-5", "QV_DRAW_DISTANCE=-5: not a whole percentage; 200 % is in force"},
    };
    for (const auto& [env, line] : cases) EXPECT_EQ(percent_line(env, 200), line) << env.value_or("(unset)");
}

TEST(DrawDistance, ApplyAndRevertAreByteExactTwice) {
    auto image = testimage::game_image();
    const auto game = image.contents();
    const uint32_t lists[] = {0x41000000, 0x41020000, 0x41040000};
    // Two rounds check that a revert leaves the image ready for a second apply with the same
    // result.
    for (int round = 0; round < 2; ++round) {
        auto applied = apply(image, lists);
        ASSERT_TRUE(applied) << applied.error();
        EXPECT_EQ(applied->far_value, -40000);
        for (uint32_t link : kShiftSites) EXPECT_EQ(image.u8(link), kFarShift);
        EXPECT_EQ(image.u32(0x8214A), 0x41020000u);
        EXPECT_EQ(image.u32(kFrustumLeft), static_cast<uint32_t>(frustum(-40000, 0).left));
        EXPECT_EQ(image.u32(kFrustumFar2), static_cast<uint32_t>(-10000));
        revert(image, applied->saved);
        EXPECT_EQ(image.contents(), game) << "round " << round;
    }
}

TEST(DrawDistance, ChangedShiftCountIsReportedAndNothingWritten) {
    auto image = testimage::game_image();
    image.put_u8(0x7A39B, 0x0D);
    const auto before = image.contents();
    EXPECT_EQ(check_shift_counts(image), "draw distance: unexpected frustum code at 0x7a39b; left as is");
    const uint32_t lists[] = {1, 2, 3};
    EXPECT_FALSE(apply(image, lists));
    EXPECT_EQ(image.contents(), before);
}

TEST(DrawDistance, MovedOperandIsAnErrorAndNothingWritten) {
    auto image = testimage::game_image();
    image.put_u8(0x82329, 0x00);
    const auto before = image.contents();
    EXPECT_EQ(check_object_lists(image).error(), "object list reference at 0x82329 does not hold 0x5e190");
    const uint32_t lists[] = {1, 2, 3};
    EXPECT_FALSE(apply(image, lists));
    EXPECT_EQ(image.contents(), before);
}

}  // namespace
}  // namespace qv::view
