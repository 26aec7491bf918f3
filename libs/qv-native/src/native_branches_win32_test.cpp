// The branches of native.hlsl that the random squares of native_shader_win32_test.cpp leave out,
// drawn from the offline bytecode and read back against the model of native_shader.hpp:
//
// - probes of the world program (vs_main, ps_main): one vertex drawn as a point on a pixel of its
//   own, so that the pixel carries that vertex's values exactly (no interpolation): its depth
//   (the pull with its floor at a quarter of the distance, standing cards above and below their
//   stand height), the texel it samples (reflection texgen in plain and mirrored views, plain uv
//   otherwise) and whether it is drawn at all (static fades from each byte of their word);
// - the two counting pipelines (vs_base with ps_base, vs_dyn_base with ps_dyn_base), their
//   counters read back against counts worked out per probe, and counting bases drawn over their
//   own surfaces in views whose eye lies away from the frame origin;
// - the sky and ground quads (vs_screen with ps_screen and ps_screen_cov), textured and flat.
//
// Vertices are placed by working back from the pixel and view depth they should land on through
// the view's projection and rotation and the probe's transform (signed permutations and whole
// translations, so that the program's transforms are exact and the model can repeat them in
// single precision step for step).
#include "native_draw_win32_test.hpp"
#include "native_shader.hpp"
#include "png.hpp"
#include "testing.hpp"
#include "d3d_device_win32_test.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace qv::renderer::branch_check {
namespace {

using namespace test_draw;
using shader::F_REFLECT;
using shader::F_REPLACE;
using shader::F_STAND;
using shader::F_TEXTURED;
using shader::kDepthScale;
using shader::STATIC_BIT;
using shader::V_FADES;
using shader::V_MIRROR;
using Rng = testing::SplitMix64;
using Vec3 = std::array<float, 3>;
using Turn = std::array<int, 9>;  // a signed permutation, row r is [3r .. 3r + 2]
using Rgba = std::array<float, 4>;

enum Aspect : uint64_t { kViewStream = 1, kProbeStream, kFadeCountStream, kTopStream, kQuadStream };

constexpr uint64_t kSeed = 0x6272616E63686573ull;
// What a pixel that nothing drew keeps: colour and depth.
constexpr float kLeft = -1.0f, kNoDepth = 0.0f;
// The depth read back may be off by a step of a float near 1 (the platform's depth goes through
// -1..1 on its way), whatever its size.
constexpr float kDepthSlack = 2.5e-7f;
// The coordinate texture: texel (x, y) of layer l is (x, y, 0x55 + 0x40 l, 0x4D) / 255.
constexpr uint32_t kTexSize = 256, kTexLayers = 2;

std::vector<uint32_t> coordinate_texels() {
    std::vector<uint32_t> t;
    for (uint32_t l = 0; l < kTexLayers; ++l)
        for (uint32_t y = 0; y < kTexSize; ++y)
            for (uint32_t x = 0; x < kTexSize; ++x) t.push_back(x | y << 8 | (0x55 + 0x40 * l) << 16 | 0x4Du << 24);
    return t;
}

Turn random_turn(Rng& g) {
    static constexpr std::array<std::array<int, 3>, 6> perms{{{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}}};
    const auto& p = perms[g.below(6)];
    Turn m{};
    for (int r = 0; r < 3; ++r) m[size_t(3 * r + p[size_t(r)])] = g.chance(0.5) ? 1 : -1;
    return m;
}
// m x v in single precision: every product is by 0 or +-1, so the result is exact.
Vec3 turn(const Turn& m, const Vec3& v) {
    Vec3 o{};
    for (size_t r = 0; r < 3; ++r) o[r] = float(m[3 * r]) * v[0] + float(m[3 * r + 1]) * v[1] + float(m[3 * r + 2]) * v[2];
    return o;
}
std::array<double, 3> turn_back(const Turn& m, const std::array<double, 3>& v) {
    std::array<double, 3> o{};
    for (size_t c = 0; c < 3; ++c) o[c] = m[c] * v[0] + m[3 + c] * v[1] + m[6 + c] * v[2];
    return o;
}
uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// A view: its constant buffers and rotation. Its projection is chosen so that every pixel of the
// target is reached at every depth.
struct View {
    shader::ViewCb cb{};
    shader::DrawCb draw{};
    Turn rot{};
    Vec3 origin{};  // offset.xyz
};

View random_view(Rng& g, double near, double far) {
    View v;
    v.rot = random_turn(g);
    for (size_t r = 0; r < 3; ++r) {
        auto& row = r == 0 ? v.cb.rot0 : r == 1 ? v.cb.rot1 : v.cb.rot2;
        for (size_t c = 0; c < 3; ++c) row[c] = float(v.rot[3 * r + c]);
    }
    v.origin = {float(std::round(g.between(-400, 400))), float(std::round(g.between(-100, 100))),
                float(std::round(g.between(-400, 400)))};
    v.cb.offset = {v.origin[0], v.origin[1], v.origin[2], kDepthScale};
    v.cb.proj = {float(g.between(0.6, 1.8)), float(g.between(-0.2, 0.2)), float(g.between(0.6, 1.8)),
                 float(g.between(-0.2, 0.2))};
    v.cb.clip = {float(near), float(far), 0, 0};
    return v;
}

// A model-space position that lands on pixel (px, py) of a w x h target at view depth z, for an
// object turned by `t` and moved by `move` (the sky's offset is not used here). A whole px, py is
// the pixel's centre.
Vec3 place(const View& v, const Turn& t, const Vec3& move, double px, double py, uint32_t w, uint32_t h, double z) {
    const double nx = (px + 0.5) / w * 2 - 1, ny = 1 - (py + 0.5) / h * 2;
    const auto& p = v.cb.proj;
    const std::array<double, 3> e{(nx - p[1]) / p[0] * z, (ny - p[3]) / p[2] * z, z};
    auto f = turn_back(v.rot, e);
    for (size_t c = 0; c < 3; ++c) f[c] -= double(move[c]) + double(v.origin[c]);
    const auto pos = turn_back(t, f);
    return {float(pos[0]), float(pos[1]), float(pos[2])};
}

Vec3 pos_of(const shader::BaseIn& b) { return {b.position[0], b.position[1], b.position[2]}; }

std::array<float, 4> xform_row(const Turn& t, const Vec3& move, size_t r) {
    return {float(t[3 * r]), float(t[3 * r + 1]), float(t[3 * r + 2]), move[r]};
}
shader::Xform xform_of(const Turn& t, const Vec3& move) {
    shader::Xform x;
    x.r0 = xform_row(t, move, 0);
    x.r1 = xform_row(t, move, 1);
    x.r2 = xform_row(t, move, 2);
    return x;
}

// ---- Probes of the world program --------------------------------------------------------------

constexpr uint32_t kW = 128, kH = 128, kViews = 8, kProbes = kW * kH, kPerView = kProbes / kViews;

struct Probe {
    uint32_t view = 0, px = 0, py = 0;
    bool is_static = false;
    uint32_t static_index = 0;
    uint8_t fade = 255;  // a static's fade byte
    Turn t{};
    Vec3 move{}, pos{}, normal{};
    std::array<float, 2> scroll{};
    std::array<uint32_t, 2> uv_texel{};
    std::array<int, 2> env_scale{1, 1};
    std::array<uint32_t, 2> env_shift{};
};

struct ProbeWorld {
    std::vector<View> views;
    std::vector<Probe> probes;
    std::vector<shader::Mat> mats;
    std::vector<shader::Xform> xforms;
    std::vector<shader::StaticRecord> statics;
    std::vector<uint8_t> fades;
    std::vector<shader::Normal> normals;
    std::vector<shader::VsIn> vertices;
};

ProbeWorld make_probe_world(uint64_t seed) {
    ProbeWorld w;
    // Pull parameters of the views: the renderer's variants and others.
    static constexpr std::array<std::array<float, 2>, 4> variants{{{1, 0}, {0, 0}, {0, 128}, {0, 1}}};
    for (uint32_t v = 0; v < kViews; ++v) {
        Rng g = Rng::stream(seed, kViewStream, v);
        const double near = g.between(1, 8);
        View view = random_view(g, near, near * g.between(150, 400));
        const auto pick = g.below(6);
        view.draw.draw = pick < 4 ? std::array<float, 4>{variants[pick][0], variants[pick][1], 0, 0}
                                  : std::array<float, 4>{float(g.between(0.2, 3)), g.chance(0.5) ? 0.0f : float(g.between(-20, 60)), 0, 0};
        view.cb.misc = {0, 0, (g.chance(0.5) ? V_MIRROR : 0u) | (g.chance(0.75) ? V_FADES : 0u), 0};
        w.views.push_back(view);
    }
    for (uint32_t k = 0; k < kProbes; ++k) {
        Rng g = Rng::stream(seed, kProbeStream, k);
        Probe p;
        p.view = k / kPerView;
        p.px = k % kW;
        p.py = k / kW;
        const View& view = w.views[p.view];
        const double near = view.cb.clip[0], far = view.cb.clip[1];
        const double z = g.chance(0.1) ? near * g.between(0.5, 0.95) : g.chance(0.1) ? far * g.between(1.05, 1.5)
                                                                                     : near * std::exp(g.between(0.05, std::log(far / near) - 0.05));
        p.t = random_turn(g);
        p.move = {float(std::round(g.between(-300, 300))), float(std::round(g.between(-300, 300))),
                  float(std::round(g.between(-300, 300)))};
        p.pos = place(view, p.t, p.move, p.px, p.py, kW, kH, z);

        shader::Mat m;
        m.flags = F_TEXTURED | F_REPLACE;
        if (g.chance(0.35)) m.flags |= F_STAND;
        if (g.chance(0.35)) m.flags |= F_REFLECT;
        const double r = g.unit();
        m.pull = r < 0.3 ? 0.0f : r < 0.45 ? float(-g.between(1, 50)) : float(z * g.between(0.02, 1.3));
        // A standing card's ground: below the vertex (the vertex lies under it, seen from above)
        // or above it, or above the eye.
        const float fy = shader::place(xform_of(p.t, p.move), p.pos, view.cb.offset)[1];
        const double ground = g.chance(0.15) ? g.between(1, 50)
                              : fy < 0 && g.chance(0.6) ? fy * g.between(0.15, 0.85)
                                                        : fy * g.between(1.2, 3) - 1;
        m.stand = float(double(p.move[1] + view.origin[1]) - ground);
        p.env_scale = {std::array{1, -1, 2}[g.below(3)], std::array{1, -1, 2}[g.below(3)]};
        p.env_shift = {g.below(kTexSize), g.below(kTexSize)};
        m.env = {float(p.env_scale[0]), float(p.env_scale[1]), (p.env_shift[0] + 0.5f) / kTexSize,
                 (p.env_shift[1] + 0.5f) / kTexSize};
        w.mats.push_back(m);

        double nx = 0, ny = 0, nz = 0;
        do {
            nx = g.between(-1, 1), ny = g.between(-1, 1), nz = g.between(-1, 1);
        } while (nx * nx + ny * ny + nz * nz < 0.05);
        const double len = std::sqrt(nx * nx + ny * ny + nz * nz);
        p.normal = {float(nx / len), float(ny / len), float(nz / len)};
        p.scroll = {float(std::round(g.between(-200, 200))), float(std::round(g.between(-200, 200)))};
        p.uv_texel = {g.below(kTexSize), g.below(kTexSize)};

        shader::Xform x = xform_of(p.t, p.move);
        p.is_static = g.chance(0.45);
        if (p.is_static) {
            p.static_index = uint32_t(w.statics.size());
            const double f = g.unit();
            p.fade = f < 0.2 ? 255 : f < 0.35 ? 0 : uint8_t(g.below(256));
            w.statics.push_back({k, 0, bits(p.scroll[0]), bits(p.scroll[1])});
            w.fades.push_back(p.fade);
        } else {
            x.extra = {bits(p.scroll[0]), bits(p.scroll[1]), 0, 255};
        }
        w.xforms.push_back(x);
        w.normals.push_back({p.normal[0], p.normal[1], p.normal[2]});
        w.vertices.push_back({.position = {p.pos[0], p.pos[1], p.pos[2]},
                              .uv = {(p.uv_texel[0] + 0.5f) / kTexSize, (p.uv_texel[1] + 0.5f) / kTexSize},
                              .colour = {255, 255, 255, 255},
                              .slot = p.is_static ? (STATIC_BIT | p.static_index) : k,
                              .material = k});
        w.probes.push_back(p);
    }
    // Each view's fade count lies among its own statics, or takes none or all of them.
    for (uint32_t v = 0; v < kViews; ++v) {
        Rng g = Rng::stream(seed, kFadeCountStream, v);
        uint32_t lo = UINT32_MAX, hi = 0;
        for (const auto& p : w.probes)
            if (p.view == v && p.is_static) lo = std::min(lo, p.static_index), hi = std::max(hi, p.static_index + 1);
        if (lo == UINT32_MAX) lo = hi = 0;
        const double r = g.unit();
        w.views[v].cb.misc[3] = r < 0.1 ? 0 : r < 0.2 ? uint32_t(w.statics.size()) : lo + g.below(hi - lo + 1);
    }
    return w;
}

// What the model says of a probe's pixel.
struct Want {
    bool decided = true;
    bool drawn = false;
    std::array<uint32_t, 2> texel{};
    float depth = kNoDepth;
    std::vector<std::string> branches;
};

Want model(const ProbeWorld& w, const Probe& p) {
    Want want;
    auto& b = want.branches;
    const View& view = w.views[p.view];
    const auto& m = w.mats[p.px + p.py * kW];
    // The fade: a static's byte from its word while its index is below the fade count.
    uint32_t fade = 255;
    if (p.is_static && (view.cb.misc[2] & V_FADES) && p.static_index < view.cb.misc[3]) {
        fade = p.fade;
        b.push_back("fade from byte " + std::to_string(p.static_index % 4) + (fade == 255 ? ", opaque" : ""));
    }
    // The vertex as the program places it: the exact turn, then the translation, then the offset.
    const Vec3 f = shader::place(w.xforms[p.px + p.py * kW], p.pos, view.cb.offset);
    const Vec3 e = turn(view.rot, f);
    const float z = e[2];
    const double near = view.cb.clip[0], far = view.cb.clip[1];
    if (std::abs(z - near) < 1e-3 * near || std::abs(z - far) < 1e-3 * far) return want.decided = false, want;
    if (fade == 0 || z < near || z > far) return b.push_back(fade == 0 ? "faded out" : "clipped"), want;
    if (fade < 255 && !shader::fade_draws(fade, p.px, p.py)) return b.push_back("dithered out"), want;
    want.drawn = true;

    // Depth.
    const float pull = m.pull * view.draw.draw[0] + view.draw.draw[1];
    if (pull != 0 && std::abs(pull) < 1e-3f) return want.decided = false, want;
    float zt = z;
    if (m.flags & F_STAND) {
        const float g = (p.move[1] + view.origin[1]) - m.stand;
        if (pull <= 0 || p.is_static) {
            b.push_back(p.is_static ? "standing static" : "standing, no pull");
        } else {
            zt = shader::stand_depth(z, g, f[1]);
            b.push_back(zt != z ? "standing below the ground" : "standing above the ground");
        }
    }
    want.depth = shader::clip_z(z, zt, pull) / z;
    if (pull <= 0)
        b.push_back("no pull");
    else
        b.push_back(zt - pull < z / 4 ? "pull floored at a quarter" : "pulled");

    // The texel sampled: reflection texgen, or the vertex's uv.
    if (m.flags & F_REFLECT) {
        const Vec3 n = turn(view.rot, turn(p.t, p.normal));
        const bool mirror = (view.cb.misc[2] & V_MIRROR) != 0;
        const auto t = shader::reflect_texel({e[0], e[1], e[2]}, {n[0], n[1], n[2]}, p.scroll, mirror);
        // The same in double precision: a value within reach of a rounding step is not judged.
        const double px = mirror ? e[0] : -double(e[0]), py = -double(e[1]), pz = shader::GAME_EYE - double(e[2]);
        const double len = std::sqrt(px * px + py * py + pz * pz);
        const double k = 2 * (px * -n[0] + py * -n[1] + pz * -n[2]) / len;
        for (const double r : {k * -n[0] - px / len, k * -n[2] - pz / len}) {
            const double s = 127 * r;
            if (std::abs(s - std::floor(s) - 0.5) < 2e-3) return want.decided = false, want;
        }
        for (size_t c = 0; c < 2; ++c)
            want.texel[c] = uint32_t(((int64_t(t[c]) * p.env_scale[c] + p.env_shift[c]) % 256 + 256) % 256);
        b.push_back(mirror ? "reflection, mirrored view" : "reflection, plain view");
        b.push_back(p.is_static ? "reflection scrolled by the static's record" : "reflection scrolled by the transform");
    } else {
        want.texel = p.uv_texel;
    }
    return want;
}

struct Drawn {
    std::vector<Rgba> colour;
    std::vector<float> depth;
};

// Draws the world's vertices (points, or triangles) into a w x h colour and depth target, an equal
// share for each view, and reads both back.
std::expected<Drawn, std::string> draw_world(testing::D3dDevice& d, const ProbeWorld& w, D3D11_PRIMITIVE_TOPOLOGY topology,
                                             uint32_t width, uint32_t height) {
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
    std::vector<uint32_t> fade_words((w.fades.size() + 3) / 4 + 1, 0);
    for (size_t i = 0; i < w.fades.size(); ++i) fade_words[i / 4] |= uint32_t(w.fades[i]) << (8 * (i % 4));
    std::array<ComPtr<ID3D11ShaderResourceView>, 9> srv;
    for (auto made : {std::pair{0, structured(dev, w.xforms)}, std::pair{1, structured(dev, w.mats)},
                      std::pair{3, structured(dev, w.statics)}, std::pair{4, structured(dev, fade_words)},
                      std::pair{5, structured(dev, w.normals)}, std::pair{6, structured(dev, std::vector<uint32_t>(1))},
                      std::pair{7, structured(dev, std::vector<uint32_t>(1))}, std::pair{8, structured(dev, std::vector<float>(1))},
                      std::pair{2, texture_array(dev, kTexSize, kTexSize, kTexLayers, coordinate_texels())}}) {
        if (!made.second) return std::unexpected(made.second.error());
        srv[size_t(made.first)] = *made.second;
    }
    auto sampler = point_sampler(dev, D3D11_TEXTURE_ADDRESS_WRAP);
    auto raster = no_cull(dev);
    auto depth_always = depth_state(dev, true, true, D3D11_COMPARISON_ALWAYS);
    auto colour = ColourTarget::make(dev, width, height);
    auto depth = DepthTarget::make(dev, width, height);
    if (!sampler || !raster || !depth_always || !colour || !depth)
        return std::unexpected(!sampler ? sampler.error() : !raster ? raster.error() : !depth_always ? depth_always.error()
                                                                    : !colour ? colour.error() : depth.error());
    std::vector<uint32_t> indices(w.vertices.size());
    for (uint32_t i = 0; i < indices.size(); ++i) indices[i] = i;
    const uint32_t zero = 0;
    auto vb = immutable(dev, w.vertices.data(), UINT(w.vertices.size() * sizeof(shader::VsIn)), D3D11_BIND_VERTEX_BUFFER);
    auto ib = immutable(dev, indices.data(), UINT(indices.size() * 4), D3D11_BIND_INDEX_BUFFER);
    auto instb = immutable(dev, &zero, 4, D3D11_BIND_VERTEX_BUFFER);
    if (!vb || !ib || !instb) return std::unexpected(std::string("a vertex or index buffer could not be made"));

    const float left[4] = {kLeft, kLeft, kLeft, kLeft};
    ctx->ClearRenderTargetView(colour->view.Get(), left);
    ctx->ClearDepthStencilView(depth->view.Get(), D3D11_CLEAR_DEPTH, kNoDepth, 0);
    ctx->OMSetRenderTargets(1, colour->view.GetAddressOf(), depth->view.Get());
    ctx->OMSetDepthStencilState(depth_always->Get(), 0);
    const D3D11_VIEWPORT vp{0, 0, float(width), float(height), 0, 1};
    ctx->RSSetViewports(1, &vp);
    ctx->RSSetState(raster->Get());
    bind_world(ctx, layout.Get(), topology, vb.Get(), instb.Get(), ib.Get(), vs->Get(), ps->Get(), srv,
               sampler->Get());
    std::vector<ComPtr<ID3D11Buffer>> cbs;
    const uint32_t per_view = uint32_t(w.vertices.size() / w.views.size());
    for (uint32_t v = 0; v < w.views.size(); ++v) {
        cbs.push_back(immutable(dev, &w.views[v].cb, sizeof(shader::ViewCb), D3D11_BIND_CONSTANT_BUFFER));
        cbs.push_back(immutable(dev, &w.views[v].draw, sizeof(shader::DrawCb), D3D11_BIND_CONSTANT_BUFFER));
        if (!cbs[2 * v] || !cbs[2 * v + 1]) return std::unexpected(std::string("a constant buffer could not be made"));
        ID3D11Buffer* bound[3] = {cbs[2 * v].Get(), nullptr, cbs[2 * v + 1].Get()};
        ctx->VSSetConstantBuffers(0, 3, bound);
        ctx->PSSetConstantBuffers(0, 3, bound);
        ctx->DrawIndexedInstanced(per_view, 1, v * per_view, 0, 0);
    }
    Drawn out;
    auto c = colour->read(ctx);
    auto z = depth->read(ctx);
    ctx->ClearState();
    if (!c) return std::unexpected(c.error());
    if (!z) return std::unexpected(z.error());
    out.colour = std::move(*c);
    out.depth = std::move(*z);
    return out;
}

void save_picture(const char* name, uint32_t w, uint32_t h, const std::vector<Rgba>& px) {
    std::vector<uint32_t> words;
    for (const auto& p : px) {
        uint32_t word = 0xFF000000u;
        if (p[3] == kLeft) word |= 0x202030u;
        else
            for (size_t i = 0; i < 3; ++i) word |= uint32_t(std::lround(std::clamp(p[i], 0.0f, 1.0f) * 255)) << (8 * i);
        words.push_back(word);
    }
    const auto bytes = png::write_png(w, h, words);
    std::ofstream(testing::picture_path(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// The probe frame, drawn once per test program.
struct ProbeFrame {
    ProbeWorld world;
    Drawn drawn;
    std::string error;
};
const ProbeFrame& probe_frame() {
    static const ProbeFrame frame = [] {
        ProbeFrame f;
        f.world = make_probe_world(kSeed);
        testing::D3dDevice d;
        if (d.result != S_OK) {
            f.error = failed("the device", d.result);
            return f;
        }
        auto drawn = draw_world(d, f.world, D3D11_PRIMITIVE_TOPOLOGY_POINTLIST, kW, kH);
        if (!drawn) {
            f.error = drawn.error();
            return f;
        }
        f.drawn = std::move(*drawn);
        save_picture("native-branches-probes.png", kW, kH, f.drawn.colour);
        return f;
    }();
    return frame;
}

enum class Check { Depth, Texel, Presence };

std::array<uint32_t, 2> texel_of(const Rgba& c) { return {uint32_t(std::lround(c[0] * 255)), uint32_t(std::lround(c[1] * 255))}; }

std::string describe(const ProbeWorld& w, const Probe& p, const Want& want, const Rgba& c, float depth) {
    const auto& m = w.mats[p.px + p.py * kW];
    const auto& view = w.views[p.view];
    std::string s = fmt::format(
        "seed {:#x}, probe at pixel {},{} in view {} (view flags {}, fade count {}, pull x{} +{}): {}, material flags {:#x} "
        "pull {} stand {} env ({}, {}, {}, {}), normal ({}, {}, {}), scroll ({}, {}), position ({}, {}, {}): model ",
        kSeed, p.px, p.py, p.view, view.cb.misc[2], view.cb.misc[3], view.draw.draw[0], view.draw.draw[1],
        p.is_static ? fmt::format("static {} with fade byte {}", p.static_index, p.fade) : std::string("moving object"),
        m.flags, m.pull, m.stand, m.env[0], m.env[1], m.env[2], m.env[3], p.normal[0], p.normal[1], p.normal[2],
        p.scroll[0], p.scroll[1], p.pos[0], p.pos[1], p.pos[2]);
    if (want.drawn)
        s += fmt::format("texel ({}, {}) at depth {}", want.texel[0], want.texel[1], want.depth);
    else
        s += "leaves it";
    s += " [";
    for (const auto& b : want.branches) s += b + "; ";
    s += "], drawn ";
    if (c[3] == kLeft)
        s += fmt::format("nothing (depth {})", depth);
    else
        s += fmt::format("texel ({}, {}) at depth {}", texel_of(c)[0], texel_of(c)[1], depth);
    return s;
}

// Compares the probes that `picks` chooses on one aspect with the model, tallies the branches of
// those that agree, and fails (naming the first few) for those that do not.
template <class Picks>
void compare(Check check, Picks&& picks, const std::vector<std::pair<std::string, int>>& needed) {
    const ProbeFrame& f = probe_frame();
    ASSERT_TRUE(f.error.empty()) << f.error;
    std::map<std::string, int> met;
    int wrong = 0, judged = 0, undecided = 0;
    for (const Probe& p : f.world.probes) {
        if (!picks(p, f.world.mats[p.px + p.py * kW])) continue;
        const Want want = model(f.world, p);
        if (!want.decided) {
            ++undecided;
            continue;
        }
        ++judged;
        const size_t i = size_t(p.py) * kW + p.px;
        const Rgba& c = f.drawn.colour[i];
        const float z = f.drawn.depth[i];
        const bool drawn = c[3] != kLeft;
        bool same = drawn == want.drawn && (drawn || z == kNoDepth);
        if (same && drawn && check == Check::Depth) same = std::abs(z - want.depth) <= kDepthSlack + 2e-5f * want.depth;
        if (same && drawn && check == Check::Texel)
            same = texel_of(c) == want.texel && std::abs(c[2] - 0x55 / 255.0f) < 1e-4f && std::abs(c[3] - 0x4D / 255.0f) < 1e-4f;
        if (same) {
            for (const auto& b : want.branches) ++met[b];
        } else if (++wrong <= 10) {
            ADD_FAILURE() << describe(f.world, p, want, c, z);
        }
    }
    EXPECT_EQ(wrong, 0) << "of " << judged << " probes judged";
    EXPECT_LT(undecided, judged / 20);
    for (const auto& [branch, least] : needed) {
        std::printf("%-44s %6d probes agreed\n", branch.c_str(), met[branch]);
        EXPECT_GE(met[branch], least) << "the probes seldom meet \"" << branch << "\"";
    }
}

TEST(NativeShaderBranches, PulledDepthIsTheModelsClipZWithItsFloorAtAQuarterOfTheDistance) {
    compare(Check::Depth, [](const Probe&, const shader::Mat& m) { return (m.flags & F_STAND) == 0; },
            {{"no pull", 200}, {"pulled", 200}, {"pull floored at a quarter", 200}});
}

TEST(NativeShaderBranches, StandingCardsAreTestedAtTheirGroundOnlyBelowTheirStandHeight) {
    compare(Check::Depth, [](const Probe&, const shader::Mat& m) { return (m.flags & F_STAND) != 0; },
            {{"standing below the ground", 150}, {"standing above the ground", 150}, {"standing static", 150},
             {"standing, no pull", 100}});
}

TEST(NativeShaderBranches, VerticesSampleTheModelsReflectionTexelInPlainAndMirroredViews) {
    compare(Check::Texel, [](const Probe&, const shader::Mat&) { return true; },
            {{"reflection, plain view", 300}, {"reflection, mirrored view", 300},
             {"reflection scrolled by the static's record", 300}, {"reflection scrolled by the transform", 300}});
}

TEST(NativeShaderBranches, StaticFadesAreReadFromEveryByteOfTheirWord) {
    compare(Check::Presence, [](const Probe& p, const shader::Mat&) { return p.is_static; },
            {{"fade from byte 0", 200}, {"fade from byte 1", 200}, {"fade from byte 2", 200}, {"fade from byte 3", 200},
             {"faded out", 200}, {"dithered out", 200}});
}

// A pulled triangle with one corner behind the eye: its clip z stays between 0 and w up to the
// near plane, so it is drawn wherever it lies in front of the near plane, at the depth that
// the corners' clip z (the model's, 4 x the depth scale behind the eye) and view depths give
// when interpolated across the triangle.
TEST(NativeShaderBranches, APulledTriangleReachingBehindTheEyeKeepsItsDepthUpToTheNearPlane) {
    constexpr uint32_t kSide = 64;
    constexpr float kNear = 1;
    const std::array<std::array<double, 3>, 3> corners{{{-3, -2, 5}, {3, -2.5, 6}, {0.5, 3, -6}}};
    testing::D3dDevice d;
    ASSERT_EQ(d.result, S_OK);
    std::map<std::string, int> met;
    for (const float pull : {2.0f, 40.0f}) {
        ProbeWorld w;
        View view;
        view.cb.rot0 = {1, 0, 0, 0};
        view.cb.rot1 = {0, 1, 0, 0};
        view.cb.rot2 = {0, 0, 1, 0};
        view.cb.offset = {0, 0, 0, kDepthScale};
        view.cb.proj = {1, 0, 1, 0};
        view.cb.clip = {kNear, 1e6f, 0, 0};
        view.draw.draw = {1, 0, 0, 0};
        w.views.push_back(view);
        w.mats.push_back({.pull = pull});
        w.xforms.push_back(xform_of(Turn{1, 0, 0, 0, 1, 0, 0, 0, 1}, {}));
        w.normals.resize(3);
        for (const auto& c : corners)
            w.vertices.push_back({.position = {float(c[0]), float(c[1]), float(c[2])}, .colour = {255, 255, 255, 255}});
        auto drawn = draw_world(d, w, D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, kSide, kSide);
        ASSERT_TRUE(drawn) << drawn.error();
        if (pull == 2.0f) save_picture("native-branches-behind-the-eye.png", kSide, kSide, drawn->colour);

        // The model: the pixel's ray meets the triangle's plane at view depth t, with barycentric
        // weights a; there clip z = sum of a x the corners' clip z and w = t.
        std::array<double, 3> cz{};
        for (size_t i = 0; i < 3; ++i) {
            const float z = float(corners[i][2]);
            cz[i] = shader::clip_z(z, z, pull);
        }
        const auto sub = [](auto a, auto b) { return std::array<double, 3>{a[0] - b[0], a[1] - b[1], a[2] - b[2]}; };
        const auto cross = [](auto a, auto b) {
            return std::array<double, 3>{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
        };
        const auto dot = [](auto a, auto b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
        const auto normal = cross(sub(corners[1], corners[0]), sub(corners[2], corners[0]));
        const double area = dot(normal, normal);
        int wrong = 0;
        for (uint32_t py = 0; py < kSide; ++py)
            for (uint32_t px = 0; px < kSide; ++px) {
                const std::array<double, 3> ray{(px + 0.5) / kSide * 2 - 1, 1 - (py + 0.5) / kSide * 2, 1};
                const double t = dot(normal, corners[0]) / dot(normal, ray);
                const std::array<double, 3> p{ray[0] * t, ray[1] * t, t};
                std::array<double, 3> a{};
                for (size_t i = 0; i < 3; ++i)
                    a[i] = dot(normal, cross(sub(corners[(i + 1) % 3], p), sub(corners[(i + 2) % 3], p))) / area;
                const double inner = std::min({a[0], a[1], a[2]});
                if (std::abs(inner) < 0.02 || std::abs(t - kNear) < 0.05) continue;  // on an edge: not judged
                const bool inside = inner > 0 && t > kNear;
                const double want = (a[0] * cz[0] + a[1] * cz[1] + a[2] * cz[2]) / t;
                const size_t i = size_t(py) * kSide + px;
                const bool drawn_here = drawn->colour[i][3] != kLeft;
                const float depth = drawn->depth[i];
                const bool same = drawn_here == inside &&
                                  (inside ? std::abs(depth - want) <= kDepthSlack + 1e-4 * want : depth == kNoDepth);
                if (same) {
                    ++met[!inside ? "left" : a[2] > 0.3 ? "drawn, near the corner behind the eye" : "drawn"];
                } else if (++wrong <= 8) {
                    ADD_FAILURE() << "pull " << pull << ", pixel " << px << "," << py << " (view depth " << t << ", weights "
                                  << a[0] << " " << a[1] << " " << a[2] << "): model "
                                  << (inside ? "draws at depth " + std::to_string(want) : std::string("leaves it"))
                                  << ", drawn " << (drawn_here ? "at depth " + std::to_string(depth) : std::string("nothing"));
                }
            }
        EXPECT_EQ(wrong, 0) << "pull " << pull;
    }
    for (const char* b : {"left", "drawn", "drawn, near the corner behind the eye"}) {
        std::printf("%-40s %6d pixels agreed\n", b, met[b]);
        EXPECT_GE(met[b], 50) << "the triangle seldom meets \"" << b << "\"";
    }
}

// ---- The counting pipelines ---------------------------------------------------------------------

constexpr uint32_t kCW = 64, kCH = 64, kCViews = 4, kCProbes = kCW * kCH, kCPerView = kCProbes / kCViews;
// The depth target holds the depth of this view depth: a base nearer is visible, one farther hidden.
constexpr double kWall = 200;
constexpr uint32_t kSlots = 61, kObjects = 23;

struct CountCase {
    uint32_t counter, needs;
    bool depth_test;
};

struct CountWorld {
    std::vector<View> views;
    std::vector<shader::Xform> xforms;
    std::vector<shader::StaticRecord> statics;
    std::vector<uint32_t> backing;
    std::vector<float> tops;
    std::vector<shader::BaseIn> bases;
    std::vector<shader::VsIn> vertices;
    uint32_t tested_statics = 0;
    std::vector<CountCase> cases;
    std::vector<uint32_t> want;  // the counters the model works out
    std::map<std::string, int> met;
};

// A view depth near the near plane, near the far plane or between, never at the wall.
double count_depth(Rng& g, double near, double far) {
    const double r = g.unit();
    if (r < 0.1) return near * g.between(0.5, 0.95);
    if (r < 0.2) return far * g.between(1.05, 1.5);
    double z;
    do z = near * std::exp(g.between(0.05, std::log(far / near) - 0.05));
    while (std::abs(z - kWall) < 0.02 * kWall);
    return z;
}

std::vector<View> count_views(uint64_t seed) {
    std::vector<View> views;
    for (uint32_t v = 0; v < kCViews; ++v) {
        Rng g = Rng::stream(seed, kViewStream, 100 + v);
        views.push_back(random_view(g, g.between(2, 20), g.between(800, 3000)));
    }
    return views;
}

// Whether a base at view depth z is counted by `c` when its bits pass: inside the planes, and in
// front of the wall when the depth is tested.
bool counted(const CountCase& c, const View& v, float z, std::map<std::string, int>& met) {
    if (z < v.cb.clip[0] || z > v.cb.clip[1]) return ++met["outside the planes"], false;
    if (c.depth_test && z > kWall) return ++met["behind the wall"], false;
    ++met[c.depth_test ? "in front of the wall" : "counted without depth test"];
    return true;
}

CountWorld make_static_bases(uint64_t seed) {
    CountWorld w;
    w.views = count_views(seed);
    w.cases = {{0, 12, false}, {1, 4, true}, {3, 8, true}};
    w.want.assign(kSlots * 5, 0);
    for (uint32_t k = 0; k < kCProbes; ++k) {
        Rng g = Rng::stream(seed, kProbeStream, 100000 + k);
        const View& view = w.views[k / kCPerView];
        const Turn t = random_turn(g);
        const Vec3 move{float(std::round(g.between(-300, 300))), float(std::round(g.between(-300, 300))),
                        float(std::round(g.between(-300, 300)))};
        const Vec3 pos = place(view, t, move, k % kCW, k / kCW, kCW, kCH, count_depth(g, view.cb.clip[0], view.cb.clip[1]));
        const uint32_t word = g.below(kSlots) << 8 | g.below(16);
        w.xforms.push_back(xform_of(t, move));
        w.statics.push_back({k, 0, 0, 0});
        w.backing.push_back(word);
        w.bases.push_back({.position = {pos[0], pos[1], pos[2]}, .static_index = k});
        const float z = turn(view.rot, shader::place(xform_of(t, move), pos, view.cb.offset))[2];
        for (const auto& c : w.cases) {
            if ((word & c.needs) == 0) {
                ++w.met["bits not asked for"];
                continue;
            }
            if (counted(c, view, z, w.met)) ++w.want[(word >> 8) * 5 + c.counter];
        }
    }
    return w;
}

CountWorld make_moving_bases(uint64_t seed) {
    CountWorld w;
    w.views = count_views(seed);
    w.cases = {{0, 0, false}, {1, 0, true}};
    Rng tops = Rng::stream(seed, kTopStream);
    for (uint32_t k = 0; k < kObjects; ++k) w.tops.push_back(float(std::round(tops.between(-250, 250))));
    w.tested_statics = 5 + tops.below(40);
    w.want.assign((w.tested_statics + kObjects) * 5, 0);
    w.xforms.push_back(xform_of(Turn{1, 0, 0, 0, 1, 0, 0, 0, 1}, {}));
    for (uint32_t k = 0; k < kCProbes; ++k) {
        Rng g = Rng::stream(seed, kProbeStream, 200000 + k);
        const View& view = w.views[k / kCPerView];
        const Turn t = random_turn(g);
        const Vec3 move{float(std::round(g.between(-300, 300))), float(std::round(g.between(-300, 300))),
                        float(std::round(g.between(-300, 300)))};
        const Vec3 pos = place(view, t, move, k % kCW, k / kCW, kCW, kCH, count_depth(g, view.cb.clip[0], view.cb.clip[1]));
        const bool is_static = g.chance(0.15);
        uint32_t object = g.below(kObjects + 1);
        const Vec3 fr = shader::to_frame(xform_of(t, move), pos);
        if (object > 0 && std::abs(w.tops[object - 1] - fr[1]) < 0.01f * (1 + std::abs(fr[1]))) object = 0;
        shader::Xform x = xform_of(t, move);
        x.extra = {0, 0, 0, 255 | object << 8};
        const uint32_t slot = uint32_t(w.xforms.size());
        w.xforms.push_back(x);
        w.vertices.push_back({.position = {pos[0], pos[1], pos[2]}, .slot = is_static ? STATIC_BIT | k : slot});
        const float z = turn(view.rot, shader::place(x, pos, view.cb.offset))[2];
        for (const auto& c : w.cases) {
            if (is_static || object == 0) {
                ++w.met[is_static ? "static" : "not a tested object"];
                continue;
            }
            if (w.tops[object - 1] < fr[1]) {
                ++w.met["above the base top"];
                continue;
            }
            ++w.met["below the base top"];
            if (counted(c, view, z, w.met)) ++w.want[(w.tested_statics + object - 1) * 5 + c.counter];
        }
    }
    return w;
}

// The static bases' vertex (shader::BaseIn): position and the static's index.
constexpr D3D11_INPUT_ELEMENT_DESC kBaseLayout[] = {
    {"POSITION", 0, DXGI_FORMAT_R32G32B32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
    {"SLOT", 0, DXGI_FORMAT_R32_UINT, 0, 12, D3D11_INPUT_PER_VERTEX_DATA, 0},
};

// Draws every case of the world's bases (points) with the counting pipeline, the depth target
// holding the wall, and reads the counters back.
std::expected<std::vector<uint32_t>, std::string> draw_counts(testing::D3dDevice& d, const CountWorld& w, bool moving) {
    ID3D11Device* dev = d.device.Get();
    ID3D11DeviceContext* ctx = d.context.Get();
    std::vector<uint8_t> vs_code;
    auto vs = shader<ID3D11VertexShader>(dev, moving ? "vs_dyn_base" : "vs_base", &vs_code);
    if (!vs) return std::unexpected(vs.error());
    auto ps = shader<ID3D11PixelShader>(dev, moving ? "ps_dyn_base" : "ps_base");
    if (!ps) return std::unexpected(ps.error());
    ComPtr<ID3D11InputLayout> layout;
    HRESULT hr = moving ? dev->CreateInputLayout(kWorldLayout, UINT(std::size(kWorldLayout)), vs_code.data(), vs_code.size(), &layout)
                        : dev->CreateInputLayout(kBaseLayout, 2, vs_code.data(), vs_code.size(), &layout);
    if (FAILED(hr)) return std::unexpected(failed("the input layout", hr));
    std::array<ComPtr<ID3D11ShaderResourceView>, 9> srv;
    for (auto made : {std::pair{0, structured(dev, w.xforms)}, std::pair{3, structured(dev, w.statics)},
                      std::pair{7, structured(dev, w.backing)}, std::pair{8, structured(dev, w.tops)}}) {
        if (!made.second) return std::unexpected(made.second.error());
        srv[size_t(made.first)] = *made.second;
    }
    auto counters = CounterBuffer::make(dev, uint32_t(w.want.size()));
    if (!counters) return std::unexpected(counters.error());
    auto raster = no_cull(dev);
    auto tested = depth_state(dev, true, false, D3D11_COMPARISON_GREATER_EQUAL);
    auto untested = depth_state(dev, false, false, D3D11_COMPARISON_ALWAYS);
    auto colour = ColourTarget::make(dev, kCW, kCH);
    auto depth = DepthTarget::make(dev, kCW, kCH);
    if (!raster || !tested || !untested || !colour || !depth)
        return std::unexpected(!raster ? raster.error() : !tested ? tested.error() : !untested ? untested.error()
                                                        : !colour ? colour.error() : depth.error());
    const uint32_t count = moving ? uint32_t(w.vertices.size()) : uint32_t(w.bases.size());
    std::vector<uint32_t> indices(count);
    for (uint32_t i = 0; i < count; ++i) indices[i] = i;
    const uint32_t zero = 0;
    auto vb = moving ? immutable(dev, w.vertices.data(), UINT(count * sizeof(shader::VsIn)), D3D11_BIND_VERTEX_BUFFER)
                     : immutable(dev, w.bases.data(), UINT(count * sizeof(shader::BaseIn)), D3D11_BIND_VERTEX_BUFFER);
    auto ib = immutable(dev, indices.data(), UINT(count * 4), D3D11_BIND_INDEX_BUFFER);
    auto instb = immutable(dev, &zero, 4, D3D11_BIND_VERTEX_BUFFER);
    if (!vb || !ib || !instb) return std::unexpected(std::string("a vertex or index buffer could not be made"));

    const float left[4] = {kLeft, kLeft, kLeft, kLeft};
    ctx->ClearRenderTargetView(colour->view.Get(), left);
    ctx->ClearDepthStencilView(depth->view.Get(), D3D11_CLEAR_DEPTH, float(kDepthScale / kWall), 0);
    ctx->OMSetRenderTargetsAndUnorderedAccessViews(1, colour->view.GetAddressOf(), depth->view.Get(), 1, 1,
                                                   counters->view.GetAddressOf(), nullptr);
    const D3D11_VIEWPORT vp{0, 0, float(kCW), float(kCH), 0, 1};
    ctx->RSSetViewports(1, &vp);
    ctx->RSSetState(raster->Get());
    ctx->IASetInputLayout(layout.Get());
    ctx->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_POINTLIST);
    ID3D11Buffer* vbs[2] = {vb.Get(), instb.Get()};
    const UINT strides[2] = {moving ? UINT(sizeof(shader::VsIn)) : UINT(sizeof(shader::BaseIn)), 4}, offsets[2] = {0, 0};
    ctx->IASetVertexBuffers(0, moving ? 2 : 1, vbs, strides, offsets);
    ctx->IASetIndexBuffer(ib.Get(), DXGI_FORMAT_R32_UINT, 0);
    ctx->VSSetShader(vs->Get(), nullptr, 0);
    ctx->PSSetShader(ps->Get(), nullptr, 0);
    ID3D11ShaderResourceView* views[9];
    for (size_t i = 0; i < 9; ++i) views[i] = srv[i].Get();
    ctx->VSSetShaderResources(0, 9, views);
    std::vector<ComPtr<ID3D11Buffer>> view_cbs;
    for (const auto& v : w.views) {
        view_cbs.push_back(immutable(dev, &v.cb, sizeof(shader::ViewCb), D3D11_BIND_CONSTANT_BUFFER));
        if (!view_cbs.back()) return std::unexpected(std::string("a view's constant buffer could not be made"));
    }
    for (const auto& c : w.cases) {
        const shader::TestCb test{{c.counter, c.needs, w.tested_statics, 0}};
        auto test_cb = immutable(dev, &test, sizeof test, D3D11_BIND_CONSTANT_BUFFER);
        if (!test_cb) return std::unexpected(std::string("the test's constant buffer could not be made"));
        ctx->OMSetDepthStencilState(c.depth_test ? tested->Get() : untested->Get(), 0);
        for (uint32_t v = 0; v < kCViews; ++v) {
            ID3D11Buffer* bound[4] = {view_cbs[v].Get(), nullptr, nullptr, test_cb.Get()};
            ctx->VSSetConstantBuffers(0, 4, bound);
            ctx->DrawIndexedInstanced(kCPerView, 1, v * kCPerView, 0, 0);
        }
    }
    auto out = counters->read(ctx);
    ctx->ClearState();
    return out;
}

void expect_counts(const CountWorld& w, bool moving, const std::vector<std::string>& needed) {
    testing::D3dDevice d;
    ASSERT_EQ(d.result, S_OK);
    auto got = draw_counts(d, w, moving);
    ASSERT_TRUE(got) << got.error();
    int wrong = 0;
    for (size_t i = 0; i < w.want.size(); ++i)
        if ((*got)[i] != w.want[i] && ++wrong <= 12)
            ADD_FAILURE() << "seed " << std::hex << kSeed << std::dec << ": counter " << i % 5 << " of entry " << i / 5
                          << " counted " << (*got)[i] << ", the model worked out " << w.want[i];
    EXPECT_EQ(wrong, 0);
    for (const auto& branch : needed) {
        const int n = w.met.count(branch) ? w.met.at(branch) : 0;
        std::printf("%-32s %6d bases\n", branch.c_str(), n);
        EXPECT_GE(n, 200) << "the bases seldom meet \"" << branch << "\"";
    }
}

TEST(NativeShaderBranches, StaticBasesAreCountedByTheirBackingWordInFrontOfTheDepth) {
    expect_counts(make_static_bases(kSeed), false,
                  {"bits not asked for", "outside the planes", "behind the wall", "in front of the wall",
                   "counted without depth test"});
}

TEST(NativeShaderBranches, MovingObjectsAreCountedOnlyBelowTheirBaseTop) {
    expect_counts(make_moving_bases(kSeed), true,
                  {"static", "not a tested object", "above the base top", "below the base top", "outside the planes",
                   "behind the wall", "in front of the wall", "counted without depth test"});
}

// ---- Bases over their own surfaces ----------------------------------------------------------------
//
// A static's base is its own lowest opaque triangles, counted where they are not behind what the
// opaque pass drew, and a moving object's lower part is counted the same way: drawn over its own
// surface, a base lands on exactly the depth that surface wrote, or its pixels are counted hidden.
// Each case is a view whose eye lies away from the frame origin (an offset), with a translation
// and two positions that round apart when the translation and the offset are added in the other
// order: one where the other order is a step nearer, one where it is a step farther, so that
// either entry point placing in the other order counts a base hidden. The surface's depth is the
// model's too (shader::place), which the nearest case tells from the other order.
//
// Under Wine the depth goes through -1..1 on its way to the buffer, which keeps the depth of a far
// surface (1/256 / 4096) to a few parts in ten million: the first case's steps, at a view depth of
// about 4096, may vanish there. The nearer surfaces (the translation and the offset nearly cancel
// and leave a step of their size) show the same steps as a larger share of their depth.

// One row of kOH per case, four tiles of kOW / 4: the static and the moving object at the first
// position, then at the second.
constexpr uint32_t kOW = 128, kOH = 32, kOTile = kOW / 4;

struct OwnCase {
    const char* name;
    Turn rot;                   // the view's rotation
    Vec3 origin;                // offset.xyz: the frame origin minus this view's eye
    Turn turn;                  // the objects' turn
    Vec3 move;                  // and translation
    std::array<float, 2> along;  // M x position on the frame axis the view looks along, at every corner
    std::array<double, 2> depth;  // the view depths they give, about
};

const std::array<OwnCase, 4> kOwnCases{{
    // M.p = 1.1, translation 4096, offset -0.3: 4096.8003 in this order, 4096.7998 in the other;
    // M.p = 0.3: 4095.9998 against 4096.
    {"an eye 0.3 behind the frame origin, the surface 4096 ahead", {0, 0, 1, 0, -1, 0, 1, 0, 0}, {-0.3f, 0.7f, -0.1f},
     {1, 0, 0, 0, 1, 0, 0, 0, 1}, {4096, -512, 64}, {1.1f, 0.3f}, {4096.8, 4096}},
    // An eye 4095.7 from the origin: 1.40015 against 1.40005, and 3.59985 against 3.60005.
    {"an eye 4095.7 from the frame origin", {0, 0, 1, 0, -1, 0, 1, 0, 0}, {-4095.7f, 0, 0},
     {1, 0, 0, 0, 1, 0, 0, 0, 1}, {4096, 0, 0}, {1.1f, 3.3f}, {1.4, 3.6}},
    // Looking down the frame's z axis at a turned object: 2.40015 against 2.40005, and 4.59985
    // against 4.60005.
    {"a turned object ahead of an eye 4094.7 from the frame origin", {1, 0, 0, 0, -1, 0, 0, 0, -1}, {0, -0.3f, 4094.7f},
     {0, 1, 0, 0, 0, -1, 1, 0, 0}, {16, 2048, -4096}, {-1.1f, -3.3f}, {2.4, 4.6}},
    // Looking down the frame's y axis: 0.30029 against 0.30020 (depths 1/256 / z 4e-6 apart),
    // and 0.5 against 0.50020.
    {"a surface near an eye 4096.8 from the frame origin", {1, 0, 0, 0, 0, 1, 0, -1, 0}, {0.5f, 4096.8f, -0.25f},
     {1, 0, 0, 0, 0, 1, 0, -1, 0}, {-96, -4096, 32}, {-1.1f, -1.3f}, {0.3, 0.5}},
}};

struct OwnWorld {
    std::vector<View> views;
    std::vector<shader::Xform> xforms;  // the cases' chunks, then the moving objects
    std::vector<shader::StaticRecord> statics;
    std::vector<uint32_t> backing;
    std::vector<float> tops;
    std::vector<shader::VsIn> vertices;  // per case and position: the static's quad, then the moving object's
    std::vector<shader::BaseIn> bases;   // per case and position: the static's quad
    std::vector<float> depth, other_order;  // per case and position: the model's view depth of every corner, and the other order's
};

OwnWorld make_own_world() {
    OwnWorld w;
    const uint32_t n = uint32_t(kOwnCases.size());
    w.xforms.resize(3 * n);
    for (uint32_t c = 0; c < n; ++c) {
        const OwnCase& oc = kOwnCases[c];
        View v;
        v.rot = oc.rot;
        for (size_t r = 0; r < 3; ++r) {
            auto& row = r == 0 ? v.cb.rot0 : r == 1 ? v.cb.rot1 : v.cb.rot2;
            for (size_t k = 0; k < 3; ++k) row[k] = float(oc.rot[3 * r + k]);
        }
        v.origin = oc.origin;
        v.cb.offset = {oc.origin[0], oc.origin[1], oc.origin[2], kDepthScale};
        v.cb.proj = {1, 0, 1, 0};
        v.cb.clip = {0.25f, 1e6f, 0, 0};
        v.cb.misc = {0, 0, shader::V_BACKING, 0};
        v.draw.draw = {1, 0, 0, 1};  // the first opaque backing pass
        w.views.push_back(v);

        // The frame axis d the view looks along, and the model axis j the turn brings onto it.
        size_t d = 0, j = 0;
        while (oc.rot[6 + d] == 0) ++d;
        while (oc.turn[3 * d + j] == 0) ++j;
        const shader::Xform chunk = xform_of(oc.turn, oc.move);
        w.xforms[c] = chunk;
        for (uint32_t k = 0; k < 2; ++k) {
            const uint32_t i = 2 * c + k;  // the static's index and the moving object's number
            shader::Xform object = chunk;
            object.extra = {0, 0, 0, 255 | (i + 1) << 8};
            w.xforms[n + i] = object;
            w.statics.push_back({c, 0, 0, 0});
            w.backing.push_back(i << 8 | 4);  // test slot i, BACKING_TEST1, pass 0
            w.tops.push_back(3e38f);           // every part lies below its base's top
            for (const bool moving : {false, true}) {
                const double x0 = kOTile * (2 * k + moving) + 3.3, x1 = x0 + 25.3, y0 = 2.7, y1 = 28.9;
                const std::array<std::array<double, 2>, 4> corners{{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}};
                for (const auto& [px, py] : corners) {
                    Vec3 pos = place(v, oc.turn, oc.move, px, py, kOW, kOH, oc.depth[k]);
                    pos[j] = float(oc.turn[3 * d + j]) * oc.along[k];
                    const std::array<uint8_t, 4> colour{uint8_t(moving ? 0x40 : 0xE0), uint8_t(0x40 + 0x18 * i),
                                                        uint8_t(moving ? 0xE0 : 0x40), 0xFF};
                    w.vertices.push_back({.position = {pos[0], pos[1], pos[2]},
                                          .colour = colour,
                                          .slot = moving ? n + i : STATIC_BIT | i});
                    if (!moving) w.bases.push_back({.position = {pos[0], pos[1], pos[2]}, .static_index = i});
                }
            }
            // The view depth of the corners as the program places them, and in the other order.
            const Vec3 pos = pos_of(w.bases.back());
            const Vec3 mp = turn(oc.turn, pos);
            Vec3 other{};
            for (size_t a = 0; a < 3; ++a) other[a] = mp[a] + (oc.move[a] + oc.origin[a]);
            w.depth.push_back(turn(oc.rot, shader::place(chunk, pos, v.cb.offset))[2]);
            w.other_order.push_back(turn(oc.rot, other)[2]);
        }
    }
    return w;
}

struct OwnDrawn {
    std::vector<Rgba> colour;
    std::vector<float> depth;
    std::vector<uint32_t> counts;
};

// The opaque pass (vs_main, ps_main: depth tested greater or equal and written) draws every
// case's quads in its row; then the static bases are counted (vs_base, ps_base) and the moving
// objects' parts (vs_dyn_base, ps_dyn_base), each with counters 0 (no depth test), 1 (greater or
// equal) and 2 (greater or equal at depth 0), as the backing test's steps do.
std::expected<OwnDrawn, std::string> draw_own_surfaces(testing::D3dDevice& d, const OwnWorld& w) {
    ID3D11Device* dev = d.device.Get();
    ID3D11DeviceContext* ctx = d.context.Get();
    const uint32_t n = uint32_t(w.views.size());
    std::vector<uint8_t> main_code, dyn_code, base_code;
    auto vs_main = shader<ID3D11VertexShader>(dev, "vs_main", &main_code);
    auto ps_main = shader<ID3D11PixelShader>(dev, "ps_main");
    auto vs_base = shader<ID3D11VertexShader>(dev, "vs_base", &base_code);
    auto ps_base = shader<ID3D11PixelShader>(dev, "ps_base");
    auto vs_dyn = shader<ID3D11VertexShader>(dev, "vs_dyn_base", &dyn_code);
    auto ps_dyn = shader<ID3D11PixelShader>(dev, "ps_dyn_base");
    if (!vs_main || !vs_base || !vs_dyn)
        return std::unexpected(!vs_main ? vs_main.error() : !vs_base ? vs_base.error() : vs_dyn.error());
    if (!ps_main || !ps_base || !ps_dyn)
        return std::unexpected(!ps_main ? ps_main.error() : !ps_base ? ps_base.error() : ps_dyn.error());
    ComPtr<ID3D11InputLayout> world_layout, dyn_layout, base_layout;
    if (HRESULT hr = dev->CreateInputLayout(kWorldLayout, UINT(std::size(kWorldLayout)), main_code.data(), main_code.size(),
                                            &world_layout);
        FAILED(hr))
        return std::unexpected(failed("the world's input layout", hr));
    if (HRESULT hr = dev->CreateInputLayout(kWorldLayout, UINT(std::size(kWorldLayout)), dyn_code.data(), dyn_code.size(),
                                            &dyn_layout);
        FAILED(hr))
        return std::unexpected(failed("the moving objects' input layout", hr));
    if (HRESULT hr = dev->CreateInputLayout(kBaseLayout, 2, base_code.data(), base_code.size(), &base_layout); FAILED(hr))
        return std::unexpected(failed("the bases' input layout", hr));
    std::array<ComPtr<ID3D11ShaderResourceView>, 9> srv;
    for (auto made : {std::pair{0, structured(dev, w.xforms)}, std::pair{1, structured(dev, std::vector<shader::Mat>(1))},
                      std::pair{3, structured(dev, w.statics)}, std::pair{4, structured(dev, std::vector<uint32_t>(1))},
                      std::pair{5, structured(dev, std::vector<shader::Normal>(w.vertices.size()))},
                      std::pair{6, structured(dev, std::vector<uint32_t>(1))}, std::pair{7, structured(dev, w.backing)},
                      std::pair{8, structured(dev, w.tops)}, std::pair{2, texture_array(dev, 1, 1, 1, {0xFFFFFFFFu})}}) {
        if (!made.second) return std::unexpected(made.second.error());
        srv[size_t(made.first)] = *made.second;
    }
    const uint32_t tested = uint32_t(w.statics.size());
    auto counters = CounterBuffer::make(dev, 2 * tested * 5);
    auto sampler = point_sampler(dev, D3D11_TEXTURE_ADDRESS_CLAMP);
    auto raster = no_cull(dev);
    auto opaque = depth_state(dev, true, true, D3D11_COMPARISON_GREATER_EQUAL);
    auto counted = depth_state(dev, true, false, D3D11_COMPARISON_GREATER_EQUAL);
    auto uncounted = depth_state(dev, false, false, D3D11_COMPARISON_ALWAYS);
    auto colour = ColourTarget::make(dev, kOW, kOH * n);
    auto depth = DepthTarget::make(dev, kOW, kOH * n);
    if (!counters || !sampler || !raster || !opaque || !counted || !uncounted || !colour || !depth)
        return std::unexpected(!counters ? counters.error() : !sampler ? sampler.error() : !raster ? raster.error()
                               : !opaque ? opaque.error() : !counted ? counted.error() : !uncounted ? uncounted.error()
                               : !colour ? colour.error() : depth.error());
    // Two triangles per quad of four corners: the world's quads (per case: static, moving, static,
    // moving), the bases' (per case: two).
    std::vector<uint32_t> quads, base_quads;
    for (uint32_t q = 0; q < w.vertices.size() / 4; ++q)
        for (uint32_t i : {0u, 1u, 2u, 0u, 2u, 3u}) quads.push_back(4 * q + i);
    for (uint32_t q = 0; q < w.bases.size() / 4; ++q)
        for (uint32_t i : {0u, 1u, 2u, 0u, 2u, 3u}) base_quads.push_back(4 * q + i);
    const uint32_t zero = 0;
    auto vb = immutable(dev, w.vertices.data(), UINT(w.vertices.size() * sizeof(shader::VsIn)), D3D11_BIND_VERTEX_BUFFER);
    auto bb = immutable(dev, w.bases.data(), UINT(w.bases.size() * sizeof(shader::BaseIn)), D3D11_BIND_VERTEX_BUFFER);
    auto ib = immutable(dev, quads.data(), UINT(quads.size() * 4), D3D11_BIND_INDEX_BUFFER);
    auto bib = immutable(dev, base_quads.data(), UINT(base_quads.size() * 4), D3D11_BIND_INDEX_BUFFER);
    auto instb = immutable(dev, &zero, 4, D3D11_BIND_VERTEX_BUFFER);
    std::vector<ComPtr<ID3D11Buffer>> view_cbs, draw_cbs, test_cbs;
    for (const auto& v : w.views) {
        view_cbs.push_back(immutable(dev, &v.cb, sizeof v.cb, D3D11_BIND_CONSTANT_BUFFER));
        draw_cbs.push_back(immutable(dev, &v.draw, sizeof v.draw, D3D11_BIND_CONSTANT_BUFFER));
    }
    for (uint32_t c = 0; c < 6; ++c) {  // counters 0..2 of the statics (both test bits for the area), then of the objects
        const shader::TestCb test{{c % 3, c >= 3 ? 0u : c == 0 ? 12u : 4u, tested, 0}};
        test_cbs.push_back(immutable(dev, &test, sizeof test, D3D11_BIND_CONSTANT_BUFFER));
    }
    const auto missing = [](const auto& list) { return std::ranges::any_of(list, [](const auto& b) { return !b; }); };
    if (!vb || !bb || !ib || !bib || !instb || missing(view_cbs) || missing(draw_cbs) || missing(test_cbs))
        return std::unexpected(std::string("a vertex, index or constant buffer could not be made"));
    const auto viewport = [&](uint32_t c, float depth_max) {
        const D3D11_VIEWPORT vp{0, float(kOH * c), float(kOW), float(kOH), 0, depth_max};
        ctx->RSSetViewports(1, &vp);
    };

    const float left[4] = {kLeft, kLeft, kLeft, kLeft};
    ctx->ClearRenderTargetView(colour->view.Get(), left);
    ctx->ClearDepthStencilView(depth->view.Get(), D3D11_CLEAR_DEPTH, kNoDepth, 0);
    ctx->RSSetState(raster->Get());
    // The opaque pass.
    ctx->OMSetRenderTargets(1, colour->view.GetAddressOf(), depth->view.Get());
    ctx->OMSetDepthStencilState(opaque->Get(), 0);
    bind_world(ctx, world_layout.Get(), D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, vb.Get(), instb.Get(), ib.Get(), vs_main->Get(),
               ps_main->Get(), srv, sampler->Get());
    for (uint32_t c = 0; c < n; ++c) {
        ID3D11Buffer* bound[3] = {view_cbs[c].Get(), nullptr, draw_cbs[c].Get()};
        ctx->VSSetConstantBuffers(0, 3, bound);
        ctx->PSSetConstantBuffers(0, 3, bound);
        viewport(c, 1);
        ctx->DrawIndexed(24, 24 * c, 0);
    }
    // The counting steps, the statics' then the moving objects'.
    ctx->OMSetRenderTargetsAndUnorderedAccessViews(1, colour->view.GetAddressOf(), depth->view.Get(), 1, 1,
                                                   counters->view.GetAddressOf(), nullptr);
    for (const bool moving : {false, true}) {
        if (moving) {
            bind_world(ctx, dyn_layout.Get(), D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST, vb.Get(), instb.Get(), ib.Get(),
                       vs_dyn->Get(), ps_dyn->Get(), srv, sampler->Get());
        } else {
            ctx->IASetInputLayout(base_layout.Get());
            const UINT stride = sizeof(shader::BaseIn), offset = 0;
            ctx->IASetVertexBuffers(0, 1, bb.GetAddressOf(), &stride, &offset);
            ctx->IASetIndexBuffer(bib.Get(), DXGI_FORMAT_R32_UINT, 0);
            ctx->VSSetShader(vs_base->Get(), nullptr, 0);
            ctx->PSSetShader(ps_base->Get(), nullptr, 0);
        }
        for (uint32_t counter = 0; counter < 3; ++counter) {
            ctx->OMSetDepthStencilState(counter == 0 ? uncounted->Get() : counted->Get(), 0);
            for (uint32_t c = 0; c < n; ++c) {
                ID3D11Buffer* bound[4] = {view_cbs[c].Get(), nullptr, nullptr, test_cbs[(moving ? 3 : 0) + counter].Get()};
                ctx->VSSetConstantBuffers(0, 4, bound);
                viewport(c, counter == 2 ? 0.0f : 1.0f);
                if (moving) {
                    ctx->DrawIndexed(6, 24 * c + 6, 0);
                    ctx->DrawIndexed(6, 24 * c + 18, 0);
                } else {
                    ctx->DrawIndexed(12, 12 * c, 0);
                }
            }
        }
    }
    OwnDrawn out;
    auto picture = colour->read(ctx);
    auto depths = depth->read(ctx);
    auto counts = counters->read(ctx);
    ctx->ClearState();
    if (!picture) return std::unexpected(picture.error());
    if (!depths) return std::unexpected(depths.error());
    if (!counts) return std::unexpected(counts.error());
    out.colour = std::move(*picture);
    out.depth = std::move(*depths);
    out.counts = std::move(*counts);
    return out;
}

TEST(NativeShaderBranches, BasesCountEveryPixelOfTheirOwnSurfaceInAViewWithAnOffset) {
    const OwnWorld w = make_own_world();
    testing::D3dDevice d;
    ASSERT_EQ(d.result, S_OK);
    auto drawn = draw_own_surfaces(d, w);
    ASSERT_TRUE(drawn) << drawn.error();
    const uint32_t n = uint32_t(w.views.size()), tested = uint32_t(w.statics.size());
    save_picture("native-branches-own-surfaces.png", kOW, kOH * n, drawn->colour);
    for (uint32_t c = 0; c < n; ++c)
        for (uint32_t k = 0; k < 2; ++k) {
            const uint32_t i = 2 * c + k;
            // The positions are ones where the other order puts the surface a step nearer, then farther.
            if (k == 0)
                EXPECT_LT(w.other_order[i], w.depth[i]) << kOwnCases[c].name;
            else
                EXPECT_GT(w.other_order[i], w.depth[i]) << kOwnCases[c].name;
            const float want_depth = kDepthScale / w.depth[i];
            for (const bool moving : {false, true}) {
                uint32_t surface = 0, off_depth = 0;
                float depth_seen = kNoDepth;
                const uint32_t x0 = kOTile * (2 * k + moving);
                for (uint32_t y = kOH * c; y < kOH * (c + 1); ++y)
                    for (uint32_t x = x0; x < x0 + kOTile; ++x) {
                        const size_t p = size_t(y) * kOW + x;
                        if (drawn->colour[p][3] == kLeft) continue;
                        ++surface;
                        if (std::abs(drawn->depth[p] - want_depth) > kDepthSlack + 2e-5f * want_depth && off_depth++ == 0)
                            depth_seen = drawn->depth[p];
                    }
                const uint32_t* counts = &drawn->counts[size_t((moving ? tested : 0) + i) * 5];
                const std::string what =
                    fmt::format("{}, {} at view depth {:.8g} ({:.8g} in the other order): {} pixels drawn, counted area {}, "
                                "visible {}, sky {}",
                                kOwnCases[c].name, moving ? "a moving object's part" : "a static's base", w.depth[i],
                                w.other_order[i], surface, counts[0], counts[1], counts[2]);
                std::printf("%s\n", what.c_str());
                EXPECT_GE(surface, 500u) << what;
                EXPECT_EQ(off_depth, 0u) << what << ": the surface drawn at depth " << depth_seen << ", the model's "
                                         << want_depth << " (" << kDepthScale / w.other_order[i] << " in the other order)";
                EXPECT_EQ(counts[0], surface) << what;
                EXPECT_EQ(counts[1], counts[0]) << what << ": pixels of the base counted hidden behind its own surface";
                EXPECT_EQ(counts[2], 0u) << what;
            }
        }
}

// ---- The sky and ground quads ---------------------------------------------------------------------

constexpr uint32_t kSW = 128, kSH = 128, kCell = 16, kCellsX = kSW / kCell, kQuads = kCellsX * (kSH / kCell);

struct Quad {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // pixel edges at rect's (x0, y0) and (x1, y1)
    bool textured = false, coverage = false;
    uint32_t layer = 0;
    int u0 = 0, du = 1, v0 = 0, dv = 1;  // texels at the (x0, y0) edge, texels per pixel (odd)
    Rgba colour{};
    shader::ScreenCb cb{};
};

std::vector<Quad> make_quads(uint64_t seed) {
    std::vector<Quad> quads;
    for (uint32_t i = 0; i < kQuads; ++i) {
        Rng g = Rng::stream(seed, kQuadStream, i);
        Quad q;
        const int cx = int(i % kCellsX * kCell), cy = int(i / kCellsX * kCell);
        const int w = 3 + int(g.below(kCell - 3)), h = 3 + int(g.below(kCell - 3));
        const int x = cx + int(g.below(kCell - w + 1)), y = cy + int(g.below(kCell - h + 1));
        std::tie(q.x0, q.x1) = g.chance(0.3) ? std::pair{x + w, x} : std::pair{x, x + w};
        std::tie(q.y0, q.y1) = g.chance(0.3) ? std::pair{y + h, y} : std::pair{y, y + h};
        q.textured = g.chance(0.55);
        q.coverage = g.chance(0.5);
        q.layer = g.below(kTexLayers);
        static constexpr std::array<int, 5> steps{-3, -1, 1, 3, 5};
        q.u0 = int(g.below(kTexSize)), q.v0 = int(g.below(kTexSize));
        q.du = steps[g.below(5)], q.dv = steps[g.below(5)];
        q.colour = {float(g.unit()), float(g.unit()), float(g.unit()), float(g.unit())};
        const auto nx = [](int px) { return float(px) / kSW * 2 - 1; };
        const auto ny = [](int py) { return 1 - float(py) / kSH * 2; };
        q.cb.rect = {nx(q.x0), ny(q.y0), nx(q.x1), ny(q.y1)};
        q.cb.st = {float(q.u0) / kTexSize, float(q.v0) / kTexSize, float(q.u0 + q.du * (q.x1 - q.x0)) / kTexSize,
                   float(q.v0 + q.dv * (q.y1 - q.y0)) / kTexSize};
        q.cb.color = q.colour;
        q.cb.smode = {q.textured ? 1u + g.below(0xFFFF) : 0u, q.layer, uint32_t(g.next()), 0};
        quads.push_back(q);
    }
    return quads;
}

// The model: the texel under a pixel's centre (its whole-texel position is half a texel off the
// edges, so the point sampler's choice is clear), opaque; or the flat colour.
Rgba quad_colour(const Quad& q, uint32_t px, uint32_t py) {
    if (!q.textured) return q.colour;
    const auto texel = [](int first, int step, int edge, uint32_t p) {
        const double at = first + step * (p + 0.5 - edge);
        return uint32_t((int64_t(std::floor(at)) % 256 + 256) % 256);
    };
    return {texel(q.u0, q.du, q.x0, px) / 255.0f, texel(q.v0, q.dv, q.y0, py) / 255.0f, (0x55 + 0x40 * q.layer) / 255.0f, 1.0f};
}

TEST(NativeShaderBranches, SkyAndGroundQuadsAreDrawnTexturedOrFlatWithTheirCoverage) {
    testing::D3dDevice d;
    ASSERT_EQ(d.result, S_OK);
    ID3D11Device* dev = d.device.Get();
    ID3D11DeviceContext* ctx = d.context.Get();
    const auto quads = make_quads(kSeed);
    auto vs = shader<ID3D11VertexShader>(dev, "vs_screen");
    auto ps = shader<ID3D11PixelShader>(dev, "ps_screen");
    auto ps_cov = shader<ID3D11PixelShader>(dev, "ps_screen_cov");
    auto tex = texture_array(dev, kTexSize, kTexSize, kTexLayers, coordinate_texels());
    auto sampler = point_sampler(dev, D3D11_TEXTURE_ADDRESS_WRAP);
    auto raster = no_cull(dev);
    auto colour = ColourTarget::make(dev, kSW, kSH);
    auto cover = ColourTarget::make(dev, kSW, kSH);
    ASSERT_TRUE(vs) << vs.error();
    ASSERT_TRUE(ps) << ps.error();
    ASSERT_TRUE(ps_cov) << ps_cov.error();
    ASSERT_TRUE(tex && sampler && raster && colour && cover);
    const float left[4] = {kLeft, kLeft, kLeft, kLeft};
    ctx->ClearRenderTargetView(colour->view.Get(), left);
    ctx->ClearRenderTargetView(cover->view.Get(), left);
    const D3D11_VIEWPORT vp{0, 0, float(kSW), float(kSH), 0, 1};
    ctx->RSSetViewports(1, &vp);
    ctx->RSSetState(raster->Get());
    ctx->IASetInputLayout(nullptr);
    ctx->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
    ctx->VSSetShader(vs->Get(), nullptr, 0);
    ctx->PSSetShaderResources(2, 1, tex->GetAddressOf());
    ctx->PSSetSamplers(0, 1, sampler->GetAddressOf());
    std::vector<ComPtr<ID3D11Buffer>> cbs;
    for (const Quad& q : quads) {
        cbs.push_back(immutable(dev, &q.cb, sizeof q.cb, D3D11_BIND_CONSTANT_BUFFER));
        ASSERT_TRUE(cbs.back());
        ID3D11RenderTargetView* targets[2] = {colour->view.Get(), cover->view.Get()};
        ctx->OMSetRenderTargets(q.coverage ? 2 : 1, targets, nullptr);
        ctx->PSSetShader(q.coverage ? ps_cov->Get() : ps->Get(), nullptr, 0);
        ctx->VSSetConstantBuffers(1, 1, cbs.back().GetAddressOf());
        ctx->PSSetConstantBuffers(1, 1, cbs.back().GetAddressOf());
        ctx->Draw(4, 0);
    }
    auto drawn = colour->read(ctx);
    auto covered = cover->read(ctx);
    ctx->ClearState();
    ASSERT_TRUE(drawn) << drawn.error();
    ASSERT_TRUE(covered) << covered.error();
    save_picture("native-branches-quads.png", kSW, kSH, *drawn);

    std::map<std::string, int> met;
    int wrong = 0;
    const Rgba none{kLeft, kLeft, kLeft, kLeft}, full{1, 1, 1, 1};
    for (uint32_t py = 0; py < kSH; ++py)
        for (uint32_t px = 0; px < kSW; ++px) {
            const Quad& q = quads[py / kCell * kCellsX + px / kCell];
            const bool inside = int(px) >= std::min(q.x0, q.x1) && int(px) < std::max(q.x0, q.x1) &&
                                int(py) >= std::min(q.y0, q.y1) && int(py) < std::max(q.y0, q.y1);
            const Rgba want = inside ? quad_colour(q, px, py) : none;
            const Rgba want_cover = inside && q.coverage ? full : none;
            const Rgba& got = (*drawn)[size_t(py) * kSW + px];
            const Rgba& got_cover = (*covered)[size_t(py) * kSW + px];
            bool same = got_cover == want_cover;
            for (size_t c = 0; c < 4; ++c) same = same && std::abs(got[c] - want[c]) <= 1e-5f;
            const std::string branch = !inside ? "outside" : std::string(q.textured ? "textured" : "flat") + (q.coverage ? ", coverage" : "");
            if (same) {
                ++met[branch];
            } else if (++wrong <= 10) {
                ADD_FAILURE() << "pixel " << px << "," << py << " (" << branch << " quad " << q.x0 << "," << q.y0 << ".." << q.x1
                              << "," << q.y1 << ", layer " << q.layer << ", texels " << q.u0 << "+" << q.du << "/px, " << q.v0
                              << "+" << q.dv << "/px): model (" << want[0] << ", " << want[1] << ", " << want[2] << ", "
                              << want[3] << ") cover " << want_cover[0] << ", drawn (" << got[0] << ", " << got[1] << ", "
                              << got[2] << ", " << got[3] << ") cover " << got_cover[0];
            }
        }
    EXPECT_EQ(wrong, 0);
    for (const char* b : {"outside", "textured", "flat", "textured, coverage", "flat, coverage"}) {
        std::printf("%-20s %6d pixels agreed\n", b, met[b]);
        EXPECT_GE(met[b], 300) << "the quads seldom meet \"" << b << "\"";
    }
}

}  // namespace
}  // namespace qv::renderer::branch_check
