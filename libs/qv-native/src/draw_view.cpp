/*
 * Plans a view on the CPU from its game-pixel viewport and projection. view_planes builds the
 * projection terms and six normalised planes that sphere_in_planes tests against. view_rect scales
 * the widened viewport into target pixels, clamps it and rounds a clear rectangle, which
 * depth_clear turns into a whole clear or an NDC quad. view_constants, sky_quads and backing_steps
 * fill the constant buffer, the sky and ground quads and the first backing step.
 */
#include "draw_view.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace qv::renderer {
namespace {

Plane normalised(float a, float b, float c, float d) {
    // The floor keeps a zero normal from dividing by zero.
    const float len = std::max(std::sqrt(a * a + b * b + c * c), 1e-12f);
    return {{a / len, b / len, c / len}, d / len};
}

int32_t saturate_i32(double v) {
    // NaN maps to 0; other values saturate at the int32 range.
    if (std::isnan(v)) return 0;
    return static_cast<int32_t>(std::clamp(v, double{std::numeric_limits<int32_t>::min()},
                                           double{std::numeric_limits<int32_t>::max()}));
}

std::array<float, 3> rgb(uint32_t colour) {
    return {static_cast<float>((colour >> 16) & 0xFF) / 255.0f, static_cast<float>((colour >> 8) & 0xFF) / 255.0f,
            static_cast<float>(colour & 0xFF) / 255.0f};
}

}  // namespace

ViewPlanes view_planes(const native::View& view, float e) {
    ViewPlanes out;
    const auto& vp = view.viewport;
    float X0 = vp[0], X1 = vp[2];
    // Only a viewport spanning the whole 640-wide game screen widens by e on each side.
    if (vp[0] <= 0.0f && vp[2] >= 640.0f) {
        X0 = -e;
        X1 = 640.0f + e;
    }
    const float Y0 = vp[1], Y1 = vp[3];
    out.viewport = {X0, Y0, X1, Y1};
    const float w = std::max(X1 - X0, 0.001f), h = std::max(Y1 - Y0, 0.001f);
    const auto& pr = view.projection;
    // Example: X 0..640 with centre x 320 and scale x 320 gives px 1 and py 0, so the left and
    // right normals are (0.707, 0, 0.707) and (-0.707, 0, 0.707).
    float px = 2.0f * pr.scale[0] / w, py = 2.0f * (pr.center[0] - X0) / w - 1.0f;
    // Negating both x terms swaps the left and right planes.
    if (view.mirror) {
        px = -px;
        py = -py;
    }
    const float pz = -2.0f * pr.scale[1] / h, pw = 1.0f - 2.0f * (pr.center[1] - Y0) / h;
    out.proj = {px, py, pz, pw};
    out.planes = {normalised(px, 0, py + 1, 0),  normalised(-px, 0, 1 - py, 0), normalised(0, pz, pw + 1, 0),
                  normalised(0, -pz, 1 - pw, 0), normalised(0, 0, 1, -pr.near),  normalised(0, 0, -1, pr.far)};
    return out;
}

bool sphere_in_planes(const ViewPlanes& planes, const std::array<float, 3>& c, float radius) {
    for (const auto& p : planes.planes) {
        const float d = p.normal[0] * c[0] + p.normal[1] * c[1] + p.normal[2] * c[2] + p.distance;
        // The negated test also culls on a NaN distance.
        if (!(d >= -radius)) return false;
    }
    return true;
}

float snap_extent(float start, float extent) {
    const float edge = start + extent;
    const float next = std::ceil(edge);
    // Edges already whole, or 0.01 or more short of the next pixel, keep their extent; start 10
    // with extent 99.995 becomes 100.
    if (edge == next || next - edge >= 0.01f) return extent;
    float w = next - start;
    while (start + w < next) w = std::nextafter(w, std::numeric_limits<float>::infinity());
    return w;
}

bool viewport_in_bounds(const Viewport& v) {
    const auto axis = [](float origin, float extent) {
        return origin >= kViewportMin && origin <= kViewportMax && extent >= 0.0f && extent <= kViewportExtent &&
               double{origin} + extent <= kViewportMax;
    };
    return axis(v.left, v.width) && axis(v.top, v.height);  // false for NaN
}

std::optional<ViewRect> view_rect(const ViewPlanes& planes, const TargetSize& t) {
    const float span = static_cast<float>(t.game_width) + 2.0f * t.widescreen;
    if (t.game_width == 0 || t.game_height == 0 || !(span > 0.0f) || t.width == 0 || t.height == 0) return std::nullopt;
    // Example: target 1920x1080, game 640x480 and widescreen 80 give span 800, kx 2.4 and ky 2.25;
    // a widened X0 of -80 maps to left 0.
    const float kx = static_cast<float>(t.width) / span, ky = static_cast<float>(t.height) / static_cast<float>(t.game_height);
    const auto [X0, Y0, X1, Y1] = planes.viewport;
    const float left = (X0 + t.widescreen) * kx, top = Y0 * ky, right = (X1 + t.widescreen) * kx, bottom = Y1 * ky;
    ViewRect r;
    r.clamped = {std::max(left, 0.0f), std::max(top, 0.0f), std::min(right, static_cast<float>(t.width)),
                 std::min(bottom, static_cast<float>(t.height))};
    if (!(r.clamped[2] > r.clamped[0]) || !(r.clamped[3] > r.clamped[1])) return std::nullopt;
    // The viewport keeps the unclamped left and top so the projection stays aligned when the
    // rectangle runs off the target.
    r.viewport = {left, top, snap_extent(left, (X1 - X0) * kx), snap_extent(top, (Y1 - Y0) * ky)};
    if (!viewport_in_bounds(r.viewport)) return std::nullopt;
    // Rounds outward: the clamped left and top are non-negative, so truncation floors them.
    r.clear = {saturate_i32(std::trunc(double{r.clamped[0]})), saturate_i32(std::trunc(double{r.clamped[1]})),
               saturate_i32(std::ceil(double{r.clamped[2]})), saturate_i32(std::ceil(double{r.clamped[3]}))};
    r.whole_target = r.clear[0] <= 0 && r.clear[1] <= 0 && r.clear[2] >= static_cast<int32_t>(t.width) &&
                     r.clear[3] >= static_cast<int32_t>(t.height);
    return r;
}

DepthClear depth_clear(const ViewRect& r, const TargetSize& t) {
    if (r.whole_target) return {};
    const float w = static_cast<float>(t.width), h = static_cast<float>(t.height);
    // Example: clear (0, 0, 960, 540) on 1920x1080 gives x -1..0 and y 1..0, y flipped.
    return {false,
            {2.0f * static_cast<float>(r.clear[0]) / w - 1.0f, 1.0f - 2.0f * static_cast<float>(r.clear[1]) / h,
             2.0f * static_cast<float>(r.clear[2]) / w - 1.0f, 1.0f - 2.0f * static_cast<float>(r.clear[3]) / h}};
}

shader::ViewCb view_constants(const native::View& view, const ViewPlanes& planes, const FrameState& st) {
    shader::ViewCb cb{};
    const auto& m = view.rotation;
    cb.rot0 = {m[0], m[1], m[2], 0};
    cb.rot1 = {m[3], m[4], m[5], 0};
    cb.rot2 = {m[6], m[7], m[8], 0};
    cb.offset = {static_cast<float>(st.origin[0] - view.eye[0]), static_cast<float>(st.origin[1] - view.eye[1]),
                 static_cast<float>(st.origin[2] - view.eye[2]), shader::kDepthScale};
    cb.proj = planes.proj;
    cb.clip = {view.projection.near, view.projection.far, 0.0f, 1.0f};
    if (view.fog) {
        cb.clip[2] = 1.0f;
        cb.clip[3] = view.fog->w_scale;
        const auto c = rgb(view.fog->colour);
        cb.fog_color = {c[0], c[1], c[2], 0.0f};
        // The 64 fog bytes fill 16 float4 rows, scaled to 0..1.
        for (size_t i = 0; i < 64; ++i) cb.fog_table[i / 4][i % 4] = static_cast<float>(view.fog->table[i]) / 255.0f;
    }
    uint32_t flags = 0;
    if (view.mirror) flags |= shader::V_MIRROR;
    if (st.static_fade_count != 0) flags |= shader::V_FADES;
    if (st.backing_given) flags |= shader::V_BACKING;
    if (st.dynamic_fades_given) flags |= shader::V_DYN_FADES;
    cb.misc = {st.anim_clock, st.env_phase, flags, st.static_fade_count};
    return cb;
}

Quads sky_quads(const native::Sky& sky, const native::View& view, const ViewPlanes& planes,
                std::optional<uint32_t> sky_layer) {
    Quads q;
    const auto [X0, Y0, X1, Y1] = planes.viewport;
    const float H = sky.horizon;
    const float h = std::max(Y1 - Y0, 0.001f);
    if (H > Y0 && sky_layer) {
        const float x0 = view.viewport[0], x1 = view.viewport[2];
        // Interpolates the sky window across the unwidened viewport, so widened edges extrapolate
        // past window[0] and window[1].
        const auto s = [&](float X) { return sky.window[0] + (sky.window[1] - sky.window[0]) * (X - x0) / std::max(x1 - x0, 0.001f); };
        shader::ScreenCb cb{};
        // Example: Y0 0, Y1 480 and horizon 120 give a sky quad from NDC y 1 to 0.5; the ground
        // quad then runs from 0.5 to -1.
        cb.rect = {-1, 1, 1, 1 - 2 * (H - Y0) / h};
        cb.st = {s(X0) / 256, sky.window[2] / 256, s(X1) / 256, sky.window[3] / 256};
        cb.color = {1, 1, 1, 1};
        cb.smode = {1, *sky_layer, 0, 0};
        q.sky = cb;
    }
    if (sky.ground && Y1 > H) {
        shader::ScreenCb cb{};
        cb.rect = {-1, 1 - 2 * (std::max(H, Y0) - Y0) / h, 1, 1 - 2 * (Y1 - Y0) / h};
        const auto c = rgb(sky.ground_colour);
        cb.color = {c[0], c[1], c[2], 1};
        q.ground = cb;
    }
    return q;
}

BackingSteps backing_steps(bool given, uint32_t tested_statics, uint32_t tested_objects, size_t dynamic_draws) {
    if (!given) return {};
    const bool m = tested_objects > 0 && dynamic_draws > 0;
    // Tested statics start counting at step 1; otherwise step 3 starts it only when objects were
    // tested and moving draws exist, else 4 means no step.
    return {tested_statics > 0 ? 1u : m ? 3u : 4u, m};
}

}  // namespace qv::renderer
