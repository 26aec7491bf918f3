/*
 * Answers the chase camera's geometric questions against a CameraGrid whose triangles are stored
 * relative to g.centre, so each query first moves its world inputs into that frame with rel.
 * for_each_candidate walks the grid cells under an x/z range and uses a per-query stamp so a
 * triangle listed in several cells is seen once. It passes on only triangles whose own bounds
 * overlap the full 3D box. sweep finds the first front-facing triangle along a segment, near_test
 * clips front-facing triangles into a view pyramid for the nearest depth and any straddling of a
 * depth, and clearance takes the nearest closest point within a radius.
 */
#include "camera_query.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "transforms.hpp"

namespace qv::camera {
namespace {

Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 add(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Vec3 scale(const Vec3& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
Vec3 corner(const SolidTriangle& t, int k) { return {t.c[k][0], t.c[k][1], t.c[k][2]}; }
Vec3 rel(const CameraGrid& g, const Vec3& p) { return sub(p, g.centre); }

// Visits every triangle of the cells under the box once, after the box test.
template <typename F>
void for_each_candidate(CameraGrid& g, const Vec3& lo, const Vec3& hi, QueryCounters* counters, F&& f) {
    // The grid is indexed by x and z only; y is left to the per-triangle bounds test. An empty
    // range returns before the stamp changes.
    const auto r = cell_range(g, lo[0], hi[0], lo[2], hi[2]);
    if (r[1] < r[0] || r[3] < r[2]) return;
    // Before the stamp would wrap, all marks are cleared and counting restarts at 1, so a mark
    // left by an old query cannot equal a new stamp.
    if (g.stamp == std::numeric_limits<uint32_t>::max()) {
        std::fill(g.marks.begin(), g.marks.end(), 0);
        g.stamp = 1;
    } else {
        ++g.stamp;
    }
    for (uint64_t row = r[2]; row <= r[3]; ++row) {
        for (uint64_t col = r[0]; col <= r[1]; ++col) {
            // Rows run along z and columns along x; a cell's entries are
            // cell_entries[cell_starts[cell]] up to cell_starts[cell + 1].
            const uint64_t cell = row * g.columns + col;
            for (uint32_t e = g.cell_starts[cell]; e < g.cell_starts[cell + 1]; ++e) {
                const uint32_t i = g.cell_entries[e];
                if (g.marks[i] == g.stamp) continue;
                g.marks[i] = g.stamp;
                // visited counts each distinct triangle taken from the cells, including those the
                // bounds test then rejects.
                if (counters) ++counters->visited;
                const auto& t = g.triangles[i];
                bool overlap = true;
                for (int a = 0; a < 3; ++a) overlap = overlap && t.min[a] <= hi[a] && t.max[a] >= lo[a];
                if (overlap) f(t);
            }
        }
    }
}

// Multiplies by the rows of r, taking a world direction into view space; pyramid_to_world and
// local_to_world use the columns for the inverse direction.
Vec3 rotate(const std::array<float, 9>& r, const Vec3& v) {
    return {r[0] * v[0] + r[1] * v[1] + r[2] * v[2], r[3] * v[0] + r[4] * v[1] + r[5] * v[2],
            r[6] * v[0] + r[7] * v[1] + r[8] * v[2]};
}

// The closest point of triangle abc to p (the usual region test).
Vec3 closest_point(const Vec3& p, const Vec3& a, const Vec3& b, const Vec3& c) {
    // The tests run in order: vertex a, vertex b, edge ab, vertex c, edge ac, edge bc. Only a
    // point projecting inside the triangle reaches the barycentric blend at the end.
    const Vec3 ab = sub(b, a), ac = sub(c, a), ap = sub(p, a);
    const double d1 = dot(ab, ap), d2 = dot(ac, ap);
    if (d1 <= 0 && d2 <= 0) return a;
    const Vec3 bp = sub(p, b);
    const double d3 = dot(ab, bp), d4 = dot(ac, bp);
    if (d3 >= 0 && d4 <= d3) return b;
    const double vc = d1 * d4 - d3 * d2;
    if (vc <= 0 && d1 >= 0 && d3 <= 0) return add(a, scale(ab, d1 / (d1 - d3)));
    const Vec3 cp = sub(p, c);
    const double d5 = dot(ab, cp), d6 = dot(ac, cp);
    if (d6 >= 0 && d5 <= d6) return c;
    const double vb = d5 * d2 - d1 * d6;
    if (vb <= 0 && d2 >= 0 && d6 <= 0) return add(a, scale(ac, d2 / (d2 - d6)));
    const double va = d3 * d6 - d5 * d4;
    if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0) {
        return add(b, scale(sub(c, b), (d4 - d3) / ((d4 - d3) + (d5 - d6))));
    }
    const double denom = 1.0 / (va + vb + vc);
    return add(a, add(scale(ab, vb * denom), scale(ac, vc * denom)));
}

}  // namespace

SweepHit sweep(CameraGrid& g, const Vec3& start, const Vec3& end, QueryCounters& counters) {
    const Vec3 a = rel(g, start), b = rel(g, end), d = sub(b, a);
    const double len = std::sqrt(dot(d, d));
    SweepHit best;
    // A segment shorter than 1e-9 has no direction and reports no hit.
    if (len < 1e-9) return best;
    double best_t = 0.0;
    const Vec3 lo{std::min(a[0], b[0]), std::min(a[1], b[1]), std::min(a[2], b[2])};
    const Vec3 hi{std::max(a[0], b[0]), std::max(a[1], b[1]), std::max(a[2], b[2])};
    for_each_candidate(g, lo, hi, &counters, [&](const SolidTriangle& t) {
        ++counters.tests;
        const Vec3 c0 = corner(t, 0), e1 = sub(corner(t, 1), c0), e2 = sub(corner(t, 2), c0);
        // Only triangles whose normal opposes the segment count, so a wall is hit from its front
        // side only; the negated test also rejects NaN.
        if (!(dot(cross(e1, e2), d) < 0)) return;
        const Vec3 p = cross(d, e2);
        const double det = dot(e1, p);
        // A determinant near zero means the segment runs parallel to the triangle's plane.
        if (std::abs(det) < 1e-12) return;
        const double inv = 1.0 / det;
        const Vec3 s = sub(a, c0);
        const double u = inv * dot(s, p);
        if (u < 0 || u > 1) return;
        const Vec3 q = cross(s, e1);
        const double v = inv * dot(d, q);
        if (v < 0 || u + v > 1) return;
        const double tt = inv * dot(e2, q);
        if (tt < 0 || tt > 1) return;
        // Strict less-than keeps the first triangle found when two are hit at the same fraction.
        if (!best.hit || tt < best_t) {
            best.hit = 1;
            best_t = tt;
            best.static_index = t.static_index;
        }
    });
    if (best.hit) best.distance = len * best_t;
    return best;
}

// Clips against the four side planes through the eye: x >= left·z, x <= right·z, y >= top·z and y
// <= bottom·z. Corners exactly on a plane are kept, and a crossing edge gets a corner interpolated
// at dv / (dv - dw). Depth is the view-space z of the surviving corners.
Clip clip_to_view(const std::array<Vec3, 3>& triangle, const Slopes& s) {
    const std::array<Vec3, 4> planes{Vec3{1, 0, -s.left}, Vec3{-1, 0, s.right}, Vec3{0, 1, -s.top},
                                     Vec3{0, -1, s.bottom}};
    // A triangle clipped by four planes keeps at most seven corners.
    std::array<Vec3, 8> poly{triangle[0], triangle[1], triangle[2]}, next;
    size_t n = 3;
    for (const auto& pl : planes) {
        size_t m = 0;
        for (size_t i = 0; i < n; ++i) {
            const Vec3& v = poly[i];
            const Vec3& w = poly[(i + 1) % n];
            const double dv = dot(pl, v), dw = dot(pl, w);
            if (dv >= 0) next[m++] = v;
            if ((dv >= 0) != (dw >= 0)) next[m++] = add(v, scale(sub(w, v), dv / (dv - dw)));
        }
        poly = next;
        n = m;
        // Fewer than three corners means no area lies inside the view, and the default Clip
        // reports no hit.
        if (n < 3) return {};
    }
    Clip c{true, poly[0][2], poly[0][2]};
    for (size_t i = 0; i < n; ++i) {
        c.min_depth = std::min(c.min_depth, poly[i][2]);
        c.max_depth = std::max(c.max_depth, poly[i][2]);
    }
    return c;
}

std::array<Vec3, 5> pyramid_to_world(const CameraGrid& g, const Vec3& eye, const std::array<float, 9>& r,
                                     const std::array<Vec3, 5>& corners) {
    const Vec3 e = rel(g, eye);
    std::array<Vec3, 5> out;
    for (int i = 0; i < 5; ++i) {
        const Vec3& v = corners[i];
        // Uses the columns of r, the transpose of the world-to-view rotation, so view-space
        // corners return to world space relative to the grid centre.
        out[i] = {e[0] + r[0] * v[0] + r[3] * v[1] + r[6] * v[2], e[1] + r[1] * v[0] + r[4] * v[1] + r[7] * v[2],
                  e[2] + r[2] * v[0] + r[5] * v[1] + r[8] * v[2]};
    }
    return out;
}

std::array<Vec3, 2> pyramid_bounds(const std::array<Vec3, 5>& p) {
    std::array<Vec3, 2> b{p[0], p[0]};
    for (const auto& v : p) {
        for (int a = 0; a < 3; ++a) {
            b[0][a] = std::min(b[0][a], v[a]);
            b[1][a] = std::max(b[1][a], v[a]);
        }
    }
    return b;
}

NearTestResult near_test(CameraGrid& g, const Vec3& eye, const std::array<float, 9>& rotation, const Slopes& s,
                         double a, double b, QueryCounters& counters) {
    // The eye plus the four corners of the view rectangle at depth a; the box around them bounds
    // every query point up to depth a.
    const std::array<Vec3, 5> corners{Vec3{0, 0, 0}, Vec3{s.left * a, s.top * a, a}, Vec3{s.right * a, s.top * a, a},
                                      Vec3{s.left * a, s.bottom * a, a}, Vec3{s.right * a, s.bottom * a, a}};
    const auto box = pyramid_bounds(pyramid_to_world(g, eye, rotation, corners));
    const Vec3 e = rel(g, eye);
    NearTestResult out;
    for_each_candidate(g, box[0], box[1], &counters, [&](const SolidTriangle& t) {
        const Vec3 c0 = corner(t, 0), c1 = corner(t, 1), c2 = corner(t, 2);
        // Only triangles with the eye on their front side count. Unlike sweep, tests is counted
        // after this face check.
        if (!(dot(cross(sub(c1, c0), sub(c2, c0)), sub(e, c0)) > 0)) return;
        ++counters.tests;
        const auto clip = clip_to_view({rotate(rotation, sub(c0, e)), rotate(rotation, sub(c1, e)),
                                        rotate(rotation, sub(c2, e))},
                                       s);
        if (!clip.hit) return;
        // A hit needs some clipped part nearer than a; depth keeps the smallest such min_depth
        // over all triangles.
        if (a > clip.min_depth) {
            out.depth = out.hit ? std::min(out.depth, clip.min_depth) : clip.min_depth;
            out.hit = 1;
        }
        // The crossing needs the clipped depth range to lie strictly on both sides of b;
        // format_row passes b one unit below a.
        if (clip.max_depth > b && clip.min_depth < b) out.crossing = 1;
    });
    return out;
}

Clearance clearance(CameraGrid& g, const Vec3& point, double radius) {
    const Vec3 p = rel(g, point);
    Clearance out;
    bool found = false;
    // The candidate box is a cube of side 2·radius around the point, and no counters are kept.
    for_each_candidate(g, sub(p, {radius, radius, radius}), add(p, {radius, radius, radius}), nullptr,
                       [&](const SolidTriangle& t) {
                           const Vec3 c0 = corner(t, 0), c1 = corner(t, 1), c2 = corner(t, 2);
                           const Vec3 q = closest_point(p, c0, c1, c2), d = sub(p, q);
                           const double dist = std::sqrt(dot(d, d));
                           // Only distances within the radius are accepted, so side stays 2 when
                           // no triangle qualifies. A point exactly on a triangle's plane counts
                           // as front (side 1).
                           if (dist <= radius && (!found || dist < out.distance)) {
                               found = true;
                               out.distance = dist;
                               out.side = dot(cross(sub(c1, c0), sub(c2, c0)), sub(p, c0)) >= 0 ? 1 : 0;
                           }
                       });
    return out;
}

Vec3 local_to_world(const Vec3& position, const Vec3& angles, const Vec3& point) {
    // With a zero position, view_from_angles gives only the rotation; its columns then map the
    // car's local point into the world.
    const auto m = transforms::view_from_angles({0, 0, 0}, angles);
    return {position[0] + m[0] * point[0] + m[3] * point[1] + m[6] * point[2],
            position[1] + m[1] * point[0] + m[4] * point[1] + m[7] * point[2],
            position[2] + m[2] * point[0] + m[5] * point[1] + m[8] * point[2]};
}

}  // namespace qv::camera
