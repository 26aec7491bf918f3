// The chase camera's geometric queries against the collision grid: the first solid triangle
// along a segment, the nearest solid depth inside a view's pyramid, the clip of one triangle to
// a view, and the distance to the nearest solid triangle. The grid queries are one-sided: a
// triangle counts only when the query's origin lies on its front side. They update the grid's
// query stamp and marks, so each needs the grid to itself.
#pragma once

#include <array>
#include <cstdint>

#include "collision.hpp"

namespace qv::camera {

using Vec3 = std::array<double, 3>;

// Triangles taken from the cells (each at most once per query) and exact tests run.
struct QueryCounters {
    uint32_t visited = 0;
    uint32_t tests = 0;
};

struct SweepHit {
    uint32_t hit = 0;
    double distance = 0.0;
    uint32_t static_index = 0;
};

struct NearTestResult {
    uint32_t hit = 0;
    uint32_t reserved = 0;
    double depth = 0.0;  // meaningful only with a hit
    uint8_t crossing = 0;
};

struct Clearance {
    double distance = 0.0;
    uint8_t side = 2;  // 1 front, 0 back, 2 nothing within the radius
};

// The view's edges as x/z and y/z in view space.
struct Slopes {
    double left = 0.0, right = 0.0, top = 0.0, bottom = 0.0;
};

struct Clip {
    bool hit = false;
    double min_depth = 0.0;
    double max_depth = 0.0;
};

SweepHit sweep(CameraGrid& grid, const Vec3& start, const Vec3& end, QueryCounters& counters);
NearTestResult near_test(CameraGrid& grid, const Vec3& eye, const std::array<float, 9>& rotation, const Slopes& slopes,
                         double a, double b, QueryCounters& counters);
Clip clip_to_view(const std::array<Vec3, 3>& triangle, const Slopes& slopes);
Clearance clearance(CameraGrid& grid, const Vec3& point, double radius);

// The five corners of a view pyramid from view space into world space relative to the grid
// centre.
std::array<Vec3, 5> pyramid_to_world(const CameraGrid& grid, const Vec3& eye, const std::array<float, 9>& rotation,
                                     const std::array<Vec3, 5>& corners);
// Per-axis minimum and maximum.
std::array<Vec3, 2> pyramid_bounds(const std::array<Vec3, 5>& points);
// A point of a car's local space in the world: position plus the transposed rotation of the
// car's angles times the point.
Vec3 local_to_world(const Vec3& position, const Vec3& angles, const Vec3& point);

}  // namespace qv::camera
