#include "pixel_model.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace qv::d3d::model {
namespace {

StateConstants constants_with(std::array<uint32_t, 4> cc, std::array<uint32_t, 4> ac) {
    StateConstants k;
    k.cc = cc;
    k.ac = ac;
    k.tc = {1, 0, 1, 0};
    k.flags = {0, 1, 7, 0};
    k.constant_color = {1, 1, 1, 1};
    k.tex_range = {256, 256, 1.0f / 256.0f, 0};
    return k;
}

TEST(PixelModel, ColourCombineSevenWithTextureAlphaBlendsTowardsTheTexture) {
    // function 7, factor 4 (texture alpha), local iterated, other texture.
    const StateConstants k = constants_with({7, 4, 0, 1}, {1, 0, 0, 0});
    PixelIn in;
    in.iterated = {0.2f, 0.4f, 0.6f, 1.0f};
    in.sample = {1.0f, 0.0f, 0.5f, 0.25f};
    const auto out = shade(k, in);
    ASSERT_TRUE(out);
    EXPECT_FLOAT_EQ(out->r, 0.2f + 0.25f * (1.0f - 0.2f));
    EXPECT_FLOAT_EQ(out->g, 0.4f + 0.25f * (0.0f - 0.4f));
    EXPECT_FLOAT_EQ(out->b, 0.6f + 0.25f * (0.5f - 0.6f));
    EXPECT_FLOAT_EQ(out->a, 1.0f);
}

TEST(PixelModel, ChromaKeyDiscardsTheTextureColourWhateverTheFunction) {
    for (uint32_t fn : {0u, 1u, 3u, 7u}) {
        StateConstants k = constants_with({fn, 8, 0, 1}, {1, 0, 0, 0});
        k.chroma = {255, 0, 255, 1};
        PixelIn in;
        in.sample = {1.0f, 0.0f, 1.0f, 1.0f};
        EXPECT_FALSE(shade(k, in)) << fn;
        in.sample = {1.0f, 1.0f / 255.0f, 1.0f, 1.0f};
        EXPECT_TRUE(shade(k, in)) << fn;
    }
}

TEST(PixelModel, AlphaTestFunctions) {
    StateConstants k = constants_with({1, 0, 0, 0}, {1, 0, 0, 0});
    k.flags[3] = 128;
    PixelIn in;
    const float below = 127.0f / 255.0f, at = 128.0f / 255.0f, above = 129.0f / 255.0f;
    const bool want[8][3] = {{false, false, false}, {true, false, false}, {false, true, false}, {true, true, false},
                             {false, false, true},  {true, false, true},  {false, true, true},  {true, true, true}};
    for (uint32_t f = 0; f < 8; ++f) {
        k.flags[2] = f;
        int i = 0;
        for (float a : {below, at, above}) {
            in.iterated = {0.5f, 0.5f, 0.5f, a};
            EXPECT_EQ(bool(shade(k, in)), want[f][i]) << f << " " << i;
            ++i;
        }
    }
}

// Halves of alpha x 255 and colour x 255 go to the even neighbour: 64.5 is 64, 65.5 is 66.
TEST(PixelModel, AlphaTestAndChromaKeyRoundHalvesToEven) {
    StateConstants k = constants_with({1, 0, 0, 0}, {1, 0, 0, 0});
    k.flags[2] = 2;  // equal
    struct Case {
        float value;
        uint32_t taken_as;
    } cases[] = {{64.5f, 64}, {65.5f, 66}, {254.5f, 254}, {0.5f, 0}, {64.49f, 64}, {64.51f, 65}};
    for (const Case& c : cases) {
        PixelIn in;
        in.iterated = {0.5f, 0.5f, 0.5f, c.value / 255.0f};
        for (uint32_t ref : {c.taken_as - 1, c.taken_as, c.taken_as + 1}) {
            k.flags[3] = ref;
            EXPECT_EQ(bool(shade(k, in)), ref == c.taken_as) << c.value << " against " << ref;
        }
        StateConstants keyed = constants_with({1, 0, 0, 0}, {1, 0, 0, 0});
        keyed.chroma = {float(c.taken_as), float(c.taken_as), float(c.taken_as), 1};
        in.iterated = {c.value / 255.0f, c.value / 255.0f, c.value / 255.0f, 1.0f};
        EXPECT_FALSE(shade(keyed, in)) << c.value;
        keyed.chroma = {float(c.taken_as + 1), float(c.taken_as + 1), float(c.taken_as + 1), 1};
        EXPECT_TRUE(shade(keyed, in)) << c.value;
    }
}

TEST(PixelModel, FogTableEnds) {
    StateConstants k;
    for (int i = 0; i < 64; ++i) k.fog_table[i] = float(i) / 63.0f;
    EXPECT_EQ(fog_from_w(k, 1.0f), 0.0f);
    EXPECT_EQ(fog_from_w(k, 0.25f), 0.0f);
    const float t = 0.99990845f;
    const float want = k.fog_table[62] + (k.fog_table[63] - k.fog_table[62]) * t;
    EXPECT_NEAR(fog_from_w(k, 52428.0f), want, 1e-6f);
    EXPECT_NEAR(fog_from_w(k, 1e9f), want, 1e-6f);
    // Entry 4 lies at w = 2, entry 5 at 16 / 7.
    EXPECT_NEAR(fog_from_w(k, 2.0f), k.fog_table[4], 1e-6f);
    EXPECT_NEAR(fog_from_w(k, 16.0f / 7.0f), k.fog_table[5], 1e-5f);
}

TEST(PixelModel, FogMixesTowardsTheFogColour) {
    StateConstants k = constants_with({1, 0, 0, 0}, {1, 0, 0, 0});
    k.fog_color = {1.0f, 0.0f, 0.0f, 1.0f};  // iterated alpha
    PixelIn in;
    in.iterated = {0.0f, 1.0f, 0.0f, 0.25f};
    auto out = shade(k, in);
    ASSERT_TRUE(out);
    EXPECT_FLOAT_EQ(out->r, 0.25f);
    EXPECT_FLOAT_EQ(out->g, 0.75f);
    k.fog_color[3] = 2.0f;  // table
    for (int i = 0; i < 64; ++i) k.fog_table[i] = 0.5f;
    in.oow = 0.01f;
    out = shade(k, in);
    ASSERT_TRUE(out);
    EXPECT_FLOAT_EQ(out->r, 0.5f);
}

TEST(PixelModel, BlendOverTheTarget) {
    const BlendDesc alpha = blend_desc({1, 5, 4, 0, 1, 0});
    const Rgba out = blend(alpha, {1, 0, 0, 0.25f}, {0, 0, 1, 1});
    EXPECT_FLOAT_EQ(out.r, 0.25f);
    EXPECT_FLOAT_EQ(out.b, 0.75f);
    EXPECT_FLOAT_EQ(out.a, 1.0f);  // alpha not written
    const Rgba add = blend(blend_desc({4, 4, 4, 4, 1, 1}), {0.75f, 0.5f, 0, 0.5f}, {0.5f, 0.25f, 0, 0.75f});
    EXPECT_FLOAT_EQ(add.r, 1.0f);
    EXPECT_FLOAT_EQ(add.g, 0.75f);
    EXPECT_FLOAT_EQ(add.a, 1.0f);
}

TEST(PixelModel, DecalPullMovesTheDepthNearerButNotBeyondAQuarter) {
    StateConstants k;
    k.tex_range = {256, 256, 1.0f / 256.0f, 0};
    k.screen[2] = 1.0f;
    EXPECT_FLOAT_EQ(vertex_depth(k, 0, 0.001f), 0.001f / 256.0f);
    k.grow[3] = 250.0f;
    EXPECT_FLOAT_EQ(vertex_depth(k, 0, 0.001f), (1.0f / 256.0f) / 750.0f);
    EXPECT_FLOAT_EQ(vertex_depth(k, 0, 0.01f), (1.0f / 256.0f) / 25.0f);  // a quarter of 100
    k.screen[2] = 0.0f;
    EXPECT_FLOAT_EQ(vertex_depth(k, 32767.5f, 0.01f), 0.5f);
    EXPECT_EQ(vertex_depth(k, -2.0f, 0.01f), 0.0f);
}

Corner corner(float x, float y, float c) { return Corner{{x, y, 0.5f}, {c, c, c, 1}, {c, 0, 1, 1}}; }

TEST(PixelModel, GrowLeavesDegenerateTrianglesAndMovesCornersAtMostFourTimes) {
    StateConstants k;
    k.grow = {2.0f, 640.0f, 480.0f, 0.0f};
    // Corners in pixels: p = clip * (320, 240).
    const std::array<Corner, 3> flat = {corner(0, 0, 0), corner(0.001f, 0, 0), corner(0.002f, 0.0001f, 0)};
    const auto same = grow_triangle(k, flat);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(same[i].pos, flat[i].pos);

    const std::array<Corner, 3> tri = {corner(-0.5f, -0.5f, 0.0f), corner(0.5f, -0.5f, 1.0f), corner(0.0f, 0.01f, 0.5f)};
    const auto grown = grow_triangle(k, tri);
    for (int i = 0; i < 3; ++i) {
        const float dx = (grown[i].pos[0] - tri[i].pos[0]) * 320.0f, dy = (grown[i].pos[1] - tri[i].pos[1]) * 240.0f;
        const float d = std::hypot(dx, dy);
        EXPECT_GT(d, 1.9f) << i;
        EXPECT_LE(d, 8.0f + 1e-3f) << i;
    }
    // Attributes stay on the triangle's planes: colour red here runs with x only.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(grown[i].color[0], (grown[i].pos[0] + 0.5f), 1e-4f) << i;
    k.grow[0] = 0.0f;
    EXPECT_EQ(grow_triangle(k, tri)[0].pos, tri[0].pos);
}

}  // namespace
}  // namespace qv::d3d::model
