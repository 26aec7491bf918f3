// The arithmetic between two game steps: a scene instance's state at a fraction t between its
// previous and current snapshot (positions linearly; orientations in yaw, pitch and roll, or
// spherically when steep; wheels turned the way their travel predicts; animation phases), and
// the transform that places one part of an instance in the world.
#pragma once

#include <array>
#include <cstdint>

#include "model_set.hpp"
#include "transforms.hpp"

namespace qv::dynamics {

// pi and a whole turn in radians, as the interpolation and the pass work with them.
inline constexpr double kPi = 3.141592653589793;
inline constexpr double kTwoPi = 6.283185307179586;

inline constexpr double kAngleUnit = 0.0030679615757712823;  // radians per 2048th of a turn

using Matrix3 = std::array<std::array<double, 3>, 3>;
using Angles = std::array<double, 3>;

// M(a, b, c) of three game angles.
Matrix3 angle_matrix(const Angles& angles);
// Game angles in [0, 2048) whose matrix is the rotation.
Angles matrix_angles(const Matrix3& m);
// Game angles of the rotation given by yaw, pitch and roll (the inverse of part_euler).
Angles euler_angles(const std::array<double, 3>& ypr);

// Yaw, pitch and roll (radians) of a part: the cached triple when there is one.
std::array<double, 3> part_euler(const InstanceSnapshot& snapshot, uint32_t part);
// The same from the part's three angles, without a cache.
std::array<double, 3> euler_of_angles(const Angles& angles);

Angles slerp_rotation(const Angles& previous, const Angles& current, double t);
Angles interpolate_rotation(const Angles& previous, const Angles& current, const std::array<double, 3>& previous_euler,
                            const std::array<double, 3>& current_euler, double t, double expected_roll,
                            bool roll_known);
InstanceSnapshot interpolate_instance(const InstanceSnapshot& previous, const InstanceSnapshot& current, double t,
                                      bool phase, const RollRates& roll_rates);
// The part's model-to-world transform; a part index at or beyond the part count gives the
// instance transform alone.
transforms::Affine part_transform(const InstanceSnapshot& snapshot, uint32_t part, const Angles& view_angles);
// The same in two steps, for the parts of one instance: its transform, then each part's.
transforms::Affine instance_transform(const InstanceSnapshot& snapshot, const Angles& view_angles);
transforms::Affine part_transform(const transforms::Affine& instance, const InstanceSnapshot& snapshot, uint32_t part);

// Along the shorter arc of 2048 (a difference of exactly 1024 goes backward), result in [0, 2048).
double lerp_angle(double previous, double current, double t);

}  // namespace qv::dynamics
