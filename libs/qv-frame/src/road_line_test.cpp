/*
 * Tests the road line on a closed square of side 250: refusing bad lines, wrapping positions,
 * cells, rectangle queries, the search for listed cells and circular segment selection. Every
 * expected number below is traced from the square's corners, which sit at positions 0, 250, 500
 * and 750 of a line of length 1000.
 */
#include "road_line.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qv::road {
namespace {

// A square of side 250 (length 1000) with corners at (0,0), (250,0), (250,250), (0,250).
RoadLine square() {
    const std::vector<std::array<float, 2>> pts{{0, 0}, {250, 0}, {250, 250}, {0, 250}};
    // The four distinct finite corners give a line of length 1000, so the optional holds a value
    // here.
    return *from_points(pts);
}

TEST(RoadLine, BuildRefusesShortOrDegenerateLines) {
    const std::vector<std::array<float, 2>> two{{0, 0}, {1, 1}};
    EXPECT_FALSE(from_points(two).has_value());
    EXPECT_FALSE(from_points({}).has_value());
    const std::vector<std::array<float, 2>> same{{5, 5}, {5, 5}, {5, 5}};
    EXPECT_FALSE(from_points(same).has_value());
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<std::array<float, 2>> endless{{0, 0}, {inf, 0}, {0, 1}};
    EXPECT_FALSE(from_points(endless).has_value());
    const std::vector<std::array<float, 2>> nan{{0, 0}, {std::nanf(""), 0}, {0, 1}};
    EXPECT_FALSE(from_points(nan).has_value());
    const auto l = square();
    EXPECT_EQ(l.cumulative, (std::vector<double>{0, 250, 500, 750, 1000}));
}

TEST(RoadLine, PositionsWrap) {
    const auto l = square();
    // -10 wraps to 1000 - 10, and 2500 wraps to 2500 - 2 * 1000.
    EXPECT_EQ(wrap(l, -10), 990.0);
    EXPECT_EQ(wrap(l, 2500), 500.0);
}

TEST(RoadLine, CellsAndRectangleEdges) {
    // The row comes from z and the column from x; -0.5 floors to cell 127, and 1e9 and -1e9 clamp
    // to 255 and 0.
    EXPECT_EQ(cell_of(-0.5, 0), (Cell{128, 127}));
    EXPECT_EQ(cell_of(0, 0), (Cell{128, 128}));
    EXPECT_EQ(cell_of(-1e9, 1e9), (Cell{255, 0}));
    const auto l = square();
    // Only the corner (0, 0) is inside, because (250, 0), (250, 250) and (0, 250) each touch an
    // upper edge.
    EXPECT_EQ(points_in_rect(l, {0, 0, 250, 250}, 0), (std::vector<double>{0}));  // upper edges outside
    EXPECT_EQ(points_in_rect(l, {250, 250, 300, 300}, 0), (std::vector<double>{500}));
    // No point inside: the nearest position to the centre (125, -100), when within the limit.
    EXPECT_EQ(points_in_rect(l, {100, -150, 150, -50}, 100.0), (std::vector<double>{125}));
    // The nearest road point, (125, 0), is 100 from the centre, so a limit of 99 leaves it out.
    EXPECT_TRUE(points_in_rect(l, {100, -150, 150, -50}, 99.0).empty());
}

TEST(RoadLine, DistanceToUnlistedStopsAtHalfTheLine) {
    const auto l = square();
    // All four corners fall in cell (128, 128), so with that cell in skip nothing is found and the
    // search ends at half of 1000.
    const std::set<Cell> here{cell_of(0, 0)};
    std::set<Cell> stop{cell_of(0, 0)};
    // Every point lies in one cell: in skip, so nothing is found.
    EXPECT_EQ(distance_to_unlisted(l, 100, true, here, stop), 500.0);
    EXPECT_EQ(distance_to_unlisted(l, 100, true, {}, {}), 500.0);
    // Forward from 100, the first corner is at 250, which is 150 on; backward, it is the corner at
    // 0, 100 back; from 250 backward, the corner at the position itself counts and gives 0.
    EXPECT_EQ(distance_to_unlisted(l, 100, true, {}, stop), 150.0);
    EXPECT_EQ(distance_to_unlisted(l, 100, false, {}, stop), 100.0);
    EXPECT_EQ(distance_to_unlisted(l, 250, false, {}, stop), 0.0);
}

TEST(RoadLine, SelectionIsCircular) {
    const auto l = square();
    // The range 950..1050 crosses the end of the line, so it covers the last segment (750..1000)
    // and the first (0..250).
    const std::vector<std::pair<double, double>> wrap_range{{950, 1050}};
    const auto s = select_segments(l, wrap_range);
    EXPECT_EQ(s.chosen, (std::vector<uint32_t>{0, 3}));
    ASSERT_EQ(s.chunks.size(), 1u);
    // Both segments fit in one chunk, which holds up to 16.
    EXPECT_EQ(s.chunks[0].count, 2u);
    // The point (125, -30) is 30 from segment 0, which is inside the limit of 50.
    EXPECT_EQ(distance_to_segments(l, s, {125, -30}, 50), std::optional<double>(30));
    EXPECT_FALSE(distance_to_segments(l, s, {300, 125}, 40).has_value());  // segment 1 not chosen
    const auto none = select_segments(l, {});
    EXPECT_TRUE(none.chosen.empty());
    // With nothing chosen, no distance is found however large the limit is.
    EXPECT_FALSE(distance_to_segments(l, none, {0, 0}, 1e300).has_value());
}

}  // namespace
}  // namespace qv::road
