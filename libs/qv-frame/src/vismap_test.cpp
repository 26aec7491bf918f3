/*
 * Checks the visibility map helpers through their public functions: nearest-list lookup, road
 * extension, the smallest-difference edit store, loading an edits file and test edits against
 * shared global state, road fitting, highlight blinking and camera cells. Most tests build a map
 * from `empty_lists` and `map_with`, so only the lists and statics under test are set. The loading
 * test changes the global edits directory, active edits, generation counter and highlight in
 * sequence, and each later assertion depends on the earlier steps.
 */
#include "vismap.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "testing.hpp"

namespace qv::visedit {
namespace {

// One empty list per cell, so a test fills a list at index row * 256 + column.
std::vector<std::vector<uint32_t>> empty_lists() { return std::vector<std::vector<uint32_t>>(kCells); }

VisMap map_with(std::vector<std::vector<uint32_t>> lists, std::vector<StaticEntry> statics = {}) {
    // The statics are set after `build_map`, so a test can choose them without going through the
    // builder.
    VisMap m = build_map({}, {}, lists, "track");
    m.statics = std::move(statics);
    return m;
}

TEST(VisMap, FindListTakesTheNearestListWithinEightCells) {
    auto lists = empty_lists();
    // The distance comments are squared: (98, 99) is 2 rows and 1 column from (100, 100), giving 4
    // + 1 = 5, while (100, 102) gives 0 + 4 = 4, so list {2} wins.
    lists[(100 - 2) * 256 + (100 - 1)] = {1};  // distance 5
    lists[100 * 256 + 102] = {2};              // distance 4
    lists[100 * 256 + 200] = {3};
    const auto m = map_with(lists);
    EXPECT_EQ(find_list(m, 100, 100), (std::vector<uint32_t>{2}));
    EXPECT_EQ(find_list(m, 100, 200), (std::vector<uint32_t>{3}));
    // No list lies near (10, 10), so the lookup gives none rather than an empty list.
    EXPECT_FALSE(find_list(m, 10, 10).has_value());
    // Ties go to the first in row, then column order.
    auto tie = empty_lists();
    // Both cells are one row from (100, 100) at squared distance 1; the earlier row, 99, wins.
    tie[99 * 256 + 100] = {7};
    tie[101 * 256 + 100] = {8};
    EXPECT_EQ(find_list(map_with(tie), 100, 100), (std::vector<uint32_t>{7}));
    // At the edge of the world the square stays inside it.
    auto edge = empty_lists();
    // Column 247 is eight columns from 255, so the search square still reaches it when it is
    // clipped at the last row and column.
    edge[255 * 256 + 247] = {9};
    EXPECT_EQ(find_list(map_with(edge), 255, 255), (std::vector<uint32_t>{9}));
}

TEST(VisMap, WithoutAListTheBaseIsEveryStaticsCell) {
    const auto m = map_with(empty_lists(), {{5, 6}, {7, 8}});
    VisEdits edits;
    EXPECT_FALSE(edited_list_for(edits, m, 100, 100).has_value());
    // With no list for the camera cell, both statics cells form the base, and removing (5, 6)
    // leaves only (7, 8).
    edits.cameras[{100, 100}].removed.insert({5, 6});
    EXPECT_EQ(edited_list_for(edits, m, 100, 100), (std::vector<uint32_t>{key_of({7, 8})}));
    // A cell both added and removed is drawn.
    edits.cameras[{100, 100}].added.insert({5, 6});
    EXPECT_EQ(edited_list_for(edits, m, 100, 100), (std::vector<uint32_t>{key_of({5, 6}), key_of({7, 8})}));
}

// A road loop whose bottom edge runs along z = 100 (row 128) from x = -100000 to 100000 with a
// point every 1000 units; the camera cell (128, 128) lists only itself.
VisMap road_map() {
    // Only (128, 128) has a list, so every other statics cell can be reached only through the
    // road.
    auto lists = empty_lists();
    lists[128 * 256 + 128] = {key_of({128, 128})};
    std::vector<StaticEntry> statics{
        {128, 128, {4000, 0, 50}, 10},   // listed already
        {128, 129, {9000, 0, 50}, 10},   // just ahead
        {128, 126, {-12000, 0, 50}, 10}, // behind
        {128, 132, {30000, 0, 50}, 10},  // three cells of road ahead
        {128, 140, {99000, 0, 50}, 10},  // far ahead
        {130, 129, {9000, 0, 30000}, 10} // far from the road
    };
    auto m = map_with(lists, statics);
    std::vector<std::array<float, 2>> pts;
    // 201 points along z = 100, then two far corners that close the loop.
    for (int x = -100000; x <= 100000; x += 1000) pts.push_back({float(x), 100});
    pts.push_back({100000, 100000});
    pts.push_back({-100000, 100000});
    m.road = road::from_points(pts);
    return m;
}

TEST(VisMap, RoadExtensionFollowsTheRoadToUnlistedCells) {
    const auto m = road_map();
    // A length of 0 adds nothing; a length of 1 already reaches the cells on each side, and 3
    // reaches (128, 132). (128, 140) and the off-road (130, 129) are never added.
    EXPECT_FALSE(road_extension(m, 128, 128, 0, 2).has_value());
    EXPECT_EQ(road_extension(m, 128, 128, 1, 2), (std::vector<Cell>{{128, 126}, {128, 129}}));
    EXPECT_EQ(road_extension(m, 128, 128, 3, 2), (std::vector<Cell>{{128, 126}, {128, 129}, {128, 132}}));
    VisEdits edits{.road_along = 3};
    // With `road_along` set, the edited list is the camera's list plus the road cells, sorted by
    // key.
    EXPECT_EQ(edited_list_for(edits, m, 128, 128),
              (std::vector<uint32_t>{key_of({128, 126}), key_of({128, 128}), key_of({128, 129}), key_of({128, 132})}));
    auto no_road = m;
    no_road.road.reset();
    EXPECT_FALSE(road_extension(no_road, 128, 128, 3, 2).has_value());
}

TEST(VisMap, EditsStayTheSmallestDifferenceFromTheBase) {
    const auto m = road_map();
    VisEdits e;
    // Adding a cell that is already drawn records nothing, and re-adding a removed cell erases the
    // whole camera entry, so the edits hold only real differences.
    apply_edit(e, m, {128, 128}, {128, 128}, true);  // already drawn
    EXPECT_TRUE(e.cameras.empty());
    apply_edit(e, m, {128, 128}, {128, 128}, false);
    EXPECT_EQ(e.cameras.at({128, 128}).removed, (std::set<Cell>{{128, 128}}));
    apply_edit(e, m, {128, 128}, {128, 128}, true);  // back to the base
    EXPECT_TRUE(e.cameras.empty());
    apply_edit(e, m, {128, 128}, {3, 3}, true);
    EXPECT_EQ(e.cameras.at({128, 128}).added, (std::set<Cell>{{3, 3}}));
}

TEST(VisMap, LoadingAppliesAMatchingFileAndTheGenerationAnnouncesChanges) {
    testing::TempDir dir;
    auto map = std::make_shared<VisMap>(road_map());
    std::filesystem::create_directories(dir / "visibility");
    // The file names the map's identity, sets the road values, and removes (128, 128) from camera
    // cell (128, 128).
    testing::write_file(dir / "visibility" / (map->identity + ".vis"),
                        "track " + map->identity + "\nroad 1 2\ncam 128 128 -128,128\n");
    set_edits_dir(dir.path());
    sink::MemorySink log(sink::Info);
    load_edits(map, log);
    EXPECT_TRUE(active());
    ASSERT_EQ(log.starting_with("visibility edits: track").size(), 1u);
    EXPECT_NE(log.starting_with("visibility edits: track")[0].find(" (loaded "), std::string::npos);

    SlotList slot;
    auto list = view_list(slot, {128, 128});
    // The road cells are added and the removed camera cell (128, 128) is gone.
    EXPECT_EQ(list, (std::vector<uint32_t>{key_of({128, 126}), key_of({128, 129})}));
    const auto gen = edits_generation();
    EXPECT_EQ(view_list(slot, {128, 128}), list);
    // Viewing an unchanged list again leaves the generation as it is.
    EXPECT_EQ(edits_generation(), gen);

    // A test edit at its frame in slot 0 is seen by the next view.
    const auto edit = parse_test_edit(" 42, 128,128, 128 ,128, 1");
    ASSERT_TRUE(edit.has_value());
    // The edit is refused in slot 1, when the flag is true, and at frame 41; only slot 0 at frame
    // 42 applies it.
    EXPECT_FALSE(run_test_edit(*edit, 1, false, 42, log));
    EXPECT_FALSE(run_test_edit(*edit, 0, true, 42, log));
    EXPECT_FALSE(run_test_edit(*edit, 0, false, 41, log));
    EXPECT_TRUE(run_test_edit(*edit, 0, false, 42, log));
    // An applied edit raises the generation by exactly one.
    EXPECT_EQ(edits_generation(), gen + 1);
    EXPECT_EQ(log.starting_with("visibility edits: test edit")[0],
              "visibility edits: test edit at frame 42: (128, 128) drawn from camera cell (128, 128)");
    EXPECT_EQ(view_list(slot, {128, 128}),
              (std::vector<uint32_t>{key_of({128, 126}), key_of({128, 128}), key_of({128, 129})}));
    EXPECT_FALSE(run_test_edit(*edit, 0, false, 42, log));  // nothing left to change
    // Five fields, or a field that is not a number, are refused.
    EXPECT_FALSE(parse_test_edit("42,128,128,128,128").has_value());
    EXPECT_FALSE(parse_test_edit("42,128,128,128,x,1").has_value());

    set_highlight(Cell{128, 129}, true);
    EXPECT_EQ(edits_generation(), gen + 2);
    set_highlight(Cell{128, 129}, true);
    // Setting the same highlight again does not raise the generation.
    EXPECT_EQ(edits_generation(), gen + 2);
    EXPECT_EQ(parse_test_highlight(" 128 , 129"), (Cell{128, 129}));
    EXPECT_FALSE(parse_test_highlight("128").has_value());

    // A file for other lists is refused with a warning; the next race clears the highlight.
    testing::write_file(dir / "visibility" / (map->identity + ".vis"), "track 0000000000000000\nroad 1 2\n");
    load_edits(map, log);
    EXPECT_FALSE(active());
    EXPECT_EQ(log.starting_with("visibility edits: " + (dir / "visibility").string()).size(), 1u);
    EXPECT_FALSE(highlight().first.has_value());
    EXPECT_EQ(current_edits().road_along, 0u);
    testing::write_file(dir / "visibility" / (map->identity + ".vis"), "road 1\n");
    load_edits(map, log);
    // A file without a track line is also refused, and the last log line names the track.
    EXPECT_NE(log.lines.back().second.find("visibility edits: track"), std::string::npos);
    EXPECT_EQ(log.starting_with("visibility edits: " + (dir / "visibility").string()).size(), 2u);
    // Clears the global edits directory that this test set.
    set_edits_dir(std::nullopt);
}

TEST(VisMap, RoadFitAndHighlightBlink) {
    // Two statics share cell (1, 2) at indices 0 and 2, and index 1 lies in another cell.
    auto m = map_with(empty_lists(), {{1, 2, {0, 0, 0}, 100}, {1, 3, {50, 0, 0}, 100}, {1, 2, {9, 0, 9}, 1}});
    m.bounds = {-100, -100, 150, 100};
    std::vector<std::array<float, 2>> pts(98, {0, 0});
    pts.push_back({1e6, 0});
    pts.push_back({16534, 0});  // exactly on the widened edge
    EXPECT_TRUE(road_fits(m, pts));
    pts.back() = {16535, 0};
    EXPECT_TRUE(road_fits(m, pts));  // 98 of 100
    pts.push_back({0, -16485});
    EXPECT_FALSE(road_fits(m, pts));  // 98 of 101
    EXPECT_FALSE(road_fits(m, {}));
    std::vector<uint8_t> fades{0, 7, 200};
    EXPECT_TRUE(blink_highlight(fades, m, {1, 2}, 0.1));  // floor(0.7) = 0: even
    // Only the entries of cell (1, 2) change, and index 1 keeps its 7. On the odd step nothing
    // changes and the call returns false.
    EXPECT_EQ(fades, (std::vector<uint8_t>{255, 7, 0}));
    EXPECT_FALSE(blink_highlight(fades, m, {1, 2}, 0.2));  // floor(1.4) = 1
    EXPECT_EQ(fades, (std::vector<uint8_t>{255, 7, 0}));
}

TEST(VisMap, CameraCellTruncatesBeforeTheShift) {
    EXPECT_EQ(camera_cell(-0.5, 0), (Cell{128, 128}));
    EXPECT_EQ(camera_cell(-8192.5, 1e30), (Cell{255, 127}));
    // Even NaN and ±1e30 give cells inside 0..255.
    EXPECT_EQ(camera_cell(std::nan(""), -1e30), (Cell{0, 128}));
}

}  // namespace
}  // namespace qv::visedit
