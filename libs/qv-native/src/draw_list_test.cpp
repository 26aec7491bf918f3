#include "draw_list.hpp"

#include <gtest/gtest.h>

namespace qv::renderer::list {
namespace {

// Batches: 0 sky, 1 world, 2 world (other), 3 decal, 4 blended. Materials map 1:1 onto batches;
// material 4 reflects.
struct Fixture {
    std::vector<Chunk> chunks;
    std::vector<Merged> merged;
    std::vector<BatchKey> keys;
    std::vector<std::vector<Range>> meshes;
    std::vector<uint32_t> material_batch{0, 1, 2, 3, 4};
    std::vector<uint8_t> reflect{0, 0, 0, 0, 1};
    FrameState st;
    native::View view;
    Fixture() {
        keys.resize(5);
        keys[0].layer_class = kSky;
        keys[1].layer_class = kWorld;
        keys[2].layer_class = kWorld;
        keys[2].cull = 1;
        keys[3].layer_class = kDecal;
        keys[4].layer_class = kBlended;
        // Chunks 0 and 2 ahead of the eye, chunk 1 behind it.
        chunks = {{{0, 0, 0}, 10, {0, 0, 100}}, {{0, 0, 0}, 10, {0, 0, -500}}, {{0, 0, 0}, 10, {0, 0, 300}}};
        view.viewport = {0, 0, 640, 480};
        view.projection = {{320, 240}, {320, 320}, 10, 10000};
        view.rotation = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    }
    Scene scene() const { return {chunks, merged, keys, meshes, material_batch, reflect}; }
    Scratch run(std::span<const std::vector<Range>> extra = {}, bool tested = false) {
        Scratch out;
        stats = {};
        build(scene(), st, extra, view_planes(view, 0), {0, 0, 0}, view.rotation, tested, out, stats);
        return out;
    }
    DrawStats stats;
};

TEST(DrawList, TouchingStaticsOfOneBatchJoinAndCulledChunksSplitThem) {
    Fixture f;
    f.merged = {{1, 0, 0, 30}, {1, 2, 30, 60}, {1, 1, 90, 3}, {1, 2, 93, 6}, {2, 2, 99, 3}, {1, 2, 102, 3},
                {4, 0, 200, 6}, {4, 2, 206, 6}, {0, 1, 300, 3}};
    const auto out = f.run();
    ASSERT_EQ(out.items.size(), 7u);
    EXPECT_EQ(out.items[0], (DrawItem{1, 0, 90, 0, 1, 100.0f, 0}));  // joined, the first chunk's depth
    EXPECT_EQ(out.items[1].first_index, 93u);                         // after the culled chunk
    EXPECT_EQ(out.items[1].index_count, 6u);
    EXPECT_EQ(out.items[2].batch, 2u);  // the other batch ended the run of batch 1
    EXPECT_EQ(out.items[3].first_index, 102u);
    EXPECT_EQ(out.items[4].first_index, 200u);  // blended: each its own item, own depth
    EXPECT_EQ(out.items[4].depth, 100.0f);
    EXPECT_EQ(out.items[5].first_index, 206u);
    EXPECT_EQ(out.items[5].depth, 300.0f);
    EXPECT_EQ(out.items[6].first_index, 300u);  // sky kept in a culled chunk
    for (uint32_t i = 0; i < out.items.size(); ++i) EXPECT_EQ(out.items[i].tie, i);
    EXPECT_EQ(f.stats.chunks, 2u);
}

TEST(DrawList, BackingPassesSplitOpaqueWorldByPassChunks) {
    Fixture f;
    f.merged = {{1, 0, 0, 30}, {1, 2, 30, 30}};
    f.st.backing_given = true;
    f.st.pass_chunks = {std::vector<uint8_t>{1, 0, 1}, std::vector<uint8_t>{1, 0, 0}, std::vector<uint8_t>{0, 0, 0}};
    const auto out = f.run();
    ASSERT_EQ(out.items.size(), 2u);
    EXPECT_EQ(out.items[0].sub_key, 2);  // pass 1 has no chunk 2: its run ends first
    EXPECT_EQ(out.items[0].index_count, 30u);
    EXPECT_EQ(out.items[1].sub_key, 1);  // pass 0 joins both chunks; pass 2 has none
    EXPECT_EQ(out.items[1].index_count, 60u);
    f.st.chunk_visible = {0, 0, 0};  // faded statics: a culled-by-fade chunk ends every run
    EXPECT_TRUE(f.run().items.empty());
}

TEST(DrawList, InstancesGroupUnlessCulledOrSplitByOrderBytes) {
    Fixture f;
    f.meshes = {{{1, 0, 36}, {4, 36, 6}}, {{3, 0, 6}}};
    f.st.instance_spheres.resize(10, {{0, 0, 200}, 5});
    f.st.instance_spheres[7] = {{0, 0, -200}, 5};  // behind the eye
    f.st.instance_spheres[9].centre[2] = 400;
    f.st.mesh_runs = {{0, 1, {5, 9, 7, 2}}, {1, 5, {3, 4, 6}}};
    f.st.order.assign(10, 0);
    f.st.order[3] = f.st.order[4] = f.st.order[6] = 2;
    const auto out = f.run({}, true);
    // Mesh 0: group [5, 9] (not consecutive, order 0), 7 culled, group [2].
    // Mesh 1 has decals with order 2: 3, 4 join; 6 does not follow 4.
    ASSERT_EQ(out.items.size(), 3 + 2 + 1 + 1u);
    EXPECT_EQ(out.items[0], (DrawItem{1, 0, 36, 1, 2, 200.0f, 0x01000000u + 64 * 5, 0, 0, 0, 1, 0}));
    EXPECT_EQ(out.items[1], (DrawItem{4, 36, 6, 1, 1, 200.0f, 0x01000001u + 64 * 5, 0, 0, 0, 1, 1}));
    EXPECT_EQ(out.items[2], (DrawItem{4, 36, 6, 2, 1, 400.0f, 0x01000001u + 64 * 9, 0, 0, 0, 1, 1}));
    EXPECT_EQ(out.items[3].first_instance, 4u);
    EXPECT_EQ(out.items[5], (DrawItem{3, 0, 6, 5, 2, 200.0f, 0x01000000u + 64 * 3, 0, 2, 0, 1, 0}));
    EXPECT_EQ(out.items[6].first_instance, 7u);
    EXPECT_EQ(f.stats.instances, 6u);
    EXPECT_EQ(out.backing, (std::vector<BackingDraw>{{0, 42, 1, 2}, {0, 42, 4, 1}, {0, 6, 5, 2}, {0, 6, 7, 1}}));
    EXPECT_TRUE(f.run({}, false).backing.empty());
}

TEST(DrawList, SkyMeshesAreNeverCulled) {
    Fixture f;
    f.meshes = {{{0, 0, 6}}};
    f.st.instance_spheres = {{{0, 0, -900}, 1}};
    f.st.mesh_runs = {{0, 1, {0}}};
    EXPECT_EQ(f.run().items.size(), 1u);
}

TEST(DrawList, ExtraDrawsAndGoldenStats) {
    Fixture f;
    f.merged = {{1, 0, 0, 30}, {4, 2, 30, 6}};
    f.st.extra_spheres = {{{0, 0, 150}, 1}, {{0, 0, 150}, 1}};
    const std::vector<std::vector<Range>> extra{{{2, 0, 12}, {4, 12, 3}}, {}};
    auto out = f.run(extra);
    ASSERT_EQ(out.items.size(), 4u);
    EXPECT_EQ(out.items[2], (DrawItem{2, 0, 12, 0, 1, 150.0f, 0x40000000u, 0, 0, 1, 1, 0}));
    EXPECT_EQ(out.items[3].tie, 0x40000001u);
    EXPECT_EQ(out.items[3].part_flag, 1);
    sort_items(out.items, f.keys, false);
    DrawStats stats = f.stats;
    count_draws(out.items, f.keys, stats);
    // 10 + 4 world triangles; the blended extra (flagged) draws three passes of 1 triangle.
    EXPECT_EQ(stats, (DrawStats{10 + 4 + 3 + 2, 1 + 1 + 3 + 1, 2, 0}));
}

}  // namespace
}  // namespace qv::renderer::list
