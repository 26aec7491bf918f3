/*
 * Converts between game angles (2048 units per turn), rotation matrices and yaw/pitch/roll
 * radians, and interpolates instance snapshots between two game steps. interpolate_instance first
 * rejects mismatched or jumping snapshots. It then lerps position and accumulators, and turns the
 * orientation per angle (camera-facing) or spherically. Changed parts go through
 * interpolate_rotation, which uses slerp for steep pitch and otherwise interpolates
 * yaw/pitch/roll, choosing the roll direction from the travel times the part's roll rate.
 * instance_transform and part_transform build affine transforms from the same angle_matrix.
 */
#include "interpolation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qv::dynamics {
namespace {


// Into [0, 2048): -10 gives 2038 and 4096 gives 0.
double reduce_turn(double a) {
    double r = std::fmod(a, 2048.0);
    if (r < 0) r += 2048.0;
    return r;
}

// Into (-pi, pi].
double wrap_radians(double d) {
    // For example 4 gives 4 - 2pi ≈ -2.283.
    d = std::fmod(d, kTwoPi);
    if (d < 0) d += kTwoPi;
    if (d > kPi) d -= kTwoPi;
    return d;
}

// Plain product; slerp uses it to form current · previousᵀ, the rotation that takes previous to
// current.
Matrix3 multiply(const Matrix3& a, const Matrix3& b) {
    Matrix3 out{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) out[r][c] = a[r][0] * b[0][c] + a[r][1] * b[1][c] + a[r][2] * b[2][c];
    }
    return out;
}

// For a rotation the transpose is its inverse.
Matrix3 transpose(const Matrix3& m) {
    Matrix3 out{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) out[r][c] = m[c][r];
    }
    return out;
}

// Unit quaternion (w, x, y, z) of a rotation matrix.
std::array<double, 4> quaternion(const Matrix3& m) {
    // Takes the branch with the largest of the trace and the diagonal entries, which keeps s away
    // from zero. The sign of q is left open; slerp_rotation fixes it.
    const double tr = m[0][0] + m[1][1] + m[2][2];
    std::array<double, 4> q;
    if (tr > 0) {
        const double s = std::sqrt(tr + 1.0) * 2;
        q = {0.25 * s, (m[2][1] - m[1][2]) / s, (m[0][2] - m[2][0]) / s, (m[1][0] - m[0][1]) / s};
    } else if (m[0][0] > m[1][1] && m[0][0] > m[2][2]) {
        const double s = std::sqrt(1.0 + m[0][0] - m[1][1] - m[2][2]) * 2;
        q = {(m[2][1] - m[1][2]) / s, 0.25 * s, (m[0][1] + m[1][0]) / s, (m[0][2] + m[2][0]) / s};
    } else if (m[1][1] > m[2][2]) {
        const double s = std::sqrt(1.0 + m[1][1] - m[0][0] - m[2][2]) * 2;
        q = {(m[0][2] - m[2][0]) / s, (m[0][1] + m[1][0]) / s, 0.25 * s, (m[1][2] + m[2][1]) / s};
    } else {
        const double s = std::sqrt(1.0 + m[2][2] - m[0][0] - m[1][1]) * 2;
        q = {(m[1][0] - m[0][1]) / s, (m[0][2] + m[2][0]) / s, (m[1][2] + m[2][1]) / s, 0.25 * s};
    }
    const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    for (double& v : q) v /= n;
    return q;
}

// Rotation by angle about the unit axis u in matrix form; u must already be normalised.
Matrix3 axis_angle(const std::array<double, 3>& u, double angle) {
    const double c = std::cos(angle), s = std::sin(angle), k = 1 - c;
    const double x = u[0], y = u[1], z = u[2];
    return Matrix3{{{c + x * x * k, x * y * k - z * s, x * z * k + y * s},
                    {y * x * k + z * s, c + y * y * k, y * z * k - x * s},
                    {z * x * k - y * s, z * y * k + x * s, c + z * z * k}}};
}

}  // namespace

Matrix3 angle_matrix(const Angles& a) {
    // Game angles are scaled by kAngleUnit to radians; a[0] alone fixes row 1's last entry (-sin
    // a0), which matrix_angles uses to recover it.
    const double sa = std::sin(a[0] * kAngleUnit), ca = std::cos(a[0] * kAngleUnit);
    const double sb = std::sin(a[1] * kAngleUnit), cb = std::cos(a[1] * kAngleUnit);
    const double sc = std::sin(a[2] * kAngleUnit), cc = std::cos(a[2] * kAngleUnit);
    return Matrix3{{{cc * cb - sa * sc * sb, -cc * sb * sa - sc * cb, -ca * sb},
                    {sc * ca, cc * ca, -sa},
                    {cc * sb + sc * cb * sa, cc * cb * sa - sc * sb, cb * ca}}};
}

// h equals |cos a0|, so a[0] comes back within a quarter turn either side of zero. When h vanishes
// (a0 at 512 or 1536) a1 and a2 cannot be told apart: a[2] is set to 0 and a[1] takes the whole
// turn.
Angles matrix_angles(const Matrix3& f) {
    const double h = std::hypot(f[1][0], f[1][1]);
    Angles a;
    a[0] = std::atan2(-f[1][2], h) / kAngleUnit;
    if (h > 1e-9) {
        a[1] = std::atan2(-f[0][2], f[2][2]) / kAngleUnit;
        a[2] = std::atan2(f[1][0], f[1][1]) / kAngleUnit;
    } else {
        a[1] = std::atan2(f[2][0], f[0][0]) / kAngleUnit;
        a[2] = 0;
    }
    for (double& v : a) v = reduce_turn(v);
    return a;
}

// Fills only the seven entries matrix_angles reads; f[0][1] and f[2][1] stay zero.
Angles euler_angles(const std::array<double, 3>& ypr) {
    const double s1 = std::sin(ypr[0]), c1 = std::cos(ypr[0]);
    const double s2 = std::sin(ypr[1]), c2 = std::cos(ypr[1]);
    const double s3 = std::sin(ypr[2]), c3 = std::cos(ypr[2]);
    Matrix3 f{};
    f[0][0] = c2 * c1;
    f[1][0] = s2;
    f[2][0] = c2 * s1;
    f[1][1] = c2 * c3;
    f[1][2] = -c2 * s3;
    f[0][2] = s2 * c1 * s3 - c3 * s1;
    f[2][2] = s2 * s1 * s3 + c1 * c3;
    return matrix_angles(f);
}

// Yaw and pitch come from column 0; roll is found by undoing yaw and pitch on column 1. The test
// round trip holds for pitch inside ±1.4 radians.
std::array<double, 3> euler_of_angles(const Angles& angles) {
    const Matrix3 m = angle_matrix(angles);
    const double yaw = std::atan2(m[2][0], m[0][0]);
    const double pitch = std::atan2(m[1][0], std::hypot(m[0][0], m[2][0]));
    const double cy = std::cos(yaw), sy = std::sin(yaw);
    const double roll = std::atan2(cy * m[2][1] - sy * m[0][1],
                                   m[1][1] * std::cos(pitch) - std::sin(pitch) * (cy * m[0][1] + sy * m[2][1]));
    return {yaw, pitch, roll};
}

// A cached triple is used only for parts below euler_count; interpolated snapshots set that to 0.
std::array<double, 3> part_euler(const InstanceSnapshot& s, uint32_t part) {
    if (part < s.euler_count) return s.euler[part];
    return euler_of_angles(s.parts[part].angles);
}

// Equal inputs return previous bit for bit, which the equal-inputs test needs. After the sign flip
// w ≥ 0, so the angle 2·atan2(n, w) is at most pi: the shorter way. A relative rotation too small
// (or NaN) to give an axis returns previous. Otherwise a fraction t of that angle about the same
// axis is applied after previous, so t = 1 gives current.
Angles slerp_rotation(const Angles& previous, const Angles& current, double t) {
    if (previous == current) return previous;
    const Matrix3 mp = angle_matrix(previous);
    const Matrix3 relative = multiply(angle_matrix(current), transpose(mp));
    auto q = quaternion(relative);
    if (q[0] < 0) {
        for (double& v : q) v = -v;
    }
    const double n = std::sqrt(q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    if (!(n > 1e-12)) return previous;
    const double angle = 2 * std::atan2(n, q[0]) * t;
    return matrix_angles(multiply(axis_angle({q[1] / n, q[2] / n, q[3] / n}, angle), mp));
}

Angles interpolate_rotation(const Angles& previous, const Angles& current, const std::array<double, 3>& pe,
                            const std::array<double, 3>& ce, double t, double expected_roll, bool roll_known) {
    // fmax: a NaN current pitch counts as the smaller.
    if (std::fmax(std::fabs(pe[1]), std::fabs(ce[1])) > 1.0471975511965976) return slerp_rotation(previous, current, t);
    std::array<double, 3> d;
    // Each difference is wrapped into (-pi, pi], so the default is the shorter way.
    for (int i = 0; i < 3; ++i) d[i] = wrap_radians(ce[i] - pe[i]);
    // Only for a roll beyond a quarter turn with a known expectation: the other way round (d ∓
    // 2pi) wins when closer to expected_roll. For a roll of 170 degrees and an expected -190, the
    // other way, -190, is chosen.
    if (roll_known && std::fabs(d[2]) > 1.5707963267948966) {
        const double other = d[2] > 0 ? d[2] - kTwoPi : d[2] + kTwoPi;
        if (std::fabs(d[2] - expected_roll) > std::fabs(other - expected_roll)) d[2] = other;
    }
    return euler_angles({pe[0] + d[0] * t, pe[1] + d[1] * t, pe[2] + d[2] * t});
}

// Shifting by 1024 before fmod puts d in [-1024, 1024); a difference of exactly 1024 becomes
// -1024, so 0 to 1024 at t = 0.5 gives 1536.
double lerp_angle(double previous, double current, double t) {
    double d = std::fmod(current - previous + 1024.0, 2048.0);
    if (d < 0) d += 2048.0;
    d -= 1024.0;
    return reduce_turn(previous + d * t);
}

InstanceSnapshot interpolate_instance(const InstanceSnapshot& p, const InstanceSnapshot& c, double t, bool phase,
                                      const RollRates& roll_rates) {
    // A changed model or part count, or a move over 4000 on any axis, returns current unchanged;
    // exactly 4000 is still interpolated.
    if (p.model != c.model || p.part_count != c.part_count) return c;
    for (int i = 0; i < 3; ++i) {
        if (std::fabs(c.position[i] - p.position[i]) > 4000.0) return c;
    }
    // Starts from a copy of current, so every field not interpolated below (key, flags, and phase
    // when not allowed) is current's.
    InstanceSnapshot out = c;
    std::array<double, 3> delta;
    for (int i = 0; i < 3; ++i) {
        delta[i] = c.position[i] - p.position[i];
        out.position[i] = p.position[i] + t * delta[i];
        const float tf = static_cast<float>(t);
        out.accumulators[i] = p.accumulators[i] + tf * (c.accumulators[i] - p.accumulators[i]);
    }
    // Interpolated part angles no longer match current's cached triples, so part_euler must
    // recompute them.
    out.euler_count = 0;
    // Here d > 1024 is folded back, so a difference of exactly 1024 goes forward, unlike
    // lerp_angle.
    if (c.camera_facing()) {
        for (int i = 0; i < 3; ++i) {
            double d = std::fmod(c.angles[i] - p.angles[i], 2048.0);
            if (d < 0) d += 2048.0;
            if (d > 1024.0) d -= 2048.0;
            out.angles[i] = reduce_turn(p.angles[i] + d * t);
        }
    } else {
        out.angles = slerp_rotation(p.angles, c.angles, t);
    }
    bool travel_known = false;
    double travel = 0;
    for (uint32_t i = 0; i < c.part_count; ++i) {
        const PartPose& pp = p.parts[i];
        PartPose& op = out.parts[i];
        // Unchanged part angles keep current's (equal) values exactly.
        if (!(pp.angles == c.parts[i].angles)) {
            // Roll rates are looked up by instance key and part index.
            const auto rate = roll_rates.find({c.key, static_cast<int32_t>(i)});
            double expected = 0;
            if (rate != roll_rates.end()) {
                // travel is computed at most once per instance: the displacement dotted with the
                // negated third column of angle_matrix(current angles).
                if (!travel_known) {
                    const double sa = std::sin(c.angles[0] * kAngleUnit), ca = std::cos(c.angles[0] * kAngleUnit);
                    const double sb = std::sin(c.angles[1] * kAngleUnit), cb = std::cos(c.angles[1] * kAngleUnit);
                    travel = ca * sb * delta[0] + sa * delta[1] - ca * cb * delta[2];
                    travel_known = true;
                }
                expected = rate->second * travel;
            }
            op.angles = interpolate_rotation(pp.angles, c.parts[i].angles, part_euler(p, i), part_euler(c, i), t, expected,
                                             rate != roll_rates.end());
        }
        for (int k = 0; k < 3; ++k) op.offset[k] = pp.offset[k] + (c.parts[i].offset[k] - pp.offset[k]) * t;
    }
    // The phase is interpolated only when asked, with previous ≥ 0, current < 0x80000, no decrease
    // and a gap of at most 0xFFFF; 10 to 20 at t = 0.5 gives 15, while 20 to 10 keeps 10.
    if (phase && p.phase >= 0 && c.phase < 0x80000 && c.phase >= p.phase && int64_t{c.phase} - p.phase <= 0xFFFF) {
        // Rounded; a NaN becomes 0 and the value is clamped into int32 range before the cast.
        const double v = std::round(t * (double(c.phase) - p.phase) + p.phase);
        out.phase = std::isnan(v) ? 0 : static_cast<int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
    }
    return out;
}

namespace {
// Row-major rotation in entries 0 to 8, translation in 9 to 11.
transforms::Affine affine(const Matrix3& m, const std::array<double, 3>& t) {
    transforms::Affine out{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) out[3 * r + c] = m[r][c];
        out[9 + r] = t[r];
    }
    return out;
}
}  // namespace

// Camera-facing instances replace their angles by ones built from the view angles q; the others
// use their own.
transforms::Affine instance_transform(const InstanceSnapshot& s, const Angles& q) {
    Angles a = s.angles;
    if (s.camera_facing()) {
        a[0] = std::fmod(s.angles[0] - q[0], 2048.0);
        if (a[0] < 0) a[0] += 2048.0;
        a[1] = std::fmod(-(s.angles[1] - q[1] + 1024.0), 2048.0);
        if (a[1] < 0) a[1] += 2048.0;
        a[2] = 2047.0 - q[2];
    }
    return affine(angle_matrix(a), s.position);
}

// A part index at or past part_count gives the instance transform unchanged; otherwise the part's
// own rotation and offset are composed with it.
transforms::Affine part_transform(const transforms::Affine& instance, const InstanceSnapshot& s, uint32_t part) {
    if (part >= s.part_count) return instance;
    return transforms::affine_compose(instance, affine(angle_matrix(s.parts[part].angles), s.parts[part].offset));
}

transforms::Affine part_transform(const InstanceSnapshot& s, uint32_t part, const Angles& q) {
    return part_transform(instance_transform(s, q), s, part);
}

}  // namespace qv::dynamics
