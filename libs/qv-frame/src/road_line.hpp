// The road line: a closed polyline in the ground plane along the track's road, built once per
// race from the points sampled along the game's track sections, and the geometric operations the
// road extension of the visibility edits uses. Positions are distances along the line from its
// first point, taken modulo its length.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

namespace qv::road {

inline constexpr double kWorldHalf = 1048576.0;
inline constexpr double kCellSpan = 8192.0;

// (row, column), ordered by row then column.
using Cell = std::pair<uint16_t, uint16_t>;
// The cell of a ground point: floor((v + 1048576) / 8192), clamped to 0..255.
Cell cell_of(double x, double z);

struct RoadLine {
    std::vector<std::array<double, 2>> points;  // (x, z), at least 3
    std::vector<double> cumulative;             // points + 1 values; the last is the length
    double length() const { return cumulative.back(); }
};

struct SegmentChunk {
    uint32_t first = 0;
    uint32_t count = 0;
    double min_x = 0, min_z = 0, max_x = 0, max_z = 0;
};

struct RoadSelection {
    std::vector<uint32_t> chosen;
    std::vector<SegmentChunk> chunks;  // one per 16 chosen segments
};

// Nothing for fewer than 3 points, or when the closed line's length is zero or not finite.
std::optional<RoadLine> from_points(std::span<const std::array<float, 2>> points);
// The position modulo the line's length, in [0, L).
double wrap(const RoadLine& line, double position);
// Positions of the points inside the rectangle (min x, min z, max x, max z; upper edges
// outside), or of the line's point nearest its centre when that lies within the limit.
std::vector<double> points_in_rect(const RoadLine& line, const std::array<double, 4>& rect, double limit);
// Distance along the line to the first road point whose cell is not in skip but in stop; at most
// half the line's length.
double distance_to_unlisted(const RoadLine& line, double position, bool forward, const std::set<Cell>& skip,
                            const std::set<Cell>& stop);
RoadSelection select_segments(const RoadLine& line, std::span<const std::pair<double, double>> ranges);
std::optional<double> distance_to_segments(const RoadLine& line, const RoadSelection& selection,
                                           const std::array<double, 2>& point, double limit);

}  // namespace qv::road
