/*
 * Turns one Glide draw call and its vertices into a BatchPlan. plan_batch reads the call's render
 * state (or a default one when the call carries none), classifies the batch by its first vertex,
 * fills the shader constants, blend key, sampler key, texture key and scissor, and picks the
 * passes. It uses either the game's depth state as one plain pass, or the backend's own depth
 * handling with one to three stencil passes. The executor turns the keys into states through
 * blend_desc, depth_desc, raster_desc and raster_key, and finishes each plan with
 * set_texture_ranges or set_untextured once it knows the texture. VertexRing keeps its write
 * position across calls to place, so successive batches follow each other in the ring until one no
 * longer fits.
 */
#include "pipeline.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace qv::d3d {
namespace {

// Taken to the nearest integer (halves away from zero), saturated to i32; not-a-number gives 0.
int32_t round_sat(double v) {
    if (std::isnan(v)) return 0;
    v = std::round(v);
    // Both limits are exact as doubles, so values at or beyond them saturate instead of
    // overflowing the cast below.
    if (v <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    if (v >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(v);
}

// Returns red, green, blue, alpha in that order from a packed ARGB word, each multiplied by scale;
// 0x80FF4000 with scale 1/255 gives 1.0, 64/255, 0, 128/255.
std::array<float, 4> unpack_argb(uint32_t c, float scale) {
    return {float((c >> 16) & 255) * scale, float((c >> 8) & 255) * scale, float(c & 255) * scale,
            float(c >> 24) * scale};
}

// A combine whose factor is one of these four counts as reading the texture, which together with
// the "other" input decides whether a batch is textured.
bool is_texture_factor(uint32_t f) { return f == 4 || f == 5 || f == 12 || f == 13; }

// One row of the Glide blend-factor table: rgb source, rgb destination, alpha source, alpha
// destination.
std::array<Blend, 4> blend_row(uint32_t factor) {
    using enum Blend;
    // blend_desc takes one column per field, so the same factor can map differently by position:
    // factor 2 is DestColor as rgb source but SrcColor as rgb destination.
    switch (factor) {
    case 0: return {Zero, Zero, Zero, Zero};
    case 1: return {SrcAlpha, SrcAlpha, SrcAlpha, SrcAlpha};
    case 2: return {DestColor, SrcColor, DestAlpha, SrcAlpha};
    case 3: return {DestAlpha, DestAlpha, DestAlpha, DestAlpha};
    case 4: return {One, One, One, One};
    case 5: return {InvSrcAlpha, InvSrcAlpha, InvSrcAlpha, InvSrcAlpha};
    case 6: return {InvDestColor, InvSrcColor, InvDestAlpha, InvSrcAlpha};
    case 7: return {InvDestAlpha, InvDestAlpha, InvDestAlpha, InvDestAlpha};
    case 15: return {SrcAlphaSat, Zero, SrcAlphaSat, Zero};
    // Any other factor, including out-of-range values such as 0xFFFFFFFF, falls back to One/Zero
    // in every column.
    default: return {One, Zero, One, Zero};  // 8 to 14 and 16 on
    }
}

// An own-depth pass carries the pass mode in the key's function field and mask 0; depth_desc reads
// only the function when the mode is kOwnDepth.
Pass own_pass(uint32_t mode, Raster raster, uint32_t ref, float pull = 0.0f) {
    return Pass{DepthKey{kOwnDepth, mode, 0}, raster, ref, pull};
}

}  // namespace

// ooz below -1.5 is a 2D layer, -1.5 up to just below 0 is a back batch, and 0 or more is front; a
// NaN fails both tests and lands in Front.
BatchClass classify(const glide::GlideVertex& first) {
    if (first.ooz < -1.5f) return BatchClass::Layer2D;
    if (first.ooz < 0.0f) return BatchClass::Back;
    return BatchClass::Front;
}

BlendDesc blend_desc(const BlendKey& k) {
    BlendDesc d;
    // Blending is off only for the exact One/Zero pair on both rgb and alpha; changing any single
    // factor, such as the alpha destination to 4, turns it on.
    d.enable = !(k.rgb_source == 4 && k.rgb_destination == 0 && k.alpha_source == 4 && k.alpha_destination == 0);
    d.source = blend_row(k.rgb_source)[0];
    d.destination = blend_row(k.rgb_destination)[1];
    d.alpha_source = blend_row(k.alpha_source)[2];
    d.alpha_destination = blend_row(k.alpha_destination)[3];
    // Red, green and blue share one mask bit from the game, giving 7; the alpha mask adds 8, so
    // both set give 15.
    d.write_mask = static_cast<uint8_t>((k.rgb_mask ? 7 : 0) | (k.alpha_mask ? 8 : 0));
    return d;
}

DepthDesc depth_desc(const DepthKey& k) {
    using enum Compare;
    DepthDesc d;
    // A Glide depth key: mode 0 disables depth entirely, and only a nonzero write mask on an
    // enabled mode writes depth.
    if (k.mode != kOwnDepth) {
        static constexpr std::array<Compare, 8> w_buffer = {Never, Greater, Equal, GreaterEqual,
                                                            Less,  NotEqual, LessEqual, Always};
        static constexpr std::array<Compare, 8> z_buffer = {Never,   Less,     Equal,        LessEqual,
                                                            Greater, NotEqual, GreaterEqual, Always};
        d.depth_enable = k.mode != 0;
        d.depth_write = k.mode != 0 && k.mask != 0;
        // Modes 2 and 4 use the table with less and greater swapped; only the low three bits of
        // the function index it, so function 9 behaves like 1.
        d.depth_function = (k.mode == 2 || k.mode == 4 ? w_buffer : z_buffer)[k.function & 7];
        return d;
    }
    // Own-depth passes always test depth; pass mode 8 alone uses Less, all others GreaterEqual,
    // and only mode 1 writes depth.
    d.depth_enable = true;
    d.depth_function = k.function == 8 ? Less : GreaterEqual;
    d.depth_write = k.function == 1;
    switch (k.function) {
    // Mode 1 stamps the pass's stencil reference into every pixel it draws; the later modes only
    // compare against it.
    case 1: d.stencil_enable = true; d.stencil_function = Always; d.stencil_pass = StencilOp::Replace; break;
    case 3: d.stencil_enable = true; d.stencil_function = Equal; break;
    case 4: d.stencil_enable = true; d.stencil_function = NotEqual; break;
    case 5:
    // A read mask ANDs both the stored value and the reference, so 0x80 compares the top bit and
    // 0xF0 the top four bits.
    case 6: d.stencil_enable = true; d.stencil_function = Equal; d.stencil_read_mask = 0x80; break;
    case 7: d.stencil_enable = true; d.stencil_function = Equal; d.stencil_read_mask = 0xF0; break;
    case 8: d.stencil_enable = true; d.stencil_function = Equal; break;
    case 9: d.stencil_enable = true; d.stencil_function = NotEqual; d.stencil_read_mask = 0xF0; break;
    default: break;  // 2 (and anything else): no stencil
    }
    return d;
}

// Only the large and medium variants use the slope; SmallBias ignores it and Plain, like any other
// value, returns a zero bias.
RasterDesc raster_desc(Raster raster, float slope) {
    switch (raster) {
    case Raster::SmallBias: return {64, 0.0f};
    case Raster::LargeBias: return {131072, slope};
    case Raster::MediumBias: return {32768, slope};
    case Raster::Plain: break;
    }
    return {};
}

uint32_t raster_key(const RasterDesc& d) {
    // Example: bias 131072 with slope 1.0f gives 131072 XOR 0x3F800000.
    return static_cast<uint32_t>(d.depth_bias) ^ std::bit_cast<uint32_t>(d.slope_scaled_bias);
}

SamplerKey sampler_key(const glide::RenderState& s, uint8_t filter, bool mipmapped) {
    SamplerKey k;
    // Option 1 forces linear both ways; option 2 adds 1 for a linear minify and 2 for a linear
    // magnify, so both give 3; any other option stays at 0.
    if (filter == 1) k.combination = 3;
    else if (filter == 2) k.combination = (s.filter_min == 1 ? 1u : 0u) + (s.filter_mag == 1 ? 2u : 0u);
    k.clamp_s = s.clamp_s;
    k.clamp_t = s.clamp_t;
    k.mipmapped = mipmapped;
    return k;
}

size_t TextureKeyHash::operator()(const TextureKey& k) const {
    // Uses the 64-bit FNV-1a offset basis and prime, but mixes whole field values instead of
    // bytes, then folds the high half into the low half for a 32-bit size_t.
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint64_t v : {uint64_t(k.start), uint64_t(k.even_odd), uint64_t(k.small_lod), uint64_t(k.large_lod),
                       uint64_t(k.aspect), uint64_t(k.format), uint64_t(k.data), k.palette_hash,
                       uint64_t(k.mipmapped)})
        h = (h ^ v) * 0x100000001b3ull;
    return static_cast<size_t>(h ^ (h >> 32));
}

TextureKey texture_key(const glide::RenderState& s, uint64_t palette_hash) {
    const auto& t = s.texture;
    TextureKey k{t.start, t.even_odd, t.small_lod, t.large_lod, t.aspect, t.format, t.data, 0, false};
    // Only formats 5 and 14 depend on a palette, so only they split their cache entries by palette
    // hash; the others keep 0.
    if (t.format == 5 || t.format == 14) k.palette_hash = palette_hash;
    // Needs both a real LOD range (large below small) and a nonzero mipmap mode; either alone
    // leaves one level.
    k.mipmapped = t.large_lod < t.small_lod && s.mipmap_mode != 0;
    return k;
}

std::vector<uint32_t> texture_levels(const TextureKey& k) {
    std::vector<uint32_t> levels;
    // Example: large 2, small 8, mipmapped gives 2 through 8; without mipmaps only 2.
    const uint32_t last = k.mipmapped ? std::min(k.small_lod, 8u) : k.large_lod;
    for (uint32_t lod = k.large_lod; lod <= last; ++lod) levels.push_back(lod);
    // When large_lod is above the clamped last level the loop adds nothing, so the large level is
    // used alone; the result is never empty.
    if (levels.empty()) levels.push_back(k.large_lod);
    return levels;
}

std::array<float, 2> texture_ranges(uint32_t w, uint32_t h) {
    // A zero dimension counts as 1 so the ratio below never divides by zero.
    w = std::max(w, 1u);
    h = std::max(h, 1u);
    // The longer side gets 256 and the shorter side scales by the ratio: 256 x 64 gives 256, 64
    // and 32 x 128 gives 64, 256.
    if (w >= h) return {256.0f, 256.0f * float(h) / float(w)};
    return {256.0f * float(w) / float(h), 256.0f};
}

Rect scissor_rect(const glide::ClipWindow& c, uint32_t width, uint32_t height, uint32_t gw, uint32_t gh,
                  float e) {
    Rect r;
    const double W = width, H = height;
    gw = std::max(gw, 1u);
    gh = std::max(gh, 1u);
    // A clip window starting at 0 and reaching the game width covers the whole target, bands
    // included.
    if (c.x0 == 0 && c.x1 >= gw) {
        r.left = 0;
        r.right = round_sat(W);
    } else {
        // Otherwise the game's x range is shifted by the band width e and scaled to the target:
        // with W 1920, gw 640 and e 106.666664, t is 2.25 and x0 10 maps to 262.
        const double t = W / (double(gw) + 2.0 * e);
        r.left = round_sat((double(c.x0) + e) * t);
        r.right = round_sat((double(std::min(c.x1, gw)) + e) * t);
    }
    // The vertical axis has no bands and is simply scaled, so y 20 on 960 rows of a 480-line game
    // becomes 40.
    r.top = round_sat(double(c.y0) * H / gh);
    r.bottom = round_sat(double(std::min(c.y1, gh)) * H / gh);
    return r;
}

Rect clear_rect(const glide::ClipWindow& c, uint32_t width, uint32_t height, uint32_t gw, uint32_t gh, float e) {
    return scissor_rect(c, width, height, gw, gh, e);
}

BatchPlan plan_batch(const glide::DrawCall& call, std::span<const glide::GlideVertex> v, const FrameSetup& f) {
    // A call without a state is planned against a default-constructed RenderState.
    static const glide::RenderState kDefault{};
    const glide::RenderState& s = call.state ? *call.state : kDefault;
    BatchPlan p;
    // An empty batch is classified and tested for own depth with a default vertex.
    const glide::GlideVertex first = v.empty() ? glide::GlideVertex{} : v.front();
    p.batch_class = classify(first);
    const bool back = p.batch_class == BatchClass::Back;

    // Texture use.
    const auto& cc = s.color_combine;
    const auto& ac = s.alpha_combine;
    // A valid texture is used only when a colour or alpha combine actually reads it, through its
    // "other" input or a texture factor.
    p.textured = s.texture.valid != 0 && (cc.other == 1 || is_texture_factor(cc.factor) ||
                                          is_texture_factor(ac.factor) || ac.other == 1);
    if (p.textured) p.texture = texture_key(s, call.palette_hash);

    // Constants.
    StateConstants& k = p.constants;
    k.cc = {cc.function, cc.factor, cc.local, cc.other};
    k.ac = {ac.function, ac.factor, ac.local, ac.other};
    const auto& tc = s.tex_combine;
    k.tc = {tc.rgb_function, tc.rgb_factor, tc.alpha_function, tc.alpha_factor};
    k.flags = {(cc.invert ? 1u : 0u) | (ac.invert ? 2u : 0u) | (tc.rgb_invert ? 4u : 0u) | (tc.alpha_invert ? 8u : 0u),
               p.textured ? 1u : 0u, s.alpha_test_function & 7, s.alpha_reference};
    k.constant_color = unpack_argb(s.constant_color, 1.0f / 255.0f);
    const auto fog = unpack_argb(s.fog_color, 1.0f / 255.0f);
    // The fog mode travels in the alpha slot: 1 and 2 pass through, every other mode turns fog off
    // with 0.
    k.fog_color = {fog[0], fog[1], fog[2], s.fog_mode == 1 ? 1.0f : s.fog_mode == 2 ? 2.0f : 0.0f};
    // Chroma stays in 0..255 units, unlike the two colours above, with the chroma mode in w.
    const auto chroma = unpack_argb(s.chroma_value, 1.0f);
    k.chroma = {chroma[0], chroma[1], chroma[2], float(s.chroma_mode)};
    // Placeholder ranges; set_texture_ranges or set_untextured replaces the first two once the
    // texture is known.
    k.tex_range = {256.0f, 256.0f, 1.0f / 256.0f, 0.0f};
    const float gw = float(std::max(f.game_width, 1u)), gh = float(std::max(f.game_height, 1u));
    // screen.z flags the w-buffer depth modes 2 and 4; the own-depth branch below sets it as well.
    k.screen = {2.0f / (gw + 2.0f * f.extension), -2.0f / gh,
                (s.depth_mode == 2 || s.depth_mode == 4) ? 1.0f : 0.0f, f.extension};
    for (size_t n = 0; n < 64; ++n) k.fog_table[n] = float(s.fog_table[n]) / 255.0f;

    p.blend = BlendKey{s.blend.rgb_source, s.blend.rgb_destination, s.blend.alpha_source,
                       s.blend.alpha_destination, s.rgb_write_mask, s.alpha_write_mask};

    // Passes.
    p.own_depth = first.oow > 0.0f && first.oow < 0.5f && first.ooz >= -1.5f && s.depth_mode == 0 && f.depth_buffer;
    if (!p.own_depth) {
        p.passes[0] = Pass{DepthKey{s.depth_mode, s.depth_function, s.depth_write_mask}, Raster::Plain, 0, 0.0f};
        p.pass_count = 1;
    } else {
        k.screen[2] = 1.0f;
        // The tag packs a kind in its high byte and a part id in its low byte.
        const uint32_t kind = call.tag >> 8;
        const uint32_t part = call.tag & 0xFF;
        // Only the rgb factors decide here; a batch with One/Zero rgb but other alpha factors
        // counts as opaque.
        const bool blended = !(s.blend.rgb_source == 4 && s.blend.rgb_destination == 0);
        // KindCounters has six kind rows, so kinds 6 and above get no counter.
        if (kind < 6)
            p.counter = std::array<uint8_t, 3>{uint8_t(kind), uint8_t(blended ? 1 : 0), uint8_t(back ? 1 : 0)};
        if (kind >= 3 && kind <= 5) {
            const float pull = kind == 3 ? 250.0f : kind == 4 ? 500.0f : 120.0f;
            // Two passes split on the stencil's top bit: mode 5 with reference 0 draws where it is
            // clear, with the kind's pull, and mode 6 with 0x80 draws where it is set.
            p.passes[0] = own_pass(5, Raster::SmallBias, 0, pull);
            p.passes[1] = own_pass(6, Raster::SmallBias, 0x80);
            p.pass_count = 2;
        } else if (!blended) {
            // Growing applies only to opaque front batches whose part is below 128 and only with
            // precise geometry on.
            if (f.precise_geometry && part < 128 && !back)
                k.grow = {2.0f, float(f.scene_width), float(f.scene_height), 0.0f};
            // Opaque front batches write depth and stamp their part into the stencil; back batches
            // use mode 2, which writes neither.
            p.passes[0] = own_pass(back ? 2 : 1, Raster::SmallBias, part);
            p.pass_count = 1;
        } else if (part >= 128 && !back) {
            // Blended front batches with part 128 or more draw in three passes: modes 7 and 8
            // compare the part under medium bias, mode 9 draws where the top four stencil bits
            // differ from it.
            p.passes[0] = own_pass(7, Raster::MediumBias, part);
            p.passes[1] = own_pass(8, Raster::MediumBias, part);
            p.passes[2] = own_pass(9, Raster::SmallBias, part);
            p.pass_count = 3;
        } else if (part == 0) {
            // Part 0 gets one large-bias pass of mode 2, without stencil.
            p.passes[0] = own_pass(2, Raster::LargeBias, 0);
            p.pass_count = 1;
        } else {
            // Other blended batches, including blended back batches of any part, draw where the
            // stencil equals the part, then where it differs.
            p.passes[0] = own_pass(3, Raster::LargeBias, part);
            p.passes[1] = own_pass(4, Raster::MediumBias, part);
            p.pass_count = 2;
        }
    }
    // grow.w holds the first pass's pull only when growing is off; with growing on it stays 0, the
    // pull of those passes.
    if (k.grow[0] == 0.0f) k.grow[3] = p.passes[0].pull;

    // The sampler is mipmapped only when a texture key exists and is itself mipmapped.
    p.sampler = sampler_key(s, f.texture_filter, p.texture && p.texture->mipmapped);
    // The scissor maps the game's clip window onto the scene size, not the game size.
    p.scissor = scissor_rect(s.clip, f.scene_width, f.scene_height, f.game_width, f.game_height, f.extension);
    return p;
}

void set_texture_ranges(BatchPlan& p, std::array<float, 2> r) {
    // Only the s and t ranges change; the depth scale and offset in z and w are kept.
    p.constants.tex_range[0] = r[0];
    p.constants.tex_range[1] = r[1];
}

// Drops the texture key and flags.y together so the shader and the executor agree that nothing is
// sampled.
void set_untextured(BatchPlan& p) {
    p.textured = false;
    p.texture.reset();
    p.constants.flags[1] = 0;
    set_texture_ranges(p, {256.0f, 256.0f});
}

std::vector<RingPiece> VertexRing::place(uint32_t count) {
    // 65536 is not a multiple of 3, so pieces are at most 65535 vertices, whole triangles.
    constexpr uint32_t kPiece = kRingVertices - kRingVertices % 3;
    std::vector<RingPiece> pieces;
    // A count of 0 yields no pieces; pieces before the last are always 65535 long.
    for (uint32_t first = 0; first < count;) {
        const uint32_t n = std::min(kPiece, count - first);
        RingPiece piece{first, n, position_, false};
        // The sum is taken in 64 bits; a piece that would run past the ring end restarts at 0 with
        // a discard. Example: at position 90, a 65535-vertex piece wraps to 0.
        if (uint64_t(position_) + n > kRingVertices) {
            piece.position = 0;
            piece.discard = true;
        }
        // The next piece or batch starts right after this one.
        position_ = piece.position + n;
        pieces.push_back(piece);
        first += n;
    }
    return pieces;
}

}  // namespace qv::d3d
