/*
 * Turns the game's triangles and lines into GlideVertex entries appended to s.batch, correcting
 * each triangle on the way. Any pending linear-frame-buffer writes are flushed first, so the
 * picture lands between earlier and later primitives. flush_batch sends the batch with a DrawCall
 * that points into s. While s.capture is set, both batches and pictures are copied into
 * s.capture_list as one ordered record list. replay_capture walks s.last_frame, a list of the same
 * record types, and draws it again.
 */
#include "glide/batch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "guest/log.hpp"

namespace qv::glide {

namespace site {
// A linear search over the six background call sites.
bool is_background(uint32_t caller) {
    return std::find(std::begin(kBackground), std::end(kBackground), caller) != std::end(kBackground);
}
}  // namespace site

namespace {

std::string vertex_text(const GlideVertex& v) {
    // s and t are printed divided by tmu_oow, which turns the per-w values back into plain texture
    // coordinates.
    return fmt::format("({:.2f},{:.2f} oow={:.6f} ooz={:.0f} rgba={:.0f},{:.0f},{:.0f},{:.0f} st={:.1f},{:.1f})", v.x, v.y,
                       v.oow, v.ooz, v.r, v.g, v.b, v.a, v.sow / v.tmu_oow, v.tow / v.tmu_oow);
}

// When the table has an entry for this position, the vertex moves to the stored point. Every per-w
// value is scaled by the same ratio, so texture coordinates keep their value: with ratio 2, oow
// 0.5 becomes 1 and sow 0.25 becomes 0.5, and s stays 0.5.
void apply_subpixel(const subpixel::SubpixelTable& table, GlideVertex& v) {
    const subpixel::SubpixelValue* hit = table.find(v.x, v.y);
    if (!hit) return;
    v.x = hit->x;
    v.y = hit->y;
    v.oow *= hit->ratio;
    v.sow *= hit->ratio;
    v.tow *= hit->ratio;
    v.tmu_oow *= hit->ratio;
}

// With no valid plane, or a vertex outside the plane's box widened by one pixel on each side, oow
// becomes 0. Inside the box, oow comes from the plane equation a·x+b·y+c and is clamped to at
// least 1e-9, so a plane giving -1 yields 1e-9.
void apply_plane_depth(const depth::Plane& plane, GlideVertex& v) {
    if (!plane.valid) {
        v.oow = 0.0f;
        return;
    }
    const auto& [x0, y0, x1, y1] = plane.bbox;
    if (x0 - 1 <= v.x && v.x <= x1 + 1 && y0 - 1 <= v.y && v.y <= y1 + 1) {
        float oow = plane.a * v.x + plane.b * v.y + plane.c;
        if (oow <= 1e-9f) oow = 1e-9f;
        v.oow = oow;
    } else {
        v.oow = 0.0f;
    }
}

// Every x <= 0 moves out by E on the left, every x >= 639.5 on the right.
void stretch(std::span<GlideVertex, 3> v, float e) {
    // With e = 80, x = 0 becomes -80 and x = 640 becomes 720, while x = 300 stays put.
    for (auto& p : v) {
        if (p.x <= 0.0f) {
            p.x -= e;
        } else if (p.x >= 639.5f) {
            p.x += e;
        }
    }
}

void widescreen(GlideState& s, std::span<GlideVertex, 3> v) {
    const float w = static_cast<float>(s.screen_width);
    const float h = static_cast<float>(s.screen_height);
    const float m = s.view_margin;
    const float r = s.race_margin;
    const float e = widescreen_extension();
    auto min_x = [&] { return std::min({v[0].x, v[1].x, v[2].x}); };
    auto max_x = [&] { return std::max({v[0].x, v[1].x, v[2].x}); };
    const uint32_t caller = s.caller;

    // With no view margin, a full-screen quad that covers the whole screen has its far edges
    // pushed from w-1 to w (639 to 640 at width 640), so the last column and row are filled. With
    // a race margin, it is also stretched into the side areas.
    if (m <= 0.0f && (caller == site::kFullScreenQuadA || caller == site::kFullScreenQuadB)) {
        const float min_y = std::min({v[0].y, v[1].y, v[2].y});
        const float max_y = std::max({v[0].y, v[1].y, v[2].y});
        if (min_x() <= 0.0f && max_x() >= w - 1 && min_y <= 0.0f && max_y >= h - 1) {
            for (auto& p : v) {
                if (p.x >= w - 1) p.x = w;
                if (p.y >= h - 1) p.y = h;
            }
        }
        if (r > 0.0f && min_x() <= 0.0f && max_x() >= 639.5f) stretch(v, e);
    }
    // Background triangles that reach past both view margins get their texture s widened at the
    // same scale. k is the margin times the s span per 639.8 pixels: with m = 80 and s going from
    // 0 to 256, k is about 32, so the left s becomes -32 and the right s becomes 288.
    if (m > 0.0f && site::is_background(caller)) {
        const GlideVertex* left = nullptr;
        const GlideVertex* right = nullptr;
        for (const auto& p : v) {
            if (!left && p.x <= 0.01f - m) left = &p;
            if (!right && p.x >= m + 639.8f - 0.01f) right = &p;
        }
        if (left && right) {
            const float k = m * (right->sow / right->tmu_oow - left->sow / left->tmu_oow) / 639.8f;
            for (auto& p : v) {
                if (p.x <= 0.01f - m) {
                    p.sow -= p.tmu_oow * k;
                } else if (p.x >= m + 639.8f - 0.01f) {
                    p.sow += p.tmu_oow * k;
                }
            }
        }
    }
    if (s.depth_tag_mode == -1) {
        for (auto& p : v) p.ooz = kOozNoDepth;
    }
    // HUD triangles that span the full width, or that are drawn before any 3D view, are only
    // stretched. Once the 3D view is drawn, a narrower element moves by e toward the side it sits
    // on: centres below 160 go left, centres above 480 go right, and those in between stay.
    if (r > 0.0f && (caller == site::kHudA || caller == site::kHudB)) {
        const bool spans = min_x() <= 0.0f && max_x() >= 639.5f;
        if (!s.view3d_drawn || spans) {
            if (spans) stretch(v, e);
        } else {
            const float centre = (min_x() + max_x()) / 2;
            const float shift = centre < 160.0f ? -e : centre > 480.0f ? e : 0.0f;
            for (auto& p : v) p.x += shift;
        }
    }
}

}  // namespace

// Only texture unit 0 is copied. Hint value 2 selects that unit's own oow for tmu_oow; otherwise
// the vertex oow is used.
GlideVertex convert_vertex(const GameVertex& v, uint32_t hint_mask) {
    GlideVertex out;
    out.x = v.x;
    out.y = v.y;
    out.ooz = v.ooz;
    out.oow = v.oow;
    out.r = v.r;
    out.g = v.g;
    out.b = v.b;
    out.a = v.a;
    out.sow = v.tmu[0].sow;
    out.tow = v.tmu[0].tow;
    out.tmu_oow = (hint_mask & 2) != 0 ? v.tmu[0].oow : v.oow;
    return out;
}

// state, tmu, palette and ncc are pointers into s, not copies, so the backend reads s as it is at
// the time of the call.
DrawCall current_call(const GlideState& s, uint16_t tag) {
    DrawCall call;
    call.palette_hash = s.tables.palette_hash;
    call.screen_width = s.screen_width;
    call.screen_height = s.screen_height;
    call.state = &s.state;
    call.tmu = &s.tmu;
    call.palette = &s.tables.palette;
    call.ncc = &s.tables.ncc;
    call.tag = tag;
    return call;
}

void flush_batch(GlideState& s) {
    if (s.batch.empty()) return;
    const DrawCall call = current_call(s, s.tags.tag());
    s.backend->draw_triangles(call, s.batch);
    // Captured batches copy the state, palette and tables, because s keeps changing after the
    // flush.
    if (s.capture) {
        CapturedBatch captured;
        captured.ncc = s.tables.ncc;
        captured.state = s.state;
        captured.palette_hash = s.tables.palette_hash;
        captured.palette = s.tables.palette;
        captured.vertices = s.batch;
        s.capture_list.emplace_back(std::move(captured));
    }
    s.batch.clear();
}

void flush_lfb(GlideState& s) {
    flush_batch(s);
    // split is only set once a 3D view has been drawn under a race margin.
    s.lfb.written = 0;
    const bool split = s.view3d_drawn != 0 && s.race_margin > 0.0f;
    auto picture = lfb::take_picture(s.lfb, s.screen_width, s.screen_height, split, s.trace_frame);
    if (!picture) return;
    if (!s.capture) {
        s.backend->draw_picture(picture->rect, picture->pixels, picture->mask, picture->parts,
                                PictureDesc{0, 0, 0}, picture->items);
        return;
    }
    // The picture index is the number of pictures already in the capture list, so the first
    // picture gets 0.
    uint32_t index = 0;
    for (const auto& record : s.capture_list) {
        if (std::holds_alternative<lfb::CapturedPicture>(record)) ++index;
    }
    const PictureDesc desc{1, index, s.frame_counter};
    s.backend->draw_picture(picture->rect, picture->pixels, picture->mask, picture->parts, desc, picture->items);
    lfb::CapturedPicture captured;
    captured.rect = picture->rect;
    captured.index = index;
    captured.frame = s.frame_counter;
    captured.pixels = std::move(picture->pixels);
    captured.mask = std::move(picture->mask);
    captured.parts = std::move(picture->parts);
    captured.items = std::move(picture->items);
    s.capture_list.emplace_back(std::move(captured));
}

void draw_triangle(GlideState& s, const GameVertex& a, const GameVertex& b, const GameVertex& c) {
    if (s.lfb.written) flush_lfb(s);
    std::array<GlideVertex, 3> v{convert_vertex(a, s.hint_mask), convert_vertex(b, s.hint_mask),
                                 convert_vertex(c, s.hint_mask)};
    // The sub-pixel table is skipped in depth-tag mode -1 and when it is empty.
    if (s.depth_tag_mode != -1 && s.subpixel.entries > 0) {
        for (auto& p : v) apply_subpixel(s.subpixel, p);
    }
    if (s.plane_depth) {
        for (auto& p : v) apply_plane_depth(s.depth_plane, p);
    }
    if (s.trace_frame && log::enabled(log::Info)) {
        log::write(log::Info, fmt::format("    tri {} {} {} caller {:#x} mode {} part {:#x} kind {}", vertex_text(v[0]),
                                          vertex_text(v[1]), vertex_text(v[2]), s.caller, s.depth_tag_mode,
                                          s.tags.part_id, depth::kind_name(s.tags.object_kind)));
    }

    const float w = static_cast<float>(s.screen_width);
    const float h = static_cast<float>(s.screen_height);
    const float m = s.view_margin;
    bool off = false;
    // A triangle counts as off-screen when a vertex lies beyond a 2-pixel slack, plus the view
    // margin horizontally, or when its oow is not finite. It is still drawn, and only the first 20
    // are logged.
    for (const auto& p : v) {
        if (p.x < -2 - m || p.x > w + m + 2 || p.y < -2 || p.y > h + 2 || !std::isfinite(p.oow)) off = true;
    }
    if (off) {
        s.offscreen += 1;
        if (s.offscreen <= 20 && log::enabled(log::Warn)) {
            log::write(log::Warn,
                       fmt::format("Glide: off-screen triangle in frame {} (caller {:#x}): ({:.1f},{:.1f}) ({:.1f},{:.1f}) "
                                   "({:.1f},{:.1f})",
                                   s.frame_counter, s.caller, v[0].x, v[0].y, v[1].x, v[1].y, v[2].x, v[2].y));
        }
    }

    widescreen(s, v);

    // p - q is twice the signed area: for (0,0), (1,0), (0,1), p is 1 and q is 0. Cull mode 1
    // drops p < q, and mode 2 drops q <= p, so degenerate triangles are dropped only in mode 2.
    const float p = (v[1].x - v[0].x) * (v[2].y - v[0].y);
    const float q = (v[1].y - v[0].y) * (v[2].x - v[0].x);
    if (s.state.cull_mode == 1 && p < q) return;
    if (s.state.cull_mode == 2 && q <= p) return;

    const float sign = s.facing_sign;
    // A facing sign of 0 turns the check off. Otherwise a triangle is reversed only when
    // sign·(p-q) is below -24, so near-degenerate triangles pass. Reversed triangles are either
    // dropped and counted, or tagged with kOozReversed and kept in a batch of their own. Each
    // switch between forward and reversed flushes the batch, so the two kinds never share one.
    if (sign == 0.0f || sign * (p - q) >= -24.0f) {
        if (s.reversed_batch) {
            flush_batch(s);
            s.reversed_batch = 0;
        }
    } else {
        if (s.drop_reversed) {
            s.reversed_dropped += 1;
            return;
        }
        for (auto& vertex : v) vertex.ooz = kOozReversed;
        if (!s.reversed_batch) {
            flush_batch(s);
            s.reversed_batch = 1;
        }
    }
    s.batch.insert(s.batch.end(), v.begin(), v.end());
    s.triangles += 1;
}

void draw_line(GlideState& s, const GameVertex& a, const GameVertex& b) {
    if (s.lfb.written) flush_lfb(s);
    GlideVertex va = convert_vertex(a, s.hint_mask);
    GlideVertex vb = convert_vertex(b, s.hint_mask);
    // HUD lines get the same left, right or none shift as HUD triangles, but they are never
    // stretched, culled or facing-checked.
    if (s.view3d_drawn && s.race_margin > 0.0f && s.caller == site::kHudLine) {
        const float centre = (va.x + vb.x) / 2;
        const float e = widescreen_extension();
        const float shift = centre < 160.0f ? -e : centre > 480.0f ? e : 0.0f;
        va.x += shift;
        vb.x += shift;
    }
    if (s.trace_frame && log::enabled(log::Info)) {
        log::write(log::Info, fmt::format("    line ({:.1f},{:.1f}) ({:.1f},{:.1f}) caller {:#x}", va.x, va.y, vb.x, vb.y,
                                          s.caller));
    }
    // The line becomes a quad one pixel thick, offset across its main direction. From (0,0) to
    // (10,0), dx beats dy, so the quad is (0,0), (10,0), (10,1), (0,1), drawn as two triangles.
    const float dx = std::fabs(vb.x - va.x);
    const float dy = std::fabs(vb.y - va.y);
    const float ox = dy > dx ? 1.0f : 0.0f;
    const float oy = dy > dx ? 0.0f : 1.0f;
    GlideVertex a2 = va, b2 = vb;
    a2.x += ox;
    a2.y += oy;
    b2.x += ox;
    b2.y += oy;
    s.batch.insert(s.batch.end(), {va, vb, b2, va, b2, a2});
    s.triangles += 2;
}

void replay_capture(GlideState& s, uint32_t start, uint32_t count) {
    // The pending batch and frame-buffer writes go out first, so the replayed records are drawn
    // after them.
    flush_batch(s);
    if (s.lfb.written) flush_lfb(s);
    uint64_t done = 0;
    // A start past the end draws nothing. Batches use their captured state, palette and ncc with
    // the current tmu and tag 0, and pictures keep their captured index and frame.
    for (size_t i = start; i < s.last_frame.size() && done < count; ++i, ++done) {
        const auto& record = s.last_frame[i];
        if (const auto* batch = std::get_if<CapturedBatch>(&record)) {
            DrawCall call;
            call.palette_hash = batch->palette_hash;
            call.screen_width = s.screen_width;
            call.screen_height = s.screen_height;
            call.state = &batch->state;
            call.tmu = &s.tmu;
            call.palette = &batch->palette;
            call.ncc = &batch->ncc;
            call.tag = 0;
            s.backend->draw_triangles(call, batch->vertices);
        } else {
            const auto& picture = std::get<lfb::CapturedPicture>(record);
            s.backend->draw_picture(picture.rect, picture.pixels, picture.mask, picture.parts,
                                    PictureDesc{1, picture.index, picture.frame}, picture.items);
        }
    }
}

}  // namespace qv::glide
