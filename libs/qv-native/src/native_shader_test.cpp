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
