/*
 * Builds and applies 3x4 affine transforms with one row layout. Game matrices are transposed and
 * scaled down from fixed point, and a camera's view transform comes from its eye and three angles.
 * The compose and apply functions agree, so that applying the composition of a and b to p equals
 * applying b and then a.
 */
#include "transforms.hpp"

#include <cmath>

namespace qv::transforms {

Affine affine_from_game_matrix(const std::array<int32_t, 12>& g) {
    Affine a{};
    for (int r = 0; r < 3; ++r) {
        // Word 3c + r becomes element (r, c), and 0.00006103515625 is 1/16384, so a word of 16384
        // becomes 1.0.
        for (int c = 0; c < 3; ++c) a[3 * r + c] = static_cast<double>(g[3 * c + r]) * 0.00006103515625;
    }
    for (int i = 0; i < 3; ++i) a[9 + i] = static_cast<double>(g[9 + i]);
    return a;
}

Affine affine_compose(const Affine& a, const Affine& b) {
    Affine out{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            out[3 * r + c] = a[3 * r] * b[c] + a[3 * r + 1] * b[3 + c] + a[3 * r + 2] * b[6 + c];
        }
        out[9 + r] = a[3 * r] * b[9] + a[3 * r + 1] * b[10] + a[3 * r + 2] * b[11] + a[9 + r];
    }
    return out;
}

Affine view_from_angles(const std::array<double, 3>& eye, const std::array<double, 3>& angles) {
    const double a0 = angles[0] * kAngleToRadians, a1 = angles[1] * kAngleToRadians, a2 = angles[2] * kAngleToRadians;
    const double s0 = std::sin(a0), c0 = std::cos(a0), s1 = std::sin(a1), c1 = std::cos(a1), s2 = std::sin(a2),
                 c2 = std::cos(a2);
    // Zero angles give the identity; 512 steps of the second angle, a quarter turn, give the rows
    // (0,0,1), (0,1,0), (-1,0,0).
    Affine m{c1 * c2 - s0 * s1 * s2, c0 * s2, s1 * c2 + s0 * c1 * s2,  //
             -c1 * s2 - s0 * s1 * c2, c0 * c2, s0 * c1 * c2 - s1 * s2,  //
             -c0 * s1, -s0, c0 * c1,                                    //
             0, 0, 0};
    // The translation is minus the rotated eye, which maps the eye to the origin.
    for (int i = 0; i < 3; ++i) m[9 + i] = -(m[3 * i] * eye[0] + m[3 * i + 1] * eye[1] + m[3 * i + 2] * eye[2]);
    return m;
}

std::array<double, 3> affine_apply(const Affine& a, const std::array<double, 3>& p) {
    return {a[0] * p[0] + a[1] * p[1] + a[2] * p[2] + a[9], a[3] * p[0] + a[4] * p[1] + a[5] * p[2] + a[10],
            a[6] * p[0] + a[7] * p[1] + a[8] * p[2] + a[11]};
}

}  // namespace qv::transforms
