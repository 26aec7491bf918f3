#include "chunks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace qv::chunks {
namespace {

TEST(Chunks, KeysFloorAndSaturate) {
    struct Case { double x; int64_t kx; };
    const Case cases[] = {{-1, -1}, {8192, 1}, {8191.9, 0}, {0, 0}, {-8192, -1}, {-8192.5, -2},
                          {NAN, 0}, {1e300, INT64_MAX}, {-1e300, INT64_MIN}};
    for (const auto& c : cases) EXPECT_EQ(chunk_key(c.x, 0).kx, c.kx) << c.x;
}

TEST(Chunks, MortonOrder) {
    std::vector<ChunkKey> keys = {{2, 0}, {1, 1}, {0, 1}, {1, 0}, {0, 0}, {-2, 3}, {-1, 0}, {0, -1}, {-1, -1}};
    std::ranges::stable_sort(keys, morton_before);
    const std::vector<ChunkKey> want = {{-1, -1}, {0, -1}, {-1, 0}, {-2, 3}, {0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 0}};
    EXPECT_EQ(keys, want);
    EXPECT_FALSE(morton_before({3, 3}, {3, 3}));
    // Keys equal in their low 32 bits fall back to the signed coordinates.
    EXPECT_TRUE(morton_before({5, 0}, {5 + (int64_t{1} << 32), 0}));
}

scene::SceneMesh quad(uint32_t material, float height) {
    scene::SceneMesh m;
    m.vertices = {{{0, 0, 0}}, {{10, 0, 0}}, {{10, height, 0}}, {{0, height, 0}}};
    m.indices = {0, 1, 2, 0, 2, 3};
    m.ranges = {{0, 6, material}};
    return m;
}

scene::SceneStatic at(double x, double y, double z, uint32_t mesh) {
    scene::SceneStatic s;
    s.placement.origin = {x, y, z};
    s.mesh = mesh;
    s.phase = -3;
    s.scroll = {1.5f, 2.0f};
    return s;
}

TEST(Chunks, MergesPerBatchAndChunk) {
    scene::NativeScene sc;
    sc.meshes = {quad(0, 50), quad(1, 50)};
    sc.statics = {at(100, 10, 100, 0), at(200, 31, 100, 0), at(9000, 0, 100, 0), at(300, 0, 300, 1), at(-5, 0, 0, 7)};
    const auto c = build_chunks(sc, [](uint32_t m) { return m; });
    ASSERT_EQ(c.records.size(), 3u);  // chunks (-1, 0), (0, 0), (1, 0)
    EXPECT_EQ(c.chunk_statics[1], (std::vector<uint32_t>{0, 1, 3}));
    EXPECT_EQ(c.chunk_statics[0], (std::vector<uint32_t>{4}));
    const std::vector<MergedDraw> draws = {{0, 1, 0, 12}, {0, 2, 12, 6}, {1, 1, 18, 6}};
    EXPECT_EQ(c.draws, draws);
    EXPECT_EQ(c.records[1].origin, (std::array<double, 3>{4096, 16, 4096}));  // round(15.5), away from zero
    // The static with a missing mesh has its record and no geometry: its chunk's sphere is empty.
    EXPECT_EQ(c.records[0].radius, 0.0f);
    EXPECT_EQ(c.statics[4][0], 0u);
    EXPECT_EQ(c.statics[0], (StaticRecord{1, uint32_t(-3), 0x3FC00000u, 0x40000000u}));
    EXPECT_EQ(c.vertices[0].slot, kStaticBit | 0);
    EXPECT_EQ(c.vertices[0].position, (std::array<float, 3>{100 - 4096, -6, 100 - 4096}));
    EXPECT_EQ(c.indices.size(), 24u);
}

TEST(Chunks, MissingVertexDropsItsTriangleOnly) {
    scene::NativeScene sc;
    auto m = quad(0, 1);
    m.indices = {0, 1, 9, 0, 2, 3, 1, 2};  // a missing vertex, a good triangle, two leftover indices
    m.ranges = {{0, 8, 0}, {5, 2, 0}};     // and a reversed group
    sc.meshes = {m};
    sc.statics = {at(0, 0, 0, 0)};
    const auto c = build_chunks(sc, [](uint32_t) { return 0u; });
    EXPECT_EQ(c.indices, (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(c.vertices.size(), 3u);
}

TEST(Chunks, StaticBases) {
    scene::NativeScene sc;
    sc.meshes = {quad(0, 50), quad(0, 2000), quad(1, 50)};
    sc.statics = {at(0, 0, 0, 0), at(0, 0, 0, 1), at(0, 0, 0, 2)};
    const auto c = build_chunks(sc, [](uint32_t m) { return m; });
    const auto bases = static_bases(sc, c, [](uint32_t m) { return m == 0; });
    const auto ranges = base_ranges(bases, 3);
    EXPECT_EQ(ranges[0], (std::pair<uint32_t, uint32_t>{0, 6}));  // 50 tall: all of it
    // 2000 tall: the lowest 400; each triangle has corners on both sides of the threshold: one
    // becomes a quadrilateral (two triangles), the other a triangle.
    EXPECT_EQ(ranges[1], (std::pair<uint32_t, uint32_t>{6, 9}));
    EXPECT_EQ(ranges[2], (std::pair<uint32_t, uint32_t>{0, 0}));  // blended: no base
    float top = -1e9f;
    for (uint32_t v = 6; v < 15; ++v) top = std::max(top, bases[v].position[1] + float(c.records[0].origin[1]));
    EXPECT_EQ(top, 400.0f);
    EXPECT_EQ(bases[6].static_index, 1u);
}

}  // namespace
}  // namespace qv::chunks
