/*
 * Tests for building the camera collision data (the cell grid's size, margins, per-cell entries,
 * size cap and entry budget; which statics and material kinds count as solid; which index ranges
 * yield triangles; car boxes) and for the queries run on that grid: the one-sided sweep, the stamp
 * that stops a triangle being tested twice, view clipping and clearance. The grid tests feed
 * grid_cells hand-made world triangles and check its fields directly. The query tests build a grid
 * from a fixture scene with build_grid and run the queries on it.
 */
#include "collision.hpp"

#include <gtest/gtest.h>

#include "camera_fixture.hpp"
#include "camera_query.hpp"

namespace qv::camera {
namespace {

using fixture::add_quad;

TEST(CameraGrid, EmptySceneHasOneCell) {
    const auto g = grid_cells({});
    EXPECT_EQ(g.centre, (std::array<double, 3>{0, 0, 0}));
    EXPECT_EQ(g.columns, 1u);
    EXPECT_EQ(g.rows, 1u);
    // The one-unit margin on each side puts the origin at -1 even with no triangles, and
    // cell_starts holds one start per cell plus a final end.
    EXPECT_EQ(g.origin_x, -1.0);
    EXPECT_EQ(g.origin_z, -1.0);
    EXPECT_TRUE(g.triangles.empty());
    EXPECT_EQ(g.cell_starts, (std::vector<uint32_t>{0, 0}));
}

TEST(CameraGrid, TrianglesEnterEveryCellTheyTouch) {
    // x from 0 to 2047: centre 1024, origin -1025, three columns; the second triangle's bound
    // ends exactly on the border of columns 0 and 1 (1023 - 1024 + 1025 = 1024) and so enters
    // column 1 as well.
    std::vector<WorldTriangle> tris{{{{{0, 0, 0}, {2047, 0, 0}, {0, 0, 10}}}, 0},
                                    {{{{0, 0, 0}, {1023, 0, 0}, {0, 0, 10}}}, 1}};
    const auto g = grid_cells(tris);
    EXPECT_EQ(g.centre[0], 1024.0);
    EXPECT_EQ(g.origin_x, -1025.0);
    EXPECT_EQ(g.columns, 3u);  // ceil((2047 + 2) / 1024)
    EXPECT_EQ(g.rows, 1u);
    // cell_starts are prefix offsets, so cell k's entries are cell_entries[cell_starts[k] ..
    // cell_starts[k+1]). Triangle 0's bound ends at 2047 - 1024 + 1025 = 2048, which is column 2's
    // start, so it enters all three columns and triangle 1 enters only columns 0 and 1.
    EXPECT_EQ(g.cell_starts, (std::vector<uint32_t>{0, 2, 4, 5}));
    EXPECT_EQ(g.cell_entries, (std::vector<uint32_t>{0, 1, 0, 1, 0}));
    // The grid keeps one mark per triangle.
    EXPECT_EQ(g.marks.size(), 2u);
}

TEST(CameraGrid, OneFarStaticCannotGrowTheGridWithoutBound) {
    std::vector<WorldTriangle> tris{{{{{0, 0, 0}, {10, 0, 0}, {0, 0, 10}}}, 0},
                                    {{{{1e12, 0, 1e12}, {1e12 + 10, 0, 1e12}, {1e12, 0, 1e12 + 10}}}, 1}};
    const auto g = grid_cells(tris);
    // The far static would stretch the grid about 1e12 / 1024 cells on each axis, but the side is
    // clamped to kMaxGridSide.
    EXPECT_EQ(g.columns, kMaxGridSide);
    EXPECT_EQ(g.rows, kMaxGridSide);
    EXPECT_EQ(g.cell_starts.size(), uint64_t{kMaxGridSide} * kMaxGridSide + 1);
    // The clamp limits the grid's size but not which triangles are entered: each of the two small
    // triangles still has its one entry.
    EXPECT_EQ(g.cell_entries.size(), 2u);
    EXPECT_EQ(g.left_out, 0u);
}

TEST(CameraGrid, HugeTrianglesCannotFillMemory) {
    // Each triangle covers all 20 x 20 cells; with room for 1000 entries two are entered and the
    // rest are counted as left out, however many there are.
    std::vector<WorldTriangle> tris(40, {{{{0, 0, 0}, {20000, 0, 0}, {0, 0, 20000}}}, 0});
    // The corners run from 0 to 20000, so the centre is 10000, the origin is -10001 and the side
    // is ceil(20002 / 1024) = 20 cells. Each triangle needs 400 entries, and a third would reach
    // 1200, which is past the budget of 1000.
    const auto g = grid_cells(tris, 1000);
    EXPECT_EQ(uint64_t{g.columns} * g.rows, 400u);
    EXPECT_EQ(g.left_out, 38u);
    EXPECT_EQ(g.cell_entries.size(), 800u);
}

TEST(CameraGrid, SolidChoiceFollowsTheSwitch) {
    struct Case {
        const char* value;
        float radius;
        bool keyed;
    };
    // An unset value keeps the defaults. " all " is trimmed, and it both drops the radius to 0 and
    // counts keyed materials. "ALL" fails because the match is case-sensitive, and "x" is not
    // recognised.
    for (const auto& c : {Case{nullptr, 120, false}, Case{"keyed", 120, true}, Case{" all ", 0, true},
                          Case{"ALL", 120, false}, Case{"x", 120, false}}) {
        const auto s = solid_choice(c.value);
        EXPECT_EQ(s.radius, c.radius) << (c.value ? c.value : "unset");
        EXPECT_EQ(s.keyed, c.keyed) << (c.value ? c.value : "unset");
    }
}

TEST(CameraGrid, StaticsBelowTheRadiusAreNotSolid) {
    scene::ExtractedScene s;
    // A radius of exactly 120 is kept and 119.9 is dropped, so both kept triangles, one per half
    // of the quad, come from static 0.
    add_quad(s, {0, 0, 0}, {0, 0, 100}, {100, 0, 100}, {100, 0, 0}, 120.0f);
    add_quad(s, {0, 0, 0}, {0, 0, 100}, {100, 0, 100}, {100, 0, 0}, 119.9f);
    const auto tris = solid_triangles(s.scene, s.static_metas, 120.0f, false);
    ASSERT_EQ(tris.size(), 2u);
    EXPECT_EQ(tris[0].static_index, 0u);
    EXPECT_EQ(tris[1].static_index, 0u);
    // Blended, sky and decal materials never stop the camera; colour-keyed ones only when asked.
    s.scene.materials[0].kind = scene::ChromaKey{};
    EXPECT_TRUE(solid_triangles(s.scene, s.static_metas, 120.0f, false).empty());
    EXPECT_EQ(solid_triangles(s.scene, s.static_metas, 120.0f, true).size(), 2u);
    s.scene.materials[0].kind = scene::Blend{};
    // Neither a zero radius nor the keyed switch makes a blended material solid.
    EXPECT_TRUE(solid_triangles(s.scene, s.static_metas, 0.0f, true).empty());
    s.scene.materials[0].kind = scene::Opaque{};
    s.scene.materials[0].layer = scene::Layer::Sky;
    EXPECT_TRUE(solid_triangles(s.scene, s.static_metas, 0.0f, true).empty());
}

TEST(CameraGrid, ARangeHoldsOnlyWholeTriangles) {
    scene::ExtractedScene s;
    add_quad(s, {0, 0, 0}, {0, 0, 100}, {100, 0, 100}, {100, 0, 0});
    auto& mesh = s.scene.meshes[0];
    mesh.indices = {0, 1, 2, 0, 2, 3};
    // Two ranges: the first ends one index into the second's triangle; it holds one triangle.
    mesh.ranges = {{0, 4, 0}, {3, 6, 0}};
    // Each range yields only the triangles that fit whole between its first and end indices, so
    // each of the two ranges gives one triangle.
    EXPECT_EQ(solid_triangles(s.scene, s.static_metas, 0.0f, false).size(), 2u);
    mesh.indices = {0, 1, 2};
    mesh.ranges = {{0, 4, 0}};
    // The end 4 runs past the three indices, yet the one whole triangle inside them is still kept.
    EXPECT_EQ(solid_triangles(s.scene, s.static_metas, 0.0f, false).size(), 1u);
    mesh.ranges = {{5, 2, 0}, {0, 3, 7}};  // end before first; material out of range
    EXPECT_TRUE(solid_triangles(s.scene, s.static_metas, 0.0f, false).empty());
}

TEST(CameraGrid, CarBoxesSpanTheirModelsParts) {
    scene::ExtractedScene s;
    add_quad(s, {-80, 0, -190}, {-80, 96, -190}, {80, 96, 0}, {80, 0, 0});
    add_quad(s, {0, 0, 0}, {0, 0, 190}, {1, 1, 190}, {0, 1, 0});
    s.scene.meshes.push_back({});  // no vertices: no box
    // Each part pairs a model with a mesh. Model 9's mesh has no vertices and model 11's mesh
    // index 99 does not exist, so only model 7 gets a box.
    const std::vector<scene::ScenePartMesh> parts{{7, 0}, {7, 1}, {9, 2}, {11, 99}};
    const auto boxes = car_boxes(s.scene, parts);
    ASSERT_EQ(boxes.size(), 1u);
    // Model 7's box is the union of its two meshes: the first gives x from -80 to 80, y from 0 to
    // 96 and z from -190; the second adds z up to 190.
    EXPECT_EQ(car_box_list(boxes), "[(7, [-80, 0, -190], [80, 96, 190])]");
}

TEST(CameraQuery, SweepIsOneSidedAndFindsTheNearestWall) {
    auto s = fixture::corridor(-500.0f);
    fixture::add_quad(s, {-300, 0, -700}, {300, 0, -700}, {300, 600, -700}, {-300, 600, -700});
    auto g = build_grid(s.scene, s.static_metas, 120.0f, false);
    QueryCounters c;
    // The segment runs from z 0 to -1000 and meets the face at z -500 first, at 500 units,
    // although the added quad at z -700 also lies on its path.
    auto h = sweep(g, {0, 150, 0}, {0, 150, -1000}, c);
    ASSERT_EQ(h.hit, 1u);
    EXPECT_DOUBLE_EQ(h.distance, 500.0);
    EXPECT_EQ(h.static_index, 4u);
    EXPECT_GT(c.visited, 0u);
    // From behind both walls the segment passes through their backs.
    EXPECT_EQ(sweep(g, {0, 150, -900}, {0, 150, 0}, c).hit, 0u);
    // Starting exactly on a front face: distance 0.
    h = sweep(g, {0, 150, -500}, {0, 150, -600}, c);
    EXPECT_EQ(h.hit, 1u);
    EXPECT_EQ(h.distance, 0.0);
    // A zero-length segment tests nothing.
    const auto visited = c.visited;
    EXPECT_EQ(sweep(g, {0, 150, 0}, {0, 150, 0}, c).hit, 0u);
    // The counter does not move, so a zero-length segment visits no cell.
    EXPECT_EQ(c.visited, visited);
}

TEST(CameraQuery, StampWrapClearsTheMarks) {
    auto s = fixture::corridor(-500.0f);
    auto g = build_grid(s.scene, s.static_metas, 120.0f, false);
    g.stamp = 0xFFFFFFFEu;
    std::fill(g.marks.begin(), g.marks.end(), 1u);  // would look tested once the stamp wraps to 1
    QueryCounters c;
    // Each sweep advances the stamp by one.
    EXPECT_EQ(sweep(g, {0, 150, 0}, {0, 150, -1000}, c).hit, 1u);
    EXPECT_EQ(g.stamp, 0xFFFFFFFFu);
    // Here the stamp passes 0xFFFFFFFF and ends at 1 with the marks cleared, so the all-1 marks no
    // longer hide the wall.
    EXPECT_EQ(sweep(g, {0, 150, 0}, {0, 150, -1000}, c).hit, 1u);
    EXPECT_EQ(g.stamp, 1u);
}

TEST(CameraQuery, ClipKeepsThePartInFrontAndDropsEdgeOn) {
    const Slopes s{-1, 1, -1, 1};
    // The corner at z -50 lies behind the eye and is cut off, so the kept depths start at 0 or
    // more and end at the far corners' 100.
    auto c = clip_to_view({Vec3{0, 0, -50}, Vec3{10, 0, 100}, Vec3{-10, 5, 100}}, s);
    ASSERT_TRUE(c.hit);
    EXPECT_GE(c.min_depth, 0.0);
    EXPECT_DOUBLE_EQ(c.max_depth, 100.0);
    // The corners' x/z ratios are 5, 3 and about 2.33, all beyond the slope of 1, so nothing is
    // kept.
    EXPECT_FALSE(clip_to_view({Vec3{50, 0, 10}, Vec3{60, 0, 20}, Vec3{70, 5, 30}}, s).hit);
}

TEST(CameraQuery, ClearanceTellsTheSide) {
    auto s = fixture::corridor(-500.0f);
    auto g = build_grid(s.scene, s.static_metas, 120.0f, false);
    // Both points are 250.75 from the face at z -500. Side 1 is the point in front of the face at
    // z -249.25, and side 0 is the point behind it at z -750.75.
    auto c = clearance(g, {0, 300, -249.25}, 1000.0);
    EXPECT_EQ(c.side, 1);
    EXPECT_DOUBLE_EQ(c.distance, 250.75);
    c = clearance(g, {0, 300, -750.75}, 1000.0);
    EXPECT_EQ(c.side, 0);
    EXPECT_DOUBLE_EQ(c.distance, 250.75);
    c = clearance(g, {0, 0, -100}, 1000.0);  // on the floor
    EXPECT_EQ(c.side, 1);
    EXPECT_EQ(c.distance, 0.0);
    // Side 2 means nothing solid lies within the given 1000 units.
    EXPECT_EQ(clearance(g, {0, 150, 1e6}, 1000.0).side, 2);
}

}  // namespace
}  // namespace qv::camera
