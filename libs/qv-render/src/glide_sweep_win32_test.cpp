// Differential tests of voodoo.hlsl under Wine (windows-x64, the offline bytecode): a seeded sweep
// of Glide states drawn by the Direct3D 11 backend, every checked pixel held against the C++ pixel
// model (pixel_model.hpp).
//
// The sweep draws one small quad per state, over a quad of its own that lays down the colour,
// alpha, depth and stencil the state is tested against; the states of a pass share one read-back.
// The colour and alpha combine run through every function, factor, local and other source and
// invert bit; everything else (the texture combine, a texture of 8 texels on its longer side in
// every format and aspect, wrapped or clamped, mapped with perspective, the alpha test with a
// reference around the alpha, the chroma key at or beside the colour it compares, fog, the output
// blend, the Glide depth functions and the backend's decal passes) is drawn from a fixed-seed
// generator, each aspect of a case from its own stream. Every other case is drawn in plain view
// (nothing discarded or hidden), so that each combine shows in the pixels: there the colour and
// alpha combines run through every combine in turns of their own, the texture combine through
// every combine in the cases whose colour (or alpha) combine reads the texture unit's colour (or,
// in every other such case, its alpha), and the rest of a case is the best of a few draws, the
// one in whose pixels most of what its combines read shows.
//
// A quarter of the cases each is drawn at the game's resolution, with the widescreen extension,
// with precise geometry (opaque world polygons grown: their quads cover no pixel centre until they
// grow) and render-scaled (the world through the coverage pass). A failing pixel prints the seed,
// the case and its state; setting QV_GLIDE_SWEEP_CASE to the case's number draws that case alone.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "display.hpp"
#include "pipeline.hpp"
#include "pixel_model.hpp"
#include "picture_test_support.hpp"
#include "shader_code_win32_test.hpp"
#include "testing.hpp"

namespace qv::d3d::sweep {
namespace {

using glide::GlideVertex;
using glide::RenderState;
using testing::SplitMix64;

// The sweep's seed: fixed, so that every run draws the same states.
constexpr uint64_t kSeed = 0x61D3'5EED'0000'2026ull;
// Colours are compared within 1.5 of 255.
constexpr float kTolerance = 1.5f;

// The aspects of a case, each drawn from its own stream of the seed.
enum Aspect : uint64_t {
    kTables = 1, kTexture, kTexels, kColour, kGeometry, kFog, kDepth, kBlend, kKey, kAlphaTest, kCombineOrder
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
// Every texture rgb and alpha combine (function, factor, invert 2).
constexpr uint32_t kTextureCombines = 11 * 12 * 2;

// The game's screen and the sweep's cells on it.
constexpr uint32_t kGameW = 160, kGameH = 120, kCell = 4;
// The textures: one level of LOD 5 (8 texels on the longer side), one per cell, kTextureBytes apart.
constexpr uint32_t kTextureLod = 5, kTextureBytes = 128;

// How a quarter of the sweep is drawn.
struct Variant {
    const char* name;
    uint32_t picture_width, picture_height;  // wider than the game's 4:3: the widescreen extension
    uint32_t render_scale;
    bool precise_geometry;
    bool world;      // the cases without Glide depth drawn as the game's world (the 3D layer, 1/w below 0.5)
    uint32_t pitch;  // game pixels from one cell to the next (room for the grown polygons)
};
constexpr std::array<Variant, 4> kVariants = {{{"AtTheGamesResolution", 160, 120, 100, false, false, 4},
                                               {"WithTheWidescreenExtension", 240, 120, 100, false, false, 4},
                                               {"WithPreciseGeometry", 160, 120, 100, true, true, 8},
                                               {"RenderScaled", 160, 120, 200, false, true, 4}}};
constexpr uint32_t kCasesPerVariant = 2400, kCases = kCasesPerVariant * uint32_t(kVariants.size());

const Variant& variant_of(uint32_t index) { return kVariants[index / kCasesPerVariant % kVariants.size()]; }
uint32_t cells_per_pass(const Variant& v) { return (kGameW / v.pitch) * (kGameH / v.pitch); }
uint32_t slot_of(uint32_t index) { return index % kCasesPerVariant % cells_per_pass(variant_of(index)); }
// The top left corner of a cell's quad, in game pixels.
std::array<float, 2> cell_origin(const Variant& v, uint32_t slot) {
    const uint32_t across = kGameW / v.pitch, margin = (v.pitch - kCell) / 2;
    return {float(slot % across * v.pitch + margin), float(slot / across * v.pitch + margin)};
}
// The points of a cell that are checked, from its origin in game pixels: the centres of the
// target pixels in the cell's middle 2 x 2 game pixels, away from the quad's edges.
std::vector<std::array<float, 2>> checked_points(const Variant& v) {
    const float k = float(v.render_scale) / 100.0f;
    const uint32_t n = uint32_t(2 * k);
    std::vector<std::array<float, 2>> points;
    for (uint32_t y = 0; y < n; ++y)
        for (uint32_t x = 0; x < n; ++x) points.push_back({1.0f + (float(x) + 0.5f) / k, 1.0f + (float(y) + 0.5f) / k});
    return points;
}

// An attribute that is linear in screen space across a cell, from its origin in game pixels.
struct Plane {
    float at = 0, dx = 0, dy = 0;
    float operator()(float x, float y) const { return at + dx * x + dy * y; }
};

enum class DepthKind : uint8_t { Off, ZBuffer, WBuffer, Decal };

// One cell of the sweep: the state under test and the quad beneath it.
struct Case {
    uint32_t index = 0;
    bool plain = false;  // drawn in plain view: nothing discarded, the depth test passed, opaque
    RenderState state;
    std::array<float, 4> iterated{};  // 0..255 (a little beyond now and then)
    Plane oow{1}, tmu_oow{1}, sow, tow;
    float ooz = -2;
    uint16_t tag = 0;
    std::array<uint8_t, kTextureBytes> texels{};  // the texture's level, row by row
    DepthKind depth = DepthKind::Off;
    RenderState under;
    std::array<float, 4> under_colour{};  // integers 0..255
    float under_oow = 1, under_ooz = -2;
    uint16_t under_tag = 0;
    bool depth_passes = true;  // Glide's comparison (or the decal's) of the two depths
};

// The palette and NCC tables the sweep draws with, and the texture memory of one pass.
struct Tables {
    texel::Tmu tmu;
    texel::Palette palette{};
    std::array<texel::NccTable, 2> ncc{};
};

Tables make_tables(uint64_t seed) {
    Tables t;
    SplitMix64 r = SplitMix64::stream(seed, kTables);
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

// Whether the backend grows a batch: precise geometry, an opaque batch of the world drawn
// without Glide depth, not a decal, of a part id below 128, not reversed.
bool grows(const Variant& v, const RenderState& s, uint16_t tag, float oow, float ooz) {
    const uint32_t kind = tag >> 8, part = tag & 0xFF;
    return v.precise_geometry && s.depth_mode == 0 && ooz >= 0 && oow > 0 && oow < 0.5f && kind < 3 &&
           part < 128 && s.blend.rgb_source == 4 && s.blend.rgb_destination == 0;
}

// A cell's quad at `origin`: 4 x 4 game pixels, or, when it grows, a square of 0.8 pixels that
// covers no pixel centre (only growing makes it reach the checked points). The attributes are
// taken from their planes at the corners.
std::vector<GlideVertex> cell_quad(std::array<float, 2> origin, bool grown, const std::array<float, 4>& rgba,
                                   const Plane& oow, const Plane& tmu_oow, const Plane& sow, const Plane& tow,
                                   float ooz) {
    const float lo = grown ? 1.6f : 0.0f, hi = grown ? 2.4f : float(kCell);
    const auto v = [&](float x, float y) {
        return GlideVertex{origin[0] + x, origin[1] + y, ooz,         oow(x, y),     rgba[0],        rgba[1],
                           rgba[2],       rgba[3],       sow(x, y), tow(x, y), tmu_oow(x, y)};
    };
    return {v(lo, lo), v(hi, lo), v(hi, hi), v(lo, lo), v(hi, hi), v(lo, hi)};
}

std::vector<GlideVertex> state_quad(const Case& c, std::array<float, 2> origin) {
    const Variant& v = variant_of(c.index);
    return cell_quad(origin, grows(v, c.state, c.tag, c.oow(0, 0), c.ooz), c.iterated, c.oow, c.tmu_oow, c.sow,
                     c.tow, c.ooz);
}

std::vector<GlideVertex> under_quad(const Case& c, std::array<float, 2> origin) {
    const Variant& v = variant_of(c.index);
    const Plane flat{c.under_oow};
    return cell_quad(origin, grows(v, c.under, c.under_tag, c.under_oow, c.under_ooz), c.under_colour, flat, flat,
                     Plane{}, Plane{}, c.under_ooz);
}

// The texture's size and its s and t ranges (256 on the longer side).
texel::Size texture_size(const RenderState& s) { return texel::lod_size(kTextureLod, s.texture.aspect); }
std::array<float, 2> ranges_of(texel::Size size) {
    const float longer = float(std::max(size.width, size.height));
    return {256.0f * float(size.width) / longer, 256.0f * float(size.height) / longer};
}

// The texel a pixel shows at a point of its cell: s/w and t/w over the texture unit's 1/w, over
// the ranges, point-sampled, wrapped or clamped; `near_edge` when the point lies within 0.02
// texel of a texel's edge, where the rasteriser's rounding decides.
struct Sample {
    model::Rgba colour;
    std::array<float, 2> coord{};  // in texels
    bool near_edge = false;
};
Sample sample_at(const Case& c, const Tables& t, std::array<float, 2> p) {
    Sample out;
    const RenderState& s = c.state;
    if (!s.texture.valid) return out;
    const texel::Size size = texture_size(s);
    const auto range = ranges_of(size);
    const float q = c.tmu_oow(p[0], p[1]);
    out.coord = {c.sow(p[0], p[1]) / q / range[0] * float(size.width), c.tow(p[0], p[1]) / q / range[1] * float(size.height)};
    std::array<int, 2> at{};
    const std::array<int, 2> n{int(size.width), int(size.height)};
    const std::array<uint32_t, 2> clamp{s.clamp_s, s.clamp_t};
    for (int i = 0; i < 2; ++i) {
        const float f = out.coord[i] - std::floor(out.coord[i]);
        out.near_edge = out.near_edge || f < 0.02f || f > 0.98f;
        const int whole = int(std::floor(out.coord[i]));
        at[i] = clamp[i] == 1 ? std::clamp(whole, 0, n[i] - 1) : ((whole % n[i]) + n[i]) % n[i];
    }
    const uint32_t bytes = texel::bytes_per_texel(s.texture.format);
    const size_t i = (size_t(at[1]) * size.width + size_t(at[0])) * bytes;
    const uint32_t value = bytes == 2 ? uint32_t(c.texels[i] | c.texels[i + 1] << 8) : c.texels[i];
    const uint32_t w = texel::decode_texel(s.texture.format, value, t.palette, t.ncc[0]);
    out.colour = {float(w & 255) / 255.0f, float(w >> 8 & 255) / 255.0f, float(w >> 16 & 255) / 255.0f,
                  float(w >> 24) / 255.0f};
    return out;
}

model::PixelIn pixel_in(const Case& c, const Sample& sample, std::array<float, 2> p) {
    model::PixelIn in;
    in.iterated = {c.iterated[0] / 255.0f, c.iterated[1] / 255.0f, c.iterated[2] / 255.0f, c.iterated[3] / 255.0f};
    in.sample = sample.colour;
    in.oow = c.oow(p[0], p[1]);
    in.tmu_oow = c.tmu_oow(p[0], p[1]);
    return in;
}

// What the model makes of a state: its constants and its blend.
struct Shading {
    StateConstants constants;
    BlendDesc blend;
};
Shading shading_of(const Case& c, const RenderState& s, const Tables& t) {
    const auto plan = plan_batch(call_of(s, t, c.tag), state_quad(c, {0, 0}),
                                 FrameSetup{kGameW, kGameH, 0.0f, kGameW, kGameH, true, false, 2});
    return {plan.constants, blend_desc(plan.blend)};
}

float q8(float v) { return std::nearbyint(std::clamp(v, 0.0f, 1.0f) * 255.0f) / 255.0f; }

model::Rgba beneath(const Case& c) {
    return {c.under_colour[0] / 255, c.under_colour[1] / 255, c.under_colour[2] / 255, c.under_colour[3] / 255};
}

// The pixel drawn from what the pixel shader gives: the shaded colour, as the 8 bits the blend
// receives, blended over the quad beneath when the depth test passes; else the quad beneath.
model::Rgba drawn(const Case& c, const BlendDesc& blend, const std::optional<model::Rgba>& shaded) {
    if (!shaded || !c.depth_passes) return beneath(c);
    return model::blend(blend, {q8(shaded->r), q8(shaded->g), q8(shaded->b), q8(shaded->a)}, beneath(c));
}

// The pixel the model gives at a point.
struct Look {
    model::Rgba want;
    bool shaded = false;  // neither keyed nor failed by the alpha test
};
Look look(const Case& c, const Shading& sh, const model::PixelIn& in) {
    const auto shaded = model::shade(sh.constants, in);
    return {drawn(c, sh.blend, shaded), shaded.has_value()};
}

// The fractional part's distance from one half: a value that close to .5 rounds either way.
bool near_half(float v255) {
    const float f = v255 - std::floor(v255);
    return std::abs(f - 0.5f) < 0.02f;
}

// The colour the chroma key compares and the combined alpha, at a pixel: the state without the
// key, the alpha test and fog, its colour combine passing the other colour through.
std::optional<model::Rgba> probe(const Case& c, const Tables& t, const model::PixelIn& in) {
    RenderState s = c.state;
    s.alpha_test_function = 7;
    s.chroma_mode = 0;
    s.fog_mode = 0;
    s.color_combine = {3, 8, s.color_combine.local, s.color_combine.other, 0};
    return model::shade(shading_of(c, s, t).constants, in);
}

// Whether a comparison at the pixel lies within rounding of its threshold (the key's colour or
// the alpha test's reference), or the texel's edge: the GPU may take either side.
bool unsure(const Case& c, const Tables& t, const Sample& sample, const model::PixelIn& in) {
    const RenderState& s = c.state;
    if (s.texture.valid && sample.near_edge) return true;
    const auto p = probe(c, t, in);
    if (!p) return false;
    if (s.chroma_mode && (near_half(p->r * 255) || near_half(p->g * 255) || near_half(p->b * 255))) return true;
    return s.alpha_test_function % 8 != 0 && s.alpha_test_function % 8 != 7 && near_half(p->a * 255);
}

float colour_value(SplitMix64& r) {
    // Mostly 0..255 with fractions away from one half; now and then beyond the range, which the
    // shader saturates.
    if (r.chance(1.0 / 24)) return r.chance(0.5) ? -6.0f : 262.0f;
    static constexpr std::array<float, 5> fractions = {0.0f, 0.2f, 0.35f, 0.65f, 0.8f};
    return std::min(float(r.below(256)) + fractions[r.below(5)], 255.0f);
}

// Whether two pixels differ by more than the comparison's tolerance, in rgb or also in alpha.
bool differs(const model::Rgba& a, const model::Rgba& b, bool alpha) {
    const float d = 2 * kTolerance / 255;
    return std::abs(a.r - b.r) > d || std::abs(a.g - b.g) > d || std::abs(a.b - b.b) > d ||
           (alpha && std::abs(a.a - b.a) > d);
}

// ---- What the cases show --------------------------------------------------------------------

// The parts of a combine that its result depends on, as bits: its function and factor, its
// local and other values, the local and other alpha, the texture unit's alpha and colour (for
// the texture unit: its sample's colour as local, its alpha as local alpha).
enum Reads : uint32_t {
    kFunction = 1, kFactor = 2, kLocal = 4, kOther = 8, kLocalAlpha = 16, kOtherAlpha = 32, kTextureAlpha = 64,
    kTextureColour = 128, kInvert = 256,
};
constexpr uint32_t kLastRead = kInvert;

// Glide's combine formula, before saturation, on the values of one channel: written from Glide's
// rules apart from the pixel model, it decides only which parts a combine reads, so that what the
// model computes cannot spare a part from showing.
struct Operands {
    double local = 0, other = 0, local_alpha = 0, other_alpha = 0, texture_alpha = 0, texture_colour = 0;
};
double glide_combine(uint32_t function, uint32_t factor, const Operands& v) {
    double f = 1;
    switch (factor) {
    case 0: f = 0; break;
    case 1: f = v.local; break;
    case 2: f = v.other_alpha; break;
    case 3: f = v.local_alpha; break;
    case 4: f = v.texture_alpha; break;
    case 5: f = v.texture_colour; break;
    case 9: f = 1 - v.local; break;
    case 10: f = 1 - v.other_alpha; break;
    case 11: f = 1 - v.local_alpha; break;
    case 12: f = 1 - v.texture_alpha; break;
    case 13: f = 1 - v.texture_colour; break;
    default: break;
    }
    switch (function) {
    case 0: return 0;
    case 1: return v.local;
    case 2: return v.local_alpha;
    case 3: return f * v.other;
    case 4: return f * v.other + v.local;
    case 5: return f * v.other + v.local_alpha;
    case 6: return f * (v.other - v.local);
    case 7: return f * (v.other - v.local) + v.local;
    case 8: return f * (v.other - v.local) + v.local_alpha;
    case 9: return -f * v.local + v.local;
    case 0x10: return -f * v.local + v.local_alpha;
    default: return v.local;
    }
}

// Generic values of the sources in one channel: three sets (small, middling, large values),
// each source at a value of its own, and a changed value moved a little one way or the other.
enum Source : uint32_t {
    kZero, kIterated, kConstant, kTexel, kIteratedAlpha, kConstantAlpha, kTexelAlpha, kSample, kSampleAlpha
};
struct Generic {
    uint32_t set = 0;
    double move = 0;
    double operator()(Source source, bool changed) const {
        static constexpr std::array<std::array<double, 9>, 3> values = {{
            {0, 0.13, 0.21, 0.17, 0.11, 0.19, 0.15, 0.23, 0.09},
            {0, 0.43, 0.51, 0.47, 0.41, 0.57, 0.45, 0.53, 0.39},
            {0, 0.83, 0.71, 0.77, 0.87, 0.73, 0.79, 0.69, 0.81},
        }};
        const double v = values[set][source];
        return changed ? std::clamp(v + move, 0.0, 1.0) : v;
    }
};

// Which parts a combine's result depends on: a part counts when, on some generic values of its
// sources, another function, another factor or another value of the part gives another result,
// saturated. Values of one source are one value (other - local is then 0 until one of them
// changes), a zero source is 0, and the texture unit's other values are 0 for good.
// `operands(changed, generic)` gives the unit's operands with the parts in `changed` moved.
template <typename OperandsOf>
uint32_t combine_reads(uint32_t function, uint32_t factor, uint32_t parts, OperandsOf operands) {
    const auto result = [](uint32_t fn, uint32_t k, const Operands& o) {
        return std::clamp(glide_combine(fn, k, o), 0.0, 1.0);
    };
    uint32_t r = kInvert;  // 1 - r for r: another result unless it is one half
    for (uint32_t set = 0; set < 3; ++set)
        for (double move : {0.05, -0.05}) {
            const Generic g{set, move};
            const double base = result(function, factor, operands(0u, g));
            const auto differs_from_base = [&](double v) { return std::abs(v - base) > 1e-9; };
            for (uint32_t f : kFunctions)
                if (differs_from_base(result(f, factor, operands(0u, g)))) r |= kFunction;
            for (uint32_t f : kFactors)
                if (differs_from_base(result(function, f, operands(0u, g)))) r |= kFactor;
            for (uint32_t part = kLocal; part <= kLastRead; part <<= 1)
                if ((parts & part) && differs_from_base(result(function, factor, operands(part, g)))) r |= part;
        }
    return r;
}

// The colour unit: local iterated or constant; other iterated, the texture unit's colour or
// constant; its alpha values come from the alpha unit's sources, whichever they are. The parts
// it reads besides its function, factor and invert bit: local, other, local and other alpha, the
// texture unit's alpha and colour.
uint32_t colour_reads(const glide::CombineFields& cc) {
    const Source local = cc.local == 1 ? kConstant : kIterated;
    const Source other = cc.other == 1 ? kTexel : cc.other == 2 ? kConstant : kIterated;
    const uint32_t parts = kLocal | kOther | kLocalAlpha | kOtherAlpha | kTextureAlpha | kTextureColour;
    return combine_reads(cc.function, cc.factor, parts, [&](uint32_t changed, const Generic& generic) {
        Operands o;
        o.texture_alpha = generic(kTexelAlpha, changed & kTextureAlpha);
        o.texture_colour = generic(kTexel, changed & kTextureColour);
        o.local = generic(local, changed & kLocal);
        o.other = other == kTexel && !(changed & kOther) ? o.texture_colour : generic(other, changed & kOther);
        o.local_alpha = generic(kIteratedAlpha, changed & kLocalAlpha);
        o.other_alpha = generic(kConstantAlpha, changed & kOtherAlpha);
        return o;
    });
}
// The alpha unit: local the iterated alpha, the constant alpha or zero; other the iterated
// alpha, the texture unit's alpha or the constant alpha. Its local and other values are its
// local and other alpha, its texture colour the texture's alpha; it reads local, other and the
// texture unit's alpha.
uint32_t alpha_reads(const glide::CombineFields& ac) {
    const Source local = ac.local == 1 ? kConstantAlpha : ac.local == 2 ? kZero : kIteratedAlpha;
    const Source other = ac.other == 1 ? kTexelAlpha : ac.other == 2 ? kConstantAlpha : kIteratedAlpha;
    const auto operands = [&](uint32_t changed, const Generic& generic) {
        Operands o;
        o.texture_alpha = o.texture_colour = generic(kTexelAlpha, changed & kTextureAlpha);
        o.local = o.local_alpha = generic(local, changed & kLocal);
        o.other = o.other_alpha =
            other == kTexelAlpha && !(changed & kOther) ? o.texture_alpha : generic(other, changed & kOther);
        return o;
    };
    return combine_reads(ac.function, ac.factor, kLocal | kOther | kTextureAlpha, operands);
}
// The texture unit: local its sample (the colour, in the alpha half the alpha), other 0 for good;
// it reads the sample's colour (local) and alpha (local alpha).
uint32_t texture_reads(uint32_t function, uint32_t factor, bool rgb) {
    return combine_reads(function, factor, kLocal | kLocalAlpha, [&](uint32_t changed, const Generic& generic) {
        Operands o;
        const double colour = generic(kSample, changed & kLocal), alpha = generic(kSampleAlpha, changed & kLocalAlpha);
        o.local = o.texture_colour = rgb ? colour : alpha;
        o.local_alpha = o.texture_alpha = alpha;
        return o;
    });
}

// The parts of a case's state that the count changes one at a time.
enum Part : uint32_t {
    kColourFunction, kColourFactor, kColourLocal, kColourOther, kColourInvert,
    kAlphaFunction, kAlphaFactor, kAlphaLocal, kAlphaOther, kAlphaInvert,
    kTextureRgbFunction, kTextureRgbFactor, kTextureRgbInvert,
    kTextureAlphaFunction, kTextureAlphaFactor, kTextureAlphaInvert,
    kRgbSource, kRgbDestination, kAlphaSource, kAlphaDestination,
    kParts,
};
// Glide's output blend factors that differ (8 to 14 are one and zero as 4 and 0).
constexpr std::array<uint32_t, 9> kBlendFactors = {0, 1, 2, 3, 4, 5, 6, 7, 15};

uint32_t& field(RenderState& s, Part part) {
    switch (part) {
    case kColourFunction: return s.color_combine.function;
    case kColourFactor: return s.color_combine.factor;
    case kColourLocal: return s.color_combine.local;
    case kColourOther: return s.color_combine.other;
    case kColourInvert: return s.color_combine.invert;
    case kAlphaFunction: return s.alpha_combine.function;
    case kAlphaFactor: return s.alpha_combine.factor;
    case kAlphaLocal: return s.alpha_combine.local;
    case kAlphaOther: return s.alpha_combine.other;
    case kAlphaInvert: return s.alpha_combine.invert;
    case kTextureRgbFunction: return s.tex_combine.rgb_function;
    case kTextureRgbFactor: return s.tex_combine.rgb_factor;
    case kTextureRgbInvert: return s.tex_combine.rgb_invert;
    case kTextureAlphaFunction: return s.tex_combine.alpha_function;
    case kTextureAlphaFactor: return s.tex_combine.alpha_factor;
    case kTextureAlphaInvert: return s.tex_combine.alpha_invert;
    case kRgbSource: return s.blend.rgb_source;
    case kRgbDestination: return s.blend.rgb_destination;
    case kAlphaSource: return s.blend.alpha_source;
    default: return s.blend.alpha_destination;
    }
}
std::vector<uint32_t> values_of(Part part) {
    switch (part) {
    case kColourFunction: case kAlphaFunction: case kTextureRgbFunction: case kTextureAlphaFunction:
        return {kFunctions.begin(), kFunctions.end()};
    case kColourFactor: case kAlphaFactor: case kTextureRgbFactor: case kTextureAlphaFactor:
        return {kFactors.begin(), kFactors.end()};
    case kColourLocal: case kColourInvert: case kAlphaInvert: case kTextureRgbInvert: case kTextureAlphaInvert:
        return {0, 1};
    case kColourOther: case kAlphaLocal: case kAlphaOther: return {0, 1, 2};
    default: return {kBlendFactors.begin(), kBlendFactors.end()};
    }
}

// A case and the states beside its own that differ from it in one part, shaded on first use.
// `colour` states have the alpha test off: only their colour is taken.
class Beside {
public:
    Beside(const Case& c, const Tables& t) : c_(c), t_(t) {}
    const std::vector<Shading>& operator()(Part part, bool colour) {
        auto& slot = shadings_[part * 2 + (colour ? 1 : 0)];
        if (!slot) {
            slot.emplace();
            for (uint32_t v : values_of(part)) {
                RenderState o = c_.state;
                if (field(o, part) == v) continue;
                field(o, part) = v;
                if (colour) o.alpha_test_function = 7;
                slot->push_back(shading_of(c_, o, t_));
            }
        }
        return *slot;
    }

private:
    const Case& c_;
    const Tables& t_;
    std::array<std::optional<std::vector<Shading>>, kParts * 2> shadings_;
};

// One checked pixel of a case where the state is drawn, and whether one part of the state shows
// in it: whether a state beside the case's own, differing in that part, would draw another pixel
// there. Each combine is held apart from the others: the colour unit's part shows through the
// colour it computes (the alpha stays the case's), the alpha unit's through its alpha (the colour
// stays), a texture combine's through its half of the texel.
struct Checked {
    const Case& c;
    const Shading& sh;
    Beside& beside;
    model::PixelIn in;
    model::Rgba texel, shaded, pixel;

    bool differs_from_pixel(const BlendDesc& blend, const std::optional<model::Rgba>& s) const {
        return differs(drawn(c, blend, s), pixel, true);
    }
    bool colour_shows(Part part) const {
        for (const Shading& o : beside(part, true)) {
            const auto s = model::shade(o.constants, in);
            if (s && differs_from_pixel(sh.blend, model::Rgba{s->r, s->g, s->b, shaded.a})) return true;
        }
        return false;
    }
    bool alpha_shows(Part part) const {
        for (const Shading& o : beside(part, false)) {
            const auto s = model::shade(o.constants, in);
            if (differs_from_pixel(sh.blend, s ? std::optional(model::Rgba{shaded.r, shaded.g, shaded.b, s->a})
                                                : std::nullopt))
                return true;
        }
        return false;
    }
    bool texel_shows(bool rgb, const model::Rgba& t) const {
        const model::Rgba mixed = rgb ? model::Rgba{t.r, t.g, t.b, texel.a} : model::Rgba{texel.r, texel.g, texel.b, t.a};
        return differs_from_pixel(sh.blend, model::shade(sh.constants, in, mixed));
    }
    bool texture_shows(bool rgb, Part part) const {
        for (const Shading& o : beside(part, false))
            if (texel_shows(rgb, model::texture_unit(o.constants, in.sample))) return true;
        return false;
    }
    // The sample with its colour (or its alpha) moved halfway to 0 or to 1.
    bool sample_shows(bool rgb, bool sample_rgb) const {
        for (float to : {0.0f, 1.0f}) {
            model::Rgba t = in.sample;
            const auto move = [&](float& v) { v = (v + to) / 2; };
            if (sample_rgb) move(t.r), move(t.g), move(t.b);
            else move(t.a);
            if (texel_shows(rgb, model::texture_unit(sh.constants, t))) return true;
        }
        return false;
    }
    bool blend_shows(Part part) const {
        for (const Shading& o : beside(part, false))
            if (differs_from_pixel(o.blend, shaded)) return true;
        return false;
    }

    // Whether a part that a unit reads shows.
    bool colour_part_shows(uint32_t part) const {
        switch (part) {
        case kFunction: return colour_shows(kColourFunction);
        case kFactor: return colour_shows(kColourFactor);
        case kLocal: return colour_shows(kColourLocal);
        case kOther: return colour_shows(kColourOther);
        case kLocalAlpha: return colour_shows(kAlphaLocal);
        case kOtherAlpha: return colour_shows(kAlphaOther);
        case kTextureAlpha: return colour_shows(kTextureAlphaInvert) || colour_shows(kTextureAlphaFunction);
        case kTextureColour: return colour_shows(kTextureRgbInvert) || colour_shows(kTextureRgbFunction);
        default: return colour_shows(kColourInvert);
        }
    }
    bool alpha_part_shows(uint32_t part) const {
        switch (part) {
        case kFunction: return alpha_shows(kAlphaFunction);
        case kFactor: return alpha_shows(kAlphaFactor);
        case kLocal: return alpha_shows(kAlphaLocal);
        case kOther: return alpha_shows(kAlphaOther);
        case kTextureAlpha: return alpha_shows(kTextureAlphaInvert) || alpha_shows(kTextureAlphaFunction);
        default: return alpha_shows(kAlphaInvert);
        }
    }
    bool texture_rgb_part_shows(uint32_t part) const {
        switch (part) {
        case kFunction: return texture_shows(true, kTextureRgbFunction);
        case kFactor: return texture_shows(true, kTextureRgbFactor);
        case kLocal: return sample_shows(true, true);
        case kLocalAlpha: return sample_shows(true, false);
        default: return texture_shows(true, kTextureRgbInvert);
        }
    }
    bool texture_alpha_part_shows(uint32_t part) const {
        switch (part) {
        case kFunction: return texture_shows(false, kTextureAlphaFunction);
        case kFactor: return texture_shows(false, kTextureAlphaFactor);
        case kLocalAlpha: return sample_shows(false, false);
        default: return texture_shows(false, kTextureAlphaInvert);
        }
    }
    bool blend_shows() const {
        return blend_shows(kRgbSource) && blend_shows(kRgbDestination) && blend_shows(kAlphaSource) &&
               blend_shows(kAlphaDestination);
    }
};

// The parts of a case's combines that show at its checked points, unit by unit (each of them
// among what the unit reads), and whether the state is drawn at any of them.
struct CellParts {
    bool drawn = false;
    std::array<uint32_t, 4> shown{}, reads{};  // colour, alpha, texture rgb, texture alpha
    bool any() const { return shown != std::array<uint32_t, 4>{}; }
    // What share of what each unit reads shows, summed over the units.
    double score() const {
        double sum = 0;
        for (size_t u = 0; u < shown.size(); ++u)
            if (reads[u]) sum += double(std::popcount(shown[u])) / std::popcount(reads[u]);
        return sum;
    }
};
CellParts parts_shown(const Case& c, const Tables& t) {
    CellParts out;
    const RenderState& s = c.state;
    const Shading sh = shading_of(c, s, t);
    Beside beside(c, t);
    const bool textured = sh.constants.flags[1] != 0;
    out.reads = {colour_reads(s.color_combine), alpha_reads(s.alpha_combine),
                 textured ? texture_reads(s.tex_combine.rgb_function, s.tex_combine.rgb_factor, true) : 0,
                 textured ? texture_reads(s.tex_combine.alpha_function, s.tex_combine.alpha_factor, false) : 0};
    for (const auto& p : checked_points(variant_of(c.index))) {
        const Sample sample = sample_at(c, t, p);
        const model::PixelIn in = pixel_in(c, sample, p);
        if (unsure(c, t, sample, in)) continue;
        const auto shaded = model::shade(sh.constants, in);
        if (!shaded || !c.depth_passes) continue;
        out.drawn = true;
        const Checked at{c, sh, beside, in, model::texture_unit(sh.constants, in.sample), *shaded,
                         drawn(c, sh.blend, shaded)};
        for (uint32_t part = kFunction; part <= kLastRead; part <<= 1) {
            const std::array<bool (Checked::*)(uint32_t) const, 4> shows = {
                &Checked::colour_part_shows, &Checked::alpha_part_shows, &Checked::texture_rgb_part_shows,
                &Checked::texture_alpha_part_shows};
            for (size_t u = 0; u < shows.size(); ++u)
                if ((out.reads[u] & part) && !(out.shown[u] & part) && (at.*shows[u])(part)) out.shown[u] |= part;
        }
    }
    return out;
}

// The combines of a unit drawn in a checked pixel, the parts of each that showed there, and
// those it reads.
struct Shown {
    std::vector<bool> met;
    std::vector<uint32_t> parts, reads;
    explicit Shown(size_t n) : met(n), parts(n), reads(n) {}
    void add(size_t i, uint32_t reads_of_i, uint32_t parts_of_i) {
        met[i] = true;
        reads[i] = reads_of_i;
        parts[i] |= parts_of_i;
    }
    // Combine i shows when it was drawn, its invert bit showed, and each other part it reads
    // showed with or without the invert bit (the same formula, inverted).
    uint32_t not_shown(size_t i) const {
        const size_t twin = (i + parts.size() / 2) % parts.size();
        return (reads[i] & ~(parts[i] | (parts[twin] & ~uint32_t(kInvert))));
    }
    bool all(size_t i) const { return met[i] && not_shown(i) == 0; }
};

std::string part_names(uint32_t parts) {
    static constexpr std::array<const char*, 9> names = {
        "function", "factor", "local", "other", "local alpha", "other alpha", "texture alpha", "texture colour",
        "invert"};
    std::string out;
    for (size_t i = 0; i < names.size(); ++i)
        if (parts & (1u << i)) out += (out.empty() ? "" : ", ") + std::string(names[i]);
    return out;
}

// Names of what was not seen, the first few of them.
template <typename Seen, typename Name>
std::string missing(const Seen& seen, Name name) {
    std::string names;
    size_t count = 0;
    for (size_t i = 0; i < seen.size(); ++i) {
        if (seen[i]) continue;
        if (++count <= 16) names += (names.empty() ? "" : ", ") + name(i);
    }
    return count <= 16 ? names : fmt::format("{} and {} more", names, count - 16);
}
// The combines of a unit whose parts did not all show, with the parts that did not.
template <typename Name>
std::string missing(const Shown& shown, Name name) {
    std::vector<bool> all(shown.reads.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = shown.all(i);
    return missing(all, [&](size_t i) {
        return !shown.met[i] ? name(i) + " (not drawn)"
                                   : fmt::format("{} ({})", name(i), part_names(shown.not_shown(i)));
    });
}

glide::CombineFields colour_combine_of(uint32_t i) {
    return {kFunctions[i % 11], kFactors[i / 11 % 12], i / 132 % 2, i / 264 % 3, i / 792 % 2};
}
glide::CombineFields alpha_combine_of(uint32_t i) {
    return {kFunctions[i % 11], kFactors[i / 11 % 12], i / 132 % 3, i / 396 % 3, i / 1188 % 2};
}
// Whether colour combine i reads the texture unit's colour, and alpha combine i its alpha.
bool reads_texel_colour(uint32_t i) {
    static const std::vector<bool> reads = [] {
        std::vector<bool> out(kColourCombines);
        for (uint32_t j = 0; j < kColourCombines; ++j) {
            const auto cc = colour_combine_of(j);
            const uint32_t r = colour_reads(cc);
            out[j] = (cc.other == 1 && (r & kOther)) || (r & kTextureColour);
        }
        return out;
    }();
    return reads[i];
}
bool reads_texel_alpha(uint32_t i) {
    static const std::vector<bool> reads = [] {
        std::vector<bool> out(kAlphaCombines);
        for (uint32_t j = 0; j < kAlphaCombines; ++j) {
            const auto ac = alpha_combine_of(j);
            const uint32_t r = alpha_reads(ac);
            out[j] = (ac.other == 1 && (r & kOther)) || (r & kTextureAlpha);
        }
        return out;
    }();
    return reads[i];
}

// The order in which run `run` of the cases in plain view meets the n combines of one unit (0
// the alpha unit, 1 the texture unit's rgb half, 2 its alpha half): each once, shuffled from run
// to run, so that the units meet in other pairs from one run to the next.
std::vector<uint32_t> plain_order(uint64_t seed, uint32_t run, uint32_t n, uint32_t unit) {
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    SplitMix64 r = SplitMix64::stream(seed, kCombineOrder, uint64_t(run) * 3 + unit);
    for (uint32_t i = n - 1; i > 0; --i) std::swap(order[i], order[r.below(i + 1)]);
    return order;
}

// The combines of the k-th case in plain view: the colour combines in turn, the alpha combines
// in shuffled runs; the texture unit's rgb half in shuffled runs of its own through the cases
// whose colour combine reads it, its alpha half through every other case whose alpha combine
// reads it; none (drawn with the rest of the texture) elsewhere. The other half of those alpha
// combines meets a texture combine of the best draw, one that lets the texture's alpha show.
struct PlainCombines {
    uint32_t colour = 0, alpha = 0;
    std::optional<uint32_t> texture_rgb, texture_alpha;
};
PlainCombines plain_combines(uint64_t seed, uint32_t k) {
    PlainCombines out;
    out.colour = k % kColourCombines;
    if (reads_texel_colour(out.colour)) {
        static const std::vector<uint32_t> before = [] {
            std::vector<uint32_t> count(kColourCombines + 1);
            for (uint32_t j = 0; j < kColourCombines; ++j) count[j + 1] = count[j] + (reads_texel_colour(j) ? 1 : 0);
            return count;
        }();
        const uint32_t rank = k / kColourCombines * before.back() + before[k % kColourCombines];
        out.texture_rgb = plain_order(seed, rank / kTextureCombines, kTextureCombines, 1)[rank % kTextureCombines];
    }
    const auto order = plain_order(seed, k / kAlphaCombines, kAlphaCombines, 0);
    out.alpha = order[k % kAlphaCombines];
    if (reads_texel_alpha(out.alpha)) {
        static const uint32_t per_run = [] {
            uint32_t n = 0;
            for (uint32_t j = 0; j < kAlphaCombines; ++j) n += reads_texel_alpha(j) ? 1 : 0;
            return n;
        }();
        uint32_t rank = k / kAlphaCombines * per_run;
        for (uint32_t j = 0; j < k % kAlphaCombines; ++j) rank += reads_texel_alpha(order[j]) ? 1 : 0;
        if (rank % 2 == 0) {
            const uint32_t r = rank / 2;
            out.texture_alpha = plain_order(seed, r / kTextureCombines, kTextureCombines, 2)[r % kTextureCombines];
        }
    }
    return out;
}

// One draw of case `index` of the sweep of `seed`: its combines (in plain view `plain`), the rest
// drawn from the streams of `draw` (the case's index for the first draw).
Case draw_case(uint64_t seed, uint32_t index, uint64_t draw, const PlainCombines& plain, const Tables& tables) {
    Case c;
    c.index = index;
    const Variant& variant = variant_of(index);
    // Every other case in plain view; the combines run through those as plain_combines orders
    // them and through the others in turns of their own.
    c.plain = index % 2 == 0;
    const uint32_t k = index / 2;
    RenderState& s = c.state;
    s.color_combine = colour_combine_of(c.plain ? plain.colour : (k + kColourCombines / 2) % kColourCombines);
    s.alpha_combine = alpha_combine_of(c.plain ? plain.alpha : (k * 7 + 11) % kAlphaCombines);

    // The texture: combine, format, aspect, wrap or clamp, and its texels.
    SplitMix64 tr = SplitMix64::stream(seed, kTexture, draw);
    s.tex_combine = {kFunctions[tr.below(11)], kFactors[tr.below(12)], kFunctions[tr.below(11)], kFactors[tr.below(12)],
                     tr.below(2), tr.below(2)};
    if (const auto t = plain.texture_rgb)
        s.tex_combine.rgb_function = kFunctions[*t % 11], s.tex_combine.rgb_factor = kFactors[*t / 11 % 12],
        s.tex_combine.rgb_invert = *t / 132;
    if (const auto t = plain.texture_alpha)
        s.tex_combine.alpha_function = kFunctions[*t % 11], s.tex_combine.alpha_factor = kFactors[*t / 11 % 12],
        s.tex_combine.alpha_invert = *t / 132;
    if (!tr.chance(1.0 / 8)) {
        const uint32_t format = kFormats[tr.below(uint32_t(kFormats.size()))];
        s.texture = {1, slot_of(index) * kTextureBytes, 3, kTextureLod, kTextureLod, tr.below(7), format, 0};
        s.clamp_s = tr.below(2);
        s.clamp_t = tr.below(2);
        SplitMix64 xr = SplitMix64::stream(seed, kTexels, draw);
        for (auto& b : c.texels) b = uint8_t(xr.next());
    }

    // Colours: the constant, the iterated colour and the quad beneath (integers).
    SplitMix64 cr = SplitMix64::stream(seed, kColour, draw);
    s.constant_color = uint32_t(cr.next());
    for (auto& v : c.iterated) v = colour_value(cr);
    for (auto& v : c.under_colour) v = float(cr.below(256));
    c.under.color_combine = {1, 0, 0, 0, 0};
    c.under.alpha_combine = {1, 0, 0, 0, 0};
    c.under.alpha_write_mask = 1;

    // Geometry: the vertex's 1/w at a distance from 1 (2 for the world) to about 60000, changing by
    // up to 5 % a pixel; the texture unit's 1/w, unlike it, changing by -5 to +10 % a pixel; the
    // texture coordinates from one texture size before it to two after, spanning up to two sizes
    // across the cell either way, in s and t alike.
    SplitMix64 gr = SplitMix64::stream(seed, kGeometry, draw);
    const float oow = float(1.0 / std::exp2(gr.between(variant.world ? 1.5 : 0.0, 16.0)));
    c.oow = {oow, oow * float(gr.between(-0.05, 0.05)), oow * float(gr.between(-0.05, 0.05))};
    const float q = float(gr.between(0.02, 1.0));
    c.tmu_oow = {q, q * float(gr.between(-0.05, 0.1)), q * float(gr.between(-0.05, 0.1))};
    {
        const texel::Size size = texture_size(s);
        const auto range = ranges_of(size);
        const auto coordinate = [&](uint32_t n, float r) {
            // s (or t) at the corners (0, 0), (4, 0) and (0, 4), in Glide's units.
            const double at = gr.between(-1.0, 2.0) * n, across = gr.between(-2.0, 2.0) * n,
                         down = gr.between(-2.0, 2.0) * n;
            const float unit = r / float(n);
            return std::array<float, 3>{float(at) * unit, float(at + across) * unit, float(at + down) * unit};
        };
        const auto plane = [&](const std::array<float, 3>& v) {
            // v / w at the three corners, and the plane through them.
            const float a = v[0] * c.tmu_oow(0, 0), b = v[1] * c.tmu_oow(kCell, 0), d = v[2] * c.tmu_oow(0, kCell);
            return Plane{a, (b - a) / kCell, (d - a) / kCell};
        };
        c.sow = plane(coordinate(size.width, range[0]));
        c.tow = plane(coordinate(size.height, range[1]));
    }

    // Fog; in plain view it leaves at least a quarter of the colour.
    SplitMix64 fr = SplitMix64::stream(seed, kFog, draw);
    s.fog_mode = fr.below(3);
    s.fog_color = uint32_t(fr.next()) & 0xFFFFFF;
    for (auto& f : s.fog_table) f = uint8_t(c.plain ? fr.below(192) : fr.next());
    if (c.plain && s.fog_mode == 1 && c.iterated[3] > 191) s.fog_mode = 2;

    // The output blend and the write masks.
    SplitMix64 br = SplitMix64::stream(seed, kBlend, draw);
    const uint32_t blend = br.below(uint32_t(kBlends.size()));
    const uint32_t alpha_mask = br.below(2);
    const bool rgb_off = br.chance(1.0 / 16);
    const bool exotic = br.chance(0.5);  // blends and masks beyond the plain ones

    // Depth.
    SplitMix64 dr = SplitMix64::stream(seed, kDepth, draw);
    const uint32_t d = dr.below(8);
    c.depth = d < 4 ? DepthKind::Off : d < 5 ? DepthKind::ZBuffer : d < 6 ? DepthKind::WBuffer : DepthKind::Decal;
    if (c.plain) {
        s.alpha_write_mask = 1;
    } else if (c.depth == DepthKind::Off || exotic) {
        s.blend = kBlends[c.depth == DepthKind::Off ? blend : blend % 2];
        s.alpha_write_mask = uint8_t(alpha_mask);
    }
    if (!c.plain && c.depth == DepthKind::Off && exotic) s.rgb_write_mask = rgb_off ? 0 : 1;
    const auto relation = [&](double under) {
        // Below, equal or above the depth beneath, by at least 2 %.
        const uint32_t rel = dr.below(3);
        if (rel == 1) return under;
        const double f = 1.0 + dr.between(0.02, 0.6);
        return rel == 0 ? under / f : under * f;
    };
    // A Glide depth function; in plain view one that passes.
    const auto depth_function = [&](double incoming, double stored) {
        for (;;) {
            const uint32_t f = dr.below(8);
            if (!c.plain || test::glide_comparison_passes(f, incoming, stored)) return f;
        }
    };
    switch (c.depth) {
    case DepthKind::Off:
        if (variant.world) {
            // The world without a depth buffer: the backend's own depth handling, a part id below 128.
            c.ooz = 100.0f;
            c.tag = uint16_t(1 + dr.below(127));
        }
        break;
    case DepthKind::ZBuffer: {
        c.under_ooz = float(1000 + dr.below(60000));
        c.ooz = float(std::clamp(std::round(relation(c.under_ooz)), 1.0, 65535.0));
        c.under_oow = oow;
        c.under.depth_mode = s.depth_mode = 1;
        c.under.depth_function = 7;
        c.under.depth_write_mask = 1;
        s.depth_function = depth_function(c.ooz, c.under_ooz);
        c.depth_passes = test::glide_comparison_passes(s.depth_function, c.ooz, c.under_ooz);
        break;
    }
    case DepthKind::WBuffer: {
        const double w_under = 2 + dr.below(5000), w = std::round(relation(w_under) * 4) / 4;
        c.under_oow = float(1.0 / w_under);
        c.oow = {float(1.0 / w)};
        c.under_ooz = c.ooz = 0.0f;
        c.under.depth_mode = s.depth_mode = 2;
        c.under.depth_function = 7;
        c.under.depth_write_mask = 1;
        s.depth_function = depth_function(w, w_under);
        c.depth_passes = test::glide_comparison_passes(s.depth_function, w, w_under);
        break;
    }
    case DepthKind::Decal: {
        // The backend's own depth (depth mode 0, the world's 1/w below 0.5): an opaque surface
        // of a part id with or without bit 7, then a decal of kind 3, 4 or 5 (pulled 250, 500 or
        // 120 units nearer, never nearer than a quarter of its distance; over bit 7 not pulled).
        const uint32_t kind = 3 + dr.below(3);
        const double pull = kind == 3 ? 250 : kind == 4 ? 500 : 120;
        const uint32_t part = 1 + dr.below(255);
        c.under_tag = uint16_t(part);
        c.tag = uint16_t(kind << 8 | 1);
        c.under_ooz = c.ooz = 1000.0f;
        double w_under = 0, w = 0;
        for (;;) {
            switch (dr.below(4)) {
            case 0:  // pulled exactly onto the surface
                w_under = std::ceil(pull / 3) + dr.below(3000);
                w = w_under + pull;
                break;
            case 1:  // a quarter of its distance exactly onto the surface
                w_under = 3 + dr.below(uint32_t(pull / 3) - 3);
                w = 4 * w_under;
                break;
            case 2:  // around the pulled distance
                w_under = 3 + dr.below(3000);
                w = std::round(std::max(3.0, w_under + pull * dr.between(-1.0, 2.0)));
                break;
            default:  // around the quarter
                w_under = 3 + dr.below(uint32_t(pull / 3) - 3);
                w = std::round(4 * w_under * dr.between(0.7, 1.3));
                break;
            }
            const double pulled = (part & 0x80) ? w : std::max(w - pull, w / 4);
            // Equal, or apart by 2 % (the depth bias and rounding decide nothing).
            if (pulled == w_under || std::abs(pulled - w_under) > 0.02 * w_under) {
                c.depth_passes = pulled <= w_under;
                if (c.depth_passes || !c.plain) break;
            }
        }
        c.under_oow = float(1.0 / w_under);
        c.oow = {float(1.0 / w)};
        break;
    }
    }

    // The chroma key at the colour it compares at the cell's first checked pixel (the other colour
    // as the model works it out) or one away in one channel; the alpha test against a reference
    // around the combined alpha there, or off. Neither in plain view.
    if (c.plain) return c;
    const auto p0 = checked_points(variant)[0];
    const Sample sample = sample_at(c, tables, p0);
    const auto probed = probe(c, tables, pixel_in(c, sample, p0));
    SplitMix64 kr = SplitMix64::stream(seed, kKey, draw);
    if (probed && kr.chance(0.4)) {
        const float other[3] = {probed->r * 255, probed->g * 255, probed->b * 255};
        if (!near_half(other[0]) && !near_half(other[1]) && !near_half(other[2])) {
            std::array<int, 3> key{int(std::nearbyint(other[0])), int(std::nearbyint(other[1])),
                                   int(std::nearbyint(other[2]))};
            if (kr.chance(0.5)) {
                int& ch = key[kr.below(3)];
                ch = ch == 255 ? 254 : ch + 1;
            }
            s.chroma_mode = 1;
            s.chroma_value = uint32_t(key[0] << 16 | key[1] << 8 | key[2]) | (uint32_t(kr.below(256)) << 24);
        }
    }
    // The alpha test: mostly a comparison that passes or fails; "always" in a third of the cases
    // (most of those keyed, where the key alone decides), "never" in one of 32.
    SplitMix64 ar = SplitMix64::stream(seed, kAlphaTest, draw);
    const uint32_t pick = ar.below(32);
    s.alpha_test_function = pick == 0 ? 0 : pick < (s.chroma_mode ? 23u : 8u) ? 7 : 1 + ar.below(6);
    if (probed) {
        const float a = probed->a * 255;
        if (near_half(a)) s.alpha_test_function = 7;
        s.alpha_reference = uint8_t(std::clamp(int(std::nearbyint(a)) + int(ar.below(3)) - 1, 0, 255));
        if (ar.chance(0.2)) s.alpha_reference = uint8_t(ar.below(256));
    }
    return c;
}

// Case `index` of the sweep of `seed`: the same state whenever it is made, alone or in its pass.
// A case in plain view is the best of kDraws draws: the first of those in whose checked pixels
// the largest share of what its combines read shows (parts_shown).
constexpr uint32_t kDraws = 8;
Case make_case(uint64_t seed, uint32_t index, const Tables& tables) {
    if (index % 2 != 0) return draw_case(seed, index, index, PlainCombines{}, tables);
    const PlainCombines plain = plain_combines(seed, index / 2);
    Case best = draw_case(seed, index, index, plain, tables);
    double most = parts_shown(best, tables).score();
    for (uint32_t d = 1; d < kDraws; ++d) {
        Case c = draw_case(seed, index, index + uint64_t(d) * kCases, plain, tables);
        const double n = parts_shown(c, tables).score();
        if (n > most) best = std::move(c), most = n;
    }
    return best;
}

std::string describe(const Case& c, uint64_t seed) {
    const RenderState& s = c.state;
    std::ostringstream o;
    o << "seed " << std::hex << "0x" << seed << std::dec << ", case " << c.index << " (QV_GLIDE_SWEEP_CASE=" << c.index
      << " draws it alone), " << variant_of(c.index).name << (c.plain ? ", in plain view" : "")
      << ": colour combine {" << s.color_combine.function << ", " << s.color_combine.factor << ", "
      << s.color_combine.local << ", " << s.color_combine.other << ", " << s.color_combine.invert
      << "}, alpha combine {" << s.alpha_combine.function << ", " << s.alpha_combine.factor << ", "
      << s.alpha_combine.local << ", " << s.alpha_combine.other << ", " << s.alpha_combine.invert
      << "}, texture combine {" << s.tex_combine.rgb_function << ", " << s.tex_combine.rgb_factor << ", "
      << s.tex_combine.alpha_function << ", " << s.tex_combine.alpha_factor << ", " << s.tex_combine.rgb_invert << ", "
      << s.tex_combine.alpha_invert << "}, texture "
      << (s.texture.valid ? "format " + std::to_string(s.texture.format) + " aspect " + std::to_string(s.texture.aspect) +
                                (s.clamp_s ? " clamp" : " wrap") + (s.clamp_t ? " clamp" : " wrap")
                          : std::string("none"))
      << ", constant 0x" << std::hex << s.constant_color << ", chroma " << (s.chroma_mode ? "0x" : "off ")
      << s.chroma_value << ", fog colour 0x" << s.fog_color << std::dec << ", fog mode " << s.fog_mode
      << ", alpha test " << s.alpha_test_function << " against " << int(s.alpha_reference) << ", blend {"
      << s.blend.rgb_source << ", " << s.blend.rgb_destination << ", " << s.blend.alpha_source << ", "
      << s.blend.alpha_destination << "}, masks rgb " << int(s.rgb_write_mask) << " alpha " << int(s.alpha_write_mask)
      << ", iterated (" << c.iterated[0] << ", " << c.iterated[1] << ", " << c.iterated[2] << ", " << c.iterated[3]
      << "), 1/w " << c.oow.at << " (+" << c.oow.dx << " x, +" << c.oow.dy << " y), texture 1/w " << c.tmu_oow.at
      << " (+" << c.tmu_oow.dx << " x, +" << c.tmu_oow.dy << " y), s/w " << c.sow.at << " (+" << c.sow.dx << " x, +"
      << c.sow.dy << " y), t/w " << c.tow.at << " (+" << c.tow.dx << " x, +" << c.tow.dy << " y), ooz " << c.ooz
      << ", depth "
      << (c.depth == DepthKind::Off         ? "off"
          : c.depth == DepthKind::ZBuffer ? "z-buffer"
          : c.depth == DepthKind::WBuffer ? "w-buffer"
                                          : "decal")
      << " (function " << s.depth_function << ", tag 0x" << std::hex << c.tag << " over 0x" << c.under_tag << std::dec
      << ", beneath: 1/w " << c.under_oow << ", ooz " << c.under_ooz << ", colour (" << c.under_colour[0] << ", "
      << c.under_colour[1] << ", " << c.under_colour[2] << ", " << c.under_colour[3] << "))";
    return o.str();
}

// A backend drawing the variant's picture, off-screen.
std::unique_ptr<DisplayBackend> open_backend(const Variant& v, std::string& error) {
    BackendOptions o = bytecode_options();
    o.vsync = false;
    o.render_scale = v.render_scale;
    o.precise_geometry = v.precise_geometry;
    auto b = create_offscreen_backend(v.picture_width, v.picture_height, std::move(o));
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

class GlideSweep : public ::testing::TestWithParam<uint32_t> {};

// Each quarter of the sweep drawn in its variant, every checked pixel against the model's.
TEST_P(GlideSweep, EveryStateGivesThePixelsOfTheModel) {
    const uint64_t seed = kSeed;
    const Variant& v = kVariants[GetParam()];
    std::vector<uint32_t> cases;
    if (const char* one = std::getenv("QV_GLIDE_SWEEP_CASE"); one && *one) {
        const uint32_t index = uint32_t(std::strtoul(one, nullptr, 10));
        if (&variant_of(index) != &v) GTEST_SKIP() << "QV_GLIDE_SWEEP_CASE draws case " << index << " alone, "
                                                   << variant_of(index).name;
        cases.push_back(index);
    } else {
        for (uint32_t i = 0; i < kCasesPerVariant; ++i) cases.push_back(GetParam() * kCasesPerVariant + i);
    }
    std::string error;
    auto backend = open_backend(v, error);
    ASSERT_TRUE(backend) << error;
    Tables tables = make_tables(seed);
    // Game pixels to target pixels: the widescreen extension on each side, the render scale.
    const float extension = (float(v.picture_width) * kGameH / float(v.picture_height) - float(kGameW)) / 2;
    const uint32_t target_w = v.picture_width * v.render_scale / 100, target_h = v.picture_height * v.render_scale / 100;
    const float across = float(target_w) / (float(kGameW) + 2 * extension), down = float(target_h) / kGameH;
    const auto points = checked_points(v);
    int failures = 0;
    size_t checked = 0;  // pixels compared (those within rounding of a threshold or a texel's edge are not)
    for (size_t first = 0; first < cases.size(); first += cells_per_pass(v)) {
        std::vector<Case> pass;
        for (size_t i = first; i < std::min(cases.size(), first + cells_per_pass(v)); ++i)
            pass.push_back(make_case(seed, cases[i], tables));
        for (const Case& c : pass)
            std::copy(c.texels.begin(), c.texels.end(), tables.tmu.image.begin() + slot_of(c.index) * kTextureBytes);
        backend->invalidate_textures(0, cells_per_pass(v) * kTextureBytes);

        // Depth 0 (the farthest) and black.
        RenderState clear_state;
        clear_state.depth_mode = 1;
        clear_state.depth_write_mask = 1;
        clear_state.alpha_write_mask = 1;
        backend->clear(call_of(clear_state, tables, 0), 0, 0, 0);
        for (const Case& c : pass) {
            const auto origin = cell_origin(v, slot_of(c.index));
            backend->draw_triangles(call_of(c.under, tables, c.under_tag), under_quad(c, origin));
            backend->draw_triangles(call_of(c.state, tables, c.tag), state_quad(c, origin));
        }
        auto got = backend->read_scene();
        ASSERT_TRUE(got) << got.error();
        ASSERT_EQ(got->width, target_w);
        ASSERT_EQ(got->height, target_h);
        if (first == 0 && cases.size() > 1) test::save_png(std::string("glide-sweep-") + v.name + ".png", *got, png::Alpha::Keep);
        for (const Case& c : pass) {
            const auto origin = cell_origin(v, slot_of(c.index));
            const Shading sh = shading_of(c, c.state, tables);
            for (const auto& p : points) {
                const Sample sample = sample_at(c, tables, p);
                const model::PixelIn in = pixel_in(c, sample, p);
                if (unsure(c, tables, sample, in)) continue;
                ++checked;
                const Look l = look(c, sh, in);
                const float w[4] = {l.want.r * 255, l.want.g * 255, l.want.b * 255, l.want.a * 255};
                const uint32_t x = uint32_t((origin[0] + p[0] + extension) * across);
                const uint32_t y = uint32_t((origin[1] + p[1]) * down);
                const test::Rgba8 px = test::unpack(got->pixels[size_t(y) * target_w + x]);
                const int g[4] = {px.r, px.g, px.b, px.a};
                bool ok = true;
                for (int ch = 0; ch < 4; ++ch) ok = ok && std::abs(float(g[ch]) - w[ch]) <= kTolerance;
                if (!ok) {
                    if (++failures <= 12)
                        ADD_FAILURE() << "pixel (" << g[0] << ", " << g[1] << ", " << g[2] << ", " << g[3]
                                      << ") against the model's (" << w[0] << ", " << w[1] << ", " << w[2] << ", "
                                      << w[3] << ")" << (l.shaded ? "" : " (discarded)")
                                      << (c.depth_passes ? "" : " (depth fails)") << " at (" << p[0] << ", " << p[1]
                                      << ") of the cell, texel (" << sample.coord[0] << ", " << sample.coord[1]
                                      << "); " << describe(c, seed);
                    break;  // one report per cell
                }
            }
        }
    }
    EXPECT_EQ(failures, 0) << "cells that differ from the model (seed 0x" << std::hex << seed << ")";
    EXPECT_GT(checked, cases.size() * points.size() * 3 / 4) << "pixels compared";
}

INSTANTIATE_TEST_SUITE_P(Variants, GlideSweep, ::testing::Range(uint32_t(0), uint32_t(kVariants.size())),
                         [](const ::testing::TestParamInfo<uint32_t>& info) { return kVariants[info.param].name; });

// What the sweep shows, counted on the pixels the model expects (no GPU): a state counts only
// where a checked pixel depends on it, that is where a state beside it, differing in one part,
// would draw another pixel. A combine of the colour, alpha or texture unit counts where another
// function would change the pixel, and so would another factor, another local or other source
// and, through the factor, the alpha unit's sources or the texture unit's output, for each of
// these that the combine reads; an output blend where another factor in each of its four places
// would; perspective where the texel without the divide per pixel, or divided by the vertex's
// 1/w, would. A texture format counts where the texel would change the pixel; an alpha-test
// function passing (failing) where the pixel drawn (kept) differs from the one beneath and no
// key decides; the key keying (not) where the alpha test is off; a fog mode where the pixel
// without fog would differ; each depth function in both Glide depth modes passing and failing,
// and decals over surfaces with and without bit 7 of the part id drawn and hidden, where the
// drawn pixel differs from the one beneath; wrapping and clamping in s and t where the
// coordinate lies outside the texture; polygons grown and drawn through the coverage pass. Most
// cells show what they name.
TEST(GlideSweep, TheCasesShowEveryStateTheyName) {
    const Tables tables = make_tables(kSeed);
    Shown colour(kColourCombines), alpha(kAlphaCombines), texture_rgb(kTextureCombines), texture_alpha(kTextureCombines);
    std::vector<bool> blends(kBlends.size());
    std::array<bool, 15> formats{};
    std::array<bool, 7> aspects{};
    std::array<std::array<bool, 2>, 8> alpha_test{};
    std::array<bool, 2> keyed{};
    std::array<bool, 3> fog{};
    std::array<std::array<std::array<bool, 2>, 8>, 2> depth{};
    std::array<std::array<bool, 2>, 2> decal{};
    std::array<std::array<bool, 2>, 2> address{};  // [s or t][wrapped or clamped], outside the texture
    uint32_t shown = 0, grown = 0, covered = 0, perspective = 0, by_vertex = 0;
    const auto fi = [](uint32_t f) { return uint32_t(std::find(kFunctions.begin(), kFunctions.end(), f) - kFunctions.begin()); };
    const auto ki = [](uint32_t f) { return uint32_t(std::find(kFactors.begin(), kFactors.end(), f) - kFactors.begin()); };
    for (uint32_t i = 0; i < kCases; ++i) {
        const Case c = make_case(kSeed, i, tables);
        const Variant& v = variant_of(i);
        const RenderState& s = c.state;
        const auto with = [&](auto change) {
            RenderState other = s;
            change(other);
            return shading_of(c, other, tables);
        };
        const Shading sh = shading_of(c, s, tables);
        Beside beside(c, tables);
        const Shading untested = with([](RenderState& o) { o.alpha_test_function = 7; o.chroma_mode = 0; });
        const Shading unkeyed = with([](RenderState& o) { o.chroma_mode = 0; });
        const Shading fogless = with([](RenderState& o) { o.fog_mode = 0; });
        const Shading key_alone = with([](RenderState& o) { o.alpha_test_function = 7; });
        const model::Rgba dst = beneath(c);
        // The texture mapped without the divide per pixel (the texture unit's 1/w of the cell's
        // corner), and divided by the vertex's 1/w.
        Case flat = c, vertex_w = c;
        flat.tmu_oow = Plane{c.tmu_oow(0, 0)};
        vertex_w.tmu_oow = c.oow;
        const size_t blend = size_t(std::find(kBlends.begin(), kBlends.end(), s.blend) - kBlends.begin());
        const CellParts parts = parts_shown(c, tables);
        if (parts.drawn) {
            const auto& cc = s.color_combine;
            const auto& ac = s.alpha_combine;
            const auto& tc = s.tex_combine;
            colour.add(fi(cc.function) + 11 * ki(cc.factor) + 132 * cc.local + 264 * cc.other + 792 * cc.invert,
                       parts.reads[0], parts.shown[0]);
            alpha.add(fi(ac.function) + 11 * ki(ac.factor) + 132 * ac.local + 396 * ac.other + 1188 * ac.invert,
                      parts.reads[1], parts.shown[1]);
            if (sh.constants.flags[1] != 0) {
                texture_rgb.add(fi(tc.rgb_function) + 11 * ki(tc.rgb_factor) + 132 * tc.rgb_invert,
                                parts.reads[2], parts.shown[2]);
                texture_alpha.add(fi(tc.alpha_function) + 11 * ki(tc.alpha_factor) + 132 * tc.alpha_invert,
                                  parts.reads[3], parts.shown[3]);
            }
        }
        bool any = parts.any(), shows_perspective = false, shows_vertex_w = false;
        for (const auto& p : checked_points(v)) {
            const Sample sample = sample_at(c, tables, p);
            const model::PixelIn in = pixel_in(c, sample, p);
            if (unsure(c, tables, sample, in)) continue;
            const Look l = look(c, sh, in);
            bool seen = false;
            if (l.shaded && c.depth_passes) {
                const Checked at{c, sh, beside, in, model::texture_unit(sh.constants, in.sample),
                                 *model::shade(sh.constants, in), l.want};
                if (blend < kBlends.size() && at.blend_shows()) blends[blend] = seen = true;
            }
            if (s.texture.valid) {
                model::PixelIn flipped = in;
                flipped.sample = {1 - in.sample.r, 1 - in.sample.g, 1 - in.sample.b, 1 - in.sample.a};
                if (differs(look(c, sh, flipped).want, l.want, true)) {
                    formats[s.texture.format] = aspects[s.texture.aspect] = seen = true;
                    const texel::Size size = texture_size(s);
                    const std::array<float, 2> n{float(size.width), float(size.height)};
                    const std::array<uint32_t, 2> clamp{s.clamp_s, s.clamp_t};
                    for (int a = 0; a < 2; ++a)
                        if (sample.coord[a] < 0 || sample.coord[a] >= n[a]) address[a][clamp[a] == 1 ? 1 : 0] = true;
                }
                const auto mapped = [&](const Case& m) {
                    return differs(look(c, sh, pixel_in(c, sample_at(m, tables, p), p)).want, l.want, true);
                };
                shows_perspective = shows_perspective || mapped(flat);
                shows_vertex_w = shows_vertex_w || mapped(vertex_w);
            }
            // Drawn, and its drawing visible: the pixel would differ from the one beneath.
            const Look bare = look(c, untested, in);
            const bool visible = c.depth_passes && differs(bare.want, dst, true);
            const bool keyed_out = s.chroma_mode && !look(c, key_alone, in).shaded;
            if (visible && !keyed_out && s.alpha_test_function != 7)
                alpha_test[s.alpha_test_function][l.shaded ? 1 : 0] = seen = true;
            if (s.chroma_mode && s.alpha_test_function == 7 && c.depth_passes &&
                differs(look(c, unkeyed, in).want, dst, true))
                keyed[l.shaded ? 0 : 1] = seen = true;
            if (s.fog_mode && l.shaded && c.depth_passes && differs(look(c, fogless, in).want, l.want, false))
                fog[s.fog_mode] = seen = true;
            if (l.shaded) {
                Case passing = c;
                passing.depth_passes = true;
                if (differs(look(passing, sh, in).want, dst, true)) {
                    if (c.depth == DepthKind::ZBuffer || c.depth == DepthKind::WBuffer)
                        depth[c.depth == DepthKind::WBuffer ? 1 : 0][s.depth_function][c.depth_passes ? 1 : 0] = seen = true;
                    if (c.depth == DepthKind::Decal) decal[c.under_tag & 0x80 ? 1 : 0][c.depth_passes ? 1 : 0] = seen = true;
                }
            }
            any = any || seen;
        }
        perspective += shows_perspective ? 1 : 0;
        by_vertex += shows_vertex_w ? 1 : 0;
        if (!any) continue;
        ++shown;
        if (grows(v, s, c.tag, c.oow(0, 0), c.ooz)) ++grown;
        if (v.render_scale > 100 && c.ooz >= -1.5f) ++covered;
    }
    const auto combine_name = [](uint32_t i, uint32_t sources) {
        // function, factor, then (local, other) with `sources` values each, invert
        const uint32_t local = i / 132 % sources, other = i / 132 / sources % 3, invert = i / 132 / sources / 3;
        return fmt::format("{{{:#x}, {}, {}, {}, {}}}", kFunctions[i % 11], kFactors[i / 11 % 12], local, other, invert);
    };
    const auto texture_name = [](uint32_t i) {
        return fmt::format("{{{:#x}, {}, {}}}", kFunctions[i % 11], kFactors[i / 11 % 12], i / 132);
    };
    EXPECT_EQ(missing(colour, [&](size_t i) { return combine_name(uint32_t(i), 2); }), "")
        << "colour combines (function, factor, local, other, invert) that do not show";
    EXPECT_EQ(missing(alpha, [&](size_t i) { return combine_name(uint32_t(i), 3); }), "")
        << "alpha combines (function, factor, local, other, invert) that do not show";
    EXPECT_EQ(missing(texture_rgb, [&](size_t i) { return texture_name(uint32_t(i)); }), "")
        << "texture rgb combines (function, factor, invert) that do not show";
    EXPECT_EQ(missing(texture_alpha, [&](size_t i) { return texture_name(uint32_t(i)); }), "")
        << "texture alpha combines (function, factor, invert) that do not show";
    EXPECT_EQ(missing(blends, [](size_t i) {
                  const auto& b = kBlends[i];
                  return fmt::format("{{{}, {}, {}, {}}}", b.rgb_source, b.rgb_destination, b.alpha_source,
                                     b.alpha_destination);
              }),
              "")
        << "output blends that do not show";
    for (uint32_t f : kFormats) EXPECT_TRUE(formats[f]) << "texture format " << f;
    EXPECT_EQ(missing(aspects, [](size_t i) { return std::to_string(i); }), "") << "texture aspects";
    for (int a = 0; a < 2; ++a) EXPECT_TRUE(address[a][0] && address[a][1]) << (a ? "t" : "s") << " wrapped and clamped";
    for (uint32_t f = 1; f < 7; ++f) {
        EXPECT_TRUE(alpha_test[f][0] && alpha_test[f][1]) << "alpha-test function " << f << " passing and failing";
    }
    EXPECT_TRUE(keyed[0] && keyed[1]) << "the chroma key keying and not";
    EXPECT_TRUE(fog[1] && fog[2]) << "iterated and table fog";
    for (uint32_t m = 0; m < 2; ++m)
        for (uint32_t f = 1; f < 7; ++f) {
            EXPECT_TRUE(depth[m][f][0] && depth[m][f][1]) << "depth mode " << m << ", function " << f;
        }
    for (uint32_t b = 0; b < 2; ++b) {
        EXPECT_TRUE(decal[b][0] && decal[b][1]) << "decals over surfaces " << (b ? "with" : "without") << " bit 7";
    }
    EXPECT_GT(grown, kCasesPerVariant / 8) << "grown polygons that show";
    EXPECT_GT(covered, kCasesPerVariant / 2) << "world polygons drawn through the coverage pass that show";
    EXPECT_GT(perspective, kCases / 10) << "cells whose texels show the divide per pixel";
    EXPECT_GT(by_vertex, kCases / 10) << "cells whose texels show the texture unit's own 1/w";
    EXPECT_GT(shown, kCases * 3 / 4) << "cells whose pixels show the state they name";
    std::printf("%u of %u cells show their state, %u grown, %u through the coverage pass, %u perspective, %u the "
                "texture unit's 1/w\n",
                shown, kCases, grown, covered, perspective, by_vertex);
}

}  // namespace
}  // namespace qv::d3d::sweep
