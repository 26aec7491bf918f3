/*
 * Tests view transforms for known angles, their repetition over whole turns of 2048 steps, and
 * that the eye maps to the origin. It then tests the game matrix's layout and fixed-point scale,
 * and that composing two transforms gives the same point as applying them one after the other.
 */
#include "transforms.hpp"

#include <gtest/gtest.h>

namespace qv::transforms {
namespace {

void expect_near(const Affine& a, const Affine& b) {
    for (int i = 0; i < 12; ++i) EXPECT_NEAR(a[i], b[i], 1e-12) << i;
}

constexpr Affine kIdentity{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};

TEST(Transforms, ViewFromAngles) {
    // With zero angles the rotation is the identity, and only the negated eye remains as the
    // translation.
    EXPECT_EQ(view_from_angles({0, 0, 0}, {0, 0, 0}), kIdentity);
    EXPECT_EQ(view_from_angles({10, 20, 30}, {0, 0, 0}), (Affine{1, 0, 0, 0, 1, 0, 0, 0, 1, -10, -20, -30}));
    // 512 steps is a quarter turn, here of the second angle and then of the first.
    expect_near(view_from_angles({0, 0, 0}, {0, 512, 0}), Affine{0, 0, 1, 0, 1, 0, -1, 0, 0, 0, 0, 0});
    expect_near(view_from_angles({0, 0, 0}, {512, 0, 0}), Affine{1, 0, 0, 0, 0, 1, 0, -1, 0, 0, 0, 0});
    // Several turns and negative angles give the same transform up to rounding.
    const Affine a = view_from_angles({5, 6, 7}, {100, 200, 300});
    // Each angle is shifted by a whole number of 2048-step turns, so the results match up to
    // rounding.
    const Affine b = view_from_angles({5, 6, 7}, {100 - 2048, 200 + 4096, 300 - 6144});
    for (int i = 0; i < 12; ++i) EXPECT_NEAR(a[i], b[i], 1e-9) << i;
    // The eye maps to the origin.
    const auto o = affine_apply(a, {5, 6, 7});
    for (double v : o) EXPECT_NEAR(v, 0.0, 1e-12);
}

TEST(Transforms, GameMatrixAndCompose) {
    // 16384 in 2.14 fixed point is 1.0, and the translation words are taken as whole units.
    const Affine m = affine_from_game_matrix({16384, 0, 0, 0, 16384, 0, 0, 0, 16384, 100, -200, 300});
    EXPECT_EQ(m, (Affine{1, 0, 0, 0, 1, 0, 0, 0, 1, 100, -200, 300}));
    const Affine g1 = affine_from_game_matrix({0, 16384, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(g1[3], 1.0);  // word 1 is row 1, column 0
    // One fixed-point unit is 2^-14.
    EXPECT_EQ(affine_from_game_matrix({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})[0], 0.00006103515625);

    const Affine a = view_from_angles({1, 2, 3}, {10, 700, -40});
    const Affine b = affine_from_game_matrix({8192, 100, -300, 2000, 16000, 5, 7, -9, 12000, 11, 22, 33});
    EXPECT_EQ(affine_compose(a, kIdentity), a);
    EXPECT_EQ(affine_compose(kIdentity, a), a);
    const std::array<double, 3> p{3.5, -7.25, 100.0};
    // Compose applies b first, so both routes must give the same point.
    const auto direct = affine_apply(a, affine_apply(b, p));
    const auto composed = affine_apply(affine_compose(a, b), p);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(direct[i], composed[i], 1e-9);
}

}  // namespace
}  // namespace qv::transforms
