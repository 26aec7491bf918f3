// Differential tests of voodoo.hlsl under Wine (windows-x64, the offline bytecode): a seeded sweep
// of Glide states drawn by the Direct3D 11 backend, every pixel held against the C++ pixel model
// (pixel_model.hpp), and the full-target passes (resolve, picture, present) drawn by themselves
// and held against CPU models of the passes written here.
//
// The sweep draws one small quad per state, over a quad of its own that lays down the colour,
// alpha, depth and stencil the state is tested against; the states of a batch share one read-back.
// The colour and alpha combine run through every function, factor, local and other source and
// invert bit; everything else (the texture combine, the texture format and texel, the alpha test
// with a reference around the alpha, the chroma key at or beside the colour it compares, fog,
// the output blend, the Glide depth functions and the backend's decal passes) is drawn from a
// fixed-seed generator. A failing pixel prints the seed, the case and its state; setting
// QV_GLIDE_SWEEP_CASE to the case's number draws that case alone.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <d3d11.h>
#include <wrl/client.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "display.hpp"
#include "pipeline.hpp"
#include "pixel_model.hpp"
#include "picture_test_support.hpp"
#include "shader_code_win32_test.hpp"
#include "texture_win32_test.hpp"
#include "voodoo_bytecode.hpp"

namespace qv::d3d::sweep {
namespace {

using glide::GlideVertex;
using glide::RenderState;
using test::make_texture;
using test::read_back;

// The sweep's seed: fixed, so that every run draws the same states.
constexpr uint64_t kSeed = 0x61D3'5EED'0000'2026ull;
// Colours are compared within 1.5 of 255.
constexpr float kTolerance = 1.5f;

// splitmix64: the same numbers in every build (the standard distributions differ between
// library builds).
struct Rng : testing::SplitMix64 {
    uint32_t below(uint32_t n) { return uint32_t((next() >> 16) % n); }
    // Uniform in [0, 1).
    float unit() { return float(next() >> 40) / 16777216.0f; }
    float between(float a, float b) { return a + (b - a) * unit(); }
    bool chance(uint32_t in) { return below(in) == 0; }
};

constexpr std::array<uint32_t, 11> kFunctions = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x10};
constexpr std::array<uint32_t, 12> kFactors = {0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13};
constexpr std::array<uint32_t, 13> kFormats = {0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, 14};
// Output blends (rgb source, rgb destination, alpha source, alpha destination), every Glide
// factor among them. A table rather than every combination: the software rasteriser under Wine
// compiles a pixel-shader variant for every blend, depth and sampler state it meets.
constexpr std::array<glide::BlendFields, 8> kBlends = {{{4, 0, 4, 0},
                                                        {1, 5, 4, 0},
                                                        {4, 4, 4, 0},
                                                        {2, 0, 4, 0},
                                                        {7, 3, 4, 0},
                                                        {0, 2, 1, 5},
                                                        {6, 6, 3, 7},
                                                        {15, 1, 15, 0}}};
// Every colour combine (function, factor, local 2, other 3, invert 2) and alpha combine (local 3).
constexpr uint32_t kColourCombines = 11 * 12 * 2 * 3 * 2, kAlphaCombines = 11 * 12 * 3 * 3 * 2;

enum class DepthKind : uint8_t { Off, ZBuffer, WBuffer, Decal };

// One cell of the sweep: the state under test and the quad beneath it.
struct Case {
    uint32_t index = 0;
    RenderState state;
    std::array<float, 4> iterated{};  // 0..255 (a little beyond now and then)
    float oow = 1, tmu_oow = 1, ooz = -2;
    uint16_t tag = 0;
    uint32_t texel = 0;  // the byte, or lo | hi << 8
    DepthKind depth = DepthKind::Off;
    RenderState under;
    std::array<float, 4> under_colour{};  // integers 0..255
    float under_oow = 1, under_ooz = -2;
    uint16_t under_tag = 0;
    bool depth_passes = true;  // Glide's comparison (or the decal's) of the two depths
};

// The textures, palette and NCC tables the sweep draws with: one 1 x 1 texture per cell of a
// batch, 8 bytes apart.
struct Tables {
    texel::Tmu tmu;
    texel::Palette palette{};
    std::array<texel::NccTable, 2> ncc{};
};

Tables make_tables(uint64_t seed) {
    Tables t;
    Rng r{seed ^ 0x7AB1E5ull};
    for (auto& p : t.palette) p = uint32_t(r.next()) & 0xFFFFFF;
    for (auto& table : t.ncc) {
        for (auto& y : table.y) y = uint8_t(r.next());
        for (auto& row : table.i)
            for (auto& v : row) v = int16_t(int(r.below(512)) - 256);
        for (auto& row : table.q)
            for (auto& v : row) v = int16_t(int(r.below(512)) - 256);
    }
    return t;
}

constexpr uint32_t kGameW = 160, kGameH = 120, kCell = 4;
constexpr uint32_t kCellsPerBatch = (kGameW / kCell) * (kGameH / kCell);
const FrameSetup kFrame{kGameW, kGameH, 0.0f, kGameW, kGameH, true, false, 2};

glide::DrawCall call_of(const RenderState& s, const Tables& t, uint16_t tag) {
    glide::DrawCall c;
    c.screen_width = kGameW;
    c.screen_height = kGameH;
    c.state = &s;
    c.tmu = &t.tmu;
    c.palette = &t.palette;
    c.ncc = &t.ncc;
    c.tag = tag;
    return c;
}

model::Rgba sample_of(const Case& c, const Tables& t) {
    const uint32_t p = texel::decode_texel(c.state.texture.format, c.texel, t.palette, t.ncc[0]);
    return {float(p & 255) / 255.0f, float(p >> 8 & 255) / 255.0f, float(p >> 16 & 255) / 255.0f,
            float(p >> 24) / 255.0f};
}

model::PixelIn pixel_in(const Case& c, const Tables& t) {
    model::PixelIn in;
    in.iterated = {c.iterated[0] / 255.0f, c.iterated[1] / 255.0f, c.iterated[2] / 255.0f, c.iterated[3] / 255.0f};
    in.sample = sample_of(c, t);
    in.oow = c.oow;
    in.tmu_oow = c.tmu_oow;
    return in;
}

std::vector<GlideVertex> cell_quad(uint32_t cell, const std::array<float, 4>& rgba, float oow, float tmu_oow, float ooz) {
    const float x0 = float(cell % (kGameW / kCell) * kCell), y0 = float(cell / (kGameW / kCell) * kCell);
    const float x1 = x0 + kCell, y1 = y0 + kCell;
    const auto v = [&](float x, float y) {
        return GlideVertex{x, y, ooz, oow, rgba[0], rgba[1], rgba[2], rgba[3], 0.5f * tmu_oow, 0.5f * tmu_oow, tmu_oow};
    };
    return {v(x0, y0), v(x1, y0), v(x1, y1), v(x0, y0), v(x1, y1), v(x0, y1)};
}

float q8(float v) { return std::nearbyint(std::clamp(v, 0.0f, 1.0f) * 255.0f) / 255.0f; }

// The fractional part's distance from one half: a value that close to .5 rounds either way.
bool near_half(float v255) {
    const float f = v255 - std::floor(v255);
    return std::abs(f - 0.5f) < 0.02f;
}

float colour_value(Rng& r) {
    // Mostly 0..255 with fractions away from one half; now and then beyond the range, which the
    // shader saturates.
    if (r.chance(24)) return r.chance(2) ? -6.0f : 262.0f;
    static constexpr std::array<float, 5> fractions = {0.0f, 0.2f, 0.35f, 0.65f, 0.8f};
    return std::min(float(r.below(256)) + fractions[r.below(5)], 255.0f);
}

// Case `index` of the sweep of `seed`: the same state whenever it is made, alone or in its batch.
Case make_case(uint64_t seed, uint32_t index, uint32_t slot, const Tables& tables) {
    Case c;
    c.index = index;
    Rng r{seed ^ (uint64_t(index) * 0xD1B54A32D192ED03ull)};
    r.next();
    RenderState& s = c.state;
    // Every colour combine in turn, every alpha combine in another order.
    const uint32_t cc = index % kColourCombines, ac = (index * 5 + 3) % kAlphaCombines;
    s.color_combine = {kFunctions[cc % 11], kFactors[cc / 11 % 12], cc / 132 % 2, cc / 264 % 3, cc / 792 % 2};
    s.alpha_combine = {kFunctions[ac % 11], kFactors[ac / 11 % 12], ac / 132 % 3, ac / 396 % 3, ac / 1188 % 2};
    s.tex_combine = {kFunctions[r.below(11)], kFactors[r.below(12)], kFunctions[r.below(11)], kFactors[r.below(12)],
                     r.below(2), r.below(2)};
    if (!r.chance(8)) {
        const uint32_t format = kFormats[r.below(uint32_t(kFormats.size()))];
        s.texture = {1, slot * 8, 3, 8, 8, 3, format, 0};
        c.texel = texel::bytes_per_texel(format) == 2 ? r.below(65536) : r.below(256);
        s.filter_min = s.filter_mag = r.below(2);
    }
    const bool exotic = r.below(2) == 0;  // blends, masks and filters beyond the plain ones
    s.constant_color = uint32_t(r.next());
    for (auto& v : c.iterated) v = colour_value(r);
    c.tmu_oow = r.between(0.01f, 1.0f);
    // Fog at a distance from 1 to about 60000.
    s.fog_mode = r.below(3);
    s.fog_color = uint32_t(r.next()) & 0xFFFFFF;
    for (auto& f : s.fog_table) f = uint8_t(r.next());
    c.oow = 1.0f / std::exp2(r.between(0.0f, 16.0f));
    const uint32_t blend = r.below(uint32_t(kBlends.size()));
    const uint32_t alpha_mask = r.below(2);
    const bool rgb_off = r.chance(16);

    // The quad beneath: an integer colour and alpha.
    for (auto& v : c.under_colour) v = float(r.below(256));
    c.under.color_combine = {1, 0, 0, 0, 0};
    c.under.alpha_combine = {1, 0, 0, 0, 0};
    c.under.alpha_write_mask = 1;

    // Depth.
    const uint32_t d = r.below(8);
    c.depth = d < 4 ? DepthKind::Off : d < 5 ? DepthKind::ZBuffer : d < 6 ? DepthKind::WBuffer : DepthKind::Decal;
    if (c.depth == DepthKind::Off || exotic) {
        s.blend = kBlends[c.depth == DepthKind::Off ? blend : blend % 2];
        s.alpha_write_mask = uint8_t(alpha_mask);
    }
    if (c.depth == DepthKind::Off && exotic) {
        s.rgb_write_mask = rgb_off ? 0 : 1;
    } else {
        s.filter_min = s.filter_mag = 0;
    }
    const auto relation = [&](double under) {
        // Below, equal or above the depth beneath, by at least 2 %.
        const uint32_t rel = r.below(3);
        if (rel == 1) return under;
        const double k = 1.0 + r.between(0.02f, 0.6f);
        return rel == 0 ? under / k : under * k;
    };
    switch (c.depth) {
    case DepthKind::Off: break;
    case DepthKind::ZBuffer: {
        c.under_ooz = float(1000 + r.below(60000));
        c.ooz = float(std::clamp(std::round(relation(c.under_ooz)), 1.0, 65535.0));
        c.under_oow = c.oow;
        c.under.depth_mode = s.depth_mode = 1;
        c.under.depth_function = 7;
        c.under.depth_write_mask = 1;
        s.depth_function = r.below(8);
        c.depth_passes = test::glide_comparison_passes(s.depth_function, c.ooz, c.under_ooz);
        break;
    }
    case DepthKind::WBuffer: {
        const double w_under = 2 + r.below(5000), w = std::round(relation(w_under) * 4) / 4;
        c.under_oow = float(1.0 / w_under);
        c.oow = float(1.0 / w);
        c.under_ooz = c.ooz = 0.0f;
        c.under.depth_mode = s.depth_mode = 2;
        c.under.depth_function = 7;
        c.under.depth_write_mask = 1;
        s.depth_function = r.below(8);
        c.depth_passes = test::glide_comparison_passes(s.depth_function, w, w_under);
        break;
    }
    case DepthKind::Decal: {
        // The backend's own depth (depth mode 0, the world's 1/w below 0.5): an opaque surface
        // of a part id with or without bit 7, then a decal of kind 3, 4 or 5 (pulled 250, 500 or
        // 120 units nearer, never nearer than a quarter of its distance; over bit 7 not pulled).
        const uint32_t kind = 3 + r.below(3);
        const double pull = kind == 3 ? 250 : kind == 4 ? 500 : 120;
        const uint32_t part = 1 + r.below(255);
        c.under_tag = uint16_t(part);
        c.tag = uint16_t(kind << 8 | 1);
        c.under_ooz = c.ooz = 1000.0f;
        double w_under = 0, w = 0;
        for (;;) {
            switch (r.below(4)) {
            case 0:  // pulled exactly onto the surface
                w_under = std::ceil(pull / 3) + r.below(3000);
                w = w_under + pull;
                break;
            case 1:  // a quarter of its distance exactly onto the surface
                w_under = 3 + r.below(uint32_t(pull / 3) - 3);
                w = 4 * w_under;
                break;
            case 2:  // around the pulled distance
                w_under = 3 + r.below(3000);
                w = std::round(std::max(3.0, w_under + pull * r.between(-1.0f, 2.0f)));
                break;
            default:  // around the quarter
                w_under = 3 + r.below(uint32_t(pull / 3) - 3);
                w = std::round(4 * w_under * r.between(0.7f, 1.3f));
                break;
            }
            const double pulled = (part & 0x80) ? w : std::max(w - pull, w / 4);
            // Equal, or apart by 2 % (the depth bias and rounding decide nothing).
            if (pulled == w_under || std::abs(pulled - w_under) > 0.02 * w_under) {
                c.depth_passes = pulled <= w_under;
                break;
            }
        }
        c.under_oow = float(1.0 / w_under);
        c.oow = float(1.0 / w);
        break;
    }
    }

    // The chroma key at the colour it compares (the other colour as the model works it out) or
    // one away in one channel; the alpha test against a reference around the combined alpha.
    const model::PixelIn in = pixel_in(c, tables);
    RenderState probe = s;
    probe.alpha_test_function = 7;
    probe.chroma_mode = 0;
    probe.fog_mode = 0;
    probe.color_combine = {3, 8, s.color_combine.local, s.color_combine.other, 0};
    const auto cell_vertices = cell_quad(0, c.iterated, c.oow, c.tmu_oow, c.ooz);
    const auto k = plan_batch(call_of(probe, tables, c.tag), cell_vertices, kFrame).constants;
    const auto probed = model::shade(k, in);
    if (probed && r.chance(3)) {
        const float other[3] = {probed->r * 255, probed->g * 255, probed->b * 255};
        if (!near_half(other[0]) && !near_half(other[1]) && !near_half(other[2])) {
            std::array<int, 3> key{int(std::nearbyint(other[0])), int(std::nearbyint(other[1])),
                                   int(std::nearbyint(other[2]))};
            if (r.chance(2)) {
                int& ch = key[r.below(3)];
                ch = ch == 255 ? 254 : ch + 1;
            }
            s.chroma_mode = 1;
            s.chroma_value = uint32_t(key[0] << 16 | key[1] << 8 | key[2]) | (uint32_t(r.below(256)) << 24);
        }
    }
    s.alpha_test_function = r.below(8);
    if (probed) {
        const float a = probed->a * 255;
        if (near_half(a)) s.alpha_test_function = r.chance(2) ? 0 : 7;
        s.alpha_reference = uint8_t(std::clamp(int(std::nearbyint(a)) + int(r.below(3)) - 1, 0, 255));
        if (r.chance(5)) s.alpha_reference = uint8_t(r.below(256));
    }
    return c;
}

std::string describe(const Case& c, uint64_t seed) {
    const RenderState& s = c.state;
    std::ostringstream o;
    o << "seed " << std::hex << "0x" << seed << std::dec << ", case " << c.index << " (QV_GLIDE_SWEEP_CASE=" << c.index
      << " draws it alone): colour combine {" << s.color_combine.function << ", " << s.color_combine.factor << ", "
      << s.color_combine.local << ", " << s.color_combine.other << ", " << s.color_combine.invert
      << "}, alpha combine {" << s.alpha_combine.function << ", " << s.alpha_combine.factor << ", "
      << s.alpha_combine.local << ", " << s.alpha_combine.other << ", " << s.alpha_combine.invert
      << "}, texture combine {" << s.tex_combine.rgb_function << ", " << s.tex_combine.rgb_factor << ", "
      << s.tex_combine.alpha_function << ", " << s.tex_combine.alpha_factor << ", " << s.tex_combine.rgb_invert << ", "
      << s.tex_combine.alpha_invert << "}, texture " << (s.texture.valid ? "format " + std::to_string(s.texture.format) : "none")
      << " texel 0x" << std::hex << c.texel << ", constant 0x" << s.constant_color << ", chroma "
      << (s.chroma_mode ? "0x" : "off ") << s.chroma_value << ", fog colour 0x" << s.fog_color << std::dec
      << ", fog mode " << s.fog_mode << ", alpha test " << s.alpha_test_function << " against "
      << int(s.alpha_reference) << ", blend {" << s.blend.rgb_source << ", " << s.blend.rgb_destination << ", "
      << s.blend.alpha_source << ", " << s.blend.alpha_destination << "}, masks rgb " << int(s.rgb_write_mask)
      << " alpha " << int(s.alpha_write_mask) << ", iterated (" << c.iterated[0] << ", " << c.iterated[1] << ", "
      << c.iterated[2] << ", " << c.iterated[3] << "), 1/w " << c.oow << ", texture 1/w " << c.tmu_oow << ", ooz "
      << c.ooz << ", depth " << (c.depth == DepthKind::Off ? "off" : c.depth == DepthKind::ZBuffer ? "z-buffer"
                                 : c.depth == DepthKind::WBuffer ? "w-buffer" : "decal")
      << " (function " << s.depth_function << ", tag 0x" << std::hex << c.tag << " over 0x" << c.under_tag << std::dec
      << ", beneath: 1/w " << c.under_oow << ", ooz " << c.under_ooz << ", colour (" << c.under_colour[0] << ", "
      << c.under_colour[1] << ", " << c.under_colour[2] << ", " << c.under_colour[3] << "))";
    return o.str();
}

// A backend drawing at the game's resolution, off-screen.
std::unique_ptr<DisplayBackend> open_backend(std::string& error) {
    BackendOptions o = bytecode_options();
    o.vsync = false;
    auto b = create_offscreen_backend(kGameW, kGameH, std::move(o));
    if (!b) {
        error = b.error();
        return nullptr;
    }
    if (auto opened = (*b)->open_window(kGameW, kGameH); !opened) {
        error = opened.error();
        return nullptr;
    }
    return std::move(*b);
}

TEST(GlideSweep, EveryStateGivesThePixelsOfTheModel) {
    constexpr uint32_t kBatches = 4;
    const uint64_t seed = kSeed;
    std::vector<uint32_t> only;
    if (const char* one = std::getenv("QV_GLIDE_SWEEP_CASE"); one && *one)
        only.push_back(uint32_t(std::strtoul(one, nullptr, 10)));
    std::string error;
    auto backend = open_backend(error);
    ASSERT_TRUE(backend) << error;
    Tables tables = make_tables(seed);
    int failures = 0;
    uint32_t checked = 0;
    const uint32_t batches = only.empty() ? kBatches : 1;
    for (uint32_t batch = 0; batch < batches; ++batch) {
        std::vector<Case> cases;
        const uint32_t count = only.empty() ? kCellsPerBatch : 1;
        for (uint32_t slot = 0; slot < count; ++slot)
            cases.push_back(make_case(seed, only.empty() ? batch * kCellsPerBatch + slot : only[0], slot, tables));
        // The textures: one texel per cell.
        for (uint32_t slot = 0; slot < count; ++slot) {
            const Case& c = cases[slot];
            tables.tmu.image[slot * 8] = uint8_t(c.texel);
            tables.tmu.image[slot * 8 + 1] = uint8_t(c.texel >> 8);
        }
        backend->invalidate_textures(0, count * 8);

        // Depth 0 (the farthest) and black.
        RenderState clear_state;
        clear_state.depth_mode = 1;
        clear_state.depth_write_mask = 1;
        clear_state.alpha_write_mask = 1;
        backend->clear(call_of(clear_state, tables, 0), 0, 0, 0);
        for (uint32_t slot = 0; slot < count; ++slot) {
            const Case& c = cases[slot];
            backend->draw_triangles(call_of(c.under, tables, c.under_tag),
                                    cell_quad(slot, c.under_colour, c.under_oow, c.under_oow, c.under_ooz));
            backend->draw_triangles(call_of(c.state, tables, c.tag), cell_quad(slot, c.iterated, c.oow, c.tmu_oow, c.ooz));
        }
        auto got = backend->read_scene();
        ASSERT_TRUE(got) << got.error();
        ASSERT_EQ(got->pixels.size(), size_t(kGameW) * kGameH);
        if (batch == 0 && only.empty()) test::save_png("glide-sweep.png", *got, png::Alpha::Keep);
        for (uint32_t slot = 0; slot < count; ++slot) {
            const Case& c = cases[slot];
            const auto vertices = cell_quad(slot, c.iterated, c.oow, c.tmu_oow, c.ooz);
            const BatchPlan plan = plan_batch(call_of(c.state, tables, c.tag), vertices, kFrame);
            const auto shaded = model::shade(plan.constants, pixel_in(c, tables));
            const model::Rgba dst{c.under_colour[0] / 255, c.under_colour[1] / 255, c.under_colour[2] / 255,
                                  c.under_colour[3] / 255};
            // The target holds 8 bits: the shader's colour reaches the blend as 8-bit values.
            std::optional<model::Rgba> src = shaded;
            if (src) src = model::Rgba{q8(src->r), q8(src->g), q8(src->b), q8(src->a)};
            const model::Rgba want = src && c.depth_passes ? model::blend(blend_desc(plan.blend), *src, dst) : dst;
            const float w[4] = {want.r * 255, want.g * 255, want.b * 255, want.a * 255};
            const uint32_t x0 = slot % (kGameW / kCell) * kCell, y0 = slot / (kGameW / kCell) * kCell;
            for (uint32_t y = y0 + 1; y < y0 + 3; ++y)
                for (uint32_t x = x0 + 1; x < x0 + 3; ++x) {
                    const test::Rgba8 p = test::unpack(got->pixels[size_t(y) * kGameW + x]);
                    const int g[4] = {p.r, p.g, p.b, p.a};
                    bool ok = true;
                    for (int ch = 0; ch < 4; ++ch) ok = ok && std::abs(float(g[ch]) - w[ch]) <= kTolerance;
                    if (!ok && ++failures <= 12) {
                        ADD_FAILURE() << "pixel (" << g[0] << ", " << g[1] << ", " << g[2] << ", " << g[3]
                                      << ") against the model's (" << w[0] << ", " << w[1] << ", " << w[2] << ", "
                                      << w[3] << ")" << (shaded ? "" : " (discarded)")
                                      << (c.depth_passes ? "" : " (depth fails)") << "; " << describe(c, seed);
                    }
                    if (!ok) y = y0 + 3, x = x0 + 3;  // one report per cell
                }
            ++checked;
        }
    }
    EXPECT_EQ(failures, 0) << "cells that differ from the model (seed 0x" << std::hex << seed << ")";
    if (only.empty()) {
        EXPECT_EQ(checked, kBatches * kCellsPerBatch);
    }
}

// The sweep covers what it says: every combine of colour and alpha, every texture format,
// every alpha-test function passing and failing, the chroma key keying and not, both fog modes,
// every depth function passing and failing in both Glide depth modes, and decals over both
// kinds of surface drawn and hidden. Worked out from the cases alone (no GPU).
TEST(GlideSweep, TheCasesCoverEveryStateTheyName) {
    const Tables tables = make_tables(kSeed);
    std::vector<bool> colour(kColourCombines), alpha(kAlphaCombines);
    std::array<bool, 15> formats{};
    std::array<std::array<bool, 2>, 8> alpha_test{};
    std::array<bool, 2> keyed{};
    std::array<bool, 3> fog{};
    std::array<std::array<std::array<bool, 2>, 8>, 2> depth{};
    std::array<std::array<bool, 2>, 2> decal{};
    for (uint32_t i = 0; i < 4 * kCellsPerBatch; ++i) {
        const Case c = make_case(kSeed, i, i % kCellsPerBatch, tables);
        const RenderState& s = c.state;
        const auto& cc = s.color_combine;
        const auto& ac = s.alpha_combine;
        const auto fi = [](uint32_t f) { return uint32_t(std::find(kFunctions.begin(), kFunctions.end(), f) - kFunctions.begin()); };
        const auto ki = [](uint32_t f) { return uint32_t(std::find(kFactors.begin(), kFactors.end(), f) - kFactors.begin()); };
        colour[fi(cc.function) + 11 * ki(cc.factor) + 132 * cc.local + 264 * cc.other + 792 * cc.invert] = true;
        alpha[fi(ac.function) + 11 * ki(ac.factor) + 132 * ac.local + 396 * ac.other + 1188 * ac.invert] = true;
        if (s.texture.valid) formats[s.texture.format] = true;
        const auto plan = plan_batch(call_of(s, tables, c.tag), cell_quad(0, c.iterated, c.oow, c.tmu_oow, c.ooz), kFrame);
        RenderState untested = s;
        untested.alpha_test_function = 7;
        untested.chroma_mode = 0;
        const auto shaded = model::shade(plan.constants, pixel_in(c, tables));
        const auto plain = model::shade(plan_batch(call_of(untested, tables, c.tag),
                                                   cell_quad(0, c.iterated, c.oow, c.tmu_oow, c.ooz), kFrame)
                                            .constants,
                                        pixel_in(c, tables));
        if (s.chroma_mode == 0) alpha_test[s.alpha_test_function][shaded ? 1 : 0] = true;
        if (s.chroma_mode) keyed[shaded || !plain ? 0 : 1] = true;
        fog[s.fog_mode] = true;
        if (c.depth == DepthKind::ZBuffer || c.depth == DepthKind::WBuffer)
            depth[c.depth == DepthKind::WBuffer ? 1 : 0][s.depth_function][c.depth_passes ? 1 : 0] = true;
        if (c.depth == DepthKind::Decal) decal[c.under_tag & 0x80 ? 1 : 0][c.depth_passes ? 1 : 0] = true;
    }
    EXPECT_EQ(std::count(colour.begin(), colour.end(), false), 0) << "colour combines not drawn";
    EXPECT_EQ(std::count(alpha.begin(), alpha.end(), false), 0) << "alpha combines not drawn";
    for (uint32_t f : kFormats) EXPECT_TRUE(formats[f]) << "texture format " << f;
    for (uint32_t f = 1; f < 7; ++f) {
        EXPECT_TRUE(alpha_test[f][0] && alpha_test[f][1]) << "alpha-test function " << f << " passing and failing";
    }
    EXPECT_TRUE(keyed[0] && keyed[1]) << "the chroma key keying and not";
    EXPECT_TRUE(fog[1] && fog[2]);
    for (uint32_t m = 0; m < 2; ++m)
        for (uint32_t f = 1; f < 7; ++f) {
            EXPECT_TRUE(depth[m][f][0] && depth[m][f][1]) << "depth mode " << m << ", function " << f;
        }
    for (uint32_t b = 0; b < 2; ++b) {
        EXPECT_TRUE(decal[b][0] && decal[b][1]) << "decals over surfaces " << (b ? "with" : "without") << " bit 7";
    }
}

// ---- The full-target passes, drawn by themselves ----------------------------------------------

using Microsoft::WRL::ComPtr;

// A device that draws one of voodoo.hlsl's full-target passes (vs_blit and a pixel shader) into
// a target of its own and reads it back.
class PassRig {
public:
    PassRig() {
        const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
        ok = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, levels, 2, D3D11_SDK_VERSION, &dev,
                               nullptr, &ctx) == S_OK;
        if (!ok) return;
        auto vs_code = bytecode::voodoo("vs_blit", "vs_5_0");
        ok = vs_code && dev->CreateVertexShader(vs_code->data(), vs_code->size(), nullptr, &vs) == S_OK;
    }

    ComPtr<ID3D11ShaderResourceView> texture(UINT w, UINT h, DXGI_FORMAT f, const void* data, UINT pitch) {
        ComPtr<ID3D11Texture2D> t;
        ComPtr<ID3D11ShaderResourceView> v;
        if (make_texture(dev.Get(), w, h, f, D3D11_BIND_SHADER_RESOURCE, data, pitch, t) != S_OK) return nullptr;
        if (dev->CreateShaderResourceView(t.Get(), nullptr, &v) != S_OK) return nullptr;
        return v;
    }

    // Draws pixel shader `entry` over a target of w x h cleared to `clear` (0..1), with the
    // constants, the views, a clamping sampler (linear or point) and the premultiplied blend or
    // none.
    std::optional<Image> draw(const char* entry, const std::vector<float>& constants,
                              const std::vector<ID3D11ShaderResourceView*>& views, bool linear, bool premultiplied,
                              UINT w, UINT h, const std::array<float, 4>& clear) {
        auto ps_code = bytecode::voodoo(entry, "ps_5_0");
        ComPtr<ID3D11PixelShader> ps;
        if (!ps_code || dev->CreatePixelShader(ps_code->data(), ps_code->size(), nullptr, &ps) != S_OK) return std::nullopt;
        ComPtr<ID3D11Texture2D> target;
        ComPtr<ID3D11RenderTargetView> rtv;
        if (make_texture(dev.Get(), w, h, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_RENDER_TARGET, nullptr, 0, target) != S_OK)
            return std::nullopt;
        if (dev->CreateRenderTargetView(target.Get(), nullptr, &rtv) != S_OK) return std::nullopt;
        D3D11_BUFFER_DESC bd{UINT((constants.size() * 4 + 15) / 16 * 16), D3D11_USAGE_DEFAULT,
                             D3D11_BIND_CONSTANT_BUFFER, 0, 0, 0};
        std::vector<float> padded(bd.ByteWidth / 4, 0.0f);
        std::copy(constants.begin(), constants.end(), padded.begin());
        D3D11_SUBRESOURCE_DATA bdata{padded.data(), 0, 0};
        ComPtr<ID3D11Buffer> cb;
        if (dev->CreateBuffer(&bd, &bdata, &cb) != S_OK) return std::nullopt;
        D3D11_SAMPLER_DESC sd{};
        sd.Filter = linear ? D3D11_FILTER_MIN_MAG_MIP_LINEAR : D3D11_FILTER_MIN_MAG_MIP_POINT;
        sd.AddressU = sd.AddressV = sd.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
        sd.MaxAnisotropy = 1;
        sd.ComparisonFunc = D3D11_COMPARISON_NEVER;
        ComPtr<ID3D11SamplerState> sampler;
        if (dev->CreateSamplerState(&sd, &sampler) != S_OK) return std::nullopt;
        ComPtr<ID3D11BlendState> blend;
        if (premultiplied) {
            D3D11_BLEND_DESC b{};
            b.RenderTarget[0] = {TRUE, D3D11_BLEND_ONE, D3D11_BLEND_INV_SRC_ALPHA, D3D11_BLEND_OP_ADD, D3D11_BLEND_ONE,
                                 D3D11_BLEND_INV_SRC_ALPHA, D3D11_BLEND_OP_ADD, D3D11_COLOR_WRITE_ENABLE_ALL};
            if (dev->CreateBlendState(&b, &blend) != S_OK) return std::nullopt;
        }
        ctx->ClearRenderTargetView(rtv.Get(), clear.data());
        ID3D11RenderTargetView* rtvs = rtv.Get();
        ctx->OMSetRenderTargets(1, &rtvs, nullptr);
        ctx->OMSetBlendState(blend.Get(), nullptr, 0xFFFFFFFF);
        const D3D11_VIEWPORT vp{0, 0, float(w), float(h), 0, 1};
        ctx->RSSetViewports(1, &vp);
        ctx->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
        ctx->IASetInputLayout(nullptr);
        ctx->VSSetShader(vs.Get(), nullptr, 0);
        ctx->PSSetShader(ps.Get(), nullptr, 0);
        ID3D11Buffer* cbs = cb.Get();
        ctx->PSSetConstantBuffers(0, 1, &cbs);
        ctx->PSSetShaderResources(0, UINT(views.size()), views.data());
        ID3D11SamplerState* samplers = sampler.Get();
        ctx->PSSetSamplers(0, 1, &samplers);
        ctx->Draw(3, 0);
        ID3D11ShaderResourceView* none[2] = {};
        ctx->PSSetShaderResources(0, 2, none);
        return read_back(dev.Get(), ctx.Get(), target.Get());
    }

    bool ok = false;
    ComPtr<ID3D11Device> dev;
    ComPtr<ID3D11DeviceContext> ctx;
    ComPtr<ID3D11VertexShader> vs;
};

using Colour = std::array<double, 4>;  // 0..1

Colour texel_of(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t x, uint32_t y) {
    const size_t i = (size_t(y) * width + x) * 4;
    return {rgba[i] / 255.0, rgba[i + 1] / 255.0, rgba[i + 2] / 255.0, rgba[i + 3] / 255.0};
}

// A bilinear sample at (u, v) in texel units (texel centres at + 0.5), the edges clamped.
Colour bilinear(const std::vector<uint8_t>& rgba, uint32_t w, uint32_t h, double u, double v) {
    u -= 0.5, v -= 0.5;
    const double x0 = std::floor(u), y0 = std::floor(v), fx = u - x0, fy = v - y0;
    const auto at = [&](double x, double y) {
        return texel_of(rgba, w, uint32_t(std::clamp(x, 0.0, double(w - 1))), uint32_t(std::clamp(y, 0.0, double(h - 1))));
    };
    const Colour a = at(x0, y0), b = at(x0 + 1, y0), c = at(x0, y0 + 1), d = at(x0 + 1, y0 + 1);
    Colour out{};
    for (int ch = 0; ch < 4; ++ch)
        out[ch] = (a[ch] * (1 - fx) + b[ch] * fx) * (1 - fy) + (c[ch] * (1 - fx) + d[ch] * fx) * fy;
    return out;
}

// A premultiplied colour over the target's by the premultiplied blend, the colour reaching the
// blend as 8-bit values.
Colour over(const Colour& src, const std::array<float, 4>& dst) {
    Colour out{};
    const auto q = [](double v) { return std::nearbyint(std::clamp(v, 0.0, 1.0) * 255) / 255; };
    for (int ch = 0; ch < 4; ++ch) out[ch] = q(src[ch]) + dst[size_t(ch)] * (1 - q(src[3]));
    return out;
}

::testing::AssertionResult near_colour(uint32_t got, const Colour& want, int channels = 4) {
    const test::Rgba8 p = test::unpack(got);
    const int g[4] = {p.r, p.g, p.b, p.a};
    for (int ch = 0; ch < channels; ++ch)
        if (std::abs(g[ch] - want[ch] * 255) > kTolerance)
            return ::testing::AssertionFailure() << "(" << g[0] << ", " << g[1] << ", " << g[2] << ", " << g[3]
                                                 << ") against (" << want[0] * 255 << ", " << want[1] * 255 << ", "
                                                 << want[2] * 255 << ", " << want[3] * 255 << ")";
    return ::testing::AssertionSuccess();
}

std::vector<uint8_t> random_bytes(Rng& r, size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t(r.next());
    return v;
}

// ps_resolve: the scene (colour, and coverage 0, 1 or between) folded into a view of 40 x 32 at
// scales above and below one, equal and unequal in x and y, fractional. The model: the scene
// premultiplied by its coverage, averaged over each view pixel's footprint with exact area
// weights when the scene is larger in either direction, else sampled bilinearly at the view
// pixel's centre (the edges clamped); over the view's colour by what it leaves.
TEST(FullTargetPasses, TheResolveAtScalesAboveAndBelowOne) {
    PassRig rig;
    ASSERT_TRUE(rig.ok);
    constexpr uint32_t W = 40, H = 32;
    const std::array<float, 4> bg{51 / 255.0f, 153 / 255.0f, 230 / 255.0f, 1.0f};
    const std::array<std::array<double, 2>, 9> scales = {{{2, 2}, {1.5, 1.5}, {3, 3}, {1.25, 1.75}, {2.5, 1.5},
                                                           {0.5, 0.5}, {0.75, 0.625}, {0.8, 1.5}, {1.5, 0.75}}};
    Rng r{kSeed ^ 0x5E501};
    for (const auto& k : scales) {
        SCOPED_TRACE(::testing::Message() << "seed 0x" << std::hex << kSeed << std::dec << ", scale " << k[0] << " x " << k[1]);
        const uint32_t SW = uint32_t(W * k[0]), SH = uint32_t(H * k[1]);
        ASSERT_EQ(double(SW), W * k[0]);
        ASSERT_EQ(double(SH), H * k[1]);
        const auto scene = random_bytes(r, size_t(SW) * SH * 4);
        std::vector<uint8_t> coverage(size_t(SW) * SH);
        for (auto& c : coverage) c = r.chance(3) ? 0 : r.chance(2) ? 255 : uint8_t(r.next());
        const auto scene_view = rig.texture(SW, SH, DXGI_FORMAT_R8G8B8A8_UNORM, scene.data(), SW * 4);
        const auto cov_view = rig.texture(SW, SH, DXGI_FORMAT_R8_UNORM, coverage.data(), SW);
        ASSERT_TRUE(scene_view && cov_view);
        const auto got = rig.draw("ps_resolve", {float(k[0]), float(k[1]), float(SW), float(SH)},
                                  {scene_view.Get(), cov_view.Get()}, false, true, W, H, bg);
        ASSERT_TRUE(got);
        if (k[0] == 1.25) test::save_png("passes-resolve-125x175.png", *got);
        const auto covered = [&](int x, int y) {
            x = std::clamp(x, 0, int(SW) - 1), y = std::clamp(y, 0, int(SH) - 1);
            const Colour c = texel_of(scene, SW, uint32_t(x), uint32_t(y));
            const double a = coverage[size_t(y) * SW + size_t(x)] / 255.0;
            return Colour{c[0] * a, c[1] * a, c[2] * a, a};
        };
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x) {
                Colour sum{};
                if (k[0] > 1 || k[1] > 1) {
                    const double a0 = x * k[0], a1 = (x + 1) * k[0], b0 = y * k[1], b1 = (y + 1) * k[1];
                    for (int sy = int(b0); sy < int(std::ceil(b1)); ++sy)
                        for (int sx = int(a0); sx < int(std::ceil(a1)); ++sx) {
                            const double wgt = (std::min(a1, sx + 1.0) - std::max(a0, double(sx))) *
                                               (std::min(b1, sy + 1.0) - std::max(b0, double(sy)));
                            const Colour c = covered(sx, sy);
                            for (int ch = 0; ch < 4; ++ch) sum[ch] += c[ch] * wgt / (k[0] * k[1]);
                        }
                } else {
                    const double u = (x + 0.5) * k[0] - 0.5, v = (y + 0.5) * k[1] - 0.5;
                    const int x0 = int(std::floor(u)), y0 = int(std::floor(v));
                    const double fx = u - x0, fy = v - y0;
                    const Colour a = covered(x0, y0), b = covered(x0 + 1, y0), c = covered(x0, y0 + 1),
                                 d = covered(x0 + 1, y0 + 1);
                    for (int ch = 0; ch < 4; ++ch)
                        sum[ch] = (a[ch] * (1 - fx) + b[ch] * fx) * (1 - fy) + (c[ch] * (1 - fx) + d[ch] * fx) * fy;
                }
                const Colour want = over(sum, bg);
                ASSERT_TRUE(near_colour(got->pixels[size_t(y) * W + x], want)) << "at " << x << "," << y;
            }
    }
}

// ps_picture: a premultiplied picture with a transparent border of one texel, stretched over a
// target at several scales, equal and unequal in x and y. Nearest: each target pixel shows the
// texel under its centre (pixels whose centre lies on a texel edge are left out). Sharp: every
// texel a flat block; within half a target pixel of a texel edge (the part of the texel that
// the last target pixel of the block spans) the sample moves onto the edge, bilinearly, at the
// rate of the target pixels per texel. Over the target's colour by what the picture leaves.
TEST(FullTargetPasses, ThePicturePassNearestAndSharpAtSeveralScales) {
    PassRig rig;
    ASSERT_TRUE(rig.ok);
    constexpr uint32_t TW = 18, TH = 14;
    Rng r{kSeed ^ 0x91C7};
    std::vector<uint8_t> pic(size_t(TW) * TH * 4, 0);
    for (uint32_t y = 1; y + 1 < TH; ++y)
        for (uint32_t x = 1; x + 1 < TW; ++x) {
            uint8_t* p = &pic[(size_t(y) * TW + x) * 4];
            p[3] = r.chance(4) ? 255 : uint8_t(r.next());
            for (int ch = 0; ch < 3; ++ch) p[ch] = uint8_t(r.below(uint32_t(p[3]) + 1));
        }
    const auto view = rig.texture(TW, TH, DXGI_FORMAT_R8G8B8A8_UNORM, pic.data(), TW * 4);
    ASSERT_TRUE(view);
    const std::array<float, 4> bg{230 / 255.0f, 77 / 255.0f, 26 / 255.0f, 1.0f};
    struct Scale {
        uint32_t width, height;  // of the target
    };
    const Scale scales[] = {{36, 28}, {54, 42}, {45, 35}, {36, 42}, {63, 21}, {12, 10}, {30, 33}};
    for (const bool sharp : {false, true})
        for (const Scale& s : scales) {
            const double sx = double(s.width) / TW, sy = double(s.height) / TH;
            SCOPED_TRACE(::testing::Message() << (sharp ? "sharp" : "nearest") << ", " << sx << " x " << sy
                                              << " target pixels per texel");
            const auto got = rig.draw("ps_picture", {float(TW), float(TH), float(sx), float(sy), sharp ? 1.0f : 0.0f},
                                      {view.Get()}, true, true, s.width, s.height, bg);
            ASSERT_TRUE(got);
            if (sharp && s.width == 45) test::save_png("passes-picture-sharp.png", *got);
            int checked = 0;
            for (uint32_t y = 0; y < s.height; ++y)
                for (uint32_t x = 0; x < s.width; ++x) {
                    const double u = (x + 0.5) / sx, v = (y + 0.5) / sy;
                    Colour c{}, low{}, high{};
                    if (!sharp) {
                        const auto on_edge = [](double t) { return std::abs(t - std::round(t)) < 1e-3; };
                        if (on_edge(u) || on_edge(v)) continue;
                        c = texel_of(pic, TW, uint32_t(u), uint32_t(v));
                        low = high = over(c, bg);
                    } else {
                        // Within a texel at d from its centre: flat while |d| stays half a target
                        // pixel (in texels) inside the edge, then onto the edge at the scale's rate.
                        const auto place = [](double t, double scale) {
                            scale = std::max(scale, 1.0);
                            const double centre = std::floor(t) + 0.5, d = t - centre, flat = 0.5 - 0.5 / scale;
                            if (d > flat) return centre + (d - flat) * scale;
                            if (d < -flat) return centre + (d + flat) * scale;
                            return centre;
                        };
                        // The sampler's weights have 8 bits: the sample's place within 1/256 texel.
                        low = high = over(bilinear(pic, TW, TH, place(u, sx), place(v, sy)), bg);
                        for (const double du : {-1.0 / 256, 0.0, 1.0 / 256})
                            for (const double dv : {-1.0 / 256, 0.0, 1.0 / 256}) {
                                const Colour o = over(bilinear(pic, TW, TH, place(u, sx) + du, place(v, sy) + dv), bg);
                                for (int ch = 0; ch < 4; ++ch) {
                                    low[ch] = std::min(low[ch], o[ch]);
                                    high[ch] = std::max(high[ch], o[ch]);
                                }
                            }
                    }
                    ++checked;
                    const test::Rgba8 p = test::unpack(got->pixels[size_t(y) * s.width + x]);
                    const int g[4] = {p.r, p.g, p.b, p.a};
                    for (int ch = 0; ch < 4; ++ch)
                        ASSERT_TRUE(g[ch] >= low[ch] * 255 - kTolerance && g[ch] <= high[ch] * 255 + kTolerance)
                            << "channel " << ch << " at " << x << "," << y << ": " << g[ch] << " against "
                            << low[ch] * 255 << " to " << high[ch] * 255;
                }
            EXPECT_GT(checked, int(s.width * s.height) / 2);
        }
}

// ps_blit, the plain present: each channel of the picture through the Glide gamma (c^(1/gamma))
// at several gammas, point-sampled at one and two target pixels per picture pixel; and the
// frame-buffer mode, where a pixel of alpha below one half is not drawn (the target keeps its
// colour) and the others are drawn opaque, without gamma.
TEST(FullTargetPasses, ThePresentsGammaAndFrameBufferMode) {
    PassRig rig;
    ASSERT_TRUE(rig.ok);
    constexpr uint32_t W = 32, H = 24;
    Rng r{kSeed ^ 0xB117};
    auto pic = random_bytes(r, size_t(W) * H * 4);
    // Alphas around one half for the frame-buffer mode.
    static constexpr std::array<uint8_t, 8> alphas = {0, 1, 64, 126, 127, 128, 129, 255};
    for (size_t i = 0; i < size_t(W) * H; ++i) pic[i * 4 + 3] = alphas[r.below(8)];
    const auto view = rig.texture(W, H, DXGI_FORMAT_R8G8B8A8_UNORM, pic.data(), W * 4);
    ASSERT_TRUE(view);
    const std::array<float, 4> bg{64 / 255.0f, 128 / 255.0f, 191 / 255.0f, 1.0f};
    for (const uint32_t zoom : {1u, 2u})
        for (const float gamma : {1.0f, 0.55f, 1.3f, 1.7f, 2.2f, 2.8f}) {
            for (const bool lfb : {false, true}) {
                if (lfb && gamma != 1.7f) continue;
                SCOPED_TRACE(::testing::Message() << "gamma " << gamma << ", zoom " << zoom << (lfb ? ", frame-buffer mode" : ""));
                const auto got = rig.draw("ps_blit", {1.0f / gamma, lfb ? 1.0f : 0.0f}, {view.Get()}, false, false,
                                          W * zoom, H * zoom, bg);
                ASSERT_TRUE(got);
                for (uint32_t y = 0; y < H * zoom; ++y)
                    for (uint32_t x = 0; x < W * zoom; ++x) {
                        const Colour c = texel_of(pic, W, x / zoom, y / zoom);
                        Colour want{};
                        if (lfb) {
                            want = c[3] < 0.5 ? Colour{bg[0], bg[1], bg[2], bg[3]} : Colour{c[0], c[1], c[2], 1.0};
                        } else {
                            for (int ch = 0; ch < 3; ++ch) want[ch] = std::pow(c[ch], 1.0 / gamma);
                            want[3] = 1.0;
                        }
                        ASSERT_TRUE(near_colour(got->pixels[size_t(y) * W * zoom + x], want))
                            << "at " << x << "," << y;
                    }
            }
        }
}

}  // namespace
}  // namespace qv::d3d::sweep
