// The CRT stage on a real Direct3D 11 device: our test pack and the built-in passes (bytecode made
// offline by scripts/shader-bytecode) run on a test picture into a back-buffer texture, read back
// and compared with what the shaders compute; snapshots written and decoded through WIC.
#include "stage_win32.hpp"

#include <windows.h>
#include <wrl/client.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

#include "builtin.hpp"
#include "builtin_bytecode.hpp"
#include "d3d_device_win32_test.hpp"
#include "crtpack.hpp"
#include "disc.hpp"
#include "test_pack_code_test.hpp"
#include "image.hpp"
#include "testing.hpp"

namespace qv::stage {
namespace {

using Microsoft::WRL::ComPtr;

constexpr UINT kW = 256, kH = 192;

struct Rgba {
    std::uint8_t r, g, b, a;
    bool operator==(const Rgba&) const = default;
};

// Even components, so that halving them is exact.
Rgba picture_pixel(UINT x, UINT y) {
    return {std::uint8_t((x & 0x7F) * 2), std::uint8_t((y & 0x7F) * 2), std::uint8_t(x < kW / 2 ? 200 : 40), 255};
}
Rgba half(Rgba c) { return {std::uint8_t(c.r / 2), std::uint8_t(c.g / 2), std::uint8_t(c.b / 2), 255}; }

class CrtOnD3d : public ::testing::Test {
public:
    void SetUp() override {
        const qv::testing::D3dDevice d3d;
        ASSERT_EQ(d3d.result, S_OK);
        device_ = d3d.device;
        context_ = d3d.context;
        std::vector<std::uint8_t> px(kW * kH * 4);
        for (UINT y = 0; y < kH; ++y)
            for (UINT x = 0; x < kW; ++x) {
                Rgba c = picture_pixel(x, y);
                std::memcpy(&px[(y * kW + x) * 4], &c, 4);
            }
        D3D11_TEXTURE2D_DESC d{};
        d.Width = kW;
        d.Height = kH;
        d.MipLevels = 1;
        d.ArraySize = 1;
        d.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
        d.SampleDesc.Count = 1;
        d.BindFlags = D3D11_BIND_SHADER_RESOURCE;
        D3D11_SUBRESOURCE_DATA init{px.data(), kW * 4, 0};
        ASSERT_EQ(device_->CreateTexture2D(&d, &init, &picture_), S_OK);
        ASSERT_EQ(device_->CreateShaderResourceView(picture_.Get(), nullptr, &picture_view_), S_OK);
        d.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
        d.BindFlags = D3D11_BIND_RENDER_TARGET;
        ASSERT_EQ(device_->CreateTexture2D(&d, nullptr, &back_), S_OK);
        ASSERT_EQ(device_->CreateRenderTargetView(back_.Get(), nullptr, &back_view_), S_OK);

        auto bytes = crtpack::write(crtpack::test_pack(crtpack::offline_code)).bytes;
        testing::write_file(dir_ / "crt-shaders.pak", bytes);
        auto pack = pack::open(dir_ / "crt-shaders.pak");
        ASSERT_TRUE(pack) << pack.error();
        config::CrtConfig c;
        c.active = true;
        c.shader = "test/scanline";
        c.scale = 1;  // 100%: the picture's own size, centred
        shared_ = config::new_shared(c, *pack);
    }

    // Replaces the picture with another one of the same size.
    void upload_picture(Rgba (*pixel)(UINT, UINT, int), int n) {
        std::vector<Rgba> px(kW * kH);
        for (UINT y = 0; y < kH; ++y)
            for (UINT x = 0; x < kW; ++x) px[y * kW + x] = pixel(x, y, n);
        context_->UpdateSubresource(picture_.Get(), 0, nullptr, px.data(), kW * 4, 0);
    }

    D3dFrame frame(double time = 1.0) {
        const float clear[4] = {0, 0, 0, 0};
        context_->ClearRenderTargetView(back_view_.Get(), clear);
        D3dFrame f;
        f.picture = picture_view_.Get();
        f.picture_width = kW;
        f.picture_height = kH;
        f.back_buffer_view = back_view_.Get();
        f.back_buffer = back_.Get();
        f.back_width = kW;
        f.back_height = kH;
        f.picture_rect = {0, 0, kW, kH};
        f.time = time;
        return f;
    }

    // The back buffer as red-first pixels.
    std::vector<Rgba> read_back() {
        D3D11_TEXTURE2D_DESC d{};
        back_->GetDesc(&d);
        d.BindFlags = 0;
        d.Usage = D3D11_USAGE_STAGING;
        d.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
        ComPtr<ID3D11Texture2D> staging;
        EXPECT_EQ(device_->CreateTexture2D(&d, nullptr, &staging), S_OK);
        context_->CopyResource(staging.Get(), back_.Get());
        D3D11_MAPPED_SUBRESOURCE m;
        EXPECT_EQ(context_->Map(staging.Get(), 0, D3D11_MAP_READ, 0, &m), S_OK);
        std::vector<Rgba> out(kW * kH);
        for (UINT y = 0; y < kH; ++y)
            for (UINT x = 0; x < kW; ++x) {
                const auto* p = static_cast<const std::uint8_t*>(m.pData) + y * m.RowPitch + x * 4;
                out[y * kW + x] = {p[2], p[1], p[0], p[3]};
            }
        context_->Unmap(staging.Get(), 0);
        return out;
    }

    // The back buffer as a PNG beside the test program, to look at.
    void save(const char* name, const std::vector<Rgba>& px) {
        std::vector<std::uint8_t> bytes(px.size() * 4);
        std::memcpy(bytes.data(), px.data(), bytes.size());
        auto png = chain::encode_png(kW, kH, bytes);
        ASSERT_TRUE(png) << png.error();
        std::ofstream(testing::picture_path(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
    }

    ComPtr<ID3D11Device> device_;
    ComPtr<ID3D11DeviceContext> context_;
    ComPtr<ID3D11Texture2D> picture_, back_;
    ComPtr<ID3D11ShaderResourceView> picture_view_;
    ComPtr<ID3D11RenderTargetView> back_view_;
    testing::TempDir dir_;
    std::shared_ptr<config::CrtShared> shared_;
};

TEST_F(CrtOnD3d, BuiltinCompiles) {
    for (const char* e : {"ps_main", "ps_copy"}) {
        auto p = chain::builtin_pass("p", e, false, bytecode::builtin);
        ASSERT_TRUE(p) << p.error();
        EXPECT_FALSE(p->pixel_code.empty());
    }
    auto none = chain::passthrough_preset(bytecode::builtin);
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(none->passes[0].name, "passthrough");
    auto bad = chain::compile_builtin("no_such_entry", "ps_5_0");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("built-in shader: ")) << bad.error();
}

TEST_F(CrtOnD3d, ScanlinePresetDarkensOddRowsAndSnapshotMatches) {
    // Snapshots are named by the time this clock gives, not by the wall clock.
    const LocalTime when{2026, 3, 14, 9, 26, 53};
    D3dCrtStage stage(device_.Get(), context_.Get(), shared_, bytecode::builtin, [&] { return when; });
    EXPECT_EQ(stage.sync_config(kW, kH), std::pair(640u, 480u));
    ASSERT_TRUE(stage.render(frame()));
    auto m = stage.take_messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_TRUE(m[0].starts_with("crt: test/scanline loaded in ")) << m[0];
    EXPECT_EQ(stage.output(), (OutputRect{0, 0, kW, kH}));
    auto px = read_back();
    int wrong = 0;
    for (UINT y = 0; y < kH; ++y)
        for (UINT x = 0; x < kW; ++x) {
            Rgba want = y % 2 ? half(picture_pixel(x, y)) : picture_pixel(x, y);
            if (px[y * kW + x] != want && wrong++ < 5)
                ADD_FAILURE() << x << "," << y << ": " << int(px[y * kW + x].r) << " " << int(px[y * kW + x].g) << " "
                              << int(px[y * kW + x].b) << " want " << int(want.r) << " " << int(want.g) << " "
                              << int(want.b);
        }
    EXPECT_EQ(wrong, 0);

    // A snapshot of the same frame, into a folder that already holds this shader's snapshot of
    // that second: the existing file stays, the new one takes the "-2" name.
    const auto dir = dir_ / "snapshots";
    std::filesystem::create_directories(dir);
    testing::write_file(dir / "scanline-20260314-092653.png", std::string("keep"));
    config::request_snapshot(*shared_, dir);
    ASSERT_TRUE(stage.render(frame()));
    m = stage.take_messages();
    const auto first = dir / "scanline-20260314-092653-2.png";
    ASSERT_EQ(m, (std::vector<std::string>{"crt: snapshot " + disc::path_text(first)}));
    EXPECT_EQ(testing::read_file(dir / "scanline-20260314-092653.png"), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
    EXPECT_EQ(config::take_status(*shared_), "Saved scanline-20260314-092653-2.png");
    auto png = testing::read_file(first);
    std::ofstream(testing::picture_path("crt-snapshot-scanline.png"), std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
    auto img = chain::decode_image(png);
    ASSERT_TRUE(img) << img.error();
    ASSERT_EQ(img->width, kW);
    ASSERT_EQ(img->height, kH);
    EXPECT_EQ(std::memcmp(img->pixels.data(), px.data(), px.size() * 4), 0);
}

TEST_F(CrtOnD3d, PassThroughReproducesItsInput) {
    D3dCrtStage stage(device_.Get(), context_.Get(), shared_, bytecode::builtin);
    stage.sync_config(kW, kH);
    shared_->hold = true;
    ASSERT_TRUE(stage.render(frame()));
    auto px = read_back();
    for (UINT y = 0; y < kH; ++y)
        for (UINT x = 0; x < kW; ++x) ASSERT_EQ(px[y * kW + x], picture_pixel(x, y)) << x << "," << y;
}

TEST_F(CrtOnD3d, VerticalOrientationTurnsTheScanlines) {
    auto c = config::snapshot(*shared_);
    c.vertical = true;
    config::store(*shared_, c);
    D3dCrtStage stage(device_.Get(), context_.Get(), shared_, bytecode::builtin);
    stage.sync_config(kW, kH);
    ASSERT_TRUE(stage.render(frame()));
    auto px = read_back();
    // Every other column is darkened, the picture itself is not turned.
    const bool odd_dark = px[1] == half(picture_pixel(1, 0));
    for (UINT y = 0; y < kH; ++y)
        for (UINT x = 0; x < kW; ++x) {
            bool dark = (x % 2 == 1) == odd_dark;
            ASSERT_EQ(px[y * kW + x], dark ? half(picture_pixel(x, y)) : picture_pixel(x, y)) << x << "," << y;
        }
    save("crt-vertical.png", px);
}

// A scale of 200 % on a back buffer of the picture's size: the picture is drawn twice as large
// around the centre and cut to the back buffer (the middle half of it fills the screen), not
// shrunk back to fit. A smooth picture (red = x, green = y) shows where each pixel came from.
TEST_F(CrtOnD3d, AZoomedPictureIsCroppedNotShrunk) {
    auto c = config::snapshot(*shared_);
    c.scale = 3;  // 200 %
    config::store(*shared_, c);
    upload_picture(+[](UINT x, UINT y, int) { return Rgba{std::uint8_t(x), std::uint8_t(y), 100, 255}; }, 0);
    D3dCrtStage stage(device_.Get(), context_.Get(), shared_, bytecode::builtin);
    stage.sync_config(kW, kH);
    shared_->hold = true;  // the pass-through chain: the picture as it is
    ASSERT_TRUE(stage.render(frame()));
    EXPECT_EQ(stage.output(), (OutputRect{-int(kW) / 2, -int(kH) / 2, 2 * kW, 2 * kH}));
    const auto px = read_back();
    save("crt-zoom-200.png", px);
    for (UINT y = 0; y < kH; ++y)
        for (UINT x = 0; x < kW; ++x) {
            // Back-buffer pixel centre x + 0.5 lies at picture texel (x + kW / 2 + 0.5) / 2.
            const double want_r = (x + kW / 2 + 0.5) / 2 - 0.5, want_g = (y + kH / 2 + 0.5) / 2 - 0.5;
            const Rgba got = px[y * kW + x];
            ASSERT_NEAR(got.r, want_r, 1.0) << x << "," << y;
            ASSERT_NEAR(got.g, want_g, 1.0) << x << "," << y;
            ASSERT_EQ(got.b, 100) << x << "," << y;
        }
}

// The built-in preprocess pass through the pass-through chain (hold to compare): the game's
// gamma g undone as c^(1/g) per channel, and the picture mirrored by the flips.
TEST_F(CrtOnD3d, ThePreprocessPassAppliesTheGammaAndTheFlips) {
    auto c = config::snapshot(*shared_);
    c.flip_horizontal = true;
    config::store(*shared_, c);
    D3dCrtStage stage(device_.Get(), context_.Get(), shared_, bytecode::builtin);
    stage.sync_config(kW, kH);
    shared_->hold = true;
    D3dFrame f = frame();
    f.gamma = 2.2f;
    ASSERT_TRUE(stage.render(f));
    const auto px = read_back();
    save("crt-gamma-flipped.png", px);
    for (UINT y = 0; y < kH; ++y)
        for (UINT x = 0; x < kW; ++x) {
            const Rgba src = picture_pixel(kW - 1 - x, y), got = px[y * kW + x];
            const auto want = [](std::uint8_t v) { return 255.0 * std::pow(v / 255.0, 1.0 / 2.2); };
            ASSERT_NEAR(got.r, want(src.r), 1.5) << x << "," << y;
            ASSERT_NEAR(got.g, want(src.g), 1.5) << x << "," << y;
            ASSERT_NEAR(got.b, want(src.b), 1.5) << x << "," << y;
        }
}

// The test pack's two-pass preset over four frames of different pictures, every pixel worked out
// from the shaders' formulas: pass 0 renders the picture brightened by Glow (0.25) at half size
// in a float target (nearest, over pictures flat in 2 x 2 blocks); pass 1
// mixes that (nearest) with the 4 x 2 lookup mask (nearest, transparent black outside it at the
// border) at MaskStrength 0.5, then 90 % of it with 5 % of its own output of the frame before
// (PassFeedback1) and 5 % of the picture two frames before (OriginalHistory2), and halves it in
// frames whose count modulo 32 is 0. Frames 2 and 3 are checked (frame 3's count is 32).
void check_two_pass(CrtOnD3d& t, D3dCrtStage& stage, const char* picture_name) {
    stage.sync_config(kW, kH);
    // Pictures flat over 2 x 2 blocks: the half-size pass samples at the blocks' inner corners
    // (and a mip level of half the size holds the same blocks).
    const auto pixel = [](UINT x, UINT y, int n) {
        x /= 2, y /= 2;
        return Rgba{std::uint8_t((x * 5 + 50 * n) & 0xFF), std::uint8_t((y * 7 + 90 * n) & 0xFF),
                    std::uint8_t(n % 2 ? 255 - x : 40 + y), 255};
    };
    const double times[] = {1.0, 1.0 + 1 / 60.0, 1.0 + 2 / 60.0, 1.0 + 32 / 60.0};
    auto mask = chain::decode_image(crtpack::mask_png());
    ASSERT_TRUE(mask) << mask.error();
    std::vector<Rgba> previous;
    for (int n = 0; n < 4; ++n) {
        t.upload_picture(+pixel, n);
        ASSERT_TRUE(stage.render(t.frame(times[n])));
        const auto px = t.read_back();
        if (n >= 2) {
            SCOPED_TRACE(n);
            const bool halved = n == 3;
            for (UINT y = 0; y < kH; ++y)
                for (UINT x = 0; x < kW; ++x) {
                    const Rgba o = pixel(x, y, n), f = previous[y * kW + x],
                               h = pixel(x, y, n - 2), got = px[y * kW + x];
                    const std::uint8_t* m = x < 4 && y < 2 ? &mask->pixels[(y * 4 + x) * 4] : nullptr;
                    const double ov[3] = {double(o.r), double(o.g), double(o.b)}, fv[3] = {double(f.r), double(f.g), double(f.b)},
                                 hv[3] = {double(h.r), double(h.g), double(h.b)}, gv[3] = {double(got.r), double(got.g), double(got.b)};
                    for (int ch = 0; ch < 3; ++ch) {
                        const double half = std::min(ov[ch] * 1.25, 255.0);
                        const double mk = m ? m[ch] / 255.0 : 0.0;
                        double v = half * 0.5 + half * mk * 0.5;
                        v = v * 0.9 + fv[ch] * 0.05 + hv[ch] * 0.05;
                        if (halved) v *= 0.5;
                        ASSERT_NEAR(gv[ch], v, 1.5) << "channel " << ch << " at " << x << "," << y;
                    }
                }
        }
        previous = px;
        if (n == 3) t.save(picture_name, px);
    }
}

TEST_F(CrtOnD3d, TwoPassPresetWithFeedbackHistoryAndLookup) {
    auto c = config::snapshot(*shared_);
    c.shader = "test/two-pass";
    config::store(*shared_, c);
    D3dCrtStage stage(device_.Get(), context_.Get(), shared_, bytecode::builtin);
    check_two_pass(*this, stage, "crt-two-pass.png");
    if (HasFatalFailure()) return;
    auto m = stage.take_messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_TRUE(m[0].ends_with(" ms: 2 passes, 2 parameters, 0.0 MB of lookup textures")) << m[0];
    // Original, the 128x96 float pass output with its mip chain (128x96 + 64x48 + ... + 2x1 + 1x1:
    // 16383 texels) and its one-level feedback copy, the last pass's feedback, two history
    // pictures and the 4x2 mask.
    EXPECT_EQ(stage.texture_bytes(), 256u * 192 * 4 + 16383 * 8 + 128 * 96 * 8 + 256 * 192 * 4 + 2 * 256 * 192 * 4 + 32);

    // A preset whose texture is not an image fails with the decoder's message, and the frame
    // is shown through the pass-through chain.
    c.shader = "other/bad-texture";
    config::store(*shared_, c);
    D3dCrtStage broken(device_.Get(), context_.Get(), shared_, bytecode::builtin);
    broken.sync_config(kW, kH);
    ASSERT_TRUE(broken.render(frame()));
    m = broken.take_messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_TRUE(m[0].starts_with("crt: other/bad-texture failed: texture Broken: decode: ")) << m[0];
}

// The same preset with its first pass reading "Original" with mipmaps too: "Original" and the
// first pass's output then have mip chains while their history and feedback copies have one
// level, and the copies still carry the top level into the next frames (OriginalHistory2 shows
// the picture of two frames before, PassFeedback1 the last frame's output).
TEST_F(CrtOnD3d, HistoryAndFeedbackOfTexturesWithMipChains) {
    crtpack::Pack pack = crtpack::test_pack(crtpack::offline_code);
    auto two = std::ranges::find(pack.entries, std::string("two-pass"), &crtpack::Entry::name);
    ASSERT_NE(two, pack.entries.end());
    two->preset.passes[0].options.emplace_back("mipmap_input", "true");
    testing::write_file(dir_ / "mipmapped.pak", crtpack::write(pack).bytes);
    auto opened = pack::open(dir_ / "mipmapped.pak");
    ASSERT_TRUE(opened) << opened.error();
    config::CrtConfig c = config::snapshot(*shared_);
    c.shader = "test/two-pass";
    shared_ = config::new_shared(c, *opened);
    D3dCrtStage stage(device_.Get(), context_.Get(), shared_, bytecode::builtin);
    check_two_pass(*this, stage, "crt-two-pass-mipmapped.png");
    if (HasFatalFailure()) return;
    auto m = stage.take_messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_TRUE(m[0].starts_with("crt: test/two-pass loaded in ")) << m[0];
}

// A preset whose passes would take more GPU memory than the limit (an absolute 16384x16384 float
// pass: 2 GB) is refused before anything of it is made; the picture is drawn without CRT, as it
// is, through the pass-through chain, and the CRT page is told why.
TEST_F(CrtOnD3d, APresetPastTheMemoryLimitLeavesThePictureWithoutCrt) {
    crtpack::Pack pack = crtpack::test_pack(crtpack::offline_code);
    crtpack::Preset huge;
    huge.passes = {{0, {{"scale_type", "absolute"}, {"scale", "16384"}, {"float_framebuffer", "true"}}}, {0, {}}};
    pack.entries.push_back({"huge", 0, huge});
    testing::write_file(dir_ / "huge.pak", crtpack::write(pack).bytes);
    auto opened = pack::open(dir_ / "huge.pak");
    ASSERT_TRUE(opened) << opened.error();
    config::CrtConfig c = config::snapshot(*shared_);
    c.shader = "test/huge";
    shared_ = config::new_shared(c, *opened);
    D3dCrtStage stage(device_.Get(), context_.Get(), shared_, bytecode::builtin);
    stage.sync_config(kW, kH);
    ASSERT_TRUE(stage.render(frame()));
    const std::string need = "huge needs 2.1 GB of GPU memory for its passes; the limit is 1.0 GB";
    EXPECT_EQ(stage.take_messages(), (std::vector<std::string>{"crt: test/huge failed: " + need}));
    EXPECT_EQ(config::take_status(*shared_), "Shader failed: " + need);
    EXPECT_EQ(stage.texture_bytes(), std::uint64_t(kW) * kH * 4);  // the pass-through chain's "Original"
    const auto px = read_back();
    save("crt-refused-preset.png", px);
    for (UINT y = 0; y < kH; ++y)
        for (UINT x = 0; x < kW; ++x) ASSERT_EQ(px[y * kW + x], picture_pixel(x, y)) << x << "," << y;
}

TEST(CrtImages, DecodeAndSizeChecks) {
    auto mask = chain::decode_image(crtpack::mask_png());
    ASSERT_TRUE(mask) << mask.error();
    EXPECT_EQ(mask->width, 4u);
    EXPECT_EQ(mask->height, 2u);
    EXPECT_EQ(mask->pixels[4 * 1 + 1], 255);  // green column
    auto bad = chain::decode_image(std::vector<std::uint8_t>{1, 2, 3});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("decode: ")) << bad.error();
    // A bitmap header claiming 20000 x 1 is refused before its pixels are allocated.
    std::vector<std::uint8_t> bmp(54, 0);
    auto put = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) bmp[at + i] = std::uint8_t(v >> (8 * i));
    };
    bmp[0] = 'B', bmp[1] = 'M';
    put(2, 54 + 80000);
    put(10, 54);
    put(14, 40);
    put(18, 20000);
    put(22, 1);
    bmp[26] = 1;
    bmp[28] = 32;
    put(34, 80000);
    auto refused = chain::decode_image(bmp);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "image 20000x1 is outside 1x1 to 16384x16384");
    EXPECT_FALSE(chain::check_image_size(16385, 1));
    EXPECT_TRUE(chain::check_image_size(16384, 16384));
}

}  // namespace
}  // namespace qv::stage
