#include "projection.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "testworld.hpp"

namespace qv::frame {
namespace {

using testworld::kImageHost;
using testworld::kImageLink;
using testworld::kImageSize;

struct Memory {
    guestview::SparseMemory mem;
    Memory() { mem.map_image(kImageLink, kImageHost, kImageSize); }
    void link(uint32_t l, uint32_t v) { mem.put_link_u32(l, v); }
};

TEST(Projection, CameraRowsAndEye) {
    GameProjection p;
    p.center_x = 319;
    p.center_y = 240;
    const auto v = view_from_game_camera({{0, 0, 0}, {0, 0, 0}}, p, -20000);
    const std::array<float, 9> rows{-1, 0, 0, 0, -1, 0, 0, 0, -1};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(v.rotation[i], rows[i]) << i;  // exact: sin 0, cos 0
    EXPECT_EQ(v.eye, (std::array<double, 3>{0, 0, 128}));
    EXPECT_EQ(v.projection.far, 28320.0f);
    EXPECT_EQ(v.projection.near, 128.0f);
    EXPECT_EQ(v.projection.center[0], 319.0f);
    EXPECT_EQ(v.projection.scale[1], 256.0f);

    const auto q = view_from_game_camera({{512, 0, 0}, {10, 20, 30}}, p, 100);
    EXPECT_NEAR(q.rotation[6], 0.0f, 1e-7);
    EXPECT_NEAR(q.rotation[7], 1.0f, 1e-7);
    EXPECT_NEAR(q.rotation[8], 0.0f, 1e-7);
    EXPECT_NEAR(q.eye[0], 10.0, 1e-9);
    EXPECT_NEAR(q.eye[1], 20.0 - 128.0, 1e-9);
    EXPECT_NEAR(q.eye[2], 30.0, 1e-9);
    EXPECT_EQ(q.projection.far, 8420.0f);
}

TEST(Projection, ReadsGlobalsWithIdentityFallbackAndMirror) {
    Memory m;
    m.link(kLinkCenterX, 319u << 16 | 0x1234);
    m.link(kLinkCenterXMirror, static_cast<uint32_t>(-5) << 16);
    m.link(kLinkCenterY, 240);
    m.link(kLinkViewWidth, 640);
    m.link(kLinkViewHeight, 480);
    m.link(kLinkXScaleRecord, 0x00000100);  // unreadable: identity map
    m.link(kLinkXShift, 0);
    m.link(kLinkYShift, 0);
    // The vertical record lies at its link address: a 10 and b 14 give scale 2, offset -10.
    float a = 10, b = 14;
    m.mem.put(m.mem.link_to_host(kLinkYScaleRecord).value() + 0x28, a);
    m.mem.put(m.mem.link_to_host(kLinkYScaleRecord).value() + 0x30, b);
    auto p = read_game_projection(m.mem);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->center_x, 319.0);
    EXPECT_EQ(p->x_scale, 1.0);
    EXPECT_EQ(p->x_offset, 0.0);
    EXPECT_EQ(p->y_scale, 2.0);
    EXPECT_EQ(p->y_offset, -10.0);
    EXPECT_EQ(p->mirror, 0);
    const auto vp = viewport(*p, false, 0);
    EXPECT_EQ(vp, (std::array<float, 4>{0, -10, 640, 950}));
    const auto v = view_from_game_camera({}, *p, 0);
    EXPECT_EQ(v.projection.center[0], 319.0f);

    // The mirror: the other centre word, reflected centre, half vertical scale.
    m.link(kLinkProjectionFlags, 1);
    m.link(kLinkCenterXMirror, 319u << 16);
    p = read_game_projection(m.mem);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->mirror, 1);
    const auto mv = view_from_game_camera({}, *p, 0);
    EXPECT_EQ(mv.projection.center[0], 321.0f);  // 0 + 640 - 319
    EXPECT_EQ(mv.projection.scale[1], 256.0f);   // 128 x y_scale 2
}

TEST(Projection, MenuViewportRule) {
    GameProjection p;
    p.center_x = 319;
    p.view_width = 640;
    p.view_height = 480;
    struct Case {
        bool menu;
        float ext;
        double width;
        float x1;
    };
    const Case cases[] = {{true, 160, 640, 639.8f}, {false, 160, 640, 640}, {true, 0, 640, 640}, {true, 160, 641, 640}};
    for (const Case& c : cases) {
        p.view_width = c.width;
        EXPECT_EQ(viewport(p, c.menu, c.ext)[2], c.x1) << c.menu << " " << c.ext << " " << c.width;
    }
}

// Garbage scale data makes a finite viewport that no target can take: the bounds hold on every
// target up to 16384 pixels a side (25.6 target pixels per game pixel without widescreen).
TEST(Projection, ViewportsWithinDirect3DsBounds) {
    struct Case {
        std::array<float, 4> viewport;
        float ext;
        bool inside;
    };
    const Case cases[] = {
        {{0, 0, 640, 480}, 0, true},
        {{0, 0, 640, 480}, 160, true},
        {{-1e6f, 0, 1e6f, 480}, 160, true},   // across the whole width: drawn across the widened screen
        {{400, 20, 600, 120}, 0, true},       // the mirror's window
        {{-1280, 0, -640, 480}, 0, true},     // origin -32768
        {{-1281, 0, -641, 480}, 0, false},
        {{639, 0, 1279, 480}, 0, true},       // far edge 32742.4
        {{640, 0, 1280, 480}, 0, false},      // far edge 32768
        {{10, 0, 651, 480}, 0, false},        // 641 game pixels wide: 16409.6
        {{0, 0, 600, 481}, 0, false},
        {{0, 100, 600, 99}, 0, false},        // reversed
        {{0, 0, 600, 1e30f}, 0, false},
        {{0, std::nanf(""), 600, 480}, 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(viewport_in_bounds(c.viewport, c.ext), c.inside)
            << c.viewport[0] << " " << c.viewport[1] << " " << c.viewport[2] << " " << c.viewport[3] << " " << c.ext;
    }
    // The viewport of a game projection whose scale records hold garbage.
    GameProjection p;
    p.center_x = 319;
    p.view_height = 480;
    EXPECT_TRUE(viewport_in_bounds(viewport(p, false, 0), 0));
    p.y_scale = 3000;
    EXPECT_FALSE(viewport_in_bounds(viewport(p, false, 0), 0));
    p.y_scale = 1;
    p.x_offset = 5000;
    EXPECT_FALSE(viewport_in_bounds(viewport(p, false, 0), 0));
}

TEST(Projection, LinkOutsideTheImageIsAnError) {
    guestview::SparseMemory mem;
    mem.map_image(0x10000, 0x30010000, 0x1000);
    const auto p = read_game_projection(mem);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), "link address 0xaa5b0 is outside the image");
}

}  // namespace
}  // namespace qv::frame
