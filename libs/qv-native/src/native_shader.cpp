/*
 * Plain float and integer versions of the world shader's per-vertex and per-pixel steps, so tests
 * can compute expected positions, frames, dither, fog, texels, depths and colours. Each function
 * is free and holds no state; place builds on to_frame and fog_from_w on fog_w.
 */
#include "native_shader.hpp"

#include <algorithm>
#include <cmath>

namespace qv::shader {

std::array<float, 3> to_frame(const Xform& x, std::array<float, 3> p) {
    std::array<float, 3> f;
    for (size_t r = 0; r < 3; ++r) {
        const float4& row = r == 0 ? x.r0 : r == 1 ? x.r1 : x.r2;
        // The three products are summed before the translation is added, so the float rounding
        // follows that order.
        f[r] = (row[0] * p[0] + row[1] * p[1] + row[2] * p[2]) + row[3];
    }
    return f;
}

std::array<float, 3> place(const Xform& x, std::array<float, 3> p, const float4& offset) {
    const auto fr = to_frame(x, p);
    return {fr[0] + offset[0], fr[1] + offset[1], fr[2] + offset[2]};
}

uint32_t anim_frame(uint32_t count, uint32_t v, uint32_t shift) {
    // Any v at or past a full cycle gives the last frame; otherwise count * v stays below 2^32 for
    // count < 65536 and shift up to 16. For example, count 4, v 8192, shift 14 gives 32768 >> 14 =
    // 2.
    if ((v >> shift) != 0) return count - 1;
    return std::min(count - 1, (count * v) >> shift);
}

bool fade_draws(uint32_t fade, uint32_t px, uint32_t py) {
    static constexpr std::array<uint32_t, 16> dither{0, 8, 2, 10, 12, 4, 14, 6, 3, 11, 1, 9, 15, 7, 13, 5};
    // For example, fade 9 gives 144, which passes only where the level is 0 (255 * 0 + 128).
    return 16 * fade > 255 * dither[(py & 3) * 4 + (px & 3)] + 128;
}

float fog_w(uint32_t i) { return std::exp2(3.0f + static_cast<float>(i / 4)) / (8.0f - static_cast<float>(i % 4)); }

float fog_from_w(const std::array<float, 64>& table, float w) {
    w = std::clamp(w, 1.0f, 52428.0f);
    const float e = std::floor(std::log2(w));
    const float m = w / std::exp2(e);
    // The thresholds 8/7, 8/6 and 8/5 are fog_w of the four entries within one octave, relative to
    // 2^e.
    const uint32_t k = m >= 1.6f ? 3 : m >= 1.3333f ? 2 : m >= 1.142857f ? 1 : 0;
    // The cap keeps i + 1 within the 64 entries.
    const uint32_t i = std::min(static_cast<uint32_t>(4.0f * e) + k, 62u);
    const float w0 = fog_w(i);
    const float t = std::clamp((w - w0) / (fog_w(i + 1) - w0), 0.0f, 1.0f);
    return table[i] + (table[i + 1] - table[i]) * t;
}

std::array<float, 2> reflect_texel(std::array<float, 3> e, std::array<float, 3> n, std::array<float, 2> scroll,
                                   bool mirror) {
    // The eye vector in game space: y is negated, x is negated unless mirrored, and z is measured
    // back from GAME_EYE.
    const std::array<float, 3> p{mirror ? e[0] : -e[0], -e[1], GAME_EYE - e[2]};
    const std::array<float, 3> g{-n[0], -n[1], -n[2]};
    const float len = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
    const std::array<float, 3> d{p[0] / len, p[1] / len, p[2] / len};
    // r = 2 (d.g) g - d; only its x and z are used.
    const float k = 2.0f * (d[0] * g[0] + d[1] * g[1] + d[2] * g[2]);
    const float rx = k * g[0] - d[0];
    const float rz = k * g[2] - d[2];
    // The scroll is subtracted after rounding to whole texels.
    return {std::nearbyint(127.0f * rx) + 127.0f - scroll[0], std::nearbyint(127.0f * rz) + 127.0f - scroll[1]};
}

float stand_depth(float z, float g, float fy) { return g < 0.0f && fy < g ? z * (g / fy) : z; }

float clip_z(float z, float zt, float pull, float depth_scale) {
    // With no pull, or a NaN pull, the depth after the divide is depth_scale / z.
    if (!(pull > 0.0f)) return depth_scale;
    const float zd = std::max(zt - pull, z / 4.0f);
    // At z of 0 or less, zd is 0 or less, and this branch keeps the result finite and positive.
    return zd > 0.0f ? depth_scale * z / zd : 4.0f * depth_scale;
}

float4 dissolve(const float4& a, const float4& t, const float4& w) {
    // A negative t returns the later sample unblended.
    if (w[0] < 0.0f) return t;
    const float wa = (1.0f - w[0]) * w[1] * a[3];
    const float wb = w[0] * w[2] * t[3];
    const float al = wa + wb;
    if (!(al > 0.0f)) return {t[0], t[1], t[2], al};
    float4 out;
    for (int c = 0; c < 3; ++c) out[c] = (a[c] * wa + t[c] * wb) / al;
    out[3] = al;
    return out;
}

}  // namespace qv::shader
