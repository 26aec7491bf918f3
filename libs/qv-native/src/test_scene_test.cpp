/*
 * Checks the scene that build makes from its fixed rules: its counts of textures, materials,
 * meshes, statics and objects, the triangles drawn per mesh group, the mesh generators' sizes,
 * texture sizes and the RGB565 tint, each static group's clearance from the camera path, feature
 * parsing and what left-out features do to the materials, and that a rebuild gives the same bytes.
 * full builds the complete scene once and every test reads it; fingerprint folds all of its fields
 * into one 64-bit FNV-1a hash, which is checked against a fixed value.
 */
#include "test_scene.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <map>
#include <cstring>

namespace qv::test_scene {
namespace {

// FNV-1a over every field of the built scene.
struct Fnv {
    // The 64-bit FNV offset basis; each byte is XORed in before the multiply by the FNV prime, the
    // order that makes it FNV-1a.
    uint64_t h = 0xcbf29ce484222325ull;
    void bytes(const void* p, size_t n) {
        for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<const uint8_t*>(p)[i]) * 0x100000001b3ull;
    }
    // Hashes the value's bytes as they lie in memory, so the hash follows each field's exact bits.
    template <class T> void pod(const T& v) { bytes(&v, sizeof v); }
    template <class T> void list(const std::vector<T>& v) {
        // The size goes in first so that element runs split differently between consecutive lists
        // give different hashes; it is widened to uint64_t so that 32-bit and 64-bit builds feed
        // the same bytes.
        pod(uint64_t{v.size()});
        // An empty vector contributes only its size; its data pointer is never read.
        if (!v.empty()) bytes(v.data(), v.size() * sizeof(T));
    }
};

// Fields are hashed in a fixed order: textures, frame entries, materials, meshes, statics,
// objects, then the fade kinds and absolute positions.
uint64_t fingerprint(const TestScene& ts) {
    Fnv f;
    for (const auto& t : ts.scene.textures) {
        f.pod(t.format), f.pod(t.width), f.pod(t.height), f.pod(t.mips);
        if (t.palette) f.pod(*t.palette);
        f.list(t.texels);
    }
    f.list(ts.scene.frame_entries);
    for (const auto& m : ts.scene.materials) {
        f.pod(m.textured), f.pod(m.texture), f.pod(m.reflect), f.pod(m.env), f.pod(m.layer), f.pod(m.stand);
        // The variant index is widened to a fixed 64-bit width, and the Blend or ChromaKey payload
        // follows below, so both a change of alternative and a change of its contents alter the
        // hash.
        f.pod(m.pull), f.pod(uint64_t{m.kind.index()}), f.pod(m.first_frame), f.pod(m.frame_count), f.pod(m.animation);
        f.pod(m.clamp_s), f.pod(m.clamp_t), f.pod(m.replace), f.pod(m.filter), f.pod(m.cull);
        if (const auto* b = std::get_if<scene::Blend>(&m.kind)) f.pod(*b);
        if (const auto* k = std::get_if<scene::ChromaKey>(&m.kind)) f.pod(k->key);
    }
    for (const auto& m : ts.scene.meshes) {
        for (const auto& v : m.vertices) f.pod(v.position), f.pod(v.normal), f.pod(v.uv), f.pod(v.colour);
        f.list(m.indices);
        for (const auto& r : m.ranges) f.pod(r.first), f.pod(r.end), f.pod(r.material);
    }
    for (const auto& s : ts.scene.statics) {
        f.pod(s.placement.origin), f.pod(s.placement.basis), f.pod(s.scroll), f.pod(s.mesh), f.pod(s.phase);
    }
    for (const auto& o : ts.objects) {
        f.pod(o.x), f.pod(o.y), f.pod(o.z), f.pod(o.phase), f.pod(o.spin), f.pod(o.sx), f.pod(o.sy), f.pod(o.sz);
        f.pod(o.mesh), f.pod(o.kind);
    }
    f.list(ts.fade_kinds);
    f.list(ts.positions);
    return f.h;
}

// A function-local static, so the full scene is built once, on first use, and shared by every
// test.
const TestScene& full() {
    static const TestScene ts = build({});
    return ts;
}

TEST(TestScene, Counts) {
    const auto& ts = full();
    EXPECT_EQ(ts.scene.textures.size(), 22u);
    EXPECT_EQ(ts.scene.frame_entries.size(), 12u);
    EXPECT_EQ(ts.scene.materials.size(), 14u);
    EXPECT_EQ(ts.scene.meshes.size(), 1038u);
    EXPECT_EQ(ts.scene.statics.size(), 2121u);
    EXPECT_EQ(ts.objects.size(), 140u);
    ASSERT_EQ(ts.fade_kinds.size(), 2121u);
    EXPECT_EQ(ts.positions.size(), 2121u);
    const auto kinds = [&](uint8_t k) { return std::ranges::count(ts.fade_kinds, k); };
    EXPECT_EQ(kinds(0), 1024);
    EXPECT_EQ(kinds(1), 420);
    EXPECT_EQ(kinds(2), 320);
    EXPECT_EQ(kinds(3), 357);
    // Static triangles by the mesh each static draws.
    std::map<uint32_t, uint64_t> by_mesh;
    uint64_t total = 0;
    for (const auto& s : ts.scene.statics) {
        const uint64_t t = ts.scene.meshes[s.mesh].indices.size() / 3;
        // Meshes 0 to 1023 are the terrain tiles: they are summed under key 0, and every other
        // mesh keeps its own index as its key.
        by_mesh[s.mesh < 1024 ? 0 : s.mesh] += t;
        total += t;
    }
    EXPECT_EQ(by_mesh[0], 131072u);                                      // terrain
    EXPECT_EQ(by_mesh[1031] + by_mesh[1032] + by_mesh[1033], 27648u);    // balls
    EXPECT_EQ(by_mesh[1024] + by_mesh[1025] + by_mesh[1026], 5040u);     // boxes
    EXPECT_EQ(by_mesh[1037], 2880u);                                     // markings
    // Besides the four groups above, 320 statics add 4 triangles each and 70 + 50 + 80 + 120 = 320
    // more add 2 each.
    EXPECT_EQ(total, 131072u + 27648u + 5040u + 2880u + 320 * 4 + (70 + 50 + 80 + 120) * 2);
    EXPECT_EQ(ts.ball_meshes, (std::array<uint32_t, 3>{1031, 1032, 1033}));
    uint32_t balls = 0;
    // kind is 0 or 1, so the sum counts the mirror balls.
    for (const auto& o : ts.objects) balls += o.kind;
    EXPECT_EQ(balls, 14u);
}

TEST(TestScene, MeshSizes) {
    struct Case { scene::SceneMesh mesh; size_t vertices, indices; };
    // The expected sphere sizes come to 17 rows of segments + 1 vertices and 16 bands of segments
    // × 6 indices: 17 × 25 = 425 and 16 × 24 × 6 = 2304.
    const Case cases[] = {
        {sphere_mesh(7, 24, false), 425, 2304}, {sphere_mesh(9, 32, true), 561, 3072},
        {cube_mesh(1, 0xFFFFFF), 24, 36},       {card_mesh(5, 1, ~0u), 4, 6},
        {full().scene.meshes[1028], 8, 12},     {full().scene.meshes[0], 81, 384},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.mesh.vertices.size(), c.vertices);
        EXPECT_EQ(c.mesh.indices.size(), c.indices);
        ASSERT_EQ(c.mesh.ranges.size(), 1u);
        EXPECT_EQ(c.mesh.ranges[0].end, c.indices);
    }
    const auto cube = cube_mesh(1, 0x285AC8);
    // 0x285AC8 read as 0xBBGGRR is red 200, green 90, blue 40; times 0.8 with truncation that
    // gives 160, 72, 32.
    EXPECT_EQ(cube.vertices[0].colour, (std::array<uint8_t, 4>{160, 72, 32, 255}));  // x 0.8, truncated
    EXPECT_EQ(cube.vertices[0].position, (std::array<float, 3>{0.5f, -0.5f, 0.5f}));
}

TEST(TestScene, TexturesAndTint) {
    const auto& t = full().scene.textures;
    EXPECT_EQ(t[12].width, 32u);
    EXPECT_EQ(t[12].height, 16u);
    EXPECT_EQ(t[11].width, 64u);
    EXPECT_EQ(t[3].palette->at(0), 0xFF00FFu);
    for (const auto& tex : t) {
        // Formats 2 to 4 store two bytes a texel, and the scene's other formats one.
        const uint32_t bpt = tex.format == 2 || tex.format == 3 || tex.format == 4 ? 2 : 1;
        EXPECT_EQ(tex.texels.size(), size_t{tex.width} * tex.height * bpt);
    }
    const std::vector<uint8_t> white = {0xFF, 0xFF};
    // 0xFFFF in RGB565 has green 63; halved that is 31.5, truncated to 31, which makes the word
    // 0xFBFF, stored low byte first.
    EXPECT_EQ(tint_texels(white, 1.0f, 0.5f, 1.0f), (std::vector<uint8_t>{0xFF, 0xFB}));  // green 63 -> 31
    // The sign bar grows with the frame: frame 3's covers half its width.
    const auto& s3 = t[12].texels;
    EXPECT_EQ(s3[15 * 32 + 15], 3);
    EXPECT_NE(s3[15 * 32 + 16], 3);
}

TEST(TestScene, NothingStandsOnThePath) {
    const auto& sc = full().scene;
    // Each group gives the index of its first static, its count, and the least distance it must
    // keep from the path.
    const struct { size_t first, count; double r; } groups[] = {
        {1024, 420, 700}, {1444, 320, 400}, {1764, 70, 300}, {1834, 50, 200}, {1884, 36, 500}, {1920, 80, 350}};
    for (const auto& g : groups) {
        for (size_t i = g.first; i < g.first + g.count; ++i) {
            const auto& o = sc.statics[i].placement.origin;
            // Origins are absolute, so the scene origin is subtracted to get the scene-relative
            // coordinates that path_distance takes.
            EXPECT_GT(path_distance(o[0] - kOriginX, o[2] - kOriginZ), g.r) << i;
        }
    }
    EXPECT_EQ(sc.statics[1920].phase, -1);
    EXPECT_EQ(sc.statics[1921].phase, 1000);
    EXPECT_EQ(sc.statics[1927].phase, (6 << 10) | 1000);
}

TEST(TestScene, FeaturesFromTheList) {
    EXPECT_EQ(parse_features(" REFLECT , Anim "), (TestFeatures{.anim = true, .reflect = true}));
    // Only commas separate items, and an item must match a name exactly: no semicolons, no
    // substrings.
    EXPECT_EQ(parse_features("reflect;anim"), TestFeatures{});
    EXPECT_EQ(parse_features("fadeanim"), TestFeatures{});
    EXPECT_EQ(parse_features(nullptr), TestFeatures{});
    EXPECT_EQ(parse_features("sky,multiply,fade"), (TestFeatures{.fade = true, .sky = true, .multiply = true}));
    const auto off = build({.anim = true, .reflect = true});
    EXPECT_EQ(off.scene.materials[7].reflect, 0u);
    // Animation 2 is the value that plan_textures' first pass skips, so these materials get no
    // frame range there.
    EXPECT_EQ(off.scene.materials[7].animation, 2);
    EXPECT_EQ(off.scene.materials[12].animation, 2);
    EXPECT_EQ(full().scene.materials[7].animation, 1);
    EXPECT_EQ(full().scene.materials[12].animation, 0);
}

TEST(TestScene, RebuildsByteForByte) {
    const auto again = build({});
    // A second build must hash the same as the cached one; the constant then pins the value
    // itself.
    EXPECT_EQ(fingerprint(again), fingerprint(full()));
    // The same value on every build, 32-bit and 64-bit alike.
    EXPECT_EQ(fingerprint(full()), 0xa422b3e613706c01ull) << std::hex << fingerprint(full());
}

}  // namespace
}  // namespace qv::test_scene
