/*
 * Tests the conversions and the interpolation with random round trips and worked examples. Random
 * angles are checked to survive angle→matrix→angle and yaw/pitch/roll→angles→yaw/pitch/roll. Equal
 * snapshots must interpolate to identical values. Further cases pin slerp's ends and shorter way,
 * the roll direction rule, the steep-pitch switch, camera-facing arcs, the jump and model guards,
 * the phase rule and part transforms.
 */
#include "interpolation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace qv::dynamics {
namespace {

constexpr double kDeg = 3.141592653589793 / 180.0;

// Compares element by element within tol, naming the failing row and column.
void expect_same_matrix(const Matrix3& a, const Matrix3& b, double tol) {
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(a[r][c], b[r][c], tol) << r << "," << c;
    }
}

// std::remainder maps the difference into [-pi, pi], so angles a turn apart count as equal.
double wrap(double d) { return std::remainder(d, 2 * 3.141592653589793); }

// Same key and model 7 by default, so two snapshots built here pass interpolate_instance's model
// check.
InstanceSnapshot snapshot(std::array<double, 3> pos, std::array<double, 3> angles, uint32_t parts = 1) {
    InstanceSnapshot s;
    s.key = 0x20000100;
    s.model = 7;
    s.position = pos;
    s.angles = angles;
    s.part_count = parts;
    return s;
}

// Inputs include negatives and values past a turn; the angles given back need not equal them, only
// lie in [0, 2048) and give the same matrix.
TEST(Interpolation, MatrixOfTheAnglesOfAMatrixGivesItBack) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> any(-4096, 4096);
    for (int i = 0; i < 2000; ++i) {
        const Angles a{any(rng), any(rng), any(rng)};
        const Matrix3 m = angle_matrix(a);
        const Angles back = matrix_angles(m);
        for (double v : back) {
            EXPECT_GE(v, 0.0);
            EXPECT_LT(v, 2048.0);
        }
        expect_same_matrix(angle_matrix(back), m, 1e-9);
    }
    // Straight up and down (h = 0) as well.
    for (double a0 : {512.0, 1536.0}) expect_same_matrix(angle_matrix(matrix_angles(angle_matrix({a0, 100, 0}))), angle_matrix({a0, 100, 0}), 1e-9);
}

// Pitch stays inside ±1.4, short of a quarter turn, where yaw and roll stay distinct.
TEST(Interpolation, EulerRoundTrip) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> yaw(-3, 3), pitch(-1.4, 1.4);
    for (int i = 0; i < 500; ++i) {
        const std::array<double, 3> ypr{yaw(rng), pitch(rng), yaw(rng)};
        const auto back = euler_of_angles(euler_angles(ypr));
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(wrap(back[k] - ypr[k]), 0.0, 1e-9) << k;
    }
}

// Every interpolated difference is zero here, so positions, accumulators and offsets come back
// exactly. The phase passes the rule and rounds to 40. Flags alternate to cover the camera-facing
// path too.
TEST(Interpolation, EqualInputsGiveIdenticalResults) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> angle(0, 2048), pos(-1e5, 1e5), t01(0, 1);
    for (int i = 0; i < 300; ++i) {
        const Angles a{angle(rng), angle(rng), angle(rng)};
        const double t = t01(rng);
        EXPECT_EQ(slerp_rotation(a, a, t), a);
        InstanceSnapshot s = snapshot({pos(rng), pos(rng), pos(rng)}, a, 3);
        s.flags = i % 2 ? 0x8000u : 0;
        s.phase = 40;
        s.accumulators = {1.5f, -2.25f, 300.5f};
        for (uint32_t p = 0; p < 3; ++p) s.parts[p] = {{angle(rng), angle(rng), angle(rng)}, {pos(rng), 1, 2}};
        const InstanceSnapshot r = interpolate_instance(s, s, t, true, {});
        EXPECT_EQ(r.position, s.position);
        EXPECT_EQ(r.angles, s.angles);
        EXPECT_EQ(r.accumulators, s.accumulators);
        EXPECT_EQ(r.phase, s.phase);
        for (uint32_t p = 0; p < 3; ++p) {
            EXPECT_EQ(r.parts[p].angles, s.parts[p].angles);
            EXPECT_EQ(r.parts[p].offset, s.parts[p].offset);
        }
    }
}

// t = 0 and t = 1 must reproduce the ends.
TEST(Interpolation, SlerpTakesTheShorterWayFromPreviousToCurrent) {
    const Angles p{10, 300, 1500}, c{40, 1900, 20};
    expect_same_matrix(angle_matrix(slerp_rotation(p, c, 0)), angle_matrix(p), 1e-9);
    expect_same_matrix(angle_matrix(slerp_rotation(p, c, 1)), angle_matrix(c), 1e-9);
    // Halfway about one axis: a yaw of 0 to 100 gives 50.
    const Angles half = slerp_rotation({0, 0, 0}, {0, 100, 0}, 0.5);
    expect_same_matrix(angle_matrix(half), angle_matrix({0, 50, 0}), 1e-9);
    // 2000 to 48 goes through 0, not 1024.
    expect_same_matrix(angle_matrix(slerp_rotation({0, 2000, 0}, {0, 48, 0}, 0.5)), angle_matrix({0, 0, 0}), 1e-9);
}

// A 170-degree roll: an expected +170 keeps that way (85 at half), an expected -190 turns the
// other way (-95).
TEST(Interpolation, RollFollowsTheExpectedTurn) {
    const std::array<double, 3> pe{0.1, 0.2, 0.3}, ce{0.1, 0.2, 0.3 + 170 * kDeg};
    const Angles p = euler_angles(pe), c = euler_angles(ce);
    struct Row {
        double expected;  // degrees
        double half;      // the roll turned at t = 0.5, degrees
    };
    for (const Row row : {Row{170, 85}, Row{-190, -95}}) {
        const Angles r = interpolate_rotation(p, c, euler_of_angles(p), euler_of_angles(c), 0.5, row.expected * kDeg, true);
        EXPECT_NEAR(wrap(euler_of_angles(r)[2] - (0.3 + row.half * kDeg)), 0.0, 1e-9) << row.expected;
    }
    // Without an expected turn the shorter way is taken.
    const Angles r = interpolate_rotation(p, c, euler_of_angles(p), euler_of_angles(c), 0.5, 0, false);
    EXPECT_NEAR(wrap(euler_of_angles(r)[2] - (0.3 + 85 * kDeg)), 0.0, 1e-9);
}

// Switching to slerp must give exactly slerp's result, and just under the limit a different one.
TEST(Interpolation, SteepPitchIsSpherical) {
    for (double pitch : {61.0, -61.0}) {
        const Angles p = euler_angles({0.2, pitch * kDeg, 0.1}), c = euler_angles({0.5, 0.3, 0.4});
        EXPECT_EQ(interpolate_rotation(p, c, euler_of_angles(p), euler_of_angles(c), 0.3, 0, false),
                  slerp_rotation(p, c, 0.3));
    }
    const Angles p = euler_angles({0.2, 59 * kDeg, 0.1}), c = euler_angles({0.5, 0.3, 0.4});
    EXPECT_NE(interpolate_rotation(p, c, euler_of_angles(p), euler_of_angles(c), 0.3, 0, false), slerp_rotation(p, c, 0.3));
}

// 2040 to 8 is 16 apart through 0, so the halfway value is 0; 1000 to 0 gives 500.
TEST(Interpolation, CameraFacingAnglesTakeTheShorterArc) {
    InstanceSnapshot p = snapshot({0, 0, 0}, {2040, 0, 1000}), c = snapshot({0, 0, 0}, {8, 0, 0});
    p.flags = c.flags = 0x8000;
    const auto r = interpolate_instance(p, c, 0.5, false, {});
    EXPECT_EQ(r.angles[0], 0.0);  // through 0, not 1024
    EXPECT_EQ(r.angles[2], 500.0);
    EXPECT_EQ(lerp_angle(2040, 8, 0.5), 0.0);
    EXPECT_EQ(lerp_angle(0, 1024, 0.5), 1536.0);  // exactly 1024 moves backward
}

// 0.25 of a 4000 jump gives 1000; 4001 returns current, angles included.
TEST(Interpolation, JumpsOfMoreThan4000UnitsAreNotInterpolated) {
    const InstanceSnapshot p = snapshot({0, 0, 0}, {0, 0, 0});
    for (double jump : {4000.0, 4001.0}) {
        InstanceSnapshot c = snapshot({0, jump, 0}, {0, 100, 0});
        const auto r = interpolate_instance(p, c, 0.25, false, {});
        if (jump == 4000.0) {
            EXPECT_EQ(r.position[1], 1000.0);
        } else {
            EXPECT_EQ(r.position, c.position);
            EXPECT_EQ(r.angles, c.angles);
        }
    }
    // A different model also returns current.
    InstanceSnapshot other = snapshot({0, 10, 0}, {0, 0, 0});
    other.model = 8;
    EXPECT_EQ(interpolate_instance(p, other, 0.5, false, {}).position, other.position);
}

// 70000 - 0 exceeds 0xFFFF, -1 is negative, 0x80000 is too large and disallowed rows keep current;
// 11 to 12 rounds 11.5 up to 12.
TEST(Interpolation, PhaseRule) {
    struct Row {
        int32_t previous, current;
        bool allowed;
        int32_t expected;
    };
    for (const Row r : {Row{10, 20, true, 15}, Row{20, 10, true, 10}, Row{0, 70000, true, 70000}, Row{10, 20, false, 20},
                        Row{-1, 20, true, 20}, Row{0, 0x80000, true, 0x80000}, Row{11, 12, true, 12}}) {
        InstanceSnapshot p = snapshot({0, 0, 0}, {0, 0, 0}), c = p;
        p.phase = r.previous;
        c.phase = r.current;
        EXPECT_EQ(interpolate_instance(p, c, 0.5, r.allowed, {}).phase, r.expected) << r.previous << " " << r.current;
    }
}

// Index 2 equals the part count, so the second transform is the instance's alone and takes the
// origin to its position.
TEST(Interpolation, PartTransform) {
    InstanceSnapshot s = snapshot({100, 200, 300}, {0, 512, 0}, 2);
    s.parts[0] = {{0, 0, 0}, {10, 0, 0}};
    const auto t = part_transform(s, 0, {0, 0, 0});
    const auto p = transforms::affine_apply(t, {0, 0, 0});
    // A quarter turn of a1 takes the offset (10, 0, 0) to (0, 0, 10).
    EXPECT_NEAR(p[0], 100, 1e-9);
    EXPECT_NEAR(p[1], 200, 1e-9);
    EXPECT_NEAR(p[2], 310, 1e-9);
    const auto beyond = part_transform(s, 2, {0, 0, 0});
    const auto inst = transforms::affine_apply(beyond, {0, 0, 0});
    EXPECT_EQ(inst, (std::array<double, 3>{100, 200, 300}));
}

}  // namespace
}  // namespace qv::dynamics
