/*
 * Finds the water statics by name family and the flat statics that stand in that water. analyse
 * gathers every face of the "lag" statics in world coordinates. Then, for each other static whose
 * face normals all lie within 10 degrees of one direction, it takes the highest corners and their
 * centroid and asks interpolate_heights for the highest water surface under them. It sorts the
 * static into reflection card or standing object by how far it reaches below and above that
 * height. Statics with no usable faces, bent shapes or no water beneath are left out.
 */
#include "water.hpp"

#include <cmath>
#include <limits>

namespace qv::water {

// Unit normal from the cross product of the edges from corner 0 to corners 1 and 2.
std::optional<std::array<double, 3>> face_normal(const objects::ObjectFace& f) {
    const auto& c = f.corners;
    const std::array<double, 3> a{c[1][0] - c[0][0], c[1][1] - c[0][1], c[1][2] - c[0][2]};
    const std::array<double, 3> b{c[2][0] - c[0][0], c[2][1] - c[0][1], c[2][2] - c[0][2]};
    // Example: corners (0,0,0), (1,0,0), (0,0,1) give edges (1,0,0) and (0,0,1) and the normal
    // (0,-1,0).
    const std::array<double, 3> n{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    const double len2 = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
    // Collinear or repeated corners give zero length, and a NaN coordinate also fails this test;
    // both yield no normal.
    if (!(len2 > 0)) return std::nullopt;
    const double len = std::sqrt(len2);
    return std::array<double, 3>{n[0] / len, n[1] / len, n[2] / len};
}

// Looks at each point from above: each triangle is projected onto the X-Z plane, the point's
// barycentric weights are found there, and the corners' Y values are blended with them.
std::optional<double> interpolate_heights(const std::vector<std::array<double, 3>>& points,
                                          const std::vector<objects::ObjectFace>& triangles) {
    std::optional<double> best;
    for (const auto& p : points) {
        const double x = p[0], z = p[2];
        for (const auto& t : triangles) {
            const auto& c = t.corners;
            const double x0 = c[0][0], y0 = c[0][1], z0 = c[0][2];
            const double x1 = c[1][0], y1 = c[1][1], z1 = c[1][2];
            const double x2 = c[2][0], y2 = c[2][1], z2 = c[2][2];
            // Twice the signed area of the projected triangle; below 1e-9 the triangle is edge-on
            // from above or degenerate and is skipped.
            const double d = (z0 - z2) * (x2 - x1) + (x0 - x2) * (z1 - z2);
            if (!(std::abs(d) >= 1e-9)) continue;
            // Example: corners (0,10,0), (1,20,0), (0,30,1) give d = 1; the point x = 0.5, z = 0
            // gets weights 0.5, 0.5 and 0, and height 15.
            const double l0 = ((x2 - x1) * (z - z2) + (z1 - z2) * (x - x2)) / d;
            const double l1 = ((x0 - x2) * (z - z2) + (z2 - z0) * (x - x2)) / d;
            const double l2 = 1 - l0 - l1;
            // The small negative tolerance keeps points lying on an edge or a corner inside the
            // triangle.
            if (!(l0 >= -1e-6 && l1 >= -1e-6 && l2 >= -1e-6)) continue;
            const double h = l0 * y0 + l1 * y1 + l2 * y2;
            if (std::isnan(h)) continue;
            if (!best || h > *best) best = h;
        }
    }
    return best;
}

WaterAnalysis analyse(const scene::NativeScene& scene, const std::vector<std::string>& names) {
    WaterAnalysis out;
    // Names past the last static, and statics past the last name, are ignored.
    const size_t n = std::min(names.size(), scene.statics.size());
    for (size_t i = 0; i < n; ++i) {
        if (objects::name_family(names[i]).first == "lag") out.water_statics.push_back(static_cast<uint32_t>(i));
    }
    // Without water nothing can stand in it, so shown stays empty.
    if (out.water_statics.empty()) return out;
    std::vector<objects::ObjectFace> water;
    for (uint32_t i : out.water_statics) {
        const auto faces = objects::transform_faces(scene, scene.statics[i]);
        water.insert(water.end(), faces.begin(), faces.end());
    }
    // water_statics is in ascending index order, so one cursor walking it skips the water statics
    // in this single pass.
    size_t w = 0;
    for (size_t i = 0; i < scene.statics.size(); ++i) {
        if (w < out.water_statics.size() && out.water_statics[w] == i) {
            ++w;
            continue;
        }
        const auto faces = objects::transform_faces(scene, scene.statics[i]);
        if (faces.empty()) continue;
        std::vector<std::array<double, 3>> normals;
        for (const auto& f : faces) {
            if (auto nn = face_normal(f)) normals.push_back(*nn);
        }
        if (normals.empty()) continue;
        // Flat means every normal lies within 10 degrees of the first, facing either way, so faces
        // on both sides of a card count.
        bool flat = true;
        for (const auto& nn : normals) {
            const double d = nn[0] * normals[0][0] + nn[1] * normals[0][1] + nn[2] * normals[0][2];
            if (!(std::abs(d) >= kFlatCosine)) flat = false;
        }
        if (!flat) continue;
        double max_y = -std::numeric_limits<double>::infinity(), min_y = std::numeric_limits<double>::infinity();
        for (const auto& f : faces) {
            for (const auto& c : f.corners) {
                max_y = std::max(max_y, c[1]);
                min_y = std::min(min_y, c[1]);
            }
        }
        // Slot 0 is kept for the centroid of the top corners; the rest are the corners within 1.0
        // of the highest.
        std::vector<std::array<double, 3>> points(1);
        std::array<double, 3> sum{};
        for (const auto& f : faces) {
            for (const auto& c : f.corners) {
                if (c[1] >= max_y - 1.0) {
                    points.push_back(c);
                    for (int k = 0; k < 3; ++k) sum[k] += c[k];
                }
            }
        }
        // The corner that set max_y passes the test above, so top is at least one when the heights
        // are numbers.
        const double top = static_cast<double>(points.size() - 1);
        points[0] = {sum[0] / top, sum[1] / top, sum[2] / top};
        const auto h = interpolate_heights(points, water);
        if (!h) continue;
        // Card: the object reaches at least 1000 below the water and its top rises no more than
        // 1000 above it. With water at 0, y from -1500 to 200 is a card; y from -50 to 5000 fails
        // the first test but its lowest point is under water, so it stands; an object wholly above
        // is dropped.
        if (*h - 1000 >= min_y && *h + 1000 >= max_y) {
            out.shown.push_back({*h, static_cast<uint32_t>(i), Shown::ReflectionCard});
        } else if (*h > min_y) {
            out.shown.push_back({*h, static_cast<uint32_t>(i), Shown::StandingObject});
        }
    }
    return out;
}

}  // namespace qv::water
