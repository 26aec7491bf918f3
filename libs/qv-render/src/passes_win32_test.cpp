// voodoo.hlsl's full-target passes under Wine (windows-x64, the offline bytecode), each drawn by
// itself on a device of its own: the render-scale resolve, the picture pass and the present,
// held against CPU models of the passes written here.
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
#include <optional>
#include <vector>

#include "d3d_device_win32_test.hpp"
#include "display.hpp"
#include "picture_test_support.hpp"
#include "testing.hpp"
#include "texture_win32_test.hpp"
#include "voodoo_bytecode.hpp"

namespace qv::d3d::passes {
namespace {

using testing::SplitMix64;
using test::make_texture;
using test::read_back;

// The seed of the passes' pictures: fixed, so that every run draws the same.
constexpr uint64_t kSeed = 0x61D3'5EED'0000'2026ull;
// Colours are compared within 1.5 of 255.
constexpr float kTolerance = 1.5f;

using Microsoft::WRL::ComPtr;

// A device that draws one of voodoo.hlsl's full-target passes (vs_blit and a pixel shader) into
// a target of its own and reads it back.
class PassRig {
public:
    PassRig() {
        ok = d3d.result == S_OK;
        if (!ok) return;
        auto vs_code = bytecode::voodoo("vs_blit", "vs_5_0");
        ok = vs_code && d3d.device->CreateVertexShader(vs_code->data(), vs_code->size(), nullptr, &vs) == S_OK;
    }

    ComPtr<ID3D11ShaderResourceView> texture(UINT w, UINT h, DXGI_FORMAT f, const void* data, UINT pitch) {
        ComPtr<ID3D11Texture2D> t;
        ComPtr<ID3D11ShaderResourceView> v;
        if (make_texture(dev, w, h, f, D3D11_BIND_SHADER_RESOURCE, data, pitch, t) != S_OK) return nullptr;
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
        if (make_texture(dev, w, h, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_BIND_RENDER_TARGET, nullptr, 0, target) != S_OK)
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
        return read_back(dev, ctx, target.Get());
    }

    testing::D3dDevice d3d;
    ID3D11Device* dev = d3d.device.Get();
    ID3D11DeviceContext* ctx = d3d.context.Get();
    bool ok = false;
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

std::vector<uint8_t> random_bytes(SplitMix64& r, size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t(r.next());
    return v;
}

// ps_resolve: the scene (colour, and coverage 0, 1 or between) folded into a view of 40 x 32 at
// scales above and below one, equal and unequal in x and y, fractional, and up to 300 % (beyond
// the backend's own render scale, which stops at 200 %). The model: the scene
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
    for (size_t i = 0; i < scales.size(); ++i) {
        const auto& k = scales[i];
        SplitMix64 r = SplitMix64::stream(kSeed, 1, i);
        SCOPED_TRACE(::testing::Message() << "seed 0x" << std::hex << kSeed << std::dec << ", scale " << k[0] << " x " << k[1]);
        const uint32_t SW = uint32_t(W * k[0]), SH = uint32_t(H * k[1]);
        ASSERT_EQ(double(SW), W * k[0]);
        ASSERT_EQ(double(SH), H * k[1]);
        const auto scene = random_bytes(r, size_t(SW) * SH * 4);
        std::vector<uint8_t> coverage(size_t(SW) * SH);
        for (auto& c : coverage) c = r.chance(1.0 / 3) ? 0 : r.chance(0.5) ? 255 : uint8_t(r.next());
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
    SplitMix64 r = SplitMix64::stream(kSeed, 2);
    std::vector<uint8_t> pic(size_t(TW) * TH * 4, 0);
    for (uint32_t y = 1; y + 1 < TH; ++y)
        for (uint32_t x = 1; x + 1 < TW; ++x) {
            uint8_t* p = &pic[(size_t(y) * TW + x) * 4];
            p[3] = r.chance(0.25) ? 255 : uint8_t(r.next());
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
    SplitMix64 r = SplitMix64::stream(kSeed, 3);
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
}  // namespace qv::d3d::passes
