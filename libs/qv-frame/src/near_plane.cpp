/*
 * Computes the near clip distance of a chase-camera view. view_slopes turns the viewport's edges
 * into slopes around the projection centre. near_plane casts those slopes through near_test
 * against the world grid and clips every triangle of the followed car's box into the same slopes.
 * The nearer hit, pulled in by the gap and clamped, becomes the near distance. With no hit, or
 * with near_on false, the default is returned, and a hit is recorded in the PullResult's near_hit
 * and near_depth.
 */
#include "near_plane.hpp"

#include <algorithm>
#include <limits>

namespace qv::camera {

Slopes view_slopes(const native::View& view, double w) {
    const auto& vp = view.viewport;
    double x0 = vp[0], x1 = vp[2];
    // A viewport spanning the whole 640-pixel game width is widened by w on each side; with w 160,
    // 0..640 becomes -160..800.
    if (x0 <= 0.0 && x1 >= 640.0) {
        x0 -= w;
        x1 += w;
    }
    double left = x0, right = x1;
    // The possibly widened edges are reflected about the viewport's middle (vp[0] + vp[2] minus
    // each edge), which swaps the roles of left and right.
    if (view.mirror) {
        left = double{vp[0]} + double{vp[2]} - x1;
        right = double{vp[0]} + double{vp[2]} - x0;
    }
    const auto& p = view.projection;
    // Slopes are (edge − centre) / scale: left and right from the x centre and scale, then vp[1]
    // and vp[3] from the y centre and scale.
    return {(left - p.center[0]) / p.scale[0], (right - p.center[0]) / p.scale[0],
            (double{vp[1]} - p.center[1]) / p.scale[1], (double{vp[3]} - p.center[1]) / p.scale[1]};
}

double near_plane(CameraGrid& grid, const native::View& view, double widescreen, const CameraTarget* target,
                  const CarBox* box, PullResult& r, bool near_on) {
    if (!near_on) return kNearDefault;
    const Slopes s = view_slopes(view, widescreen);
    const auto world = near_test(grid, view.eye, view.rotation, s, kNearTestDepth, kNearDefault, r.counters);
    // Keeps the gap in front of the hit, limited to [16, 128]: a hit at 60 gives 52, at 20 gives
    // 16, and the test depth 136 gives 128.
    const auto clamp = [](double depth) { return std::min(kNearDefault, std::max(kNearMin, depth - kNearGap)); };
    // Without a valid target and its box, only the world test decides.
    if (!target || !target->valid || !box) {
        if (!world.hit) return kNearDefault;
        r.near_hit = 1;
        r.near_depth = world.depth;
        return clamp(world.depth);
    }
    std::array<Vec3, 8> corners;
    // The bits of i choose min or max per axis (bit 0 x, bit 1 y, bit 2 z), so i = 5 is (max x,
    // min y, max z).
    for (int i = 0; i < 8; ++i) {
        const Vec3 local{(i & 1) ? box->max[0] : box->min[0], (i & 2) ? box->max[1] : box->min[1],
                         (i & 4) ? box->max[2] : box->min[2]};
        const Vec3 w = local_to_world(target->position, target->angles, local);
        // The corner is taken into eye space: its offset from the eye multiplied by the rows of
        // the view rotation.
        const Vec3 d{w[0] - view.eye[0], w[1] - view.eye[1], w[2] - view.eye[2]};
        const auto& m = view.rotation;
        corners[i] = {m[0] * d[0] + m[1] * d[1] + m[2] * d[2], m[3] * d[0] + m[4] * d[1] + m[5] * d[2],
                      m[6] * d[0] + m[7] * d[1] + m[8] * d[2]};
    }
    // Each face lists its four corners in cycle order, so it splits into triangles (0,1,2) and
    // (0,2,3).
    static constexpr int kFaces[6][4] = {{0, 1, 3, 2}, {4, 5, 7, 6}, {0, 1, 5, 4},
                                         {2, 3, 7, 6}, {0, 2, 6, 4}, {1, 3, 7, 5}};
    bool car_hit = false;
    double car_depth = std::numeric_limits<double>::max();
    for (const auto& f : kFaces) {
        for (const auto& tri : {std::array<int, 3>{f[0], f[1], f[2]}, std::array<int, 3>{f[0], f[2], f[3]}}) {
            const auto c = clip_to_view({corners[tri[0]], corners[tri[1]], corners[tri[2]]}, s);
            // Only car hits nearer than the test depth count, the same reach the world test uses.
            if (c.hit && c.min_depth < kNearTestDepth) {
                car_hit = true;
                car_depth = std::min(car_depth, c.min_depth);
            }
        }
    }
    if (!world.hit && !car_hit) return kNearDefault;
    r.near_hit = 1;
    // The recorded depth is the nearer of the two hits, before the gap and clamp.
    r.near_depth = world.hit && car_hit ? std::min(world.depth, car_depth) : world.hit ? world.depth : car_depth;
    // A mirror view that sees the car keeps the default distance, though the hit and its depth are
    // still recorded.
    if (view.mirror && car_hit) return kNearDefault;
    return clamp(r.near_depth);
}

}  // namespace qv::camera
