/*
 * Tests the sky code against hand-traced numbers: the window and horizon for several second
 * angles, view heights and mirroring, the doubled offset, the choice between sky and clear colour,
 * the game's integer horizon with its angle-table read, and the log line. Each camera gives its
 * three angles first.
 */
#include "sky.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "testworld.hpp"

namespace qv::frame {
namespace {

// Centre row 240 and height 480 give d = 230, horizon 281 and last row 479 in most tests here; the
// scale, shift and offset keep the projection's defaults.
GameProjection projection(double view_height) {
    GameProjection p;
    p.center_x = 319;
    p.center_y = 240;
    p.view_width = 640;
    p.view_height = view_height;
    return p;
}

TEST(Sky, HorizonAndWindow) {
    const auto s = sky_record({{0, 2047, 0}, {}}, projection(480), 7, 0xF800);
    // s0 is 0 for the second angle 2047, t0 is 230 / 2, and t1 is 255 because the last row, 479,
    // lies below the horizon at 281.
    EXPECT_EQ(s.window, (std::array<float, 4>{0, 159, 115, 255}));
    EXPECT_EQ(s.horizon, 281.0f);
    EXPECT_TRUE(s.ground);
    EXPECT_EQ(s.texture, 7u);
    // 0xF800 is pure red, which becomes 0xF8 in the top byte of 0x00RRGGBB.
    EXPECT_EQ(s.ground_colour, 0x00F80000u);

    const auto short_view = sky_record({{0, 2047, 0}, {}}, projection(200), 7, 0);
    // At height 200 the horizon clamps to row 199, t1 = 255 - 82 / 2 = 214, and with no row below
    // the horizon there is no ground.
    EXPECT_EQ(short_view.window[3], 214.0f);
    EXPECT_EQ(short_view.horizon, 199.0f);
    EXPECT_FALSE(short_view.ground);

    struct Case {
        double yaw;
        float s0;
    };
    // Second angle 0 gives 1023 / 4; -1 gives 2048 mod 1024 = 0; and 2047 + 4096 differs from 2047
    // by a whole multiple of 1024, so it also lands on 0.
    for (const Case c : {Case{2047, 0}, Case{0, 255.75f}, Case{-1, 0}, Case{2047 + 4096, 0}}) {
        const auto k = sky_record({{0, c.yaw, 0}, {}}, projection(480), 0, 0);
        EXPECT_EQ(k.window[0], c.s0) << c.yaw;
        EXPECT_EQ(k.window[1], c.s0 + 159) << c.yaw;
    }
    auto mirror = projection(480);
    mirror.mirror = 1;
    // Mirroring swaps the two edges, so the left edge becomes 255.75 + 159.
    EXPECT_EQ(sky_record({{0, 0, 0}, {}}, mirror, 0, 0).window[0], 255.75f + 159);
}

TEST(Sky, ShiftedMapsCountTheOffsetTwice) {
    auto p = projection(480);
    p.y_shift = 10;
    p.y_scale = 2;
    p.y_offset = 3;
    // The horizon is (281 + 10) * 2 + 2 * 3 = 588.
    EXPECT_EQ(sky_record({}, p, 0, 0).horizon, static_cast<float>((281 + 10) * 2 + 6));
}

TEST(Sky, BackgroundChoice) {
    const native::GameCamera cam{};
    const auto p = projection(480);
    // Sky off: the clear colour of the off word, whatever the scene has.
    auto b = background(cam, p, 1, 3, {0, 0x001F, 0xF800});
    EXPECT_FALSE(b.sky);
    ASSERT_TRUE(b.clear);
    EXPECT_EQ(*b.clear, 0xFF0000F8u);  // bytes F8 00 00 FF from the low one
    // Sky on, no sky texture: cleared to the ground colour.
    b = background(cam, p, 0, 3, {1, 0x001F, 0xF800});
    EXPECT_FALSE(b.sky);
    // The ground word 0x001F is blue, which becomes 0xF8 in the third byte.
    EXPECT_EQ(*b.clear, 0xFFF80000u);
    // Sky on with a texture.
    b = background(cam, p, 1, 3, {1, 0x07E0, 0});
    EXPECT_FALSE(b.clear);
    ASSERT_TRUE(b.sky);
    // The ground colour stays in 0x00RRGGBB form, with green 63 * 4 = 0xFC.
    EXPECT_EQ(b.sky->ground_colour, 0x0000FC00u);
    // Without bit replication, full white gives F8 FC F8 rather than FF FF FF.
    EXPECT_EQ(rgba8_from_565(0xFFFF), 0xFFF8FCF8u);
}

TEST(Sky, GameHorizon) {
    const auto p = projection(480);
    // A half-unit first angle or a fractional third angle gives no game horizon.
    EXPECT_FALSE(game_horizon({{0.5, 0, 0}, {}}, p, 0));
    EXPECT_FALSE(game_horizon({{0, 0, 1.25}, {}}, p, 0));
    // Entry 0 gives v = 0, so the horizon is 281, the same as sky_record's.
    EXPECT_EQ(game_horizon({{0, 0, 0}, {}}, p, 0), 281.0);
    // A negative entry: the logical shift makes it a large positive number and the product wraps.
    const uint32_t shifted = 0xFFFFFFFFu >> 1;
    const int32_t v = (static_cast<int32_t>(shifted * static_cast<uint32_t>(-54152)) >> 7) / -54152;
    const double h = 511.0 - std::fabs(v + 240.0 - 470.0);
    // The first angle, 3, is whole, and the expected value repeats the game's steps with center_y
    // 240.
    EXPECT_EQ(game_horizon({{3, 0, 0}, {}}, p, -1), std::trunc(std::min(h, 479.0)));
    // 2049 wraps to 1, -1 to 0x7FF, and 1e300 saturates before the mask is applied.
    EXPECT_EQ(angle_index(2049.0), 1u);
    EXPECT_EQ(angle_index(-1.0), 0x7FFu);
    EXPECT_EQ(angle_index(1e300), 0x7FFu);
    EXPECT_EQ(angle_index(std::nan("")), 0u);

    guestview::SparseMemory mem;
    mem.map_image(testworld::kImageLink, testworld::kImageHost, testworld::kImageSize);
    // Writes -77 at entry 5 of the angle table; pitch 5.9 truncates to index 5.
    mem.put<int16_t>(*mem.link_to_host(kLinkAngleTable + 8 * 5), -77);
    EXPECT_EQ(read_angle_entry(mem, 5.9), -77);
    mem.put_link_u32(kLinkSkySwitch, 1);
    // All three words lie inside the mapped image, so the read succeeds.
    EXPECT_EQ(read_sky_words(mem)->sky_switch, 1u);
}

TEST(Sky, LogLine) {
    native::Sky sky;
    sky.window = {255.75f, 414.75f, 115, 255};
    sky.horizon = 281;
    // The game horizon prints as Some(281.0), and a regular view prints as "step".
    EXPECT_EQ(sky_line(12, false, 1.0f, {{0, 0, 0}, {1, 2, 3}}, sky, 281.0),
              "sky: frame 12 step alpha 1.000 camera [0.000, 0.000, 0.000] s0 255.7500 t0 115.0000 horizon 281.0000 "
              "game horizon Some(281.0)");
    EXPECT_TRUE(sky_line(3, true, 0.25f, {{0.5, 0, 0}, {}}, sky, std::nullopt).ends_with("game horizon None"));
}

}  // namespace
}  // namespace qv::frame
