#include "chain.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "builtin.hpp"
#include "crtpack.hpp"
#include "gpu_fake_test.hpp"
#include "image.hpp"

namespace qv::chain {
namespace {

using testing::FakeGpu;
namespace cp = qv::crtpack;

pack::CrtParam param(std::string name, std::int32_t buffer, std::uint32_t offset, std::uint32_t size, float def = 0) {
    return {std::move(name), "", buffer, offset, size, 0, 0, def, 0};
}

// A pass that declares the semantic uniforms at fixed offsets of its uniform block.
pack::PresetPass probe(std::string name, pack::Options options = {}, pack::Bindings bindings = {{"Source", 0}}) {
    pack::PresetPass p;
    p.name = std::move(name);
    p.options = std::move(options);
    p.bindings = std::move(bindings);
    p.params = {param("MVP", 0, 0, 64),           param("SourceSize", 0, 64, 16),
                param("OutputSize", 0, 80, 16),   param("FinalViewportSize", 0, 96, 16),
                param("OriginalSize", 0, 112, 16), param("PassOutputSize0", 0, 128, 16),
                param("PassOutputSize1", 0, 144, 16), param("PassOutputSize2", 0, 160, 16),
                param("OriginalAspect", 0, 176, 4), param("FrameCount", 0, 180, 4),
                param("FrameTimeDelta", 0, 184, 4), param("FrameDirection", 0, 188, 4),
                param("OriginalFPS", 0, 192, 4)};
    return p;
}

std::array<float, 4> vec4(std::span<const std::uint8_t> image, std::size_t at) {
    std::array<float, 4> v{};
    std::memcpy(v.data(), image.data() + at, 16);
    return v;
}
float f32_at(std::span<const std::uint8_t> image, std::size_t at) {
    float v;
    std::memcpy(&v, image.data() + at, 4);
    return v;
}
std::uint32_t u32_at(std::span<const std::uint8_t> image, std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, image.data() + at, 4);
    return v;
}
std::array<float, 4> size4(float w, float h) { return {w, h, 1.0f / w, 1.0f / h}; }

pack::PresetPass preprocess(bool vertical) { return builtin_pass_record("preprocess", vertical, {1}, {2}); }

pack::CrtPreset test_preset(std::uint32_t entry) {
    auto pack = pack::open_bytes(cp::write(cp::test_pack()).bytes);
    auto preset = pack::load_preset(**pack, entry, true);
    return *preset;
}

RunInput input(std::uint32_t pw, std::uint32_t ph, OutputRect rect, double time = 0) {
    RunInput in;
    in.picture = 100;
    in.picture_width = pw;
    in.picture_height = ph;
    in.back_buffer = 200;
    in.back_width = 1920;
    in.back_height = 1080;
    in.rect = rect;
    in.time = time;
    return in;
}

TEST(ChainSetup, Options) {
    struct Case {
        const char* what;
        pack::Options options;
        std::string format;
        void (*check)(const ChainPass&);
    } cases[] = {
        {"defaults", {}, "", [](const ChainPass& p) {
             EXPECT_EQ(p.format, kB8G8R8A8Unorm);
             EXPECT_EQ(p.scale_x, 1.0f);
             EXPECT_EQ(p.wrap, kBorder);
             EXPECT_EQ(p.modulus, 0u);
             EXPECT_FALSE(p.linear || p.mipmap_input || p.viewport_x || p.absolute_x);
         }},
        {"scale wins over scale_x", {{"scale_x", "3"}, {"scale", " 2 "}}, "", [](const ChainPass& p) {
             EXPECT_EQ(p.scale_x, 2.0f);
             EXPECT_EQ(p.scale_y, 2.0f);
         }},
        {"scale_x not a number", {{"scale_x", "wide"}, {"scale_y", "+0.5"}}, "", [](const ChainPass& p) {
             EXPECT_EQ(p.scale_x, 1.0f);
             EXPECT_EQ(p.scale_y, 0.5f);
         }},
        {"first occurrence decides", {{"alias", "A"}, {"alias", "B"}}, "", [](const ChainPass& p) { EXPECT_EQ(p.alias, "A"); }},
        {"absolute x, viewport both", {{"scale_type_x", "absolute"}, {"scale_type", "viewport"}}, "", [](const ChainPass& p) {
             EXPECT_TRUE(p.absolute_x && p.viewport_x && p.viewport_y);
             EXPECT_FALSE(p.absolute_y);
         }},
        {"wrap modes", {{"wrap_mode", "mirrored_repeat"}}, "", [](const ChainPass& p) { EXPECT_EQ(p.wrap, kMirror); }},
        {"unknown wrap", {{"wrap_mode", "REPEAT"}}, "", [](const ChainPass& p) { EXPECT_EQ(p.wrap, kBorder); }},
        {"negative modulus", {{"frame_count_mod", "-5"}}, "", [](const ChainPass& p) { EXPECT_EQ(p.modulus, 0u); }},
        {"framecount_mod fallback", {{"frame_count_mod", "x"}, {"framecount_mod", "4"}}, "",
         [](const ChainPass& p) { EXPECT_EQ(p.modulus, 4u); }},
        {"huge modulus", {{"frame_count_mod", "1e20"}}, "", [](const ChainPass& p) { EXPECT_EQ(p.modulus, 0xFFFFFFFFu); }},
        {"NaN modulus", {{"frame_count_mod", "nan"}}, "", [](const ChainPass& p) { EXPECT_EQ(p.modulus, 0u); }},
        {"srgb", {{"srgb_framebuffer", "true"}}, "", [](const ChainPass& p) { EXPECT_EQ(p.format, kB8G8R8A8UnormSrgb); }},
        {"float over srgb", {{"srgb_framebuffer", "1"}, {"float_framebuffer", "1"}}, "",
         [](const ChainPass& p) { EXPECT_EQ(p.format, kR16G16B16A16Float); }},
        {"declared format wins", {{"float_framebuffer", "true"}}, "R8G8B8A8_SRGB",
         [](const ChainPass& p) { EXPECT_EQ(p.format, 91u); }},
        {"unknown declared format", {{"float_framebuffer", "true"}}, "R5G6B5", [](const ChainPass& p) { EXPECT_EQ(p.format, 10u); }},
        {"filter yes is nearest", {{"filter_linear", "yes"}, {"mipmap_input", "true"}}, "", [](const ChainPass& p) {
             EXPECT_FALSE(p.linear);
             EXPECT_TRUE(p.mipmap_input);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pack::PresetPass src = probe("p", c.options);
        src.format = c.format;
        c.check(setup_pass(src));
    }
    EXPECT_EQ(declared_format("R8G8B8A8_UNORM"), 87u);
    EXPECT_EQ(declared_format("A2B10G10R10_UNORM_PACK32"), 24u);
}

// Every format a pass can declare, at the bytes a pixel of it takes on the GPU (its channels'
// widths summed); the pass options' formats and the back buffer's too.
TEST(ChainSetup, BytesPerPixelOfEveryFormat) {
    const std::pair<const char*, std::uint32_t> declared[] = {
        {"R8_UNORM", 1}, {"R8_UINT", 1}, {"R8_SINT", 1},
        {"R8G8_UNORM", 2}, {"R8G8_UINT", 2}, {"R8G8_SINT", 2},
        {"R16_UINT", 2}, {"R16_SINT", 2}, {"R16_SFLOAT", 2},
        {"R8G8B8A8_UNORM", 4}, {"R8G8B8A8_UINT", 4}, {"R8G8B8A8_SINT", 4}, {"R8G8B8A8_SRGB", 4},
        {"A2B10G10R10_UNORM_PACK32", 4}, {"A2B10G10R10_UINT_PACK32", 4},
        {"R16G16_UINT", 4}, {"R16G16_SINT", 4}, {"R16G16_SFLOAT", 4},
        {"R32_UINT", 4}, {"R32_SINT", 4}, {"R32_SFLOAT", 4},
        {"R16G16B16A16_UINT", 8}, {"R16G16B16A16_SINT", 8}, {"R16G16B16A16_SFLOAT", 8},
        {"R32G32_UINT", 8}, {"R32G32_SINT", 8}, {"R32G32_SFLOAT", 8},
        {"R32G32B32A32_UINT", 16}, {"R32G32B32A32_SINT", 16}, {"R32G32B32A32_SFLOAT", 16},
    };
    for (const auto& [name, bytes] : declared) {
        auto format = declared_format(name);
        ASSERT_TRUE(format) << name;
        EXPECT_EQ(surface_bytes_per_pixel(*format), bytes) << name;
        EXPECT_EQ(surface_bytes(3, 5, *format, false), 15u * bytes) << name;
    }
    for (std::uint32_t f : {kB8G8R8A8Unorm, kB8G8R8A8UnormSrgb, kR8G8B8A8Unorm}) EXPECT_EQ(surface_bytes_per_pixel(f), 4u);
    EXPECT_EQ(surface_bytes_per_pixel(kR16G16B16A16Float), 8u);
    EXPECT_EQ(surface_bytes_per_pixel(9999), 16u);  // unknown: the widest
}

// A texture too large for its bytes to fit in 64 bits counts as the largest figure, which no
// budget takes; never as a wrapped one.
TEST(ChainBudget, SurfaceBytesSaturate) {
    constexpr std::uint64_t kMost = ~std::uint64_t{0};
    EXPECT_EQ(surface_bytes(1u << 31, (1u << 31) - 1, kB8G8R8A8Unorm, false), kMost - (1ull << 33) + 1);  // 2^64 - 2^33
    EXPECT_EQ(surface_bytes(1u << 31, 1u << 31, kB8G8R8A8Unorm, false), kMost);  // 2^64
    EXPECT_EQ(surface_bytes(1u << 31, 1u << 31, 61, false), 1ull << 62);
    EXPECT_EQ(surface_bytes(1u << 31, 1u << 31, 61, true), kMost / 3);  // (4^32 - 1) / 3 texels of 1 byte
    EXPECT_EQ(surface_bytes(0xFFFFFFFFu, 0xFFFFFFFFu, 2, true), kMost);
    EXPECT_EQ(surface_bytes(65536, 65536, kB8G8R8A8Unorm, true), 5726623061ull * 4);  // (4^17 - 1) / 3 texels
    EXPECT_EQ(add_bytes(kMost - 1, 1), kMost);
    EXPECT_EQ(add_bytes(kMost, kMost), kMost);
    // A picture of 2^31 x 2^31: its "Original" alone is past any limit.
    const TargetKey huge{1u << 31, 1u << 31, 1280, 960, kB8G8R8A8Unorm};
    EXPECT_EQ(plan_preset(test_preset(0), false, preprocess(false), huge).bytes, kMost);
    EXPECT_FALSE(check_preset(test_preset(0), false, preprocess(false), huge));
}

TEST(ChainSetup, ImagesAndWriteRule) {
    pack::PresetPass src;
    src.params = {param("A", -1, 8, 4, 1.5f), param("V", 0, 16, 16, 2.0f), param("A", 0, 0, 4, 9.0f),
                  param("M", 0, 32, 2, 3.0f)};
    ChainPass p = setup_pass(src);
    EXPECT_EQ(p.push.size(), 12u);
    EXPECT_EQ(p.uniform.size(), 34u);
    // Defaults in list order, each written to every parameter of its name: the second A wins.
    EXPECT_EQ(f32_at(p.push, 8), 9.0f);
    EXPECT_EQ(f32_at(p.uniform, 0), 9.0f);
    EXPECT_EQ(f32_at(p.uniform, 16), 2.0f);  // a vector parameter gets its default in its first 4 bytes
    EXPECT_EQ(f32_at(p.uniform, 20), 0.0f);
    // A 2-byte parameter takes 2 bytes of a value.
    float three = 3.0f;
    std::uint8_t b[4];
    std::memcpy(b, &three, 4);
    EXPECT_EQ(p.uniform[32], b[0]);
    EXPECT_EQ(p.uniform[33], b[1]);
    // A parameter whose bytes do not fit its image is skipped silently.
    p.params.push_back(param("Far", -1, 10, 4));
    write_f32(p, "Far", 5.0f);
    EXPECT_EQ(p.push.size(), 12u);
}

TEST(ChainSetup, HistoryDepthAndFeedback) {
    auto with = [](pack::Bindings b) {
        std::vector<ChainPass> passes(1);
        for (auto& [n, s] : b) passes[0].bindings.emplace_back(n, s);
        return passes;
    };
    struct Case {
        pack::Bindings bindings;
        std::uint32_t depth;
        bool feedback;
    } cases[] = {
        {{{"OriginalHistory3", 0}, {"OriginalHistory1", 1}}, 3, false},
        {{{"OriginalHistory+7", 0}}, 7, false},
        {{{"OriginalHistory100", 0}, {"OriginalHistory0", 1}, {"OriginalHistory", 2}}, 0, false},
        {{{"OriginalHistory99", 0}}, 99, false},
        {{{"PassFeedback0", 0}}, 0, true},
        {{{"HalfFeedback", 0}}, 0, true},
        {{{"Feedbackish", 0}}, 0, false},
    };
    for (const auto& c : cases) {
        auto passes = with(c.bindings);
        EXPECT_EQ(history_depth(passes), c.depth) << c.bindings[0].first;
        EXPECT_EQ(uses_feedback(passes), c.feedback) << c.bindings[0].first;
    }
}

TEST(ChainBuild, TwoPassBuildAndParameters) {
    FakeGpu gpu;
    auto chain = build(gpu, test_preset(1), false, preprocess(false));
    ASSERT_TRUE(chain) << chain.error();
    EXPECT_EQ(gpu.log, (std::vector<std::string>{"lookup Mask T1 4x2", "pass glow P2", "pass mask P3",
                                                 "pass preprocess P4"}));
    EXPECT_EQ(chain->passes.size(), 2u);
    EXPECT_TRUE(chain->uses_feedback);
    EXPECT_EQ(chain->history_depth, 2u);
    EXPECT_EQ(chain->lookup_bytes, 32u);
    EXPECT_EQ(chain->texture_bytes, 32u);
    EXPECT_EQ(chain->adjustable, 2u);
    // The lookup's "linear" is "false": nearest; no wrap given: border.
    ASSERT_EQ(chain->passes[1].samplers.size(), 4u);
    EXPECT_FALSE(chain->passes[1].samplers[1].linear);
    EXPECT_EQ(chain->passes[1].samplers[1].wrap, kBorder);
    EXPECT_EQ(chain->passes[1].samplers[1].slot, 2u);

    // Push images: pass 0 Glow at 12; pass 1 FrameCount 4, MaskStrength 8, Glow 12 (the preset's
    // 0.25 over pass 1's own default of 1).
    auto& p0 = chain->passes[0];
    auto& p1 = chain->passes[1];
    ASSERT_EQ(p0.push.size(), 16u);
    EXPECT_EQ(f32_at(p0.push, 12), 0.25f);
    EXPECT_EQ(f32_at(p1.push, 8), 0.5f);
    EXPECT_EQ(f32_at(p1.push, 12), 0.25f);
    EXPECT_EQ(p1.uniform.size(), 128u);
    set_parameter(*chain, "Glow", 1.5f);
    set_parameter(*chain, "Unknown", 7.0f);
    EXPECT_EQ(f32_at(p0.push, 12), 1.5f);
    EXPECT_EQ(f32_at(p1.push, 12), 1.5f);
    set_parameter(*chain, "OutputSize", 7.0f);  // size 16: not written
    EXPECT_EQ(f32_at(p1.uniform, 64), 0.0f);
    reset_parameters(*chain);
    EXPECT_EQ(f32_at(p0.push, 12), 0.25f);
    release(*chain, gpu);
    EXPECT_EQ(gpu.live_textures, 0u);
    EXPECT_EQ(gpu.live_passes, 0u);
}

TEST(ChainBuild, Failures) {
    FakeGpu gpu;
    auto empty = test_preset(1);
    empty.passes.clear();
    EXPECT_EQ(build(gpu, empty, false, preprocess(false)).error(), "two-pass: no passes");
    EXPECT_TRUE(gpu.log.empty());  // before any texture is decoded
    EXPECT_EQ(build(gpu, test_preset(4), false, preprocess(false)).error(),
              "texture Broken: decode: the image format is unknown");
    gpu.fail_pass = "mask";
    EXPECT_EQ(build(gpu, test_preset(1), false, preprocess(false)).error(), "mask: pixel shader: refused");
    EXPECT_EQ(gpu.live_textures, 0u);  // the lookup and the first pass were released
    EXPECT_EQ(gpu.live_passes, 0u);
}

// The bytes the fake GPU "decodes": a PNG signature and an IHDR size.
std::vector<std::uint8_t> png_header(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> b(24, 0);
    std::memcpy(b.data(), "\x89PNG", 4);
    for (int i = 0; i < 4; ++i) {
        b[16 + i] = static_cast<std::uint8_t>(w >> (24 - 8 * i));
        b[20 + i] = static_cast<std::uint8_t>(h >> (24 - 8 * i));
    }
    return b;
}

// All lookup images of a preset together take at most kLookupBytes of RGBA: each image is
// offered what is left, and one beyond it fails the build with every texture given back.
TEST(ChainBuild, LookupImagesShareOneBudget) {
    struct Case {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
        std::string error;  // empty: builds
        std::vector<std::uint64_t> limits;
    };
    const std::uint64_t all = kLookupBytes;
    const std::vector<Case> cases{
        {{{4096, 4096}, {4096, 4096}}, "", {all, all / 2}},
        {{{4096, 4096}, {4096, 4096}, {1, 1}},
         "texture L2: image 1x1 takes 0.0 MB, more than the 0.0 MB left of the 128 MB all lookup images of a preset "
         "may take",
         {all, all / 2, 0}},
        {{{16384, 16384}},
         "texture L0: image 16384x16384 takes 1024.0 MB, more than the 128.0 MB left of the 128 MB all lookup images "
         "of a preset may take",
         {all}},
        {{{3840, 2160}, {3840, 2160}, {3840, 2160}, {3840, 2160}}, "", {}},
    };
    for (const auto& c : cases) {
        FakeGpu gpu;
        auto preset = test_preset(1);
        preset.textures.clear();
        for (const auto& [w, h] : c.sizes)
            preset.textures.push_back({fmt::format("L{}", preset.textures.size()), png_header(w, h), {}});
        auto chain = build(gpu, preset, false, preprocess(false));
        if (c.error.empty()) {
            ASSERT_TRUE(chain) << chain.error();
            release(*chain, gpu);
        } else {
            ASSERT_FALSE(chain);
            EXPECT_EQ(chain.error(), c.error);
        }
        if (!c.limits.empty()) {
            EXPECT_EQ(gpu.lookup_limits, c.limits) << c.sizes.size();
        }
        EXPECT_EQ(gpu.live_textures, 0u);
    }
    EXPECT_TRUE(check_image_size(16384, 16384));
    EXPECT_TRUE(check_image_size(16, 16, 1024));
    EXPECT_FALSE(check_image_size(16, 17, 1024));
    EXPECT_FALSE(check_image_size(0, 1, 1024));
}

// A lookup image with "mipmap" takes its whole mip chain on the GPU: the lookup and texture
// bytes count it, while the 128 MB the images may take counts their decoded RGBA.
TEST(ChainBuild, LookupBytesCountMipChains) {
    FakeGpu gpu;
    auto preset = test_preset(1);
    preset.textures = {{"Mask", png_header(256, 256), {{"mipmap", "true"}}}, {"Flat", png_header(256, 256), {}}};
    auto chain = build(gpu, preset, false, preprocess(false));
    ASSERT_TRUE(chain) << chain.error();
    // 256x256 + 128x128 + ... + 1x1 = 87381 texels, then 65536, of 4 bytes.
    EXPECT_EQ(chain->lookup_bytes, (87381u + 65536u) * 4);
    EXPECT_EQ(chain->texture_bytes, chain->lookup_bytes);
    EXPECT_EQ(gpu.lookup_limits, (std::vector<std::uint64_t>{kLookupBytes, kLookupBytes - 65536 * 4}));
    release(*chain, gpu);
}

TEST(ChainRun, TwoPassFrames) {
    FakeGpu gpu;
    auto chain = build(gpu, test_preset(1), false, preprocess(false));
    ASSERT_TRUE(chain);
    gpu.log.clear();
    ASSERT_TRUE(run(*chain, gpu, input(640, 480, {320, 60, 1280, 960}, 10.0)));
    EXPECT_EQ(gpu.log, (std::vector<std::string>{
                           "target T5 640x480 f87",
                           "target T6 320x240 f10 mips",
                           "copy-texture T7 320x240 f10",
                           "copy-texture T8 1280x960 f87",
                           "copy-texture T9 640x480 f87",
                           "copy-texture T10 640x480 f87",
                           "draw pre -> T5 at 0,0 640x480 first 2:T100",
                           "draw 0 -> T6 at 0,0 320x240 0:T5",
                           "mips T6",
                           "draw 1 -> T200 at 320,60 1280x960 1:T6 2:T1 3:T8 4:T10",
                           "copy T7 <- T6",
                           "copy T8 at 0,0 <- T200 (320,60)-(1600,1020)",
                           "copy T10 <- T5",
                       }));
    // Original 640x480x4; pass 0 320x240x8 with its mip chain (102388 texels) and its one-level
    // feedback copy; the last feedback 1280x960x4; two history pictures; the 4x2 mask.
    EXPECT_EQ(chain->texture_bytes, 1228800u + 102388u * 8 + 614400u + 4915200u + 2457600u + 32u);

    // Frame 2, one second later, with the rectangle moved: same targets, history turned.
    gpu.log.clear();
    ASSERT_TRUE(run(*chain, gpu, input(640, 480, {-100, -50, 1280, 960}, 11.0)));
    EXPECT_EQ(gpu.log, (std::vector<std::string>{
                           "draw pre -> T5 at 0,0 640x480 first 2:T100",
                           "draw 0 -> T6 at 0,0 320x240 0:T5",
                           "mips T6",
                           "draw 1 -> T200 at -100,-50 1280x960 1:T6 2:T1 3:T8 4:T9",
                           "copy T7 <- T6",
                           "copy T8 at 100,50 <- T200 (0,0)-(1180,910)",
                           "copy T9 <- T5",
                       }));
    // The last draw's images: FrameCount 60 modulo 32, the sizes, the default MVP, the time delta.
    const auto& push = gpu.pushes.back();
    const auto& uni = gpu.uniforms.back();
    EXPECT_EQ(u32_at(push, 4), 28u);
    EXPECT_EQ(vec4(uni, 64), size4(1280, 960));  // OutputSize
    EXPECT_EQ(vec4(uni, 80), size4(320, 240));   // SourceSize
    EXPECT_EQ(vec4(uni, 96), size4(320, 240));   // HalfSize
    EXPECT_EQ(vec4(uni, 112), size4(4, 2));      // MaskSize
    EXPECT_EQ(vec4(uni, 0), (std::array<float, 4>{2, 0, 0, 0}));
    EXPECT_EQ(vec4(uni, 48), (std::array<float, 4>{-1, -1, 0, 1}));

    // A new size re-makes every target.
    gpu.log.clear();
    ASSERT_TRUE(run(*chain, gpu, input(320, 240, {0, 0, 640, 480}, 11.5)));
    EXPECT_EQ(gpu.log[0], "release T5");
    EXPECT_EQ(gpu.log[6], "target T11 320x240 f87");
    release(*chain, gpu);
    EXPECT_EQ(gpu.live_textures, 0u);
}

TEST(ChainRun, PreprocessFlipAndGamma) {
    FakeGpu gpu;
    auto chain = build(gpu, test_preset(0), false, preprocess(false));
    ASSERT_TRUE(chain);
    chain->flip_horizontal = true;
    auto in = input(64, 48, {0, 0, 64, 48});
    in.gamma = 0.5f;
    ASSERT_TRUE(run(*chain, gpu, in));
    ASSERT_EQ(gpu.draws.size(), 2u);
    const auto& pre = gpu.uniforms[0];
    EXPECT_EQ(vec4(pre, 0), (std::array<float, 4>{-1, 0, 0, 0}));
    EXPECT_EQ(vec4(pre, 16), (std::array<float, 4>{0, 1, 0, 0}));
    EXPECT_EQ(vec4(pre, 48), (std::array<float, 4>{0.0001f, 0.0001f, 0, 1}));
    EXPECT_EQ(f32_at(pre, 64), 0.0f);  // SGVertical
    EXPECT_EQ(f32_at(pre, 68), 0.5f);  // Gamma
    // One pass: it is the last and draws into the back buffer; ScanlineDark 0.5, FrameCount 0.
    EXPECT_EQ(gpu.log.back(), "draw 0 -> T200 at 0,0 64x48 0:T3");
    EXPECT_EQ(f32_at(gpu.pushes[1], 0), 0.5f);
    EXPECT_EQ(u32_at(gpu.pushes[1], 4), 0u);
    EXPECT_EQ(vec4(gpu.uniforms[1], 64), size4(64, 48));
}

TEST(ChainRun, PassSizes) {
    struct Case {
        pack::Options options;
        std::uint32_t w, h;
    } cases[] = {
        {{{"scale", "0.5"}}, 320, 240},
        {{{"scale", "0.001"}}, 1, 1},
        {{{"scale_x", "100"}}, 16384, 480},  // a 16384x16384 target alone is the whole budget (plan table)
        {{{"scale_type_x", "absolute"}, {"scale_x", "320"}}, 320, 480},
        {{{"scale_type_x", "absolute"}, {"scale_x", "320"}, {"scale_type", "viewport"}}, 16384, 960},  // the viewport rule wins: 320 x 1280
        {{{"scale_type", "viewport"}, {"scale", "0.5"}}, 640, 480},
        {{{"scale", "-3"}}, 1, 1},
    };
    for (const auto& c : cases) {
        FakeGpu gpu;
        pack::CrtPreset preset;
        preset.name = "sizes";
        preset.passes = {probe("a", c.options), probe("b")};
        auto chain = build(gpu, preset, false, preprocess(false));
        ASSERT_TRUE(chain);
        ASSERT_TRUE(run(*chain, gpu, input(640, 480, {0, 0, 1280, 960})));
        EXPECT_EQ(chain->passes[0].output_width, c.w) << c.options[0].second;
        EXPECT_EQ(chain->passes[0].output_height, c.h) << c.options[0].second;
        // Pass 1 (the last): PassOutputSize0 is pass 0's output, PassOutputSize1 the rectangle.
        const auto& uni = gpu.uniforms.back();
        EXPECT_EQ(vec4(uni, 128), size4(float(c.w), float(c.h)));
        EXPECT_EQ(vec4(uni, 144), size4(1280, 960));
        EXPECT_EQ(vec4(uni, 160), (std::array<float, 4>{}));  // no pass 2
        EXPECT_TRUE(chain->targets->names.contains("PassOutput0"));
        EXPECT_FALSE(chain->targets->names.contains("PassOutput1"));
    }
}

TEST(ChainRun, VerticalOrientation) {
    FakeGpu gpu;
    pack::CrtPreset preset;
    preset.name = "turned";
    preset.passes = {probe("a")};
    auto chain = build(gpu, preset, true, preprocess(true));
    ASSERT_TRUE(chain);
    ASSERT_EQ(chain->passes.size(), 2u);  // the preset's pass and the turn-back pass
    EXPECT_TRUE(chain->turned);
    ASSERT_TRUE(run(*chain, gpu, input(640, 480, {240, 0, 1440, 1080})));
    ASSERT_EQ(gpu.draws.size(), 3u);
    const auto& a = gpu.uniforms[1];
    EXPECT_EQ(vec4(a, 64), size4(480, 640));    // SourceSize
    EXPECT_EQ(vec4(a, 96), size4(1080, 1440));  // FinalViewportSize
    EXPECT_EQ(vec4(a, 112), size4(480, 640));   // OriginalSize
    EXPECT_EQ(f32_at(a, 176), 0.75f);           // OriginalAspect
    EXPECT_EQ(gpu.draws[0].width, 480u);        // the preprocess fills the turned Original
    EXPECT_EQ(gpu.draws[0].height, 640u);
    EXPECT_EQ(gpu.draws[1].width, 480u);        // the preset pass at source scale
    EXPECT_EQ(gpu.draws[2].width, 1440u);       // the turn-back pass fills the rectangle
    EXPECT_EQ(gpu.draws[2].height, 1080u);
    EXPECT_EQ(f32_at(gpu.uniforms[2], 64), 1.0f);  // its SGVertical
    EXPECT_EQ(f32_at(gpu.uniforms[2], 68), 1.0f);  // its Gamma stays 1
    EXPECT_EQ(vec4(gpu.uniforms[2], 0), (std::array<float, 4>{2, 0, 0, 0}));  // the default MVP
}

TEST(ChainRun, FrameCountsAndConstants) {
    EXPECT_EQ(frame_count(5.0, 6.0), 60u);
    EXPECT_EQ(frame_count(5.0, 4.0), 0u);
    EXPECT_EQ(frame_count(0.0, 1e12), 0xFFFFFFFFu);
    FakeGpu gpu;
    pack::CrtPreset preset;
    preset.name = "frames";
    preset.passes = {probe("a", {{"frame_count_mod", "32"}})};
    auto chain = build(gpu, preset, false, preprocess(false));
    ASSERT_TRUE(chain);
    ASSERT_TRUE(run(*chain, gpu, input(64, 48, {0, 0, 64, 48}, 2.0)));
    ASSERT_TRUE(run(*chain, gpu, input(64, 48, {0, 0, 64, 48}, 3.0)));
    const auto& a = gpu.uniforms.back();
    EXPECT_EQ(u32_at(a, 180), 28u);       // FrameCount 60 modulo 32
    EXPECT_EQ(u32_at(a, 184), 1000000u);  // FrameTimeDelta
    EXPECT_EQ(u32_at(a, 188), 1u);        // FrameDirection
    EXPECT_EQ(f32_at(a, 192), 60.0f);     // OriginalFPS
    EXPECT_EQ(u32_at(gpu.uniforms[1], 184), 0u);  // no delta on the first run
}

TEST(ChainRun, UnknownNamesAndEmptyPictures) {
    FakeGpu gpu;
    pack::CrtPreset preset;
    preset.name = "names";
    preset.passes = {probe("a", {}, {{"OriginalHistory100", 3}, {"OriginalHistory", 4}, {"Nothing", 5}, {"Original", 6}})};
    auto chain = build(gpu, preset, false, preprocess(false));
    ASSERT_TRUE(chain);
    EXPECT_EQ(chain->history_depth, 0u);
    ASSERT_TRUE(run(*chain, gpu, input(0, 48, {0, 0, 64, 48})));
    ASSERT_TRUE(run(*chain, gpu, input(64, 48, {0, 0, 0, 48})));
    EXPECT_TRUE(gpu.draws.empty());
    ASSERT_TRUE(run(*chain, gpu, input(64, 48, {0, 0, 64, 48})));
    TextureId original = chain->targets->original;
    EXPECT_EQ(gpu.draws.back().textures,
              (std::vector<std::pair<std::uint32_t, TextureId>>{{3, original}, {4, original}, {6, original}}));
}

TEST(ChainRun, TargetFailure) {
    FakeGpu gpu;
    auto chain = build(gpu, test_preset(1), false, preprocess(false));
    ASSERT_TRUE(chain);
    gpu.fail_target = 320;
    auto r = run(*chain, gpu, input(640, 480, {0, 0, 1280, 960}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "texture 320x240 DXGI_FORMAT(10): no memory");
    EXPECT_FALSE(chain->targets);
    EXPECT_EQ(chain->texture_bytes, 32u);
    release(*chain, gpu);
    EXPECT_EQ(gpu.live_textures, 0u);
}

// A crafted preset of 40 absolute 16384x16384 float passes asks for 39 x 2 GB of targets (the
// last pass draws into the back buffer): the run is refused before any target is made.
TEST(ChainBudget, ACraftedChainMakesNoTarget) {
    FakeGpu gpu;
    pack::CrtPreset preset;
    preset.name = "crafted";
    for (int i = 0; i < 40; ++i)
        preset.passes.push_back(probe(fmt::format("p{}", i), {{"scale_type", "absolute"}, {"scale", "16384"},
                                                              {"float_framebuffer", "true"}}));
    auto chain = build(gpu, preset, false, preprocess(false));
    ASSERT_TRUE(chain) << chain.error();
    auto r = run(*chain, gpu, input(640, 480, {0, 0, 1280, 960}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "crafted needs 78.1 GB of GPU memory for its passes; the limit is 1.0 GB");
    EXPECT_EQ(gpu.textures_made, 0u);
    EXPECT_TRUE(gpu.draws.empty());
    EXPECT_FALSE(chain->targets);
    EXPECT_EQ(chain->texture_bytes, 0u);
    release(*chain, gpu);
    EXPECT_EQ(gpu.live_passes, 0u);
}

// A preset of probe passes with these options, then a last probe pass.
pack::CrtPreset probes(std::string name, std::vector<pack::Options> options, pack::Bindings last_bindings = {{"Source", 0}}) {
    pack::CrtPreset preset;
    preset.name = std::move(name);
    for (auto& o : options) preset.passes.push_back(probe(fmt::format("p{}", preset.passes.size()), std::move(o)));
    preset.passes.push_back(probe("last", {}, std::move(last_bindings)));
    return preset;
}

// 4:3 pictures of 480 lines on a 3840x2160 screen at fit (2880x2160), 200 % (5760x4320) and
// 1000 % (16384x12288, the largest rectangle).
constexpr TargetKey kFit{640, 480, 2880, 2160, kB8G8R8A8Unorm}, kZoom200{640, 480, 5760, 4320, kB8G8R8A8Unorm},
    kZoom1000{640, 480, 16384, 12288, kB8G8R8A8Unorm};
constexpr std::uint64_t kOriginal = 640 * 480 * 4;

// What a chain's targets and copies take on the GPU, worked out before any is made. Mip chains
// count every level (halved and rounded down to 1x1): 320x240 has 102388 texels in all, 1440x1080
// 2073480, 2880x2160 8294280, 8192x6144 67108863 (sums worked out apart from the code).
TEST(ChainBudget, PlannedBytes) {
    std::vector<pack::Options> crafted(39, {{"scale_type", "absolute"}, {"scale", "16384"}, {"float_framebuffer", "true"}});
    pack::CrtPreset widest = probes("widest", std::vector<pack::Options>(39, {{"scale_type", "absolute"}, {"scale", "16384"}}));
    for (auto& p : widest.passes) p.format = "R32G32B32A32_SFLOAT";
    auto float_back = kFit;
    float_back.format = kR16G16B16A16Float;
    float_back.rect_width = 1280, float_back.rect_height = 960;
    struct Case {
        const char* what;
        pack::CrtPreset preset;
        bool vertical;
        TargetKey key;
        std::uint64_t bytes;
    };
    const std::vector<Case> cases{
        {"one pass: Original only, the pass draws into the back buffer", test_preset(0), false, kFit, kOriginal},
        {"one pass at 1000 %", test_preset(0), false, kZoom1000, kOriginal},
        // Original, pass 0 at half the source in float with mips and its feedback copy, the last
        // pass's feedback copy of the rectangle, two history pictures.
        {"two-pass at fit", test_preset(1), false, kFit, kOriginal + 102388 * 8 + 320 * 240 * 8 + 2880 * 2160 * 4 + 2 * kOriginal},
        {"two-pass at 200 %", test_preset(1), false, kZoom200, kOriginal + 102388 * 8 + 320 * 240 * 8 + 5760ull * 4320 * 4 + 2 * kOriginal},
        {"two-pass at 1000 %", test_preset(1), false, kZoom1000, kOriginal + 102388 * 8 + 320 * 240 * 8 + 16384ull * 12288 * 4 + 2 * kOriginal},
        // Pass 0 at half the viewport grows with the zoom as well.
        {"viewport at fit", test_preset(2), false, kFit, kOriginal + 2073480 * 4 + 1440 * 1080 * 4 + 2880 * 2160 * 4 + 2 * kOriginal},
        {"viewport at 200 %", test_preset(2), false, kZoom200, kOriginal + 8294280 * 4 + 2880 * 2160 * 4 + 5760ull * 4320 * 4 + 2 * kOriginal},
        {"viewport at 1000 %", test_preset(2), false, kZoom1000, kOriginal + 67108863ull * 4 + 8192ull * 6144 * 4 + 16384ull * 12288 * 4 + 2 * kOriginal},
        // Turned: 480x640 source and 2160x2880 viewport; the preset's last pass now has a target
        // (1080x1440 at source scale) and a copy, the turn-back pass the rectangle's feedback copy.
        {"viewport turned at fit", test_preset(2), true, kFit,
         kOriginal + 2073480 * 4 + 1440 * 1080 * 4 + 2 * 1440 * 1080 * 4 + 2880 * 2160 * 4 + 2 * kOriginal},
        {"absolute 320x200 whatever the zoom",
         probes("abs", {{{"scale_type", "absolute"}, {"scale_x", "320"}, {"scale_y", "200"}}}), false, kZoom1000, kOriginal + 320 * 200 * 4},
        {"source scale 2 in float", probes("src", {{{"scale", "2"}, {"float_framebuffer", "true"}}}), false, kFit, kOriginal + 1280 * 960 * 8},
        {"Original read with mips: 640x480 has 409588 texels", probes("mips", {{{"mipmap_input", "true"}}}), false, kFit, 409588 * 4 + kOriginal},
        {"three history pictures", probes("history", {}, {{"OriginalHistory3", 0}}), false, kZoom1000, 4 * kOriginal},
        {"feedback of a float back buffer", probes("feedback", {}, {{"PassFeedback0", 0}}), false, float_back, kOriginal + 1280 * 960 * 8},
        {"40 absolute 16384x16384 float passes", probes("crafted", crafted), false, kFit, 39ull * 16384 * 16384 * 8 + kOriginal},
        {"40 absolute 16384x16384 passes of 16 bytes", widest, false, kFit, 39ull * 16384 * 16384 * 16 + kOriginal},
        {"one 16384x16384 target is the whole limit", probes("one", {{{"scale", "100"}}}), false, kFit, (1ull << 30) + kOriginal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TargetPlan plan = plan_preset(c.preset, c.vertical, preprocess(c.vertical), c.key);
        EXPECT_EQ(plan.bytes, c.bytes);
        std::uint64_t sum = 0;
        for (const auto& t : plan.textures) sum += t.bytes;
        EXPECT_EQ(sum, plan.bytes);
        EXPECT_EQ(check_preset(c.preset, c.vertical, preprocess(c.vertical), c.key).has_value(), c.bytes <= kPassBytes);
    }
    EXPECT_EQ(surface_bytes(16384, 16384, 2, true), 357913941ull * 16);  // (4^15 - 1) / 3 texels
    EXPECT_EQ(surface_bytes(0, 0, kB8G8R8A8Unorm, true), 4u);
    EXPECT_EQ(surface_bytes(5, 1, kB8G8R8A8Unorm, true), (5 + 2 + 1) * 4u);
    EXPECT_EQ(surface_bytes_per_pixel(9999), 16u);
    EXPECT_TRUE(check_pass_bytes("x", kPassBytes));
    EXPECT_EQ(check_pass_bytes("x", kPassBytes + 1).error(),
              "x needs 1.1 GB of GPU memory for its passes; the limit is 1.0 GB");
    EXPECT_EQ(check_pass_bytes("x", 2 * kPassBytes).error(),
              "x needs 2.0 GB of GPU memory for its passes; the limit is 1.0 GB");
    // Nothing is planned for a zero size or a preset without passes.
    EXPECT_TRUE(check_preset(probes("crafted", crafted), false, preprocess(false), {0, 480, 2880, 2160, 87}));
    EXPECT_TRUE(check_preset(pack::CrtPreset{}, false, preprocess(false), kFit));
}

// Texels of a texture, with every level of its mip chain when it has one (halved, rounded down).
std::uint64_t texels(std::uint64_t w, std::uint64_t h, bool mips) {
    std::uint64_t n = w * h;
    while (mips && (w > 1 || h > 1)) {
        w = std::max<std::uint64_t>(w / 2, 1);
        h = std::max<std::uint64_t>(h / 2, 1);
        n += w * h;
    }
    return n;
}

// The chain makes exactly the textures its plan counts, in the planned order, and none of the
// rectangle's size for the last pass, which draws into the back buffer (only its feedback copy,
// when the chain has feedback, is that large); its texture-byte counter holds what it made.
TEST(ChainBudget, TheChainMakesWhatItsPlanCounts) {
    for (std::uint32_t entry : {0u, 1u, 2u}) {
        for (bool vertical : {false, true}) {
            for (const TargetKey& key : {kFit, kZoom200}) {
                SCOPED_TRACE(fmt::format("entry {} vertical {} rect {}x{}", entry, vertical, key.rect_width, key.rect_height));
                FakeGpu gpu;
                const auto preset = test_preset(entry);
                auto chain = build(gpu, preset, vertical, preprocess(vertical));
                ASSERT_TRUE(chain) << chain.error();
                gpu.log.clear();
                ASSERT_TRUE(run(*chain, gpu, input(key.picture_width, key.picture_height,
                                                   {-10, -20, key.rect_width, key.rect_height})));
                std::vector<std::string> made, planned;
                for (const auto& line : gpu.log)
                    if (line.starts_with("target ") || line.starts_with("copy-texture "))
                        made.push_back(line.substr(0, line.find(" T")) + line.substr(line.find(' ', line.find(" T") + 1)));
                const TargetPlan plan = plan_preset(preset, vertical, preprocess(vertical), key);
                for (const auto& t : plan.textures)
                    planned.push_back(t.render_target()
                                          ? fmt::format("target {}x{} f{}{}", t.width, t.height, t.format, t.mips ? " mips" : "")
                                          : fmt::format("copy-texture {}x{} f{}", t.width, t.height, t.format));
                EXPECT_EQ(made, planned);
                const std::string rect_target = fmt::format("target {}x{} ", key.rect_width, key.rect_height);
                for (const auto& m : made) EXPECT_FALSE(m.starts_with(rect_target)) << m;
                // The counter holds what was made, sized here from the log: width x height x the
                // bytes of a pixel of its format, over every level of a mip chain; and the 4x2 mask
                // of "two-pass" and "viewport".
                std::uint64_t bytes = entry == 0 ? 0 : 4 * 2 * 4;
                for (const auto& m : made) {
                    std::uint32_t w = 0, h = 0, f = 0;
                    ASSERT_EQ(std::sscanf(m.c_str() + m.find(' '), " %ux%u f%u", &w, &h, &f), 3) << m;
                    const std::uint64_t pixel = f == kR16G16B16A16Float ? 8 : f == kB8G8R8A8Unorm ? 4 : 0;
                    ASSERT_NE(pixel, 0u) << m;
                    bytes += texels(w, h, m.ends_with(" mips")) * pixel;
                }
                EXPECT_EQ(chain->texture_bytes, bytes);
                release(*chain, gpu);
            }
        }
    }
}

// A pass output of each declared format counts at its own pixel size (worked out from its
// channels), the same size the budget takes: "Original" (640x480x4) and the 640x480 output.
TEST(ChainBudget, TheCounterTakesEachFormatAtItsSize) {
    const std::pair<const char*, std::uint64_t> formats[] = {
        {"R32G32_UINT", 8}, {"R32G32_SINT", 8}, {"R8G8_UINT", 2}, {"R8G8_SINT", 2}, {"R8_SINT", 1},
        {"R16G16_SFLOAT", 4}, {"R32G32B32A32_UINT", 16}, {"R16_SFLOAT", 2},
    };
    for (const auto& [name, pixel] : formats) {
        SCOPED_TRACE(name);
        FakeGpu gpu;
        pack::CrtPreset preset = probes("formats", {{}});
        preset.passes[0].format = name;
        auto chain = build(gpu, preset, false, preprocess(false));
        ASSERT_TRUE(chain) << chain.error();
        ASSERT_TRUE(run(*chain, gpu, input(640, 480, {0, 0, 1280, 960})));
        EXPECT_EQ(chain->texture_bytes, 640u * 480 * 4 + 640u * 480 * pixel);
        EXPECT_EQ(plan_preset(preset, false, preprocess(false), kFit).bytes, 640u * 480 * 4 + 640u * 480 * pixel);
        release(*chain, gpu);
    }
}

TEST(ChainBuiltin, Records) {
    auto p = builtin_pass_record("preprocess", true, {1}, {2});
    ChainPass c = setup_pass(p);
    EXPECT_EQ(c.uniform.size(), 72u);
    EXPECT_EQ(f32_at(c.uniform, 64), 1.0f);
    EXPECT_EQ(f32_at(c.uniform, 68), 1.0f);
    EXPECT_EQ(c.format, kB8G8R8A8Unorm);
    auto none = passthrough_preset_record({1}, {2});
    EXPECT_EQ(none.name, "none");
    EXPECT_EQ(none.category, "general");
    ASSERT_EQ(none.passes.size(), 1u);
    EXPECT_EQ(none.passes[0].name, "passthrough");
    EXPECT_EQ(f32_at(setup_pass(none.passes[0]).uniform, 64), 0.0f);
    EXPECT_NE(builtin_source().find("ps_copy"), std::string_view::npos);
}

}  // namespace
}  // namespace qv::chain
