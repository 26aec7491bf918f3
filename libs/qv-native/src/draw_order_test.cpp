/*
 * Checks the draw-order rules against fixed batch keys: each layer class's priority, how world
 * items interleave with and without the backing passes, farthest-first order of blended statics
 * under the float total order, the stable_sort path for long lists, the pass table, and the blend
 * and cull mappings.
 */
#include "draw_order.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qv::renderer {
namespace {

// One batch per layer class, except world, which has an unflagged batch 1 and a flagged batch 2;
// batch 5 is blended.
std::vector<BatchKey> keys() {
    std::vector<BatchKey> k(6);
    k[0].layer_class = kSky;
    k[1].layer_class = kWorld;
    k[2].layer_class = kWorld;
    k[2].flagged = true;
    k[3].layer_class = kDecal;
    k[4].layer_class = kLate;
    k[5].layer_class = kBlended;
    k[5].blend = std::array<uint8_t, 2>{2, 3};
    return k;
}

DrawItem item(uint32_t batch, uint32_t tie, uint8_t sub = 0, uint8_t flagged = 0, float depth = 0) {
    DrawItem i;
    i.batch = batch;
    i.tie = tie;
    i.sub_key = sub;
    i.flagged = flagged;
    i.depth = depth;
    return i;
}

TEST(DrawOrder, LayerPriorities) {
    const auto k = keys();
    EXPECT_EQ(layer_priority(item(0, 0), k[0], false), 0u);
    EXPECT_EQ(layer_priority(item(1, 0), k[1], false), 10u);
    EXPECT_EQ(layer_priority(item(1, 0, 0, 1), k[1], true), 16u);
    // Sub keys 1-3 give 10, 12 and 14, all before the unsplit world item's 16.
    for (uint8_t s = 1; s <= 3; ++s) EXPECT_EQ(layer_priority(item(1, 0, s), k[1], true), 8u + 2 * s);
    EXPECT_EQ(layer_priority(item(5, 0, 0, 1), k[5], false), 20u);
    EXPECT_EQ(layer_priority(item(3, 0), k[3], false), 30u);
    EXPECT_EQ(layer_priority(item(4, 0), k[4], false), 32u);
    EXPECT_EQ(layer_priority(item(5, 0), k[5], false), 40u);
}

TEST(DrawOrder, OpaqueWorldInterleavesWithoutBackingAndPrecedesMovingObjectsWithIt) {
    const auto k = keys();
    // Without backing both world batches share priority 10, so items sort by batch, then by tie,
    // which puts the moving items (large ties) after the statics of their batch.
    std::vector<DrawItem> items{item(2, 0x01000000, 0, 1), item(1, 5), item(2, 3), item(1, 0x01000001, 0, 1)};
    sort_items(items, k, false);
    EXPECT_EQ(items[0].tie, 5u);
    EXPECT_EQ(items[1].tie, 0x01000001u);  // batch 1 then batch 2, statics and objects mixed
    EXPECT_EQ(items[2].tie, 3u);
    // With backing the sub keys order the items whatever their batch: sub 1 (tie 5), sub 2 (tie
    // 4), sub 3 (tie 3), then the moving item at 16.
    std::vector<DrawItem> backed{item(1, 0x01000000, 0, 1), item(2, 3, 3), item(1, 4, 2), item(2, 5, 1)};
    sort_items(backed, k, true);
    EXPECT_EQ(backed[0].tie, 5u);
    EXPECT_EQ(backed[1].tie, 4u);
    EXPECT_EQ(backed[2].tie, 3u);
    EXPECT_EQ(backed[3].tie, 0x01000000u);
}

TEST(DrawOrder, BlendedStaticsFarthestFirstUnderTheTotalOrder) {
    const auto k = keys();
    // Tie 7 is flagged blended (20) and tie 8 a decal (30); the rest are unflagged blended (40)
    // and sort by depth, with +0 before -0.
    std::vector<DrawItem> items{item(5, 1, 0, 0, 10.0f), item(5, 2, 0, 0, 50.0f), item(5, 3, 0, 0, 10.0f),
                                item(5, 4, 0, 0, -0.0f), item(5, 5, 0, 0, 0.0f), item(5, 6, 0, 0, -3.0f),
                                item(5, 7, 0, 1, 99.0f), item(3, 8)};
    sort_items(items, k, false);
    std::vector<uint32_t> ties;
    for (const auto& i : items) ties.push_back(i.tie);
    // Overlay (20) before the decal (30), then blended statics: 50, 10 (ties 1, 3), +0, -0, -3.
    EXPECT_EQ(ties, (std::vector<uint32_t>{7, 8, 2, 1, 3, 5, 4, 6}));
}

TEST(DrawOrder, LargeListsSortTheSameWay) {
    const auto k = keys();
    std::vector<DrawItem> items;
    // Forty items take the stable_sort branch; the loop checks only that no item should come
    // before its predecessor.
    for (uint32_t i = 0; i < 40; ++i) items.push_back(item(i % 6, 100 - i, 0, 0, static_cast<float>(i % 7)));
    sort_items(items, k, false);
    for (size_t i = 1; i < items.size(); ++i) EXPECT_FALSE(layer_order(items[i], items[i - 1], k, false));
}

TEST(DrawOrder, PassTable) {
    const auto k = keys();
    struct Case {
        DrawItem it;
        std::vector<DrawPass> want;
    };
    auto moving = [](uint32_t batch, uint8_t ob, uint8_t pf = 0) {
        DrawItem i = item(batch, 0, 0, 1);
        i.order = ob;
        i.part_flag = pf;
        return i;
    };
    // In the moving world row, order 70 with part flag 1 gives reference 0x80 + 64 + 70 % 64; the
    // moving blended row's order 64 wraps to 0x80, and a moving decal with order 64 gets only its
    // first pass.
    const Case cases[] = {
        {item(0, 0), {{kNoDepth, 0, 0}}},
        {item(1, 0), {{kDepthWriteMark, 0, 0}}},
        {item(2, 0), {{kDepthWriteMark, 64, 0}}},
        {item(2, 0, 2), {{kDepthWriteMark, 64, 6}}},
        {moving(1, 70, 1), {{kDepthWriteMark, 0x80 + 64 + 6, 0}}},
        {item(3, 0), {{kStencilEq80, 0, 0}, {kStencilEq80, 0x80, 1}}},
        {moving(3, 0), {{kStencilEq80, 0, 0}, {kStencilEq80, 0x80, 1}}},
        {moving(3, 5), {{kStencilEq80, 0, 0}, {kStencilLeBfNoDepth, 0x85, 1}}},
        {moving(3, 64), {{kStencilEq80, 0, 0}}},
        {item(4, 0), {{kStencilEqC0NoDepth, 0x40, 1}}},
        {item(5, 0), {{kDepthTest, 0, 0}}},
        {moving(5, 64), {{kStencilEqC0, 0xC0, 2}, {kStencilNeC0, 0xC0, 3}, {kDepthWriteMark, 0x80, kDrawOverlayDepth}}},
    };
    for (const auto& c : cases) {
        const auto p = passes_for(c.it, k[c.it.batch]);
        EXPECT_EQ(std::vector<DrawPass>(p.list().begin(), p.list().end()), c.want) << c.it.batch << " " << +c.it.order;
    }
}

TEST(DrawOrder, BlendFactorsAndCulling) {
    EXPECT_EQ(blend_factor(0), 1u);
    EXPECT_EQ(blend_factor(3), 6u);
    EXPECT_EQ(blend_factor(6), 9u);
    EXPECT_EQ(blend_factor(9), 8u);
    // Codes past 9 clamp to 9.
    EXPECT_EQ(blend_factor(200), 8u);
    EXPECT_EQ(rasterizer_for(0, true), (RasterKey{Cull::None, false}));
    EXPECT_EQ(rasterizer_for(1, false), (RasterKey{Cull::Back, true}));
    EXPECT_EQ(rasterizer_for(2, true), rasterizer_for(1, false));  // the same screen-space faces
    // Any non-zero mode other than 1 culls as mode 2 does.
    EXPECT_EQ(rasterizer_for(7, false), (RasterKey{Cull::Back, false}));
}

}  // namespace
}  // namespace qv::renderer
