/*
 * Tests plan_upload on hand-built scenes and on the shared test scene. Each test builds a
 * scene::NativeScene, plans it and checks the plan's materials, batches, index and vertex buffers,
 * draw ranges and stats. The helpers mat and tex make a textured material and a texture filled
 * with ones, so a test sets only the fields it probes. The golden test also checks that
 * upload_counts carries the stats' figures through unchanged.
 */
#include "upload.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "test_scene.hpp"

namespace qv::upload {
namespace {

// Every material made here is textured and names texture index `texture`. An index past the
// scene's texture list (5 against one texture below) exercises the out-of-range path.
scene::SceneMaterial mat(uint32_t texture, scene::MaterialKind kind = scene::Opaque{}, uint8_t cull = 1) {
    scene::SceneMaterial m;
    m.textured = 1;
    m.texture = texture;
    m.kind = kind;
    m.cull = cull;
    return m;
}

// size_t{w} widens before the multiply, so the texel count is computed in size_t and not in 32
// bits.
scene::TextureEntry tex(uint32_t w, uint32_t h) {
    scene::TextureEntry t;
    t.format = 7;
    t.width = w;
    t.height = h;
    t.texels.assign(size_t{w} * h, 1);
    return t;
}

// An empty scene still gets one-element buffers: one default Mat, one vertex, index 0, one normal,
// one static and one frame slice. Every stat stays zero, so the stats do not count these
// placeholders.
TEST(Upload, EmptySceneGetsPlaceholders) {
    const auto p = plan_upload({});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->stats, UploadStats{});
    EXPECT_EQ(p->mats, std::vector<Mat>(1));
    EXPECT_EQ(p->vertices, std::vector<chunks::VsIn>(1));
    EXPECT_EQ(p->indices, std::vector<uint32_t>{0});
    EXPECT_EQ(p->normals.size(), 1u);
    EXPECT_EQ(p->statics.size(), 1u);
    EXPECT_EQ(p->frame_slices, std::vector<uint32_t>{0});
}

// Eleven materials over one 4x4 texture, in order 0 to 10: plain, chroma-keyed, cull 2, three
// blends, a decal with pull 0, a world material with pull 50, texture 5, a standing decal with
// stand 7, and a plain copy.
TEST(Upload, MaterialsAndBatches) {
    scene::NativeScene sc;
    sc.textures = {tex(4, 4)};
    auto decal = mat(0);
    decal.layer = scene::Layer::Decal;
    decal.pull = 0;
    auto world = mat(0);
    world.pull = 50;
    auto standing = mat(0);
    standing.layer = scene::Layer::DecalStanding;
    standing.stand = 7;
    auto opaque_codes = mat(0);
    sc.materials = {
        mat(0), mat(0, scene::ChromaKey{0x123456}), mat(0, scene::Opaque{}, 2),
        mat(0, scene::Blend{scene::BlendFactor::DstColor, scene::BlendFactor::One}),
        mat(0, scene::Blend{scene::BlendFactor::SrcAlpha, scene::BlendFactor::SrcColor}),
        mat(0, scene::Blend{scene::BlendFactor::SrcAlpha, scene::BlendFactor::InvSrcAlpha}),
        decal, world, mat(5), standing, opaque_codes,
    };
    const auto p = plan_upload(sc);
    ASSERT_TRUE(p);
    const auto& b = p->material_batch;
    EXPECT_EQ(b[0], b[1]);  // chroma keys differ, same array: one batch
    EXPECT_NE(b[0], b[2]);  // cull modes differ
    // Material 10 equals material 0 field for field, so it lands in the same batch.
    EXPECT_EQ(b[0], b[10]);
    // Blends DstColor/One and SrcAlpha/SrcColor get F_NOFOG, while SrcAlpha/InvSrcAlpha and the
    // opaque material do not.
    EXPECT_EQ(p->mats[3].flags & F_NOFOG, F_NOFOG);
    EXPECT_EQ(p->mats[4].flags & F_NOFOG, F_NOFOG);
    EXPECT_EQ(p->mats[5].flags & F_NOFOG, 0u);
    EXPECT_EQ(p->mats[0].flags & F_NOFOG, 0u);
    // A chroma key adds F_KEYED beside F_TEXTURED and no other flag.
    EXPECT_EQ(p->mats[1].flags, F_TEXTURED | F_KEYED);
    // The decal's pull of 0 comes out as 0.001, and the world material's pull of 50 comes out as
    // 0, so the planned pull depends on the layer and not only on the input value.
    EXPECT_EQ(p->mats[6].pull, 0.001f);
    EXPECT_EQ(p->mats[7].pull, 0.0f);
    EXPECT_EQ(p->mats[8].flags & F_TEXTURED, 0u);  // texture out of range
    EXPECT_EQ(p->mats[8].slice, 0u);
    // The batch of the material with the out-of-range texture carries array 0xFFFF.
    EXPECT_EQ(p->batches[b[8]].array, 0xFFFF);
    EXPECT_EQ(p->mats[9].flags & F_STAND, F_STAND);
    EXPECT_EQ(p->mats[9].stand, 7.0f);
    // A material that sets no environment fields gets env {1, 1, 0, 0}.
    EXPECT_EQ(p->mats[0].env, (std::array<float, 4>{1, 1, 0, 0}));
    // Sorted: world (1) before decals (2) before blended world (4); none before present blends.
    EXPECT_TRUE(std::ranges::is_sorted(p->batches));
    // The last batch has layer class 4, the highest class this scene's materials produce.
    EXPECT_EQ(p->batches.back().layer_class, 4);
    EXPECT_EQ(p->stats.batches, p->batches.size());
}

// One mesh of five vertices, with vertex 4 at (2, 4, 6). Range {0, 9, 0} covers triangles 0-1-2,
// 0-9-3 and 2-3-4 with material 0, {9, 12, 1} covers one triangle with material 1, and {8, 3, 0}
// ends before it starts and yields no draw range.
TEST(Upload, MeshesAndNormals) {
    scene::NativeScene sc;
    sc.materials = {mat(0), mat(0)};
    sc.materials[1].reflect = 1;
    scene::SceneMesh m;
    m.vertices.resize(5);
    m.vertices[4].position = {2, 4, 6};
    m.indices = {0, 1, 2, 0, 9, 3, 2, 3, 4, 0, 1, 2};
    m.ranges = {{0, 9, 0}, {9, 12, 1}, {8, 3, 0}};
    sc.meshes = {m};
    const auto p = plan_upload(sc);
    ASSERT_TRUE(p);
    // The triangle naming vertex 9 is dropped whole; 2, 3, 4 keeps its place.
    EXPECT_EQ(p->meshes[0].ranges, (std::vector<DrawRange>{{0, 0, 6}, {1, 6, 3}}));
    // Each group renumbers its vertices: material 0's triangles become 0,1,2 and 2,3,4, and
    // material 1's copy of 0,1,2 becomes 5,6,7. That gives 5 + 3 = 8 vertices in all.
    EXPECT_EQ(std::vector<uint32_t>(p->indices.begin(), p->indices.begin() + 9), (std::vector<uint32_t>{0, 1, 2, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(p->vertices.size(), 8u);  // vertices are shared within a group only
    EXPECT_EQ(p->normals.size(), 8u);   // the last vertex is a reflecting material's
    // The centre is halfway between the other vertices' default position and vertex 4's (2, 4, 6).
    EXPECT_EQ(p->meshes[0].centre, (std::array<float, 3>{1, 2, 3}));
    // Only three triangles count; the dropped triangle is not counted.
    EXPECT_EQ(p->stats.mesh_triangles, 3u);
    // With no reflecting material no normals are counted, yet the normals buffer keeps its
    // one-element placeholder.
    sc.materials[1].reflect = 0;
    const auto plain = plan_upload(sc);
    EXPECT_EQ(plain->stats.normals, 0u);
    EXPECT_EQ(plain->normals.size(), 1u);
}

// Golden figures for the default test scene: any change in the planning rules shows here as a
// changed number.
TEST(Upload, TestSceneGolden) {
    const auto ts = test_scene::build({});
    const auto p = plan_upload(ts.scene);
    ASSERT_TRUE(p);
    const UploadStats want{.textures = 22, .arrays = 9, .texture_bytes = 1406288, .materials = 14, .animated = 2,
                           .batches = 14, .chunks = 79, .static_triangles = 168560, .mesh_triangles = 137340,
                           .vertices = 208584, .normals = 118920, .base_triangles = 131852};
    EXPECT_EQ(p->stats, want);
    const auto counts = upload_counts(p->stats);
    EXPECT_EQ(std::tuple(counts.arrays, counts.texture_bytes, counts.static_triangles, counts.vertices),
              std::tuple(9u, uint64_t{1406288}, uint64_t{168560}, uint64_t{208584}));
    // Both animated materials keep all their frames in one array each.
    EXPECT_EQ(p->textures.frame_slices.size(), 12u);
    // Material 12 is expected to carry 8 animation frames.
    EXPECT_EQ(p->mats[12].anim_count, 8u);
    // Material 7 combines animation, animated environment and reflection.
    EXPECT_EQ(p->mats[7].flags & (F_ANIM | F_ANIM_ENV | F_REFLECT), F_ANIM | F_ANIM_ENV | F_REFLECT);
    // The views' sky texture, which no material uses, has its own-size slot too.
    const auto& sky = p->textures.arrays[p->textures.lookup.at(20).array];
    // The sky slot has the texture's own 256x256 size and a single mip level.
    EXPECT_EQ(std::tuple(sky.width, sky.height, sky.mips), std::tuple(256u, 256u, 1u));
}

}  // namespace
}  // namespace qv::upload
