// The Direct3D 11 backend drawing Glide batches into an off-screen target, held against the
// C++ model of the pixel pipeline (pixel_model.hpp). Runs under Wine in the windows-x64 build.
#include "display.hpp"
#include "picture_test_support.hpp"
#include "shader_code_win32_test.hpp"

#include <d3d11.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <string_view>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "pixel_model.hpp"
#include "pipeline.hpp"
#include "png.hpp"
#include "testing.hpp"
#include "voodoo_bytecode.hpp"

namespace qv::d3d {
namespace {

using glide::GlideVertex;
using glide::RenderState;

constexpr uint32_t kW = 64, kH = 48;

using test::Rgba8;
using test::unpack;

// Converts a packed pixel into the model's colour in 0..1 through `test::unpack`, so it reads the
// same byte order as the read-back pixels: each byte divides by 255, so 255 gives 1.0 and 128
// gives about 0.502.
model::Rgba to_model(uint32_t p) {
    const Rgba8 c = unpack(p);
    return {c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f};
}

// The pictures keep their alpha: the tests' pictures show what the blends left there.
void save_png(const std::string& name, const Image& image) { test::save_png(name, image, png::Alpha::Keep); }

// Two triangles covering the whole game screen with one colour, s/w, t/w and 1/w.
std::vector<GlideVertex> quad(float x0, float y0, float x1, float y1, std::array<float, 4> rgba, float oow = 1.0f,
                              float ooz = -2.0f) {
    // Every vertex shares one colour, one depth and one 1/w, and s/w and t/w are 0.5 × 1/w, so
    // after the divide each pixel samples at s = t = 0.5; a one-texel texture then gives the same
    // texel everywhere.
    auto v = [&](float x, float y) {
        return GlideVertex{x, y, ooz, oow, rgba[0], rgba[1], rgba[2], rgba[3], 0.5f * oow, 0.5f * oow, oow};
    };
    // Six vertices for two triangles that share the (x0,y0)–(x1,y1) diagonal: the upper-right
    // triangle comes first, then the lower-left.
    return {v(x0, y0), v(x1, y0), v(x1, y1), v(x0, y0), v(x1, y1), v(x0, y1)};
}

// Fixture: each test gets a new off-screen backend of kW×kH with vsync off, plus the texture
// memory, palette and NCC tables that every draw call points at.
class Display : public ::testing::Test {
protected:
    void SetUp() override {
        BackendOptions o = bytecode_options();
        o.vsync = false;
        // Each log line is kept as "<level> <text>", so tests can match levels by prefix, as the
        // per-kind statistics test does with "2 ".
        o.log = [this](int level, const std::string& line) { log_.push_back(std::to_string(level) + " " + line); };
        auto b = create_offscreen_backend(kW, kH, o);
        // The backend is made from the prebuilt shader bytecode; on failure the error text is
        // printed and the test stops here.
        ASSERT_TRUE(b) << b.error();
        backend_ = std::move(*b);
        // The window is opened at the same size as the off-screen target, so the game screen maps
        // one to one onto the scene pixels.
        ASSERT_TRUE(backend_->open_window(kW, kH));
        palette_.fill(0);
    }

    // The returned call holds pointers to `s` and to the fixture's texture memory, palette and NCC
    // tables, so `s` must outlive every draw made with it; `tag` stays 0 unless a test passes a
    // kind.
    glide::DrawCall call_of(const RenderState& s, uint16_t tag = 0) {
        glide::DrawCall c;
        c.screen_width = kW;
        c.screen_height = kH;
        c.state = &s;
        c.tmu = &tmu_;
        c.palette = &palette_;
        c.ncc = &ncc_;
        c.tag = tag;
        return c;
    }

    // A one-texel ARGB4444 texture at address 0.
    void set_texel(uint16_t argb4444) {
        // The texel is stored low byte first at texture address 0.
        tmu_.image[0] = uint8_t(argb4444);
        tmu_.image[1] = uint8_t(argb4444 >> 8);
        // Marks bytes 0..1 as changed, so the backend does not draw with a texture it made from
        // the earlier bytes.
        backend_->invalidate_textures(0, 2);
    }

    // Reads the scene target back; on failure the failure is recorded and an empty image is
    // returned, so the size checks that follow catch it.
    Image scene() {
        auto image = backend_->read_scene();
        EXPECT_TRUE(image) << image.error();
        return image ? *image : Image{};
    }

    std::unique_ptr<DisplayBackend> backend_;
    texel::Tmu tmu_;
    texel::Palette palette_{};
    std::array<texel::NccTable, 2> ncc_{};
    std::vector<std::string> log_;
};

// One case of the state table: a setup that changes a default RenderState, the colour iterated
// over the quad, the colour cleared into the target first, an optional texel and the quad's 1/w.
struct StateRow {
    const char* name;
    void (*setup)(RenderState&);
    std::array<float, 4> iterated;  // 0..255
    uint32_t destination;          // 0xAARRGGBB cleared before
    uint16_t texel = 0;            // ARGB4444
    // 1/w of every vertex; the fog-by-table row uses 1/300 so that table fog has a depth that is
    // not 1 to work on.
    float oow = 1.0f;
};

// Gives the state a texture whose description matches the one-texel texture that `set_texel`
// writes at address 0.
void textured(RenderState& s) {
    s.texture = {1, 0, 3, 8, 8, 3, 12, 0};
}

// Each row is drawn by the backend and also run through the pixel model with the same plan. A name
// that ends in "(discard)" means the model must reject the pixel and the destination must stay as
// cleared.
const StateRow kRows[] = {
    {"default: iterated colour", [](RenderState&) {}, {200, 100, 50, 255}, 0xFF000000},
    {"constant times iterated",
     [](RenderState& s) {
         s.color_combine = {3, 1, 1, 0, 0};  // f = local (constant) x other (iterated)
         s.constant_color = 0xFF8040C0;
     },
     {255, 128, 64, 255}, 0xFF000000},
    {"iterated to texture by texture alpha",
     [](RenderState& s) {
         textured(s);
         s.color_combine = {7, 4, 0, 1, 0};
     },
     {40, 80, 120, 255}, 0xFF000000, 0x8F4C},
    {"texture decal", [](RenderState& s) {
         textured(s);
         s.color_combine = {3, 8, 0, 1, 0};
         s.alpha_combine = {3, 8, 0, 1, 0};
     },
     {0, 0, 0, 0}, 0xFF000000, 0xF37A},
    {"texture combine inverted", [](RenderState& s) {
         textured(s);
         s.color_combine = {3, 8, 0, 1, 0};
         s.tex_combine = {1, 0, 1, 0, 1, 0};
     },
     {0, 0, 0, 255}, 0xFF000000, 0xF37A},
    {"texture combine: colour and alpha by different functions",
     [](RenderState& s) {
         textured(s);
         s.color_combine = {3, 8, 0, 1, 0};
         s.alpha_combine = {3, 8, 0, 1, 0};
         s.tex_combine = {9, 4, 2, 0, 0, 0};  // colour: texture x (1 - texture alpha); alpha: texture alpha
         s.blend = {1, 5, 4, 0};
     },
     {0, 0, 0, 255}, 0xFF2040FF, 0x8F4C},
    {"colour combine inverted", [](RenderState& s) { s.color_combine = {1, 0, 0, 0, 1}; }, {200, 100, 50, 255},
     0xFF000000},
    {"alpha blend by the iterated alpha",
     [](RenderState& s) {
         s.blend = {1, 5, 4, 0};
         s.alpha_combine = {3, 8, 0, 0, 0};  // alpha: the iterated alpha
     },
     {255, 255, 0, 64}, 0xFF2040FF},
    {"alpha blend by the texture's alpha",
     [](RenderState& s) {
         textured(s);
         s.color_combine = {3, 8, 0, 1, 0};
         s.alpha_combine = {3, 8, 0, 1, 0};  // alpha: the texture's (8 of 15)
         s.blend = {1, 5, 4, 0};
     },
     {0, 0, 0, 255}, 0xFF2040FF, 0x8F4C},
    {"alpha blend by iterated times texture alpha",
     [](RenderState& s) {
         textured(s);
         s.color_combine = {3, 8, 0, 1, 0};
         s.alpha_combine = {3, 1, 0, 1, 0};  // the iterated alpha times the texture's
         s.blend = {1, 5, 4, 0};
     },
     {0, 0, 0, 200}, 0xFF2040FF, 0xC4F8},
    {"one minus destination alpha",
     [](RenderState& s) {
         s.blend = {7, 3, 4, 0};
         s.alpha_combine = {3, 8, 0, 0, 0};
     },
     {250, 120, 10, 255}, 0x5A80C040},
    {"additive", [](RenderState& s) { s.blend = {4, 4, 4, 0}; }, {100, 50, 200, 255}, 0xFF604020},
    {"destination colour", [](RenderState& s) { s.blend = {2, 0, 4, 0}; }, {128, 255, 64, 255}, 0xFF80C0FF},
    {"chroma key drops the texture colour (discard)",
     [](RenderState& s) {
         textured(s);
         s.color_combine = {3, 8, 0, 1, 0};
         s.chroma_mode = 1;
         s.chroma_value = 0x00FF0000;
     },
     {255, 255, 255, 255}, 0xFF123456, 0xFF00},
    {"alpha test fails (discard)",
     [](RenderState& s) {
         s.alpha_test_function = 1;  // less
         s.alpha_reference = 100;
     },
     {255, 255, 255, 200}, 0xFF123456},
    {"alpha test passes",
     [](RenderState& s) {
         s.alpha_test_function = 4;  // greater
         s.alpha_reference = 100;
     },
     {255, 0, 255, 200}, 0xFF123456},
    {"fog by iterated alpha",
     [](RenderState& s) {
         s.fog_mode = 1;
         s.fog_color = 0x0000FF00;
     },
     {255, 0, 0, 96}, 0xFF000000},
    {"fog by table",
     [](RenderState& s) {
         s.fog_mode = 2;
         s.fog_color = 0x000000FF;
         for (int i = 0; i < 64; ++i) s.fog_table[size_t(i)] = uint8_t(i * 4);
     },
     {255, 255, 0, 255}, 0xFF000000, 0, 1.0f / 300.0f},
};

TEST_F(Display, GlideBatchesGiveThePixelsOfTheModel) {
    // The pictures of the rows are stacked into one sheet; its pixels start empty and get the rows
    // appended, and the height is set from them at the end.
    Image sheet{kW, kH * uint32_t(std::size(kRows)), {}};
    for (const StateRow& row : kRows) {
        SCOPED_TRACE(row.name);
        // The expected discard comes from the row's name, so renaming a row changes what is
        // checked.
        const bool discards = std::string_view(row.name).ends_with("(discard)");
        RenderState clear_state;
        // Alpha writes are enabled for the clear, so the destination alpha that the blend rows
        // read (as in "one minus destination alpha") is really in the target.
        clear_state.alpha_write_mask = 1;
        // The destination's top byte is passed as the alpha to clear with; for 0x5A80C040 the
        // target holds alpha 0x5A.
        backend_->clear(call_of(clear_state), row.destination, row.destination >> 24, 0);
        RenderState s;
        row.setup(s);
        // The texel is uploaded only for textured rows; the others keep whatever texture memory
        // holds, which they do not sample.
        if (s.texture.valid) set_texel(row.texel);
        const auto vertices = quad(0, 0, float(kW), float(kH), row.iterated, row.oow);
        backend_->draw_triangles(call_of(s), vertices);
        const Image got = scene();
        ASSERT_EQ(got.pixels.size(), size_t(kW) * kH);
        sheet.pixels.insert(sheet.pixels.end(), got.pixels.begin(), got.pixels.end());

        // The model of the same batch.
        FrameSetup frame{kW, kH, 0.0f, kW, kH, true, false, 2};
        // The model uses the same plan the backend's draw derives from this call and these
        // vertices, so both sides agree on the combine constants and the blend.
        BatchPlan plan = plan_batch(call_of(s), vertices, frame);
        model::PixelIn in;
        // Iterated colours are on the 0..255 scale and become 0..1 for the model, so 200 gives
        // about 0.784.
        in.iterated = {row.iterated[0] / 255, row.iterated[1] / 255, row.iterated[2] / 255, row.iterated[3] / 255};
        // The model's sample is the row's texel decoded with the same palette and first NCC table
        // the backend sees.
        in.sample = to_model(texel::decode_texel(12, row.texel, palette_, ncc_[0]));
        in.oow = row.oow;
        // One quad has a single 1/w, so the iterated and TMU 1/w are equal here.
        in.tmu_oow = row.oow;
        // Swaps the red and blue bytes, turning the 0xAARRGGBB clear colour into the order
        // `unpack` reads: 0xFF2040FF becomes 0xFFFF4020.
        const model::Rgba dst = to_model((row.destination & 0xFF00FF00) | (row.destination >> 16 & 255) |
                                         (row.destination & 255) << 16);
        auto shaded = model::shade(plan.constants, in);
        // The model must reject the pixel exactly for the rows named "(discard)".
        EXPECT_EQ(!shaded, discards) << "the model's verdict";
        // A rejected pixel leaves the cleared destination; otherwise the model's shaded colour is
        // blended over it with the plan's blend.
        const model::Rgba want = shaded ? model::blend(blend_desc(plan.blend), *shaded, dst) : dst;
        // Four points away from the edges (near the top left, the centre, near the bottom right
        // and near the bottom left), so the triangles' edge rules cannot change what is sampled.
        for (auto [x, y] : {std::pair{1u, 1u}, {kW / 2, kH / 2}, {kW - 2, kH - 2}, {5u, kH - 3}}) {
            const Rgba8 p = unpack(got.pixels[size_t(y) * kW + x]);
            // A tolerance of 2.5 on the 0..255 scale absorbs the rounding between the 8-bit target
            // and the float model.
            EXPECT_NEAR(p.r, want.r * 255, 2.5) << "red at " << x << "," << y;
            EXPECT_NEAR(p.g, want.g * 255, 2.5) << "green at " << x << "," << y;
            EXPECT_NEAR(p.b, want.b * 255, 2.5) << "blue at " << x << "," << y;
        }
    }
    // The height counts the rows actually appended, so the sheet's pixel count matches its size.
    sheet.height = uint32_t(sheet.pixels.size() / kW);
    save_png("display-states.png", sheet);
}

// The plain present (no CRT stage) shows the picture through the Glide gamma of the last batch:
// each channel c of the scene is presented as 255 x (c / 255)^(1 / gamma), as the Voodoo's gamma
// table maps it. Bands of flat colours, presented with each gamma of the table and read back from
// the off-screen back buffer.
TEST_F(Display, ThePlainPresentAppliesTheGlideGamma) {
    // Eight bands of flat colour, each kW/8 = 8 pixels wide, with channel values from 0 to 255 so
    // both ends and the middle of the curve are checked.
    constexpr std::array<std::array<float, 3>, 8> kBands = {{{0, 255, 128},
                                                             {16, 200, 64},
                                                             {32, 128, 240},
                                                             {64, 96, 8},
                                                             {100, 50, 180},
                                                             {160, 24, 220},
                                                             {200, 8, 40},
                                                             {255, 0, 96}}};
    // Gammas both above and below 1; with 0.6 the curve darkens the mid tones instead of lifting
    // them.
    for (const float gamma : {1.0f, 1.7f, 2.2f, 0.6f}) {
        SCOPED_TRACE(::testing::Message() << "gamma " << gamma);
        RenderState s;
        // The colour combine passes the iterated colour straight through, so the scene holds the
        // band colours before gamma.
        s.color_combine = {1, 0, 0, 0, 0};  // the iterated colour
        s.gamma = gamma;
        for (size_t i = 0; i < kBands.size(); ++i) {
            const auto& c = kBands[i];
            // Band i covers x from i×8 to (i+1)×8 over the full height.
            backend_->draw_triangles(call_of(s), quad(float(i * kW / 8), 0, float((i + 1) * kW / 8), float(kH),
                                                      {c[0], c[1], c[2], 255}));
        }
        // Ending the frame presents it, and the present applies the gamma of the last batch drawn.
        backend_->end_frame(1);
        const auto back = backend_->read_back_buffer();
        ASSERT_TRUE(back) << back.error();
        ASSERT_EQ(back->width, kW);
        ASSERT_EQ(back->height, kH);
        // Only the 2.2 pass is saved; comparing against the same float literal the loop iterates
        // is exact.
        if (gamma == 2.2f) save_png("display-present-gamma.png", *back);
        for (size_t i = 0; i < kBands.size(); ++i) {
            // The centre column of band i, 8i + 4, is probed; for band 3 that is x = 28.
            const uint32_t x = uint32_t(i * kW / 8 + kW / 16);
            for (const uint32_t y : {2u, kH / 2, kH - 3}) {
                const Rgba8 p = unpack(back->pixels[size_t(y) * kW + x]);
                const float got[3] = {float(p.r), float(p.g), float(p.b)};
                // Expected value, for example for 128 at gamma 2.2: 255 × (128/255)^(1/2.2) ≈ 255
                // × 0.731 ≈ 186, within 1.
                for (int ch = 0; ch < 3; ++ch)
                    EXPECT_NEAR(got[ch], 255.0 * std::pow(kBands[i][size_t(ch)] / 255.0, 1.0 / gamma), 1.0)
                        << "band " << i << ", channel " << ch << " at " << x << "," << y;
            }
        }
    }
}

// A device lost while a new state object is made (a driver update, a GPU reset): the backend
// says so once in the log and to the application, with the device's removed reason, and draws
// nothing more; no frame end, present or draw asks the device again, and nothing is logged per
// frame.
TEST(DisplayDeviceLost, LostWhileMakingAStateEndsTheDrawingOnce) {
    // `calls` records every device call the backend makes through the injection hook, `errors` the
    // log lines at level 1 or below, and `told` the messages sent to the application.
    std::vector<std::string> calls, errors, told;
    bool failing = false;
    BackendOptions o = bytecode_options();
    o.vsync = false;
    o.log = [&](int level, const std::string& line) {
        if (level <= 1) errors.push_back(line);
    };
    o.device_lost = [&](const std::string& message) { told.push_back(message); };
    // Every device call is reported by name; once `failing` is set, only CreateBlendState returns
    // the device-reset error, and every other call succeeds.
    o.inject_result = [&](std::string_view call) -> int32_t {
        calls.emplace_back(call);
        return failing && call == "CreateBlendState" ? int32_t(DXGI_ERROR_DEVICE_RESET) : 0;
    };
    auto made = create_offscreen_backend(64, 48, o);
    ASSERT_TRUE(made) << made.error();
    auto& b = **made;
    ASSERT_TRUE(b.open_window(64, 48));
    RenderState s;
    s.color_combine = {1, 0, 0, 0, 0};
    glide::DrawCall c;
    c.screen_width = 64;
    c.screen_height = 48;
    c.state = &s;
    const auto v = [](float x, float y) { return glide::GlideVertex{x, y, -2.0f, 1.0f, 255, 0, 0, 255, 0, 0, 1}; };
    const std::vector<glide::GlideVertex> quad = {v(0, 0), v(64, 0), v(64, 48), v(0, 0), v(64, 48), v(0, 48)};
    // A first frame with no failures, so the blend state for this combination already exists
    // before the failure is switched on.
    b.draw_triangles(c, quad);
    b.end_frame(1);
    // Nothing at error level may have been logged by a normal frame.
    EXPECT_TRUE(errors.empty());
    failing = true;
    // A blend combination not used before forces a new CreateBlendState, which is where the
    // injected failure lands.
    s.blend = {4, 5, 4, 5};  // a blend state not made yet
    b.draw_triangles(c, quad);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0],
              "the graphics device was lost (the graphics driver was updated or the GPU was reset); the game has to end");
    ASSERT_EQ(errors.size(), 1u);
    // The log line carries the failing call and its result, 0x887a0007, the
    // DXGI_ERROR_DEVICE_RESET the hook returned, followed by the device's removed reason.
    EXPECT_TRUE(errors[0].starts_with("display: the graphics device was lost (") &&
                errors[0].find("(CreateBlendState returned HRESULT 0x887a0007, removed reason HRESULT ") !=
                    std::string::npos)
        << errors[0];
    // From here on any call name recorded would mean the lost device was asked again.
    calls.clear();
    // Yet another new blend combination, which would need another CreateBlendState if the backend
    // still tried to draw.
    s.blend = {2, 3, 2, 3};
    // Five full frames of clear, draw and frame end must reach no device call and add no log line.
    for (int i = 0; i < 5; ++i) {
        b.clear(c, 0x123456, 255, 0);
        b.draw_triangles(c, quad);
        b.end_frame(1);
    }
    // After the loss, a paused present reports nothing shown, waiting returns at once instead of
    // blocking, and reopening a window fails.
    EXPECT_FALSE(b.present_while_paused());
    EXPECT_TRUE(b.wait_ready(std::chrono::milliseconds(100)));
    EXPECT_FALSE(b.open_window(32, 24));
    EXPECT_EQ(calls, std::vector<std::string>{});
    EXPECT_EQ(told.size(), 1u);
    EXPECT_EQ(errors.size(), 1u);
}

TEST_F(Display, ABatchLongerThanTheVertexRingIsDrawnCompletely) {
    RenderState s;
    std::vector<GlideVertex> v = quad(0, 0, float(kW) / 2, float(kH), {255, 0, 0, 255});
    // Keeps only the left half's first triangle, (0,0), (32,0), (32,48); it covers (20,2), which
    // is probed below.
    v.resize(3);  // the left half's first triangle: red
    // A black vertex at (1,1); triangles made of three of these have no area and draw nothing,
    // they only lengthen the batch.
    const GlideVertex nothing{1, 1, -2.0f, 1, 0, 0, 0, 0, 0, 0, 1};
    while (v.size() < 70002 - 6) v.push_back(nothing);  // degenerate triangles
    const auto right = quad(float(kW) / 2, 0, float(kW), float(kH), {0, 255, 0, 255});
    v.insert(v.end(), right.begin(), right.end());
    // 3 + 69993 padding + 6 = 70002 vertices, a multiple of 3, so the batch splits into 23334
    // triangles with the green quad last.
    ASSERT_EQ(v.size(), 70002u);
    RenderState clear_state;
    // A blue background: pixels the batch misses read back as blue.
    backend_->clear(call_of(clear_state), 0xFF0000FF, 255, 0);
    backend_->draw_triangles(call_of(s), v);
    const Image got = scene();
    ASSERT_EQ(got.pixels.size(), size_t(kW) * kH);
    // Read-back pixels are 0xBBGGRR, so red reads 0x0000FF. This pixel comes from the first
    // triangle of the batch.
    EXPECT_EQ(got.pixels[size_t(2) * kW + 20] & 0xFFFFFF, 0x0000FFu);                 // red, from the first piece
    EXPECT_EQ(got.pixels[size_t(kH / 2) * kW + kW - 2] & 0xFFFFFF, 0x00FF00u);       // green, from the last piece
    // (26,46) lies in the right half near the bottom, inside the green quad's lower-left triangle,
    // which is the last one drawn.
    EXPECT_EQ(got.pixels[size_t(kH - 2) * kW + kW / 2 + 3] & 0xFFFFFF, 0x00FF00u);
    save_png("display-long-batch.png", got);
}

TEST_F(Display, TheClipWindowScissorsTheBatch) {
    RenderState s;
    // The clip window: the probes below find white at (10,10) and black at (30,10) and at (10,20).
    s.clip = {8, 8, 24, 16};
    RenderState clear_state;
    backend_->clear(call_of(clear_state), 0xFF000000, 255, 0);
    // A white quad over the whole screen, so every white pixel left is one the clip window let
    // through.
    backend_->draw_triangles(call_of(s), quad(0, 0, float(kW), float(kH), {255, 255, 255, 255}));
    const Image got = scene();
    ASSERT_EQ(got.pixels.size(), size_t(kW) * kH);
    EXPECT_EQ(got.pixels[size_t(10) * kW + 10] & 0xFFFFFF, 0xFFFFFFu);
    EXPECT_EQ(got.pixels[size_t(10) * kW + 30] & 0xFFFFFF, 0u);
    EXPECT_EQ(got.pixels[size_t(20) * kW + 10] & 0xFFFFFF, 0u);
}

TEST_F(Display, LfbPicturesAreDrawnOverTheTriangles) {
    RenderState clear_state;
    backend_->clear(call_of(clear_state), 0xFF000000, 255, 0);
    // An 8×8 block of 16-bit pixels, 0xF800 each, that the test calls red.
    std::vector<uint16_t> px(size_t(8) * 8, 0xF800);  // red
    std::vector<uint8_t> mask(px.size(), 1);
    // A zero in the mask leaves that pixel as it was; every other pixel of the block is written.
    mask[0] = 0;  // not written: stays as it was
    const glide::LfbPart part{4, 12, 4, 12, 0};
    // The block is drawn at (4,4) over the triangles; (8,8) inside it reads red as 0x0000FF, and
    // (20,20) outside keeps the black clear.
    backend_->draw_picture({4, 4, 8, 8}, px, mask, {&part, 1}, {}, {});
    const Image got = scene();
    ASSERT_EQ(got.pixels.size(), size_t(kW) * kH);
    EXPECT_EQ(got.pixels[size_t(8) * kW + 8] & 0xFFFFFF, 0x0000FFu);
    EXPECT_EQ(got.pixels[size_t(20) * kW + 20] & 0xFFFFFF, 0u);
}

TEST_F(Display, NativePicturesAreDrawnStretchedInsideTheirRectangle) {
    RenderState clear_state;
    backend_->clear(call_of(clear_state), 0xFF0000FF, 255, 0);  // blue
    // A 4x2 picture: red, green, transparent, white over black, white, black, red.
    auto pic = std::make_shared<ui2d::ConvertedPicture>();
    // The hash identifies the converted picture, so the second draw below can reuse the texture
    // kept for it.
    pic->hash = 0x1234'5678'9ABC'DEF0ull;
    pic->width = 4;
    pic->rows = 2;
    // The picture's pixels are 0xAABBGGRR: 0xFF0000FF is red and reads back as 0x0000FF. The third
    // pixel has alpha 0.
    pic->pixels = {0xFF0000FF, 0xFF00FF00, 0x00000000, 0xFFFFFFFF, 0xFF000000, 0xFFFFFFFF, 0xFF000000, 0xFF0000FF};
    glide::PictureItem item;
    item.picture = pic;
    // 16×8 pixels for 4×2 texels, so each texel covers a 4×4 block starting at (8,10).
    item.x = 8, item.y = 10, item.width = 16, item.height = 8;  // 4 x 4 pixels per texel
    // The visible region ends at x = 20, four pixels short of the item's right edge at 24, so the
    // fourth column of texels, 20..23, is not drawn.
    item.x0 = 8, item.y0 = 10, item.x1 = 20, item.y1 = 18;       // its last column clipped away
    backend_->draw_picture({}, {}, {}, {}, {}, {&item, 1});
    // A second draw of the same item must give the same pixels from the kept texture.
    backend_->draw_picture({}, {}, {}, {}, {}, {&item, 1});  // drawn again from its kept texture
    const Image got = scene();
    ASSERT_EQ(got.pixels.size(), size_t(kW) * kH);
    save_png("display-native-picture.png", got);
    const auto at = [&](int x, int y) { return got.pixels[size_t(y) * kW + size_t(x)] & 0xFFFFFF; };
    struct Probe {
        int x, y;
        uint32_t rgb;  // 0xBBGGRR as read back
    };
    // Probes at the centres of the texel blocks, in columns 9, 13 and 17 and rows 11 and 15, read
    // the picture's colours; (17,11) over the transparent texel keeps the blue clear. The points
    // past x = 20 and outside the rectangle also keep it.
    const Probe probes[] = {
        {9, 11, 0x0000FF},  {13, 11, 0x00FF00}, {17, 11, 0xFF0000},  // transparent: blue stays
        {9, 15, 0x000000},  {13, 15, 0xFFFFFF}, {18, 16, 0x000000},
        {21, 11, 0xFF0000}, {22, 16, 0xFF0000},                      // clipped: the background
        {7, 12, 0xFF0000},  {10, 9, 0xFF0000},  {10, 18, 0xFF0000},  // outside: the background
    };
    for (const Probe& p : probes) EXPECT_EQ(at(p.x, p.y), p.rgb) << p.x << "," << p.y;
}

TEST_F(Display, KeptPicturesAreUploadedOncePerFrameNumber) {
    RenderState clear_state;
    backend_->clear(call_of(clear_state), 0xFF000000, 255, 0);
    // Every pixel of the full screen is written, so the centre pixel shows which picture was drawn
    // last.
    const std::vector<uint8_t> mask(size_t(kW) * kH, 1);
    const std::vector<uint16_t> red(mask.size(), 0xF800), green(mask.size(), 0x07E0);
    // A part that covers the whole screen; the same part is used for every draw in this test.
    const glide::LfbPart part{0, uint32_t(kW), 0, uint32_t(kH), 2};
    // Reads the scene back on each call, so every check sees the state after the preceding draw.
    const auto centre = [&] { return scene().pixels[size_t(kH / 2) * kW + kW / 2] & 0xFFFFFF; };
    const glide::LfbRect all{0, 0, kW, kH};
    // The fifth argument's last number is the frame number that the kept-picture checks below
    // change.
    backend_->draw_picture(all, red, mask, {&part, 1}, {1, 3, 7}, {});
    EXPECT_EQ(centre(), 0x0000FFu);
    // The same kept picture again (an in-between frame): its slot already holds it.
    backend_->draw_picture(all, green, mask, {&part, 1}, {1, 3, 7}, {});
    // Same frame number and slot: the backend skips the upload, so the green pixels passed in do
    // not show and the red stays.
    EXPECT_EQ(centre(), 0x0000FFu);
    // The next frame's picture in that slot is uploaded.
    backend_->draw_picture(all, green, mask, {&part, 1}, {1, 3, 8}, {});
    // Frame number 8 differs from the slot's 7, so the green picture is uploaded and drawn.
    EXPECT_EQ(centre(), 0x00FF00u);
    // A picture drawn now and not kept always is.
    backend_->draw_picture(all, red, mask, {&part, 1}, {0, 0, 8}, {});
    // With leading zeros the picture is not kept, and it is uploaded even though frame 8 already
    // filled the slot.
    EXPECT_EQ(centre(), 0x0000FFu);
    // Without pixels no part is drawn (nothing comes from an earlier image).
    backend_->clear(call_of(clear_state), 0xFF000000, 255, 0);
    // Empty pixels draw nothing, so the centre keeps the black clear from the line before instead
    // of a picture uploaded earlier.
    backend_->draw_picture(all, {}, {}, {&part, 1}, {0, 0, 9}, {});
    EXPECT_EQ(centre(), 0u);
}

TEST_F(Display, FrameEndsCountAndDumpFrames) {
    backend_->end_frame(1);
    backend_->end_frame(1);
    // Each end_frame counts one frame; this is a fresh fixture, so the count is 2.
    EXPECT_EQ(backend_->frame_count(), 2u);
    // With vsync off, waiting for the next frame succeeds within 5 ms, and a paused present
    // reports that nothing was shown.
    EXPECT_TRUE(backend_->wait_ready(std::chrono::milliseconds(5)));
    EXPECT_FALSE(backend_->present_while_paused());
}

TEST_F(Display, PerKindTrianglesAreToldEveryThousandFrames) {
    // The statistics are switched on through the environment before any draw, and cleared once the
    // frames are run, so other tests do not report them.
    _putenv_s("QV_KIND_STATS", "1");
    RenderState s;  // depth mode 0: the backend's own depth handling for world batches
    RenderState blended;
    blended.blend = {1, 5, 4, 0};
    // Both quads use a 1/w of 0.1, unlike the 2D quad below; `world` uses a depth of 1000 and
    // `back` a depth of -1, and the expected log counts the second as back triangles.
    const auto world = quad(0, 0, 32, 32, {255, 255, 255, 255}, 0.1f, 1000.0f);
    const auto back = quad(0, 0, 32, 32, {255, 255, 255, 255}, 0.1f, -1.0f);
    // The tag's low byte picks the kind that is counted: 0x01 scenery, 0x02 car, 0x05 shadow, as
    // the expected lines show.
    backend_->draw_triangles(call_of(s, 0x0001), world);                  // scenery, opaque: 2
    backend_->draw_triangles(call_of(s, 0x0102), back);                   // car, opaque, back: 2
    backend_->draw_triangles(call_of(blended, 0x0305), world);            // shadow, blended: 2
    // Default 1/w of 1 and depth of -2, the 2D form, so these two triangles are missing from every
    // count.
    backend_->draw_triangles(call_of(s, 0x0001), quad(0, 0, 8, 8, {1, 1, 1, 1}));  // 2D: not counted
    // Statistics are reported once every thousand frames, so exactly one report appears after this
    // loop.
    for (int i = 0; i < 1000; ++i) backend_->end_frame(1);
    _putenv_s("QV_KIND_STATS", "");
    std::vector<std::string> told;
    for (const std::string& l : log_)
        if (l.starts_with("2   3D triangles of ")) told.push_back(l.substr(2));
    // One line per kind, including kinds with no triangles, in this order.
    const std::vector<std::string> want = {
        "  3D triangles of scenery: opaque 2 (back 0), blended 0 (back 0)",
        "  3D triangles of car: opaque 2 (back 2), blended 0 (back 0)",
        "  3D triangles of wheel: opaque 0 (back 0), blended 0 (back 0)",
        "  3D triangles of shadow: opaque 0 (back 0), blended 2 (back 0)",
        "  3D triangles of smoke: opaque 0 (back 0), blended 0 (back 0)",
        "  3D triangles of marks: opaque 0 (back 0), blended 0 (back 0)",
    };
    EXPECT_EQ(told, want);
}

// Where the program's bytes come from: the bytecode handed in, each entry point's own; an entry
// point without bytecode, or bytes that are no shader, and the backend is not made, with the
// reason. Without bytecode the backend compiles voodoo.hlsl with the platform's D3DCompile, as
// the program does: Windows' compiles it, Wine's refuses shader model 5 and says why.
TEST(DisplayShaders, TheProgramComesFromTheBytecodeOrTheCompiler) {
    BackendOptions missing = bytecode_options();
    // Every entry point except ps_resolve gets real bytecode; the backend must fail with the
    // callback's own message, unchanged.
    missing.voodoo_code = [](std::string_view entry, std::string_view profile) -> std::expected<std::vector<uint8_t>, std::string> {
        if (entry == "ps_resolve") return std::unexpected("no ps_resolve here");
        return bytecode::voodoo(entry, profile);
    };
    auto b = create_offscreen_backend(16, 16, missing);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), "no ps_resolve here");
    BackendOptions garbage = bytecode_options();
    garbage.voodoo_code = [](std::string_view entry, std::string_view profile) -> std::expected<std::vector<uint8_t>, std::string> {
        // Only gs_grow is replaced, by eight bytes that begin with the shader container's tag and
        // carry nothing else; the backend reports the entry point it could not create.
        if (entry == "gs_grow") return std::vector<uint8_t>{'D', 'X', 'B', 'C', 0, 0, 0, 0};
        return bytecode::voodoo(entry, profile);
    };
    b = create_offscreen_backend(16, 16, garbage);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), "cannot create gs_grow");

    // No voodoo_code callback, so the backend compiles the shader source itself; only the CRT
    // stage gets prebuilt code.
    BackendOptions compiled;  // the program's own way
    compiled.crt_code = bytecode::builtin;
    b = create_offscreen_backend(16, 16, compiled);
    // Either outcome passes: where the compile succeeds the window must open, and where it fails
    // the error must be a compile failure, printed for the record.
    if (b) {
        EXPECT_TRUE((*b)->open_window(16, 16));
    } else {
        EXPECT_TRUE(b.error().starts_with("shader compile failed: ")) << b.error();
        std::printf("this machine's D3DCompile refuses voodoo.hlsl (Wine): %s\n", b.error().c_str());
    }
}

// QV_D3D_DEBUG asks for the debug layer (where the SDK layers are missing, the device is made
// without them after a WARN line); "0" leaves it off.
TEST(DisplayDebugLayer, AskedForUnlessZero) {
    struct Row {
        const char* value;
        bool asked;
    };
    // "1" must produce one of the two layer lines at level 2, and "0" neither of them.
    for (const Row row : {Row{"1", true}, Row{"0", false}}) {
        _putenv_s("QV_D3D_DEBUG", row.value);
        std::vector<std::string> lines;
        BackendOptions o = bytecode_options();
        o.log = [&](int level, const std::string& line) { lines.push_back(std::to_string(level) + " " + line); };
        auto b = create_offscreen_backend(16, 16, o);
        // The variable is cleared right after creation, before any assertion can return, so the
        // next row and the other tests start without it.
        _putenv_s("QV_D3D_DEBUG", "");
        ASSERT_TRUE(b) << b.error();
        ASSERT_TRUE((*b)->open_window(16, 16));
        (*b)->end_frame(1);  // drains the layer's messages, if any
        // True when any logged line starts with the given text, including its "<level> " prefix.
        const auto told = [&](std::string_view text) {
            return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(text); });
        };
        const bool layer_line =
            told("2 display: Direct3D debug layer on") || told("2 display: Direct3D debug layer not available");
        EXPECT_EQ(layer_line, row.asked) << row.value;
        // A level-1 "not available (" line with a reason must come with the level-2 line saying
        // the device was made without the layer.
        if (told("1 display: Direct3D debug layer not available (")) {
            EXPECT_TRUE(told("2 display: Direct3D debug layer not available"));  // the device made without it
        }
        for (const std::string& l : lines) std::printf("  %s\n", l.c_str());
    }
}

// A native renderer that fills the scene target with one colour through the device it was made
// from: the plumbing of the native slots through the real backend.
struct ClearingRenderer : NativeRenderer {
    // The device context passed in by the backend's factory; the scene target is cleared through
    // it.
    ID3D11DeviceContext* context;
    float colour[4] = {0.0f, 1.0f, 0.0f, 1.0f};
    // Counts draw_view calls.
    int views = 0;
    explicit ClearingRenderer(void* c) : context(static_cast<ID3D11DeviceContext*>(c)) {}
    std::expected<UploadCounts, std::string> upload_scene(const native::NativeScene&) override { return UploadCounts{}; }
    std::expected<void, std::string> set_frame(const native::FrameData&) override { return {}; }
    std::expected<DrawStats, std::string> draw_view(const native::FrameData&, uint32_t, const NativeTargets& t,
                                                    uint8_t) override {
        // Clears the scene view it is handed to the green `colour`, which stands in for drawing a
        // real view; the scene and frame records are never read.
        context->ClearRenderTargetView(static_cast<ID3D11RenderTargetView*>(t.scene_view), colour);
        ++views;
        // The first count is the triangles; the test below expects 2.
        return DrawStats{2, 1, 1, 1};
    }
    void unbind() override {}
    std::vector<native::BackingResult> take_backing_results(bool) override { return {}; }
    bool begin_timing() override { return false; }
    void end_timing() override {}
    std::vector<double> collect_timing_ms() override { return {}; }
};

struct OneViewScene : NativeTestScene {
    alignas(8) unsigned char nothing[8] = {};  // the records are only passed through
    // Both references point into the zeroed 8-byte buffer; ClearingRenderer ignores its arguments,
    // so nothing reads through them.
    const native::NativeScene& scene() const override { return *reinterpret_cast<const native::NativeScene*>(nothing); }
    const native::FrameData& animate(double) override { return *reinterpret_cast<const native::FrameData*>(nothing); }
    uint32_t view_count() const override { return 1; }
    void report_timing(const TestTiming&, Size, std::string_view) override {}
};

TEST(DisplayNative, TheRendererDrawsIntoTheSceneTarget) {
    BackendOptions o = bytecode_options();
    ClearingRenderer* made = nullptr;
    // The factory gets two handles and keeps the second as the context; `made` shows whether, and
    // when, the backend called it.
    o.native_renderer = [&](void*, void* context) -> std::expected<std::unique_ptr<NativeRenderer>, std::string> {
        auto r = std::make_unique<ClearingRenderer>(context);
        made = r.get();
        return r;
    };
    auto b = create_offscreen_backend(32, 24, o);
    ASSERT_TRUE(b) << b.error();
    ASSERT_TRUE((*b)->open_window(32, 24));
    // No scene has been prepared yet, so there are no backing results.
    EXPECT_TRUE((*b)->native_backing_counts(false).empty());  // before any scene
    OneViewScene records;
    // The renderer must exist once the scene is prepared.
    ASSERT_TRUE((*b)->native_prepare(records.scene()));
    ASSERT_NE(made, nullptr);
    ASSERT_TRUE((*b)->native_frame(records.animate(0)));
    // Draws view 0; the stats returned are the renderer's, so 2 triangles.
    auto d = (*b)->native_draw(records.animate(0), 0);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->triangles, 2u);
    auto got = (*b)->read_scene();
    ASSERT_TRUE(got);
    // The centre (16,12) of the 32×24 scene is the renderer's green.
    EXPECT_EQ(got->pixels[size_t(12) * 32 + 16] & 0xFFFFFF, 0x00FF00u);
    // Without a factory the native operations fail and nothing is drawn.
    auto plain = create_offscreen_backend(8, 8, bytecode_options());
    ASSERT_TRUE(plain);
    EXPECT_FALSE((*plain)->native_prepare(records.scene()));
}

TEST(DisplayNative, TheTestSceneReplacesTheGames3DWorld) {
    BackendOptions o = bytecode_options();
    o.native_renderer = [](void*, void* context) -> std::expected<std::unique_ptr<NativeRenderer>, std::string> {
        return std::make_unique<ClearingRenderer>(context);
    };
    // Replace mode, with the one-view test scene that the ClearingRenderer draws in green.
    o.native_test = [] {
        return std::optional<NativeTestSetup>(NativeTestSetup{NativeTestMode::Replace, std::nullopt,
                                                              std::make_unique<OneViewScene>()});
    };
    auto b = create_offscreen_backend(32, 24, o);
    ASSERT_TRUE(b) << b.error();
    ASSERT_TRUE((*b)->open_window(32, 24));
    RenderState s;
    glide::DrawCall c;
    // The first batch below has the world's form (1/w 0.1, depth 1000) and is dropped; the second
    // has the 2D form and covers the left half in blue.
    c.state = &s;
    // The game's world in red (dropped), then a 2D batch in blue over the left half.
    (*b)->draw_triangles(c, quad(0, 0, 32, 24, {255, 0, 0, 255}, 0.1f, 1000.0f));
    (*b)->draw_triangles(c, quad(0, 0, 16, 24, {0, 0, 255, 255}));
    auto got = (*b)->read_scene();
    ASSERT_TRUE(got);
    // (24,12) lies right of the 2D batch and shows the test scene instead of the dropped red
    // world.
    EXPECT_EQ(got->pixels[size_t(12) * 32 + 24] & 0xFFFFFF, 0x00FF00u);  // the test scene
    // (4,12) is under the 2D batch; blue reads back as 0xFF0000.
    EXPECT_EQ(got->pixels[size_t(12) * 32 + 4] & 0xFFFFFF, 0xFF0000u);   // the game's 2D over it
    (*b)->end_frame(1);
}

TEST(DisplayLinks, TheRuntimeIsToldTheDepthSwitchAndTheExtension) {
    BackendOptions o = bytecode_options();
    std::vector<bool> depth;
    std::vector<float> extension;
    // The depth buffer is off in the options, so the first value sent to the runtime must be
    // false.
    o.depth_buffer = false;
    o.set_depth_buffer = [&](bool on) { depth.push_back(on); };
    o.set_widescreen_extension = [&](float e) { extension.push_back(e); };
    auto b = create_offscreen_backend(160, 90, o);
    ASSERT_TRUE(b) << b.error();
    // A 64×48 game window in a 160×90 backend, which is 16:9.
    ASSERT_TRUE((*b)->open_window(64, 48));
    ASSERT_FALSE(depth.empty());
    EXPECT_FALSE(depth.front());
    ASSERT_FALSE(extension.empty());
    // The 16:9 picture at a height of 48 is 160 × 48 / 90 ≈ 85.33 wide, so each side adds (85.33 −
    // 64) / 2 ≈ 10.67.
    EXPECT_NEAR(extension.back(), (160.0f * 48 / 90 - 64) / 2, 1e-3f);  // Auto in a 16:9 picture
}

TEST(DisplayDumps, FrameDumpsArePngFiles) {
    BackendOptions o = bytecode_options();
    const testing::TempDir dir;
    o.dump_folder = dir.path().string();
    // Every second frame end is dumped, counting from frame 0; three frame ends write frames 0 and
    // 2 only.
    o.dump_interval = 2;
    auto b = create_offscreen_backend(32, 24, std::move(o));
    ASSERT_TRUE(b) << b.error();
    ASSERT_TRUE((*b)->open_window(32, 24));
    for (int i = 0; i < 3; ++i) (*b)->end_frame(1);
    const auto exists = [&](const char* n) { return std::filesystem::exists(dir / n); };
    EXPECT_TRUE(exists("frame000000.png"));
    EXPECT_FALSE(exists("frame000001.png"));
    EXPECT_TRUE(exists("frame000002.png"));
    std::ifstream f(dir / "frame000002.png", std::ios::binary);
    char sig[8] = {};
    f.read(sig, 8);
    // A PNG file's signature has "PNG" in bytes 1..3.
    EXPECT_EQ(std::string(sig + 1, 3), "PNG");
}

TEST(DisplayRenderScale, HalfScaleResolvesIntoTheViewTarget) {
    BackendOptions o = bytecode_options();
    // A render scale of 50 draws the scene at half size in each direction.
    o.render_scale = 50;
    auto b = create_offscreen_backend(64, 48, o);
    ASSERT_TRUE(b) << b.error();
    ASSERT_TRUE((*b)->open_window(64, 48));
    auto scene = (*b)->read_scene();
    ASSERT_TRUE(scene);
    // The scene target is 32×24 for a 64×48 window.
    EXPECT_EQ(scene->width, 32u);
    EXPECT_EQ(scene->height, 24u);
    RenderState s;
    glide::DrawCall c;
    c.state = &s;
    // A green quad in the 3D form over the whole screen; after the frame end it is resolved into
    // the full-size view.
    auto v = quad(0, 0, 64, 48, {0, 255, 0, 255}, 0.01f, 100.0f);  // the 3D layer
    (*b)->draw_triangles(c, v);
    (*b)->end_frame(1);
    auto picture = (*b)->read_picture();
    ASSERT_TRUE(picture) << picture.error();
    EXPECT_EQ(picture->width, 64u);
    // The centre of the 64×48 picture is green, so the half-size scene reached the full-size
    // picture.
    EXPECT_EQ(picture->pixels[size_t(24) * 64 + 32] & 0xFFFFFF, 0x00FF00u);
}

}  // namespace
}  // namespace qv::d3d
