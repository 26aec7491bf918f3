/*
 * Builds a fixed test scene in code: a 32 x 32 grid of terrain tiles, object meshes, scattered
 * statics, moving objects, 22 textures and 14 materials, placed around kOriginX and kOriginZ.
 * Random values come from xorshift64 generators with fixed seeds, and trigonometry from stable_sin
 * and stable_cos, so the scene depends only on the seeds and the arithmetic here, not on std::sin.
 * build fixes indices by push order: tiles take meshes 0 to 1023 and object meshes start at 1024.
 * Statics, materials and textures refer to one another by those positions, so reordering a
 * push_back shifts every later reference. features_from_env reads a comma list of feature names
 * from QV_NATIVE_TEST_OFF and passes the flags to build.
 */
#include "test_scene.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>

namespace qv::test_scene {
namespace {

constexpr double kTau = 2.0 * std::numbers::pi;

// xorshift64; a uniform draw is one step and the top 53 bits.
struct Random {
    // The state must not be zero, because a zero state stays zero under every shift and xor.
    uint64_t x;
    // One xorshift64 step with shifts 13, 7 and 17. Callers that mask the low bits of step() and
    // callers of uniform() draw from the same stream, so the order of draws fixes every value.
    uint64_t step() {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    }
    // Keeps the top 53 bits and scales them by 2^-53, which gives [0, 1) exactly in a double. A
    // step of all ones gives (2^53 - 1) / 2^53, just under 1.
    double uniform() { return double(step() >> 11) * 0x1p-53; }
};

// Truncation towards zero, saturating to 0..255 (the value is clamped first).
uint8_t byte_of(float v) { return static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f)); }
// Puts r in the lowest byte and a in the highest. For example, rgba(255, 200, 120, 200) is
// 0xC878C8FF.
uint32_t rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a) { return r | g << 8 | b << 16 | a << 24; }
// Splits a packed colour low byte first, so it undoes rgba.
std::array<uint8_t, 4> bytes_of(uint32_t c) {
    return {uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16), uint8_t(c >> 24)};
}

// Replaces any ranges with one range over every index and one material, so indices must be
// complete before the call.
scene::SceneMesh one_group(scene::SceneMesh m, uint32_t material) {
    m.ranges = {{0, static_cast<uint32_t>(m.indices.size()), material}};
    return m;
}

// Callers set palette after the push for the format-0 entries.
scene::TextureEntry texture(uint32_t format, uint32_t w, uint32_t h, scene::MipKind mips, std::vector<uint8_t> texels) {
    scene::TextureEntry t;
    t.format = format;
    t.width = w;
    t.height = h;
    t.mips = mips;
    t.texels = std::move(texels);
    return t;
}

// Appends the low 16 bits, low byte first.
void put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

// The soft disc's falloff: clamp(1 - d / 16, 0, 1), d the distance of the texel from the middle.
float disc(uint32_t x, uint32_t y) {
    // 15.5 is the middle of 0..31, so the four central texels tie. For texel (15, 15), d = 0.707
    // and the falloff is 0.956.
    const float dx = float(x) - 15.5f, dy = float(y) - 15.5f;
    return std::clamp(1.0f - std::sqrt(dx * dx + dy * dy) / 16.0f, 0.0f, 1.0f);
}

// Fills the palette, then draws 256 x 256 palette indices from noise plus a sine-cosine wave,
// crossed by dark grid lines.
std::vector<uint8_t> grass(Random& rng, std::array<uint32_t, 256>& palette) {
    for (uint32_t i = 0; i < 256; ++i) {
        // Packed as 0xRRGGBB, with each channel rising with the index. For i = 255 this gives red
        // 125, green 196 and blue 76.
        palette[i] = (std::min(i / 3, 215u) + 40) << 16 | (std::min(i / 2, 185u) + 69) << 8 | (std::min(i / 5, 230u) + 25);
    }
    std::vector<uint8_t> out;
    out.reserve(256 * 256);
    for (int y = 0; y < 256; ++y) {
        for (int x = 0; x < 256; ++x) {
            // 0..63 from the low six bits. Each texel takes one step, so texel order fixes the
            // stream.
            const int n = int(rng.step() & 63);
            const int w = int(stable_sin(0.09f * float(x)) * stable_cos(0.07f * float(y)) * 60.0f);
            // Rows y = 0, 1, 128 and 129 get n + w + 6. Other rows get n + w + 96, less 90 in
            // columns x = 0, 1, 128 and 129, which forms a 128-texel grid. For example, n = 10 and
            // w = 30 give 136 off the lines and 46 on them.
            const int v = ((y >> 1) & 63) == 0 ? n + w + 6 : n + w + 96 - (((x >> 1) & 63) == 0 ? 90 : 0);
            // The clamp is needed because w can reach -60: n = 0 on a line gives -54, which
            // becomes 0.
            out.push_back(uint8_t(std::clamp(v, 0, 255)));
        }
    }
    return out;
}

std::vector<uint8_t> tree(Random& rng, std::array<uint32_t, 256>& palette) {
    // Index 0 holds the same value as material 4's ChromaKey. Texels outside the crown and trunk
    // keep index 0.
    palette[0] = 0xFF00FF;
    // Leaf entries: green runs from 61 at i = 1 to 187 at i = 127.
    for (uint32_t i = 1; i < 128; ++i) palette[i] = std::min((i >> 2) + 20, 255u) << 16 | (i + 60) << 8 | 20;
    for (uint32_t i = 128; i < 253; ++i) {
        palette[i] = ((i - 128) / 3 + 90) << 16 | (std::min((i - 128) >> 2, 195u) + 60) << 8 | 30;
    }
    palette[253] = 0x835B1E;
    palette[254] = palette[255] = 0x845B1E;
    std::vector<uint8_t> out;
    for (int y = 0; y < 128; ++y) {
        for (int x = 0; x < 64; ++x) {
            const float cx = float(x - 32), cy = float(y - 50);
            uint8_t v = 0;
            // Ellipse centred at (32, 50) with half-widths 30 across and 50 down.
            if (cx * cx / 900.0f + cy * cy / 2500.0f < 1.0f) {
                const uint64_t s = rng.step();
                // Lands in 1..126, always a leaf entry: (s & 1) adds 0 or 1, and 2 * ((s >> 1) %
                // 63) adds 0 to 124.
                v = uint8_t(1 + (s & 1) + 2 * ((s >> 1) % 63));
            } else if (y >= 80 && x >= 29 && x <= 35) {
                const uint64_t s = rng.step();
                // 128 + 0..3 + 4 * 0..24 stays within the trunk entries 128..227.
                v = uint8_t(128 + (s & 3) + 4 * ((s >> 2) % 25));
            }
            out.push_back(v);
        }
    }
    return out;
}

std::vector<uint8_t> sign(uint32_t k, uint32_t w, uint32_t h) {
    std::vector<uint8_t> out;
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            const float u = float(x) / float(w), v = float(y) / float(h);
            // The wave's phase moves by k eighths of a turn, so each frame's edge differs.
            const float m = 0.08f * u * stable_sin(9.0f * u + float(k) * 6.2831855f * 0.125f) + v;
            uint8_t i = m < 0.33f ? 1 : m < 0.66f ? 0 : 2;
            if (m > 0.86f && u < float(k + 1) / 8.0f) i = 3;
            out.push_back(i);
        }
    }
    return out;
}

// 128 x 128 texels of 16 bits each. The bottom half (y >= 64) is a ramp repeating every 16
// columns. The top half is a gradient stepping every 8 rows, with a disc of radius 8 at (80, 40).
std::vector<uint8_t> environment() {
    std::vector<uint8_t> out;
    for (int y = 0; y < 128; ++y) {
        for (int x = 0; x < 128; ++x) {
            uint32_t v;
            if (y >= 64) {
                v = uint32_t(x & 15) * 32 + 0x4286;
            } else if ((x - 80) * (x - 80) + (y - 40) * (y - 40) < 64) {
                v = 0xFFFC;
            } else {
                v = uint32_t((y >> 3) & 7) * 2048 + uint32_t((8 * y) | 0x1F) + 0x53C0;
            }
            put16(out, v);
        }
    }
    return out;
}

void add_quad_indices(scene::SceneMesh& m, uint32_t base) {
    // Triangles 0-1-2 and 0-2-3 cover a quad whose four corners run in order around its edge.
    for (uint32_t i : {0u, 1u, 2u, 0u, 2u, 3u}) m.indices.push_back(base + i);
}

// An untextured material keeps texture 0 whatever is passed. Callers then change kind, layer and
// the other fields as needed.
scene::SceneMaterial material(uint32_t texture, bool textured, uint8_t cull) {
    scene::SceneMaterial m;
    m.textured = textured;
    m.texture = textured ? texture : 0;
    m.layer = scene::Layer::Main;
    m.stand = 0;
    m.pull = 0;
    m.cull = cull;
    m.filter = 0;
    return m;
}
// Casts the raw numbers to BlendFactor. Their meaning lies in that enum.
scene::Blend blend(uint8_t a, uint8_t b) { return {scene::BlendFactor(a), scene::BlendFactor(b)}; }
scene::SceneMaterial decal(scene::SceneMaterial m, float pull) {
    m.layer = scene::Layer::Decal;
    m.pull = pull;
    return m;
}

// Phase and scroll default to zero for plain statics.
scene::SceneStatic make_static(std::array<double, 3> origin, std::array<std::array<float, 3>, 3> basis,
                               uint32_t mesh, int32_t phase = 0, std::array<float, 2> scroll = {}) {
    scene::SceneStatic s;
    s.placement.origin = origin;
    s.placement.basis = basis;
    s.scroll = scroll;
    s.mesh = mesh;
    s.phase = phase;
    return s;
}

// Rows of a yawed basis scaled by (a, b, c): (a cos, 0, c sin), (0, b, 0), (-a sin, 0, c cos).
std::array<std::array<float, 3>, 3> yawed(float a, float b, float c, float cs, float sn) {
    // With cs = 1 and sn = 0 this is the scale diag(a, b, c).
    return {{{a * cs, 0.0f, c * sn}, {0.0f, b, 0.0f}, {-a * sn, 0.0f, c * cs}}};
}

}  // namespace

namespace {
// Sine and cosine of r in [-pi/4, pi/4] (the classic minimax kernels).
double kernel_sin(double r) {
    // sin r is taken as r + r z p(z). The leading r is added unrounded, so very small r comes back
    // as r.
    const double z = r * r;
    const double p = -1.66666666666666324348e-01 +
                     z * (8.33333333332248946124e-03 +
                          z * (-1.98412698298579493134e-04 +
                               z * (2.75573137070700676789e-06 + z * (-2.50507602534068634195e-08 + z * 1.58969099521155010221e-10))));
    return r + r * z * p;
}
double kernel_cos(double r) {
    const double z = r * r;
    const double p = 4.16666666666666019037e-02 +
                     z * (-1.38888888888741095749e-03 +
                          z * (2.48015872894767294178e-05 +
                               z * (-2.75573143513906633035e-07 + z * (2.08757232129817482790e-09 + z * -1.13596475577881948265e-11))));
    // w is 1 - z/2. The term ((1 - w) - hz) restores the rounding lost in forming w before the
    // small polynomial tail is added.
    const double hz = 0.5 * z, w = 1.0 - hz;
    return w + (((1.0 - w) - hz) + z * z * p);
}
// x = n pi/2 + r: the kernel's value for the quadrant (n + shift).
double quadrant(double x, int shift) {
    // Infinities and NaN give NaN.
    if (!std::isfinite(x)) return std::numeric_limits<double>::quiet_NaN();
    // n is the nearest integer to x * 2/pi. For x = 2, that is 1.273, so n = 1.
    const double n = std::nearbyint(x * 0.636619772367581382433);
    // pi/2 is split into three parts, and n times each part is subtracted in turn, so r stays
    // accurate for large n. For x = 2, r is about 0.4292.
    const double r = ((x - n * 1.57079632673412561417e+00) - n * 6.07710050630396597660e-11) - n * 2.02226624879595063154e-21;
    // fmod keeps the sign, so n = -1 gives -1, and adding 4 and masking gives 3. A shift of 1
    // turns sine into cosine, since cos x = sin(x + pi/2). For x = 2 and shift 0, q = 1 and
    // kernel_cos(0.4292) gives about 0.909, which is sin 2.
    const auto q = (static_cast<int64_t>(std::fmod(n, 4.0)) + 4 + shift) & 3;
    switch (q) {
        case 0: return kernel_sin(r);
        case 1: return kernel_cos(r);
        case 2: return -kernel_sin(r);
        default: return -kernel_cos(r);
    }
}
}  // namespace

double stable_sin(double x) { return quadrant(x, 0); }
double stable_cos(double x) { return quadrant(x, 1); }

double terrain_height(double x, double z) {
    // A slow wave of amplitude 180 plus a diagonal one of amplitude 60, so heights stay within
    // -240..240.
    return 180.0 * stable_sin(0.00031 * x) * stable_cos(0.00027 * z) + 60.0 * stable_sin(0.0011 * x + 0.0007 * z);
}

double path_distance(double x, double z) {
    // The path is the ellipse with half-axes 20000 in x and 16000 in z. This value is |normalised
    // radius - 1| * 20000, which is exact on the x axis. For example, (21000, 0) gives 1000.
    return std::abs(std::sqrt((x / 20000.0) * (x / 20000.0) + (z / 16000.0) * (z / 16000.0)) - 1.0) * 20000.0;
}

// Splits on commas, trims whitespace and compares exactly, so case matters here. An empty list
// gives one empty item, which matches only an empty name.
bool feature_listed(std::string_view list, std::string_view name) {
    while (true) {
        const auto comma = list.find(',');
        auto item = list.substr(0, comma);
        const auto first = item.find_first_not_of(" \t\r\n\v\f");
        item = first == std::string_view::npos ? std::string_view{} : item.substr(first);
        // For an empty or all-space item, find_last_not_of gives npos, and npos + 1 wraps to 0,
        // leaving the item empty.
        item = item.substr(0, item.find_last_not_of(" \t\r\n\v\f") + 1);
        if (item == name) return true;
        if (comma == std::string_view::npos) return false;
        list.remove_prefix(comma + 1);
    }
}

TestFeatures parse_features(const char* value) {
    // An unset variable arrives as null and becomes an empty list, so no flag is set.
    std::string list = value ? value : "";
    for (char& c : list) {
        // Lower-cases ASCII letters only, so "Sky" and "SKY" both match "sky".
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    // The five flags are passed by position: fade, anim, reflect, sky, multiply.
    return {feature_listed(list, "fade"), feature_listed(list, "anim"), feature_listed(list, "reflect"),
            feature_listed(list, "sky"), feature_listed(list, "multiply")};
}

TestScene features_from_env() { return build(parse_features(std::getenv("QV_NATIVE_TEST_OFF"))); }

// A cube of side 1 centred on the origin. It has 24 vertices so each face carries its own shade:
// the channels are scaled by the face's k. For example, 0x285AC8 on the +x face (k = 0.8) gives
// bytes 160, 72, 32.
scene::SceneMesh cube_mesh(uint32_t material, uint32_t colour) {
    // n is the face normal, a and b span the face, and k is the face's brightness.
    struct Face { std::array<float, 3> n, a, b; float k; };
    static constexpr Face kFaces[6] = {
        {{1, 0, 0}, {0, 0, -1}, {0, 1, 0}, 0.8f}, {{-1, 0, 0}, {0, 0, 1}, {0, 1, 0}, 0.7f},
        {{0, 1, 0}, {1, 0, 0}, {0, 0, -1}, 1.0f}, {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}, 0.4f},
        {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}, 0.9f},  {{0, 0, -1}, {-1, 0, 0}, {0, 1, 0}, 0.6f},
    };
    scene::SceneMesh m;
    for (const auto& f : kFaces) {
        const auto base = static_cast<uint32_t>(m.vertices.size());
        const std::array<uint8_t, 4> c{byte_of(float(colour & 255) * f.k), byte_of(float(colour >> 8 & 255) * f.k),
                                       byte_of(float(colour >> 16 & 255) * f.k), 255};
        const float sa[4] = {-1, 1, 1, -1}, sb[4] = {-1, -1, 1, 1};
        const std::array<float, 2> uv[4] = {{0, 1}, {1, 1}, {1, 0}, {0, 0}};
        for (int v = 0; v < 4; ++v) {
            scene::SceneVertex sv;
            // (n + sa a + sb b) / 2 puts the four corners at ±0.5 along a and b on the face plane.
            for (int i = 0; i < 3; ++i) sv.position[i] = (f.n[i] + sa[v] * f.a[i] + sb[v] * f.b[i]) / 2.0f;
            // Normals stay zero here; the face shade is baked into the vertex colour.
            sv.normal = {};
            sv.uv = uv[v];
            sv.colour = c;
            m.vertices.push_back(sv);
        }
        add_quad_indices(m, base);
    }
    return one_group(std::move(m), material);
}

scene::SceneMesh card_mesh(uint32_t material, float height, uint32_t colour) {
    scene::SceneMesh m;
    // Upright quad one unit wide in the z = 0 plane, rising from y = 0 to height, with its base
    // centred on the origin.
    const std::array<float, 3> pos[4] = {{-0.5f, 0, 0}, {0.5f, 0, 0}, {0.5f, height, 0}, {-0.5f, height, 0}};
    const std::array<float, 2> uv[4] = {{0, 1}, {1, 1}, {1, 0}, {0, 0}};
    for (int v = 0; v < 4; ++v) m.vertices.push_back({pos[v], {}, uv[v], bytes_of(colour)});
    add_quad_indices(m, 0);
    return one_group(std::move(m), material);
}

scene::SceneMesh sphere_mesh(uint32_t material, uint32_t segments, bool inward) {
    scene::SceneMesh m;
    // Zero segments is raised to 1 so the divisions below never divide by zero.
    const uint32_t n = std::max(1u, segments);
    // 17 rings from pole to pole, phi = 0 to pi in 16 steps, each holding n + 1 vertices. The seam
    // column is doubled so u can run on without wrapping.
    for (uint32_t i = 0; i <= 16; ++i) {
        const float phi = float(i) * 3.1415927f * 0.0625f;
        for (uint32_t j = 0; j <= n; ++j) {
            const float theta = float(j) * 6.2831855f / float(n);
            const double sp = stable_sin(double(phi));
            scene::SceneVertex v;
            v.position = {float(stable_cos(double(theta)) * sp * 0.5), float(stable_cos(double(phi)) * 0.5),
                          float(stable_sin(double(theta)) * sp * 0.5)};
            const float s = inward ? -2.0f : 2.0f;
            // The sphere's radius is 0.5, so scaling the position by 2 gives a unit normal. It is
            // negated for a sphere seen from inside.
            v.normal = {v.position[0] * s, v.position[1] * s, v.position[2] * s};
            // u repeats the texture four times around and v twice from pole to pole.
            v.uv = {4.0f * float(j) / float(n), 2.0f * float(i) / 16.0f};
            m.vertices.push_back(v);
        }
    }
    for (uint32_t i = 0; i < 16; ++i) {
        for (uint32_t j = 0; j < n; ++j) {
            // a and b are the same column in rings i and i + 1. For n = 24 the ring stride is 25,
            // so a = 0 pairs with b = 25.
            const uint32_t a = i * (n + 1) + j, b = a + n + 1;
            // The inward winding is the reverse of the outward one, so the inside faces front.
            const std::array<uint32_t, 6> out = inward ? std::array<uint32_t, 6>{a, b + 1, a + 1, a, b, b + 1}
                                                       : std::array<uint32_t, 6>{a, a + 1, b + 1, a, b + 1, b};
            m.indices.insert(m.indices.end(), out.begin(), out.end());
        }
    }
    return one_group(std::move(m), material);
}

// Texels first..end-1 of an image 256 texels wide, with row t / 256. Three waves are mapped by v *
// 40 + 170 and clamped by byte_of, so 0..32768 fills 256 x 128.
std::vector<uint8_t> cloud_texels(uint32_t first, uint32_t end) {
    std::vector<uint8_t> out;
    for (uint32_t t = first; t < end; ++t) {
        const float x = float(t % 256), y = float(t / 256);
        const float v = stable_sin(0.13f * x + 0.05f * y) * 0.5f + stable_sin(0.05f * x) * stable_cos(0.11f * y) +
                        stable_cos(0.021f * x - 0.037f * y) * 0.7f;
        out.push_back(byte_of(v * 40.0f + 170.0f));
    }
    return out;
}

// Scales the three fields of each 5-6-5 texel and clamps each to its field's top. A trailing odd
// byte is dropped. For example, 0xFFFF with (1.0, 0.6, 0.4) gives 31, 37 and 12, which is 0xFCAC.
std::vector<uint8_t> tint_texels(std::span<const uint8_t> texels, float fr, float fg, float fb) {
    std::vector<uint8_t> out;
    out.reserve(texels.size());
    const auto scale = [](uint32_t v, float f, float top) { return uint32_t(std::clamp(float(v) * f, 0.0f, top)); };
    for (size_t i = 0; i + 1 < texels.size(); i += 2) {
        const uint32_t v = texels[i] | uint32_t(texels[i + 1]) << 8;
        put16(out, scale(v >> 11, fr, 31) << 11 | scale(v >> 5 & 63, fg, 63) << 5 | scale(v & 31, fb, 31));
    }
    return out;
}

// Builds the 22 entries in a fixed order; the trailing numbers are their indices, which materials
// and frame_entries use. One palette array is reused, so each palettised entry copies it right
// after its push, before the next entry rewrites it.
std::vector<scene::TextureEntry> textures() {
    using scene::MipKind;
    std::vector<scene::TextureEntry> out;
    Random rng{0x5EED1997};
    std::array<uint32_t, 256> palette{};

    auto grass_texels = grass(rng, palette);  // 0
    out.push_back(texture(0, 256, 256, MipKind::FullChain, std::move(grass_texels)));
    out.back().palette = palette;

    std::vector<uint8_t> checker;  // 1
    for (uint32_t i = 0; i < 256; ++i) palette[i] = i << 16 | (255 - i) << 8 | (128 + std::min(i >> 1, 127u));
    for (uint32_t y = 0; y < 128; ++y) {
        for (uint32_t x = 0; x < 128; ++x) {
            // 16-texel squares alternate between a ramp along x and one along y.
            checker.push_back(uint8_t(((x >> 4) + (y >> 4)) % 2 == 0 ? (2 * x) & 255 : 255 - ((2 * y) & 254)));
        }
    }
    out.push_back(texture(0, 128, 128, MipKind::FullChain, std::move(checker)));
    out.back().palette = palette;

    std::vector<uint8_t> bricks;  // 2
    for (uint32_t y = 0; y < 64; ++y) {
        for (uint32_t x = 0; x < 128; ++x) {
            const bool mortar = (y & 7) == 0 || ((x + (y & 8)) & 15) == 0;
            put16(bricks, mortar ? 0xC618 : 0xB246 + (y & 3) + 0x800 * ((3 * y + 7 * x) % 6) + 32 * ((5 * x) & 7));
        }
    }
    out.push_back(texture(2, 128, 64, MipKind::Single, std::move(bricks)));

    palette.fill(0);  // 3
    auto tree_texels = tree(rng, palette);
    out.push_back(texture(0, 64, 128, MipKind::FullChain, std::move(tree_texels)));
    out.back().palette = palette;

    std::vector<uint8_t> glass;  // 4
    for (uint32_t y = 0; y < 64; ++y) {
        for (uint32_t x = 0; x < 64; ++x) {
            const bool frame = y < 3 || y > 60 || x < 3 || x > 60;
            put16(glass, frame ? 0xF334 : 0x68CF + 0x1000 * (((x + y) >> 5) & 3));
        }
    }
    out.push_back(texture(4, 64, 64, MipKind::Single, std::move(glass)));

    // env is kept because tints 17 to 19 are made from it, so entry 5 gets a copy, not a move.
    const auto env = environment();  // 5
    out.push_back(texture(2, 128, 128, MipKind::FullChain, env));
    out.push_back(texture(7, 256, 128, MipKind::FullChain, cloud_texels(0, 32768)));  // 6

    // spot is filled in the same loop but pushed last, as entry 21, after the sky.
    std::vector<uint8_t> soft, spot;  // 7 and 21
    for (uint32_t y = 0; y < 32; ++y) {
        for (uint32_t x = 0; x < 32; ++x) {
            // 0 outside the disc, rising to 243 at the four centre texels.
            soft.push_back(uint8_t(disc(x, y) * 255.0f));
            // 128 outside the disc, falling to 66 at the centre.
            spot.push_back(uint8_t(128.0f - 64.0f * disc(x, y)));
        }
    }
    out.push_back(texture(6, 32, 32, MipKind::Single, std::move(soft)));

    std::vector<uint8_t> fence;  // 8
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            put16(fence, y < 4 || (((x + y) >> 1) & 7) == 0 || (((x - y) >> 1) & 7) == 0 ? 0xD296 : 0);
        }
    }
    out.push_back(texture(3, 64, 64, MipKind::Single, std::move(fence)));

    // The eight signs share one palette. Only indices 0 to 2 differ from the fill, so index 3
    // takes the fill.
    palette.fill(0x141414);  // 9 to 16
    palette[0] = 0xFAFAFA;
    palette[1] = 0xC81E28;
    palette[2] = 0x1E3CC8;
    for (uint32_t k = 0; k < 8; ++k) {
        // Frame 3 is half size, 32 x 16.
        const uint32_t w = k == 3 ? 32 : 64, h = k == 3 ? 16 : 32;
        out.push_back(texture(0, w, h, MipKind::Single, sign(k, w, h)));
        out.back().palette = palette;
    }
    for (const auto& f : {std::array{1.0f, 0.6f, 0.4f}, std::array{0.5f, 1.0f, 0.5f}, std::array{1.0f, 0.9f, 0.3f}}) {
        out.push_back(texture(2, 128, 128, MipKind::FullChain, tint_texels(env, f[0], f[1], f[2])));  // 17 to 19
    }

    std::vector<uint8_t> sky;  // 20
    for (uint32_t y = 0; y < 256; ++y) {
        // t runs from 0 at the first row to 1 at the last. It scales both the wave term k and the
        // base colour.
        const float t = float(y) / 255.0f, c = stable_cos(0.05f * float(y));
        for (uint32_t x = 0; x < 256; ++x) {
            const float a = 2.0f * std::numbers::pi_v<float> * float(x) / 256.0f;
            const float k = std::max(stable_sin(5.0f * a + 0.03f * float(y)) * 0.6f + stable_sin(3.0f * a) * c, 0.0f) * t;
            // Each channel is capped at its 5-6-5 top (31, 63, 31) before packing.
            const auto r = uint32_t(std::min(14.0f * k + 6.0f + 14.0f * t, 31.0f));
            const auto g = uint32_t(std::min(26.0f * k + 20.0f + 30.0f * t, 63.0f));
            const auto b = uint32_t(std::min(6.0f * k + 22.0f + 8.0f * t, 31.0f));
            put16(sky, r << 11 | g << 5 | b);
        }
    }
    out.push_back(texture(2, 256, 256, MipKind::Single, std::move(sky)));
    out.push_back(texture(7, 32, 32, MipKind::Single, std::move(spot)));  // 21
    return out;
}

TestScene build(const TestFeatures& features) {
    TestScene ts;
    ts.features = features;
    auto& sc = ts.scene;
    // Heights and path distances use coordinates relative to the origin; only the statics' origins
    // add ox and oz.
    constexpr double ox = kOriginX, oz = kOriginZ;

    // Terrain: 32 x 32 tiles of 8 x 8 cells, row by row.
    for (uint32_t r = 0; r < 32; ++r) {
        for (uint32_t c = 0; c < 32; ++c) {
            scene::SceneMesh m;
            for (uint32_t j = 0; j <= 8; ++j) {
                for (uint32_t i = 0; i <= 8; ++i) {
                    // The tiles span -32768..32768 in steps of 2048. A vertex holds its offset
                    // within the tile, and the static supplies the corner. uv repeats once every
                    // 1024 units.
                    const double x = 2048.0 * c - 32768.0 + 256.0 * i, z = 2048.0 * r - 32768.0 + 256.0 * j;
                    const double h = terrain_height(x, z);
                    // The grey is h / 4 + 200. Heights of -240..240 give 140..260, so only the top
                    // clamps; for example, h = -100 gives 175.
                    const auto g = uint8_t(std::clamp(h / 4.0 + 200.0, 120.0, 255.0));
                    m.vertices.push_back({{float(256 * i), float(h), float(256 * j)}, {}, {float(x / 1024.0), float(z / 1024.0)}, {g, g, g, 255}});
                }
            }
            for (uint32_t j = 0; j < 8; ++j) {
                for (uint32_t i = 0; i < 8; ++i) {
                    // Nine vertices per row, so a + 9 is the vertex below a and a + 10 is the
                    // vertex diagonally opposite it.
                    const uint32_t a = 9 * j + i;
                    for (uint32_t k : {a, a + 9, a + 10, a, a + 10, a + 1}) m.indices.push_back(k);
                }
            }
            // The mesh index r * 32 + c matches the static pushed next, since both follow the same
            // loop order.
            sc.meshes.push_back(one_group(std::move(m), 0));
            sc.statics.push_back(make_static({ox - 32768.0 + 2048.0 * c, 0.0, oz - 32768.0 + 2048.0 * r},
                                             {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, r * 32 + c));
        }
    }
    // Object meshes 1024 to 1036.
    sc.meshes.push_back(cube_mesh(1, 0xFFFFFF));
    // With the cube above, these are meshes 1024 to 1027. The last one, with material 12, is the
    // sign box.
    sc.meshes.push_back(cube_mesh(2, 0xE6F0FF));
    sc.meshes.push_back(cube_mesh(3, 0x285AC8));
    sc.meshes.push_back(cube_mesh(12, 0xFFFFFF));
    // Mesh 1028: two cards crossed at right angles. The copies swap x and z and are slightly
    // darker, and their indices start at vertex 4.
    auto crossed = card_mesh(4, 1.0f, 0xFFFFFFFF);
    for (int v = 0; v < 4; ++v) {
        auto copy = crossed.vertices[v];
        std::swap(copy.position[0], copy.position[2]);
        copy.colour = {235, 235, 235, 255};
        crossed.vertices.push_back(copy);
    }
    add_quad_indices(crossed, 4);
    sc.meshes.push_back(one_group(std::move(crossed), 4));
    // 1029 is the glass card. 1030 is the light card, whose vertex alpha is 200.
    sc.meshes.push_back(card_mesh(5, 1.0f, 0xFFFFFFFF));
    sc.meshes.push_back(card_mesh(6, 1.0f, rgba(255, 200, 120, 200)));
    // 1031 to 1033 scale the unit-diameter sphere to radii 200, 350 and 500.
    for (float scale : {400.0f, 700.0f, 1000.0f}) {
        auto ball = sphere_mesh(7, 24, false);
        for (auto& v : ball.vertices) {
            for (float& p : v.position) p *= scale;
        }
        sc.meshes.push_back(std::move(ball));
    }
    // 1034 is the half-height sign card, 1035 the fence card and 1036 the sky dome.
    sc.meshes.push_back(card_mesh(12, 0.5f, 0xFFFFFFFF));
    sc.meshes.push_back(card_mesh(11, 1.0f, 0xFFFFFFFF));
    auto dome = sphere_mesh(9, 32, true);
    for (auto& v : dome.vertices) {
        // e is 0 at and below the equator and 1 at the top, where the colour reaches 58, 102, 196.
        const float e = std::max(std::clamp(2.0f * v.position[1], -1.0f, 1.0f), 0.0f);
        v.colour = {byte_of(168.0f - 110.0f * e), byte_of(192.0f - 90.0f * e), byte_of(216.0f - 20.0f * e), 255};
    }
    sc.meshes.push_back(std::move(dome));

    // One entry per static: 0 for the 1024 tiles. Boxes add 1 and trees add 2, and the resize
    // later gives 3 to every other static.
    ts.fade_kinds.assign(1024, 0);
    // Static groups, placed off the camera path.
    Random rng{0xDDull << 32 | 0xBA11C0DEull};
    // Draws x and z uniformly in -32268..32268, and draws again until the point lies farther than
    // min_distance from the path.
    const auto candidate = [&](double min_distance) {
        while (true) {
            const double x = rng.uniform() * 64536.0 - 32268.0;
            const double z = rng.uniform() * 64536.0 - 32268.0;
            if (path_distance(x, z) > min_distance) return std::pair{x, z};
        }
    };
    const auto angle = [&] {
        const double t = rng.uniform() * kTau;
        return std::pair{float(stable_cos(t)), float(stable_sin(t))};
    };
    const auto place = [&](double x, double y, double z, std::array<std::array<float, 3>, 3> basis, uint32_t mesh,
                           int32_t phase = 0, std::array<float, 2> scroll = {}) {
        sc.statics.push_back(make_static({x + ox, y, z + oz}, basis, mesh, phase, scroll));
    };
    for (uint32_t i = 0; i < 420; ++i) {  // boxes
        const auto [x, z] = candidate(700);
        const auto sx = float(rng.uniform() * 700 + 200), sy = float(rng.uniform() * 1200 + 200),
                   sz = float(rng.uniform() * 700 + 200);
        const auto [cs, sn] = angle();
        // Raises the box by half its height, less 20, so it sinks slightly into the ground. Meshes
        // cycle through 1024 to 1026.
        place(x, terrain_height(x, z) + sy / 2.0 - 20.0, z, yawed(sx, sy, sz, cs, sn), 1024 + i % 3);
        ts.fade_kinds.push_back(1);
    }
    for (uint32_t i = 0; i < 320; ++i) {  // trees
        const auto [x, z] = candidate(400);
        const auto s = float(rng.uniform() * 600 + 500);
        const auto [cs, sn] = angle();
        place(x, terrain_height(x, z) - 10.0, z, yawed(s, s, s, cs, sn), 1028);
        ts.fade_kinds.push_back(2);
    }
    for (uint32_t i = 0; i < 70; ++i) {  // glass panels
        const auto [x, z] = candidate(300);
        const auto w = float(rng.uniform() * 600 + 300), h = float(rng.uniform() * 450 + 250);
        const auto [cs, sn] = angle();
        // Depth scale 1, because the card is flat.
        place(x, terrain_height(x, z) + 30.0, z, yawed(w, h, 1.0f, cs, sn), 1029);
    }
    for (uint32_t i = 0; i < 50; ++i) {  // lights
        const auto [x, z] = candidate(200);
        const auto s = float(rng.uniform() * 250 + 150);
        const auto [cs, sn] = angle();
        place(x, terrain_height(x, z) + 200.0, z, yawed(s, s, s, cs, sn), 1030);
    }
    for (uint32_t k = 0; k < 36; ++k) {  // mirror balls
        const auto [x, z] = candidate(500);
        const auto scroll_x = float(rng.step() & 255), scroll_y = float(rng.step() & 255);
        const auto [cs, sn] = angle();
        const double radius[3] = {200, 350, 500};
        // The lift equals the radius of mesh 1031 + k % 3, so each ball rests on the terrain. Each
        // ball gets a random scroll of 0..255 per axis.
        place(x, terrain_height(x, z) + radius[k % 3], z, yawed(1, 1, 1, cs, sn), 1031 + k % 3, 0, {scroll_x, scroll_y});
    }
    for (uint32_t k = 0; k < 80; ++k) {  // animated signs: the clock, or eight fixed frames
        const auto [x, z] = candidate(350);
        const auto s = float(rng.uniform() * 400 + 500);
        const auto [cs, sn] = angle();
        // Even k get phase -1. Odd k get (k & 14) << 10 | 1000; for example, k = 3 gives 2048 |
        // 1000 = 3048.
        const int32_t phase = k % 2 == 0 ? -1 : int32_t((k & 14) << 10 | 1000);
        place(x, terrain_height(x, z) + 500.0, z, yawed(s, s, s, cs, sn), 1034, phase);
    }
    // Road markings (dashes along both edges of the path) and a fence post every sixth step.
    scene::SceneMesh marks;
    // 720 steps around the ellipse. Each dash spans from a0 to a half step later, so dashes and
    // gaps alternate.
    for (uint32_t i = 0; i < 720; ++i) {
        const double a0 = kTau * i / 720.0, a1 = kTau * (i + 0.5) / 720.0;
        // The two edges, at 98.5% and 101.5% of the path.
        for (double k : {0.985, 1.015}) {
            const double p0x = k * 20000.0 * stable_cos(a0), p0z = k * 16000.0 * stable_sin(a0);
            const double p1x = k * 20000.0 * stable_cos(a1), p1z = k * 16000.0 * stable_sin(a1);
            const double dx = p1x - p0x, dz = p1z - p0z, len = std::sqrt(dx * dx + dz * dz);
            // A normal 25 long on each side makes each dash 50 wide.
            const double nx = 25.0 * -dz / len, nz = 25.0 * dx / len;
            const auto base = static_cast<uint32_t>(marks.vertices.size());
            const std::array<double, 2> q[4] = {{p0x - nx, p0z - nz}, {p1x - nx, p1z - nz}, {p1x + nx, p1z + nz}, {p0x + nx, p0z + nz}};
            for (const auto& p : q) {
                // Vertices hold coordinates relative to the origin plus terrain height, so the
                // dashes follow the ground; the static at 626 supplies the offset.
                marks.vertices.push_back({{float(p[0]), float(terrain_height(p[0], p[1])), float(p[1])}, {}, {}, {235, 235, 220, 255}});
            }
            for (uint32_t v : {0u, 3u, 2u, 0u, 2u, 1u}) marks.indices.push_back(base + v);
        }
        // 120 posts at 1.06 times the path: 21200 and 16960 are 1.06 times 20000 and 16000.
        if (i % 6 == 0) {
            const double b = a0 + std::numbers::pi / 2.0;
            const auto cb = float(stable_cos(b)), sb = float(stable_sin(b));
            const double px = 21200.0 * stable_cos(a0), pz = 16960.0 * stable_sin(a0);
            sc.statics.push_back(make_static({px + ox, terrain_height(px, pz), pz + oz},
                                             {{{900.0f * cb, 0.0f, -sb}, {0.0f, 160.0f, 0.0f}, {900.0f * sb, 0.0f, cb}}}, 1035));
        }
    }
    sc.meshes.push_back(one_group(std::move(marks), 10));
    // Mesh 1037 is the markings mesh pushed just above. It gets an identity basis because its
    // vertices are already laid out.
    sc.statics.push_back(make_static({ox, 0.0, oz}, {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, 1037));
    ts.fade_kinds.resize(sc.statics.size(), 3);
    // One position per static, in the same order as the statics.
    for (const auto& s : sc.statics) ts.positions.push_back(s.placement.origin);

    for (uint32_t j = 0; j < 140; ++j) {  // moving objects around the path
        const double a = rng.uniform() * kTau;
        const double off = rng.uniform() * 0.12 - 0.06;
        // off lies in -0.06..0.06, with its sign flipped for odd j, so objects stay within 6% of
        // the path.
        const double f = 1.0 + (j % 2 ? -off : off);
        const auto s = float(rng.uniform() * 180 + 80);
        const double p = rng.uniform() * kTau, w = rng.uniform() * 4 - 2;
        const double x = f * 20000.0 * stable_cos(a), z = f * 16000.0 * stable_sin(a);
        const bool ball = j % 10 == 9;
        // Every tenth object (j % 10 == 9) is ball 1031. Otherwise j % 7 == 3 picks sign box 1027
        // and the rest cycle 1024 to 1026. For example, j = 3 gives 1027 and j = 19 gives a ball.
        const uint32_t mesh = ball ? 1031 : j % 7 == 3 ? 1027 : 1024 + j % 3;
        ts.objects.push_back({x, terrain_height(x, z), z, p, w, s, s, s, mesh, uint8_t(ball ? 1 : 0)});
    }
    // Slots 0 to 7 are the sign textures 9 to 16, used by material 12. Slots 8 to 11 are the
    // environment and its three tints, used by material 7 from first_frame 8.
    sc.frame_entries = {9, 10, 11, 12, 13, 14, 15, 16, 5, 17, 18, 19};
    sc.textures = textures();

    // Materials 0 to 13.
    auto& ms = sc.materials;
    // Indices follow the push order and match the material numbers given to the meshes above.
    // Material 0 is the terrain.
    ms.push_back(material(0, true, 1));
    ms.back().filter = 1;
    ms.push_back(material(1, true, 1));
    ms.push_back(material(2, true, 1));
    // Material 3 is untextured; cube 1026 uses it.
    ms.push_back(material(0, false, 1));
    ms.push_back(material(3, true, 0));
    // Material 4 uses tree texture 3 and keys out the value its palette holds at index 0.
    ms.back().kind = scene::ChromaKey{0xFF00FF};
    ms.push_back(material(4, true, 0));
    ms.back().kind = blend(2, 3);
    ms.push_back(material(7, true, 0));
    ms.back().kind = blend(2, 1);
    ms.push_back(material(5, true, 1));  // 7: mirror balls
    // A set reflect flag gives 0, an unset one gives 1. The anim flag likewise picks 2 or 1 here.
    ms.back().reflect = features.reflect ? 0 : 1;
    ms.back().env = {1, 1, 0, 0};
    ms.back().first_frame = 8;
    ms.back().frame_count = 4;
    ms.back().animation = features.anim ? 2 : 1;
    ms.back().filter = 1;
    ms.push_back(decal(material(7, true, 0), 40));  // 8: shadow squares
    ms.back().kind = blend(2, 3);
    ms.push_back(material(6, true, 0));  // 9: sky dome
    ms.back().layer = scene::Layer::Sky;
    ms.push_back(decal(material(0, false, 0), 12));  // 10: road markings
    ms.push_back(material(8, true, 0));  // 11: fence posts
    ms.back().kind = blend(2, 3);
    ms.back().clamp_t = 1;
    ms.push_back(material(9, true, 1));  // 12: signs and the sign boxes
    ms.back().first_frame = 0;
    ms.back().frame_count = 8;
    // For the signs the anim flag picks 2 or 0.
    ms.back().animation = features.anim ? 2 : 0;
    ms.push_back(decal(material(21, true, 0), 40));  // 13: multiply squares
    // Material 13 uses the spot texture, 21, with blend factors 6 and 4.
    ms.back().kind = blend(6, 4);
    // These match the three ball meshes pushed at 1031 to 1033.
    ts.ball_meshes = {1031, 1032, 1033};
    return ts;
}

}  // namespace qv::test_scene
