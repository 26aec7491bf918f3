/*
 * Evaluates a fixed-function pixel pipeline in floats from the codes packed into StateConstants.
 * shade gets a texel from texture_unit or its caller and picks colour and alpha sources. It drops
 * chroma-keyed pixels, combines through select_factor and apply_function, applies the alpha test
 * and then fog; nullopt means the pixel is discarded. blend merges a result into the destination,
 * vertex_depth derives depth, and grow_triangle pushes corners outward.
 */
#include "pixel_model.hpp"

#include <algorithm>
#include <cmath>

namespace qv::d3d::model {
namespace {

float sat(float v) { return std::clamp(v, 0.0f, 1.0f); }
// To the nearest integer with halves to even, as the shader's round() and the pixel pipeline take
// it: Gouraud-interpolated colours and alphas do reach exact halves. nearbyint rounds so in the
// default rounding mode, which host code never changes.
float round_even(float v) { return std::nearbyint(v); }

// Clamps before inverting, so an inverted result stays in [0, 1].
float combine(uint32_t fn, uint32_t factor, float local, float other, float local_a, float other_a, float tex_a,
              float tex_c, bool invert) {
    const float f = select_factor(factor, local, local_a, other_a, tex_a, tex_c);
    const float r = sat(apply_function(fn, f, local, other, local_a));
    return invert ? 1.0f - r : r;
}

std::array<float, 3> combine3(uint32_t fn, uint32_t factor, std::array<float, 3> local, std::array<float, 3> other,
                              float local_a, float other_a, float tex_a, std::array<float, 3> tex_c, bool invert) {
    std::array<float, 3> r{};
    for (int i = 0; i < 3; ++i) r[i] = combine(fn, factor, local[i], other[i], local_a, other_a, tex_a, tex_c[i], invert);
    return r;
}

float combine1(uint32_t fn, uint32_t factor, float local, float other, float tex_a, bool invert) {
    return combine(fn, factor, local, other, local, other, tex_a, tex_a, invert);
}

// Slot bounds 2^(3 + i/4) / (8 - i%4): i = 0..4 gives 1, 8/7, 8/6, 8/5, 2, four slots per power of
// two.
float fog_position(uint32_t i) { return std::exp2(3.0f + float(i >> 2)) / (8.0f - float(i & 3)); }

// Alpha is scaled to 0..255 and rounded: 0.5 becomes 127.5, rounds to 128 and passes equality with
// 128. Code 0 never passes, 1 to 6 are <, ==, <=, >, !=, >=, and higher codes always pass.
bool alpha_passes(const StateConstants& k, float alpha) {
    const float v = round_even(alpha * 255.0f), ref = float(k.flags[3]);
    switch (k.flags[2]) {
    case 0: return false;
    case 1: return v < ref;
    case 2: return v == ref;
    case 3: return v <= ref;
    case 4: return v > ref;
    case 5: return v != ref;
    case 6: return v >= ref;
    default: return true;
    }
}

std::array<float, 3> rgb(const Rgba& c) { return {c.r, c.g, c.b}; }

// SrcAlphaSat gives min(src.a, 1 - dst.a) for colour and 1 for alpha; a value outside the enum
// gives 1.
float factor_value(Blend b, const Rgba& src, const Rgba& dst, int channel) {
    const float s = channel == 0 ? src.r : channel == 1 ? src.g : channel == 2 ? src.b : src.a;
    const float d = channel == 0 ? dst.r : channel == 1 ? dst.g : channel == 2 ? dst.b : dst.a;
    switch (b) {
    case Blend::Zero: return 0.0f;
    case Blend::One: return 1.0f;
    case Blend::SrcColor: return s;
    case Blend::InvSrcColor: return 1.0f - s;
    case Blend::SrcAlpha: return src.a;
    case Blend::InvSrcAlpha: return 1.0f - src.a;
    case Blend::DestAlpha: return dst.a;
    case Blend::InvDestAlpha: return 1.0f - dst.a;
    case Blend::DestColor: return d;
    case Blend::InvDestColor: return 1.0f - d;
    case Blend::SrcAlphaSat: return channel == 3 ? 1.0f : std::min(src.a, 1.0f - dst.a);
    }
    return 1.0f;
}

}  // namespace

// Codes 9 to 13 are one minus codes 1 to 5; any other code, 6 to 8 included, gives 1.
float select_factor(uint32_t f, float local, float local_a, float other_a, float tex_a, float tex_c) {
    switch (f) {
    case 0: return 0.0f;
    case 1: return local;
    case 2: return other_a;
    case 3: return local_a;
    case 4: return tex_a;
    case 5: return tex_c;
    case 9: return 1.0f - local;
    case 10: return 1.0f - other_a;
    case 11: return 1.0f - local_a;
    case 12: return 1.0f - tex_a;
    case 13: return 1.0f - tex_c;
    default: return 1.0f;
    }
}

// Code 7 blends local toward other: local 0.2, other 0.6 and f 0.5 give 0.4. Unknown codes return
// local.
float apply_function(uint32_t fn, float f, float local, float other, float local_a) {
    switch (fn) {
    case 0: return 0.0f;
    case 1: return local;
    case 2: return local_a;
    case 3: return f * other;
    case 4: return f * other + local;
    case 5: return f * other + local_a;
    case 6: return f * (other - local);
    case 7: return f * (other - local) + local;
    case 8: return f * (other - local) + local_a;
    case 9: return -f * local + local;
    case 0x10: return -f * local + local_a;
    default: return local;
    }
}

// Finds w's slot from its exponent and mantissa, the same boundaries fog_position uses, and
// interpolates between the two table entries. For w = 3: exponent 1, mantissa 1.5, step 2, slot 6
// between 16/6 and 16/5, t = 0.625. Indices reach 63, so fog_table needs 64 entries.
float fog_from_w(const StateConstants& k, float w) {
    w = std::clamp(w, 1.0f, 52428.0f);
    const float e = std::floor(std::log2(w));
    const float m = w / std::exp2(e);
    const uint32_t step = m >= 1.6f ? 3 : m >= 1.3333f ? 2 : m >= 1.142857f ? 1 : 0;
    const uint32_t i = std::min(uint32_t(e) * 4 + step, 62u);
    const float wi = fog_position(i), wj = fog_position(i + 1);
    const float t = sat((w - wi) / (wj - wi));
    return k.fog_table[i] + (k.fog_table[i + 1] - k.fog_table[i]) * t;
}

// The texel serves as local value and texture input, with zero as the other value; flag bits 0x4
// and 0x8 invert colour and alpha.
Rgba texture_unit(const StateConstants& k, const Rgba& t) {
    if (k.flags[1] == 0) return {};
    const auto c = combine3(k.tc[0], k.tc[1], rgb(t), {0, 0, 0}, t.a, 0.0f, t.a, rgb(t), (k.flags[0] & 4) != 0);
    return {c[0], c[1], c[2], combine1(k.tc[2], k.tc[3], t.a, 0.0f, t.a, (k.flags[0] & 8) != 0)};
}

std::optional<Rgba> shade(const StateConstants& k, const PixelIn& in) {
    return shade(k, in, texture_unit(k, in.sample));
}

std::optional<Rgba> shade(const StateConstants& k, const PixelIn& in, const Rgba& texel) {
    const Rgba iter{sat(in.iterated.r), sat(in.iterated.g), sat(in.iterated.b), sat(in.iterated.a)};
    const std::array<float, 3> constant{k.constant_color[0], k.constant_color[1], k.constant_color[2]};
    // Codes not listed for cc[2], cc[3], ac[2] and ac[3] fall back to the clamped iterated value.
    const auto c_local = k.cc[2] == 1 ? constant : rgb(iter);
    const auto c_other = k.cc[3] == 1 ? rgb(texel) : k.cc[3] == 2 ? constant : rgb(iter);
    const float a_local = k.ac[2] == 1 ? k.constant_color[3] : k.ac[2] == 2 ? 0.0f : iter.a;
    const float a_other = k.ac[3] == 1 ? texel.a : k.ac[3] == 2 ? k.constant_color[3] : iter.a;
    // The key compares the other colour, before combining, rounded to 0..255.
    if (k.chroma[3] > 0.5f && round_even(c_other[0] * 255.0f) == k.chroma[0] &&
        round_even(c_other[1] * 255.0f) == k.chroma[1] && round_even(c_other[2] * 255.0f) == k.chroma[2])
        return std::nullopt;
    auto color = combine3(k.cc[0], k.cc[1], c_local, c_other, a_local, a_other, texel.a, rgb(texel),
                          (k.flags[0] & 1) != 0);
    const float alpha = combine1(k.ac[0], k.ac[1], a_local, a_other, texel.a, (k.flags[0] & 2) != 0);
    if (!alpha_passes(k, alpha)) return std::nullopt;
    // Above 1.5 fog comes from the table at w = 1/oow, with oow floored at 1e-6. Above 0.5 it is
    // the iterated alpha; otherwise there is none. Only colour moves toward fog_color.
    float fog = -1.0f;
    if (k.fog_color[3] > 1.5f) fog = fog_from_w(k, 1.0f / std::max(in.oow, 1e-6f));
    else if (k.fog_color[3] > 0.5f) fog = iter.a;
    if (fog >= 0.0f)
        for (int i = 0; i < 3; ++i) color[i] = color[i] + (k.fog_color[i] - color[i]) * fog;
    return Rgba{color[0], color[1], color[2], alpha};
}

// Each channel is s times the source factor plus d times the destination factor, clamped, with
// alpha using its own factor pair. write_mask bits 1, 2, 4, 8 then choose per channel between this
// and the destination.
Rgba blend(const BlendDesc& d, const Rgba& src, const Rgba& dst) {
    Rgba out = src;
    if (d.enable) {
        const float s[4] = {src.r, src.g, src.b, src.a}, t[4] = {dst.r, dst.g, dst.b, dst.a};
        float o[4];
        for (int c = 0; c < 4; ++c) {
            const Blend fs = c == 3 ? d.alpha_source : d.source, fd = c == 3 ? d.alpha_destination : d.destination;
            o[c] = sat(s[c] * factor_value(fs, src, dst, c) + t[c] * factor_value(fd, src, dst, c));
        }
        out = {o[0], o[1], o[2], o[3]};
    }
    return {d.write_mask & 1 ? sat(out.r) : dst.r, d.write_mask & 2 ? sat(out.g) : dst.g,
            d.write_mask & 4 ? sat(out.b) : dst.b, d.write_mask & 8 ? sat(out.a) : dst.a};
}

// A positive grow[3] pulls w closer but not below w / 4: scale 1, w = 10 and grow[3] = 2 give 1/8
// instead of 0.1. tex_range[3] is a bias added before clamping.
float vertex_depth(const StateConstants& k, float ooz, float oow) {
    float z = k.screen[2] > 0.5f ? oow * k.tex_range[2] : ooz / 65535.0f;
    if (k.grow[3] > 0.0f && k.screen[2] > 0.5f && oow > 0.0f) {
        const float w = 1.0f / oow;
        z = k.tex_range[2] / std::max(w - k.grow[3], w * 0.25f);
    }
    return sat(z + k.tex_range[3]);
}

// Skips triangles whose scaled doubled area is under 0.25. Each corner moves along its outward
// bisector by grow[0] / sin(half angle), shifting both edges out by grow[0]. A 60-degree corner
// moves 2 * grow[0], and sharp corners are capped at 4 * grow[0].
std::array<Corner, 3> grow_triangle(const StateConstants& k, const std::array<Corner, 3>& v) {
    std::array<Corner, 3> out = v;
    if (k.grow[0] <= 0.0f) return out;
    const float hx = k.grow[1] * 0.5f, hy = k.grow[2] * 0.5f;
    std::array<std::array<float, 2>, 3> p{};
    for (int i = 0; i < 3; ++i) p[i] = {v[i].pos[0] * hx, v[i].pos[1] * hy};
    const float e1x = p[1][0] - p[0][0], e1y = p[1][1] - p[0][1];
    const float e2x = p[2][0] - p[0][0], e2y = p[2][1] - p[0][1];
    const float det = e1x * e2y - e2x * e1y;
    if (std::fabs(det) < 0.25f) return out;
    // Cramer's rule gives an attribute's change per unit x and y, for extrapolating from corner 0.
    auto gradient = [&](float a0, float a1, float a2) {
        return std::array<float, 2>{((a1 - a0) * e2y - (a2 - a0) * e1y) / det,
                                    (e1x * (a2 - a0) - e2x * (a1 - a0)) / det};
    };
    for (int c = 0; c < 3; ++c) {
        const auto& pk = p[c];
        const auto& pn = p[(c + 1) % 3];
        const auto& pm = p[(c + 2) % 3];
        // Both vectors point from the neighbours to this corner, so their unit sum points outward.
        const float ux = pk[0] - pn[0], uy = pk[1] - pn[1], wx = pk[0] - pm[0], wy = pk[1] - pm[1];
        const float lu = std::hypot(ux, uy), lw = std::hypot(wx, wy);
        if (!(lu > 0.001f && lw > 0.001f)) continue;
        const float bx = ux / lu + wx / lw, by = uy / lu + wy / lw;
        const float lb = std::hypot(bx, by);
        if (!(lb > 0.001f)) continue;
        const float sin_half = std::sqrt(std::max((1.0f - (ux * wx + uy * wy) / (lu * lw)) * 0.5f, 0.0f));
        const float dist = std::min(k.grow[0] / std::max(sin_half, 0.25f), 4.0f * k.grow[0]);
        const float mx = pk[0] + bx / lb * dist, my = pk[1] + by / lb * dist;
        // p is never updated, so every corner is placed from the unmoved triangle.
        const float dx = mx - p[0][0], dy = my - p[0][1];
        Corner& o = out[c];
        o.pos[0] = mx / hx;
        o.pos[1] = my / hy;
        const auto gz = gradient(v[0].pos[2], v[1].pos[2], v[2].pos[2]);
        o.pos[2] = sat(v[0].pos[2] + gz[0] * dx + gz[1] * dy);
        for (int i = 0; i < 4; ++i) {
            const auto gc = gradient(v[0].color[i], v[1].color[i], v[2].color[i]);
            o.color[i] = v[0].color[i] + gc[0] * dx + gc[1] * dy;
            const auto gt = gradient(v[0].tex[i], v[1].tex[i], v[2].tex[i]);
            o.tex[i] = v[0].tex[i] + gt[0] * dx + gt[1] * dy;
        }
        // Depth is clamped but colours are not; these two stay at least 1e-9.
        o.tex[2] = std::max(o.tex[2], 1e-9f);
        o.tex[3] = std::max(o.tex[3], 1e-9f);
    }
    return out;
}

}  // namespace qv::d3d::model
