/*
 * Unit tests for placement: the rotation built from a synthetic sine table, object classes and the
 * text forms, and part placement on a small built world. The placement test covers a static part,
 * slot bounds, camera-derived angles, a fixed animation rate and an object whose model is unknown.
 */
#include "placement.hpp"

#include <gtest/gtest.h>

#include "smallworld.hpp"

namespace qv::placement {
namespace {

TEST(PlacementTest, RotationFollowsTheGameTable) {
    world::GameWorld w;
    // Every entry is (sine 0, cosine 32767), so every angle except 512 gives s = 0 and c = one.
    w.sine_table.assign(2048, {0, 32767});
    w.sine_table[512] = {32767, 3};
    const double s = 32767 / 32768.0, c = 3 / 32768.0, one = 32767 / 32768.0;
    // 0x800 and 0x1000 both mask to entry 0, so all three angles give (0, one) and the matrix is
    // diagonal with one·one on the diagonal, not exactly 1.
    const Matrix identity = rotation_from_angles(w, 0x800, 0, 0x1000);  // only the low 11 bits count
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) EXPECT_DOUBLE_EQ(identity[i][j], i == j ? one * one : 0.0) << i << j;
    }
    const Matrix r = rotation_from_angles(w, 512, 0, 0);
    // a0 = 512 gives s0 = s and c0 = c, while a1 = a2 = 0 give s = 0 and c = one; putting these
    // into the formula gives these nine entries, for example row 1 column 2 = s0·c1·c2 =
    // s·one·one.
    const Matrix expected{{{one * one, 0, 0}, {0, c * one, s * one * one}, {0, -s, c * one}}};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) EXPECT_DOUBLE_EQ(r[i][j], expected[i][j]) << i << j;
    }
}

TEST(PlacementTest, ClassesByName) {
    // The cases cover each prefix, a near miss ("aztr"), the empty name and case sensitivity
    // ("Auto").
    const std::pair<const char*, const char*> cases[] = {
        {"auto", "car"},        {"autobahn", "car"},  {"fauto1", "wheel"},  {"rautoxyz", "wheel"}, {"MV_mauto", "wheel"},
        {"ashadow2", "shadow"}, {"asmoke", "smoke"},  {"a2smoke", "smoke"}, {"aztri1", "marks"},   {"az1tri", "marks"},
        {"aztr", "scene other"}, {"", "scene other"}, {"Auto", "scene other"},
    };
    for (const auto& [name, cls] : cases) {
        world::WorldObject o;
        o.source.from_cell = false;
        o.name = name;
        EXPECT_EQ(name_class(o), cls) << name;
    }
    // No source is set, so the "world" result relies on a default WorldObject counting as from a
    // cell.
    world::WorldObject cell;
    cell.name = "auto";
    EXPECT_EQ(name_class(cell), "world");
    world::WorldModel m;
    m.slots[0][3] = 8;
    m.slots[2][3] = 9;
    EXPECT_EQ(level_marks(m, 3), "0-2");
    EXPECT_EQ(level_marks(m, 0), "---");
    world::ObjectSource src;
    // The expected text shows that this brace order fills list, row, column and index.
    src.cell = {0, 12, 40, 3};
    EXPECT_EQ(source_text(src), "Cell { row: 12, col: 40, list: 0, index: 3 }");
    src.from_cell = false;
    src.type.index = 7;
    EXPECT_EQ(source_text(src), "Scene { entry: 7 }");
}

TEST(PlacementTest, PlacesPartsByAnimationRateAndCameraFacing) {
    smallworld::SmallWorld sw;
    smallworld::build(sw);
    guestview::ReadableRanges ranges(sw.builder.memory());
    auto w = world::read_world(ranges, true);
    ASSERT_TRUE(w) << w.error();
    // The box on the ground: angles 0, at (300, 0, 300).
    const auto& box = w->objects[1];
    auto p = place_part(*w, ranges, box, 0);
    ASSERT_TRUE(p);
    // With angles 0 the rotation is one·one times the identity, so (200, 100, 0) plus position
    // (300, 0, 300) comes to about (500, 100, 300); the scale is off by about 0.012 at x = 200,
    // well inside the 0.1 tolerance.
    const auto v = p->apply(200, 100, 0);
    EXPECT_NEAR(v[0], 500, 0.1);  // the table's cosine of 0 is 32767 / 32768
    EXPECT_NEAR(v[1], 100, 0.1);
    EXPECT_NEAR(v[2], 300, 0.1);
    // Slot 13 is past the last slot, 12.
    EXPECT_FALSE(place_part(*w, ranges, box, 13));
    // Camera-facing with the camera's angles equal to its own: a0 = 0, a1 = 0x400 (a half turn
    // about y), a2 = 0x7FF.
    auto facing = box;
    // Traced through place_part: a0 = (5 - 5) & 0x7FF = 0, a1 = ((9 - 9) & 0x7FF) ^ 0x400 = 0x400
    // and a2 = 0x7FF - 0x7FF = 0, so the matrix must equal that of plain angles (0, 0x400, 0).
    facing.flags = 0x8000;
    w->camera = {5, 9, 0x7FF};
    facing.angles = {5, 9, 0};
    const auto f = place_part(*w, ranges, facing, 0);
    auto turned = box;
    turned.angles = {0, 0x400, 0};
    ASSERT_TRUE(f);
    const Matrix expected = place_part(*w, ranges, turned, 0)->m;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) EXPECT_DOUBLE_EQ(f->m[i][j], expected[i][j]);
    }
    // Rate 0: always the first frame of the part's frame table (I + 28).
    auto& model = w->models[box.model];
    // Rate 0 makes the rate-clock product 0 whatever the clock, so the large clock value still
    // selects frame 0 at block + 28.
    model.anim = 0;
    w->clock = 123456;
    const auto part = model.address + model.slots[0][0];
    const uint32_t block = model.address + *ranges.read_u32(part + 12);
    const int16_t frame[12] = {16384, 0, 0, 0, 16384, 0, 0, 0, 16384, 10, 20, 30};
    // Writes an identity rotation (16384 reads as 1.0) and the translation (10, 20, 30) into frame
    // 0.
    for (int k = 0; k < 12; ++k) sw.builder.memory().put(block + 28 + 2 * k, frame[k]);
    guestview::ReadableRanges fresh(sw.builder.memory());
    const auto a = place_part(*w, fresh, box, 0);
    ASSERT_TRUE(a);
    // t = (10, 20, 30)·r_obj + (300, 0, 300), with r_obj close to the identity, comes to about
    // (310, 20, 330).
    EXPECT_NEAR(a->t[0], 310, 0.1);
    EXPECT_NEAR(a->t[1], 20, 0.1);
    EXPECT_NEAR(a->t[2], 330, 0.1);
    // An unknown model has no placement.
    EXPECT_FALSE(place_part(*w, fresh, w->objects[4], 0));
}

}  // namespace
}  // namespace qv::placement
