/*
 * Checks the portable pipeline planning with GoogleTest: the blend, depth and rasterizer tables,
 * batch classification, the choice between the Glide depth state and the backend's own depth
 * passes, the packing of render state into the shader constants, the texture and sampler keys,
 * scissor rectangles and vertex-ring placement. Most tests build a RenderState, wrap it in a
 * DrawCall with call_of and inspect the BatchPlan that plan_batch returns. Table-driven tests list
 * one row per case and stream the row's key into each expectation, so a failure names the case
 * that broke.
 */
#include "pipeline.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qv::d3d {
namespace {

using glide::GlideVertex;
using glide::RenderState;

// The call keeps a pointer to s, so s must outlive every use of the returned call; tag packs kind
// << 8 | part.
glide::DrawCall call_of(const RenderState& s, uint16_t tag = 0) {
    glide::DrawCall c;
    c.state = &s;
    c.tag = tag;
    return c;
}

// oow 0.01 lies inside the own-depth range and ooz 100 makes a front batch, so with a default
// state and frame such a batch takes the own depth path.
GlideVertex world_vertex(float ooz = 100.0f) {
    GlideVertex v;
    v.ooz = ooz;
    v.oow = 0.01f;
    return v;
}

TEST(Pipeline, BatchesAreClassedByTheFirstVertexsOoz) {
    // -2 is below -1.5, so it is a 2D layer.
    EXPECT_EQ(classify(GlideVertex{.ooz = -2.0f}), BatchClass::Layer2D);
    // -1.5 itself is not below the threshold, so it is the first back value.
    EXPECT_EQ(classify(GlideVertex{.ooz = -1.5f}), BatchClass::Back);
    EXPECT_EQ(classify(GlideVertex{.ooz = -1.0f}), BatchClass::Back);
    // 0 is not below 0, so it is already front.
    EXPECT_EQ(classify(GlideVertex{.ooz = 0.0f}), BatchClass::Front);
    EXPECT_EQ(classify(GlideVertex{.ooz = 65535.0f}), BatchClass::Front);
}

TEST(Pipeline, GlideBlendFactorsMapByColumn) {
    using enum Blend;
    struct Row {
        uint32_t factor;
        Blend rgb_src, rgb_dst, a_src, a_dst;
    };
    const Row rows[] = {
        {0, Zero, Zero, Zero, Zero},
        {1, SrcAlpha, SrcAlpha, SrcAlpha, SrcAlpha},
        {2, DestColor, SrcColor, DestAlpha, SrcAlpha},
        {3, DestAlpha, DestAlpha, DestAlpha, DestAlpha},
        {4, One, One, One, One},
        {5, InvSrcAlpha, InvSrcAlpha, InvSrcAlpha, InvSrcAlpha},
        {6, InvDestColor, InvSrcColor, InvDestAlpha, InvSrcAlpha},
        {7, InvDestAlpha, InvDestAlpha, InvDestAlpha, InvDestAlpha},
        {8, One, Zero, One, Zero},
        {14, One, Zero, One, Zero},
        {15, SrcAlphaSat, Zero, SrcAlphaSat, Zero},
        {16, One, Zero, One, Zero},
        {0xFFFFFFFF, One, Zero, One, Zero},
    };
    for (const Row& r : rows) {
        // Every factor field gets the same value so each column of that factor's row is checked;
        // the masks are 1 so blending is on for all rows but factor 4.
        const BlendDesc d = blend_desc({r.factor, r.factor, r.factor, r.factor, 1, 1});
        // Factor 2 shows the columns differ: DestColor as rgb source but SrcColor as rgb
        // destination.
        EXPECT_EQ(d.source, r.rgb_src) << r.factor;
        EXPECT_EQ(d.destination, r.rgb_dst) << r.factor;
        EXPECT_EQ(d.alpha_source, r.a_src) << r.factor;
        EXPECT_EQ(d.alpha_destination, r.a_dst) << r.factor;
    }
}

TEST(Pipeline, BlendingIsOffOnlyForOneZeroOneZero) {
    // One/Zero on both rgb and alpha is the single disabled case.
    EXPECT_FALSE(blend_desc({4, 0, 4, 0, 1, 0}).enable);
    // Changing only the alpha destination to 4 enables blending.
    EXPECT_TRUE(blend_desc({4, 0, 4, 4, 1, 0}).enable);
    // rgb source 1 and destination 5 enable blending even with alpha left at One/Zero.
    EXPECT_TRUE(blend_desc({1, 5, 4, 0, 1, 0}).enable);
    // rgb mask alone gives 7 (red, green, blue), both masks 15, alpha mask alone 8.
    EXPECT_EQ(blend_desc({4, 0, 4, 0, 1, 0}).write_mask, 7);
    EXPECT_EQ(blend_desc({4, 0, 4, 0, 1, 1}).write_mask, 15);
    EXPECT_EQ(blend_desc({4, 0, 4, 0, 0, 1}).write_mask, 8);
}

TEST(Pipeline, GlideDepthFunctionsAreReversedInWBufferModes) {
    using enum Compare;
    const Compare w[8] = {Never, Greater, Equal, GreaterEqual, Less, NotEqual, LessEqual, Always};
    const Compare z[8] = {Never, Less, Equal, LessEqual, Greater, NotEqual, GreaterEqual, Always};
    // Functions 8 to 15 check that only the low three bits count, so f maps through f & 7.
    for (uint32_t f = 0; f < 16; ++f) {
        // Modes 2 and 4 use the table with less and greater swapped.
        for (uint32_t mode : {2u, 4u}) EXPECT_EQ(depth_desc({mode, f, 1}).depth_function, w[f & 7]) << mode << f;
        // Modes 0, 1 and 3 use the direct table.
        for (uint32_t mode : {0u, 1u, 3u}) EXPECT_EQ(depth_desc({mode, f, 1}).depth_function, z[f & 7]) << mode << f;
    }
    // Mode 0 disables depth and writes even with the write mask set.
    EXPECT_FALSE(depth_desc({0, 1, 1}).depth_enable);
    EXPECT_FALSE(depth_desc({0, 1, 1}).depth_write);
    EXPECT_TRUE(depth_desc({2, 1, 0}).depth_enable);
    // An enabled mode with mask 0 tests depth without writing.
    EXPECT_FALSE(depth_desc({2, 1, 0}).depth_write);
    EXPECT_TRUE(depth_desc({2, 1, 1}).depth_write);
    // Glide modes never enable the stencil.
    EXPECT_FALSE(depth_desc({2, 1, 1}).stencil_enable);
}

TEST(Pipeline, OwnDepthStencilStatesFollowTheirTable) {
    using enum Compare;
    struct Row {
        uint32_t mode;
        Compare depth;
        bool write, stencil;
        Compare stencil_function;
        StencilOp pass;
        uint8_t read_mask;
    };
    const Row rows[] = {
        {1, GreaterEqual, true, true, Always, StencilOp::Replace, 0xFF},
        {2, GreaterEqual, false, false, Always, StencilOp::Keep, 0xFF},
        {3, GreaterEqual, false, true, Equal, StencilOp::Keep, 0xFF},
        {4, GreaterEqual, false, true, NotEqual, StencilOp::Keep, 0xFF},
        {5, GreaterEqual, false, true, Equal, StencilOp::Keep, 0x80},
        {6, GreaterEqual, false, true, Equal, StencilOp::Keep, 0x80},
        {7, GreaterEqual, false, true, Equal, StencilOp::Keep, 0xF0},
        {8, Less, false, true, Equal, StencilOp::Keep, 0xFF},
        {9, GreaterEqual, false, true, NotEqual, StencilOp::Keep, 0xF0},
    };
    // Each mode is built with mask 0, which the own-depth states ignore.
    for (const Row& r : rows) {
        const DepthDesc d = depth_desc({kOwnDepth, r.mode, 0});
        EXPECT_TRUE(d.depth_enable) << r.mode;
        EXPECT_EQ(d.depth_function, r.depth) << r.mode;
        EXPECT_EQ(d.depth_write, r.write) << r.mode;
        EXPECT_EQ(d.stencil_enable, r.stencil) << r.mode;
        // Mode 2 has no stencil, so its stencil fields are not compared.
        if (!r.stencil) continue;
        EXPECT_EQ(d.stencil_function, r.stencil_function) << r.mode;
        EXPECT_EQ(d.stencil_pass, r.pass) << r.mode;
        EXPECT_EQ(d.stencil_read_mask, r.read_mask) << r.mode;
    }
}

TEST(Pipeline, RasterizerVariantsAndTheirKeys) {
    // Plain and SmallBias drop the slope 2.5; the large and medium variants keep it.
    EXPECT_EQ(raster_desc(Raster::Plain, 2.5f), (RasterDesc{0, 0.0f}));
    EXPECT_EQ(raster_desc(Raster::SmallBias, 2.5f), (RasterDesc{64, 0.0f}));
    EXPECT_EQ(raster_desc(Raster::LargeBias, 2.5f), (RasterDesc{131072, 2.5f}));
    EXPECT_EQ(raster_desc(Raster::MediumBias, 2.5f), (RasterDesc{32768, 2.5f}));
    // With a slope of 0.0f, whose bits are all zero, the key is just the bias.
    EXPECT_EQ(raster_key({64, 0.0f}), 64u);
    // 1.0f has the bit pattern 0x3F800000.
    EXPECT_EQ(raster_key({131072, 1.0f}), 131072u ^ 0x3F800000u);
}

// The passes of the backend's own depth handling, by kind, part id, blending and back batches.
TEST(Pipeline, OwnDepthPassesFollowTheirTable) {
    struct Row {
        uint32_t kind, part;
        bool blended, back;
        std::vector<Pass> passes;
        bool grown;
    };
    // Mirrors the pass builder in pipeline.cpp: an own-depth key with the pass mode in its
    // function field.
    const auto own = [](uint32_t mode, Raster r, uint32_t ref, float pull = 0.0f) {
        return Pass{DepthKey{kOwnDepth, mode, 0}, r, ref, pull};
    };
    using enum Raster;
    // Kinds 3 to 5 take the two-pass split whatever the part, blending or class; kind 0 part 7
    // opaque front is the only grown row, since part 130 is 128 or more and back batches never
    // grow.
    const Row rows[] = {
        {3, 5, false, false, {own(5, SmallBias, 0, 250.0f), own(6, SmallBias, 0x80)}, false},
        {4, 5, true, false, {own(5, SmallBias, 0, 500.0f), own(6, SmallBias, 0x80)}, false},
        {5, 200, true, true, {own(5, SmallBias, 0, 120.0f), own(6, SmallBias, 0x80)}, false},
        {0, 7, false, false, {own(1, SmallBias, 7)}, true},
        {1, 130, false, false, {own(1, SmallBias, 130)}, false},
        {2, 7, false, true, {own(2, SmallBias, 7)}, false},
        {0, 130, true, false, {own(7, MediumBias, 130), own(8, MediumBias, 130), own(9, SmallBias, 130)}, false},
        {0, 0, true, false, {own(2, LargeBias, 0)}, false},
        {1, 130, true, true, {own(3, LargeBias, 130), own(4, MediumBias, 130)}, false},
        {2, 9, true, false, {own(3, LargeBias, 9), own(4, MediumBias, 9)}, false},
    };
    // precise_geometry is on so the grown row can grow; the other fields keep their defaults,
    // depth_buffer included.
    FrameSetup frame;
    frame.precise_geometry = true;
    frame.scene_width = 1280;
    frame.scene_height = 960;
    for (const Row& r : rows) {
        RenderState s;
        // rgb factors 1 and 5 differ from One/Zero, so the batch counts as blended.
        if (r.blended) s.blend = {1, 5, 4, 0};
        // ooz -1.0 makes a back batch yet stays at or above -1.5, so own depth still applies.
        const std::vector<GlideVertex> v(3, world_vertex(r.back ? -1.0f : 100.0f));
        const BatchPlan p = plan_batch(call_of(s, uint16_t(r.kind << 8 | r.part)), v, frame);
        ASSERT_TRUE(p.own_depth) << r.kind << " " << r.part;
        EXPECT_EQ(std::vector<Pass>(p.pass_list().begin(), p.pass_list().end()), r.passes) << r.kind << " " << r.part;
        EXPECT_EQ(p.constants.grow[0], r.grown ? 2.0f : 0.0f) << r.kind << " " << r.part;
        // grow.w carries the first pass's pull: 250, 500 or 120 for kinds 3, 4 and 5, 0 otherwise.
        EXPECT_EQ(p.constants.grow[3], r.passes[0].pull);
        // Own depth always sets the w-buffer flag.
        EXPECT_EQ(p.constants.screen[2], 1.0f);
        ASSERT_TRUE(p.counter);
        EXPECT_EQ((*p.counter)[0], r.kind);
        EXPECT_EQ((*p.counter)[1], r.blended ? 1 : 0);
        EXPECT_EQ((*p.counter)[2], r.back ? 1 : 0);
    }
}

TEST(Pipeline, OwnDepthAppliesOnlyToWorldBatchesWithoutAGlideDepthBuffer) {
    FrameSetup frame;
    RenderState s;
    const std::vector<GlideVertex> world(3, world_vertex());
    EXPECT_TRUE(plan_batch(call_of(s), world, frame).own_depth);
    std::vector<GlideVertex> far = world;
    // Only the first vertex is tested, and oow must be strictly below 0.5.
    far[0].oow = 0.5f;  // not a world vertex
    EXPECT_FALSE(plan_batch(call_of(s), far, frame).own_depth);
    std::vector<GlideVertex> flat = world;
    // -2 makes a 2D layer, which own depth skips.
    flat[0].ooz = -2.0f;
    EXPECT_FALSE(plan_batch(call_of(s), flat, frame).own_depth);
    frame.depth_buffer = false;
    // Without the frame's permission nothing else matters.
    EXPECT_FALSE(plan_batch(call_of(s), world, frame).own_depth);
    frame.depth_buffer = true;
    // Any nonzero Glide depth mode keeps the game's depth state.
    s.depth_mode = 2;
    s.depth_write_mask = 1;
    const BatchPlan p = plan_batch(call_of(s), world, frame);
    EXPECT_FALSE(p.own_depth);
    ASSERT_EQ(p.pass_count, 1u);
    // The game's mode, function and write mask become the only pass, with the plain rasterizer and
    // no pull.
    EXPECT_EQ(p.passes[0], (Pass{DepthKey{2, 1, 1}, Raster::Plain, 0, 0.0f}));
    EXPECT_EQ(p.constants.screen[2], 1.0f);  // w-buffer
    // Counters are only kept for own-depth batches.
    EXPECT_FALSE(p.counter);
}

TEST(Pipeline, ConstantsPackTheRenderState) {
    RenderState s;
    // Colour combine other 1 and factor 4 both read the texture; the last field is the invert
    // flag.
    s.color_combine = {7, 4, 0, 1, 1};
    s.alpha_combine = {3, 8, 1, 2, 1};
    s.tex_combine = {1, 0, 1, 0, 1, 0};
    s.constant_color = 0x80FF4000u;
    s.fog_color = 0x00102030u;
    s.fog_mode = 2;
    s.chroma_value = 0x00FF00FFu;
    s.chroma_mode = 1;
    // Only the low three bits count, so 0x0E becomes 6.
    s.alpha_test_function = 0x0E;
    s.alpha_reference = 0x40;
    s.fog_table[0] = 255;
    s.fog_table[63] = 51;
    s.texture.valid = 1;
    FrameSetup frame;
    frame.extension = 106.666664f;
    // ooz -2 makes a 2D layer, so own depth is off and screen.z stays 0 for depth mode 0.
    const std::vector<GlideVertex> v(3, GlideVertex{.ooz = -2.0f});
    const BatchPlan p = plan_batch(call_of(s), v, frame);
    const StateConstants& k = p.constants;
    EXPECT_EQ(k.cc, (std::array<uint32_t, 4>{7, 4, 0, 1}));
    EXPECT_EQ(k.ac, (std::array<uint32_t, 4>{3, 8, 1, 2}));
    EXPECT_EQ(k.tc, (std::array<uint32_t, 4>{1, 0, 1, 0}));
    // Colour, alpha and texture-rgb inverts are set, giving 1, 2 and 4; texture alpha is not.
    EXPECT_EQ(k.flags, (std::array<uint32_t, 4>{1 | 2 | 4, 1, 6, 0x40}));
    EXPECT_FLOAT_EQ(k.constant_color[0], 1.0f);
    // 0x80FF4000 has green 0x40 and alpha 0x80, scaled by 1/255.
    EXPECT_FLOAT_EQ(k.constant_color[1], 64.0f / 255.0f);
    EXPECT_FLOAT_EQ(k.constant_color[3], 128.0f / 255.0f);
    // 0x00102030 has blue 0x30, which is 48.
    EXPECT_FLOAT_EQ(k.fog_color[2], 48.0f / 255.0f);
    EXPECT_EQ(k.fog_color[3], 2.0f);
    // 0x00FF00FF gives red 255, green 0, blue 255, unscaled, with chroma mode 1 in w.
    EXPECT_EQ(k.chroma, (std::array<float, 4>{255, 0, 255, 1}));
    EXPECT_EQ(k.tex_range, (std::array<float, 4>{256, 256, 1.0f / 256.0f, 0}));
    // With the default 640-wide game, 2 / (640 + 2 x 106.666664).
    EXPECT_FLOAT_EQ(k.screen[0], 2.0f / (640.0f + 2.0f * 106.666664f));
    EXPECT_FLOAT_EQ(k.screen[1], -2.0f / 480.0f);
    EXPECT_EQ(k.screen[2], 0.0f);
    EXPECT_FLOAT_EQ(k.screen[3], 106.666664f);
    EXPECT_EQ(k.fog_table[0], 1.0f);
    // 51 / 255 is 0.2.
    EXPECT_FLOAT_EQ(k.fog_table[63], 0.2f);
    EXPECT_TRUE(p.textured);
    ASSERT_TRUE(p.texture);
}

// Each Glide invert field lands in its own bit of flags.x (1 colour, 2 alpha, 4 texture rgb,
// 8 texture alpha), and the fog mode in fog_color.a (1 iterated alpha, 2 table, anything else off).
TEST(Pipeline, InvertFieldsAndFogModeLandInTheirConstants) {
    const std::vector<GlideVertex> v(3);
    const struct {
        uint32_t colour, alpha, tex_rgb, tex_alpha, flags;
    } inverts[] = {
        {0, 0, 0, 0, 0}, {1, 0, 0, 0, 1}, {0, 1, 0, 0, 2}, {0, 0, 1, 0, 4}, {0, 0, 0, 1, 8}, {1, 1, 1, 1, 15},
    };
    for (const auto& r : inverts) {
        RenderState s;
        s.color_combine.invert = r.colour;
        s.alpha_combine.invert = r.alpha;
        s.tex_combine.rgb_invert = r.tex_rgb;
        s.tex_combine.alpha_invert = r.tex_alpha;
        // Each invert field sets its own bit independently; all four give 15.
        EXPECT_EQ(plan_batch(call_of(s), v, {}).constants.flags[0], r.flags) << r.flags;
    }
    const struct {
        uint32_t mode;
        float a;
    } fog_modes[] = {{0, 0}, {1, 1}, {2, 2}, {3, 0}, {0x100, 0}};
    for (const auto& r : fog_modes) {
        RenderState s;
        s.fog_mode = r.mode;
        EXPECT_EQ(plan_batch(call_of(s), v, {}).constants.fog_color[3], r.a) << r.mode;
    }
}

TEST(Pipeline, TheTextureIsUsedOnlyWhenACombineReadsIt) {
    RenderState s;
    s.texture.valid = 1;
    // Function 1 with factor 0 and other 0 reads nothing from the texture.
    s.color_combine = {1, 0, 0, 0, 0};
    s.alpha_combine = {1, 0, 0, 0, 0};
    const std::vector<GlideVertex> v(3);
    EXPECT_FALSE(plan_batch(call_of(s), v, {}).textured);
    // Each texture factor counts in either combine; each factor is reset before the next case.
    for (uint32_t f : {4u, 5u, 12u, 13u}) {
        s.color_combine.factor = f;
        EXPECT_TRUE(plan_batch(call_of(s), v, {}).textured) << f;
        s.color_combine.factor = 0;
        s.alpha_combine.factor = f;
        EXPECT_TRUE(plan_batch(call_of(s), v, {}).textured) << f;
        s.alpha_combine.factor = 0;
    }
    // Alpha other 1 reads the texture even with both factors 0.
    s.alpha_combine.other = 1;
    EXPECT_TRUE(plan_batch(call_of(s), v, {}).textured);
    // An invalid texture is never used, even when a combine reads it.
    s.texture.valid = 0;
    EXPECT_FALSE(plan_batch(call_of(s), v, {}).textured);
    BatchPlan p = plan_batch(call_of(s), v, {});
    // Clearing the texture also clears flags.y.
    set_untextured(p);
    EXPECT_EQ(p.constants.flags[1], 0u);
}

TEST(Pipeline, PalettedTexturesKeyOnThePaletteAndMipmapsOnTheMode) {
    RenderState s;
    // From the levels checked below, large LOD is 2, small LOD 8 and format 5.
    s.texture = {1, 0x1000, 3, 8, 2, 3, 5, 0};
    EXPECT_EQ(texture_key(s, 77).palette_hash, 77u);
    s.texture.format = 14;
    EXPECT_EQ(texture_key(s, 77).palette_hash, 77u);
    s.texture.format = 10;  // RGB565
    // Format 10 keeps no palette hash, so its cache entries do not split by palette.
    EXPECT_EQ(texture_key(s, 77).palette_hash, 0u);
    EXPECT_FALSE(texture_key(s, 0).mipmapped);
    s.mipmap_mode = 1;
    EXPECT_TRUE(texture_key(s, 0).mipmapped);
    // Mipmapped levels run from the large LOD 2 up to the small LOD 8.
    EXPECT_EQ(texture_levels(texture_key(s, 0)), (std::vector<uint32_t>{2, 3, 4, 5, 6, 7, 8}));
    s.mipmap_mode = 0;
    EXPECT_EQ(texture_levels(texture_key(s, 0)), (std::vector<uint32_t>{2}));
    // The longer side is 256; 32 x 128 scales the shorter side by a quarter to 64.
    EXPECT_EQ(texture_ranges(256, 64), (std::array<float, 2>{256.0f, 64.0f}));
    EXPECT_EQ(texture_ranges(32, 128), (std::array<float, 2>{64.0f, 256.0f}));
}

TEST(Pipeline, SamplerFollowsTheFilterOption) {
    RenderState s;
    s.filter_min = 1;
    s.clamp_s = 1;
    // Option 0 stays point filtered whatever the game asks.
    EXPECT_EQ(sampler_key(s, 0, false).combination, 0u);
    EXPECT_EQ(sampler_key(s, 1, false).combination, 3u);
    // Option 2 follows the game: a linear minify alone gives 1.
    EXPECT_EQ(sampler_key(s, 2, false).combination, 1u);
    s.filter_mag = 1;
    EXPECT_EQ(sampler_key(s, 2, true).combination, 3u);
    s.filter_min = 0;
    // A linear magnify alone gives 2.
    EXPECT_EQ(sampler_key(s, 2, true).combination, 2u);
    EXPECT_EQ(sampler_key(s, 2, true).clamp_s, 1u);
    EXPECT_TRUE(sampler_key(s, 2, true).mipmapped);
}

TEST(Pipeline, ScissorRectangles) {
    struct Row {
        glide::ClipWindow clip;
        uint32_t w, h;
        float e;
        Rect want;
    };
    // A full-width clip covers the whole target, bands included; a 700 x 500 clip still counts as
    // full width and its bottom clamps to 480; with no bands 10, 20, 320, 240 scale by 2; with
    // bands, scaling by 2.25, x 10 maps to 262 and 640 to 1680, and 0 to 320 maps to 240 to 960,
    // because the clip is narrower than the game.
    const Row rows[] = {
        {{0, 0, 640, 480}, 1280, 960, 0.0f, {0, 0, 1280, 960}},
        {{0, 0, 640, 480}, 1920, 1080, 106.666664f, {0, 0, 1920, 1080}},  // bands included
        {{0, 0, 700, 500}, 640, 480, 0.0f, {0, 0, 640, 480}},
        {{10, 20, 320, 240}, 1280, 960, 0.0f, {20, 40, 640, 480}},
        {{10, 0, 640, 480}, 1920, 1080, 106.666664f, {262, 0, 1680, 1080}},
        {{0, 0, 320, 480}, 1920, 1080, 106.666664f, {240, 0, 960, 1080}},
    };
    for (const Row& r : rows)
        EXPECT_EQ(scissor_rect(r.clip, r.w, r.h, 640, 480, r.e), r.want)
            << r.clip.x0 << "," << r.clip.y0 << "," << r.clip.x1 << "," << r.clip.y1 << " on " << r.w;
}

TEST(Pipeline, AVertexRingPlacesBatchesAndSplitsLongOnes) {
    VertexRing ring;
    // A fresh ring writes at 0.
    EXPECT_EQ(ring.place(30), (std::vector<RingPiece>{{0, 30, 0, false}}));
    // The next batch follows at 30.
    EXPECT_EQ(ring.place(60), (std::vector<RingPiece>{{0, 60, 30, false}}));
    // The ring is not empty: 65535 vertices are written after a discard.
    EXPECT_EQ(ring.place(65535), (std::vector<RingPiece>{{0, 65535, 0, true}}));
    // A batch of 70000 vertices is drawn in two pieces, nothing left out.
    const auto pieces = ring.place(70002);
    ASSERT_EQ(pieces.size(), 2u);
    // Both pieces wrap, since from position 65535 neither fits before the ring's end.
    EXPECT_EQ(pieces[0], (RingPiece{0, 65535, 0, true}));
    EXPECT_EQ(pieces[1], (RingPiece{65535, 4467, 0, true}));
    EXPECT_EQ(ring.position(), 4467u);
    // A batch that fits follows the last piece without a discard.
    EXPECT_EQ(ring.place(3), (std::vector<RingPiece>{{0, 3, 4467, false}}));
    uint64_t total = 0;
    VertexRing big;
    // 300000 vertices give four full pieces and one of 37860, each within the ring.
    for (const RingPiece& p : big.place(3u * 100000u)) {
        EXPECT_EQ(p.count % 3, 0u);
        EXPECT_LE(p.position + p.count, kRingVertices);
        total += p.count;
    }
    EXPECT_EQ(total, 300000u);
}

}  // namespace
}  // namespace qv::d3d
