#include "native_shader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <type_traits>

#include "chunks.hpp"
#include "per_frame.hpp"
#include "renderer.hpp"
#include "upload.hpp"

namespace qv::shader {
namespace {

TEST(NativeShader, AnimFrameNeverReachesCount) {
    for (uint32_t v : {0u, 1u, 8191u, 16383u, 16384u, 0xFFFFFFFFu}) EXPECT_EQ(anim_frame(1, v, 14), 0u);
    EXPECT_EQ(anim_frame(4, 16384, 14), 3u);
    EXPECT_EQ(anim_frame(4, 0xFFFFFFFF, 14), 3u);
    EXPECT_EQ(anim_frame(4, 8192, 14), 2u);
    EXPECT_EQ(anim_frame(65535, 65535, 16), 65534u);  // no 64-bit product needed
    for (uint32_t v = 0; v < 16384; v += 97) EXPECT_LT(anim_frame(7, v, 14), 7u);
}

TEST(NativeShader, FadeDither) {
    const auto drawn = [](uint32_t fade) {
        int n = 0;
        for (uint32_t y = 0; y < 4; ++y)
            for (uint32_t x = 0; x < 4; ++x) n += fade_draws(fade, x, y);
        return n;
    };
    EXPECT_EQ(drawn(8), 0);
    EXPECT_EQ(drawn(9), 1);
    EXPECT_TRUE(fade_draws(9, 0, 0));  // dither level 0
    EXPECT_FALSE(fade_draws(9, 1, 0));
    for (uint32_t f = 248; f < 255; ++f) EXPECT_EQ(drawn(f), 16) << f;
    EXPECT_EQ(drawn(128), 8);
    EXPECT_TRUE(fade_draws(17, 4, 4));  // the pattern repeats every four pixels
}

TEST(NativeShader, FogReadsTheGlideTableByW) {
    std::array<float, 64> table;
    for (uint32_t i = 0; i < 64; ++i) table[i] = static_cast<float>(i) / 64.0f;
    EXPECT_EQ(fog_w(0), 1.0f);
    EXPECT_FLOAT_EQ(fog_w(63), 52428.8f);
    EXPECT_EQ(fog_from_w(table, 1.0f), table[0]);
    EXPECT_EQ(fog_from_w(table, 0.25f), table[0]);
    EXPECT_FLOAT_EQ(fog_from_w(table, fog_w(10)), table[10]);
    const float far = fog_from_w(table, 60000.0f);
    EXPECT_LT(far, table[63]);
    EXPECT_GT(far, table[62] + 0.99f * (table[63] - table[62]));
    // Halfway between entries 5 (w 2.2857) and 6 (w 2.6667).
    EXPECT_NEAR(fog_from_w(table, (fog_w(5) + fog_w(6)) / 2), (table[5] + table[6]) / 2, 1e-6);
}

TEST(NativeShader, ReflectionTexgen) {
    // Looking straight ahead at a surface facing the eye: the reflected ray comes back, centre texel.
    const auto head_on = reflect_texel({0, 0, 0}, {0, 0, -1}, {0, 0}, false);
    EXPECT_EQ(head_on[0], 127.0f);
    EXPECT_EQ(head_on[1], 254.0f);  // r = (0, 0, 1) in the game space (z back): round(127) + 127
    // Scroll subtracts; mirroring flips the x side.
    const auto a = reflect_texel({10, 0, 100}, {0, -1, 0}, {3, 4}, false);
    const auto b = reflect_texel({10, 0, 100}, {0, -1, 0}, {3, 4}, true);
    EXPECT_EQ(a[0] - 127.0f + 3.0f, -(b[0] - 127.0f + 3.0f));
    EXPECT_EQ(a[1], b[1]);
    for (const float v : a) EXPECT_EQ(v, std::floor(v));  // whole texels
}

// At an exact tie the texel rounds half to even, as the game's x87 store does. The eye ray is
// exact: e = (0, 0, 64) gives p = (-0, -0, 128 - 64) = (0, 0, 64), |p| = 64, d = (0, 0, 1); so
// k = 2 g.z and r = (k g.x, k g.y, k g.z - 1) with g = -n, all exact in binary.
TEST(NativeShader, ReflectionTexgenRoundsTiesToEven) {
    struct Row {
        std::array<float, 3> n;
        std::array<float, 2> texel;
    };
    const Row rows[] = {
        // g = (1.5, 0, 0.5): k = 1, r = (1.5, 0, -0.5); 127 r = (190.5, -63.5) -> (190, -64);
        // + 127 -> (317, 63). Half away from zero: 191 -> 318; half up: (318, 64); truncation: 64.
        {{-1.5f, 0, -0.5f}, {317, 63}},
        // g = (0.5, 0, 1.5): k = 3, r = (1.5, 0, 3.5); 127 r = (190.5, 444.5) -> (190, 444);
        // + 127 -> (317, 571). Half away from zero or up: (318, 572).
        {{-0.5f, 0, -1.5f}, {317, 571}},
        // g = (-1.5, 0, 0.5): k = 1, r = (-1.5, 0, -0.5); 127 r = (-190.5, -63.5) -> (-190, -64);
        // + 127 -> (-63, 63). Half away from zero: -191 -> -64; half up: (-63, 64).
        {{1.5f, 0, -0.5f}, {-63, 63}},
    };
    for (const Row& row : rows)
        for (const bool mirror : {false, true}) {  // e.x = 0: the same in a mirrored view
            const auto t = reflect_texel({0, 0, 64}, row.n, {0, 0}, mirror);
            EXPECT_EQ(t[0], row.texel[0]) << row.n[0] << " " << row.n[2] << " mirror " << mirror;
            EXPECT_EQ(t[1], row.texel[1]) << row.n[0] << " " << row.n[2] << " mirror " << mirror;
        }
}

// A mirrored view negates the position's x in the game's view space, not the normal's, nor the
// texel's offset. A vertex 3 units right of the centre, 4 in front of the game's eye
// (e = (3, 0, 124)), on a surface of normal n = (-0.6, 0, -0.8), so g = (0.6, 0, 0.8):
// - plain: p = (-3, 0, 4), |p| = 5, d = (-0.6, 0, 0.8); d.g = -0.36 + 0.64 = 0.28, k = 0.56;
//   r.x = 0.56 x 0.6 + 0.6 = 0.936, r.z = 0.56 x 0.8 - 0.8 = -0.352; 127 r = (118.872, -44.704)
//   -> (119, -45); texel (246, 82);
// - mirrored: p = (3, 0, 4), d = (0.6, 0, 0.8); d.g = 0.36 + 0.64 = 1, k = 2; r = (1.2 - 0.6, 0,
//   1.6 - 0.8) = (0.6, 0, 0.8); 127 r = (76.2, 101.6) -> (76, 102); texel (203, 229).
// Flipping the normal's x too, or the texel's offset instead, gives (8, 82) when mirrored.
TEST(NativeShader, TheMirrorFlagFlipsThePositionsSide) {
    const std::array<float, 3> e{3, 0, 124}, n{-0.6f, 0, -0.8f};
    EXPECT_EQ(reflect_texel(e, n, {0, 0}, false), (std::array<float, 2>{246, 82}));
    EXPECT_EQ(reflect_texel(e, n, {0, 0}, true), (std::array<float, 2>{203, 229}));
    // The scroll is subtracted after the rounding: (246 - 10, 82 + 20).
    EXPECT_EQ(reflect_texel(e, n, {10, -20}, false), (std::array<float, 2>{236, 102}));
}

// A standing card's pull stops at a quarter of its view depth z, not of the depth zt at which
// its ray meets the ground. At z = 400 with the ground 20 below the eye (g = -20) and the vertex
// 40 below it (f.y = -40): zt = 400 x (-20 / -40) = 200, and z / 4 = 100 (zt / 4 would be 50).
// With the depth scale s = 1/256, clip z = s x z / zd:
// - pull 180: zt - pull = 20 < 100, zd = 100, clip z = s x 400 / 100 = 4 s (8 s at zt / 4);
// - pull 130: zt - pull = 70 < 100, zd = 100, clip z = 4 s (s x 400 / 70 at zt / 4);
// - pull 60: zt - pull = 140 > 100, zd = 140, clip z = s x 400 / 140.
TEST(NativeShader, AStandingCardsPullStopsAtAQuarterOfItsViewDepth) {
    const float s = kDepthScale;
    const float zt = stand_depth(400, -20, -40);
    EXPECT_EQ(zt, 200.0f);
    EXPECT_EQ(clip_z(400, zt, 180, s), 4 * s);
    EXPECT_EQ(clip_z(400, zt, 130, s), 4 * s);
    EXPECT_EQ(clip_z(400, zt, 60, s), s * 400 / 140);
}

// A vertex is placed in frame space (the matrix, then the translation) and then moved by the
// view's offset, each sum rounded in that order. With M.p = 1.1 (the float 1.10000002384...),
// translation 4096 and offset -0.3 (-0.30000001192...): 1.10000002384 + 4096 = 4097.10000002384,
// to the float grid of 2^-11 above 4096: 8390860.8 steps -> 8390861 = 4097.10009765625; minus
// 0.30000001192 = 4096.80009764433, 8390246.6 steps -> 8390247 = 4096.80029296875. The other
// order gives 4096 - 0.30000001192 = 4095.69999998808 on the grid of 2^-12 below 4096,
// 16775987.2 steps -> 4095.699951171875; plus 1.10000002384 = 4096.79995119572, 8390246.3
// steps -> 8390246 = 4096.7998046875, a step nearer.
TEST(NativeShader, AVertexIsPlacedInFrameSpaceBeforeTheViewsOffset) {
    Xform x;
    x.r0 = {1, 0, 0, 4096};
    x.r1 = {0, 1, 0, 0};
    x.r2 = {0, 0, 1, -8};
    const std::array<float, 3> p{1.1f, 2, 3};
    EXPECT_EQ(to_frame(x, p), (std::array<float, 3>{4097.10009765625f, 2, -5}));
    EXPECT_EQ(place(x, p, {-0.3f, 0.5f, 0.25f, kDepthScale}), (std::array<float, 3>{4096.80029296875f, 2.5f, -4.75f}));
}

TEST(NativeShader, DepthPath) {
    const float s = kDepthScale;
    EXPECT_EQ(clip_z(1000, 1000, 0, s), s);  // no pull: depth = s / z
    EXPECT_EQ(clip_z(-50, -50, 0, s), s);
    EXPECT_FLOAT_EQ(clip_z(1000, 1000, 120, s) / 1000, s / 880);
    EXPECT_FLOAT_EQ(clip_z(1000, 1000, 900, s) / 1000, s / 250);  // at a quarter of the depth
    EXPECT_EQ(clip_z(-10, -10, 120, s), 4 * s);                   // behind the eye: finite, positive
    EXPECT_EQ(clip_z(0, 0, 120, s), 4 * s);
    // A standing card seen from above meets the ground plane; from below it keeps its depth.
    EXPECT_EQ(stand_depth(100, -20, -40), 50.0f);
    EXPECT_EQ(stand_depth(100, 20, -40), 100.0f);
    EXPECT_EQ(stand_depth(100, -20, -10), 100.0f);
}

TEST(NativeShader, DissolveBlend) {
    const float4 a{1, 0, 0, 1}, t{0, 0, 1, 1};
    EXPECT_EQ(dissolve(a, t, {-1, 0, 0, 0}), t);
    EXPECT_EQ(dissolve(a, t, {0.25f, 1, 1, 0}), (float4{0.75f, 0, 0.25f, 1}));
    EXPECT_EQ(dissolve(a, t, {0.5f, 0, 0, 0})[3], 0.0f);  // at neither step: transparent
    EXPECT_EQ(dissolve(a, t, {0.5f, 1, 0, 0}), (float4{1, 0, 0, 0.5f}));
}

// The records the upload and the frame fill are the layouts whose offsets are checked here, so
// that a field moved in one cannot go unnoticed in the other.
TEST(NativeShader, TheUploadedRecordsAreTheCheckedLayouts) {
    static_assert(std::is_same_v<chunks::VsIn, VsIn>);
    static_assert(std::is_same_v<chunks::BaseVertex, BaseIn>);
    static_assert(std::is_same_v<chunks::StaticRecord, StaticRecord>);
    static_assert(std::is_same_v<upload::Mat, Mat>);
    static_assert(std::is_same_v<renderer::Xform, Xform>);
    static_assert(std::is_same_v<decltype(upload::UploadPlan::vertices)::value_type, VsIn>);
    static_assert(std::is_same_v<decltype(upload::UploadPlan::normals)::value_type, Normal>);
    static_assert(std::is_same_v<decltype(upload::UploadPlan::bases)::value_type, BaseIn>);
    static_assert(std::is_same_v<decltype(upload::UploadPlan::mats)::value_type, Mat>);
    static_assert(std::is_same_v<decltype(renderer::FramePlan::xforms)::value_type, Xform>);
    static_assert(upload::F_TEXTURED == F_TEXTURED && upload::F_KEYED == F_KEYED && upload::F_REFLECT == F_REFLECT &&
                  upload::F_SKY == F_SKY && upload::F_REPLACE == F_REPLACE && upload::F_ANIM == F_ANIM &&
                  upload::F_ANIM_ENV == F_ANIM_ENV && upload::F_STAND == F_STAND && upload::F_NOFOG == F_NOFOG);
    SUCCEED();
}

TEST(NativeShader, DrawCbAndTestCbMirrorTheirTables) {
    static_assert(std::is_same_v<decltype(renderer::kDrawCb)::value_type, DrawCb>);
    static_assert(std::is_same_v<decltype(renderer::kTestCb)::value_type, TestCb>);
    EXPECT_EQ(renderer::constant_buffer_bytes(sizeof(ViewCb)), renderer::kViewCbBytes);
    EXPECT_EQ(renderer::constant_buffer_bytes(sizeof(ScreenCb)), renderer::kScreenCbBytes);
}

}  // namespace
}  // namespace qv::shader
