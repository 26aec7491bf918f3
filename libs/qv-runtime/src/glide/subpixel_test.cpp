/*
 * Tests the sub-pixel table and vertex refinement. It covers the probe hash, capacity growth,
 * first-insert-wins and generation clearing, and probing past collisions. It also checks the
 * precise values refine_vertex derives through a view whose lookup tables are known, the vertices
 * it skips, and the precise_geometry switch.
 */
#include "glide/subpixel.hpp"

#include <bit>
#include <vector>

#include <gtest/gtest.h>

namespace qv::subpixel {
namespace {

TEST(SubpixelTable, FirstSlotIsTheGoldenRatioHash) {
    // Values worked out separately from the definition.
    EXPECT_EQ(first_slot(0x3F800000, 0x40000000, 256), 159u);
    EXPECT_EQ(first_slot(0x43A08000, 0x43EB0000, 512), 215u);
    EXPECT_EQ(first_slot(0, 0, 256), 0u);
    EXPECT_EQ(first_slot(0xFFFFFFFF, 0xFFFFFFFF, 1u << 20), 116870u);
}

TEST(SubpixelTable, CapacityGrowsWithTheModelAndNeverShrinks) {
    struct Case {
        uint32_t vertices;
        uint32_t capacity;
    } cases[] = {{0, 256}, {100, 256}, {128, 256}, {129, 512}, {200, 512}, {10, 512}, {8192, 16384}, {3, 16384}};
    SubpixelTable t;
    EXPECT_EQ(t.capacity(), 256u);
    for (const auto& c : cases) {
        t.prepare(c.vertices);
        EXPECT_EQ(t.capacity(), c.capacity) << c.vertices;
        EXPECT_EQ(t.values.size(), c.capacity);
        EXPECT_EQ(t.generations.size(), c.capacity);
        // prepare also empties the table each time, so the entry count is 0 after every case.
        EXPECT_EQ(t.entries, 0u);
    }
}

TEST(SubpixelTable, FirstVertexWithAKeyWinsAndClearEmptiesInConstantTime) {
    SubpixelTable t;
    t.prepare(4);
    EXPECT_TRUE(t.insert(100.0f, 50.0f, {100.25f, 50.5f, 0.9f}));
    // The same key again is refused and the first value stays.
    EXPECT_FALSE(t.insert(100.0f, 50.0f, {1, 2, 3}));
    EXPECT_TRUE(t.insert(101.0f, 50.0f, {101.1f, 50.1f, 1.0f}));
    EXPECT_EQ(t.entries, 2u);
    const SubpixelValue* v = t.find(100.0f, 50.0f);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->x, 100.25f);
    EXPECT_EQ(v->y, 50.5f);
    EXPECT_EQ(v->ratio, 0.9f);
    EXPECT_EQ(t.find(100.0f, 51.0f), nullptr);
    const uint32_t generation = t.generation;
    t.clear();
    EXPECT_EQ(t.generation, generation + 1);
    EXPECT_EQ(t.find(100.0f, 50.0f), nullptr);
    // The generation skips 0 when it wraps, so fresh slots (generation 0) are never in use.
    t.generation = 0xFFFFFFFF;
    t.clear();
    EXPECT_EQ(t.generation, 1u);
}

TEST(SubpixelTable, CollidingKeysProbeOnward) {
    SubpixelTable t;
    t.prepare(100);
    // Many keys into 256 slots: every one must be found with its own value.
    std::vector<std::pair<float, float>> keys;
    // Each i gives a distinct pair (i mod 11, i / 11), so all 120 keys differ, and with 120 keys
    // in 256 slots lookups must probe past collisions.
    for (int i = 0; i < 120; ++i) keys.emplace_back(float(i % 11) * 7.0f, float(i / 11) * 3.0f);
    for (size_t i = 0; i < keys.size(); ++i)
        ASSERT_TRUE(t.insert(keys[i].first, keys[i].second, {float(i), 0, 1}));
    for (size_t i = 0; i < keys.size(); ++i) {
        const auto* v = t.find(keys[i].first, keys[i].second);
        ASSERT_NE(v, nullptr) << i;
        EXPECT_EQ(v->x, float(i));
    }
}

// A view with identity rotation, the horizontal table k -> k and the vertical one k -> 2k.
struct View {
    std::vector<float> xs = std::vector<float>(2048);
    std::vector<float> ys = std::vector<float>(2048);
    ViewData data;
    View() {
        for (int k = 0; k < 2048; ++k) {
            xs[k] = float(k);
            ys[k] = float(2 * k);
        }
        data.matrix = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
        // 16.16 fixed point, so the centre x is 320.
        data.centre_x = 320 << 16;
        data.centre_y = 240;
        data.x_table = xs;
        data.x_offset = 100;
        data.y_table = ys;
        data.y_offset = 0;
    }
};

// Packs a screen record as (x << 16) | y with each half cut to 16 bits, so a negative y such as -5
// becomes 0xFFFB in the low half.
uint32_t screen(int16_t x, int16_t y) { return uint32_t(uint16_t(x)) << 16 | uint16_t(y); }

TEST(SubpixelRefine, PreciseValuesOfAVertex) {
    View v;
    const auto r = refine_vertex({10, 20, -1000}, {10, 20, -1000}, screen(317, 235), v.data);
    ASSERT_TRUE(r);
    // The keys go through the tables: x_table[317 + 100] is 417 and y_table[235 + 0] is 2 x 235 =
    // 470.
    EXPECT_EQ(r->key_x, 417.0f);
    EXPECT_EQ(r->key_y, 470.0f);
    EXPECT_NEAR(r->value.x, 417.23050f, 1e-4);
    EXPECT_NEAR(r->value.y, 469.92200f, 1e-4);
    // The game's depth and the precise depth agree here, so the ratio is exactly 1.
    EXPECT_EQ(r->value.ratio, 1.0f);
}

TEST(SubpixelRefine, MirrorView) {
    View v;
    v.data.mirror = true;
    const auto r = refine_vertex({10, 20, -1000}, {-10, 20, -1000}, screen(322, 238), v.data);
    ASSERT_TRUE(r);
    // In the mirror view the game's x is negated, yet the key is still x_table[322 + 100] = 422.
    EXPECT_EQ(r->key_x, 422.0f);
    EXPECT_NEAR(r->value.x, 421.76950f, 1e-4);
    EXPECT_NEAR(r->value.y, 474.46100f, 1e-4);
}

TEST(SubpixelRefine, GameValuesWhenThePrecisePositionDisagrees) {
    View v;
    // 0.4 view units off in depth: the precise depth gives the ratio.
    v.data.matrix[11] = -0.4f;
    auto r = refine_vertex({10, 20, -1000}, {10, 20, -1000}, screen(317, 235), v.data);
    ASSERT_TRUE(r);
    // The expected ratio is the game depth over the precise depth, 1128 against 1128.4.
    EXPECT_NEAR(r->value.ratio, 1128.0 / 1128.4, 1e-6);
    // 0.6 view units off in x: the game's own position, so the ratio is 1.
    v.data.matrix[11] = -0.4f;
    v.data.matrix[9] = 0.6f;
    // With x also 0.6 units off, the precise position is rejected: x equals the undisturbed result
    // and the ratio falls back to 1.
    r = refine_vertex({10, 20, -1000}, {10, 20, -1000}, screen(317, 235), v.data);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value.ratio, 1.0f);
    EXPECT_NEAR(r->value.x, 417.23050f, 1e-4);
}

TEST(SubpixelRefine, SkippedVertices) {
    View v;
    struct Case {
        const char* name;
        std::array<int32_t, 3> game;
        uint32_t screen;
        int32_t x_offset;
    } cases[] = {
        {"not projected", {10, 20, -1000}, kNotProjected, 100},
        {"outside the horizontal table", {10, 20, -1000}, screen(317, 235), 1800},
        {"index 0", {10, 20, -1000}, screen(317, 235), -317},
        {"more than 1.5 pixels from the game's", {10, 20, -1000}, screen(319, 235), 100},
        {"negative screen y", {10, 20, -1000}, screen(317, -5), 100},
    };
    // Each case changes only x_offset on the shared view. With 1800, index 317 + 1800 is past the
    // 2048 entries; -317 gives index 0. Screen x 319 maps to 419, about 1.77 from the precise
    // 417.23.
    for (const auto& c : cases) {
        v.data.x_offset = c.x_offset;
        EXPECT_FALSE(refine_vertex({int16_t(c.game[0]), int16_t(c.game[1]), int16_t(c.game[2])}, c.game,
                                   c.screen, v.data))
            << c.name;
    }
    // A vertex at the screen centre: depth 0 gives d = -128 and is kept, depth 1 is too near.
    v.data.x_offset = 100;
    EXPECT_TRUE(refine_vertex({0, 0, 0}, {0, 0, 0}, screen(320, 240), v.data));
    EXPECT_FALSE(refine_vertex({0, 0, 1}, {0, 0, 1}, screen(320, 240), v.data));
    // The edge index 2046 still has its neighbours.
    v.data.x_offset = 2046 - 317;
    // 2046 = 317 + 1729, and both neighbours, 2045 and 2047, lie inside the 2048 entries.
    EXPECT_TRUE(refine_vertex({10, 20, -1000}, {10, 20, -1000}, screen(317, 235), v.data));
}

TEST(SubpixelSwitch, PreciseGeometry) {
    // The switch is process-wide and starts on; the test turns it back on so later tests see the
    // default.
    EXPECT_TRUE(precise_geometry());
    set_precise_geometry(false);
    EXPECT_FALSE(precise_geometry());
    set_precise_geometry(true);
}

}  // namespace
}  // namespace qv::subpixel
