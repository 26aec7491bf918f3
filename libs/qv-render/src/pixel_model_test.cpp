#include "pixel_model.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>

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

// ---- The Glide rules, worked out by hand ----------------------------------------------------
//
// Every expected value below comes from the Glide formulas, computed on paper for the inputs
// given here, never by running the model; each row says how. The pixel goes through `shade`, so
// the rows also check which input each unit reads as its local, other and texture values.
//
// Glide's combine functions are 0 to 9 and 0x10, its factors 0 to 5 and 8 to 13. The game, written
// against Glide, never sends the values outside these: functions 0xA to 0xF and above 0x10,
// factors 6, 7 and 14 and above. Through the gu helpers it sends still fewer: colour functions 0, 1 and 3 to 7
// with factors 0, 1, 3, 4 and 8; alpha functions 1 and 3 with factors 0, 1 and 8; texture
// functions 0, 1 and 3 with factors 0 and 8. For the values Glide does not define, the shader and
// the model agree: any other function gives local, any other factor gives 1 (rows below).
//
// Glide calls the texture unit's factors 4 and 5 the detail factor and the LOD fraction. This
// pipeline has one texture unit and no detail textures, and reads them there as everywhere else:
// the texel's alpha and the texel's colour (the texel is the unit's local value too).

// Inputs of every combine row, in 0..1, all multiples of 1/8 so that every product is exact:
//   iterated colour L = (1/4, 1/2, 1), iterated alpha La = 1/8
//   constant colour O = (3/4, 1/8, 1/2), constant alpha Oa = 3/4
//   texel T = (1/2, 1, 1/4), texel alpha Ta = 5/8
// The alphas and their complements (1/8, 7/8, 3/4, 1/4, 5/8, 3/8) all differ and none is 1/2,
// so every alpha factor and its inverse can be told apart.
constexpr Rgba kIterated{0.25f, 0.5f, 1.0f, 0.125f};
constexpr std::array<float, 4> kConstant{0.75f, 0.125f, 0.5f, 0.75f};
constexpr Rgba kTexel{0.5f, 1.0f, 0.25f, 0.625f};

StateConstants judged(std::array<uint32_t, 4> cc, std::array<uint32_t, 4> ac, std::array<uint32_t, 4> tc,
                      uint32_t invert) {
    StateConstants k;
    k.cc = cc;
    k.ac = ac;
    k.tc = tc;
    k.flags = {invert, 1, 7, 0};
    k.constant_color = kConstant;
    k.tex_range = {256, 256, 1.0f / 256.0f, 0};
    return k;
}

Rgba judged_pixel(const StateConstants& k) {
    PixelIn in;
    in.iterated = kIterated;
    in.sample = kTexel;
    const auto out = shade(k, in);
    EXPECT_TRUE(out) << "discarded";
    return out.value_or(Rgba{-1, -1, -1, -1});
}

struct ColourRow {
    uint32_t function, factor, invert;  // invert: the flags.x bits
    std::array<float, 3> want;
};

struct AlphaRow {
    uint32_t function, factor, invert;
    float want;
};

void expect_rgb(const Rgba& got, const std::array<float, 3>& want) {
    EXPECT_NEAR(got.r, want[0], 1e-6f);
    EXPECT_NEAR(got.g, want[1], 1e-6f);
    EXPECT_NEAR(got.b, want[2], 1e-6f);
}

// Colour combine with local = iterated (L), other = constant (O); alpha local = La, other = Oa.
TEST(PixelModel, ColourCombineFollowsTheGlideFormulaForEveryFunctionAndFactor) {
    const ColourRow rows[] = {
        // Factors, through function 3 (f x other): want = f x O, O = (0.75, 0.125, 0.5).
        {3, 0, 0, {0, 0, 0}},                           // f = 0
        {3, 1, 0, {0.1875f, 0.0625f, 0.5f}},            // f = L = (0.25, 0.5, 1)
        {3, 2, 0, {0.5625f, 0.09375f, 0.375f}},         // f = Oa = 0.75
        {3, 3, 0, {0.09375f, 0.015625f, 0.0625f}},      // f = La = 0.125
        {3, 4, 0, {0.46875f, 0.078125f, 0.3125f}},      // f = Ta = 0.625
        {3, 5, 0, {0.375f, 0.125f, 0.125f}},            // f = T = (0.5, 1, 0.25)
        {3, 8, 0, {0.75f, 0.125f, 0.5f}},               // f = 1
        {3, 9, 0, {0.5625f, 0.0625f, 0}},               // f = 1 - L = (0.75, 0.5, 0)
        {3, 10, 0, {0.1875f, 0.03125f, 0.125f}},        // f = 1 - Oa = 0.25
        {3, 11, 0, {0.65625f, 0.109375f, 0.4375f}},     // f = 1 - La = 0.875
        {3, 12, 0, {0.28125f, 0.046875f, 0.1875f}},     // f = 1 - Ta = 0.375
        {3, 13, 0, {0.375f, 0, 0.375f}},                // f = 1 - T = (0.5, 0, 0.75)
        {3, 6, 0, {0.75f, 0.125f, 0.5f}},               // not a Glide factor: f = 1
        {3, 7, 0, {0.75f, 0.125f, 0.5f}},               // not a Glide factor: f = 1
        {3, 14, 0, {0.75f, 0.125f, 0.5f}},              // not a Glide factor: f = 1
        {3, 15, 0, {0.75f, 0.125f, 0.5f}},              // not a Glide factor: f = 1
        // Functions, mostly with factor 4 (f = Ta = 0.625); f x O = (0.46875, 0.078125, 0.3125),
        // O - L = (0.5, -0.375, -0.5); results are saturated to 0..1.
        {0, 4, 0, {0, 0, 0}},                           // 0
        {1, 4, 0, {0.25f, 0.5f, 1}},                    // local
        {2, 4, 0, {0.125f, 0.125f, 0.125f}},            // local alpha
        {3, 4, 0, {0.46875f, 0.078125f, 0.3125f}},      // f x O
        {4, 4, 0, {0.71875f, 0.578125f, 1}},            // f x O + L; blue 1.3125 saturates
        {5, 4, 0, {0.59375f, 0.203125f, 0.4375f}},      // f x O + La
        {6, 4, 0, {0.3125f, 0, 0}},                     // f x (O - L) = (0.3125, -0.234375, -0.3125)
        {7, 4, 0, {0.5625f, 0.265625f, 0.6875f}},       // f x (O - L) + L
        {8, 4, 0, {0.4375f, 0, 0}},                     // f x (O - L) + La = (0.4375, -0.109375, -0.1875)
        {8, 3, 0, {0.1875f, 0.078125f, 0.0625f}},       // f = La = 0.125: 0.125 x (O - L) + 0.125
        {9, 4, 0, {0.09375f, 0.1875f, 0.375f}},         // -f x L + L = 0.375 x L
        {0x10, 3, 0, {0.09375f, 0.0625f, 0}},           // f = 0.125: -0.125 x L + La = 0.125 x (1 - L)
        {0x10, 4, 0, {0, 0, 0}},                        // -0.625 x L + 0.125 < 0 in every channel
        {0xA, 4, 0, {0.25f, 0.5f, 1}},                  // not a Glide function: local
        {0xF, 4, 0, {0.25f, 0.5f, 1}},                  // not a Glide function: local
        {0x11, 4, 0, {0.25f, 0.5f, 1}},                 // not a Glide function: local
        // The invert bit (1) turns the saturated result r into 1 - r.
        {7, 4, 1, {0.4375f, 0.734375f, 0.3125f}},       // 1 - (0.5625, 0.265625, 0.6875)
        {4, 4, 1, {0.28125f, 0.421875f, 0}},            // 1 - (0.71875, 0.578125, 1)
        {6, 4, 1, {0.6875f, 1, 1}},                     // 1 - (0.3125, 0, 0)
        {9, 11, 1, {0.96875f, 0.9375f, 0.875f}},        // f = 0.875: 1 - 0.125 x L
        // The other units' invert bits (2, 4, 8) leave the colour combine alone; factor 3 reads
        // the alpha source La, not the combined alpha.
        {3, 3, 0xE, {0.09375f, 0.015625f, 0.0625f}},
    };
    for (const ColourRow& r : rows) {
        SCOPED_TRACE(fmt::format("colour function {:#x}, factor {}, invert bits {}", r.function, r.factor, r.invert));
        expect_rgb(judged_pixel(judged({r.function, r.factor, 0, 2}, {1, 0, 0, 2}, {1, 0, 1, 0}, r.invert)), r.want);
    }
}

// Alpha combine with local = iterated alpha (La = 0.125), other = constant alpha (Oa = 0.75). In
// the alpha unit the local alpha is the local value and the texture colour is the texel's alpha.
TEST(PixelModel, AlphaCombineFollowsTheGlideFormulaForEveryFunctionAndFactor) {
    const AlphaRow rows[] = {
        // Factors, through function 3: want = f x Oa = f x 0.75.
        {3, 0, 0, 0},           // f = 0
        {3, 1, 0, 0.09375f},    // f = local = 0.125
        {3, 2, 0, 0.5625f},     // f = Oa = 0.75
        {3, 3, 0, 0.09375f},    // f = La = 0.125
        {3, 4, 0, 0.46875f},    // f = Ta = 0.625
        {3, 5, 0, 0.46875f},    // f = texture colour, here Ta = 0.625
        {3, 8, 0, 0.75f},       // f = 1
        {3, 9, 0, 0.65625f},    // f = 1 - local = 0.875
        {3, 10, 0, 0.1875f},    // f = 1 - Oa = 0.25
        {3, 11, 0, 0.65625f},   // f = 1 - La = 0.875
        {3, 12, 0, 0.28125f},   // f = 1 - Ta = 0.375
        {3, 13, 0, 0.28125f},   // f = 1 - Ta = 0.375
        {3, 6, 0, 0.75f},       // not a Glide factor: f = 1
        {3, 14, 0, 0.75f},      // not a Glide factor: f = 1
        // Functions with factor 4 (f = 0.625): f x Oa = 0.46875, Oa - La = 0.625.
        {0, 4, 0, 0},           // 0
        {1, 4, 0, 0.125f},      // local
        {2, 4, 0, 0.125f},      // local alpha = local
        {3, 4, 0, 0.46875f},    // f x Oa
        {4, 4, 0, 0.59375f},    // f x Oa + La
        {5, 4, 0, 0.59375f},    // f x Oa + La
        {6, 4, 0, 0.390625f},   // f x (Oa - La) = 0.625 x 0.625
        {7, 4, 0, 0.515625f},   // f x (Oa - La) + La
        {8, 4, 0, 0.515625f},   // f x (Oa - La) + La
        {9, 4, 0, 0.046875f},   // -f x La + La = 0.375 x 0.125
        {0x10, 4, 0, 0.046875f},// -f x La + La
        {0xA, 4, 0, 0.125f},    // not a Glide function: local
        {0x11, 4, 0, 0.125f},   // not a Glide function: local
        // The invert bit (2).
        {7, 4, 2, 0.484375f},   // 1 - 0.515625
        {3, 4, 2, 0.53125f},    // 1 - 0.46875
        // The other units' invert bits (1, 4, 8) leave the alpha combine alone.
        {3, 2, 0xD, 0.5625f},
    };
    for (const AlphaRow& r : rows) {
        SCOPED_TRACE(fmt::format("alpha function {:#x}, factor {}, invert bits {}", r.function, r.factor, r.invert));
        EXPECT_NEAR(judged_pixel(judged({1, 0, 0, 0}, {r.function, r.factor, 0, 2}, {1, 0, 1, 0}, r.invert)).a,
                    r.want, 1e-6f);
    }
}

// The texture unit with local = the texel (T, Ta) and other = 0 (no upstream unit); the colour
// and alpha combines pass its result on (function 3 with factor 8: 1 x the texture unit's output).
TEST(PixelModel, TextureUnitCombineFollowsTheGlideFormulaIncludingFactorsFourAndFive) {
    const ColourRow rgb_rows[] = {
        // Factors, through function 9 (-f x local + local): want = (1 - f) x T, T = (0.5, 1, 0.25).
        {9, 0, 0, {0.5f, 1, 0.25f}},                // f = 0
        {9, 1, 0, {0.25f, 0, 0.1875f}},             // f = T: (1 - T) x T
        {9, 2, 0, {0.5f, 1, 0.25f}},                // f = other alpha = 0
        {9, 3, 0, {0.1875f, 0.375f, 0.09375f}},     // f = local alpha Ta = 0.625
        {9, 4, 0, {0.1875f, 0.375f, 0.09375f}},     // f = texture alpha Ta = 0.625
        {9, 5, 0, {0.25f, 0, 0.1875f}},             // f = texture colour T
        {9, 8, 0, {0, 0, 0}},                       // f = 1
        {9, 9, 0, {0.25f, 1, 0.0625f}},             // f = 1 - T: T x T
        {9, 10, 0, {0, 0, 0}},                      // f = 1 - 0
        {9, 11, 0, {0.3125f, 0.625f, 0.15625f}},    // f = 1 - Ta = 0.375: 0.625 x T
        {9, 12, 0, {0.3125f, 0.625f, 0.15625f}},    // f = 1 - Ta
        {9, 13, 0, {0.25f, 1, 0.0625f}},            // f = 1 - T
        // Functions with factor 3 (f = Ta = 0.625), other = 0.
        {0, 3, 0, {0, 0, 0}},                       // 0
        {1, 3, 0, {0.5f, 1, 0.25f}},                // local
        {2, 3, 0, {0.625f, 0.625f, 0.625f}},        // local alpha
        {3, 3, 0, {0, 0, 0}},                       // f x 0
        {4, 3, 0, {0.5f, 1, 0.25f}},                // f x 0 + T
        {5, 3, 0, {0.625f, 0.625f, 0.625f}},        // f x 0 + Ta
        {6, 3, 0, {0, 0, 0}},                       // f x (0 - T) < 0
        {7, 3, 0, {0.1875f, 0.375f, 0.09375f}},     // f x (0 - T) + T = 0.375 x T
        {8, 3, 0, {0.3125f, 0, 0.46875f}},          // f x (0 - T) + Ta = 0.625 x (1 - T)
        {9, 3, 0, {0.1875f, 0.375f, 0.09375f}},     // -f x T + T
        {0x10, 3, 0, {0.3125f, 0, 0.46875f}},       // -f x T + Ta
        {0xB, 3, 0, {0.5f, 1, 0.25f}},              // not a Glide function: local
        // The rgb invert bit (4): 1 - T; with function 0 (guTexCombineFunction's inverting code)
        // the unit gives white.
        {1, 0, 4, {0.5f, 0, 0.75f}},
        {0, 0, 4, {1, 1, 1}},
    };
    for (const ColourRow& r : rgb_rows) {
        SCOPED_TRACE(fmt::format("texture rgb function {:#x}, factor {}, invert bits {}", r.function, r.factor,
                                 r.invert));
        expect_rgb(judged_pixel(judged({3, 8, 0, 1}, {3, 8, 0, 1}, {r.function, r.factor, 1, 0}, r.invert)), r.want);
    }
    const AlphaRow alpha_rows[] = {
        // Factors, through function 9: want = (1 - f) x Ta, Ta = 0.625.
        {9, 0, 0, 0.625f},       // f = 0
        {9, 1, 0, 0.234375f},    // f = local = 0.625: 0.375 x 0.625
        {9, 2, 0, 0.625f},       // f = other alpha = 0
        {9, 3, 0, 0.234375f},    // f = local alpha
        {9, 4, 0, 0.234375f},    // f = texture alpha
        {9, 5, 0, 0.234375f},    // f = texture colour, here Ta
        {9, 8, 0, 0},            // f = 1
        {9, 9, 0, 0.390625f},    // f = 0.375: 0.625 x 0.625
        {9, 10, 0, 0},           // f = 1 - 0
        {9, 12, 0, 0.390625f},   // f = 1 - Ta
        {9, 13, 0, 0.390625f},   // f = 1 - Ta
        // Functions with factor 3 (f = 0.625).
        {0, 3, 0, 0},
        {1, 3, 0, 0.625f},
        {3, 3, 0, 0},            // f x 0
        {4, 3, 0, 0.625f},       // f x 0 + Ta
        {7, 3, 0, 0.234375f},    // -f x Ta + Ta
        {0x10, 3, 0, 0.234375f}, // -f x Ta + Ta
        // The alpha invert bit (8).
        {1, 0, 8, 0.375f},
        {0, 0, 8, 1},
    };
    for (const AlphaRow& r : alpha_rows) {
        SCOPED_TRACE(fmt::format("texture alpha function {:#x}, factor {}, invert bits {}", r.function, r.factor,
                                 r.invert));
        EXPECT_NEAR(judged_pixel(judged({3, 8, 0, 1}, {3, 8, 0, 1}, {1, 0, r.function, r.factor}, r.invert)).a,
                    r.want, 1e-6f);
    }
}

// The sources: colour local 0 iterated, 1 constant (any other: iterated); colour other 0
// iterated, 1 texture, 2 constant (any other: iterated); alpha local 0 iterated, 1 constant,
// 2 (Glide's iterated depth) zero; alpha other 0 iterated, 1 texture, 2 constant. Function 1
// shows the local value, function 3 with factor 8 (1 x other) the other value.
TEST(PixelModel, CombinesReadTheirLocalAndOtherSources) {
    const struct {
        uint32_t source;
        std::array<float, 3> local, other;  // colour
        float alpha_local, alpha_other;
    } rows[] = {
        {0, {0.25f, 0.5f, 1}, {0.25f, 0.5f, 1}, 0.125f, 0.125f},           // L, L, La, La
        {1, {0.75f, 0.125f, 0.5f}, {0.5f, 1, 0.25f}, 0.75f, 0.625f},       // O, T, Oa, Ta
        {2, {0.25f, 0.5f, 1}, {0.75f, 0.125f, 0.5f}, 0, 0.75f},            // L, O, 0, Oa
        {3, {0.25f, 0.5f, 1}, {0.25f, 0.5f, 1}, 0.125f, 0.125f},           // L, L, La, La
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(fmt::format("source {}", r.source));
        expect_rgb(judged_pixel(judged({1, 0, r.source, 0}, {1, 0, 0, 0}, {1, 0, 1, 0}, 0)), r.local);
        expect_rgb(judged_pixel(judged({3, 8, 0, r.source}, {1, 0, 0, 0}, {1, 0, 1, 0}, 0)), r.other);
        EXPECT_EQ(judged_pixel(judged({1, 0, 0, 0}, {1, 0, r.source, 0}, {1, 0, 1, 0}, 0)).a, r.alpha_local);
        EXPECT_EQ(judged_pixel(judged({1, 0, 0, 0}, {3, 8, 0, r.source}, {1, 0, 1, 0}, 0)).a, r.alpha_other);
    }
}

// The colour unit reads its alpha values from the alpha unit's sources, not from the iterated or
// constant alpha and not from the combined alpha: local alpha by the alpha local source (1 the
// constant alpha Oa = 3/4, 2 zero), other alpha by the alpha other source (0 the iterated alpha
// La = 1/8, 1 the texture unit's alpha). The texture unit here changes the sampled alpha: alpha
// function 9 with factor 4 gives -Ta x Ta + Ta = 3/8 x 5/8 = 15/64, not Ta = 5/8. The alpha
// combine is function 1 inverted: alpha = 1 - local alpha (1/4 or 1), neither of the colour
// unit's alpha values. Colour local L = (1/4, 1/2, 1), other O = (3/4, 1/8, 1/2).
TEST(PixelModel, ColourCombineReadsTheAlphaUnitsLocalAndOtherSources) {
    const struct {
        uint32_t function, factor, alpha_local, alpha_other;
        std::array<float, 3> want;
        float alpha;
    } rows[] = {
        // Local alpha zero (source 2); other alpha La = 1/8 (source 0).
        {3, 3, 2, 0, {0, 0, 0}, 1},                                   // f = 0: 0 x O
        {3, 11, 2, 0, {0.75f, 0.125f, 0.5f}, 1},                      // f = 1 - 0: O
        {2, 8, 2, 0, {0, 0, 0}, 1},                                   // local alpha 0
        {5, 8, 2, 0, {0.75f, 0.125f, 0.5f}, 1},                       // 1 x O + 0
        {8, 8, 2, 0, {0.5f, 0, 0}, 1},                                // 1 x (O - L) + 0 = (0.5, -0.375, -0.5)
        {0x10, 0, 2, 0, {0, 0, 0}, 1},                                // -0 x L + 0
        {3, 2, 2, 0, {0.09375f, 0.015625f, 0.0625f}, 1},              // f = 1/8: O / 8
        {3, 10, 2, 0, {0.65625f, 0.109375f, 0.4375f}, 1},             // f = 7/8: 7 O / 8
        // Local alpha Oa = 3/4 (source 1); other alpha the texture unit's 15/64 (source 1).
        {3, 3, 1, 1, {0.5625f, 0.09375f, 0.375f}, 0.25f},             // f = 3/4: 3 O / 4
        {3, 11, 1, 1, {0.1875f, 0.03125f, 0.125f}, 0.25f},            // f = 1/4: O / 4
        {2, 8, 1, 1, {0.75f, 0.75f, 0.75f}, 0.25f},                   // local alpha 3/4
        {5, 8, 1, 1, {1, 0.875f, 1}, 0.25f},                          // O + 3/4 = (1.5, 0.875, 1.25)
        {8, 8, 1, 1, {1, 0.375f, 0.25f}, 0.25f},                      // (O - L) + 3/4 = (1.25, 0.375, 0.25)
        {0x10, 8, 1, 1, {0.5f, 0.25f, 0}, 0.25f},                     // -L + 3/4 = (0.5, 0.25, -0.25)
        {0x10, 2, 1, 1, {0.69140625f, 0.6328125f, 0.515625f}, 0.25f}, // -15/64 L + 3/4
        {3, 2, 1, 1, {0.17578125f, 0.029296875f, 0.1171875f}, 0.25f}, // f = 15/64: 15 O / 64
        {3, 10, 1, 1, {0.57421875f, 0.095703125f, 0.3828125f}, 0.25f},// f = 49/64: 49 O / 64
        // Zero local alpha beside the texture unit's other alpha, and Oa beside La.
        {8, 2, 2, 1, {0.1171875f, 0, 0}, 1},                          // 15/64 x (O - L) + 0
        {8, 10, 1, 0, {1, 0.421875f, 0.3125f}, 0.25f},                // 7/8 x (O - L) + 3/4
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(fmt::format("colour function {:#x}, factor {}, alpha sources {} and {}", r.function, r.factor,
                                 r.alpha_local, r.alpha_other));
        const Rgba got = judged_pixel(judged({r.function, r.factor, 0, 2}, {1, 0, r.alpha_local, r.alpha_other},
                                             {1, 0, 9, 4}, 2));
        expect_rgb(got, r.want);
        EXPECT_EQ(got.a, r.alpha);
    }
}

// The texture factors 4, 5, 12 and 13 of the colour and alpha units read the texture unit's
// output, not the sampled texel T = (1/2, 1, 1/4), Ta = 5/8. Texture combines that change it:
//   A: rgb function 9, factor 3: (1 - Ta) x T = 3/8 x T = (3/16, 3/8, 3/32); alpha function 9,
//      factor 4: (1 - Ta) x Ta = 15/64.
//   B: rgb and alpha function 1 inverted (bits 4 and 8): (1/2, 0, 3/4) and 3/8.
// Colour function 3 with other O = (3/4, 1/8, 1/2); alpha function 3 with other Oa = 3/4.
TEST(PixelModel, TextureFactorsReadTheTextureUnitsOutputNotTheSample) {
    const std::array<uint32_t, 4> a = {9, 3, 9, 4}, b = {1, 0, 1, 0};
    const struct {
        std::array<uint32_t, 4> tc;
        uint32_t invert, factor;
        std::array<float, 3> want;
        float alpha;
    } rows[] = {
        {a, 0, 4, {0.17578125f, 0.029296875f, 0.1171875f}, 0.17578125f},  // f = 15/64; 15/64 x 3/4 = 45/256
        {a, 0, 12, {0.57421875f, 0.095703125f, 0.3828125f}, 0.57421875f}, // f = 49/64; 49/64 x 3/4
        {a, 0, 5, {0.140625f, 0.046875f, 0.046875f}, 0.17578125f},        // f = (3/16, 3/8, 3/32); alpha as 4
        {a, 0, 13, {0.609375f, 0.078125f, 0.453125f}, 0.57421875f},       // f = (13/16, 5/8, 29/32); alpha as 12
        {b, 0xC, 4, {0.28125f, 0.046875f, 0.1875f}, 0.28125f},            // f = 3/8; 3/8 x 3/4
        {b, 0xC, 12, {0.46875f, 0.078125f, 0.3125f}, 0.46875f},           // f = 5/8; 5/8 x 3/4
        {b, 0xC, 5, {0.375f, 0, 0.375f}, 0.28125f},                       // f = (1/2, 0, 3/4)
        {b, 0xC, 13, {0.375f, 0.125f, 0.125f}, 0.46875f},                 // f = (1/2, 1, 1/4)
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(fmt::format("texture combine {{{}, {}, {}, {}}}, invert bits {}, factor {}", r.tc[0], r.tc[1],
                                 r.tc[2], r.tc[3], r.invert, r.factor));
        const Rgba got = judged_pixel(judged({3, r.factor, 0, 2}, {3, r.factor, 0, 2}, r.tc, r.invert));
        expect_rgb(got, r.want);
        EXPECT_NEAR(got.a, r.alpha, 1e-6f);
    }
}

// The fog table's entry i lies at w = 2^(3 + floor(i / 4)) / (8 - i mod 4): entry 0 at 1, 2 at
// 4/3, 3 at 8/5, 4 at 2, 6 at 8/3, 7 at 16/5, 11 at 32/5, 12 at 8, 21 at 256/7, 26 at 512/6,
// 27 at 512/5, 62 at 2^18/6, 63 at 2^18/5. A w between two entries reads them linearly; w is
// held to 1..52428. Entry n of the table here is n / 64, so a value v means "entry 64 v".
TEST(PixelModel, FogTableInterpolatesBetweenTheEntriesAroundW) {
    StateConstants k;
    for (int n = 0; n < 64; ++n) k.fog_table[n] = float(n) / 64.0f;
    const struct {
        float w, want;
    } rows[] = {
        {0.25f, 0},                       // held to 1: entry 0
        {1, 0},                           // entry 0
        {1.5f, 2.625f / 64},              // entries 2 and 3: t = (1.5 - 4/3) / (8/5 - 4/3) = 0.625
        {2, 4.0f / 64},                   // on entry 4
        {3, 6.625f / 64},                 // entries 6 and 7: t = (3 - 8/3) / (16/5 - 8/3) = 0.625
        {7, 11.375f / 64},                // entries 11 and 12: t = (7 - 6.4) / (8 - 6.4) = 0.375
        {8, 12.0f / 64},                  // on entry 12
        {256.0f / 7, 21.0f / 64},         // on entry 21
        {100, 26.859375f / 64},           // entries 26 and 27: t = (100 - 512/6) / (512/5 - 512/6) = 660/768
        {50000, 62.72204589f / 64},       // entries 62 and 63: t = (50000 - 2^18/6) / (2^18/5 - 2^18/6)
        {52428, 62.99990845f / 64},       // held there: t = (52428 - 2^18/6) / (2^18/5 - 2^18/6)
        {1e9f, 62.99990845f / 64},        // held to 52428
    };
    for (const auto& r : rows) EXPECT_NEAR(fog_from_w(k, r.w), r.want, 2e-6f) << "w = " << r.w;
}

// Fog mixes the combined colour towards the fog colour, by the table at the pixel's w (1 over the
// vertex 1/w) or by the iterated alpha; the alpha stays. Colour function 1 gives L = (0.25, 0.5, 1).
TEST(PixelModel, FogMixesTheColourTowardsTheFogColourByTableOrIteratedAlpha) {
    StateConstants k = judged({1, 0, 0, 2}, {1, 0, 0, 2}, {1, 0, 1, 0}, 0);
    for (int n = 0; n < 64; ++n) k.fog_table[n] = float(n) / 64.0f;
    const struct {
        float mode, oow;
        std::array<float, 3> want;
    } rows[] = {
        // Fog colour (1, 0, 0.5); table, w = 2: fog = entry 4 = 0.0625; L + (fog colour - L) x 0.0625.
        {2, 0.5f, {0.296875f, 0.46875f, 0.96875f}},
        // Table, w = 3: fog = 6.625 / 64 = 0.103515625.
        {2, 1.0f / 3, {0.25f + 0.75f * 0.103515625f, 0.5f - 0.5f * 0.103515625f, 1 - 0.5f * 0.103515625f}},
        // Iterated alpha: fog = La = 0.125, whatever w.
        {1, 0.5f, {0.34375f, 0.4375f, 0.9375f}},
        // Off.
        {0, 0.5f, {0.25f, 0.5f, 1}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(fmt::format("fog mode {}, 1/w {}", r.mode, r.oow));
        k.fog_color = {1, 0, 0.5f, r.mode};
        PixelIn in;
        in.iterated = kIterated;
        in.sample = kTexel;
        in.oow = r.oow;
        const auto out = shade(k, in);
        ASSERT_TRUE(out);
        expect_rgb(*out, r.want);
        EXPECT_EQ(out->a, 0.125f);
    }
}

// Fog by the iterated alpha reads the iterated alpha La = 1/8 whatever the alpha combine gives
// and whatever its sources: L + (fog colour - L) / 8 = (0.34375, 0.4375, 0.9375) with the fog
// colour (1, 0, 1/2), in every row. The alpha written is the combine's. The texture unit changes
// the sampled alpha 5/8 to 15/64 (alpha function 9, factor 4).
TEST(PixelModel, IteratedAlphaFogReadsTheIteratedAlphaWhateverTheAlphaCombine) {
    const struct {
        std::array<uint32_t, 4> ac;
        uint32_t invert;
        float alpha;
    } rows[] = {
        {{1, 0, 1, 0}, 0, 0.75f},          // local, the constant alpha
        {{1, 0, 2, 0}, 0, 0},              // local, zero
        {{3, 8, 0, 1}, 0, 0.234375f},      // 1 x other, the texture unit's 15/64
        {{3, 8, 0, 2}, 0, 0.75f},          // 1 x other, the constant alpha
        {{1, 0, 0, 0}, 2, 0.875f},         // local inverted: 1 - 1/8
        {{4, 8, 2, 1}, 0, 0.234375f},      // 1 x 15/64 + 0
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(fmt::format("alpha combine {{{}, {}, {}, {}}}, invert bits {}", r.ac[0], r.ac[1], r.ac[2], r.ac[3],
                                 r.invert));
        StateConstants k = judged({1, 0, 0, 2}, r.ac, {1, 0, 9, 4}, r.invert);
        k.fog_color = {1, 0, 0.5f, 1};
        const Rgba got = judged_pixel(k);
        expect_rgb(got, {0.34375f, 0.4375f, 0.9375f});
        EXPECT_EQ(got.a, r.alpha);
    }
}

// The alpha test compares the combined alpha x 255 (taken to an integer) with the reference.
TEST(PixelModel, AlphaTestComparesAtAndBesideTheReference) {
    enum : uint32_t { Never, Less, Equal, LessEqual, Greater, NotEqual, GreaterEqual, Always };
    const struct {
        uint32_t function, reference, alpha;  // alpha in 0..255
        bool passes;
    } rows[] = {
        {Never, 128, 127, false},       {Never, 128, 128, false},       {Never, 128, 129, false},
        {Less, 128, 127, true},         {Less, 128, 128, false},        {Less, 128, 129, false},
        {Equal, 128, 127, false},       {Equal, 128, 128, true},        {Equal, 128, 129, false},
        {LessEqual, 128, 127, true},    {LessEqual, 128, 128, true},    {LessEqual, 128, 129, false},
        {Greater, 128, 127, false},     {Greater, 128, 128, false},     {Greater, 128, 129, true},
        {NotEqual, 128, 127, true},     {NotEqual, 128, 128, false},    {NotEqual, 128, 129, true},
        {GreaterEqual, 128, 127, false},{GreaterEqual, 128, 128, true}, {GreaterEqual, 128, 129, true},
        {Always, 128, 127, true},       {Always, 128, 128, true},       {Always, 128, 129, true},
        // At the ends of the range.
        {Less, 0, 0, false},            {GreaterEqual, 0, 0, true},     {Greater, 255, 255, false},
        {LessEqual, 255, 255, true},    {Always, 0, 0, true},           {Never, 255, 255, false},
    };
    for (const auto& r : rows) {
        StateConstants k = judged({1, 0, 0, 2}, {1, 0, 0, 2}, {1, 0, 1, 0}, 0);
        k.flags[2] = r.function;
        k.flags[3] = r.reference;
        PixelIn in;
        in.iterated = {0.5f, 0.5f, 0.5f, float(r.alpha) / 255.0f};
        EXPECT_EQ(bool(shade(k, in)), r.passes)
            << "function " << r.function << ", alpha " << r.alpha << " against " << r.reference;
    }
    // The test reads the combined alpha, after its invert: iterated 100 inverted is 155.
    StateConstants k = judged({1, 0, 0, 2}, {1, 0, 0, 2}, {1, 0, 1, 0}, 2);
    k.flags[2] = Equal;
    PixelIn in;
    in.iterated = {0.5f, 0.5f, 0.5f, 100.0f / 255.0f};
    k.flags[3] = 155;
    EXPECT_TRUE(shade(k, in));
    k.flags[3] = 100;
    EXPECT_FALSE(shade(k, in));
}

}  // namespace
}  // namespace qv::d3d::model
