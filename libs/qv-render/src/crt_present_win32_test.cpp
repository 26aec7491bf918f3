// Present through the CRT stage on the real backend: a Glide picture drawn into the 3D scene,
// presented into the off-screen back buffer through our test pack's presets, read back (and
// snapshotted) and held against what the shaders compute from the scene. Runs under Wine in the
// windows-x64 build.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "display.hpp"
#include "picture_test_support.hpp"
#include "shader_code_win32_test.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "crtpack.hpp"
#include "test_pack_code_test.hpp"
#include "image.hpp"
#include "overlay.hpp"
#include "png.hpp"
#include "shared.hpp"
#include "testing.hpp"
#include "window.hpp"

namespace qv::d3d {
namespace {

constexpr uint32_t kW = 256, kH = 192;

struct Rgb {
    int r, g, b;
};
Rgb rgb(uint32_t p) { return {int(p & 255), int(p >> 8 & 255), int(p >> 16 & 255)}; }

using test::save_png;

glide::GlideVertex vertex(float x, float y, Rgb c) {
    return {x, y, -2.0f, 1.0f, float(c.r), float(c.g), float(c.b), 255.0f, 0, 0, 1.0f};
}

class CrtPresentOnD3d : public ::testing::Test {
protected:
    void SetUp() override {
        testing::write_file(dir_ / "crt-shaders.pak", crtpack::write(crtpack::test_pack(crtpack::offline_code)).bytes);
        auto pack = pack::open(dir_ / "crt-shaders.pak");
        ASSERT_TRUE(pack) << pack.error();
        config::CrtConfig c;
        c.active = true;
        c.shader = "test/scanline";
        c.pixel_size = 5;  // the screen's size divided by 1: the 3D scene is the picture's size
        shared_ = config::new_shared(c, *pack);
        settings_ = std::make_shared<overlay::SettingsOverlay>();
    }

    void make(std::shared_ptr<config::CrtShared> crt) {
        BackendOptions o = bytecode_options();
        o.vsync = false;
        o.crt = std::move(crt);
        o.settings = settings_;
        o.elapsed = [] { return 1.0; };
        o.log = [this](int level, const std::string& line) { log_.push_back(std::to_string(level) + " " + line); };
        auto b = create_offscreen_backend(kW, kH, o);
        ASSERT_TRUE(b) << b.error();
        backend_ = std::move(*b);
        ASSERT_TRUE(backend_->open_window(kW, kH));
    }

    void configure(void (*change)(config::CrtConfig&)) {
        auto c = config::snapshot(*shared_);
        change(c);
        config::store(*shared_, c);
    }

    // The Glide test picture: a shaded background with even colour values (so that the
    // scanline's halving is exact) and two flat boxes.
    void draw() {
        glide::RenderState s;
        glide::DrawCall call;
        call.screen_width = kW;
        call.screen_height = kH;
        call.state = &s;
        const float w = float(kW), h = float(kH);
        auto box = [](float x0, float y0, float x1, float y1, Rgb c0, Rgb c1, Rgb c2, Rgb c3) {
            return std::vector<glide::GlideVertex>{vertex(x0, y0, c0), vertex(x1, y0, c1), vertex(x1, y1, c2),
                                                   vertex(x0, y0, c0), vertex(x1, y1, c2), vertex(x0, y1, c3)};
        };
        backend_->draw_triangles(call, box(0, 0, w, h, {0, 40, 200}, {254, 40, 0}, {254, 200, 0}, {0, 200, 200}));
        backend_->draw_triangles(call, box(32, 32, 96, 96, {240, 240, 240}, {240, 240, 240}, {240, 240, 240},
                                           {240, 240, 240}));
        backend_->draw_triangles(call, box(160, 100, 224, 160, {200, 20, 120}, {200, 20, 120}, {200, 20, 120},
                                           {200, 20, 120}));
    }

    Image read(bool back) {
        auto image = back ? backend_->read_back_buffer() : backend_->read_scene();
        EXPECT_TRUE(image) << image.error();
        return image ? *image : Image{};
    }

    // Pixels of the back buffer that differ from the scene by more than one step, odd rows
    // multiplied by `odd` (the scanline preset's darkening; 1 for a plain copy).
    int mismatches(const Image& back, const Image& scene, float odd) {
        EXPECT_EQ(back.width, kW);
        EXPECT_EQ(back.height, kH);
        if (back.width != scene.width || back.height != scene.height) return -1;
        int wrong = 0;
        for (uint32_t y = 0; y < kH; ++y)
            for (uint32_t x = 0; x < kW; ++x) {
                const Rgb got = rgb(back.pixels[y * kW + x]), s = rgb(scene.pixels[y * kW + x]);
                const float k = y % 2 ? odd : 1.0f;
                const bool ok = std::abs(got.r - s.r * k) <= 1 && std::abs(got.g - s.g * k) <= 1 &&
                                  std::abs(got.b - s.b * k) <= 1;
                if (!ok && wrong++ < 5)
                    ADD_FAILURE() << x << "," << y << ": " << got.r << " " << got.g << " " << got.b << ", scene " << s.r
                                  << " " << s.g << " " << s.b;
            }
        return wrong;
    }

    std::vector<std::string> lines_with(std::string_view text) const {
        std::vector<std::string> out;
        for (const std::string& l : log_)
            if (l.find(text) != std::string::npos) out.push_back(l);
        return out;
    }

    testing::TempDir dir_;
    std::shared_ptr<config::CrtShared> shared_;
    std::shared_ptr<overlay::SettingsOverlay> settings_;
    std::unique_ptr<DisplayBackend> backend_;
    std::vector<std::string> log_;
};

TEST_F(CrtPresentOnD3d, TheScanlinePresetDarkensEveryOddRowOfThePresentedPicture) {
    make(shared_);
    draw();
    config::request_snapshot(*shared_, dir_ / "snapshots");
    backend_->end_frame(1);
    const Image scene = read(false), back = read(true);
    ASSERT_EQ(scene.width, kW);  // pixel size "1x": no resize for the shader
    save_png("crt-present-scanline.png", back);
    EXPECT_EQ(mismatches(back, scene, 0.5f), 0);
    // A few pixels by hand: inside the white box, row 40 as drawn and row 41 halved; the
    // background's corner.
    EXPECT_EQ(back.pixels[40 * kW + 50] & 0xFFFFFF, 0xF0F0F0u);
    EXPECT_EQ(back.pixels[41 * kW + 50] & 0xFFFFFF, 0x787878u);
    EXPECT_EQ(rgb(back.pixels[0]).b, rgb(scene.pixels[0]).b);
    EXPECT_EQ(rgb(back.pixels[kW]).b, rgb(scene.pixels[kW]).b / 2);

    // The stage's messages as INFO lines with its output rectangle (inside the back buffer),
    // the picture's size and the GPU bytes.
    const auto loaded = lines_with("crt: test/scanline loaded in ");
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_TRUE(loaded[0].starts_with("2 ")) << loaded[0];
    EXPECT_NE(loaded[0].find(" (output (0, 0, 256, 192), input 256x192, GPU textures "), std::string::npos) << loaded[0];
    const auto snapshot = lines_with("crt: snapshot ");
    ASSERT_EQ(snapshot.size(), 1u);

    // The snapshot is the presented picture, and its status text reached the overlay.
    {
        std::lock_guard lock(settings_->mutex);
        EXPECT_TRUE(settings_->menu.status.starts_with("Saved scanline-")) << settings_->menu.status;
    }
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "snapshots")) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    const auto png_bytes = testing::read_file(files[0]);
    std::ofstream(testing::picture_path("crt-present-snapshot.png"), std::ios::binary)
        .write(reinterpret_cast<const char*>(png_bytes.data()), std::streamsize(png_bytes.size()));
    auto shot = chain::decode_image(png_bytes);
    ASSERT_TRUE(shot) << shot.error();
    ASSERT_EQ(shot->width, kW);
    ASSERT_EQ(shot->height, kH);
    int differ = 0;
    for (size_t i = 0; i < size_t(kW) * kH; ++i)
        differ += (back.pixels[i] & 0xFFFFFF) != (uint32_t(shot->pixels[i * 4]) | uint32_t(shot->pixels[i * 4 + 1]) << 8 |
                                                  uint32_t(shot->pixels[i * 4 + 2]) << 16);
    EXPECT_EQ(differ, 0);
    EXPECT_TRUE(config::take_status(*shared_) == std::nullopt);

    // The next frame draws the same again (the backend's own state rebound after the chain).
    draw();
    backend_->end_frame(1);
    EXPECT_EQ(mismatches(read(true), read(false), 0.5f), 0);
}

TEST_F(CrtPresentOnD3d, WithoutTheStagePresentCopiesThePictureAsBefore) {
    struct Row {
        const char* name;
        bool block;
        void (*change)(config::CrtConfig&);
    };
    const Row rows[] = {
        {"no CRT block", false, [](config::CrtConfig&) {}},
        {"CRT switched off", true, [](config::CrtConfig& c) { c.active = false; }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        configure(r.change);
        log_.clear();
        make(r.block ? shared_ : nullptr);
        draw();
        backend_->end_frame(1);
        EXPECT_EQ(mismatches(read(true), read(false), 1.0f), 0);
        EXPECT_TRUE(lines_with("crt:").empty());
    }
}

TEST_F(CrtPresentOnD3d, AFailedShaderIsShownThroughThePassThroughChainWithItsStatus) {
    configure([](config::CrtConfig& c) { c.shader = "other/bad-texture"; });
    make(shared_);
    draw();
    backend_->end_frame(1);
    EXPECT_EQ(mismatches(read(true), read(false), 1.0f), 0);
    ASSERT_EQ(lines_with("crt: other/bad-texture failed: texture Broken: decode: ").size(), 1u);
    std::lock_guard lock(settings_->mutex);
    EXPECT_TRUE(settings_->menu.status.starts_with("Shader failed: texture Broken: decode: "))
        << settings_->menu.status;
}

TEST_F(CrtPresentOnD3d, TheShaderNamesTheSceneSizeAndAZoomedOutputIsCropped) {
    // 480 lines for a 256x192 picture: the scene is drawn at 640x480 and shown at 256x192; at
    // 200% the rectangle is twice the back buffer's size around its centre, and the back buffer
    // shows the middle of the picture (game pixels 64..192 across, 48..144 down), cropped.
    configure([](config::CrtConfig& c) {
        c.pixel_size = 0;
        c.scale = 3;
    });
    make(shared_);
    const Image scene = read(false);
    EXPECT_EQ(scene.width, 640u);
    EXPECT_EQ(scene.height, 480u);
    EXPECT_EQ(lines_with("display: picture 256x192, 3D scene 640x480 (100%), Auto").size(), 1u);
    draw();
    backend_->end_frame(1);
    const auto loaded = lines_with("crt: test/scanline loaded in ");
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_NE(loaded[0].find(" (output (-128, -96, 512, 384), input 640x480, "), std::string::npos) << loaded[0];
    const Image back = read(true);
    // The white box (game 32..96) reaches back-buffer pixels 0..63 across and 0..95 down, the
    // magenta one (game 160..224 by 100..160) from 192 across and 104 down; the odd rows of the
    // rectangle (and so of the back buffer) are halved.
    EXPECT_EQ(back.pixels[30 * kW + 30] & 0xFFFFFF, 0xF0F0F0u);
    EXPECT_EQ(back.pixels[31 * kW + 30] & 0xFFFFFF, 0x787878u);
    EXPECT_EQ(back.pixels[150 * kW + 220] & 0xFFFFFF, 0x7814C8u);
    EXPECT_EQ(back.pixels[151 * kW + 220] & 0xFFFFFF, 0x3C0A64u);
    save_png("crt-present-480-lines-200.png", back);
}

// The same through a game window: the stage draws into the swap chain's back buffer, and the
// snapshot (taken before the frame is shown) holds the scanlines over the window's picture.
TEST_F(CrtPresentOnD3d, InAWindowTheStageDrawsIntoTheSwapChainsBackBuffer) {
    auto w = window::spawn("Brakmoor CRT", kW, kH, window::kWindowed, {});
    ASSERT_TRUE(w) << w.error();
    ASSERT_TRUE(testing::eventually([&] { return unpack_client_size(w->cells->client_size.load()) == Size{kW, kH}; }));
    BackendOptions o = bytecode_options();
    o.vsync = false;
    o.crt = shared_;
    o.log = [this](int level, const std::string& line) { log_.push_back(std::to_string(level) + " " + line); };
    auto b = create_backend(*w, o);
    ASSERT_TRUE(b) << b.error();
    backend_ = std::move(*b);
    ASSERT_TRUE(backend_->open_window(kW, kH));
    draw();
    config::request_snapshot(*shared_, dir_ / "window");
    backend_->end_frame(1);
    ASSERT_EQ(lines_with("crt: snapshot ").size(), 1u) << (log_.empty() ? "" : log_.back());
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "window")) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    auto shot = chain::decode_image(testing::read_file(files[0]));
    ASSERT_TRUE(shot) << shot.error();
    Image back{shot->width, shot->height, std::vector<uint32_t>(size_t(shot->width) * shot->height)};
    std::memcpy(back.pixels.data(), shot->pixels.data(), back.pixels.size() * 4);
    EXPECT_EQ(mismatches(back, read(false), 0.5f), 0);
    backend_.reset();
    PostMessageW(static_cast<HWND>(w->hwnd), WM_CLOSE, 0, 0);
}

}  // namespace
}  // namespace qv::d3d
