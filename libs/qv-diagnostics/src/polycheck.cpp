/*
 * Checks the game's polygon, sky and ground drawing against predictions built from guest memory,
 * and logs periodic summaries. The observers share their state in PolyCheck. sample_observer reads
 * a polygon record and stores in pending the predicted screen vertices, texture coordinates, 1/w
 * and render state; triangle_observer then compares each triangle's Glide vertices and state with
 * that prediction and counts the outcomes per draw mode. sky_observer predicts the sky and ground
 * quads that sky_drawn_observer and ground_observer compare. Every observer first calls
 * check_summary, which counts a new frame once, clears the per-frame part cache and writes the
 * summary every period frames.
 */
#include "polycheck.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "debugfmt.hpp"
#include "textures.hpp"

namespace qv::polycheck {
namespace {

using guestview::ReadableRanges;

// Guest arithmetic: wraps at 32 bits, never signed overflow on the host.
uint32_t add(uint32_t a, int64_t b) { return static_cast<uint32_t>(static_cast<int64_t>(a) + b); }

// A packed screen word holds the column in its high half and the row in its low half, each signed:
// 0xFFFE0005 is column -2, row 5.
int32_t column_of(uint32_t packed) { return static_cast<int16_t>(packed >> 16); }
int32_t row_of(uint32_t packed) { return static_cast<int16_t>(packed & 0xFFFF); }

// An address at base + index * stride that lies inside the 32-bit space, or none.
std::optional<uint32_t> element(uint32_t base, int64_t index, uint32_t stride) {
    // The sum is done in 64 bits so a negative or overflowing address is caught instead of
    // wrapping: base 0x10, index -5 and stride 4 give -4, which returns none.
    const int64_t a = static_cast<int64_t>(base) + index * static_cast<int64_t>(stride);
    if (a < 0 || a > 0xFFFFFFFFll) return std::nullopt;
    return static_cast<uint32_t>(a);
}

// Reads guest values at link addresses by first translating them through the resolved Locations in
// the check; a failed read gives an empty optional.
struct Game {
    Context& c;
    std::optional<uint32_t> u32(uint32_t link_address) { return c.ranges.read_u32(c.check.where.at(link_address)); }
    std::optional<int32_t> i32(uint32_t link_address) { return c.ranges.read_i32(c.check.where.at(link_address)); }
    std::optional<float> f32(uint32_t link_address) { return c.ranges.read_f32(c.check.where.at(link_address)); }
    uint32_t host(uint32_t link_address) const { return c.check.where.at(link_address); }
};

bool info(Context& c) { return c.log.enabled(sink::Info); }

template <size_t N>
std::string words(const std::array<uint32_t, N>& a) {
    return debugfmt::form(a);
}

std::string join(const std::vector<std::string>& texts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i) out += sep;
        out += texts[i];
    }
    return out;
}

// Flattens Glide's combine and blend fields into the same array order PState uses, so the two
// compare with ==.
std::array<uint32_t, 5> combine(const glide::CombineFields& f) { return {f.function, f.factor, f.local, f.other, f.invert}; }
std::array<uint32_t, 4> blend(const glide::BlendFields& b) {
    return {b.rgb_source, b.rgb_destination, b.alpha_source, b.alpha_destination};
}

std::string tex_binding(const glide::TextureSource& t) {
    return fmt::format(
        "TexBinding {{ valid: {}, start: {}, even_odd: {}, info: TexInfo {{ small_lod: {}, large_lod: {}, aspect: {}, "
        "format: {}, data: {} }} }}",
        t.valid, t.start, t.even_odd, t.small_lod, t.large_lod, t.aspect, t.format, t.data);
}

// A Glide vertex as the game wrote it (60 bytes of f32).
struct GameVertex {
    float x, y, z, r, g, b, ooz, a, oow, sow, tow;
};
// Only the first 11 floats (44 bytes) are copied, but the whole kGlideVertexBytes span must be
// readable.
std::optional<GameVertex> read_vertex(ReadableRanges& ranges, uint32_t address) {
    std::array<float, 11> f;
    if (!ranges.covers(address, kGlideVertexBytes) || !ranges.read(address, std::as_writable_bytes(std::span(f))))
        return std::nullopt;
    return GameVertex{f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10]};
}

double length(const std::array<double, 3>& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }
std::array<double, 3> sub(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
std::array<double, 3> cross(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const std::array<double, 3>& a, const std::array<double, 3>& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// A model vertex is three int16 values at a byte offset into the model array.
std::optional<std::array<double, 3>> model_vertex(ReadableRanges& ranges, uint32_t array, uint16_t offset) {
    std::array<int16_t, 3> p;
    if (!ranges.read(add(array, offset), std::as_writable_bytes(std::span(p)))) return std::nullopt;
    return std::array<double, 3>{double(p[0]), double(p[1]), double(p[2])};
}

// The view array holds three int32 values per vertex, 12 bytes against the model array's 6, so
// twice the model offset lands on the same vertex.
std::optional<std::array<int32_t, 3>> view_vertex(Game& g, uint16_t offset) {
    std::array<int32_t, 3> v;
    if (!g.c.ranges.read(add(g.host(link::kViewVertices), 2 * int64_t{offset}), std::as_writable_bytes(std::span(v))))
        return std::nullopt;
    return v;
}

// Screen words are read at the model offset itself, taken as a byte offset.
std::optional<uint32_t> screen_word(Game& g, uint16_t offset) {
    return g.c.ranges.read_u32(add(g.host(link::kScreenWords), offset));
}

// 2 x the largest |P| of the whole part (up to the 0x7FFF end mark, at most 4096 vertices),
// cached per frame by the array's address.
double part_extent(Context& c, uint32_t array) {
    // The cache lives for one frame, because check_summary clears it when a new frame begins.
    if (auto it = c.check.part_cache.find(array); it != c.check.part_cache.end()) return it->second;
    double largest = 0;
    for (uint32_t i = 0; i < 4096; ++i) {
        std::array<int16_t, 3> p;
        if (!c.ranges.read(add(array, int64_t{i} * 6), std::as_writable_bytes(std::span(p)))) break;
        // An x value of 0x7FFF ends the list; an unreadable vertex also ends it, so the extent
        // covers only the vertices read up to that point.
        if (p[0] == 0x7FFF) break;
        largest = std::max(largest, length({double(p[0]), double(p[1]), double(p[2])}));
    }
    // A part whose first vertex is the end mark is cached with extent 0.
    c.check.part_cache.emplace(array, 2 * largest);
    return 2 * largest;
}

// Compares a polygon's stored normal and its +20h value h with the shape of its model vertices,
// and counts the outcomes in m; an unreadable array pointer or vertex stops the function before
// anything is counted. The caller guarantees at least three offsets.
void shape_statistics(Context& c, Game& g, ModeStats& m, uint32_t record, std::span<const uint16_t> offsets,
                      const std::array<int32_t, 3>& normal, int32_t h) {
    auto array = g.u32(link::kModelVertexPointer);
    if (!array) return;
    std::vector<std::array<double, 3>> p;
    for (uint16_t o : offsets) {
        auto v = model_vertex(c.ranges, *array, o);
        if (!v) return;
        p.push_back(*v);
    }
    const std::array<double, 3> n{double(normal[0]), double(normal[1]), double(normal[2])};
    const auto cr = cross(sub(p[1], p[0]), sub(p[2], p[0]));
    // A zero normal is counted apart; a degenerate triangle, whose cross product is zero, is
    // counted in none of the normal buckets.
    if (dot(n, n) == 0) {
        ++m.normal_zero;
    } else if (length(cr) != 0) {
        const double cosine = dot(n, cr) / (length(n) * length(cr));
        // A |cosine| above 0.99 means within about 8 degrees of the cross product or of its
        // opposite.
        if (cosine > 0.99) ++m.normal_along;
        else if (cosine < -0.99) ++m.normal_opposite;
        else ++m.normal_other;
    }
    // d is the largest distance between any two vertices, largest is the largest distance from the
    // origin, and from0 is the largest distance from vertex 0.
    double d = 0, largest = 0, from0 = 0;
    for (size_t i = 0; i < p.size(); ++i) {
        largest = std::max(largest, length(p[i]));
        from0 = std::max(from0, length(sub(p[i], p[0])));
        for (size_t j = i + 1; j < p.size(); ++j) d = std::max(d, length(sub(p[i], p[j])));
    }
    const double hd = h;
    // "Equal" means within 0.5, or that rounding d gives h: with h 10, d 10.4 counts as equal,
    // while d 10.8 (round 11) counts as within 1.
    if (std::abs(hd - d) < 0.5 || std::round(d) == hd) {
        ++m.h_equal;
    } else if (std::abs(hd - d) <= 1) {
        ++m.h_within1;
    } else {
        ++m.h_other;
        if (!m.h_example) m.h_example = fmt::format("record {:#x}: +20h {}, largest distance {:.2f}", record, h, d);
    }
    // Five candidate formulas for h; their order must match h_candidates and the labels in the
    // summary text.
    const std::array<double, 5> candidates{2 * largest, largest, std::abs(dot(n, p[0])) / 16384.0, from0,
                                           part_extent(c, *array)};
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (std::abs(hd - candidates[i]) <= 1) ++m.h_candidates[i];
    }
    auto s0 = screen_word(g, offsets[0]), s1 = screen_word(g, offsets[1]), s2 = screen_word(g, offsets[2]);
    if (s0 && s1 && s2) {
        const int64_t w = setup_winding(*s0, *s1, *s2);
        // Buckets: below -20, -20 to -1, 0, and above 0.
        ++m.winding[w < -20 ? 0 : w < 0 ? 1 : w == 0 ? 2 : 3];
    }
    auto backface = g.u32(link::kBackfaceSwitch);
    auto mirror = g.u32(link::kMirrorWord);
    // Counted only when the back-face switch is nonzero and bit 0 of the mirror word is clear.
    if (backface && mirror && *backface != 0 && (*mirror & 1) == 0) ++m.backface_on;
    std::array<float, 9> mat;
    auto v0 = view_vertex(g, offsets[0]);
    if (v0 && c.ranges.read(g.host(link::kCameraMatrix), std::as_writable_bytes(std::span(mat)))) {
        std::array<double, 3> mn{};
        for (int i = 0; i < 3; ++i) {
            // mn is the normal as a row vector times the 3x3 matrix read in row order: mn[i] = sum
            // over j of n[j]·mat[j·3 + i].
            for (int j = 0; j < 3; ++j) mn[i] += double(mat[j * 3 + i]) * n[j];
        }
        // The sign of vertex 0's view position dotted with the transformed normal.
        const double s = dot({double((*v0)[0]), double((*v0)[1]), double((*v0)[2])}, mn);
        if (s > 0) ++m.view_positive;
        else if (s < 0) ++m.view_negative;
        else ++m.view_zero;
    }
}

// Reflection offsets of the polygon: (ou, ov).
std::pair<int32_t, int32_t> reflection_offsets(Context& c, Game& g) {
    auto word = g.u32(link::kObjectWord);
    // Bit 30 of the object word marks that the rest of the word is a record address; without it
    // the offsets are (0, 0).
    if (!word || (*word & 0x40000000u) == 0) return {0, 0};
    const uint32_t rec = *word & ~0x40000000u;
    std::array<float, 3> f;
    if (!c.ranges.read(add(rec, 0x30), std::as_writable_bytes(std::span(f)))) return {0, 0};
    // The first and third floats at +30h are rounded and cut to their low 8 bits: 300.4 rounds to
    // 300, and 300 & 0xFF = 44.
    return {round_to_i32(f[0]) & 0xFF, round_to_i32(f[2]) & 0xFF};
}

void reflection_check(Context& c, Game& g, ModeStats& m, const std::vector<uint16_t>& offsets,
                      const std::vector<PredictedVertex>& vertices) {
    const auto [ou, ov] = reflection_offsets(c, g);
    const uint32_t refl = g.host(link::kReflection);
    auto su = c.ranges.read_u32(add(refl, 0xC));
    auto sv = c.ranges.read_u32(add(refl, 0x14));
    // The offsets are compared with two words of the reflection block; this count is kept apart
    // from the per-vertex check.
    if (su && sv && (static_cast<uint32_t>(ou) != *su || static_cast<uint32_t>(ov) != *sv)) ++m.offsets_bad;
    auto list = g.u32(link::kNormalListPointer);
    // A list pointer of 0, or one whose low half is 0xFFFF, means there is no normal list.
    if (!list || *list == 0 || (*list & 0xFFFF) == 0xFFFF) return;
    auto count = c.ranges.read_u32(*list);
    auto scale = c.ranges.read_f32(add(refl, 0x34));
    auto cam_scale = g.f32(link::kCameraScale);
    auto camera = g.u32(link::kCameraPointer);
    if (!count || !scale || !cam_scale || !camera) return;
    std::array<int32_t, 9> raw;
    if (!c.ranges.read(add(*camera, 0x118), std::as_writable_bytes(std::span(raw)))) return;
    std::array<double, 9> mat;
    // Each scaled camera entry is rounded to float precision before it is held as a double.
    for (size_t i = 0; i < 9; ++i) mat[i] = static_cast<float>(double(raw[i]) * double(*cam_scale));
    for (size_t i = 0; i < vertices.size(); ++i) {
        const uint16_t o = offsets[i];
        // Normals are indexed by vertex number o / 6 and sit 12 bytes apart after a 4-byte count;
        // offsets that are not multiples of 6, or that lie past the count, are skipped.
        if (o % 6 != 0 || o / 6u >= *count) continue;
        std::array<float, 3> nf;
        if (!c.ranges.read(add(*list, 4 + int64_t{o / 6} * 12), std::as_writable_bytes(std::span(nf)))) continue;
        auto view = view_vertex(g, o);
        if (!view) continue;
        std::array<double, 3> n{};
        for (int r = 0; r < 3; ++r) {
            for (int k = 0; k < 3; ++k) n[r] += mat[k * 3 + r] * double(nf[k]);
        }
        std::array<double, 3> e{double((*view)[0]), double((*view)[1]), double((*view)[2])};
        const double len = length(e);
        for (auto& x : e) x /= len;
        // R = 2(e·n)n - e; its x component gives u and its z component gives v, each scaled,
        // reduced by the offset, raised by 127 and cut to 16 bits.
        const double d = 2 * dot(e, n);
        const auto pu = static_cast<int16_t>(round_to_i32((d * n[0] - e[0]) * double(*scale)) - ou + 127);
        const auto pv = static_cast<int16_t>(round_to_i32((d * n[2] - e[2]) * double(*scale)) - ov + 127);
        ++m.reflection_checked;
        // The predicted u and v came from the game's texture-coordinate table, so this compares
        // the table with the formula.
        if (pu != vertices[i].u || pv != vertices[i].v) {
            ++m.reflection_bad;
            if (!m.first_mismatch)
                m.first_mismatch = fmt::format("frame {} reflection uv of vertex {}: table ({}, {}), formula ({}, {})",
                                               c.frame, i, vertices[i].u, vertices[i].v, pu, pv);
        }
    }
}

// Logs one sampled polygon: its 36-byte record, the five material words, the texture and the
// predicted state, then each vertex. Unreadable record or material words print as zeros.
void write_sample(Context& c, const PolyPrediction& p, uint32_t texture_number, float s_scale, float t_scale) {
    std::array<uint16_t, 18> rec{};
    (void)c.ranges.read(p.record, std::as_writable_bytes(std::span(rec)));
    std::array<uint32_t, 5> mat{};
    (void)c.ranges.read(p.material, std::as_writable_bytes(std::span(mat)));
    std::vector<std::string> r, m;
    for (auto w : rec) r.push_back(fmt::format("{:04x}", w));
    for (auto w : mat) m.push_back(fmt::format("{:x}", w));
    c.log.write(sink::Info, fmt::format("polygon sample frame {} mode {}: record {:#x} [{}] material {:#x} [{}] texture "
                                        "{:#x} entry {:#x} scale ({}, {}) state {}",
                                        c.frame, p.kind, p.record, join(r, " "), p.material, join(m, " "), texture_number,
                                        p.texture, plain(s_scale), plain(t_scale), describe(p.state)));
    for (size_t i = 0; i < p.vertices.size(); ++i) {
        const auto& v = p.vertices[i];
        const std::string rgb = p.flat ? " rgb " + debugfmt::form(p.colour) : "";
        c.log.write(sink::Info, fmt::format("    predicted vertex {}: x {} y {} 1/w {} uv ({}, {}) s {} t {}{}", i,
                                            plain(v.x), plain(v.y), plain(v.oow), v.u, v.v, plain(v.sow / v.oow),
                                            plain(v.tow / v.oow), rgb));
    }
}

bool texture_matches(const glide::TextureSource& t, uint32_t small, uint32_t large, uint32_t aspect, uint32_t format,
                     std::optional<uint32_t> start) {
    // The format is compared on its low 4 bits and the aspect on its low 3, data must be 0, and an
    // unreadable TMU start never matches.
    return t.small_lod == small && t.large_lod == large && t.format == (format & 0xF) && t.aspect == (aspect & 7) &&
           t.data == 0 && start && t.start == *start;
}

}  // namespace

// Accepts an optional '+' followed by decimal digits only: "+42" gives 42, while "", "+", "-1",
// "1e3" and anything past 2^64 - 1 give none. The overflow test v > (max - d) / 10 rejects exactly
// the steps where v·10 + d would exceed the maximum.
std::optional<uint64_t> parse_switch(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    std::string_view s = *text;
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return std::nullopt;
        const uint64_t d = static_cast<uint64_t>(ch - '0');
        if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

template <typename F>
static std::string plain_of(F v) {
    // NaN and infinities are spelled out; the fixed to_chars form is the shortest that
    // round-trips, and 400 bytes holds it even for the smallest subnormals, which need a little
    // over 320 characters.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}
std::string plain(double v) { return plain_of(v); }
std::string plain(float v) { return plain_of(v); }

std::string describe(const PState& s) {
    // The clamp prints as "Some((s, t))" or "None".
    const std::string clamp = s.clamp ? fmt::format("Some(({}, {}))", s.clamp->first, s.clamp->second) : "None";
    return fmt::format(
        "PState {{ color_combine: {}, alpha_combine: {}, blend: {}, chromakey: {}, chromakey_value: {}, clamp: {}, "
        "constant: {}, tex_entry: {}, fog: {} }}",
        words(s.color_combine), words(s.alpha_combine), words(s.blend), s.chromakey, debugfmt::form(s.chromakey_value),
        clamp, debugfmt::form(s.constant), debugfmt::form(s.tex_entry), s.fog);
}

// Predicts the Glide state the game sets for a draw mode. For example, mode 1 with no tint and fog
// on gives color_combine {3, 8, 1, 1, 0}, chromakey 1 with the record's key, clamp (1, 1), the
// texture entry and fog 2.
PState predict_state(const StateInputs& in) {
    PState s;
    // The combine factor is 1 for a tinted polygon and 8 otherwise.
    const uint32_t f = in.tint != 0 ? 1 : 8;
    const uint32_t fog = in.fog_on ? 2 : 0;
    s.alpha_combine = {3, 8, 1, 1, 0};
    s.blend = {4, 0, 4, 0};
    s.fog = fog;
    // Flat mode 2 predicts only the combines, blend and fog, so triangle_observer skips its
    // chroma-value, clamp, constant and texture checks.
    if (in.kind == 2) {
        s.color_combine = {3, 8, 1, 0, 0};
        return s;
    }
    s.color_combine = {3, f, 1, 1, 0};
    s.clamp = std::pair<uint32_t, uint32_t>{1, 1};
    if (in.tint != 0) s.constant = in.tint_colour;
    s.tex_entry = in.texture_record;
    switch (in.kind) {
    case 1:
        s.chromakey = 1;
        s.chromakey_value = in.chroma_key;
        break;
    case 3:
        s.blend = {4, 2, 4, 0};
        s.chromakey = 1;
        s.chromakey_value = in.chroma_key;
        break;
    case 5:
        s.clamp = std::pair<uint32_t, uint32_t>{0, 0};
        break;
    case 6:
        s.blend = {1, 5, 4, 0};
        break;
    case 7:
        // Mode 7 with a nonzero texture word at +34h uses a different blend and turns fog off.
        if (in.record_34h != 0) {
            s.blend = {2, 2, 4, 0};
            s.fog = 0;
        } else {
            s.blend = {1, 5, 4, 0};
        }
        break;
    default:
        break;
    }
    return s;
}

// Keeps at most kHistogramKeys distinct keys: known keys keep counting, and new keys past the
// limit are dropped without notice.
void Histogram::add(uint32_t key) {
    if (auto it = counts.find(key); it != counts.end()) {
        ++it->second;
    } else if (counts.size() < kHistogramKeys) {
        counts.emplace(key, 1);
    }
}

std::string Histogram::text() const {
    std::string out;
    for (const auto& [k, n] : counts) {
        if (!out.empty()) out += ' ';
        out += fmt::format("{:#x}:{}", k, n);
    }
    return out;
}

// Maps each link address in kLinks to its host address; the first address outside the image stops
// with an error naming it. Locations is filled only from this list, so every link the observers
// read must appear in it.
std::expected<Locations, std::string> resolve(const guestview::GuestView& view) {
    static constexpr uint32_t kLinks[] = {
        link::kScreenWords, link::kViewVertices, link::kModelVertexPointer, link::kTexCoordPointer,
        link::kMaterialBase, link::kColumnTablePointer, link::kColumnBase, link::kRowTable, link::kRowBase,
        link::kOowConstant, link::kTextureRecords, link::kTints, link::kFogSwitch, link::kAnimationWord,
        link::kEnvAnimationWord, link::kEnvLibrary, link::kObjectWord, link::kNormalListPointer, link::kCameraPointer,
        link::kCameraScale, link::kReflection, link::kCameraMatrix, link::kBackfaceSwitch, link::kMirrorWord,
        link::kDrawKind, link::kFirstVertex, link::kSecondVertexPointer, link::kTmuStarts, link::kClipBound32,
        link::kClipBound16, link::kSkySwitch, link::kViewCameraPointer, link::kPitch, link::kHorizon,
        link::kScreenRows, link::kSkyRightDisplacement, link::kGroundColour, link::kQuadVertices, link::kSkyTexInfo,
        link::kSkyTmuStart};
    Locations out;
    for (uint32_t l : kLinks) {
        auto h = view.link_to_host(l);
        if (!h) return std::unexpected(fmt::format("link address {:#x} is outside the image", l));
        out.host.emplace(l, *h);
    }
    return out;
}

PolyCheck make_check(uint64_t period, std::optional<uint64_t> sample, Locations where) {
    PolyCheck c;
    // A period of 0 is raised to 1, so frames_seen % period never divides by zero.
    c.period = std::max<uint64_t>(period, 1);
    c.sample = sample;
    c.where = std::move(where);
    return c;
}

// True when any vertex has a negative column or row or a row past row_bound, or when the largest
// column and largest row, packed back into one signed word, exceed packed_bound. The column
// therefore decides unless it ties with the bound's. Empty input is never clipped.
bool clipped_2d(std::span<const uint32_t> packed, int16_t row_bound, int32_t packed_bound) {
    if (packed.empty()) return false;
    int32_t min_x = INT32_MAX, min_y = INT32_MAX, max_x = INT32_MIN, max_y = INT32_MIN;
    for (uint32_t p : packed) {
        min_x = std::min(min_x, column_of(p));
        max_x = std::max(max_x, column_of(p));
        min_y = std::min(min_y, row_of(p));
        max_y = std::max(max_y, row_of(p));
    }
    if (min_x < 0 || min_y < 0 || max_y > row_bound) return true;
    const auto both = static_cast<int32_t>((static_cast<uint32_t>(max_x) << 16) | static_cast<uint16_t>(max_y));
    return both > packed_bound;
}

// The 2D cross product of the edges taken from the packed words: p0 (0, 0), p1 (10, 0) and p2 (0,
// 10) give (-10)·(-10) + 0·0 = 100.
int64_t setup_winding(uint32_t p0, uint32_t p1, uint32_t p2) {
    const int64_t x0 = column_of(p0), y0 = row_of(p0), x1 = column_of(p1), y1 = row_of(p1), x2 = column_of(p2),
                  y2 = row_of(p2);
    return (x0 - x1) * (y0 - y2) + (x2 - x0) * (y0 - y1);
}

int32_t round_to_i32(double v) {
    // NaN and values outside the int32 range give INT32_MIN; nearbyint follows the current
    // rounding mode, so with the default mode 2.5 gives 2. The second check catches a mode that
    // rounds a boundary value outward.
    if (!(v >= -2147483648.5 && v < 2147483647.5)) return INT32_MIN;
    const double r = std::nearbyint(v);
    if (r < -2147483648.0 || r > 2147483647.0) return INT32_MIN;
    return static_cast<int32_t>(r);
}

int32_t truncate_to_i32(float v) {
    // NaN gives 0, values beyond the range saturate, and everything else truncates toward zero, so
    // -1.7 gives -1.
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0f) return INT32_MAX;
    if (v <= -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(v);
}

bool nearly_equal(float a, float b) {
    // A relative tolerance of 1e-6 of the larger magnitude plus 1e-9 absolute: 1000 and 1000.0005
    // count as equal (the allowance is about 0.001); NaN is never equal to anything.
    if (a == b) return true;
    const float largest = std::max(std::abs(a), std::abs(b));
    return std::abs(double(a) - double(b)) <= double(largest) * 1e-6 + 1e-9;
}

void check_summary(Context& c) {
    PolyCheck& k = c.check;
    // Counts each frame once, whichever observer sees it first; the very first call always counts.
    if (k.seen_any && c.frame == k.last_frame) return;
    k.seen_any = true;
    k.last_frame = c.frame;
    ++k.frames_seen;
    // The part extents are measured again in each frame.
    k.part_cache.clear();
    // Counting goes on when Info logging is off; only the writing is skipped.
    if (k.frames_seen % k.period != 0 || !info(c)) return;
    c.log.write(sink::Info, fmt::format("polygon check: summary up to frame {} ({} frames), {} near-clipped polygons "
                                        "(not predicted)",
                                        c.frame, k.frames_seen, k.near_clipped));
    for (size_t kind = 0; kind < k.modes.size(); ++kind) {
        const ModeStats& m = k.modes[kind];
        // Modes with neither polygons nor triangles are left out of the summary.
        if (m.polygons == 0 && m.triangles == 0) continue;
        std::vector<std::string> states;
        for (size_t i = 0; i < m.state.size(); ++i) {
            if (m.state[i]) states.push_back(fmt::format("{} {}", kStateNames[i], m.state[i]));
        }
        c.log.write(sink::Info,
                    fmt::format("  mode {}: {} polygons ({} through the 2D clipper), {} triangles ({} unpredicted), {} "
                                "vertices checked in fan order ({} out of order); 2D-clipped polygons: {} vertices "
                                "found by position ({} differing), {} new; s/t mismatches {} (max |err| {:.2f}), 1/w "
                                "mismatches {}, colour mismatches {}, state mismatches [{}]; reflection uv {} checked, "
                                "{} bad (offsets bad {}); tinted {}",
                                kind, m.polygons, m.clipped_2d, m.triangles, m.unpredicted, m.fan_checked,
                                m.out_of_order, m.found_by_position, m.differing, m.new_vertices, m.st_mismatches,
                                m.max_st_error, m.oow_mismatches, m.colour_mismatches, join(states, ", "),
                                m.reflection_checked, m.reflection_bad, m.offsets_bad, m.tinted));
        c.log.write(sink::Info, fmt::format("    vertex counts [{}] material types [{}] record+0 [{}] record+2 [{}] "
                                            "texture formats [{}] texture+34h [{}]",
                                            m.vertex_counts.text(), m.material_types.text(), m.record0.text(),
                                            m.record2.text(), m.formats.text(), m.texture34.text()));
        c.log.write(sink::Info,
                    fmt::format("    vertex list closed {} / not {}; normal zero {}, along (v1-v0)x(v2-v0) {}, opposite "
                                "{}, other {}; +20h = largest vertex distance {} (within 1: {}, other {}{}); set-up "
                                "winding [< -20: {}, -20..-1: {}, 0: {}, > 0: {}]",
                                m.closed, m.not_closed, m.normal_zero, m.normal_along, m.normal_opposite,
                                m.normal_other, m.h_equal, m.h_within1, m.h_other,
                                m.h_example ? ", e.g. " + *m.h_example : "", m.winding[0], m.winding[1], m.winding[2],
                                m.winding[3]));
        c.log.write(sink::Info,
                    fmt::format("    +20h within 1 of: 2 x largest |v| {}, largest |v| {}, |n.v0| / 16384 {}, largest "
                                "|v - v0| {}, 2 x largest |v| of the part {}; set-up back-face test on for {}; (v0 - "
                                "eye).n in view space > 0: {}, < 0: {}, 0: {}",
                                m.h_candidates[0], m.h_candidates[1], m.h_candidates[2], m.h_candidates[3],
                                m.h_candidates[4], m.backface_on, m.view_positive, m.view_negative, m.view_zero));
        if (m.first_mismatch) c.log.write(sink::Info, "    first mismatch: " + *m.first_mismatch);
    }
    c.log.write(sink::Info, fmt::format("  sky (mode 8): {} quads, {} mismatches; ground quads {}, {} mismatches{}",
                                        k.sky_quads, k.sky_mismatches, k.ground_quads, k.ground_mismatches,
                                        k.first_sky_mismatch ? "; first: " + *k.first_sky_mismatch : ""));
    if (k.bad_game_data)
        c.log.write(sink::Info, fmt::format("  {} polygons with game indices or pointers to nothing usable (not "
                                            "predicted)",
                                            k.bad_game_data));
}

// A near-clipped polygon drops any pending prediction, so its triangles count as unpredicted.
void clipped_observer(Context& c) {
    check_summary(c);
    c.check.pending.reset();
    ++c.check.near_clipped;
}

// Builds the prediction for one polygon record. Every failure after the record is read clears
// pending, so the triangles that follow are not compared against an older polygon.
void sample_observer(Context& c, uint8_t kind, uint32_t record) {
    check_summary(c);
    PolyCheck& k = c.check;
    Game g{c};
    // Statistics exist only for modes 0 to 7.
    if (kind > 7) return;
    ModeStats& m = k.modes[kind];
    std::array<uint8_t, 36> rec;
    if (!c.ranges.covers(record, rec.size()) || !c.ranges.read(record, std::as_writable_bytes(std::span(rec)))) {
        k.pending.reset();
        return;
    }
    // Little-endian values assembled from the 36-byte copy of the record.
    auto u16_at = [&](size_t o) { return static_cast<uint16_t>(rec[o] | (rec[o + 1] << 8)); };
    auto i32_at = [&](size_t o) {
        return static_cast<int32_t>(uint32_t(rec[o]) | uint32_t(rec[o + 1]) << 8 | uint32_t(rec[o + 2]) << 16 |
                                    uint32_t(rec[o + 3]) << 24);
    };
    ++m.polygons;
    m.record0.add(u16_at(0));
    // In mode 2, record+2 holds the colour, so it is not counted there.
    if (kind != 2) m.record2.add(u16_at(2));
    const uint16_t n = u16_at(6);
    m.vertex_counts.add(n);

    auto base = g.u32(link::kMaterialBase);
    // The material offset is a signed 16-bit value from the base: 0xFFF0 means base - 16.
    const auto material = base ? add(*base, static_cast<int16_t>(u16_at(4))) : 0u;
    std::array<uint32_t, 5> mat{};
    // n + 1 offsets are read so the entry after the last vertex can be compared with the first; n
    // must be between 3 and 16, and the read is not attempted otherwise.
    std::vector<uint16_t> offsets(n + 1u);
    if (n < 3 || n > 16 || !base ||
        !c.ranges.read(material, std::as_writable_bytes(std::span(mat))) ||
        !c.ranges.read(add(record, 8), std::as_writable_bytes(std::span(offsets)))) {
        k.pending.reset();
        return;
    }
    if (offsets[n] == offsets[0]) ++m.closed;
    else ++m.not_closed;
    // The normal is at record +14h to +1Ch and h at +20h.
    shape_statistics(c, g, m, record, std::span(offsets).first(n), {i32_at(0x14), i32_at(0x18), i32_at(0x1C)},
                     i32_at(0x20));
    m.material_types.add(mat[0]);

    PolyPrediction p;
    p.kind = kind;
    p.record = record;
    p.material = material;
    p.material_type = mat[0];
    p.flat = kind == 2;
    float s_scale = 0, t_scale = 0;
    uint32_t texture_number = 0;
    size_t count = n;
    if (p.flat) {
        const uint16_t col = u16_at(2);
        // RGB565 widened to 8 bits by shifting, with the low bits left empty: 0xFFFF gives (248,
        // 252, 248).
        p.colour = {float((col >> 8) & 0xF8), float((col >> 3) & 0xFC), float((col << 3) & 0xFF)};
        auto fog = g.u32(link::kFogSwitch);
        p.state = predict_state({.kind = 2, .fog_on = fog && *fog != 0});
    } else {
        auto word = g.u32(kind == 5 ? link::kEnvAnimationWord : link::kAnimationWord);
        if (!word) {
            ++k.bad_game_data;
            k.pending.reset();
            return;
        }
        const uint32_t w = *word;
        // Bits 17 and 18 (mask 0x60000) are the tint, and a tinted word keeps only its low 16 bits
        // as the phase; mode 5 is never tinted.
        const uint32_t tint = kind == 5 ? 0 : (w & 0x60000u);
        const uint32_t phase = tint == 0 ? w : (w & 0xFFFF);
        // The frame list is at base + mat[1], except in mode 5 with a library whose low 28 bits
        // are nonzero, where it is the library address plus the library's word at +4.
        std::optional<uint32_t> list = add(*base, mat[1]);
        if (kind == 5) {
            auto lib = g.u32(link::kEnvLibrary);
            if (lib && (*lib & 0x0FFFFFFFu) != 0) {
                auto rel = c.ranges.read_u32(add(*lib, 4));
                list = rel ? std::optional(add(*lib, *rel)) : std::nullopt;
            }
        }
        auto frames = list ? c.ranges.read_i32(*list) : std::nullopt;
        // 32-bit product as the game computes it, then an arithmetic shift.
        const auto product = static_cast<int32_t>(phase * static_cast<uint32_t>(frames.value_or(0)));
        // The phase scales the frame count: with 8 frames, phase 0x2000 gives (0x2000 · 8) >> 14 =
        // 4 for modes other than 5, which shift by 16 instead.
        const int32_t frame = product >> (kind == 5 ? 16 : 14);
        // Texture numbers start 8 bytes into the list, 4 bytes each, after the frame count and one
        // more word.
        std::optional<uint32_t> entry_at = list ? element(*list, int64_t{frame} + 2, 4) : std::nullopt;
        // A frame outside [0, frames), or a count that is not positive, leaves the number
        // unresolved, and the polygon then counts as bad game data.
        auto number = (frames && *frames > 0 && frame >= 0 && frame < *frames && entry_at)
                          ? c.ranges.read_u32(*entry_at)
                          : std::nullopt;
        // The number indexes the game's texture records with stride kRecordSize and must be below
        // kRecordCount.
        auto texture = number && *number < textures::kRecordCount
                           ? element(g.host(link::kTextureRecords), *number, textures::kRecordSize)
                           : std::nullopt;
        std::array<uint8_t, 56> tex{};
        if (!texture || !c.ranges.covers(*texture, tex.size()) ||
            !c.ranges.read(*texture, std::as_writable_bytes(std::span(tex)))) {
            ++k.bad_game_data;
            k.pending.reset();
            return;
        }
        auto word_at = [&](size_t o) {
            uint32_t v;
            std::memcpy(&v, tex.data() + o, 4);
            return v;
        };
        // In the 56-byte texture record, the s and t scales are floats at +44 and +48, alongside
        // the chroma key at +14h, the format at +24h and the word at +34h.
        std::memcpy(&s_scale, tex.data() + 44, 4);
        std::memcpy(&t_scale, tex.data() + 48, 4);
        texture_number = *number;
        p.texture = *texture;
        auto fog = g.u32(link::kFogSwitch);
        // The tint bits choose one of four tint colours: tint 0x40000 gives (0x40000 >> 17) & 3 =
        // 2. An unreadable colour predicts 0.
        auto tint_colour = c.ranges.read_u32(add(g.host(link::kTints), 4 * int64_t{(tint >> 17) & 3}));
        p.state = predict_state({.kind = kind,
                                 .texture_record = *texture,
                                 .chroma_key = word_at(0x14),
                                 .record_34h = word_at(0x34),
                                 .tint = tint,
                                 .tint_colour = tint_colour.value_or(0),
                                 .fog_on = fog && *fog != 0});
        m.formats.add(word_at(36));
        if (kind == 7) m.texture34.add(word_at(0x34));
        if (tint != 0) ++m.tinted;
        // Textured polygons predict at most 4 vertices; flat ones predict all n.
        count = std::min<size_t>(n, 4);
    }

    // Screen words of the vertices to be predicted, the 2D clip test and the vertices.
    std::vector<uint32_t> packed;
    for (size_t i = 0; i < count; ++i) {
        auto s = screen_word(g, offsets[i]);
        if (!s) {
            ++k.bad_game_data;
            k.pending.reset();
            return;
        }
        packed.push_back(*s);
    }
    auto bound32 = g.i32(link::kClipBound32);
    auto bound16 = c.ranges.read_i16(g.host(link::kClipBound16));
    // Without readable bounds the polygon is treated as unclipped.
    p.clipped = bound32 && bound16 && clipped_2d(packed, *bound16, *bound32);
    if (p.clipped) ++m.clipped_2d;
    auto column_table = g.u32(link::kColumnTablePointer);
    auto column_base = g.i32(link::kColumnBase);
    auto row_base = g.i32(link::kRowBase);
    double k_oow = 0;
    // The 1/w constant is a double in guest memory; 1/w = k / (z - 128), so k 1024 and view z 640
    // give 2.0.
    const bool have_k = c.ranges.read(g.host(link::kOowConstant), std::as_writable_bytes(std::span(&k_oow, 1)));
    auto coords = g.u32(link::kTexCoordPointer);
    for (size_t i = 0; i < count; ++i) {
        PredictedVertex v;
        // The screen column and row, plus their bases, index the game's float tables of screen x
        // and y.
        const int64_t ci = int64_t{column_of(packed[i])} + column_base.value_or(0);
        const int64_t ri = int64_t{row_of(packed[i])} + row_base.value_or(0);
        auto xa = column_table ? element(*column_table, ci, 4) : std::nullopt;
        auto ya = element(g.host(link::kRowTable), ri, 4);
        auto x = xa ? c.ranges.read_f32(*xa) : std::nullopt;
        auto y = ya ? c.ranges.read_f32(*ya) : std::nullopt;
        auto view = view_vertex(g, offsets[i]);
        // Any missing piece discards the whole polygon rather than predicting part of it.
        if (!column_base || !row_base || !x || !y || !view || !have_k) {
            ++k.bad_game_data;
            k.pending.reset();
            return;
        }
        v.x = *x;
        v.y = *y;
        v.oow = static_cast<float>(k_oow / (double((*view)[2]) - 128.0));
        if (!p.flat) {
            auto u = coords ? c.ranges.read_i16(add(*coords, offsets[i])) : std::nullopt;
            auto vv = coords ? c.ranges.read_i16(add(*coords, int64_t{offsets[i]} + 2)) : std::nullopt;
            if (!u || !vv) {
                ++k.bad_game_data;
                k.pending.reset();
                return;
            }
            v.u = *u;
            v.v = *vv;
            // s/w = 1/w · u · s_scale, computed in double and rounded to float once.
            v.sow = static_cast<float>(double(v.oow) * double(v.u) * double(s_scale));
            v.tow = static_cast<float>(double(v.oow) * double(v.v) * double(t_scale));
        }
        p.vertices.push_back(v);
    }
    // The reflection check runs only in mode 5, against the u and v just read from the table.
    if (kind == 5) reflection_check(c, g, m, offsets, p.vertices);

    // Only on the sample frame with Info logging on, and at most kSamplesPerKind polygons per
    // mode.
    if (k.sample && c.frame == *k.sample && info(c) && k.sampled[kind] < kSamplesPerKind) {
        ++k.sampled[kind];
        p.sampled = true;
        write_sample(c, p, texture_number, s_scale, t_scale);
    }
    k.pending = std::move(p);
    // The counter restarts so that triangle t of this polygon expects fan vertices 0, t + 1 and t
    // + 2.
    k.triangle_counter = 0;
}

// Compares one triangle the game draws with the pending prediction for its mode. Vertices are
// matched by fan position or by screen position, then the render state is checked category by
// category. Only the first mismatch text per mode is kept for the summary.
void triangle_observer(Context& c, const GlideView& glide) {
    check_summary(c);
    PolyCheck& k = c.check;
    Game g{c};
    auto kind_word = g.u32(link::kDrawKind);
    if (!kind_word || *kind_word > 7) return;
    const uint32_t kind = *kind_word;
    ModeStats& m = k.modes[kind];
    ++m.triangles;
    // With no prediction, or one for another mode, the triangle is counted as unpredicted and not
    // compared.
    if (!k.pending || k.pending->kind != kind) {
        ++m.unpredicted;
        return;
    }
    const PolyPrediction& p = *k.pending;
    const uint32_t t = k.triangle_counter++;
    auto second = g.u32(link::kSecondVertexPointer);
    // The first vertex sits at a fixed link address; the second and third lie 60 bytes apart at
    // the pointed-to address.
    std::array<std::optional<GameVertex>, 3> gv{read_vertex(c.ranges, g.host(link::kFirstVertex)),
                                                second ? read_vertex(c.ranges, *second) : std::nullopt,
                                                second ? read_vertex(c.ranges, add(*second, 60)) : std::nullopt};
    if (!gv[0] || !gv[1] || !gv[2]) {
        ++k.bad_game_data;
        return;
    }
    // Fan order: triangle 1 of a quad expects vertices 0, 2 and 3.
    const std::array<uint64_t, 3> expected{0, uint64_t{t} + 1, uint64_t{t} + 2};
    std::vector<std::string> texts;
    for (size_t j = 0; j < 3; ++j) {
        const GameVertex& v = *gv[j];
        bool search = true;
        // Fan-order checks apply only to textured, unclipped polygons; flat or 2D-clipped polygons
        // go straight to the search by position.
        if (!p.flat && !p.clipped) {
            const uint64_t e = expected[j];
            if (e < p.vertices.size() && p.vertices[e].x == v.x && p.vertices[e].y == v.y) {
                search = false;
                const PredictedVertex& q = p.vertices[e];
                ++m.fan_checked;
                if (!nearly_equal(v.oow, q.oow)) {
                    ++m.oow_mismatches;
                    texts.push_back(fmt::format("1/w {} predicted {}", plain(v.oow), plain(q.oow)));
                }
                // The error in texel units, from s/w and t/w each divided by 1/w.
                const double err = std::max(std::abs(double(v.sow) / v.oow - double(q.sow) / q.oow),
                                            std::abs(double(v.tow) / v.oow - double(q.tow) / q.oow));
                if (err > m.max_st_error) m.max_st_error = err;
                if (!nearly_equal(v.sow, q.sow) || !nearly_equal(v.tow, q.tow)) {
                    ++m.st_mismatches;
                    texts.push_back(fmt::format("s/w t/w ({}, {}) predicted ({}, {})", plain(v.sow), plain(v.tow),
                                                plain(q.sow), plain(q.tow)));
                }
            } else {
                ++m.out_of_order;
                texts.push_back(fmt::format("vertex {} ({}, {}) not record vertex {} of an unclipped polygon", j,
                                            plain(v.x), plain(v.y), e));
            }
        }
        const PredictedVertex* found = nullptr;
        if (search) {
            for (const auto& q : p.vertices) {
                if (q.x == v.x && q.y == v.y) {
                    found = &q;
                    break;
                }
            }
            // Flat polygons compare only the colour of a vertex found by position.
            if (found && p.flat) {
                ++m.fan_checked;
                if (v.r != p.colour[0] || v.g != p.colour[1] || v.b != p.colour[2]) {
                    ++m.colour_mismatches;
                    texts.push_back(fmt::format("rgb ({}, {}, {}) predicted {}", plain(v.r), plain(v.g), plain(v.b),
                                                debugfmt::form(p.colour)));
                }
            } else if (found) {
                // Found by position after a failed fan match or a 2D clip; differing counts a
                // mismatch in any of 1/w, s/w or t/w.
                ++m.found_by_position;
                if (!nearly_equal(v.oow, found->oow) || !nearly_equal(v.sow, found->sow) ||
                    !nearly_equal(v.tow, found->tow))
                    ++m.differing;
            } else {
                // No predicted vertex has this screen position.
                ++m.new_vertices;
            }
        }
        if (p.sampled && info(c)) {
            // A skipped search means the fan match succeeded, so expected[j] is in range.
            const PredictedVertex* q = search ? found : &p.vertices[expected[j]];
            if (q) {
                c.log.write(sink::Info,
                            fmt::format("    triangle {} vertex {}: game x {} y {} 1/w {} s {} t {} rgba ({}, {}, {}, "
                                        "{}) | predicted s {} t {}",
                                        t, j, plain(v.x), plain(v.y), plain(v.oow), plain(v.sow / v.oow),
                                        plain(v.tow / v.oow), plain(v.r), plain(v.g), plain(v.b), plain(v.a),
                                        plain(q->sow / q->oow), plain(q->tow / q->oow)));
            } else {
                c.log.write(sink::Info, fmt::format("    triangle {} vertex {}: x {} y {} (made by the 2D clipper)", t, j,
                                                    plain(v.x), plain(v.y)));
            }
        }
    }

    // The render state, category by category.
    const glide::RenderState& s = glide.state;
    const PState& e = p.state;
    // Eleven categories, in kStateNames order, each counted at most once per triangle.
    std::array<bool, 11> bad{};
    bad[0] = combine(s.color_combine) != e.color_combine;
    bad[1] = combine(s.alpha_combine) != e.alpha_combine;
    bad[2] = blend(s.blend) != e.blend;
    bad[3] = s.chroma_mode != e.chromakey;
    // The chroma value, clamp and constant are checked only when the prediction has them.
    bad[4] = e.chromakey_value && s.chroma_value != *e.chromakey_value;
    bad[5] = e.clamp && (s.clamp_s != e.clamp->first || s.clamp_t != e.clamp->second);
    bad[6] = e.constant && s.constant_color != *e.constant;
    if (e.tex_entry) {
        std::array<uint32_t, 14> tex{};
        const bool readable = c.ranges.read(*e.tex_entry, std::as_writable_bytes(std::span(tex)));
        std::optional<uint32_t> start;
        if (readable) {
            // The TMU start slot is at kTmuStarts + tex[1] · 8; the lods, aspect and format are
            // words 6 to 9.
            auto slot = element(g.host(link::kTmuStarts), tex[1], 8);
            start = slot ? c.ranges.read_u32(*slot) : std::nullopt;
        }
        bad[7] = !readable || !texture_matches(s.texture, tex[6], tex[7], tex[8], tex[9], start);
        // With format 5, the 256-word palette at tex[3] must match Glide's palette entry for
        // entry.
        if (readable && tex[9] == 5) {
            std::array<uint32_t, 256> pal;
            const bool ok = c.ranges.covers(tex[3], sizeof pal) &&
                            c.ranges.read(tex[3], std::as_writable_bytes(std::span(pal)));
            bad[8] = !ok || glide.palette.size() != pal.size() ||
                     !std::equal(pal.begin(), pal.end(), glide.palette.begin());
        }
    }
    // Textured polygons expect both filters set to 1.
    bad[9] = !p.flat && (s.filter_min != 1 || s.filter_mag != 1);
    bad[10] = s.fog_mode != e.fog;
    for (size_t i = 0; i < bad.size(); ++i) {
        if (bad[i]) {
            ++m.state[i];
            texts.push_back(fmt::format("state {}", kStateNames[i]));
        }
    }
    if (p.sampled && info(c)) {
        c.log.write(sink::Info, fmt::format("    triangle {} Glide state: {} constant {:#x} chroma {} {:#x} blend {} "
                                            "clamp {} tex {}",
                                            t, words(combine(s.color_combine)), s.constant_color, s.chroma_mode,
                                            s.chroma_value, words(blend(s.blend)),
                                            words(std::array<uint32_t, 2>{s.clamp_s, s.clamp_t}), tex_binding(s.texture)));
    }
    // Only the first mismatch per mode is kept, and nothing here ever replaces it.
    if (!texts.empty() && !m.first_mismatch) {
        m.first_mismatch = fmt::format("frame {} record {:#x} material {:#x} type {:#x} texture {:#x}: {}", c.frame,
                                       p.record, p.material, p.material_type, p.texture, join(texts, "; "));
    }
}

// Predicts the sky quad, and the ground quad below it, from the camera angle, pitch, horizon and
// screen tables. The pending polygon and both old predictions are cleared first, so a frame with
// the sky switched off leaves nothing to compare.
void sky_observer(Context& c) {
    check_summary(c);
    PolyCheck& k = c.check;
    Game g{c};
    k.pending.reset();
    k.sky.reset();
    k.ground.reset();
    auto sky = g.i32(link::kSkySwitch);
    if (!sky || *sky == 0) return;
    auto camera = g.u32(link::kViewCameraPointer);
    auto angle = camera ? c.ranges.read_u32(add(*camera, 4)) : std::nullopt;
    auto pitch = g.i32(link::kPitch);
    auto base = g.i32(link::kHorizon);
    auto rows = g.i32(link::kScreenRows);
    auto row_base = g.i32(link::kRowBase);
    auto column_table = g.u32(link::kColumnTablePointer);
    auto column_base = g.i32(link::kColumnBase);
    auto displacement = g.i32(link::kSkyRightDisplacement);
    auto mirror = g.u32(link::kMirrorWord);
    auto ground_colour = g.u32(link::kGroundColour);
    if (!angle || !pitch || !base || !rows || !row_base || !column_table || !column_base || !displacement || !mirror ||
        !ground_colour) {
        ++k.bad_game_data;
        return;
    }
    // s starts at the low 10 bits of the inverted angle, a quarter texel per unit: angle 0 gives
    // 1023 · 0.25 = 255.75.
    const float l = float(~*angle & 0x3FF) * 0.25f;
    // The pitch is multiplied in wrapped 32-bit arithmetic, shifted and divided back: pitch 256
    // gives -13862912 >> 7 = -108304, and -108304 / -54152 = 2.
    const auto product = static_cast<int32_t>(static_cast<uint32_t>(*pitch) * static_cast<uint32_t>(-54152));
    const int32_t b = (product >> 7) / -54152;
    // e = horizon + b - 470, and ee is its absolute value; horizon 480 and b 2 give e = ee = 12,
    // so f = 499 and t_top = 6.
    const auto e = static_cast<int32_t>(static_cast<uint32_t>(*base) + static_cast<uint32_t>(b) - 470u);
    const int32_t ee = e >= 0 ? e : static_cast<int32_t>(470u - static_cast<uint32_t>(b) - static_cast<uint32_t>(*base));
    // The sky bottom is row 511 - ee; past the last row it is clamped to that row, and h, half the
    // excess, lowers the bottom t: f 600 with 480 rows gives f 479 and h 60.5.
    float f = float(static_cast<int32_t>(511u - static_cast<uint32_t>(ee)));
    const float gr = float(static_cast<int32_t>(static_cast<uint32_t>(*rows) - 1u));
    float h = 0;
    if (f > gr) {
        h = static_cast<float>((double(f) - double(gr)) * 0.5);
        f = gr;
    }
    const uint32_t rows_table = g.host(link::kRowTable);
    auto row_at = [&](int64_t i) -> std::optional<float> {
        auto a = element(rows_table, i, 4);
        return a ? c.ranges.read_f32(*a) : std::nullopt;
    };
    auto yb = row_at(truncate_to_i32(f));
    auto yg = row_at(truncate_to_i32(gr));
    auto y0 = row_at(*row_base);
    auto xl_at = element(*column_table, *column_base, 4);
    auto xl = xl_at ? c.ranges.read_f32(*xl_at) : std::nullopt;
    // The right x is read displacement bytes past the left column entry.
    auto xr_at = xl_at ? element(*xl_at, *displacement, 1) : std::nullopt;
    auto xr = xr_at ? c.ranges.read_f32(*xr_at) : std::nullopt;
    if (!yb || !yg || !y0 || !xl || !xr) {
        ++k.bad_game_data;
        return;
    }
    // The sky spans 160 texels in s, from l to l + 159, swapped when the mirror word is set.
    float s_left = l, s_right = (160.0f + l) - 1.0f;
    if (*mirror != 0) std::swap(s_left, s_right);
    const float t_top = float(ee) * 0.5f, t_bottom = 255.0f - h;
    SkyPrediction sp;
    // Top edge at y0, bottom at yb + y0, and 1/w 1.
    sp.vertices[0] = {*xl, *y0, 1, s_left, t_top, 0, 0};
    sp.vertices[1] = {*xr, *y0, 1, s_right, t_top, 0, 0};
    sp.vertices[2] = {*xr, *yb + *y0, 1, s_right, t_bottom, 0, 0};
    sp.vertices[3] = {*xl, *yb + *y0, 1, s_left, t_bottom, 0, 0};
    k.sky = sp;
    // A ground quad is predicted only when the last row lies below the sky bottom; its RGB565
    // colour becomes 0xRRGGBB, so 0xFFFF gives 0xF8FCF8.
    if (*yg > *yb) {
        const uint32_t col = *ground_colour & 0xFFFF;
        k.ground = GroundPrediction{*yg + *y0, ((col << 8) & 0xF80000u) | ((col << 5) & 0xFC00u) | ((col & 0x1F) << 3)};
    }
}

// Compares the drawn sky quad's four vertices exactly with the prediction, then its texture and
// fixed state. A quad counts as one mismatch however many items differ, and the first one is
// logged in the summary.
void sky_drawn_observer(Context& c, const GlideView& glide) {
    check_summary(c);
    PolyCheck& k = c.check;
    Game g{c};
    if (!k.sky) return;
    ++k.sky_quads;
    std::vector<std::string> texts;
    for (size_t i = 0; i < 4; ++i) {
        auto v = read_vertex(c.ranges, add(g.host(link::kQuadVertices), int64_t(i) * 60));
        const PredictedVertex& q = k.sky->vertices[i];
        if (!v) {
            texts.push_back(fmt::format("vertex {} unreadable", i));
            continue;
        }
        if (!(v->x == q.x && v->y == q.y && v->sow == q.sow && v->tow == q.tow)) {
            texts.push_back(fmt::format("vertex {} ({}, {}, s {}, t {}) predicted ({}, {}, s {}, t {})", i, plain(v->x),
                                        plain(v->y), plain(v->sow), plain(v->tow), plain(q.x), plain(q.y),
                                        plain(q.sow), plain(q.tow)));
        }
        if (k.sample && c.frame == *k.sample && info(c)) {
            c.log.write(sink::Info, fmt::format("sky sample frame {} vertex {}: game x {} y {} 1/w {} s {} t {} | "
                                                "predicted x {} y {} s {} t {}",
                                                c.frame, i, plain(v->x), plain(v->y), plain(v->oow), plain(v->sow),
                                                plain(v->tow), plain(q.x), plain(q.y), plain(q.sow), plain(q.tow)));
        }
    }
    const glide::RenderState& s = glide.state;
    std::array<uint32_t, 4> info_words{};
    const bool have_info = c.ranges.read(g.host(link::kSkyTexInfo), std::as_writable_bytes(std::span(info_words)));
    // The sky texture comes from four words at kSkyTexInfo, with both lods cut to their low 4
    // bits.
    if (!have_info || !texture_matches(s.texture, info_words[0] & 0xF, info_words[1] & 0xF, info_words[2],
                                       info_words[3], g.u32(link::kSkyTmuStart)))
        texts.push_back("texture");
    // The sky expects clamping off on both axes, both filters set to 1, and no chroma key.
    if (s.clamp_s != 0 || s.clamp_t != 0 || s.filter_min != 1 || s.filter_mag != 1 || s.chroma_mode != 0) {
        texts.push_back(fmt::format("clamp {} filter {} chroma {}", words(std::array<uint32_t, 2>{s.clamp_s, s.clamp_t}),
                                    words(std::array<uint32_t, 2>{s.filter_min, s.filter_mag}), s.chroma_mode));
    }
    if (combine(s.color_combine) != std::array<uint32_t, 5>{3, 8, 1, 1, 0})
        texts.push_back(fmt::format("colour combine {}", words(combine(s.color_combine))));
    if (!texts.empty()) {
        ++k.sky_mismatches;
        if (!k.first_sky_mismatch) k.first_sky_mismatch = fmt::format("frame {}: {}", c.frame, join(texts, "; "));
    }
}

void ground_observer(Context& c, const GlideView& glide) {
    check_summary(c);
    PolyCheck& k = c.check;
    Game g{c};
    ++k.ground_quads;
    // A ground quad drawn without a prediction counts as a mismatch.
    if (!k.ground) {
        ++k.ground_mismatches;
        return;
    }
    auto v0 = read_vertex(c.ranges, g.host(link::kQuadVertices));
    auto v1 = read_vertex(c.ranges, add(g.host(link::kQuadVertices), 60));
    // An unreadable vertex gives y NaN, which fails the equality below and so counts as a
    // mismatch.
    const float y0 = v0 ? v0->y : std::numeric_limits<float>::quiet_NaN();
    const float y1 = v1 ? v1->y : std::numeric_limits<float>::quiet_NaN();
    const uint32_t colour = glide.state.constant_color & 0xFFFFFF;
    const auto cc = combine(glide.state.color_combine);
    if (!(k.ground->y == y0 && k.ground->y == y1 && k.ground->colour == colour &&
          cc == std::array<uint32_t, 5>{3, 8, 1, 2, 0})) {
        ++k.ground_mismatches;
        // The ground shares the sky's first-mismatch slot, so whichever fails first is the one
        // kept.
        if (!k.first_sky_mismatch)
            k.first_sky_mismatch = fmt::format("frame {} ground: y {} {} predicted {}, colour {:#x} predicted {:#x}, "
                                               "combine {}",
                                               c.frame, plain(y0), plain(y1), plain(k.ground->y), colour,
                                               k.ground->colour, words(cc));
    }
    if (k.sample && c.frame == *k.sample && info(c)) {
        c.log.write(sink::Info, fmt::format("ground sample frame {}: bottom y {} {} colour {:#x} | predicted y {} "
                                            "colour {:#x}",
                                            c.frame, plain(y0), plain(y1), colour, plain(k.ground->y),
                                            k.ground->colour));
    }
}

}  // namespace qv::polycheck
