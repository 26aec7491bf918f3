// The shader program voodoo.hlsl drawn through the Direct3D 11 backend (off-screen, under Wine in
// windows-x64, with the bytecode made offline by scripts/shader-bytecode): texturing with
// perspective, Gouraud colour, wrap and clamp, point and bilinear filtering, mip selection, fog,
// the alpha test and the chroma key, the Glide depth functions, the backend's own depth and stencil passes with the decal pull, the
// growing of thin polygons, the render-scale resolve, frame-buffer pictures and clears. Every
// picture is read back and held against values worked out here (the pixel centres' interpolation,
// the texels the texture holds) or by the C++ model of the pipeline (pixel_model.hpp).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <d3d11_1.h>
#include <wrl/client.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "display.hpp"
#include "pipeline.hpp"
#include "pixel_model.hpp"
#include "png.hpp"
#include "picture_test_support.hpp"
#include "shader_code_win32_test.hpp"
#include "d3d_device_win32_test.hpp"
#include "testing.hpp"
#include "texture_win32_test.hpp"
#include "voodoo_bytecode.hpp"

namespace qv::d3d {
namespace {

using glide::GlideVertex;
using glide::RenderState;

using test::Rgba8;
using test::save_png;
using test::glide_comparison_passes;
using test::make_texture;
using test::read_back;
using test::unpack;

::testing::AssertionResult near_rgb(uint32_t got, std::array<float, 3> want, float tolerance) {
    const Rgba8 c = unpack(got);
    if (std::abs(c.r - want[0]) > tolerance || std::abs(c.g - want[1]) > tolerance ||
        std::abs(c.b - want[2]) > tolerance)
        return ::testing::AssertionFailure() << "(" << c.r << ", " << c.g << ", " << c.b << ") against (" << want[0]
                                             << ", " << want[1] << ", " << want[2] << ")";
    return ::testing::AssertionSuccess();
}

// Whether ID3D11DeviceContext1::ClearView clears a rectangle of a render target on this Direct3D
// 11 (Wine's leaves the target as it was): a 4 x 4 target cleared black, then its middle 2 x 2
// white with ClearView.
bool clear_view_clears() {
    using Microsoft::WRL::ComPtr;
    testing::D3dDevice d3d;
    ComPtr<ID3D11DeviceContext1> ctx1;
    ComPtr<ID3D11Texture2D> target;
    ComPtr<ID3D11RenderTargetView> rtv;
    if (d3d.result != S_OK || d3d.context.As(&ctx1) != S_OK ||
        make_texture(d3d.device.Get(), 4, 4, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_RENDER_TARGET, nullptr, 0, target) != S_OK ||
        d3d.device->CreateRenderTargetView(target.Get(), nullptr, &rtv) != S_OK)
        return false;
    const float black[4] = {0, 0, 0, 1}, white[4] = {1, 1, 1, 1};
    const D3D11_RECT middle{1, 1, 3, 3};
    ctx1->ClearRenderTargetView(rtv.Get(), black);
    ctx1->ClearView(rtv.Get(), white, &middle, 1);
    const auto got = read_back(d3d.device.Get(), d3d.context.Get(), target.Get());
    return got && got->pixels[5] == 0xFFFFFFFFu && got->pixels[0] == 0xFF000000u;
}

// A backend drawing at the game's own resolution (one target pixel per game pixel unless said),
// with the texture memory, palette and tables its batches read.
class Glide {
public:
    Glide(uint32_t width, uint32_t height, BackendOptions o = bytecode_options(), uint32_t picture_width = 0,
          uint32_t picture_height = 0)
        : width(width), height(height) {
        o.vsync = false;
        auto b = create_offscreen_backend(picture_width ? picture_width : width,
                                          picture_height ? picture_height : height, std::move(o));
        if (!b) {
            error = b.error();
            return;
        }
        backend = std::move(*b);
        if (auto opened = backend->open_window(width, height); !opened) error = opened.error();
    }

    glide::DrawCall call(const RenderState& s, uint16_t tag = 0) {
        glide::DrawCall c;
        c.screen_width = width;
        c.screen_height = height;
        c.state = &s;
        c.tmu = &tmu;
        c.palette = &palette;
        c.ncc = &ncc;
        c.tag = tag;
        return c;
    }
    void draw(const RenderState& s, const std::vector<GlideVertex>& v, uint16_t tag = 0) {
        backend->draw_triangles(call(s, tag), v);
    }
    // grBufferClear of the colour (0xRRGGBB) and depth, with the state's clip window and masks.
    void clear(uint32_t rgb, uint32_t depth = 0, RenderState s = {}) { backend->clear(call(s), rgb, 255, depth); }
    Image scene() {
        auto image = backend->read_scene();
        EXPECT_TRUE(image) << image.error();
        return image ? *image : Image{};
    }

    // Downloads a texture of the levels large_lod..small_lod (format 10, RGB565, the aspect 1:1
    // unless given) at address 0; texel(level, x, y) gives each texel.
    void download(uint32_t large_lod, uint32_t small_lod, const std::function<uint16_t(uint32_t, uint32_t, uint32_t)>& texel,
                  uint32_t aspect = 3) {
        const texel::TexInfo info{small_lod, large_lod, aspect, 10, 0};
        std::vector<uint8_t> data;
        for (uint32_t lod = large_lod; lod <= small_lod; ++lod) {
            const texel::Size size = texel::lod_size(lod, aspect);
            for (uint32_t y = 0; y < size.height; ++y)
                for (uint32_t x = 0; x < size.width; ++x) {
                    const uint16_t t = texel(lod - large_lod, x, y);
                    data.push_back(uint8_t(t));
                    data.push_back(uint8_t(t >> 8));
                }
        }
        const auto range = texel::download_mipmap(tmu, 0, 3, info, data);
        backend->invalidate_textures(range.start, range.end);
    }

    uint32_t width, height;
    std::string error;
    texel::Tmu tmu;
    texel::Palette palette{};
    std::array<texel::NccTable, 2> ncc{};
    std::unique_ptr<DisplayBackend> backend;
};

// The texture source of the downloaded texture.
void textured(RenderState& s, uint32_t large_lod, uint32_t small_lod, uint32_t aspect = 3) {
    s.texture = {1, 0, 3, small_lod, large_lod, aspect, 10, 0};
    s.color_combine = {3, 8, 0, 1, 0};  // the texture's colour
}

// An RGB565 texel and its colour as the texture decoder gives it.
uint16_t rgb565(uint32_t r5, uint32_t g6, uint32_t b5) { return uint16_t(r5 << 11 | g6 << 5 | b5); }
std::array<float, 3> colour_of(uint16_t t) {
    const Rgba8 c = unpack(texel::decode_texel(10, t, {}, {}));  // red in the low byte
    return {float(c.r), float(c.g), float(c.b)};
}

// A vertex with the attributes that D3D interpolates linearly in screen space: the colour
// (0..255), s/w, t/w and 1/w.
GlideVertex vertex(float x, float y, float oow, std::array<float, 4> rgba, float s = 0, float t = 0, float ooz = 0) {
    return {x, y, ooz, oow, rgba[0], rgba[1], rgba[2], rgba[3], s * oow, t * oow, oow};
}

std::vector<GlideVertex> quad_of(const GlideVertex& tl, const GlideVertex& tr, const GlideVertex& br,
                                 const GlideVertex& bl) {
    return {tl, tr, br, tl, br, bl};
}

std::vector<GlideVertex> flat(float x0, float y0, float x1, float y1, std::array<float, 4> rgba, float oow = 1.0f,
                              float ooz = -2.0f) {
    return quad_of(vertex(x0, y0, oow, rgba, 0, 0, ooz), vertex(x1, y0, oow, rgba, 0, 0, ooz),
                   vertex(x1, y1, oow, rgba, 0, 0, ooz), vertex(x0, y1, oow, rgba, 0, 0, ooz));
}

// The weights of a triangle's corners at a point, or none outside it or within `margin` pixels
// of an edge (where the rasteriser's rules decide).
std::optional<std::array<float, 3>> weights(const GlideVertex& a, const GlideVertex& b, const GlideVertex& c, float x,
                                            float y, float margin = 0.02f) {
    const double area = double(b.x - a.x) * (c.y - a.y) - double(c.x - a.x) * (b.y - a.y);
    if (area == 0) return std::nullopt;
    const auto edge = [&](const GlideVertex& p, const GlideVertex& q) {
        return (double(q.x - p.x) * (y - p.y) - double(x - p.x) * (q.y - p.y)) / area;
    };
    const double wa = edge(b, c), wb = edge(c, a), wc = edge(a, b);
    // The distance to each edge in pixels: the weight times the corner's height over it.
    const auto height = [&](const GlideVertex& p, const GlideVertex& q) {
        return std::abs(area) / std::hypot(double(q.x - p.x), double(q.y - p.y));
    };
    if (wa * height(b, c) < margin || wb * height(c, a) < margin || wc * height(a, b) < margin) return std::nullopt;
    return std::array<float, 3>{float(wa), float(wb), float(wc)};
}

// The interpolated vertex at a pixel centre of a batch of triangles (none outside them or near
// an edge).
std::optional<GlideVertex> at_pixel(const std::vector<GlideVertex>& v, uint32_t px, uint32_t py, float margin = 0.02f) {
    const float x = float(px) + 0.5f, y = float(py) + 0.5f;
    for (size_t i = 0; i + 2 < v.size(); i += 3) {
        const auto w = weights(v[i], v[i + 1], v[i + 2], x, y, margin);
        if (!w) continue;
        const auto mix = [&](float GlideVertex::*f) {
            return (*w)[0] * v[i].*f + (*w)[1] * v[i + 1].*f + (*w)[2] * v[i + 2].*f;
        };
        GlideVertex o;
        o.x = x;
        o.y = y;
        for (float GlideVertex::*f : {&GlideVertex::ooz, &GlideVertex::oow, &GlideVertex::r, &GlideVertex::g,
                                      &GlideVertex::b, &GlideVertex::a, &GlideVertex::sow, &GlideVertex::tow,
                                      &GlideVertex::tmu_oow})
            o.*f = mix(f);
        return o;
    }
    return std::nullopt;
}

// Whether v / size lies within `margin` texels of a texel boundary.
bool near_boundary(float v, float margin) {
    const float f = v - std::floor(v);
    return f < margin || f > 1.0f - margin;
}

class Voodoo : public ::testing::Test {};

// Gouraud shading: the colour at every pixel centre is the corners' colours weighted by the
// centre's position in screen space.
TEST_F(Voodoo, GouraudColourIsInterpolatedAcrossTheTriangle) {
    Glide g(128, 96);
    ASSERT_EQ(g.error, "");
    g.clear(0x000000);
    const std::vector<GlideVertex> tri = {vertex(4, 4, 1, {255, 0, 0, 255}), vertex(124, 12, 1, {0, 255, 0, 255}),
                                          vertex(20, 92, 1, {0, 0, 255, 255})};
    RenderState s;
    s.color_combine = {3, 8, 0, 0, 0};  // the iterated colour
    g.draw(s, tri);
    const Image got = g.scene();
    ASSERT_EQ(got.pixels.size(), size_t(128) * 96);
    int checked = 0;
    for (uint32_t y = 0; y < 96; ++y)
        for (uint32_t x = 0; x < 128; ++x) {
            const uint32_t p = got.pixels[size_t(y) * 128 + x];
            const auto v = at_pixel(tri, x, y, 0.6f);
            if (!v) {
                if (!at_pixel(tri, x, y, -0.6f)) {
                    EXPECT_EQ(p & 0xFFFFFF, 0u) << "outside, at " << x << "," << y;
                }
                continue;
            }
            ++checked;
            ASSERT_TRUE(near_rgb(p, {v->r, v->g, v->b}, 2.0f)) << "at " << x << "," << y;
        }
    EXPECT_GT(checked, 3000);
    save_png("voodoo-gouraud.png", got);
}

// A texture of texels that are all different, 16 x 16, 16 x 4 and 4 x 16, on a quad slanted away
// from the viewer: each pixel shows the texel at (s/w, t/w) over the texture unit's 1/w,
// interpolated in screen space and divided per pixel, over the ranges (256 on the longer side,
// less on the shorter in proportion). The vertices' own 1/w is one value (the texture unit's is
// what divides); an affine mapping would pick other texels in a good part of the quad.
TEST_F(Voodoo, TexturesArePerspectiveCorrect) {
    struct Shape {
        uint32_t aspect, width, height;
    };
    for (const Shape shape : {Shape{3, 16, 16}, Shape{1, 16, 4}, Shape{5, 4, 16}}) {
        SCOPED_TRACE(::testing::Message() << shape.width << " x " << shape.height << " texels");
        Glide g(128, 96);
        ASSERT_EQ(g.error, "");
        const auto texel = [](uint32_t, uint32_t x, uint32_t y) { return rgb565(x * 2, y * 2, (x + y) & 31); };
        g.download(4, 4, texel, shape.aspect);
        g.clear(0x000000);
        RenderState s;
        textured(s, 4, 4, shape.aspect);
        // s and t ranges: 256 on the longer side.
        const float longer = float(std::max(shape.width, shape.height));
        const float s_range = 256 * shape.width / longer, t_range = 256 * shape.height / longer;
        const float close = 1.0f, distant = 0.2f;
        const std::array<float, 4> white{255, 255, 255, 255};
        auto quad = quad_of(vertex(40, 8, distant, white, 0, 0), vertex(88, 8, distant, white, s_range, 0),
                            vertex(120, 88, close, white, s_range, t_range), vertex(8, 88, close, white, 0, t_range));
        for (auto& v : quad) v.oow = 0.5f;
        g.draw(s, quad);
        const Image got = g.scene();
        ASSERT_EQ(got.pixels.size(), size_t(128) * 96);
        int checked = 0, affine_differs = 0;
        for (uint32_t y = 0; y < 96; ++y)
            for (uint32_t x = 0; x < 128; ++x) {
                const auto v = at_pixel(quad, x, y, 0.5f);
                if (!v) continue;
                const float u = v->sow / v->tmu_oow / s_range * shape.width, w = v->tow / v->tmu_oow / t_range * shape.height;
                if (near_boundary(u, 0.05f) || near_boundary(w, 0.05f)) continue;
                const uint32_t tx = std::min(uint32_t(u), shape.width - 1), ty = std::min(uint32_t(w), shape.height - 1);
                ++checked;
                ASSERT_TRUE(near_rgb(got.pixels[size_t(y) * 128 + x], colour_of(texel(0, tx, ty)), 0.5f))
                    << "texel " << tx << "," << ty << " at " << x << "," << y;
                // The texel an affine interpolation of s and t would have picked.
                const auto s_affine = at_pixel(quad_of(vertex(40, 8, 1, {}, 0, 0), vertex(88, 8, 1, {}, 256, 0),
                                                       vertex(120, 88, 1, {}, 256, 256), vertex(8, 88, 1, {}, 0, 256)),
                                               x, y, 0.0f);
                if (s_affine && (uint32_t(s_affine->sow / 256 * shape.width) != tx ||
                                 uint32_t(s_affine->tow / 256 * shape.height) != ty))
                    ++affine_differs;
            }
        EXPECT_GT(checked, 2000);
        EXPECT_GT(affine_differs, checked / 3);
        if (shape.aspect == 3) save_png("voodoo-perspective.png", got);
    }
}

// Texture coordinates outside the texture: wrapped (the upper band) or clamped (the lower band),
// in s and t alike.
TEST_F(Voodoo, TextureCoordinatesWrapOrClamp) {
    Glide g(128, 96);
    ASSERT_EQ(g.error, "");
    const auto texel = [](uint32_t, uint32_t x, uint32_t y) { return rgb565(x * 2, y * 4, 31 - x); };
    g.download(4, 4, texel);
    g.clear(0x000000);
    const auto band = [](float y0, float y1) {
        const std::array<float, 4> white{255, 255, 255, 255};
        return quad_of(vertex(8, y0, 1, white, -128, -64), vertex(120, y0, 1, white, 384, -64),
                       vertex(120, y1, 1, white, 384, 320), vertex(8, y1, 1, white, -128, 320));
    };
    RenderState wrap, clamp;
    textured(wrap, 4, 4);
    textured(clamp, 4, 4);
    clamp.clamp_s = clamp.clamp_t = 1;
    const auto upper = band(4, 44), lower = band(52, 92);
    g.draw(wrap, upper);
    g.draw(clamp, lower);
    const Image got = g.scene();
    ASSERT_EQ(got.pixels.size(), size_t(128) * 96);
    int checked = 0;
    for (bool clamped : {false, true})
        for (uint32_t y = 0; y < 96; ++y)
            for (uint32_t x = 0; x < 128; ++x) {
                const auto v = at_pixel(clamped ? lower : upper, x, y, 0.5f);
                if (!v) continue;
                const float u = v->sow / v->tmu_oow / 16.0f, w = v->tow / v->tmu_oow / 16.0f;
                if (near_boundary(u, 0.05f) || near_boundary(w, 0.05f)) continue;
                const auto index = [clamped](float c) {
                    const int i = int(std::floor(c));
                    return uint32_t(clamped ? std::clamp(i, 0, 15) : ((i % 16) + 16) % 16);
                };
                ++checked;
                ASSERT_TRUE(near_rgb(got.pixels[size_t(y) * 128 + x], colour_of(texel(0, index(u), index(w))), 0.5f))
                    << (clamped ? "clamped" : "wrapped") << " at " << x << "," << y;
            }
    EXPECT_GT(checked, 4000);
    save_png("voodoo-wrap-clamp.png", got);
}

// A 2 x 2 texture stretched over a quad: point sampling (upper band) shows four flat blocks,
// bilinear filtering (lower band, clamped) blends the four texels by the sample's position.
TEST_F(Voodoo, PointAndBilinearFiltering) {
    Glide g(128, 96);
    ASSERT_EQ(g.error, "");
    const std::array<uint16_t, 4> texels = {rgb565(31, 0, 0), rgb565(0, 63, 0), rgb565(0, 0, 31), rgb565(31, 63, 31)};
    g.download(7, 7, [&](uint32_t, uint32_t x, uint32_t y) { return texels[y * 2 + x]; });
    g.clear(0x000000);
    const auto band = [](float y0, float y1) {
        const std::array<float, 4> white{255, 255, 255, 255};
        return quad_of(vertex(8, y0, 1, white, 0, 0), vertex(120, y0, 1, white, 256, 0),
                       vertex(120, y1, 1, white, 256, 256), vertex(8, y1, 1, white, 0, 256));
    };
    RenderState point, bilinear;
    textured(point, 7, 7);
    textured(bilinear, 7, 7);
    bilinear.filter_min = bilinear.filter_mag = 1;
    bilinear.clamp_s = bilinear.clamp_t = 1;
    const auto upper = band(4, 44), lower = band(52, 92);
    g.draw(point, upper);
    g.draw(bilinear, lower);
    const Image got = g.scene();
    ASSERT_EQ(got.pixels.size(), size_t(128) * 96);
    int checked = 0;
    for (uint32_t y = 0; y < 96; ++y)
        for (uint32_t x = 0; x < 128; ++x) {
            const uint32_t p = got.pixels[size_t(y) * 128 + x];
            if (const auto v = at_pixel(upper, x, y, 0.5f)) {
                const float u = v->sow / v->tmu_oow / 128.0f, w = v->tow / v->tmu_oow / 128.0f;
                if (near_boundary(u, 0.02f) || near_boundary(w, 0.02f)) continue;
                ++checked;
                ASSERT_TRUE(near_rgb(p, colour_of(texels[std::min(int(w), 1) * 2 + std::min(int(u), 1)]), 0.5f))
                    << "point at " << x << "," << y;
            } else if (const auto v = at_pixel(lower, x, y, 0.5f)) {
                // Texel centres at 0.5 and 1.5; outside them the clamped edge texel.
                const float u = std::clamp(v->sow / v->tmu_oow / 128.0f - 0.5f, 0.0f, 1.0f);
                const float w = std::clamp(v->tow / v->tmu_oow / 128.0f - 0.5f, 0.0f, 1.0f);
                std::array<float, 3> want{};
                for (int i = 0; i < 4; ++i) {
                    const float k = (i & 1 ? u : 1 - u) * (i & 2 ? w : 1 - w);
                    const auto c = colour_of(texels[size_t(i)]);
                    for (int ch = 0; ch < 3; ++ch) want[size_t(ch)] += k * c[size_t(ch)];
                }
                ++checked;
                ASSERT_TRUE(near_rgb(p, want, 3.0f)) << "bilinear at " << x << "," << y;
            }
        }
    EXPECT_GT(checked, 7000);
    save_png("voodoo-filtering.png", got);
}

// A mipmapped 32 x 32 texture whose six levels have one colour each, on a plane receding from
// the bottom of the picture to far away at the top: the level drawn at each pixel is the one
// nearest to log2 of the texels per pixel there. Checked in the middle columns, where the plane's
// texels per pixel across and down are the two derivatives (whatever length the GPU takes of
// them), and away from the rounding boundaries.
TEST_F(Voodoo, MipLevelsAreChosenAlongARecedingPlane) {
    constexpr uint32_t W = 128, H = 96;
    Glide g(W, H);
    ASSERT_EQ(g.error, "");
    const std::array<uint16_t, 6> levels = {rgb565(31, 0, 0), rgb565(0, 63, 0), rgb565(0, 0, 31),
                                            rgb565(31, 63, 0), rgb565(31, 0, 31), rgb565(0, 63, 31)};
    g.download(3, 8, [&](uint32_t level, uint32_t, uint32_t) { return levels[level]; });
    g.clear(0x000000);
    RenderState s;
    textured(s, 3, 8);
    s.mipmap_mode = 1;
    // 1/w, s/w and t/w are affine in screen space: oow from a at the top to 1 at the bottom; s
    // runs 0..256 across the bottom row and spreads out with the distance; t runs from T at the
    // top to 0 at the bottom (both in the 256 scale of the texture's side).
    const double a = 1.0 / 24.0, T = 256.0 * 40.0, ks = 256.0 / W;
    const auto oow = [&](double y) { return a + (1.0 - a) * y / H; };
    const auto sow = [&](double x, double y) { return (x - W / 2.0) * ks + 128.0 * oow(y); };
    const auto tow = [&](double y) { return T * a * (1.0 - y / H); };
    const auto corner = [&](double x, double y) {
        const float q = float(oow(y));
        return GlideVertex{float(x), float(y), 0, q, 255, 255, 255, 255, float(sow(x, y)), float(tow(y)), q};
    };
    const auto quad = quad_of(corner(0, 0), corner(W, 0), corner(W, H), corner(0, H));
    g.draw(s, quad);
    const Image got = g.scene();
    ASSERT_EQ(got.pixels.size(), size_t(W) * H);
    // Texel coordinates of the first level (32 texels per 256).
    const auto u = [&](double x, double y) { return sow(x, y) / oow(y) / 8.0; };
    const auto v = [&](double y) { return tow(y) / oow(y) / 8.0; };
    std::array<int, 6> seen{};
    int checked = 0;
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = W / 2 - 8; x < W / 2 + 8; ++x) {
            // The level of detail from the derivatives across and down, as a GPU may take them:
            // differences over the pixel's 2 x 2 quad or around the pixel itself, the longer
            // side or the largest component; the pixel is checked where all agree.
            double lod_low = 1e9, lod_high = -1e9;
            const double qx = double(x & ~1u) + 0.5, qy = double(y & ~1u) + 0.5;
            for (const auto& [x0, x1, y0, y1] : {std::array<double, 4>{qx, qx + 1, qy, qy + 1},
                                                 std::array<double, 4>{double(x), x + 1.0, double(y), y + 1.0}}) {
                const double dudx = u(x1, y0) - u(x0, y0), dudy = u(x0, y1) - u(x0, y0), dvdy = v(y1) - v(y0);
                lod_low = std::min(lod_low, std::log2(std::max({std::abs(dudx), std::abs(dudy), std::abs(dvdy)})));
                lod_high = std::max(lod_high, std::log2(std::max(std::abs(dudx), std::hypot(dudy, dvdy))));
            }
            const auto level = [](double lod) { return int(std::clamp(std::floor(lod + 0.5), 0.0, 5.0)); };
            const int want = level(lod_low - 0.25);
            if (want != level(lod_high + 0.25)) continue;
            ++checked;
            ++seen[size_t(want)];
            ASSERT_TRUE(near_rgb(got.pixels[size_t(y) * W + x], colour_of(levels[size_t(want)]), 0.5f))
                << "level " << want << " (lod " << lod_low << ".." << lod_high << ") at " << x << "," << y;
        }
    for (int level = 0; level < 6; ++level) EXPECT_GT(seen[size_t(level)], 0) << "level " << level << " never checked";
    EXPECT_GT(checked, 300);
    save_png("voodoo-mipmaps.png", got);
}

// Table fog: rows at distances w from 1 to about 50000 (each band of two rows with its own 1/w
// at both ends), the fog amount read from an uneven table at the interpolated w; iterated fog:
// the iterated alpha across the picture. Both against the C++ model of the table.
TEST_F(Voodoo, TableAndIteratedFog) {
    constexpr uint32_t W = 128, H = 96;
    Glide g(W, H);
    ASSERT_EQ(g.error, "");
    g.clear(0x000000);
    RenderState table;
    table.fog_mode = 2;
    table.fog_color = 0x0020C0FF;
    for (int i = 0; i < 64; ++i) table.fog_table[size_t(i)] = uint8_t((i * 37) % 256);
    const std::array<float, 4> colour{200, 100, 40, 255};
    std::vector<std::vector<GlideVertex>> bands;
    for (uint32_t y = 0; y < 64; y += 2) {
        const auto w_at = [](float row) { return std::exp2(15.7f * row / 64.0f); };
        const float q0 = 1.0f / w_at(float(y)), q1 = 1.0f / w_at(float(y + 2));
        bands.push_back(quad_of(vertex(0, float(y), q0, colour), vertex(W, float(y), q0, colour),
                                vertex(W, float(y + 2), q1, colour), vertex(0, float(y + 2), q1, colour)));
        g.draw(table, bands.back());
    }
    RenderState iterated;
    iterated.fog_mode = 1;
    iterated.fog_color = 0x0000FF40;
    const auto ramp = quad_of(vertex(0, 64, 1, {255, 0, 160, 0}), vertex(W, 64, 1, {255, 0, 160, 255}),
                              vertex(W, H, 1, {255, 0, 160, 255}), vertex(0, H, 1, {255, 0, 160, 0}));
    g.draw(iterated, ramp);
    const Image got = g.scene();
    ASSERT_EQ(got.pixels.size(), size_t(W) * H);

    const FrameSetup frame{W, H, 0.0f, W, H, true, false, 2};
    const auto k = plan_batch(g.call(table), bands[0], frame).constants;
    int checked = 0;
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 2; x < W - 2; x += 5) {
            const auto v = at_pixel(bands[y / 2], x, y, 0.0f);
            if (!v) continue;  // on the band's diagonal
            const float f = model::fog_from_w(k, 1.0f / v->oow);
            std::array<float, 3> want{};
            for (int c = 0; c < 3; ++c) want[size_t(c)] = colour[size_t(c)] + (k.fog_color[size_t(c)] * 255 - colour[size_t(c)]) * f;
            ++checked;
            ASSERT_TRUE(near_rgb(got.pixels[size_t(y) * W + x], want, 3.0f)) << "w " << 1.0f / v->oow << " at " << x << "," << y;
        }
    for (uint32_t y = 65; y < H - 1; y += 3)
        for (uint32_t x = 1; x < W - 1; ++x) {
            const auto v = at_pixel(ramp, x, y, 0.1f);
            if (!v) continue;
            const float f = v->a / 255.0f;
            const std::array<float, 3> want{255 * (1 - f), 255 * f, 160 + (64 - 160) * f};
            ++checked;
            ASSERT_TRUE(near_rgb(got.pixels[size_t(y) * W + x], want, 2.0f)) << "iterated at " << x << "," << y;
        }
    EXPECT_GT(checked, 2000);
    save_png("voodoo-fog.png", got);
}

// The alpha test and the chroma key compare alpha x 255 and colour x 255 taken to the nearest
// integer, halves to even, as the pixel pipeline does. Each cell is a quad of one iterated colour
// and alpha:
// - every alpha-test function against references of 37 and 200 with alphas that round to the
//   reference - 1, the reference and the reference + 1 from a little below (truncation would take
//   one less) or a little above (rounding up would take one more);
// - exact halves k + 0.5 for even k, which Gouraud interpolation does reach (values whose float
//   arithmetic stays exact), against a reference of k or k + 1 ("equal" and "not equal") or keyed
//   with the chroma colour (k, k, k) or (k + 1, k + 1, k + 1);
// - a chroma colour with three different channels: keyed when the colour rounds to it in all
//   three, drawn when one channel (each in turn) differs by one.
// Whether each cell is drawn is worked out here from the integer the rows were chosen to round to,
// and held against the C++ model and the GPU's pixels; drawn cells show their colour.
TEST_F(Voodoo, AlphaTestAndChromaKeyCompareTheNearestIntegers) {
    constexpr uint32_t W = 96, H = 64, kCell = 6;
    Glide g(W, H);
    ASSERT_EQ(g.error, "");
    g.clear(0x000000);
    struct Case {
        std::array<float, 4> iterated;  // colour and alpha, 0..255
        uint32_t function;              // alpha test; 7 always passes
        uint32_t reference;             // the alpha reference
        std::optional<uint32_t> key;    // the chroma colour 0xRRGGBB
        bool drawn;
    };
    std::vector<Case> cases;
    const std::array<float, 3> colour{180, 90, 40};
    for (uint32_t reference : {37u, 200u})
        for (int step : {-1, 0, 1})
            for (uint32_t function = 0; function < 8; ++function) {
                const float rounded = float(int(reference) + step);
                const float alpha = reference == 37 ? rounded - 0.3f : rounded + 0.35f;
                cases.push_back({{colour[0], colour[1], colour[2], alpha}, function, reference, std::nullopt,
                                 glide_comparison_passes(function, rounded, float(reference))});
            }
    for (uint32_t k : {2u, 64u, 90u, 254u}) {
        const float v = float(k) + 0.5f;  // taken as k
        cases.push_back({{v, v, v, v}, 2, k, std::nullopt, true});
        cases.push_back({{v, v, v, v}, 2, k + 1, std::nullopt, false});
        cases.push_back({{v, v, v, v}, 5, k, std::nullopt, false});
        cases.push_back({{v, v, v, v}, 5, k + 1, std::nullopt, true});
        cases.push_back({{v, v, v, 255}, 7, 0, k * 0x010101u, false});
        cases.push_back({{v, v, v, 255}, 7, 0, (k + 1) * 0x010101u, true});
    }
    const uint32_t key = 40u << 16 | 120u << 8 | 200u;
    cases.push_back({{40, 120, 200, 255}, 7, 0, key, false});
    cases.push_back({{40.4f, 119.6f, 200.3f, 255}, 7, 0, key, false});
    cases.push_back({{41, 120, 200, 255}, 7, 0, key, true});
    cases.push_back({{40, 121, 200, 255}, 7, 0, key, true});
    cases.push_back({{40, 120, 199, 255}, 7, 0, key, true});
    ASSERT_LE(cases.size(), size_t(W / kCell) * (H / kCell));

    const FrameSetup frame{W, H, 0.0f, W, H, true, false, 2};
    const auto describe = [](const Case& c) {
        char key[16] = "none";
        if (c.key) std::snprintf(key, sizeof key, "%06x", *c.key);
        return ::testing::Message() << "colour (" << c.iterated[0] << ", " << c.iterated[1] << ", " << c.iterated[2]
                                    << "), alpha " << c.iterated[3] << ", function " << c.function << ", reference "
                                    << c.reference << ", key " << key;
    };
    std::vector<std::optional<model::Rgba>> shaded;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const float x = float(i % (W / kCell)) * kCell, y = float(i / (W / kCell)) * kCell;
        RenderState s;
        s.color_combine = {1, 0, 0, 0, 0};  // the iterated colour
        s.alpha_combine = {1, 0, 0, 0, 0};  // the iterated alpha
        s.alpha_test_function = c.function;
        s.alpha_reference = uint8_t(c.reference);
        if (c.key) {
            s.chroma_mode = 1;
            s.chroma_value = *c.key;
        }
        const auto quad = flat(x + 1, y + 1, x + kCell - 1, y + kCell - 1, c.iterated);
        g.draw(s, quad);
        const auto k = plan_batch(g.call(s), quad, frame).constants;
        model::PixelIn in;
        in.iterated = {c.iterated[0] / 255.0f, c.iterated[1] / 255.0f, c.iterated[2] / 255.0f, c.iterated[3] / 255.0f};
        shaded.push_back(model::shade(k, in));
        EXPECT_EQ(shaded.back().has_value(), c.drawn) << "the model: " << describe(c);
    }
    const Image got = g.scene();
    ASSERT_EQ(got.pixels.size(), size_t(W) * H);
    save_png("voodoo-alpha-test-chroma.png", got);
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const uint32_t x = uint32_t(i % (W / kCell)) * kCell + kCell / 2, y = uint32_t(i / (W / kCell)) * kCell + kCell / 2;
        const uint32_t p = got.pixels[size_t(y) * W + x];
        if (!c.drawn) {
            EXPECT_EQ(p & 0xFFFFFF, 0u) << "the GPU drew a discarded cell: " << describe(c);
        } else {
            EXPECT_TRUE(near_rgb(p, {c.iterated[0], c.iterated[1], c.iterated[2]}, 1.0f))
                << "the GPU's drawn cell: " << describe(c);
            if (shaded[i]) {
                EXPECT_TRUE(near_rgb(p, {shaded[i]->r * 255, shaded[i]->g * 255, shaded[i]->b * 255}, 1.0f))
                    << "against the model: " << describe(c);
            }
        }
    }
}

// The Glide depth functions in z-buffer mode (comparing ooz) and w-buffer mode (comparing w):
// in each cell a red square is drawn first at one depth, then a green one with the function at a
// depth below, equal to or above it; green shows where Glide's comparison of the second depth
// with the first passes.
TEST_F(Voodoo, DepthFunctionsCompareAsGlideDoes) {
    constexpr uint32_t W = 128, H = 72;
    Glide g(W, H);
    ASSERT_EQ(g.error, "");
    g.clear(0x000000);
    struct Mode {
        uint32_t mode;
        float first;                   // ooz (z-buffer) or w (w-buffer) of the red square
        std::array<float, 3> second;   // of the green one: below, equal, above
    };
    const Mode modes[] = {{1, 30000, {20000, 30000, 40000}}, {2, 100, {50, 100, 200}}};
    struct Cell {
        uint32_t x, y;
        bool green;
    };
    std::vector<Cell> cells;
    for (size_t m = 0; m < 2; ++m)
        for (uint32_t rel = 0; rel < 3; ++rel)
            for (uint32_t f = 0; f < 8; ++f) {
                const Mode& mode = modes[m];
                const float x0 = float(f * 16), y0 = float((m * 3 + rel) * 12);
                const auto square = [&](float value, std::array<float, 4> rgba) {
                    const bool w_mode = mode.mode == 2;
                    const float oow = w_mode ? 1.0f / value : 0.5f, ooz = w_mode ? 0.0f : value;
                    return flat(x0 + 2, y0 + 2, x0 + 14, y0 + 10, rgba, oow, ooz);
                };
                RenderState first;
                first.depth_mode = mode.mode;
                first.depth_function = 7;
                first.depth_write_mask = 1;
                g.draw(first, square(mode.first, {255, 0, 0, 255}));
                RenderState second = first;
                second.depth_function = f;
                g.draw(second, square(mode.second[rel], {0, 255, 0, 255}));
                cells.push_back({uint32_t(x0) + 8, uint32_t(y0) + 6, glide_comparison_passes(f, mode.second[rel], mode.first)});
            }
    const Image got = g.scene();
    ASSERT_EQ(got.pixels.size(), size_t(W) * H);
    for (size_t i = 0; i < cells.size(); ++i) {
        const Cell& c = cells[i];
        EXPECT_EQ(got.pixels[size_t(c.y) * W + c.x] & 0xFFFFFF, c.green ? 0x00FF00u : 0x0000FFu)
            << (i < 24 ? "z-buffer" : "w-buffer") << ", function " << i % 8 << ", second depth "
            << (i / 8 % 3 == 0 ? "below" : i / 8 % 3 == 1 ? "equal" : "above");
    }
    save_png("voodoo-depth-functions.png", got);
}

// The backend's own depth handling for the game's world drawn without a depth buffer: opaque
// batches test and write depth (the nearer stays whatever the order), back batches test without
// writing, and decals (here a shadow) are tested as if 250 units nearer, except over surfaces
// whose part id has bit 7 set, where they are tested where they are.
TEST_F(Voodoo, TheBackendsOwnDepthPassesAndTheDecalPull) {
    constexpr uint32_t W = 128, H = 48;
    Glide g(W, H);
    ASSERT_EQ(g.error, "");
    g.clear(0x000000);
    RenderState opaque;  // depth mode 0: the backend's own depth handling
    const auto world = [](float x0, float y0, float x1, float y1, float w, std::array<float, 4> rgba) {
        return flat(x0, y0, x1, y1, rgba, 1.0f / w, 1000.0f);
    };
    const auto back = [](float x0, float y0, float x1, float y1, float w, std::array<float, 4> rgba) {
        return flat(x0, y0, x1, y1, rgba, 1.0f / w, -1.0f);
    };
    const uint16_t scenery = 0x0001, scenery_marked = 0x0081, shadow = 0x0301;
    // Cell 1 (x 0..32): a near red square, then a farther green one over all of it (hidden), then
    // a nearer blue one over its right half.
    g.draw(opaque, world(2, 2, 30, 46, 250, {255, 0, 0, 255}), scenery);
    g.draw(opaque, world(0, 0, 32, 48, 500, {0, 255, 0, 255}), scenery);
    g.draw(opaque, world(16, 2, 30, 46, 125, {0, 0, 255, 255}), scenery);
    // Cell 2 (x 32..64): red at 250; a back batch behind it (hidden) and one in front of its top
    // half (drawn, but it writes no depth: the opaque green at 200 drawn after it covers it).
    g.draw(opaque, world(34, 2, 62, 46, 250, {255, 0, 0, 255}), scenery);
    g.draw(opaque, back(34, 2, 62, 46, 400, {255, 255, 0, 255}), scenery);
    g.draw(opaque, back(34, 2, 62, 24, 100, {255, 0, 255, 255}), scenery);
    g.draw(opaque, world(48, 2, 62, 46, 200, {0, 255, 0, 255}), scenery);
    // Cells 3 and 4 (x 64..96, 96..128): grey ground at 1000, ordinary and with bit 7 of its part
    // id; a half-transparent black shadow 100 units behind each (drawn over the ordinary ground
    // only) and one 300 units behind (hidden: the pull is 250).
    g.draw(opaque, world(64, 0, 96, 48, 1000, {160, 160, 160, 255}), scenery);
    g.draw(opaque, world(96, 0, 128, 48, 1000, {160, 160, 160, 255}), scenery_marked);
    RenderState decal;
    decal.blend = {1, 5, 4, 0};
    decal.alpha_combine = {3, 8, 0, 0, 0};  // the iterated alpha
    g.draw(decal, world(66, 4, 94, 22, 1100, {0, 0, 0, 128}), shadow);
    g.draw(decal, world(98, 4, 126, 22, 1100, {0, 0, 0, 128}), shadow);
    g.draw(decal, world(66, 26, 94, 44, 1300, {0, 0, 0, 128}), shadow);
    const Image got = g.scene();
    ASSERT_EQ(got.pixels.size(), size_t(W) * H);
    const auto at = [&](uint32_t x, uint32_t y) { return got.pixels[size_t(y) * W + x] & 0xFFFFFF; };
    EXPECT_EQ(at(8, 24), 0x0000FFu);   // red stays in front of the farther green
    EXPECT_EQ(at(24, 24), 0xFF0000u);  // the nearer blue
    EXPECT_EQ(at(1, 24), 0x00FF00u);   // green where nothing was nearer
    EXPECT_EQ(at(40, 36), 0x0000FFu);  // the back batch behind the red is hidden
    EXPECT_EQ(at(40, 12), 0xFF00FFu);  // the back batch in front
    EXPECT_EQ(at(55, 12), 0x00FF00u);  // the green drawn over it: the back batch left no depth
    const uint32_t shaded = 160 * 127 / 255;
    EXPECT_TRUE(near_rgb(got.pixels[size_t(12) * W + 80], {float(shaded), float(shaded), float(shaded)}, 1.5f))
        << "the shadow pulled in front of the ground";
    EXPECT_EQ(at(112, 12), 0xA0A0A0u);  // not over ground with bit 7 of its part id
    EXPECT_EQ(at(80, 36), 0xA0A0A0u);   // too far behind for the pull
    save_png("voodoo-own-depth.png", got);
}

// Opaque polygons grown by two pixels with precise geometry on: a sliver too thin to cover any
// pixel centre is drawn as the grown triangle of the C++ model, its colour taken from the
// triangle's plane; without precise geometry it covers nothing.
TEST_F(Voodoo, ThinTrianglesAreGrownWithPreciseGeometry) {
    constexpr uint32_t W = 64, H = 96;
    const std::vector<GlideVertex> sliver = {vertex(30.6f, 8, 0.01f, {255, 128, 0, 255}, 0, 0, 1000),
                                             vertex(30.9f, 8, 0.01f, {255, 128, 0, 255}, 0, 0, 1000),
                                             vertex(30.75f, 88, 0.01f, {0, 128, 255, 255}, 0, 0, 1000)};
    BackendOptions precise = bytecode_options();
    precise.precise_geometry = true;
    for (bool grown : {false, true}) {
        SCOPED_TRACE(grown ? "precise geometry" : "as drawn");
        Glide g(W, H, grown ? precise : bytecode_options());
        ASSERT_EQ(g.error, "");
        g.clear(0x000000);
        RenderState s;
        g.draw(s, sliver, 0x0001);
        const Image got = g.scene();
        ASSERT_EQ(got.pixels.size(), size_t(W) * H);
        if (!grown) {
            EXPECT_EQ(std::count_if(got.pixels.begin(), got.pixels.end(), [](uint32_t p) { return (p & 0xFFFFFF) != 0; }), 0);
            continue;
        }
        const FrameSetup frame{W, H, 0.0f, W, H, true, true, 2};
        const auto k = plan_batch(g.call(s), sliver, frame).constants;
        ASSERT_GT(k.grow[0], 0.0f);
        std::array<model::Corner, 3> corners;
        for (int i = 0; i < 3; ++i) {
            const auto& v = sliver[size_t(i)];
            corners[size_t(i)].pos = {(v.x + k.screen[3]) * k.screen[0] - 1.0f, 1.0f + v.y * k.screen[1], 0.5f};
            corners[size_t(i)].color = {v.r / 255, v.g / 255, v.b / 255, v.a / 255};
        }
        const auto grown_corners = model::grow_triangle(k, corners);
        std::vector<GlideVertex> big;
        for (const auto& c : grown_corners)
            big.push_back(vertex((c.pos[0] + 1.0f) * W / 2, (1.0f - c.pos[1]) * H / 2, 1, {c.color[0] * 255, c.color[1] * 255, c.color[2] * 255, 255}));
        int inside = 0;
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x) {
                const uint32_t p = got.pixels[size_t(y) * W + x];
                if (const auto v = at_pixel(big, x, y, 0.05f)) {
                    ++inside;
                    const auto clamp255 = [](float c) { return std::clamp(c, 0.0f, 255.0f); };
                    ASSERT_TRUE(near_rgb(p, {clamp255(v->r), clamp255(v->g), clamp255(v->b)}, 2.5f)) << x << "," << y;
                } else if (!at_pixel(big, x, y, -0.05f)) {
                    ASSERT_EQ(p & 0xFFFFFF, 0u) << "outside the grown triangle at " << x << "," << y;
                }
            }
        EXPECT_GT(inside, 150);
        save_png("voodoo-grown-sliver.png", got);
    }
}

// Frame-buffer images as the 3dfx build drew them (the game's pictures kept): the written pixels
// in their RGB565 colours, the unwritten ones leaving what was drawn beneath.
TEST_F(Voodoo, FrameBufferPicturesLeaveTheirUnwrittenPixels) {
    constexpr uint32_t W = 64, H = 48;
    BackendOptions o = bytecode_options();
    o.keep_game_pictures = [] { return true; };
    Glide g(W, H, o);
    ASSERT_EQ(g.error, "");
    g.clear(0x000000);
    const auto background = quad_of(vertex(0, 0, 1, {0, 0, 255, 255}), vertex(W, 0, 1, {255, 0, 255, 255}),
                                    vertex(W, H, 1, {255, 255, 0, 255}), vertex(0, H, 1, {0, 255, 0, 255}));
    RenderState s;
    s.color_combine = {3, 8, 0, 0, 0};
    g.draw(s, background);
    const Image before = g.scene();
    // The rectangle (8, 8) to (56, 40), its rows of RGB565 pixels, every other 4 x 4 block written.
    const glide::LfbRect rect{8, 8, 48, 32};
    std::vector<uint16_t> px(size_t(rect.width) * rect.height);
    std::vector<uint8_t> mask(px.size(), 0);
    for (uint32_t row = 0; row < rect.height; ++row)
        for (uint32_t col = 0; col < rect.width; ++col) {
            px[size_t(row) * rect.width + col] = uint16_t(col * 21 % 32 << 11 | row * 2 << 5 | ((col + row) & 31));
            mask[size_t(row) * rect.width + col] = ((col / 4 + row / 4) % 2) ? 1 : 0;
        }
    const glide::LfbPart part{8, 56, 8, 40, 2};  // x0, x1, y0, y1 on the whole width
    g.backend->draw_picture(rect, px, mask, {&part, 1}, {}, {});
    const Image got = g.scene();
    ASSERT_EQ(got.pixels.size(), size_t(W) * H);
    ASSERT_EQ(before.pixels.size(), got.pixels.size());
    int written = 0;
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            const size_t i = size_t(y) * W + x;
            const bool inside = x >= 8 && x < 56 && y >= 8 && y < 40;
            const size_t j = inside ? size_t(y - 8) * rect.width + (x - 8) : 0;
            if (!inside || !mask[j]) {
                ASSERT_EQ(got.pixels[i], before.pixels[i]) << "unwritten at " << x << "," << y;
                continue;
            }
            const uint32_t v = px[j];
            const uint32_t r = (v >> 11) * 8 + (v >> 13), gr = ((v >> 5) & 63) * 4 + ((v >> 9) & 3),
                           b = (v & 31) * 8 + ((v >> 2) & 7);
            ASSERT_EQ(got.pixels[i] & 0xFFFFFF, r | gr << 8 | b << 16) << "written at " << x << "," << y;
            ++written;
        }
    EXPECT_EQ(written, 48 * 32 / 2);
    save_png("voodoo-frame-buffer.png", got);
}

// grBufferClear and the widescreen bands on a 160 x 90 picture of a 64 x 48 game (Auto: 10.67
// game pixels added on each side). A clip window spanning the game's width clears the whole
// target, bands included; a narrower one only its rectangle, scaled, and the bands are cleared to
// black before the next drawing after a frame's end. Both of those use ClearView, which Wine does
// not carry out (told by drawing one ClearView first): there they are checked to leave what lay
// beneath, and everything around them as anywhere. The depth part of a clear clears the whole
// depth buffer whatever the clip window.
TEST_F(Voodoo, ClearsOfTheScreenTheClipWindowAndTheBands) {
    constexpr uint32_t PW = 160, PH = 90;
    Glide g(64, 48, bytecode_options(), PW, PH);
    ASSERT_EQ(g.error, "");
    // Where ClearView does nothing (Wine), the clip window's rectangle and the bands keep what
    // they showed; everything else is checked alike.
    const bool clear_view = clear_view_clears();
    if (!clear_view)
        std::printf("ClearView leaves its rectangle unchanged here: the clip window's clear and the bands are "
                    "checked to keep the picture beneath\n");
    g.clear(0x123456);
    Image got = g.scene();
    ASSERT_EQ(got.width, PW);
    ASSERT_EQ(got.height, PH);
    for (uint32_t p : got.pixels) ASSERT_EQ(p & 0xFFFFFF, 0x563412u);

    // The clip window (8, 8) to (32, 24) in game pixels, in target pixels.
    const double e = (PW * 48.0 / PH - 64.0) / 2.0, t = PW / (64.0 + 2.0 * e);
    const long left = std::lround((8 + e) * t), right = std::lround((32 + e) * t);
    const long top = std::lround(8.0 * PH / 48), bottom = std::lround(24.0 * PH / 48);
    RenderState clip;
    clip.clip = {8, 8, 32, 24};
    g.clear(0x00AA00, 0, clip);
    got = g.scene();
    for (uint32_t y = 0; y < PH; ++y)
        for (uint32_t x = 0; x < PW; ++x) {
            const bool inside = long(x) >= left && long(x) < right && long(y) >= top && long(y) < bottom;
            const uint32_t p = got.pixels[size_t(y) * PW + x] & 0xFFFFFF;
            if (!inside) {
                ASSERT_EQ(p, 0x563412u) << "outside the clip window at " << x << "," << y;
            } else {
                ASSERT_EQ(p, clear_view ? 0x00AA00u : 0x563412u) << "inside the clip window at " << x << "," << y;
            }
        }

    // After a frame's end, the next drawing first clears the bands; the game's area keeps its
    // picture. A 2D batch over the game's whole area: white.
    g.backend->end_frame(1);
    RenderState s;
    g.draw(s, flat(0, 0, 64, 48, {255, 255, 255, 255}));
    got = g.scene();
    const long band = std::lround(std::ceil(e * t - 0.5));
    ASSERT_GT(band, 10);
    for (uint32_t y = 0; y < PH; y += 7)
        for (uint32_t x = 0; x < PW; ++x) {
            const uint32_t p = got.pixels[size_t(y) * PW + x] & 0xFFFFFF;
            const bool in_band = long(x) < band || long(x) >= long(PW) - band;
            if (!in_band) {
                ASSERT_EQ(p, 0xFFFFFFu) << "the game's area at " << x << "," << y;
            } else {
                ASSERT_EQ(p, clear_view ? 0u : 0x563412u) << "a band at " << x << "," << y;
            }
        }

    // The depth part: cleared to 0x8000 through the narrow clip window; z-buffer squares with
    // "less" then show where their ooz is below it, anywhere on the screen.
    RenderState depth = clip;
    depth.depth_mode = 1;
    depth.depth_write_mask = 1;
    g.clear(0x000000, 0x8000, depth);
    RenderState less;
    less.depth_mode = 1;
    less.depth_function = 1;
    g.draw(less, flat(2, 30, 20, 46, {255, 0, 0, 255}, 0.5f, float(0x7000)));
    g.draw(less, flat(40, 30, 60, 46, {0, 0, 255, 255}, 0.5f, float(0x9000)));
    got = g.scene();
    const auto at = [&](double gx, double gy) {
        return got.pixels[size_t(gy * PH / 48) * PW + size_t((gx + e) * t)] & 0xFFFFFF;
    };
    EXPECT_EQ(at(10, 38), 0x0000FFu);  // below the cleared depth: drawn
    EXPECT_EQ(at(50, 38), 0xFFFFFFu);  // above it: not drawn
    save_png("voodoo-clears.png", got);
}

// While render-scaled, the 3D layer is folded into the view target by its coverage: at 200 % a
// box over 2 x 2 scene pixels, at 150 % over 1.5 x 1.5 with exact area weights, each premultiplied
// over the 2D picture beneath. Worked out here from the scene target as read back and the pixel
// centres the 3D polygon covers.
TEST_F(Voodoo, TheRenderScaleResolveWeighsScenePixelsByArea) {
    constexpr uint32_t W = 64, H = 48;
    for (uint32_t scale : {200u, 150u}) {
        SCOPED_TRACE(scale);
        BackendOptions o = bytecode_options();
        o.render_scale = scale;
        Glide g(W, H, o);
        ASSERT_EQ(g.error, "");
        const float k = scale / 100.0f;
        RenderState s;
        s.color_combine = {3, 8, 0, 0, 0};
        const std::array<float, 4> bg{40, 60, 200, 255};
        g.draw(s, flat(0, 0, W, H, bg));  // the 2D layer beneath
        const auto world = quad_of(vertex(10.3f, 5.2f, 0.01f, {255, 0, 0, 255}, 0, 0, 1000),
                                   vertex(50.6f, 7.9f, 0.01f, {255, 255, 0, 255}, 0, 0, 1000),
                                   vertex(47.2f, 40.7f, 0.01f, {0, 255, 255, 255}, 0, 0, 1000),
                                   vertex(12.9f, 37.4f, 0.01f, {255, 255, 255, 255}, 0, 0, 1000));
        g.draw(s, world, 0x0001);
        const Image scene = g.scene();
        ASSERT_EQ(scene.width, uint32_t(W * k));
        g.backend->end_frame(1);
        auto view = g.backend->read_picture();
        ASSERT_TRUE(view) << view.error();
        ASSERT_EQ(view->width, W);
        // Which scene pixels the polygon covered: their centres, in game pixels, inside it.
        std::vector<GlideVertex> scaled = world;
        for (auto& v : scaled) v.x *= k, v.y *= k;
        int checked = 0;
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x) {
                const double a0 = x * double(k), a1 = (x + 1) * double(k), b0 = y * double(k), b1 = (y + 1) * double(k);
                std::array<double, 4> sum{};
                bool unsure = false;
                for (int sy = int(b0); sy < int(std::ceil(b1)); ++sy)
                    for (int sx = int(a0); sx < int(std::ceil(a1)); ++sx) {
                        const double wgt = (std::min(a1, sx + 1.0) - std::max(a0, double(sx))) *
                                           (std::min(b1, sy + 1.0) - std::max(b0, double(sy)));
                        if (wgt <= 0) continue;
                        const bool in = at_pixel(scaled, uint32_t(sx), uint32_t(sy), 0.05f).has_value();
                        if (!in && at_pixel(scaled, uint32_t(sx), uint32_t(sy), -0.05f)) unsure = true;
                        if (!in) continue;
                        const Rgba8 c = unpack(scene.pixels[size_t(sy) * scene.width + size_t(sx)]);
                        sum[0] += c.r * wgt, sum[1] += c.g * wgt, sum[2] += c.b * wgt, sum[3] += wgt;
                    }
                if (unsure) continue;
                const double area = double(k) * k, cover = sum[3] / area;
                std::array<float, 3> want{};
                for (int c = 0; c < 3; ++c) want[size_t(c)] = float(sum[size_t(c)] / area + bg[size_t(c)] * (1 - cover));
                ++checked;
                ASSERT_TRUE(near_rgb(view->pixels[size_t(y) * W + x], want, 1.5f)) << "at " << x << "," << y;
            }
        EXPECT_GT(checked, 2000);
        save_png(scale == 200 ? "voodoo-resolve-200.png" : "voodoo-resolve-150.png", *view);
    }
}

}  // namespace
}  // namespace qv::d3d
