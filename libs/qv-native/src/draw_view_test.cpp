/*
 * Tests the view-planning helpers. view_planes widens full-width viewports and builds the
 * projection and cull planes. view_rect maps a view into target pixels and rejects empty or
 * out-of-bounds ones, while snap_extent and depth_clear decide edges and the depth clear.
 * view_constants fills the per-view constant buffer, sky_quads builds the sky and ground quads,
 * and backing_steps places the counting steps between opaque draws. Most tests start from
 * full_view and change one field to reach the case being checked.
 */
#include "draw_view.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace qv::renderer {
namespace {

// A 640x480 game view with the projection centred on the screen and 320 pixels per unit of x/z on
// both axes. It has near 10, far 10000 and an identity rotation.
native::View full_view() {
    native::View v;
    v.viewport = {0, 0, 640, 480};
    v.projection.center = {320, 240};
    v.projection.scale = {320, 320};
    v.projection.near = 10;
    v.projection.far = 10000;
    v.rotation = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    return v;
}

// Rectangles here are left, top, right, bottom. A view spanning the whole 640-wide game screen is
// widened by 80 on each side, from -80 to 720. A 320-wide split view keeps its rectangle.
TEST(DrawView, FullWidthViewsAreWidenedSplitViewsAreNot) {
    auto v = full_view();
    EXPECT_EQ(view_planes(v, 80).viewport, (std::array<float, 4>{-80, 0, 720, 480}));
    v.viewport = {0, 0, 320, 480};
    EXPECT_EQ(view_planes(v, 80).viewport, (std::array<float, 4>{0, 0, 320, 480}));
}

TEST(DrawView, ProjectionMapsTheGameScreenPositionAndMirrorNegatesX) {
    auto v = full_view();
    const auto p = view_planes(v, 0).proj;
    // x = 100, z = 400: the game puts it at 320 + 320 * 0.25 = 400, NDC (400 / 640) * 2 - 1.
    EXPECT_FLOAT_EQ(p[0] * 100 / 400 + p[1], 400.0f / 640 * 2 - 1);
    // The y row: y = 48 at z = 400 lands 320 * 48 / 400 = 38.4 pixels below centre, at 278.4.
    // Screen y grows downward while NDC y grows upward, hence 1 minus the scaled value.
    EXPECT_FLOAT_EQ(p[2] * 48 / 400 + p[3], 1 - (240.0f + 320.0f * 48 / 400) / 480 * 2);
    // Mirroring flips only the x row: both x coefficients change sign and the y row is left as it
    // was.
    v.mirror = 1;
    const auto m = view_planes(v, 0).proj;
    EXPECT_EQ(m[0], -p[0]);
    EXPECT_EQ(m[1], -p[1]);
}

TEST(DrawView, SphereCulling) {
    const auto planes = view_planes(full_view(), 0);
    EXPECT_TRUE(sphere_in_planes(planes, {0, 0, 100}, 1));
    EXPECT_FALSE(sphere_in_planes(planes, {0, 0, 5}, 1));     // before the near plane
    EXPECT_TRUE(sphere_in_planes(planes, {0, 0, 5}, 5));      // touching it
    EXPECT_FALSE(sphere_in_planes(planes, {0, 0, 20000}, 1));  // beyond the far plane
    // x = 500 at z = 100 projects to 320 + 320 * 5 = 1920, far right of the 640-wide screen, so
    // even a radius-10 sphere is culled.
    EXPECT_FALSE(sphere_in_planes(planes, {500, 0, 100}, 10));
    // A NaN centre is rejected rather than passing every plane test.
    EXPECT_FALSE(sphere_in_planes(planes, {NAN, 0, 100}, 10));
}

TEST(DrawView, ViewportEdgesSnapOntoPixelBoundaries) {
    // An edge within 0.005 of a whole pixel is pulled onto it, while 479.98 stays as given. The
    // threshold therefore lies between those distances.
    EXPECT_EQ(0.0f + snap_extent(0.0f, 479.995f), 480.0f);
    EXPECT_EQ(snap_extent(0.0f, 479.98f), 479.98f);
    EXPECT_EQ(snap_extent(10.0f, 470.0f), 470.0f);
    // With a fractional origin the width is chosen so that the float sum lands exactly on 480.
    const float w = snap_extent(0.3f, 479.699f);
    EXPECT_EQ(0.3f + w, 480.0f);
    EXPECT_LT(0.3f + std::nextafter(w, 0.0f), 480.0f);  // the smallest such width
}

TEST(DrawView, ViewRectangleInTargetPixels) {
    auto v = full_view();
    // Target 1920x1080, game 640x480, widening 80. The widened full view spans 800 game pixels
    // across, so kx = 1920 / 800 = 2.4 and ky = 1080 / 480 = 2.25.
    const TargetSize t{1920, 1080, 640, 480, 80};
    const auto r = view_rect(view_planes(v, 80), t);
    ASSERT_TRUE(r);
    // The widened view covers the whole target, so the depth clear can clear the whole target
    // instead of a quad.
    EXPECT_EQ(r->clamped, (std::array<float, 4>{0, 0, 1920, 1080}));
    EXPECT_TRUE(r->whole_target);
    EXPECT_TRUE(depth_clear(*r, t).whole);
    v.viewport = {400, 20, 600, 120};  // a mirror window
    const auto m = view_rect(view_planes(v, 80), t);
    ASSERT_TRUE(m);
    // kx = 1920 / 800: (400 + 80) kx = 1152; (680) kx lands a hair above 1632 in f32 and rounds out.
    EXPECT_EQ(m->clear, (std::array<int32_t, 4>{1152, 45, 1633, 270}));
    EXPECT_FALSE(m->whole_target);
    const auto d = depth_clear(*m, t);
    EXPECT_FALSE(d.whole);
    // A partial depth clear comes back in NDC: left 1152 gives 0.2, and bottom 270 gives 1 - 0.5 =
    // 0.5.
    EXPECT_FLOAT_EQ(d.ndc[0], 2.0f * 1152 / 1920 - 1);
    EXPECT_FLOAT_EQ(d.ndc[3], 1 - 2.0f * 270 / 1080);
}

TEST(DrawView, AGameSizeOfZeroOrAnEmptyRectangleDrawsNothing) {
    const auto planes = view_planes(full_view(), 0);
    // TargetSize is target width, target height, game width, game height and widening. A zero in
    // any size leaves no view rectangle.
    EXPECT_FALSE(view_rect(planes, {1920, 1080, 0, 480, 0}));
    EXPECT_FALSE(view_rect(planes, {1920, 1080, 640, 0, 0}));
    EXPECT_FALSE(view_rect(planes, {0, 1080, 640, 480, 0}));
    auto v = full_view();
    // Left equal to right: zero width.
    v.viewport = {100, 100, 100, 200};
    EXPECT_FALSE(view_rect(view_planes(v, 0), {1920, 1080, 640, 480, 0}));
    v.viewport = {700, 0, 800, 100};  // entirely right of the target
    EXPECT_FALSE(view_rect(view_planes(v, 0), {640, 480, 640, 480, 0}));
}

// A viewport from garbage scale data can be finite and still beyond what Direct3D takes: such a
// view is not drawn.
TEST(DrawView, AViewportBeyondDirect3DsBoundsDrawsNothing) {
    const TargetSize t{1920, 1080, 640, 480, 0};  // 3 target pixels per game pixel across
    struct Case {
        std::array<float, 4> viewport;
        bool drawn;
    };
    // Only views that overlap the target reach the bounds: their extents decide.
    const Case cases[] = {
        {{100, 100, 200, 200}, true},
        {{-4800, 0, 600, 480}, true},    // from -14400, 16200 wide
        {{-5600, 0, 600, 480}, false},   // 18600 wide
        {{0, -7000, 600, 100}, true},    // from -15750, 15975 high
        {{0, -7400, 600, 100}, false},   // 16875 high
        {{0, 0, 600, 8000}, false},      // 18000 high
        {{1, 0, 1e30f, 480}, false},
        {{std::nanf(""), 0, 600, 480}, false},
    };
    // Each drawn case's Direct3D viewport must itself pass viewport_in_bounds.
    for (const auto& c : cases) {
        auto v = full_view();
        v.viewport = c.viewport;
        const auto r = view_rect(view_planes(v, 0), t);
        EXPECT_EQ(r.has_value(), c.drawn) << c.viewport[0] << " " << c.viewport[1] << " " << c.viewport[2];
        if (r) {
            EXPECT_TRUE(viewport_in_bounds(r->viewport));
        }
    }
    // Here the viewport is left, top, width, height. A left of -32768 and a far edge of 32767 are
    // accepted, while 32768 and negative widths are not.
    EXPECT_TRUE(viewport_in_bounds({-32768, 0, 16384, 16384}));
    EXPECT_TRUE(viewport_in_bounds({16383, 16383, 16384, 16384}));
    EXPECT_FALSE(viewport_in_bounds({16384, 0, 16384, 1}));  // far edge 32768
    EXPECT_FALSE(viewport_in_bounds({0, 0, -1, 1}));
}

TEST(DrawView, ViewConstants) {
    auto v = full_view();
    // The eye sits half a unit from the frame origin at a coordinate of one million. The offset
    // must still come out as exactly -0.5.
    v.eye = {1'000'000.5, 0, 0};
    v.mirror = 1;
    native::Fog fog;
    fog.colour = 0x00336699;
    fog.table[63] = 255;
    fog.w_scale = 0.5f;
    v.fog = fog;
    FrameState st;
    st.origin = {1'000'000.0, 0, 0};
    st.static_fade_count = 3;
    st.backing_given = true;
    st.anim_clock = 7;
    st.env_phase = 9;
    const auto cb = view_constants(v, view_planes(v, 0), st);
    EXPECT_EQ(cb.offset, (shader::float4{-0.5f, 0, 0, 1.0f / 256}));
    // Clip holds near and far, then a fog-on flag and the fog's w_scale. Without fog it becomes 0
    // and 1.
    EXPECT_EQ(cb.clip, (shader::float4{10, 10000, 1, 0.5f}));
    EXPECT_FLOAT_EQ(cb.fog_color[0], 0x33 / 255.0f);
    EXPECT_FLOAT_EQ(cb.fog_color[2], 0x99 / 255.0f);
    // 64 fog table entries are packed four to a float4, so entry 63 lands at [15][3], and 255
    // becomes 1.0.
    EXPECT_EQ(cb.fog_table[15][3], 1.0f);
    // misc holds the animation clock, the environment phase, the flags (here mirror, fades and
    // backing) and the static fade count.
    EXPECT_EQ(cb.misc, (shader::uint4{7, 9, shader::V_MIRROR | shader::V_FADES | shader::V_BACKING, 3}));
    v.fog.reset();
    EXPECT_EQ(view_constants(v, view_planes(v, 0), st).clip, (shader::float4{10, 10000, 0, 1}));
}

TEST(DrawView, SkyAndGroundQuads) {
    auto v = full_view();
    native::Sky sky;
    sky.ground = true;
    sky.ground_colour = 0x00FF0000;
    sky.window = {0, 256, 0, 128};
    sky.horizon = 240;
    const auto planes = view_planes(v, 80);
    // Horizon 240 on a 480-high screen splits the NDC range at 0: sky from 1 down to 0, ground
    // from 0 down to -1.
    const auto q = sky_quads(sky, v, planes, 3u);
    ASSERT_TRUE(q.sky && q.ground);
    EXPECT_EQ(q.sky->rect, (shader::float4{-1, 1, 1, 0}));
    EXPECT_FLOAT_EQ(q.sky->st[0], -80.0f / 640);  // extended to the widened edge
    EXPECT_FLOAT_EQ(q.sky->st[2], 720.0f / 640);
    // The second smode component carries the sky texture's layer, 3 here.
    EXPECT_EQ(q.sky->smode, (shader::uint4{1, 3, 0, 0}));
    EXPECT_EQ(q.ground->rect, (shader::float4{-1, 0, 1, -1}));
    EXPECT_EQ(q.ground->color, (shader::float4{1, 0, 0, 1}));
    EXPECT_FALSE(sky_quads(sky, v, planes, std::nullopt).sky);  // texture not found: ground only
    EXPECT_TRUE(sky_quads(sky, v, planes, std::nullopt).ground);
    // The sky quad is dropped when the horizon is at the top edge, and the ground quad when it is
    // at the bottom edge.
    sky.horizon = 0;
    EXPECT_FALSE(sky_quads(sky, v, planes, 3u).sky);
    sky.horizon = 480;
    EXPECT_FALSE(sky_quads(sky, v, planes, 3u).ground);
}

TEST(DrawView, BackingStepsRunBetweenTheOpaquePasses) {
    // Feeds each priority to steps.before, records every step it fires as 100 + step ahead of that
    // priority, then flushes the remaining steps with UINT32_MAX.
    const auto run = [](BackingSteps steps, std::vector<uint32_t> priorities) {
        std::vector<uint32_t> out;
        for (const uint32_t p : priorities) steps.before(p, [&](uint32_t s) { out.push_back(100 + s); }), out.push_back(p);
        steps.before(UINT32_MAX, [&](uint32_t s) { out.push_back(100 + s); });
        return out;
    };
    EXPECT_EQ(run(backing_steps(false, 5, 5, 5), {10, 40}), (std::vector<uint32_t>{10, 40}));
    // Steps 1 and 2 are the static counts and step 3 the dynamic one. They fall due above 10, 12
    // and 14 respectively.
    EXPECT_EQ(run(backing_steps(true, 2, 1, 1), {10, 12, 14, 16, 30}),
              (std::vector<uint32_t>{10, 101, 12, 102, 14, 103, 16, 30}));
    EXPECT_EQ(run(backing_steps(true, 2, 0, 0), {10, 12, 14, 16}), (std::vector<uint32_t>{10, 101, 12, 102, 14, 16}));
    // Step 3 falls due above 14 and at most at 16, so it runs between 14 and 20.
    EXPECT_EQ(run(backing_steps(true, 0, 1, 1), {10, 14, 20}), (std::vector<uint32_t>{10, 14, 103, 20}));
    EXPECT_EQ(run(backing_steps(true, 0, 1, 1), {0}), (std::vector<uint32_t>{0, 103}));  // at the end
    // Tested objects without any backing draws give no dynamic step.
    EXPECT_EQ(run(backing_steps(true, 0, 1, 0), {10}), (std::vector<uint32_t>{10}));
}

}  // namespace
}  // namespace qv::renderer
