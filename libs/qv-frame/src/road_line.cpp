/*
 * Works with a closed road line in the ground plane. from_points builds the ring of points and its
 * cumulative distances, and positions are distances along that ring measured from point 0. Other
 * functions wrap positions, find positions from a rectangle, and walk to the nearest point in a
 * stop cell. select_segments picks the segments that overlap ranges of position and groups them
 * into boxed chunks of 16, which distance_to_segments uses to skip far chunks.
 */
#include "road_line.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qv::road {
namespace {

constexpr double kMax = std::numeric_limits<double>::max();

uint16_t clamp_cell(double v) {
    if (!(v > 0.0)) return 0;
    return v >= 255.0 ? 255 : static_cast<uint16_t>(v);
}

double mod(double v, double l) {
    double r = std::fmod(v, l);
    // fmod keeps the sign of v: -10 mod 100 is first -10, then becomes 90.
    if (r < 0) r += std::abs(l);
    return r;
}

// Distance from p to segment a-b.
double segment_distance(const std::array<double, 2>& a, const std::array<double, 2>& b,
                        const std::array<double, 2>& p) {
    const double wx = b[0] - a[0], wz = b[1] - a[1];
    const double w2 = wx * wx + wz * wz;
    double t = 0.0;
    // A zero-length segment keeps t = 0, so the distance is measured to a.
    if (w2 > 0.0) t = std::clamp((wx * (p[0] - a[0]) + wz * (p[1] - a[1])) / w2, 0.0, 1.0);
    return std::hypot(p[0] - (a[0] + t * wx), p[1] - (a[1] + t * wz));
}

}  // namespace

Cell cell_of(double x, double z) {
    // The first component comes from z and the second from x. Each is shifted by kWorldHalf so the
    // world's negative half maps to cells from 0, and NaN lands in cell 0.
    return {clamp_cell(std::floor((z + kWorldHalf) / kCellSpan)), clamp_cell(std::floor((x + kWorldHalf) / kCellSpan))};
}

std::optional<RoadLine> from_points(std::span<const std::array<float, 2>> points) {
    if (points.size() < 3) return std::nullopt;
    RoadLine line;
    for (const auto& p : points) line.points.push_back({p[0], p[1]});
    const size_t n = line.points.size();
    // cumulative[i] is the distance from point 0 to point i. The extra last entry adds the closing
    // segment, e.g. (0,0), (3,0), (3,4) give 0, 3, 7, 12.
    line.cumulative.assign(n + 1, 0.0);
    for (size_t i = 0; i < n; ++i) {
        const auto& a = line.points[i];
        const auto& b = line.points[(i + 1) % n];
        line.cumulative[i + 1] = line.cumulative[i] + std::hypot(b[0] - a[0], b[1] - a[1]);
    }
    const double l = line.length();
    // Rejects rings whose points all coincide and coordinates that make the length NaN or
    // infinite.
    if (!(l > 0.0) || !std::isfinite(l)) return std::nullopt;
    return line;
}

double wrap(const RoadLine& line, double position) { return mod(position, line.length()); }

std::vector<double> points_in_rect(const RoadLine& line, const std::array<double, 4>& r, double limit) {
    std::vector<double> out;
    const size_t n = line.points.size();
    for (size_t i = 0; i < n; ++i) {
        const auto& p = line.points[i];
        // The rectangle is {min x, min z, max x, max z}, with low edges inclusive and high edges
        // exclusive.
        if (r[0] <= p[0] && p[0] < r[2] && r[1] <= p[1] && p[1] < r[3]) out.push_back(line.cumulative[i]);
    }
    if (!out.empty()) return out;
    // When no point lies inside, the result is the centre's projection on the nearest segment (the
    // first one on a tie), kept only within limit.
    const std::array<double, 2> c{(r[0] + r[2]) / 2, (r[1] + r[3]) / 2};
    double best = kMax;
    size_t best_i = 0;
    for (size_t i = 0; i < n; ++i) {
        const double d = segment_distance(line.points[i], line.points[(i + 1) % n], c);
        if (d < best) {
            best = d;
            best_i = i;
        }
    }
    const auto& a = line.points[best_i];
    const auto& b = line.points[(best_i + 1) % n];
    const double seg = line.cumulative[best_i + 1] - line.cumulative[best_i];
    double s = 0.0;
    if (seg > 0.0) s = std::clamp(((b[0] - a[0]) * (c[0] - a[0]) + (b[1] - a[1]) * (c[1] - a[1])) / (seg * seg), 0.0, 1.0);
    if (best <= limit) out.push_back(line.cumulative[best_i] + s * seg);
    return out;
}

double distance_to_unlisted(const RoadLine& line, double position, bool forward, const std::set<Cell>& skip,
                            const std::set<Cell>& stop) {
    const double l = line.length();
    const size_t n = line.points.size();
    const double p = mod(position, l);
    size_t k = static_cast<size_t>(std::lower_bound(line.cumulative.begin(), line.cumulative.begin() + n, p) -
                                   line.cumulative.begin());
    if (forward) {
        // When p is past the last point, the walk wraps to point 0, at distance l - p.
        k %= n;
    } else if (k == n || line.cumulative[k] != p) {
        // Backward starts at the point at p itself, else the one before it. With l = 100, points
        // at 0, 40, 70 and p = 50: forward starts at 70 (d = 20), backward at 40 (d = 10).
        k = (k + n - 1) % n;
    }
    for (size_t step = 0; step < n; ++step) {
        const double d = forward ? mod(line.cumulative[k] - p, l) : mod(p - line.cumulative[k], l);
        // Only half the ring is searched; past it, or without a stop cell, the result is l / 2.
        if (d > l / 2) break;
        const Cell cell = cell_of(line.points[k][0], line.points[k][1]);
        if (!skip.contains(cell) && stop.contains(cell)) return d;
        k = forward ? (k + 1) % n : (k + n - 1) % n;
    }
    return l / 2;
}

RoadSelection select_segments(const RoadLine& line, std::span<const std::pair<double, double>> ranges) {
    RoadSelection sel;
    const double l = line.length();
    const size_t n = line.points.size();
    for (size_t i = 0; i < n; ++i) {
        const double a = line.cumulative[i], b = line.cumulative[i + 1];
        const double mid = (a + b) / 2, half = (b - a) / 2;
        for (const auto& [start, end] : ranges) {
            // u and l - u are the two ways round the ring. E.g. l = 100, segment 90..100 and range
            // (0, 10): dist = min(90, 10) = 10 <= 5 + 5, so the segment is chosen.
            const double u = mod(mid - (start + end) / 2, l);
            const double other = l - u;
            const double dist = std::isnan(other) ? u : std::min(u, other);
            if (std::abs(end - start) / 2 + half >= dist) {
                // break keeps each segment once, and chosen stays in segment order.
                sel.chosen.push_back(static_cast<uint32_t>(i));
                break;
            }
        }
    }
    // first indexes chosen, not the points; each box covers both ends of its segments, leaving out
    // NaN coordinates.
    for (size_t first = 0; first < sel.chosen.size(); first += 16) {
        SegmentChunk c{static_cast<uint32_t>(first), static_cast<uint32_t>(std::min<size_t>(16, sel.chosen.size() - first)),
                       kMax, kMax, -kMax, -kMax};
        for (size_t j = first; j < first + c.count; ++j) {
            const uint32_t i = sel.chosen[j];
            for (const auto& p : {line.points[i], line.points[(i + 1) % n]}) {
                if (!std::isnan(p[0])) {
                    c.min_x = std::min(c.min_x, p[0]);
                    c.max_x = std::max(c.max_x, p[0]);
                }
                if (!std::isnan(p[1])) {
                    c.min_z = std::min(c.min_z, p[1]);
                    c.max_z = std::max(c.max_z, p[1]);
                }
            }
        }
        sel.chunks.push_back(c);
    }
    return sel;
}

std::optional<double> distance_to_segments(const RoadLine& line, const RoadSelection& sel,
                                           const std::array<double, 2>& p, double limit) {
    double best = kMax;
    const size_t n = line.points.size();
    for (const auto& c : sel.chunks) {
        // Distance from p to the chunk's box, 0 when p is inside it; no segment in the chunk can
        // be closer than this.
        const double box = std::hypot(std::max({c.min_x - p[0], p[0] - c.max_x, 0.0}),
                                      std::max({c.min_z - p[1], p[1] - c.max_z, 0.0}));
        if (box > std::min(limit, best)) continue;
        for (uint32_t j = c.first; j < c.first + c.count; ++j) {
            const uint32_t i = sel.chosen[j];
            best = std::min(best, segment_distance(line.points[i], line.points[(i + 1) % n], p));
        }
    }
    // Returns none when no chosen segment lies within limit, which includes an empty selection.
    if (best <= limit) return best;
    return std::nullopt;
}

}  // namespace qv::road
