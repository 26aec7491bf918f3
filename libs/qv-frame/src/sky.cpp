/*
 * Places the game's sky for a view. sky_record turns the camera's angles and the projection into a
 * texture window, a horizon row and a ground flag, and background chooses between that record and
 * a plain clear colour using the game's three sky words. read_sky_words and read_angle_entry fetch
 * those words and an angle-table entry from the game image. game_horizon repeats the game's
 * integer horizon arithmetic so that sky_line can log it beside the computed horizon.
 */
#include "sky.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "debugfmt.hpp"
#include "transforms.hpp"

namespace qv::frame {

// Each field is only shifted up, so 0xFFFF gives the bytes F8, FC, F8, and 0xF800 gives
// 0xFF0000F8.
uint32_t rgba8_from_565(uint32_t w) {
    const uint32_t r = (w >> 11) & 31, g = (w >> 5) & 63, b = w & 31;
    return r * 8 | (g * 4) << 8 | (b * 8) << 16 | 0xFF000000u;
}

// The same fields packed as 0x00RRGGBB, so 0xF800 gives 0x00F80000.
uint32_t rgb_from_565(uint32_t w) {
    const uint32_t r = (w >> 11) & 31, g = (w >> 5) & 63, b = w & 31;
    return (r * 8) << 16 | (g * 4) << 8 | b * 8;
}

native::Sky sky_record(const native::GameCamera& camera, const GameProjection& p, uint32_t sky_texture,
                       uint32_t ground_word) {
    // The second angle sets the window's left edge as (2047 - angle) mod 1024, moved into [0,
    // 1024) and quartered to 0..255.75; angle 0 gives 1023 / 4 = 255.75 and angle 2047 gives 0.
    double s0 = std::fmod(2047.0 - camera.angles[1], 1024.0);
    if (s0 < 0) s0 += 1024.0;
    s0 *= 0.25;
    double s1 = s0 + 159.0;
    // The window stays 159 wide; a mirrored projection only swaps its two edges.
    if (p.mirror) std::swap(s0, s1);
    // With the first angle 0 and center_y 240, d = |240 + 40 - 510| = 230, so h = 281 and t0 =
    // 115.
    const double d =
        std::fabs(128.0 * std::sin(camera.angles[0] * transforms::kAngleToRadians) + p.center_y + 40.0 - 512.0 + 2.0);
    const double h = 511.0 - d;
    const double last = p.view_height - 1.0;
    // The NaN check keeps a NaN view height out of std::min; hc is the horizon row clamped to the
    // view's last row.
    const double hc = std::isnan(last) ? h : std::min(h, last);
    const double t0 = d / 2.0;
    // A view whose last row lies above h crops the bottom of the band: view height 200 gives last
    // = 199 and t1 = 255 - (281 - 199) / 2 = 214.
    const double t1 = last < h ? 255.0 - (h - last) / 2.0 : 255.0;
    native::Sky sky;
    // y_offset is counted twice, the same sum that game_horizon forms as (hc * y_scale + y_offset)
    // + (y_shift * y_scale + y_offset).
    sky.horizon = static_cast<float>((hc + p.y_shift) * p.y_scale + 2.0 * p.y_offset);
    // Ground is set only when the last row maps beyond the horizon row: at height 480 (479 against
    // 281) it is set, and at height 200 (199 against 199) it is not.
    sky.ground = last * p.y_scale + p.y_offset > hc * p.y_scale + p.y_offset;
    sky.ground_colour = rgb_from_565(ground_word);
    sky.texture = sky_texture;
    sky.window = {static_cast<float>(s0), static_cast<float>(s1), static_cast<float>(t0), static_cast<float>(t1)};
    return sky;
}

Background background(const native::GameCamera& camera, const GameProjection& p, uint32_t scene_sky,
                      uint32_t sky_texture, const SkyWords& words) {
    Background out;
    // The sky switch comes first: when it is 0, the off colour clears the view even if the scene
    // has a sky texture; a scene sky flag other than 1 clears to the ground colour instead.
    if (words.sky_switch == 0) {
        out.clear = rgba8_from_565(words.sky_off);
    } else if (scene_sky == 1) {
        out.sky = sky_record(camera, p, sky_texture, words.ground);
    } else {
        out.clear = rgba8_from_565(words.ground);
    }
    return out;
}

std::optional<SkyWords> read_sky_words(const guestview::GuestView& view) {
    const auto s = guestview::link_u32(view, kLinkSkySwitch), g = guestview::link_u32(view, kLinkGroundColour),
               o = guestview::link_u32(view, kLinkSkyOffColour);
    // All three words are returned, or none.
    if (!s || !g || !o) return std::nullopt;
    return SkyWords{*s, *g, *o};
}

// Saturating before the cast keeps out-of-range pitches defined: -1 gives 0x7FF, 1e300 gives
// INT32_MAX masked to 0x7FF, and 2049 gives 1.
uint32_t angle_index(double pitch) {
    int32_t i = 0;
    if (std::isnan(pitch)) {
        i = 0;
    } else if (pitch >= 2147483647.0) {
        i = std::numeric_limits<int32_t>::max();
    } else if (pitch <= -2147483648.0) {
        i = std::numeric_limits<int32_t>::min();
    } else {
        i = static_cast<int32_t>(pitch);
    }
    return static_cast<uint32_t>(i) & 0x7FF;
}

std::optional<int16_t> read_angle_entry(const guestview::GuestView& view, double pitch) {
    int16_t e = 0;
    // Entries are 8 bytes apart, and only the first 2 bytes of an entry are read.
    if (!guestview::read_link(view, kLinkAngleTable + 8 * angle_index(pitch), std::as_writable_bytes(std::span(&e, 1))))
        return std::nullopt;
    return e;
}

std::optional<double> game_horizon(const native::GameCamera& camera, const GameProjection& p, int16_t angle_entry) {
    // A camera with any non-whole angle has no game horizon, so nothing is returned.
    for (double a : camera.angles) {
        if (!(a == std::trunc(a))) return std::nullopt;
    }
    // The game's arithmetic: a logical shift of the sign-extended entry, a wrapping 32-bit product,
    // an arithmetic shift and a truncating division.
    const uint32_t shifted = static_cast<uint32_t>(static_cast<int32_t>(angle_entry)) >> 1;
    const uint32_t product = shifted * static_cast<uint32_t>(-54152);
    const int32_t v = (static_cast<int32_t>(product) >> 7) / -54152;
    // With entry 0, v is 0, and for center_y 240 this gives h = 511 - 230 = 281, the same as
    // sky_record.
    const double h = 511.0 - std::fabs(v + p.center_y + 40.0 - 512.0 + 2.0);
    const double hc = std::trunc(std::min(h, p.view_height - 1.0));
    return hc * p.y_scale + p.y_offset + (p.y_shift * p.y_scale + p.y_offset);
}

std::string sky_line(uint64_t frame, bool in_between, float alpha, const native::GameCamera& camera,
                     const native::Sky& sky, std::optional<double> game) {
    return fmt::format("sky: frame {} {} alpha {:.3f} camera [{:.3f}, {:.3f}, {:.3f}] s0 {:.4f} t0 {:.4f} horizon "
                       "{:.4f} game horizon {}",
                       frame, in_between ? "extra" : "step", alpha, camera.angles[0], camera.angles[1],
                       camera.angles[2], sky.window[0], sky.window[2], sky.horizon, debugfmt::form(game));
}

}  // namespace qv::frame
