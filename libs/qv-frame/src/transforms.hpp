// Rigid transforms in world units with double precision: from the game's fixed-point matrices,
// composed, and a camera's world-to-view transform from the game's three angles.
#pragma once

#include <array>
#include <cstdint>

namespace qv::transforms {

// Rows r00 r01 r02, r10 r11 r12, r20 r21 r22, then the translation tx ty tz.
using Affine = std::array<double, 12>;

inline constexpr double kAngleToRadians = 0.0030679615757712823;  // 2 pi / 2048

// The game's matrix: words 0..8 the 3x3 part in 2.14 fixed point stored column by column
// (element (r, c) is word 3c + r), words 9..11 the translation in whole units.
Affine affine_from_game_matrix(const std::array<int32_t, 12>& g);
// Applies b first, then a.
Affine affine_compose(const Affine& a, const Affine& b);
// World to view for a camera at eye turned by the game's angles (not reduced to a range).
Affine view_from_angles(const std::array<double, 3>& eye, const std::array<double, 3>& angles);
std::array<double, 3> affine_apply(const Affine& a, const std::array<double, 3>& p);

}  // namespace qv::transforms
