#include "view_draw.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "projection.hpp"

namespace qv::frame {
namespace {

namespace vis = native::visibility;
using visibility::cell_key;

TEST(ViewDraw, SlotOfTheCurrentCamera) {
    const std::array<uint32_t, 3> records{0x20000, 0x30000, 0x40000};
    EXPECT_EQ(slot_of_camera(records, 0x20000 + kCameraView), std::optional<uint32_t>(0));
    EXPECT_EQ(slot_of_camera(records, 0x40000 + kCameraView), std::optional<uint32_t>(2));
    EXPECT_EQ(slot_of_camera(records, 0x50000), std::nullopt);  // none: the caller asks the mirror bit
    // Records below 0x10000 never match; a record near the top does not wrap round to a match.
    EXPECT_EQ(slot_of_camera({0x100, 0xFFFFFF00u, 0}, 0x100 + kCameraView), std::nullopt);
    EXPECT_EQ(slot_of_camera({0, 0xFFFFFF00u, 0}, 0xFFFFFF00u + kCameraView), std::nullopt);
}

TEST(ViewDraw, SlotClockAndStamps) {
    SlotCounter c;
    c.count = 10;
    EXPECT_EQ(advance_slot_clock(c, true, 0.25f), 9.25);  // in-between at count 10
    EXPECT_EQ(c.count, 10u);
    EXPECT_EQ(advance_slot_clock(c, false, std::nullopt), 10.0);  // count 11: the mark is recent
    EXPECT_EQ(advance_slot_clock(c, false, std::nullopt), 11.0);  // count 12
    EXPECT_EQ(advance_slot_clock(c, false, std::nullopt), 13.0);  // count 13
    EXPECT_EQ(advance_slot_clock(c, true, std::nullopt), 13.0);   // no t: 1.0
    SlotCounter fresh;
    EXPECT_EQ(advance_slot_clock(fresh, false, std::nullopt), 1.0);
    // The first race view with a visibility pass after start-up, for slot 2: stamp 6.
    EXPECT_EQ(view_stamp(1, 2), 6u);
    EXPECT_EQ(view_stamp(3, 0) & 3, 0u);
}

TEST(ViewDraw, CameraCellCannotOverflow) {
    EXPECT_EQ(camera_cell(0), 128u);
    EXPECT_EQ(camera_cell(-1048576), 0u);
    EXPECT_EQ(camera_cell(-1048577), 0u);
    EXPECT_EQ(camera_cell(1048575), 255u);
    EXPECT_EQ(camera_cell(-1040384.5), 1u);  // truncated toward zero, not down
    EXPECT_EQ(camera_cell(-1040385), 0u);
    EXPECT_EQ(camera_cell(std::numeric_limits<double>::max()), 255u);
    EXPECT_EQ(camera_cell(-std::numeric_limits<double>::infinity()), 0u);
    EXPECT_EQ(camera_cell(9.3e18), 255u);
    EXPECT_EQ(camera_cell(std::nan("")), 128u);
    EXPECT_EQ(cell_position(0), 128.0);
}

native::BackingResult result(uint64_t stamp, uint32_t s = 0) {
    native::BackingResult r;
    r.stamp = stamp;
    r.statics.push_back({s, native::BackingCounts{10, {10, 0}, {0, 0}, 1}});
    return r;
}

TEST(ViewDraw, BackingResultsBySlot) {
    RaceVis v;
    // Slot 3 is dropped; the backing path keeps the newest per slot, an older one arriving after
    // it is dropped.
    EXPECT_EQ(take_backing_results(v, {result(4 * 5 + 1), result(4 * 7 + 3), result(4 * 4 + 1)}, false), 2u);
    ASSERT_TRUE(v.backing[1].pending);
    EXPECT_EQ(v.backing[1].pending->stamp, 21u);
    EXPECT_FALSE(v.backing[0].pending);
    EXPECT_FALSE(v.backing[2].pending);
    // The lists path keeps the newest raw result of the slot.
    take_backing_results(v, {result(4 * 9 + 2), result(4 * 8 + 2)}, true);
    ASSERT_TRUE(v.slots[2].raw_result);
    EXPECT_EQ(v.slots[2].raw_result->stamp, 38u);
    EXPECT_FALSE(v.backing[2].pending);
    // A result not newer than the last applied one is stale.
    v.backing[0].applied_stamp = 40;
    take_backing_results(v, {result(40)}, false);
    EXPECT_FALSE(v.backing[0].pending);
}

// A view from (0, 0, -1000) looking along +z; statics of cell (0, 0) at z 0, of cell (0, 1) at
// z 2000, of cell (3, 3) far away behind.
struct Scene {
    std::vector<scene::StaticMeta> metas;
    vis::StaticCellIndex index;
    vis::Lists lists;
    native::View view;
    Scene() {
        auto meta = [](double z, uint16_t row, uint16_t col) {
            scene::StaticMeta m;
            m.center = {0, 0, z};
            m.cell_row = row;
            m.cell_col = col;
            m.radius = 50;
            return m;
        };
        metas = {meta(0, 0, 0), meta(10, 0, 0), meta(2000, 0, 1), meta(-50000, 3, 3)};
        index = vis::index_statics_by_cell(metas);
        std::vector<std::vector<uint32_t>> raw(visibility::kCells);
        raw[0] = {cell_key(0, 0), cell_key(0, 1)};
        lists = vis::Lists(raw);
        GameProjection p;
        p.center_x = 319;
        p.center_y = 240;
        p.view_width = 640;
        p.view_height = 480;
        const auto c = view_from_game_camera({{0, 1024, 0}, {0, 0, -1128}}, p, 20000);
        view.eye = c.eye;
        view.projection = c.projection;
        view.rotation = c.rotation;
        view.viewport = viewport(p, false, 0);
    }
    RaceVisInput input(const visibility::ViewRequest& request, double clock, bool lists_path) const {
        RaceVisInput in;
        in.index = &index;
        in.metas = &metas;
        in.lists = &lists;
        in.request = &request;
        in.view = &view;
        in.lists_path = lists_path;
        in.clock = clock;
        in.camera = {0, 0, -1128};
        return in;
    }
};

TEST(ViewDraw, BackingPathAcceptsReachedStaticsAfterTwoBackedResults) {
    Scene s;
    RaceVis v;
    visibility::ViewRequest request;
    request.own_list = std::vector<uint32_t>{cell_key(0, 0)};
    request.box_rows = 1;
    request.box_cols = 2;
    auto r = race_visibility(v, s.input(request, 1, false));
    EXPECT_EQ(r.fades, (std::vector<uint8_t>{255, 255, 0, 0}));
    EXPECT_EQ(r.backing, (std::vector<uint8_t>{0, 0, 14, 0}));  // cell (0, 1) reached: both tests
    EXPECT_EQ(r.tested, 1u);
    EXPECT_TRUE(r.own_list_used);
    EXPECT_EQ(v.slots[0].last_list, request.own_list);
    for (double clock : {2.0, 3.0}) {
        take_backing_results(v, {result(static_cast<uint64_t>(clock) * 4, 2)}, false);
        r = race_visibility(v, s.input(request, clock, false));
    }
    EXPECT_EQ(r.fades, (std::vector<uint8_t>{255, 255, 32, 0}));
    EXPECT_EQ(r.backing[2], 5);  // pass 1, found by the first test
    EXPECT_EQ(r.stats.extra, 1u);
}

TEST(ViewDraw, WithoutTheGamesListTheBackingPathUsesTheLastOrTheNearest) {
    Scene s;
    RaceVis v;
    v.slots[1].last_list = std::vector<uint32_t>{cell_key(0, 1)};
    visibility::ViewRequest request;  // no own list
    request.box_rows = 1;
    request.box_cols = 2;
    auto in = s.input(request, 1, false);
    in.slot = 1;
    // The camera cell (127, 128) and its neighbours have no lists: the last list and the camera's
    // own cell.
    auto r = race_visibility(v, in);
    EXPECT_TRUE(r.own_list_used);
    EXPECT_EQ(r.fades, (std::vector<uint8_t>{0, 0, 255, 0}));
    in.nolist_last = true;
    v.slots[1].last_list.reset();
    r = race_visibility(v, in);
    EXPECT_FALSE(r.own_list_used);
}

TEST(ViewDraw, ListsPathStepsFadesOnRealViewsOnly) {
    Scene s;
    RaceVis v;
    visibility::ViewRequest request;
    request.list = std::vector<uint32_t>{cell_key(0, 0), cell_key(0, 1)};
    request.box_rows = 1;
    request.box_cols = 2;
    auto r = race_visibility(v, s.input(request, 1, true));
    EXPECT_EQ(r.fades, (std::vector<uint8_t>{255, 255, 255, 0}));
    EXPECT_EQ(r.tested, 0u);
    // The list loses cell (0, 1): its static fades out by 32 per real view; in-between views
    // interpolate without stepping.
    request.list = std::vector<uint32_t>{cell_key(0, 0)};
    r = race_visibility(v, s.input(request, 2, true));
    EXPECT_EQ(r.fades[2], 223);
    ASSERT_EQ(r.stats.fadeouts.size(), 1u);
    EXPECT_EQ(r.stats.fadeouts[0].first, 2u);
    auto between = s.input(request, 2.5, true);
    between.in_between = true;
    between.t = 0.5f;
    r = race_visibility(v, between);
    EXPECT_EQ(r.fades[2], 239);
    EXPECT_TRUE(r.stats.fadeouts.empty());
}

// With the visibility edits in force the camera cell's edited list chooses the statics in the
// request's box (no GPU test); without an edited list the game's own list does.
TEST(ViewDraw, EditedPathTakesTheEditedListAndFadesOverTime) {
    Scene s;
    RaceVis v;
    vis::TimeFades fades;
    visibility::ViewRequest request;
    request.own_list = std::vector<uint32_t>{cell_key(0, 0)};
    request.box_rows = 1;
    request.box_cols = 2;
    const std::optional<std::vector<uint32_t>> edited = std::vector<uint32_t>{cell_key(0, 1)};
    auto in = s.input(request, 1, false);
    in.edits = true;
    in.edited = &edited;
    in.time_fades = &fades;
    auto r = race_visibility(v, in);
    EXPECT_EQ(r.fades, (std::vector<uint8_t>{0, 0, 255, 0}));
    EXPECT_TRUE(r.backing.empty());
    EXPECT_EQ(r.tested, 0u);
    EXPECT_FALSE(r.edit);  // not asked for
    EXPECT_EQ(v.slots[0].last_list, request.own_list);
    // No edited list for the cell: the game's own list, the change fading in over time.
    const std::optional<std::vector<uint32_t>> none;
    in.edited = &none;
    in.clock = 2;
    in.edit_counts = true;
    r = race_visibility(v, in);
    EXPECT_TRUE(r.own_list_used);
    EXPECT_GT(r.fades[0], 0);
    EXPECT_LT(r.fades[2], 255);
    // The edit line's counts: the targets are the statics the game's own list places in its box
    // (statics 0 and 1, on screen with 2), 0 and 1 fading in, 2 fading out.
    ASSERT_TRUE(r.edit);
    EXPECT_EQ(*r.edit, (EditCounts{false, 2, 2, 3, 3, 3, 2, 2, true}));
}

// The two visibility-edit lines.
TEST(ViewDraw, EditCountsAndLines) {
    const std::vector<uint8_t> targets{0, 0, 1, 0, 1}, on_screen{1, 1, 1, 0, 0}, fades{0, 40, 255, 255, 0},
        designers{1, 1, 0, 0, 0};
    const auto c = edit_counts(true, targets, on_screen, fades, designers);
    EXPECT_EQ(c, (EditCounts{true, 2, 1, 3, 2, 1, 2, 2, false}));
    EXPECT_EQ(edit_counts(false, targets, on_screen, fades, targets).same_as_designers, true);
    EXPECT_EQ(vis_edit_line(12, 0, 128, 127, c, false),
              "native vis edit: frame 12 slot 0 cell (128, 127) list true targets 2 onscreen 1 drawn 3 drawn_onscreen 2 "
              "fading 1 designers 2 designers_onscreen 2 same_as_designers false own_list false");
    EXPECT_EQ(vis_edit_cell_line(3, 128, 128, "0,1 2,2", ""),
              "native vis edit cell: frame 3 cell (128, 128) list [0,1 2,2] road extension []");
}

TEST(ViewDraw, FailuresInARowGiveTheSceneUp) {
    DrawFailures f;
    EXPECT_FALSE(f.failed());
    EXPECT_FALSE(f.failed());
    f.drawn();
    EXPECT_FALSE(f.failed());
    EXPECT_FALSE(f.failed());
    EXPECT_TRUE(f.failed());   // the third in a row
    EXPECT_FALSE(f.failed());  // told once
    EXPECT_EQ(view_failed_line(2, "device lost"), "native renderer: drawing view 2 failed: device lost");
    EXPECT_EQ(viewport_refused_line(0, {0, 0, 640, 1e6f}),
              "native renderer: view 0 has a viewport beyond Direct3D's bounds ([0.0, 0.0, 640.0, 1000000.0]); the "
              "game draws such views");
    EXPECT_EQ(scene_given_up_line(3), "native renderer: 3 views in a row failed to draw; the Glide path draws this "
                                      "race until its scene is built again");
}

}  // namespace
}  // namespace qv::frame
