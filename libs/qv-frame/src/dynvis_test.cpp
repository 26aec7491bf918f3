/*
 * Tests the dynamic-object visibility code: support lookup in a grid of ground triangles, per-view
 * fades over drawn and undrawn statics, the player and GPU-test cases, backing results matched by
 * stamp, cached support, statistics with probe log lines, and parsing of the probe frame text.
 * flat and grid_of build small support grids. forward_view builds a 640 by 480 view, so that an
 * object at z 2000 counts as on screen and one at z -50000 does not. DynVisState carries fades,
 * rings and caches from call to call, so each test makes its classify and apply calls in a fixed
 * order.
 */
#include "dynvis.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "projection.hpp"

namespace qv::dynvis {
namespace {

// A flat triangle under (0, 0) at height h covering the cell [0, 1024) x [0, 1024).
SupportTriangle flat(double h, uint32_t s) {
    // s is stored as the triangle's static_index, which support_candidates reports in its list of
    // statics.
    return SupportTriangle{{{{-10, h, -10}, {2000, h, -10}, {-10, h, 2000}}}, s};
}

SupportGrid grid_of(std::vector<SupportTriangle> triangles) {
    SupportGrid g;
    g.triangles = std::move(triangles);
    // Every triangle goes into cell {0, 0} only, so a query that falls in any other cell finds
    // nothing.
    for (uint32_t i = 0; i < g.triangles.size(); ++i) g.cells[{0, 0}].push_back(i);
    return g;
}

TEST(DynVis, SupportHeights) {
    struct Case {
        double h;
        bool found;
    };
    // The query point has height 200, so a surface counts from 200 - 4000 = -3800 up to 500 (300
    // above it); -3801 and 501 each fall one unit outside.
    for (const Case c : {Case{200 - 4000, true}, Case{200 - 4001, false}, Case{500, true}, Case{501, false}}) {
        const auto r = support_candidates(grid_of({flat(c.h, 3)}), {100, 200, 100});
        EXPECT_EQ(r.has_value(), c.found) << c.h;
    }
    // Of the four surfaces, the highest one in range (260) wins, and the statics of the lower ones
    // (1 and 2) do not appear in the result.
    const auto r = support_candidates(grid_of({flat(100, 1), flat(150, 2), flat(260, 3), flat(250, 3)}), {100, 200, 100});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->second, 260.0);
    EXPECT_EQ(r->first, std::vector<uint32_t>{3});
    // x = -100 lies in column floor(-100 / 1024) = -1, not in column 0.
    EXPECT_FALSE(support_candidates(grid_of({flat(0, 1)}), {-100, 0, 100}));  // another cell
    // A NaN coordinate gives no support at all.
    EXPECT_FALSE(support_candidates(grid_of({flat(0, 1)}), {std::nan(""), 0, 100}));
}

native::View forward_view() {
    frame::GameProjection p;
    p.center_x = 319;
    p.center_y = 240;
    p.view_width = 640;
    p.view_height = 480;
    // Angles {0, 1024, 0} with 2048 game units per turn give a yaw of half a turn; the camera
    // stands at {0, 0, 128}.
    const auto c = frame::view_from_game_camera({{0, 1024, 0}, {0, 0, 128}}, p, 60000);
    native::View v;
    v.eye = c.eye;
    v.projection = c.projection;
    v.rotation = c.rotation;
    v.viewport = frame::viewport(p, false, 0);
    return v;
}

TEST(DynVis, FarObjectsOnUndrawnGroundFadeOut) {
    for (const double z : {9000.0, 8000.0}) {
        DynVisState state;
        state.grid = grid_of({});
        state.grid->cells.clear();
        // The triangle spans z - 500 to z + 1000 at height 0, so it lies below the object at
        // height 10.
        SupportTriangle t{{{{-5000, 0, z - 500}, {5000, 0, z - 500}, {0, 0, z + 1000}}}, 0};
        state.grid->triangles = {t};
        // floor(9000 / 1024) = 8 and floor(8000 / 1024) = 7, the cell that holds the object's
        // position.
        state.grid->cells[{0, static_cast<int32_t>(std::floor(z / 1024))}] = {0};
        DynVisInput in;
        in.view = forward_view();
        in.static_fades = {0};
        const std::vector<DynObject> objects{DynObject{std::nullopt, {0, 10, z}, 0, 7, 0}};
        std::vector<uint8_t> fades;
        // Six views in a row show that each fade holds steady while nothing changes.
        for (int v = 0; v < 6; ++v) {
            in.time = v;
            fades.push_back(classify_dynamic_objects(state, in, objects).fades[0]);
        }
        // 9000 lies past 8192 + 128 = 8320, so only the far object fades out over undrawn ground;
        // the one at 8000 stays drawn.
        if (z > 8192 + 128) {
            // The first view takes the target 0 at once (no earlier fade to continue from).
            EXPECT_EQ(fades, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0}));
        } else {
            EXPECT_EQ(fades, (std::vector<uint8_t>{255, 255, 255, 255, 255, 255}));
        }
        // Drawn ground: the object fades in over eight views from 0.
        in.static_fades = {255};
        in.time = 6;
        const auto f = classify_dynamic_objects(state, in, objects).fades[0];
        // With the ground drawn, the far object rises from 0 by one eighth of the range in a
        // single view, 256 / 8 = 32.
        EXPECT_EQ(f, z > 8192 + 128 ? 32 : 255) << z;
    }
}

TEST(DynVis, PlayerTestsAndResults) {
    DynVisState state;
    state.grid = SupportGrid{};
    DynVisInput in;
    in.view = forward_view();
    in.player = 5;
    in.test = 1;
    // Stamp 4 is view counter 1 times 4 plus slot 0.
    in.stamp = 4;
    const std::vector<DynObject> objects{DynObject{std::pair{0.0, 200.0}, {0, 0, -50000}, 1, 5, 0},
                                         DynObject{std::pair{0.0, 50.0}, {0, 0, 2000}, 1, 6, 1}};
    const auto r = classify_dynamic_objects(state, in, objects);
    EXPECT_EQ(r.fades[0], 255);  // the player: drawn, even behind the camera
    ASSERT_EQ(r.tops.size(), 2u);
    EXPECT_EQ(r.tops[0], (std::pair<double, int32_t>{0.0, -1}));  // off screen: not tested
    // The object at z 2000 is on screen, so it is tested, unlike the one at z -50000.
    EXPECT_EQ(r.tops[1], (std::pair<double, int32_t>{30.0, 0}));
    // The counts for test 0 of slot 0 at stamp 4 land in the cache entry of object id 6.
    apply_backing_result(state, 0, 4, {{0, native::BackingCounts{9, {1, 0}, {2, 0}, 1}}});
    ASSERT_TRUE(state.slots[0].cache.at(6).counts);
    EXPECT_EQ(state.slots[0].cache.at(6).counts->second.area, 9u);
    // Seventeen more tested views push the result's record out of the ring.
    for (uint64_t v = 2; v <= 18; ++v) {
        in.stamp = v * 4;
        classify_dynamic_objects(state, in, objects);
    }
    EXPECT_EQ(state.slots[0].ring.size(), 16u);
    // A result for a stamp that has left the ring is ignored: the area stays 9 and does not become
    // 77.
    apply_backing_result(state, 0, 8, {{0, native::BackingCounts{77, {}, {}, 1}}});
    EXPECT_EQ(state.slots[0].cache.at(6).counts->second.area, 9u);
    apply_backing_result(state, 3, 72, {});  // slot 3: nothing
    in.test = 0;
    EXPECT_TRUE(classify_dynamic_objects(state, in, objects).tops.empty());
}

TEST(DynVis, SupportIsKeptUntilTheObjectMovesMoreThan64Units) {
    DynVisState state;
    state.grid = grid_of({flat(0, 1)});
    DynVisInput in;
    in.view = forward_view();
    in.static_fades = {0, 255};
    std::vector<DynObject> objects{DynObject{std::nullopt, {100, 10, 100}, 1, 9, 0}};
    classify_dynamic_objects(state, in, objects);
    EXPECT_EQ(state.slots[0].cache.at(9).support_statics, std::vector<uint32_t>{1});
    state.grid->triangles[0].static_index = 0;  // what a recomputation would find
    objects[0].position = {160, 10, 100};
    // The object has moved 60 units from where its support was found, which is within 64, so the
    // cached statics {1} stay.
    classify_dynamic_objects(state, in, objects);
    EXPECT_EQ(state.slots[0].cache.at(9).support_statics, std::vector<uint32_t>{1});
    // 65 units from the position at the lookup (100), so support is looked up again, although the
    // last step was only 5 units.
    objects[0].position = {165, 10, 100};
    classify_dynamic_objects(state, in, objects);
    EXPECT_EQ(state.slots[0].cache.at(9).support_statics, std::vector<uint32_t>{0});
}

TEST(DynVis, StatisticsAndProbeLines) {
    DynVisState state;
    state.grid = SupportGrid{};
    state.grid->triangles = {{{{{-2000, 0, 1100}, {2000, 0, 1100}, {0, 0, 2040}}}, 0},
                             {{{{-2000, 0, 9300}, {2000, 0, 9300}, {0, 0, 10200}}}, 1}};
    // The car at z 2000 is in cell floor(2000 / 1024) = 1 and the far object at z 9500 is in cell
    // 9.
    state.grid->cells[{0, 1}] = {0};
    state.grid->cells[{0, 9}] = {1};
    DynVisInput in;
    in.view = forward_view();
    // Ground under the car is drawn (static 0) and ground under the far object is not (static 1).
    in.static_fades = {255, 0};
    in.test = 1;
    in.stamp = 4;
    in.game_frame = 6;
    const std::vector<DynObject> objects{DynObject{std::pair{0.0, 50.0}, {0, 50, 2000}, 10, 1, 0},
                                         DynObject{std::nullopt, {0, 0, -50000}, 1, 2, 3},
                                         DynObject{std::pair{0.0, 40.0}, {100, 40, 9500}, 10, 3, 4}};
    sink::MemorySink log;
    const DynVisProbe probe{7, &log};
    // The probe asks for frame 7 while this view is game frame 6.
    auto r = classify_dynamic_objects(state, in, objects, false, probe);
    EXPECT_TRUE(log.lines.empty());  // not the probed frame
    EXPECT_EQ(r.stats.objects, 3u);
    EXPECT_EQ(r.stats.without_top, 1u);
    EXPECT_EQ(r.stats.without_top_by_kind, (std::array<uint64_t, 4>{0, 0, 0, 1}));
    ASSERT_EQ(r.stats.heights.size(), 2u);
    // Each entry pairs an object's kind with the top of its height range; the object without
    // heights is left out.
    EXPECT_EQ(r.stats.heights[0], (std::pair<uint8_t, double>{0, 50.0}));
    EXPECT_EQ(r.stats.heights[1], (std::pair<uint8_t, double>{4, 40.0}));
    EXPECT_EQ(r.stats.on_screen, 2u);
    EXPECT_EQ(r.stats.not_fully_drawn, 1u);  // the far object on undrawn ground
    EXPECT_EQ(r.stats.not_fully_drawn_by_kind, (std::array<uint64_t, 4>{0, 0, 0, 1}));
    EXPECT_EQ(r.stats.not_fully_drawn_near + r.stats.not_fully_drawn_cars + r.stats.not_fully_drawn_player, 0u);

    // The GPU says: sky behind the car's base, the far object backed.
    apply_backing_result(state, 0, 4,
                         {{0, native::BackingCounts{100, {40, 0}, {20, 0}, 1}},
                          {1, native::BackingCounts{100, {40, 0}, {4, 0}, 1}}});
    in.time = 1;
    in.stamp = 8;
    in.game_frame = 7;
    r = classify_dynamic_objects(state, in, objects, false, probe);
    // Sky 20 of 40 visible pixels marks the car as floating; sky 4 of 40 does not mark the far
    // object.
    ASSERT_EQ(r.stats.floating.size(), 1u);
    EXPECT_EQ(r.stats.floating[0].id, 1u);
    EXPECT_EQ(r.stats.floating[0].sky, 20u);
    EXPECT_EQ(r.stats.floating[0].visible, 40u);
    EXPECT_EQ(r.stats.floating[0].supported, 1);
    EXPECT_EQ(r.stats.floating_by_kind, (std::array<uint64_t, 4>{1, 0, 0, 0}));
    EXPECT_EQ(r.stats.floating_cars, 1u);
    EXPECT_EQ(r.stats.floating_cars_unsupported, 0u);
    EXPECT_EQ(r.stats.hidden_backed, 1u);
    EXPECT_EQ(r.stats.floating_not_drawn, 0u);
    // Game frame 7 matches the probe, so each of the three objects writes one line.
    ASSERT_EQ(log.lines.size(), 3u);
    EXPECT_TRUE(log.lines[0].second.starts_with("native dyn probe frame 7 slot 0: Car 1 pos [0, 50, 2000] radius 10 "
                                                "heights Some((0, 50)) on screen true dist "))
        << log.lines[0].second;
    EXPECT_TRUE(log.lines[0].second.ends_with(" player false support Drawn top Some(0) fade 1.00 counts Some((4, "
                                              "BackingCounts { area: 100, visible: [40, 0], sky: [20, 0], tested: 1 "
                                              "}))"))
        << log.lines[0].second;
    EXPECT_NE(log.lines[1].second.find("Smoke 2 pos [0, 0, -50000] radius 1 heights None on screen false"),
              std::string::npos);
    EXPECT_TRUE(log.lines[1].second.ends_with("support None top None fade 0.00 counts None")) << log.lines[1].second;
    EXPECT_NE(log.lines[2].second.find("Other 3 "), std::string::npos);

    // Quiet views count nothing and print nothing.
    in.quiet = 1;
    in.time = 2;
    r = classify_dynamic_objects(state, in, objects, false, probe);
    // A quiet view leaves every counter at zero.
    EXPECT_EQ(r.stats.objects, 0u);
    EXPECT_EQ(log.lines.size(), 3u);
}

TEST(DynVis, ProbeFrameText) {
    // A leading '+' is allowed; an empty string, a lone sign, a minus sign and trailing characters
    // all fail.
    EXPECT_EQ(parse_probe_frame("120"), 120u);
    EXPECT_EQ(parse_probe_frame("+7"), 7u);
    EXPECT_EQ(parse_probe_frame(""), std::nullopt);
    EXPECT_EQ(parse_probe_frame("+"), std::nullopt);
    EXPECT_EQ(parse_probe_frame("-3"), std::nullopt);
    EXPECT_EQ(parse_probe_frame("12x"), std::nullopt);
}

}  // namespace
}  // namespace qv::dynvis
