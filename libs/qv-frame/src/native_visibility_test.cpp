/*
 * Unit tests for the native visibility functions: the static cell index, view planes and sphere
 * test, the box and list selections, leaving statics and the nearest list, backing verdicts and
 * fades, fade bytes, list-path stats and the cell-check log. Most tests build a few statics with
 * meta, index them with index_statics_by_cell, and check one selection byte per static against a
 * view from forward_view. The fade tests call merge_backing and then main_pass at a later time for
 * each result, so the slot carries verdict runs and fades from one view to the next.
 */
#include "native_visibility.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "projection.hpp"

namespace qv::native::visibility {
namespace {

using qv::visibility::cell_key;
using Raw = std::vector<std::vector<uint32_t>>;

// A view at the origin looking along +z (the game camera's yaw 1024 turns row z to +z).
View forward_view() {
    // Game centre 319,240 on a 640x480 view; the sphere checks below put the near plane at z =
    // 128.
    frame::GameProjection p;
    p.center_x = 319;
    p.center_y = 240;
    p.view_width = 640;
    p.view_height = 480;
    const auto c = frame::view_from_game_camera({{0, 1024, 0}, {0, 0, 128}}, p, 20000);
    View v;
    v.eye = c.eye;
    v.projection = c.projection;
    v.rotation = c.rotation;
    // A full-width viewport, so view_planes applies its extension at the side edges.
    v.viewport = frame::viewport(p, false, 0);
    return v;
}

// Only the centre, cell, radius and grounded flag are set; radius defaults to 10 and statics are
// not grounded.
scene::StaticMeta meta(double x, double y, double z, uint16_t row, uint16_t col, float radius = 10, uint8_t g = 0) {
    scene::StaticMeta m;
    m.center = {x, y, z};
    m.cell_row = row;
    m.cell_col = col;
    m.radius = radius;
    m.grounded = g;
    return m;
}

TEST(StaticVisibility, IndexAndCellSpheres) {
    // Statics 0 and 1 share cell (1,2) and only static 1 is grounded; static 2 sits alone in
    // (3,3).
    const std::vector<scene::StaticMeta> metas{meta(0, 0, 0, 1, 2, 1), meta(10, 0, 0, 1, 2, 1, 1), meta(5, 5, 5, 3, 3)};
    const auto index = index_statics_by_cell(metas);
    EXPECT_EQ(index.statics_by_cell.at(cell_key(1, 2)), (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(index.grounded, std::vector<uint32_t>{1});
    const auto& s = index.cell_spheres.at(cell_key(1, 2));
    // The sphere bounds the members' boxes: x runs from -1 to 11, so the centre is 5 and the
    // half-extents are 6, 1 and 1, giving radius sqrt(36 + 1 + 1).
    EXPECT_EQ(s.center, (std::array<double, 3>{5, 0, 0}));
    EXPECT_FLOAT_EQ(s.radius, static_cast<float>(std::sqrt(36.0 + 1 + 1)));
}

TEST(StaticVisibility, PlanesAndSpheres) {
    View v = forward_view();
    const auto planes = view_planes(v, 160);
    // Full-width viewport: the side planes sit at -160 and 800 game pixels.
    const double sx = 256, ol = -160 - 319.0;
    // The left plane's x component normalises (256, edge - 319), with the edge at -160 - 319 =
    // -479.
    EXPECT_DOUBLE_EQ(planes.planes[0][0], sx / std::sqrt(sx * sx + ol * ol));
    v.viewport[0] = 10;  // narrower than the screen: the extension plays no part
    // With the left edge at game pixel 10 the plane uses 10 - 319 = -309 whatever the extension;
    // this checks its z component.
    EXPECT_DOUBLE_EQ(view_planes(v, 160).planes[0][2], -(10 - 319.0) / std::sqrt(sx * sx + (10 - 319.0) * (10 - 319.0)));
    v = forward_view();
    const auto p = view_planes(v, 0);
    EXPECT_TRUE(sphere_in_view(p, {0, 0, 1000}, 1));
    // A sphere behind the eye fails even though it lies on the view axis.
    EXPECT_FALSE(sphere_in_view(p, {0, 0, -1000}, 1));
    // Touching the near plane from outside at exactly its radius passes.
    EXPECT_TRUE(sphere_in_view(p, {0, 0, 128 - 10}, 10));
    // Half a unit deeper than the radius allows is outside, and a NaN centre never passes.
    EXPECT_FALSE(sphere_in_view(p, {0, 0, 128 - 10.5}, 10));
    EXPECT_FALSE(sphere_in_view(p, {std::nan(""), 0, 1000}, 1));
}

TEST(StaticVisibility, BoxSelections) {
    const std::vector<scene::StaticMeta> metas{meta(0, 0, 1000, 1, 1), meta(0, 0, 1000, 1, 2), meta(0, 0, 1000, 5, 5)};
    const auto index = index_statics_by_cell(metas);
    ViewRequest r;
    r.box_row = 0;
    r.box_col = 0;
    r.box_rows = 3;
    r.box_cols = 3;
    // The box covers rows and columns 0 to 2, so (1,1) and (1,2) are in and (5,5) is not.
    EXPECT_EQ(statics_in_own_box(index, 3, r), (Bytes{1, 1, 0}));  // no own list: the whole box
    r.own_list = std::vector<uint32_t>{};
    // An empty own list differs from a missing one: it selects nothing.
    EXPECT_EQ(statics_in_own_box(index, 3, r), (Bytes{0, 0, 0}));  // empty own list: nothing
    r.own_list = std::vector<uint32_t>{cell_key(1, 2), cell_key(5, 5)};
    // Own-list cells are cut to the box: (5,5) is listed but outside it, leaving only static 1.
    EXPECT_EQ(statics_in_own_box(index, 3, r), (Bytes{0, 1, 0}));
    // A 6x6 box reaches (5,5), so statics 0 and 2 are picked from the listed cells.
    EXPECT_EQ(statics_in_sorted_box(index, 3, {cell_key(1, 1), cell_key(5, 5)}, 0, 0, 6, 6), (Bytes{1, 0, 1}));
    // A box at the end of the ranges does not wrap.
    EXPECT_EQ(statics_in_sorted_box(index, 3, {cell_key(1, 1)}, 0xFFFFFFFFu, 0, 0xFFFFFFFFu, 6), (Bytes{0, 0, 0}));

    // visible_cells: no own list and incomplete lists mark nothing.
    const View v = forward_view();
    ViewRequest none;
    // A default request and an empty list set mark nothing.
    EXPECT_EQ(visible_cells(index, 3, none, {}, v, 0), (Bytes{0, 0, 0}));
    // kCells entries make the set complete; a cell's entry sits at row * 256 + column.
    Raw lists(qv::visibility::kCells);
    lists[1 * 256 + 1] = {cell_key(5, 5)};  // cell (1,1) is in view and lists (5,5)
    // Only statics of the listed cells are marked: static 2 in (5,5), not those of (1,1) itself.
    EXPECT_EQ(visible_cells(index, 3, none, lists, v, 0), (Bytes{0, 0, 1}));

    // statics_in_view: the list's cells of the box, plus grounded statics in the frustum.
    std::vector<scene::StaticMeta> g = metas;
    // Two grounded statics in unlisted cell (9,9), one ahead of the eye and one behind it.
    g.push_back(meta(0, 0, 2000, 9, 9, 10, 1));
    g.push_back(meta(0, 0, -2000, 9, 9, 10, 1));
    const auto gi = index_statics_by_cell(g);
    ViewRequest lr = r;
    lr.list = std::vector<uint32_t>{cell_key(1, 1)};
    // Static 0 comes from the listed cell inside the box; static 3 joins as a grounded static in
    // the frustum, while static 4 behind the eye does not.
    EXPECT_EQ(statics_in_view(gi, g, 5, lr, v, 0, true), (Bytes{1, 0, 0, 1, 0}));
    EXPECT_EQ(statics_in_view(gi, g, 5, lr, v, 0, false), (Bytes{1, 0, 0, 0, 0}));
    // The on-screen test ignores cells and lists, marking every static whose sphere is in the
    // frustum.
    EXPECT_EQ(statics_on_screen(g, 5, v, 0), (Bytes{1, 1, 1, 1, 0}));
}

TEST(StaticVisibility, LeavingAndNearest) {
    const std::vector<scene::StaticMeta> metas{meta(0, 0, 0, 0, 0), meta(0, 0, 0, 0, 1), meta(0, 0, 0, 1, 1)};
    const auto index = index_statics_by_cell(metas);
    Raw lists(qv::visibility::kCells);
    const Bytes source{1, 1, 1};
    // Camera cell (0,0); a static counts as leaving only if a neighbour's list would drop it.
    EXPECT_EQ(leaving_statics(index, source, 3, 0, 0, lists), (Bytes{0, 0, 0}));  // no neighbour has a list
    lists[0 * 256 + 1] = {cell_key(0, 0), cell_key(0, 1)};                           // (0,1) does not list (1,1)
    // Stepping to (0,1) would lose (1,1), so static 2 is marked; statics 0 and 1 stay listed.
    EXPECT_EQ(leaving_statics(index, source, 3, 0, 0, lists), (Bytes{0, 0, 1}));
    // A static whose cell lies beyond the grid is missing from a list unless that list holds its
    // very word.
    const std::vector<scene::StaticMeta> beyond{meta(0, 0, 0, 0, 0), meta(0, 0, 0, 300, 2)};
    const auto beyond_index = index_statics_by_cell(beyond);
    // Row 300 is past the 256-row grid, so static 1 is marked as leaving while the list lacks its
    // exact word.
    EXPECT_EQ(leaving_statics(beyond_index, source, 2, 0, 0, lists), (Bytes{0, 1}));
    lists[0 * 256 + 1].push_back(300u << 16 | 2);
    EXPECT_EQ(leaving_statics(beyond_index, source, 2, 0, 0, lists), (Bytes{0, 0}));
    // Restores the list for the nearest-list checks below.
    lists[0 * 256 + 1].pop_back();

    // The camera cell's own list is nearest at radius 1.
    lists[10 * 256 + 10] = {cell_key(10, 11)};
    lists[10 * 256 + 11] = {cell_key(7, 7)};
    // The result holds the camera cell's key plus the found list, ordered by row then column;
    // (10,11)'s own list of (7,7) is not added.
    EXPECT_EQ(nearest_list(lists, 10, 10, 10.5, 10.5, std::nullopt),
              (std::vector<uint32_t>{cell_key(10, 10), cell_key(10, 11)}));
    // Equal distances: the first visited (lower row, then lower column) wins.
    Raw tie(qv::visibility::kCells);
    tie[20 * 256 + 21] = {cell_key(1, 1)};
    tie[21 * 256 + 20] = {cell_key(2, 2)};
    // (20,21) and (21,20) are equally far from 20.5,20.5; the lower row is visited first, and its
    // list, the extra (3,3) and the camera cell come out in row order.
    EXPECT_EQ(nearest_list(tie, 20, 20, 20.5, 20.5, std::vector<uint32_t>{cell_key(3, 3)}),
              (std::vector<uint32_t>{cell_key(1, 1), cell_key(3, 3), cell_key(20, 20)}));
    Raw empty(qv::visibility::kCells);
    // With no list anywhere and no extra cells, nothing is returned.
    EXPECT_FALSE(nearest_list(empty, 5, 5, 5.5, 5.5, std::nullopt));
    // An empty list set with extra cells still gives the camera cell plus the extras.
    EXPECT_EQ(nearest_list({}, 5, 5, 5.5, 5.5, std::vector<uint32_t>{cell_key(9, 9)}),
              (std::vector<uint32_t>{cell_key(5, 5), cell_key(9, 9)}));
}

// tested marks which tests ran as the cases use it: 1 the first, 2 the second, 3 both, 0 none.
BackingCounts counts(uint32_t area, uint32_t v0, uint32_t s0, uint8_t tested = 1, uint32_t v1 = 0, uint32_t s1 = 0) {
    return BackingCounts{area, {v0, v1}, {s0, s1}, tested};
}

TEST(Fades, VerdictsInF32) {
    using V = BackingVerdict;
    struct Case {
        BackingCounts c;
        uint32_t threshold;
        V verdict;
        uint8_t test;
    };
    // Ratios are sky over visible pixels. A zero area gives None; visible below half the area
    // cannot be backed (40 of 100 is Retest, 40 of 80 is Backed); 20/60 floating on the first test
    // alone asks for a retest; with threshold 32 the 20 sky pixels fall short; the second test can
    // back (1/60) or float (30/60) the static.
    const Case cases[] = {
        {counts(0, 5, 5), 2, V::None, 0},
        {counts(100, 60, 5), 2, V::Backed, 1},      // ratio 0.083
        {counts(100, 40, 4), 2, V::Retest, 0},      // ratio exactly 0.1f but visible below half the area
        {counts(80, 40, 4), 2, V::Backed, 1},       // 4/40 against 0.1f: equal, so backed at half the area
        {counts(100, 60, 20), 2, V::Retest, 0},     // floating alone, no second test
        {counts(100, 60, 20), 32, V::Retest, 0},    // below the threshold: undecided, no second test
        {counts(100, 60, 20, 3, 60, 1), 2, V::Backed, 2},
        {counts(100, 60, 20, 3, 60, 30), 2, V::Floating, 0},
        {counts(100, 0, 0, 2, 60, 30), 2, V::Floating, 0},
        {counts(100, 0, 0, 2, 10, 0), 2, V::Undecided, 0},
        {counts(100, 0, 0, 0), 2, V::Undecided, 0},
    };
    for (const Case& c : cases) {
        const auto [v, t] = fade_verdict(c.c, c.threshold);
        EXPECT_EQ(v, c.verdict) << c.c.visible[0] << "/" << c.c.sky[0] << " t" << c.threshold;
        // The test number is only meaningful for a Backed verdict.
        if (v == V::Backed) {
            EXPECT_EQ(t, c.test);
        }
    }
}

TEST(Fades, MergeKeepsTheNewest) {
    BackingSlot slot;
    slot.applied_stamp = 8;
    // A result whose stamp equals the applied stamp is dropped.
    merge_backing(slot, BackingResult{8});
    EXPECT_FALSE(slot.pending);
    merge_backing(slot, BackingResult{13});
    merge_backing(slot, BackingResult{17});
    // Stamp 12 arrives after 17 and does not replace it: pending keeps the highest stamp.
    merge_backing(slot, BackingResult{12});
    ASSERT_TRUE(slot.pending);
    EXPECT_EQ(slot.pending->stamp, 17u);
}

TEST(Fades, MainPassNeedsTwoBackedVerdictsAndFades) {
    BackingSlot slot;
    VisInput in;
    in.own = {1, 0};
    in.leaving = {0, 0};
    in.candidates = {0, 1};
    in.on_screen = {1, 1};
    in.distances = {100, 5000};
    main_pass(slot, in, 0);
    // The own static is drawn at full fade on the first pass, with no backing result needed.
    EXPECT_EQ(slot.visible, (Bytes{1, 0}));
    EXPECT_EQ(slot.fade[0], 1.0f);
    uint64_t stamp = 4;
    auto apply = [&](BackingCounts c, double time) {
        // Each result holds counts for static 1 only; stamps step by 4 so each one is newer than
        // the last.
        merge_backing(slot, BackingResult{stamp, {{1, c}}, {}, 0});
        stamp += 4;
        return main_pass(slot, in, time);
    };
    apply(counts(100, 60, 5), 1);
    EXPECT_EQ(slot.visible[1], 0);  // one Backed verdict is not enough
    // Visible 30 of area 100 is below half on both tests, so both verdicts are Undecided.
    apply(counts(100, 30, 2, 3, 30, 2), 2);  // Undecided by both tests resets the run
    apply(counts(100, 60, 5), 3);
    EXPECT_EQ(slot.visible[1], 0);
    // Second Backed verdict in a row after the reset: static 1 is accepted and counted as extra.
    const auto st = apply(counts(100, 60, 5), 4);
    EXPECT_EQ(slot.visible[1], 1);
    EXPECT_EQ(slot.accepted[1], 1);
    EXPECT_EQ(st.extra, 1u);
    EXPECT_EQ(slot.fade[1], 0.125f);  // one view of fade-in
    for (int t = 5; t < 12; ++t) main_pass(slot, in, t);
    EXPECT_EQ(slot.fade[1], 1.0f);  // eight views in all
    const auto bytes = fade_bytes(slot, in);
    EXPECT_EQ(bytes.fades, (Bytes{255, 255}));
    EXPECT_EQ(bytes.backing, (Bytes{0, 5}));  // pass 1 (backed by test 1), counted by the first test
    EXPECT_EQ(bytes.tested, 1u);
}

// A floating count of 3 is preset so the second pass treats the static as floating; only the one
// beyond 8192 units is hidden.
TEST(Fades, FarFloatingStaticsAreHidden) {
    for (const float distance : {5000.0f, 9000.0f}) {
        BackingSlot slot;
        VisInput in;
        in.own = {0};
        in.leaving = {0};
        in.candidates = {1};
        in.on_screen = {1};
        in.distances = {distance};
        main_pass(slot, in, 0);
        slot.visible[0] = 1;
        slot.fade[0] = 1;
        slot.floating[0] = 3;
        const auto st = main_pass(slot, in, 1);
        EXPECT_EQ(slot.visible[0], distance > 8192 ? 0 : 1) << distance;
        EXPECT_EQ(st.fadeouts.size(), distance > 8192 ? 1u : 0u);
        if (distance > 8192) {
            // Fade-out drops 0.25 per view, from 1 to 0.75.
            EXPECT_EQ(slot.fade[0], 0.75f);  // four views to fade out
        }
    }
}

TEST(Fades, BytesThresholdsAndSteps) {
    // 0.001 x 255 rounds to 0 but a positive fade stays at least 1; 1.5 is capped at 255.
    EXPECT_EQ(fade_byte(0.001f), 1);
    EXPECT_EQ(fade_byte(0.0f), 0);
    EXPECT_EQ(fade_byte(1.5f), 255);
    View v;
    v.projection.scale = {320, 240};
    EXPECT_EQ(pixel_threshold(v), 2u);
    v.projection.scale = {0.001f, 0.001f};
    // The threshold stays within 1..32 however small or large the projection scale.
    EXPECT_EQ(pixel_threshold(v), 1u);
    v.projection.scale = {1e20f, 1e20f};
    EXPECT_EQ(pixel_threshold(v), 32u);
    // With the switch off the threshold stays at 2 even for a huge scale.
    EXPECT_EQ(pixel_threshold(v, false), 2u);

    StepFades s;
    step_fades(s, {1, 0}, {1, 1});
    EXPECT_EQ(s.current, (Bytes{255, 0}));
    step_fades(s, {0, 1}, {1, 0});
    EXPECT_EQ(s.current, (Bytes{223, 255}));  // on screen steps by 32; off screen jumps
    // Halfway between 255 and 223 gives 239; static 1's jump is not interpolated.
    EXPECT_EQ(interpolate_fades(s, true, 0.5f), (Bytes{239, 255}));  // the jump is left as it is
    EXPECT_EQ(interpolate_fades(s, false, 0.5f), s.current);

    TimeFades tf;
    EXPECT_EQ(time_fades(tf, {1, 0}, {1, 1}, 10), (Bytes{255, 0}));
    // The smoothed static drops by 64, from 255 to 191, between times 10 and 11; static 1 is not
    // smoothed and jumps to 255.
    EXPECT_EQ(time_fades(tf, {0, 1}, {1, 0}, 11), (Bytes{191, 255}));
}

TEST(Fades, ListsPathBackingBytesAndStats) {
    VisInput in;
    // Statics: 0 own drawn, 1 own hidden, 2 candidate drawn on screen, 3 drawn off screen,
    // 4 candidate hidden, 5 drawn on screen (floating by the second test), 6 beyond the inputs.
    in.own = {1, 1, 0, 0, 0, 0};
    in.on_screen = {1, 1, 1, 0, 1, 1};
    in.candidates = {0, 0, 1, 1, 1, 0};
    in.distances = {100, 900, 300, 5000, 50, 700};
    const Bytes fades{255, 0, 128, 255, 0, 255, 255};
    // Own statics and the hidden candidate get 0; drawn on-screen statics get 14; drawn off-screen
    // ones, and static 6 past the inputs, get 2.
    EXPECT_EQ(list_backing_bytes(fades, in), (Bytes{0, 0, 14, 2, 0, 14, 2}));

    const VisStats plain = list_stats(fades, in, std::nullopt);
    EXPECT_EQ(plain.base, 2u);
    EXPECT_EQ(plain.cand, 2u);  // 2 and 4; 3 is off screen
    EXPECT_EQ(plain.accepted, 2u);
    EXPECT_EQ(plain.far_own, 100.0f);
    // Static 1 at 900 is hidden, so the farthest drawn own static is at 100; static 3 at 5000 is
    // off screen, so the farthest overall is static 5 at 700.
    EXPECT_EQ(plain.far_all, 700.0f);
    EXPECT_FALSE(plain.result_applied);
    EXPECT_TRUE(plain.floating.empty());

    BackingResult result;
    BackingCounts floating{.area = 100, .visible = {0, 40}, .sky = {0, 20}, .tested = 2};
    BackingCounts first_test_only{.area = 100, .visible = {40, 0}, .sky = {40, 0}, .tested = 1};
    BackingCounts below_half{.area = 100, .visible = {0, 40}, .sky = {0, 19}, .tested = 2};
    // Own, off-screen, hidden and out-of-range statics are passed over, and static 2's 19 sky
    // pixels on 40 visible keep it off the floating list.
    result.statics = {{5, floating}, {2, below_half}, {0, floating}, {3, floating}, {4, floating},
                      {5, first_test_only}, {99, floating}};
    const VisStats st = list_stats(fades, in, result);
    EXPECT_TRUE(st.result_applied);
    ASSERT_EQ(st.floating.size(), 1u);
    EXPECT_EQ(st.floating[0], std::make_tuple(5u, 700.0f, 20u, 40u));
    EXPECT_EQ(st.base, plain.base);
    // Applying a result changes no selection counts.
    EXPECT_EQ(st.extra, 0u);
}

TEST(CellCheck, ComparesTheGameListOrFindsTheNearestCell) {
    Raw lists(qv::visibility::kCells);
    lists[10 * 256 + 20] = {1, 2, 3};
    lists[13 * 256 + 18] = {4};
    sink::MemorySink log;
    // A game list equal to the camera cell's entry logs nothing.
    cell_check_log(lists, std::vector<uint32_t>{1, 2, 3}, 10, 20, 5, 0, log);
    EXPECT_TRUE(log.lines.empty());
    cell_check_log(lists, std::vector<uint32_t>{1, 2}, 10, 20, 5, 1, log);
    // (11,19) has no list; the diagonal neighbour (10,20) counts as one cell away.
    cell_check_log(lists, std::nullopt, 11, 19, 6, 0, log);
    // No game list, but this set has one at (10,20), so the engine and here disagree and the
    // distance is 0.
    cell_check_log(lists, std::nullopt, 10, 20, 6, 2, log);
    ASSERT_EQ(log.lines.size(), 3u);
    EXPECT_EQ(log.lines[0].second,
              "native vis cell check: frame 5 slot 1: camera cell (10, 20) list differs from the engine's (3 / 2 entries)");
    EXPECT_EQ(log.lines[1].second, "native vis cell check: frame 6 slot 0: camera cell (11, 19) has no list (engine "
                                   "and here: true), nearest cell with one Some(1) cells away");
    EXPECT_EQ(log.lines[2].second, "native vis cell check: frame 6 slot 2: camera cell (10, 20) has no list (engine "
                                   "and here: false), nearest cell with one Some(0) cells away");
    log.lines.clear();
    // Without any list the distance is reported as None.
    cell_check_log(Raw(qv::visibility::kCells), std::nullopt, 0, 0, 1, 0, log);
    EXPECT_NE(log.lines.at(0).second.find("with one None cells away"), std::string::npos);
    // Incomplete lists, a camera outside the grid or INFO off: nothing.
    log.lines.clear();
    // An incomplete set, a row at 256, or a sink at Warn each log nothing.
    cell_check_log(Raw(5), std::nullopt, 0, 0, 1, 0, log);
    cell_check_log(lists, std::nullopt, 256, 0, 1, 0, log);
    sink::MemorySink warn(sink::Warn);
    cell_check_log(lists, std::nullopt, 0, 0, 1, 0, warn);
    EXPECT_TRUE(log.lines.empty());
    EXPECT_TRUE(warn.lines.empty());
}

TEST(CellCheck, CellsWithStaticsInListOrder) {
    std::vector<scene::StaticMeta> metas(3);
    metas[0].cell_row = 4, metas[0].cell_col = 5;
    metas[1].cell_row = 1, metas[1].cell_col = 2;
    metas[2].cell_row = 4, metas[2].cell_col = 5;
    const StaticCellIndex index = index_statics_by_cell(metas);
    using qv::visibility::cell_key;
    // (9,9) holds no statics and the third word is not a cell, so both are passed over; the
    // repeated (4,5) is kept.
    const std::vector<uint32_t> keys{cell_key(9, 9), cell_key(4, 5), 0x1000000 | 5 << 0, cell_key(1, 2),
                                     cell_key(4, 5)};
    EXPECT_EQ(cells_with_statics_text(CellsWithStatics(&index, keys)), "4,5 1,2 4,5");
    CellsWithStatics it(&index, keys);
    // skip(1) passes over the first (4,5), so next gives (1,2).
    it.skip(1);
    EXPECT_EQ(it.next(), (std::pair<uint16_t, uint16_t>{1, 2}));
    // Skipping beyond the end leaves next empty.
    it.skip(5);
    EXPECT_EQ(it.next(), std::nullopt);
    const std::vector<std::pair<uint16_t, uint16_t>> pairs{{1, 2}, {7, 7}, {4, 5}};
    // Pairs work the same way: (7,7) holds no statics.
    EXPECT_EQ(cells_with_statics_text(CellsWithStatics(&index, pairs)), "1,2 4,5");
    // With no index nothing is given.
    EXPECT_EQ(CellsWithStatics(nullptr, keys).next(), std::nullopt);
}

}  // namespace
}  // namespace qv::native::visibility
