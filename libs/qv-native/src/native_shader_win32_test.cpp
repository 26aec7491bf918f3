// The native renderer's world program (vs_main with ps_main, from the bytecode that
// scripts/shader-bytecode made of native.hlsl) against a model of the program's rules written
// here from their description, on thousands of random instances: every instance is a square of
// 8 x 8 pixels with a material, transform, fade, dissolve and depth of its own, drawn in one of a
// few views of random settings (clip planes, fog table, animation clock, environment phase, view
// flags, alpha threshold, backing pass), all in one frame read back once as 32-bit floats, so
// that every pixel's colour and alpha (or that it was left alone) is compared with the model.
//
// The model (`Model` below) is the description taken step by step: the fade of a static (its
// byte while its index is below the fade count, none in another backing pass) or of a moving
// object, near and far clipping (none for the sky), the screen door's 4 x 4 dither, the
// animation frame from the phase, the clock or the environment phase, the dissolve blend of the
// earlier and the later step's frames, the colour key, replace (the texture's colour with its
// alpha times the vertex alpha) and modulate, the alpha threshold, and the Glide fog table read
// by w with its entries found by searching their w rather than by the shader's arithmetic.
// A failure names the seed, the view, the instance, the pixel and what was drawn against what
// the model says.
#include "renderer_win32.hpp"

#include "native_bytecode.hpp"
#include "native_draw_win32_test.hpp"
#include "native_shader.hpp"
#include "png.hpp"
#include "testing.hpp"
#include "d3d_device_win32_test.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace qv::renderer::shader_check {
namespace {

using shader::F_ANIM;
using shader::F_ANIM_ENV;
using shader::F_KEYED;
using shader::F_NOFOG;
using shader::F_REPLACE;
using shader::F_SKY;
using shader::F_TEXTURED;
using shader::STATIC_BIT;
using shader::V_BACKING;
using shader::V_DYN_FADES;
using shader::V_FADES;
using float4 = std::array<float, 4>;

constexpr uint32_t kDissolveOn = 1, kDissolveFrom = 2, kDissolveTo = 4;

// Fixed-seed generators (splitmix64): the same seed draws the same instances on every run, and
// each aspect of the world (texels, frame slices, views, instances, fade counts) draws from a
// stream of its own, so that drawing more for one leaves the others as they were.
using Rng = testing::SplitMix64;
enum Aspect : uint64_t { kTexelStream = 1, kSliceStream, kViewStream, kInstanceStream, kFadeCountStream };
uint32_t u32(Rng& g) { return uint32_t(g.next() >> 32); }
uint8_t byte(Rng& g) { return uint8_t(g.next() >> 56); }
double log_between(Rng& g, double a, double b) { return std::exp(g.between(std::log(a), std::log(b))); }

// The frame: 64 x 64 tiles of 8 x 8 pixels, one instance each, in eight views of 512 instances.
constexpr uint32_t kTile = 8, kTilesX = 64, kTilesY = 64;
constexpr uint32_t kW = kTile * kTilesX, kH = kTile * kTilesY;
constexpr uint32_t kInstances = kTilesX * kTilesY, kViews = 8, kPerView = kInstances / kViews;
// The texture array: 4 x 4 texels, 12 layers; 64 animation frame entries.
constexpr uint32_t kTexels = 4, kLayers = 12, kFrameSlices = 64;
// What a pixel the program leaves alone keeps.
constexpr float kLeft = -1.0f;

struct View {
    shader::ViewCb cb{};
    shader::DrawCb draw{};
    std::array<int, 9> rot{};  // a signed permutation: row r of the rotation is rot[3r..3r+2]
};

struct Instance {
    uint32_t view = 0;
    bool is_static = false;
    uint32_t static_index = 0;  // statics: the index in `statics`, fades and backing
    uint32_t slot = 0;          // the transform slot (its own)
    int32_t phase = 0;
    uint8_t fade = 255;         // a static's fade byte, a moving object's low byte of extra.w
    uint32_t dissolve_bits = 0;
    int32_t phase0 = 0, phase1 = 0;
    float t = 0;
    std::array<uint8_t, 4> colour{};
    double z = 0;               // the view depth of the whole square
};

struct World {
    uint64_t seed = 0;
    std::vector<View> views;
    std::vector<Instance> instances;
    std::vector<shader::Mat> mats;
    std::vector<shader::Xform> xforms;
    std::vector<shader::StaticRecord> statics;
    std::vector<uint8_t> static_fades;
    std::vector<uint32_t> backing;
    std::vector<uint32_t> frame_slices;
    std::vector<std::array<uint8_t, 4>> texels;  // layer x 16 + y x 4 + x, RGBA
    std::vector<shader::VsIn> vertices;
    std::vector<uint32_t> indices;
};

int32_t random_phase(Rng& g) {
    const double r = g.unit();
    if (r < 0.08) return -1;
    if (r < 0.15) return -int32_t(g.below(0x7FFFFFFF)) - 1;
    if (r < 0.25) return int32_t(0x4000 + g.below(0x7FFFFFFF - 0x4000));
    if (r < 0.3) return 0;
    return int32_t(g.below(0x4000));
}

uint8_t random_fade(Rng& g) {
    const double r = g.unit();
    if (r < 0.2) return 255;
    if (r < 0.3) return 0;
    if (r < 0.4) return uint8_t(1 + g.below(8));
    if (r < 0.5) return uint8_t(248 + g.below(7));
    return byte(g);
}

// Signed permutations m: in = m^T x out where out = m x in.
std::array<double, 3> apply_transposed(const std::array<int, 9>& m, std::array<double, 3> v) {
    std::array<double, 3> o{};
    for (int c = 0; c < 3; ++c) o[c] = m[c] * v[0] + m[3 + c] * v[1] + m[6 + c] * v[2];
    return o;
}
std::array<int, 9> random_turn(Rng& g) {
    static constexpr std::array<std::array<int, 3>, 6> perms{{{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}}};
    const auto& p = perms[g.below(6)];
    std::array<int, 9> m{};
    for (int r = 0; r < 3; ++r) m[size_t(3 * r + p[size_t(r)])] = g.chance(0.5) ? 1 : -1;
    return m;
}

World make_world(uint64_t seed) {
    World w;
    w.seed = seed;
    for (uint32_t i = 0; i < kLayers * kTexels * kTexels; ++i) {
        Rng g = Rng::stream(seed, kTexelStream, i);
        const double r = g.unit();
        const uint8_t a = r < 0.3 ? 255 : r < 0.45 ? 0 : r < 0.5 ? uint8_t(127 + g.below(2)) : byte(g);
        w.texels.push_back({byte(g), byte(g), byte(g), a});
    }
    Rng slices = Rng::stream(seed, kSliceStream);
    for (uint32_t i = 0; i < kFrameSlices; ++i) w.frame_slices.push_back(slices.below(kLayers));

    // The views. Their projection: clip x = e.x px + z py, clip y = e.y pz + z pw, w = z.
    for (uint32_t v = 0; v < kViews; ++v) {
        Rng g = Rng::stream(seed, kViewStream, v);
        View view;
        auto& cb = view.cb;
        view.rot = random_turn(g);
        for (int r = 0; r < 3; ++r) {
            auto& row = r == 0 ? cb.rot0 : r == 1 ? cb.rot1 : cb.rot2;
            for (int c = 0; c < 3; ++c) row[size_t(c)] = float(view.rot[size_t(3 * r + c)]);
        }
        cb.offset = {float(std::round(g.between(-600, 600))), float(std::round(g.between(-600, 600))),
                     float(std::round(g.between(-600, 600))), shader::kDepthScale};
        cb.proj = {float(g.between(0.6, 1.8)), float(g.between(-0.2, 0.2)), float(g.between(0.6, 1.8)),
                   float(g.between(-0.2, 0.2))};
        const double near = log_between(g, 1, 64), far = near * log_between(g, 8, 200);
        static constexpr std::array<float, 4> fog_on{0.0f, 0.3f, 0.7f, 1.0f};
        cb.clip = {float(near), float(far), v == 0 ? 1.0f : fog_on[g.below(4)], float(log_between(g, 0.05, 40))};
        cb.fog_color = {float(byte(g)) / 255, float(byte(g)) / 255, float(byte(g)) / 255, 1};
        for (auto& row : cb.fog_table)
            for (auto& e : row) e = float(byte(g)) / 255;
        const uint32_t clock = g.chance(0.85) ? g.below(0x4000) : 0x4000 + g.below(0x100000);
        const uint32_t env = g.chance(0.85) ? g.below(0x10000) : 0x10000 + u32(g) % 0xFFFF0000u;
        cb.misc = {clock, env, g.below(16), 0};
        const double r = g.unit();
        view.draw.draw = {0, 0, r < 0.5 ? 0.0f : r < 0.6 ? -0.5f : float(g.unit()), float(g.below(4))};
        w.views.push_back(view);
    }

    for (uint32_t k = 0; k < kInstances; ++k) {
        Rng g = Rng::stream(seed, kInstanceStream, k);
        Instance in;
        in.view = k / kPerView;
        in.slot = k;
        const View& view = w.views[in.view];
        // Material.
        shader::Mat m;
        if (g.chance(0.75)) m.flags |= F_TEXTURED;
        if (g.chance(0.35)) m.flags |= F_KEYED;
        if (g.chance(0.4)) m.flags |= F_REPLACE;
        if (g.chance(0.5)) m.flags |= F_ANIM;
        if (g.chance(0.35)) m.flags |= F_ANIM_ENV;
        if (g.chance(0.08)) m.flags |= F_SKY;
        if (g.chance(0.2)) m.flags |= F_NOFOG;
        m.slice = g.below(kLayers);
        m.anim_count = g.chance(0.15) ? 1 : 2 + g.below(g.chance(0.2) ? 40 : 10);
        m.anim_first = g.below(kFrameSlices - m.anim_count + 1);
        w.mats.push_back(m);
        // Fades, phases, dissolve.
        in.is_static = g.chance(0.4);
        in.phase = random_phase(g);
        in.fade = random_fade(g);
        if (in.is_static) {
            in.static_index = uint32_t(w.statics.size());
            w.statics.push_back({in.slot, uint32_t(in.phase), 0, 0});
            w.static_fades.push_back(in.fade);
            w.backing.push_back(g.below(3) | (g.below(0x1000) << 8) | (g.below(4) << 2));
        } else {
            static constexpr std::array<uint32_t, 9> bits{0, 1, 3, 3, 5, 5, 7, 7, 6};
            in.dissolve_bits = g.chance(0.1) ? 0 : bits[g.below(9)];
            if (g.chance(0.03)) in.dissolve_bits = 2 + 2 * g.below(2);
            in.phase0 = random_phase(g);
            in.phase1 = g.chance(0.1) ? in.phase0 : random_phase(g);
            const double r = g.unit();
            in.t = r < 0.1 ? 0.0f : r < 0.2 ? 1.0f : r < 0.27 ? float(-g.unit()) : r < 0.34 ? float(1 + g.unit()) : float(g.unit());
        }
        const double r = g.unit();
        in.colour = {byte(g), byte(g), byte(g), r < 0.3 ? uint8_t(255) : r < 0.38 ? uint8_t(0) : byte(g)};
        // Depth: about the near plane, about the far plane, or between.
        const double near = view.cb.clip[0], far = view.cb.clip[1], d = g.unit();
        in.z = d < 0.15 ? near * g.between(0.7, 1.3) : d < 0.3 ? far * g.between(0.8, 1.2) : log_between(g, near, far);
        // Transform: a turn and a translation.
        const auto turn = random_turn(g);
        const std::array<double, 3> move{std::round(g.between(-500, 500)), std::round(g.between(-500, 500)),
                                         std::round(g.between(-500, 500))};
        shader::Xform x;
        for (int r2 = 0; r2 < 3; ++r2) {
            auto& row = r2 == 0 ? x.r0 : r2 == 1 ? x.r1 : x.r2;
            for (int c = 0; c < 3; ++c) row[size_t(c)] = float(turn[size_t(3 * r2 + c)]);
            row[3] = float(move[size_t(r2)]);
        }
        if (!in.is_static) {
            float t = in.t;
            x.extra = {0, 0, uint32_t(in.phase), uint32_t(in.fade) | g.below(100) << 8};
            std::memcpy(&x.dissolve[2], &t, 4);
            x.dissolve[0] = uint32_t(in.phase0);
            x.dissolve[1] = uint32_t(in.phase1);
            x.dissolve[3] = in.dissolve_bits;
        }
        w.xforms.push_back(x);
        // The square's corners: the tile's pixel corners at depth z, back through the view's
        // projection and rotation and the instance's transform (the sky: its turn only).
        const uint32_t tx = k % kTilesX, ty = k / kTilesX;
        const bool sky = (m.flags & F_SKY) != 0;
        const uint32_t first = uint32_t(w.vertices.size());
        static constexpr std::array<std::array<uint32_t, 2>, 4> corners{{{0, 0}, {1, 0}, {1, 1}, {0, 1}}};
        for (const auto& [cx, cy] : corners) {
            const double nx = double((tx + cx) * kTile) / kW * 2 - 1, ny = 1 - double((ty + cy) * kTile) / kH * 2;
            const auto& p = view.cb.proj;
            const std::array<double, 3> e{(nx - p[1]) / p[0] * in.z, (ny - p[3]) / p[2] * in.z, in.z};
            auto f = apply_transposed(view.rot, e);
            if (!sky)
                for (int c = 0; c < 3; ++c) f[size_t(c)] -= move[size_t(c)] + view.cb.offset[size_t(c)];
            const auto pos = apply_transposed(turn, f);
            w.vertices.push_back({.position = {float(pos[0]), float(pos[1]), float(pos[2])},
                                  .uv = {float(cx), float(cy)},
                                  .colour = in.colour,
                                  .slot = in.is_static ? (STATIC_BIT | in.static_index) : in.slot,
                                  .material = k});
        }
        for (uint32_t i : {0u, 1u, 2u, 0u, 2u, 3u}) w.indices.push_back(first + i);
        w.instances.push_back(in);
    }
    // Each view's fade count lies among its own statics (or takes none or all of them).
    for (uint32_t v = 0; v < kViews; ++v) {
        Rng g = Rng::stream(seed, kFadeCountStream, v);
        uint32_t lo = UINT32_MAX, hi = 0;
        for (const auto& in : w.instances)
            if (in.view == v && in.is_static) lo = std::min(lo, in.static_index), hi = std::max(hi, in.static_index + 1);
        if (lo == UINT32_MAX) lo = hi = 0;
        const double r = g.unit();
        w.views[v].cb.misc[3] = r < 0.1 ? 0 : r < 0.2 ? uint32_t(w.statics.size()) : lo + g.below(hi - lo + 1);
    }
    return w;
}

// ---- The model --------------------------------------------------------------------------------

enum class Outcome { Left, Drawn, Undecided };

// What the model says of a pixel, and the branches it took (for the coverage tally).
struct Want {
    Outcome outcome = Outcome::Left;
    float4 c{};
    std::vector<const char*> branches;
};

float4 texel(const World& w, uint32_t layer, uint32_t x, uint32_t y) {
    const auto& t = w.texels[size_t(layer) * kTexels * kTexels + y * kTexels + x];
    return {t[0] / 255.0f, t[1] / 255.0f, t[2] / 255.0f, t[3] / 255.0f};
}

// Entry i of the Glide fog table belongs to w = 2^(3 + i / 4) / (8 - i mod 4).
double table_w(uint32_t i) { return std::ldexp(1.0, int(3 + i / 4)) / double(8 - i % 4); }

// The fog table read at w: between the last entry whose w is at most w (at most entry 62) and
// the next, linearly; w held to 1..52428.
double fog_at(const std::array<float4, 16>& table, double w) {
    w = std::clamp(w, 1.0, 52428.0);
    uint32_t i = 0;
    while (i < 62 && table_w(i + 1) <= w) ++i;
    const double t = std::clamp((w - table_w(i)) / (table_w(i + 1) - table_w(i)), 0.0, 1.0);
    const double a = table[i / 4][i % 4], b = table[(i + 1) / 4][(i + 1) % 4];
    return a + (b - a) * t;
}

// The animation frame of `count` frames for the value v, 2^shift a full cycle: the share of the
// cycle v has run, in whole frames; the last frame from a full cycle on.
uint32_t frame_for(uint32_t count, uint32_t v, uint32_t shift) {
    if (uint64_t(v) >= (uint64_t(1) << shift)) return count - 1;
    return std::min<uint32_t>(count - 1, uint32_t(uint64_t(count) * v / (uint64_t(1) << shift)));
}

struct Layers {
    uint32_t earlier, later;
    const char* driven_by;
};

Layers layers_of(const World& w, const Instance& in, const View& view) {
    const auto& m = w.mats[in.slot];
    if ((m.flags & F_ANIM) == 0) return {m.slice, m.slice, "fixed layer"};
    const auto frame = [&](int32_t phase, const char*& by) {
        uint32_t v = 0, shift = 14;
        if (m.flags & F_ANIM_ENV) {
            v = view.cb.misc[1], shift = 16, by = "frame by environment phase";
        } else if (phase >= 0) {
            v = uint32_t(phase), by = "frame by own phase";
        } else {
            v = view.cb.misc[0], by = "frame by clock";
        }
        return w.frame_slices[m.anim_first + frame_for(m.anim_count, v, shift)];
    };
    const char* by = nullptr;
    if ((in.dissolve_bits & kDissolveOn) && !(m.flags & F_ANIM_ENV)) {
        const uint32_t a = frame(in.phase0, by), b = frame(in.phase1, by);
        return {a, b, a != b ? "dissolve between two frames" : by};
    }
    const uint32_t l = frame(in.phase, by);
    return {l, l, by};
}

bool dither_draws(uint32_t fade, uint32_t x, uint32_t y) {
    static constexpr std::array<uint32_t, 16> level{0, 8, 2, 10, 12, 4, 14, 6, 3, 11, 1, 9, 15, 7, 13, 5};
    return 16 * fade > 255 * level[(y & 3) * 4 + (x & 3)] + 128;
}

Want model(const World& w, const Instance& in, uint32_t px, uint32_t py) {
    Want want;
    auto& b = want.branches;
    const View& view = w.views[in.view];
    const auto& cb = view.cb;
    const auto& m = w.mats[in.slot];
    const uint32_t flags = cb.misc[2];
    // The fade.
    uint32_t fade = 255;
    if (in.is_static) {
        if ((flags & V_FADES) && in.static_index < cb.misc[3]) {
            fade = in.fade;
            b.push_back("static fade");
        } else if ((flags & V_FADES) && in.fade != 255) {
            b.push_back("static past the fade count");
        }
        const float pass = view.draw.draw[3];
        if ((flags & V_BACKING) && pass > 0.5f && (w.backing[in.static_index] & 3) + 1 != uint32_t(std::lround(pass))) {
            fade = 0;
            b.push_back("static of another backing pass");
        }
    } else if (flags & V_DYN_FADES) {
        fade = in.fade;
        b.push_back("moving object's fade");
    }
    if (fade == 0) return want;
    // Near and far clipping: none for the sky.
    const bool sky = (m.flags & F_SKY) != 0;
    const double near = cb.clip[0], far = cb.clip[1], margin = 0.05 + 1e-5 * in.z;
    if (!sky) {
        if (std::abs(in.z - near) < margin || std::abs(in.z - far) < margin) {
            want.outcome = Outcome::Undecided;
            return want;
        }
        if (in.z < near) return b.push_back("near clipped"), want;
        if (in.z > far) return b.push_back("far clipped"), want;
    } else if (in.z < near || in.z > far) {
        b.push_back("sky outside the clip planes");
    }
    // The screen door.
    if (fade < 255) {
        if (!dither_draws(fade, px, py)) return b.push_back("dithered out"), want;
        b.push_back("dithered in");
    }
    // The texture at this pixel, with the dissolve.
    const uint32_t lx = (px % kTile) * kTexels / kTile, ly = (py % kTile) * kTexels / kTile;
    const Layers layers = layers_of(w, in, view);
    float4 t = texel(w, layers.later, lx, ly);
    if (in.dissolve_bits & kDissolveOn) {
        const float4 a = texel(w, layers.earlier, lx, ly);
        const float s = std::clamp(in.t, 0.0f, 1.0f);
        const float from = (in.dissolve_bits & kDissolveFrom) ? 1.0f : 0.0f, to = (in.dissolve_bits & kDissolveTo) ? 1.0f : 0.0f;
        const float wa = (1 - s) * from * a[3], wb = s * to * t[3], al = wa + wb;
        if (al > 0)
            t = {(a[0] * wa + t[0] * wb) / al, (a[1] * wa + t[1] * wb) / al, (a[2] * wa + t[2] * wb) / al, al};
        else
            t[3] = al;
        if (m.flags & F_TEXTURED) {
            static constexpr std::array<const char*, 8> names{"", "dissolve at neither step", "", "dissolve out",
                                                              "", "dissolve in", "", "dissolve across"};
            b.push_back(names[in.dissolve_bits & 7]);
        }
    }
    // Colour.
    float4 c{in.colour[0] / 255.0f, in.colour[1] / 255.0f, in.colour[2] / 255.0f, in.colour[3] / 255.0f};
    if (m.flags & F_TEXTURED) {
        b.push_back(layers.driven_by);
        if (m.flags & F_KEYED) {
            if (std::abs(t[3] - 0.5f) < 1e-3f) return want.outcome = Outcome::Undecided, want;
            if (t[3] < 0.5f) return b.push_back("keyed out"), want;
            b.push_back("keyed in");
        }
        if (m.flags & F_REPLACE) {
            c = {t[0], t[1], t[2], t[3] * c[3]};
            b.push_back(in.colour[3] < 255 ? "replace, vertex alpha" : "replace");
        } else {
            for (int i = 0; i < 4; ++i) c[size_t(i)] *= t[size_t(i)];
            b.push_back(in.colour[3] < 255 ? "modulate, vertex alpha" : "modulate");
        }
    }
    // The alpha threshold.
    const float threshold = view.draw.draw[2];
    if (threshold > 0) {
        if (std::abs(c[3] - threshold) < 1e-3f) return want.outcome = Outcome::Undecided, want;
        if (c[3] < threshold) return b.push_back("below the alpha threshold"), want;
    }
    // Fog by w: the view depth times the fog's w per unit.
    if (cb.clip[2] > 0.5f && !(m.flags & (F_SKY | F_NOFOG))) {
        const double f = fog_at(cb.fog_table, in.z * cb.clip[3]);
        for (int i = 0; i < 3; ++i) c[size_t(i)] = float(c[size_t(i)] + (cb.fog_color[size_t(i)] - c[size_t(i)]) * f);
        b.push_back(f > 0.05 ? "fogged" : "fog on, little fog");
    } else if (cb.clip[2] > 0.5f) {
        b.push_back(sky ? "sky unfogged" : "no-fog material unfogged");
    }
    want.outcome = Outcome::Drawn;
    want.c = c;
    return want;
}

// ---- Drawing ---------------------------------------------------------------------------------

// Draws every view of the world into a kW x kH target of four 32-bit floats cleared to kLeft and
// reads it back (RGBA per pixel).
std::expected<std::vector<float4>, std::string> draw_world(testing::D3dDevice& d, const World& w) {
    using namespace test_draw;
    ID3D11Device* dev = d.device.Get();
    ID3D11DeviceContext* ctx = d.context.Get();
    std::vector<uint8_t> vs_code;
    auto vs = shader<ID3D11VertexShader>(dev, "vs_main", &vs_code);
    if (!vs) return std::unexpected(vs.error());
    auto ps = shader<ID3D11PixelShader>(dev, "ps_main");
    if (!ps) return std::unexpected(ps.error());
    ComPtr<ID3D11InputLayout> layout;
    if (HRESULT hr = dev->CreateInputLayout(kWorldLayout, UINT(std::size(kWorldLayout)), vs_code.data(), vs_code.size(), &layout);
        FAILED(hr))
        return std::unexpected(failed("the input layout", hr));

    // Resources t0..t8.
    std::vector<uint32_t> fade_words((w.static_fades.size() + 3) / 4 + 1, 0);
    for (size_t i = 0; i < w.static_fades.size(); ++i) fade_words[i / 4] |= uint32_t(w.static_fades[i]) << (8 * (i % 4));
    std::vector<uint32_t> texels;
    for (const auto& t : w.texels) texels.push_back(t[0] | t[1] << 8 | t[2] << 16 | uint32_t(t[3]) << 24);
    std::array<ComPtr<ID3D11ShaderResourceView>, 9> srv;
    for (auto made : {std::pair{0, structured(dev, w.xforms)}, std::pair{1, structured(dev, w.mats)},
                      std::pair{3, structured(dev, w.statics)}, std::pair{4, structured(dev, fade_words)},
                      std::pair{5, structured(dev, std::vector<shader::Normal>(w.vertices.size()))},
                      std::pair{6, structured(dev, w.frame_slices)}, std::pair{7, structured(dev, w.backing)},
                      std::pair{8, structured(dev, std::vector<float>(1))},
                      std::pair{2, texture_array(dev, kTexels, kTexels, kLayers, texels)}}) {
        if (!made.second) return std::unexpected(made.second.error());
        srv[size_t(made.first)] = *made.second;
    }
    auto sampler = point_sampler(dev, D3D11_TEXTURE_ADDRESS_CLAMP);
    auto raster = no_cull(dev);
    auto target = ColourTarget::make(dev, kW, kH);
    if (!sampler || !raster || !target)
        return std::unexpected(!sampler ? sampler.error() : !raster ? raster.error() : target.error());
    const uint32_t zero = 0;
    auto vb = immutable(dev, w.vertices.data(), UINT(w.vertices.size() * sizeof(shader::VsIn)), D3D11_BIND_VERTEX_BUFFER);
    auto ib = immutable(dev, w.indices.data(), UINT(w.indices.size() * 4), D3D11_BIND_INDEX_BUFFER);
    auto instb = immutable(dev, &zero, 4, D3D11_BIND_VERTEX_BUFFER);
    std::vector<ComPtr<ID3D11Buffer>> view_cbs, draw_cbs;
    for (const auto& v : w.views) {
        view_cbs.push_back(immutable(dev, &v.cb, sizeof v.cb, D3D11_BIND_CONSTANT_BUFFER));
        draw_cbs.push_back(immutable(dev, &v.draw, sizeof v.draw, D3D11_BIND_CONSTANT_BUFFER));
    }
    if (!vb || !ib || !instb || std::ranges::any_of(view_cbs, [](auto& b) { return !b; }) ||
        std::ranges::any_of(draw_cbs, [](auto& b) { return !b; }))
        return std::unexpected(std::string("a vertex, index or constant buffer could not be made"));

    const float left[4] = {kLeft, kLeft, kLeft, kLeft};
    ctx->ClearRenderTargetView(target->view.Get(), left);
    ctx->OMSetRenderTargets(1, target->view.GetAddressOf(), nullptr);
    ctx->OMSetBlendState(nullptr, nullptr, 0xFFFFFFFF);
    ctx->OMSetDepthStencilState(nullptr, 0);
    const D3D11_VIEWPORT vp{0, 0, float(kW), float(kH), 0, 1};
    ctx->RSSetViewports(1, &vp);
    ctx->RSSetState(raster->Get());
    bind_world(ctx, layout.Get(), D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, vb.Get(), instb.Get(), ib.Get(), vs->Get(), ps->Get(), srv,
               sampler->Get());
    for (uint32_t v = 0; v < kViews; ++v) {
        ID3D11Buffer* cbs[3] = {view_cbs[v].Get(), nullptr, draw_cbs[v].Get()};
        ctx->VSSetConstantBuffers(0, 3, cbs);
        ctx->PSSetConstantBuffers(0, 3, cbs);
        ctx->DrawIndexedInstanced(kPerView * 6, 1, v * kPerView * 6, 0, 0);
    }
    auto out = target->read(ctx);
    ctx->ClearState();
    return out;
}

void save_picture(const std::string& name, const std::vector<float4>& px) {
    std::vector<uint32_t> words;
    for (const auto& p : px) {
        if (p[3] == kLeft) {
            words.push_back(0xFF302020u);
            continue;
        }
        uint32_t word = 0xFF000000u;
        for (int i = 0; i < 3; ++i) word |= uint32_t(std::lround(std::clamp(p[size_t(i)], 0.0f, 1.0f) * 255)) << (8 * i);
        words.push_back(word);
    }
    const auto bytes = png::write_png(kW, kH, words);
    std::ofstream(testing::picture_path(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::string describe(const World& w, const Instance& in, uint32_t px, uint32_t py, const Want& want, const float4& got) {
    const auto& m = w.mats[in.slot];
    const auto& cb = w.views[in.view].cb;
    const Layers layers = layers_of(w, in, w.views[in.view]);
    std::ostringstream s;
    s << "seed " << std::hex << "0x" << w.seed << std::dec << ", view " << in.view << ", instance " << in.slot
      << ", pixel " << px << "," << py << ": " << (in.is_static ? "static " : "moving object ")
      << (in.is_static ? in.static_index : in.slot) << ", material flags 0x" << std::hex << m.flags << std::dec
      << ", view flags " << cb.misc[2] << ", fade " << int(in.fade) << ", phase " << in.phase << ", dissolve bits "
      << in.dissolve_bits << " t " << in.t << " phases " << in.phase0 << "/" << in.phase1 << ", layers "
      << layers.earlier << "/" << layers.later << ", vertex colour " << int(in.colour[0]) << "," << int(in.colour[1])
      << "," << int(in.colour[2]) << "," << int(in.colour[3]) << ", z " << in.z << " (clip " << cb.clip[0] << ".."
      << cb.clip[1] << ", fog " << cb.clip[2] << " x" << cb.clip[3] << "), alpha threshold " << w.views[in.view].draw.draw[2]
      << ": model ";
    if (want.outcome == Outcome::Left) {
        s << "leaves it";
    } else {
        s << "(" << want.c[0] << ", " << want.c[1] << ", " << want.c[2] << ", " << want.c[3] << ")";
    }
    s << " [";
    for (const char* b : want.branches) s << b << "; ";
    s << "], drawn ";
    if (got[3] == kLeft && got[0] == kLeft) {
        s << "nothing";
    } else {
        s << "(" << got[0] << ", " << got[1] << ", " << got[2] << ", " << got[3] << ")";
    }
    return s.str();
}

// The seeds drawn: fixed, so that a failure repeats; each is one frame of kInstances instances.
constexpr std::array<uint64_t, 2> kSeeds{0x6E61746976650001ull, 0x5EED00C0FFEE0002ull};

// Each branch of the program must be met on enough pixels over the seeds for the comparison to
// say anything about it.
constexpr std::array<const char*, 27> kBranches{
    "static fade",          "static past the fade count", "static of another backing pass", "moving object's fade",
    "near clipped",         "far clipped",                "sky outside the clip planes",    "dithered out",
    "dithered in",          "dissolve at neither step",   "dissolve out",                   "dissolve in",
    "dissolve across",      "dissolve between two frames", "frame by environment phase",    "frame by own phase",
    "frame by clock",       "keyed out",                  "keyed in",                       "replace, vertex alpha",
    "modulate, vertex alpha", "replace",                  "modulate",                       "below the alpha threshold",
    "fogged",               "sky unfogged",               "no-fog material unfogged"};

TEST(NativeShaderD3d, RandomInstancesAreDrawnAsTheModelSays) {
    testing::D3dDevice d;
    ASSERT_EQ(d.result, S_OK);
    std::map<std::string, int> met;
    for (const uint64_t seed : kSeeds) {
        const World w = make_world(seed);
        auto drawn = draw_world(d, w);
        ASSERT_TRUE(drawn) << "seed 0x" << std::hex << seed << ": " << drawn.error();
        char name[64];
        std::snprintf(name, sizeof name, "native-shader-%016llx.png", static_cast<unsigned long long>(seed));
        save_picture(name, *drawn);
        int wrong = 0, undecided = 0, checked = 0;
        for (uint32_t py = 0; py < kH; ++py)
            for (uint32_t px = 0; px < kW; ++px) {
                const Instance& in = w.instances[(py / kTile) * kTilesX + px / kTile];
                const Want want = model(w, in, px, py);
                if (want.outcome == Outcome::Undecided) {
                    ++undecided;
                    continue;
                }
                ++checked;
                const float4& got = (*drawn)[size_t(py) * kW + px];
                bool same = false;
                if (want.outcome == Outcome::Left) {
                    same = got == float4{kLeft, kLeft, kLeft, kLeft};
                } else {
                    same = true;
                    for (int i = 0; i < 4; ++i) same = same && std::abs(got[size_t(i)] - want.c[size_t(i)]) <= 2e-3f;
                }
                if (same) {
                    for (const char* b : want.branches) ++met[b];
                } else if (++wrong <= 12) {
                    ADD_FAILURE() << describe(w, in, px, py, want, got);
                }
            }
        std::printf("seed 0x%016llx: %d pixels checked, %d wrong, %d on a threshold left unchecked\n",
                    static_cast<unsigned long long>(seed), checked, wrong, undecided);
        EXPECT_EQ(wrong, 0) << "seed 0x" << std::hex << seed << ": pixels drawn otherwise than the model says";
        EXPECT_LT(undecided, checked / 50) << "seed 0x" << std::hex << seed;
    }
    for (const char* b : kBranches) {
        std::printf("%-32s %7d pixels agreed\n", b, met[b]);
        EXPECT_GE(met[b], 100) << "the random instances seldom meet \"" << b << "\"";
    }
}

}  // namespace
}  // namespace qv::renderer::shader_check
