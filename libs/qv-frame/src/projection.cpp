/*
 * Reads the game's projection globals from guest memory into a GameProjection. Together with a
 * game camera, that projection yields a view's eye, rotation, projection and viewport, and the
 * viewport can be checked against Direct3D 11's bounds. map_x and map_y carry a game pixel through
 * shift, scale and offset, so viewport and view_from_game_camera depend on the maps that
 * read_game_projection fills. Every link word is fetched through word, and a word outside the
 * image becomes outside_image's message.
 */
#include "projection.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "transforms.hpp"

namespace qv::frame {
namespace {

std::expected<uint32_t, std::string> word(const guestview::GuestView& view, uint32_t link) {
    if (auto v = guestview::link_u32(view, link)) return *v;
    return std::unexpected(outside_image(link));
}

// Offset and scale of one map from the record's f32 at 0x28 (a) and 0x30 (b).
void read_map(guestview::ReadableRanges& ranges, uint32_t record, double& offset, double& scale) {
    offset = 0.0;
    scale = 1.0;
    // Without 64 readable bytes at the record, the identity map set above stays and no error is
    // raised.
    if (!ranges.covers(record, 64)) return;
    const auto a = ranges.read_f32(record + 0x28), b = ranges.read_f32(record + 0x30);
    if (!a || !b) return;
    // Chosen so that map(10) gives a and map(12) gives b; with a 10 and b 14 this gives scale 2
    // and offset −10.
    scale = (double{*b} - double{*a}) / 2.0;
    offset = double{*a} - 10.0 * scale;
}

}  // namespace

std::string outside_image(uint32_t link) { return fmt::format("link address {:#x} is outside the image", link); }

std::expected<GameProjection, std::string> read_game_projection(const guestview::GuestView& view) {
    GameProjection p;
    auto flags = word(view, kLinkProjectionFlags);
    if (!flags) return std::unexpected(flags.error());
    // Bit 0 of the flags word selects the mirror view, which reads its centre x from a different
    // word.
    p.mirror = *flags & 1;
    auto cx = word(view, p.mirror ? kLinkCenterXMirror : kLinkCenterX);
    auto cy = word(view, kLinkCenterY), vw = word(view, kLinkViewWidth), vh = word(view, kLinkViewHeight);
    auto xr = word(view, kLinkXScaleRecord), xs = word(view, kLinkXShift), ys = word(view, kLinkYShift);
    // The vertical record sits at this link address itself, so only its host address is needed,
    // whereas the horizontal link holds a word with the record's address.
    const auto yr = view.link_to_host(kLinkYScaleRecord);
    // The first failed word in this order supplies the error.
    for (const auto* w : {&cx, &cy, &vw, &vh, &xr, &xs, &ys}) {
        if (!*w) return std::unexpected(w->error());
    }
    if (!yr) return std::unexpected(outside_image(kLinkYScaleRecord));
    // The centre x is the signed high half of the word: 319 << 16 | 0x1234 gives 319, and −5 << 16
    // gives −5.
    p.center_x = static_cast<int16_t>(*cx >> 16);
    p.center_y = static_cast<int32_t>(*cy);
    p.view_width = static_cast<int32_t>(*vw);
    p.view_height = static_cast<int32_t>(*vh);
    p.x_shift = static_cast<int32_t>(*xs);
    p.y_shift = static_cast<int32_t>(*ys);
    guestview::ReadableRanges ranges(view);
    read_map(ranges, *xr, p.x_offset, p.x_scale);
    read_map(ranges, *yr, p.y_offset, p.y_scale);
    return p;
}

ViewCamera view_from_game_camera(const native::GameCamera& camera, const GameProjection& p, double far_distance) {
    const double a = camera.angles[0] * transforms::kAngleToRadians, b = camera.angles[1] * transforms::kAngleToRadians,
                 c = camera.angles[2] * transforms::kAngleToRadians;
    const double ca = std::cos(a), sa = std::sin(a), cb = std::cos(b), sb = std::sin(b), cc = std::cos(c),
                 sc = std::sin(c);
    // At all-zero angles these rows are −I, as the test checks.
    const std::array<double, 9> rows{sa * sb * sc - cb * cc, -ca * sc, -(sa * cb * sc + sb * cc),  //
                                     sa * sb * cc + cb * sc, -ca * cc, sb * sc - sa * cb * cc,     //
                                     ca * sb, sa, -ca * cb};
    ViewCamera v;
    for (int i = 0; i < 9; ++i) v.rotation[i] = static_cast<float>(rows[i]);
    // The eye is pos minus 128 times the third row, the same distance as the near plane; zero
    // angles and pos 0 give eye (0, 0, 128).
    for (int i = 0; i < 3; ++i) v.eye[i] = camera.pos[i] - 128.0 * rows[6 + i];
    v.projection.near = 128.0f;
    // The absolute value makes the far distance independent of the signed game value: −20000 gives
    // 28320, and 100 gives 8420.
    v.projection.far = static_cast<float>(std::fabs(far_distance) + 8320.0);
    double center_x = p.map_x(p.center_x);
    // The centre is reflected as map(cx + 321) + map(cx − 319) − map(cx), with the two outer terms
    // rounded to float first; under the identity map, cx 319 gives 640 + 0 − 319 = 321.
    if (p.mirror) {
        center_x = double{static_cast<float>(p.map_x(p.center_x + 321))} +
                   double{static_cast<float>(p.map_x(p.center_x - 319))} - p.map_x(p.center_x);
    }
    v.projection.center = {static_cast<float>(center_x), static_cast<float>(p.map_y(p.center_y))};
    // The mirror view halves the vertical scale: 128 × y_scale instead of 256 × y_scale.
    v.projection.scale = {static_cast<float>(256.0 * p.x_scale),
                          static_cast<float>(p.y_scale * (p.mirror ? 128.0 : 256.0))};
    return v;
}

bool viewport_in_bounds(const std::array<float, 4>& v, float e) {
    // The largest target has the most target pixels per game pixel; each bound is kept on every
    // smaller target too (they scale towards 0).
    const double extension = std::max(double{e}, 0.0);
    // kx and ky are target pixels per game pixel on a 16384-pixel target: 25.6 across 640 with no
    // extension, and 16384 / 480 down.
    const double kx = 16384.0 / (640.0 + 2.0 * extension), ky = 16384.0 / 480.0;
    const auto axis = [](double origin, double extent) {
        return origin >= -32768.0 && origin <= 32767.0 && extent >= 0.0 && extent <= 16384.0 &&
               origin + extent <= 32767.0;
    };
    // A viewport across the whole game width is drawn across the widened screen (as the view's
    // planes take it), whatever its edges.
    const bool whole_width = v[0] <= 0.0f && v[2] >= 640.0f;
    // x is measured from the widened left edge, hence x0 + extension as the origin.
    const double x0 = whole_width ? -extension : v[0], x1 = whole_width ? 640.0 + extension : v[2];
    // With {640, 0, 1280, 480} and no extension, the origin is 16384 and the extent 16384, so the
    // far edge of 32768 fails; NaN fails because every comparison with it is false.
    return axis((x0 + extension) * kx, (x1 - x0) * kx) && axis(v[1] * ky, (double{v[3]} - v[1]) * ky);
}

std::array<float, 4> viewport(const GameProjection& p, bool menu_scene, float widescreen_extension) {
    // The columns run from game pixel cx − 319 to cx + 321 and the rows from 0 to view_height,
    // each through its map.
    std::array<float, 4> v{static_cast<float>(p.map_x(p.center_x - 319)), static_cast<float>(p.map_y(0)),
                           static_cast<float>(p.map_x(p.center_x + 321)), static_cast<float>(p.map_y(p.view_height))};
    if (menu_scene && v[2] >= 640.0f && v[0] <= 0.0f && p.view_width <= 640 && widescreen_extension > 0.0f) {
        v[2] = 639.8f;
    }
    return v;
}

}  // namespace qv::frame
