#include "stage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "crtpack.hpp"
#include "disc.hpp"
#include "gpu_fake_test.hpp"

namespace qv::stage {
namespace {

using chain::testing::FakeGpu;
namespace cp = qv::crtpack;
using namespace std::chrono_literals;

std::shared_ptr<config::CrtShared> shared_with(config::CrtConfig c, cp::Pack model = cp::test_pack()) {
    auto pack = pack::open_bytes(cp::write(model).bytes);
    return config::new_shared(std::move(c), *pack);
}

config::CrtConfig active(std::string shader) {
    config::CrtConfig c;
    c.active = true;
    c.shader = std::move(shader);
    return c;
}

Frame frame(Clock::time_point now, double time = 1.0) {
    Frame f;
    f.picture = 100;
    f.picture_width = 640;
    f.picture_height = 480;
    f.back_buffer = 200;
    f.back_width = 1920;
    f.back_height = 1080;
    f.picture_rect = {240, 0, 1440, 1080};
    f.time = time;
    f.now = now;
    return f;
}

bool has_prefix(const std::vector<std::string>& v, std::string_view prefix) {
    return v.size() == 1 && v[0].starts_with(prefix);
}

TEST(CrtStageRect, OutputRectangles) {
    struct Case {
        std::uint32_t aspect, scale;
        bool vertical;
        std::uint32_t bw, bh;
        OutputRect picture, want;
    } cases[] = {
        {1, 0, false, 1920, 1080, {240, 0, 1440, 1080}, {360, 0, 1200, 1080}},  // fit
        {1, 3, false, 1920, 1080, {240, 0, 1440, 1080}, {-240, -540, 2400, 2160}},  // 200%: cropped, not shrunk
        {0, 1, false, 1920, 1080, {240, 0, 1440, 1080}, {240, 0, 1440, 1080}},  // 100%
        {0, 3, false, 1920, 1080, {240, 0, 1440, 1080}, {-480, -540, 2880, 2160}},  // 200%
        {0, 3, true, 1920, 1080, {240, 0, 1440, 1080}, {-480, -540, 2880, 2160}},
        {8, 13, false, 1920, 1080, {240, 0, 1440, 1080}, {0, 0, 1920, 1080}},  // stretch whatever the scale
        {0, 0, false, 1920, 1080, {240, 0, 1440, 1080}, {240, 0, 1440, 1080}},  // the picture's own rectangle
        {0, 15, false, 1920, 1080, {240, 0, 1440, 1080}, {600, 270, 720, 540}},  // 50%
        {0, 15, true, 1920, 1080, {240, 0, 1440, 1080}, {600, 270, 720, 540}},
        {6, 0, false, 800, 600, {0, 0, 800, 600}, {200, 0, 400, 600}},  // double tall, fit
        {99, 99, false, 800, 600, {10, 20, 0, 0}, {10, 20, 1, 1}},      // out-of-range rows: 1 and fit
        {0, 13, false, 320, 200, {0, 0, 320, 200}, {-1440, -900, 3200, 2000}},  // 1000% on a small window
        // 1000% of a 4:3 picture on 3840x2160 (28800x21600) is limited to the largest target.
        {0, 13, false, 3840, 2160, {480, 0, 2880, 2160}, {-6272, -5064, 16384, 12288}},
        // The stretch of a back buffer wider than any target, and a picture rectangle far off.
        {8, 0, false, 40000, 100, {0, 0, 1, 1}, {11808, 29, 16384, 41}},
        {0, 0, false, 1920, 1080, {-100000, 200000, 640, 480}, {-32768, 32287, 640, 480}},
    };
    for (const auto& c : cases) {
        config::CrtConfig cfg;
        cfg.aspect_ratio = c.aspect;
        cfg.scale = c.scale;
        cfg.vertical = c.vertical;
        EXPECT_EQ(output_rect(cfg, c.bw, c.bh, c.picture), c.want) << c.aspect << " " << c.scale;
    }
    config::CrtConfig nan;
    nan.aspect_ratio = config::kCustomAspectRow;
    nan.custom_aspect_ratio = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(output_rect(nan, 1920, 1080, {240, 0, 1440, 1080}), (OutputRect{240, 0, 1440, 1080}));
    EXPECT_EQ(aspect_factor(7, 50.0f), 10.0);
    EXPECT_EQ(aspect_factor(7, 0.01f), 0.1);
    EXPECT_EQ(scale_factor(17), 0.0);
}

TEST(CrtStageRect, WantedSizesAndNames) {
    EXPECT_EQ(wanted_size(0, 1920, 1080), std::pair(853u, 480u));
    EXPECT_EQ(wanted_size(19, 100, 100), std::pair(16u, 16u));
    EXPECT_EQ(wanted_size(7, 1920, 1080), std::pair(853u, 480u));
    EXPECT_EQ(wanted_size(20, 0, 0), std::pair(480u, 480u));
    EXPECT_EQ(wanted_size(5, 40000, 100), std::pair(16384u, 100u));
    struct Case {
        const char* shader;
        const char* base;
    } cases[] = {{"crt/royale", "royale"}, {"crt/", "crt"}, {"", "crt"}, {"my shader.v2", "my_shader_v2"},
                 {"a/b/c-d", "c-d"}, {"x/\xC3\xA9", "__"}};
    for (const auto& c : cases) EXPECT_EQ(sanitize_name(c.shader), c.base) << c.shader;
    const LocalTime t{2026, 3, 4, 5, 6, 7};
    EXPECT_EQ(snapshot_name("crt/royale", t), "royale-20260304-050607.png");
    EXPECT_EQ(snapshot_name("crt/royale", t, 2), "royale-20260304-050607-2.png");
    EXPECT_EQ(snapshot_name("", {1999, 12, 31, 23, 59, 59}, 10), "crt-19991231-235959-10.png");
}

TEST(CrtStageRect, LogLine) {
    EXPECT_EQ(log_line("crt: off", {-240, -540, 2400, 2160}, 853, 480, 3 * 1048576 / 2),
              "crt: off (output (-240, -540, 2400, 2160), input 853x480, GPU textures 1.5 MB)");
}

TEST(CrtStage, InactiveAndSwitchedOff) {
    FakeGpu gpu;
    auto now = Clock::now();
    auto shared = shared_with(config::CrtConfig{});
    CrtStage stage(gpu, shared, now);
    EXPECT_FALSE(stage.sync_config(1920, 1080, now));
    EXPECT_FALSE(stage.render(frame(now)));
    EXPECT_TRUE(stage.take_messages().empty());
    config::store(*shared, active("test/scanline"));
    EXPECT_EQ(stage.sync_config(1920, 1080, now), std::pair(853u, 480u));
    EXPECT_TRUE(stage.render(frame(now)));  // the first load does not wait
    EXPECT_TRUE(has_prefix(stage.take_messages(), "crt: test/scanline loaded in "));
    EXPECT_EQ(stage.texture_bytes(), 640u * 480 * 4);  // Original only; the last pass draws to the back buffer
    config::store(*shared, config::CrtConfig{});
    EXPECT_FALSE(stage.sync_config(1920, 1080, now));
    EXPECT_FALSE(stage.sync_config(1920, 1080, now));
    EXPECT_EQ(stage.take_messages(), (std::vector<std::string>{"crt: off"}));
    EXPECT_EQ(gpu.live_textures, 0u);
    EXPECT_FALSE(CrtStage(gpu, nullptr).sync_config(10, 10));
}

TEST(CrtStage, DefaultEntryAndMissingPreset) {
    FakeGpu gpu;
    auto now = Clock::now();
    {
        auto shared = shared_with(active(""));
        CrtStage stage(gpu, shared, now);
        stage.sync_config(1920, 1080, now);
        EXPECT_TRUE(stage.render(frame(now)));
        auto m = stage.take_messages();
        ASSERT_EQ(m.size(), 1u);
        EXPECT_TRUE(m[0].starts_with("crt:  loaded in ")) << m[0];
        EXPECT_TRUE(m[0].ends_with(" ms: 1 passes, 1 parameters, 0.0 MB of lookup textures")) << m[0];
    }
    auto model = cp::test_pack();
    model.default_entry = 0xFFFFFFFFu;
    auto shared = shared_with(active("nothing"), model);
    CrtStage stage(gpu, shared, now);
    stage.sync_config(1920, 1080, now);
    EXPECT_TRUE(stage.render(frame(now)));  // shown through the pass-through chain
    EXPECT_EQ(stage.take_messages(), (std::vector<std::string>{"crt: nothing failed: no preset nothing"}));
    EXPECT_EQ(config::take_status(*shared), "Shader failed: no preset nothing");
    EXPECT_FALSE(stage.has_preset_chain());
    EXPECT_TRUE(stage.has_passthrough_chain());
    EXPECT_TRUE(stage.render(frame(now + 1s)));  // not tried again
    EXPECT_TRUE(stage.take_messages().empty());
}

TEST(CrtStage, QuietTimeHoldAndParameters) {
    FakeGpu gpu;
    auto t0 = Clock::now();
    auto shared = shared_with(active("test/two-pass"));
    CrtStage stage(gpu, shared, t0);
    stage.sync_config(1920, 1080, t0);
    ASSERT_TRUE(stage.render(frame(t0)));
    stage.take_messages();

    // Hold: the pass-through chain draws; released, the preset chain again without a rebuild.
    shared->hold = true;
    gpu.log.clear();
    ASSERT_TRUE(stage.render(frame(t0)));
    EXPECT_TRUE(gpu.log[0].starts_with("pass passthrough P")) << gpu.log[0];
    shared->hold = false;
    gpu.log.clear();
    ASSERT_TRUE(stage.render(frame(t0)));
    for (const auto& line : gpu.log) EXPECT_FALSE(line.starts_with("pass ")) << line;
    EXPECT_TRUE(stage.has_passthrough_chain());

    // A parameter change reaches the running chain at the next sync, without a reload.
    auto c = active("test/two-pass");
    c.params = {{"Glow", 1.75f}};
    config::store(*shared, c);
    stage.sync_config(1920, 1080, t0);
    gpu.pushes.clear();
    ASSERT_TRUE(stage.render(frame(t0)));
    float glow;
    std::memcpy(&glow, gpu.pushes[1].data() + 12, 4);
    EXPECT_EQ(glow, 1.75f);
    EXPECT_TRUE(stage.take_messages().empty());

    // Another shader: nothing loads within 180 ms of the change; then it does.
    config::store(*shared, active("test/scanline"));
    stage.sync_config(1920, 1080, t0 + 1s);
    ASSERT_TRUE(stage.render(frame(t0 + 1s + 100ms)));
    EXPECT_TRUE(stage.take_messages().empty());
    ASSERT_TRUE(stage.render(frame(t0 + 1s + 180ms)));
    EXPECT_TRUE(has_prefix(stage.take_messages(), "crt: test/scanline loaded in "));
}

TEST(CrtStage, VerticalLoadCountsThePresetsPasses) {
    FakeGpu gpu;
    auto now = Clock::now();
    auto c = active("test/two-pass");
    c.vertical = true;
    auto shared = shared_with(c);
    CrtStage stage(gpu, shared, now);
    stage.sync_config(1920, 1080, now);
    ASSERT_TRUE(stage.render(frame(now)));
    auto m = stage.take_messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_TRUE(m[0].ends_with(" ms: 2 passes, 2 parameters, 0.0 MB of lookup textures")) << m[0];
}

TEST(CrtStage, SnapshotsAndFailures) {
    FakeGpu gpu;
    auto now = Clock::now();
    auto shared = shared_with(active("test/scanline"));
    CrtStage stage(gpu, shared, now);
    stage.sync_config(1920, 1080, now);
    config::request_snapshot(*shared, "snaps");
    ASSERT_TRUE(stage.render(frame(now)));
    auto m = stage.take_messages();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[1], "crt: snapshot " + disc::path_text(std::filesystem::path("snaps") / "scanline.png"));
    EXPECT_EQ(config::take_status(*shared), "Saved scanline.png");
    EXPECT_EQ(gpu.log.back(), "snapshot T200 (240, 0, 1440, 1080) test/scanline");

    gpu.snapshot_error = "nothing on screen";
    config::request_snapshot(*shared, "snaps");
    ASSERT_TRUE(stage.render(frame(now)));
    EXPECT_EQ(stage.take_messages(), (std::vector<std::string>{"crt: snapshot failed: nothing on screen"}));
    EXPECT_EQ(config::take_status(*shared), "Snapshot failed: nothing on screen");
    EXPECT_FALSE(config::take_snapshot_request(*shared));

    // A run failure drops the preset chain and tells it twice.
    gpu.fail_target = 1280;
    auto f = frame(now);
    f.picture_width = 1280;
    EXPECT_FALSE(stage.render(f));
    EXPECT_EQ(stage.take_messages(), (std::vector<std::string>{"crt: texture 1280x480 DXGI_FORMAT(87): no memory"}));
    EXPECT_EQ(config::take_status(*shared), "Shader failed: texture 1280x480 DXGI_FORMAT(87): no memory");
    EXPECT_FALSE(stage.has_preset_chain());

    gpu.fail_builtin = "built-in shader: E_FAIL ";
    gpu.fail_target = 0;
    auto off = active("test/other");
    config::store(*shared, off);
    CrtStage broken(gpu, shared, now);
    broken.sync_config(1920, 1080, now);
    EXPECT_FALSE(broken.render(frame(now)));
    EXPECT_EQ(broken.take_messages(), (std::vector<std::string>{"crt: test/other failed: built-in shader: E_FAIL ",
                                                                "crt: passthrough: built-in shader: E_FAIL "}));
}

// ---- GPU memory of the passes ------------------------------------------------------------------

// A 3840x2160 back buffer showing a 4:3 game picture at 480 lines.
Frame frame_4k(Clock::time_point now, double time = 1.0) {
    Frame f = frame(now, time);
    f.back_width = 3840;
    f.back_height = 2160;
    f.picture_rect = {480, 0, 2880, 2160};
    return f;
}

// A crafted pack of a few KB: one preset of 40 passes that each ask for an absolute
// 16384x16384 float target. All but the last would be made (the last draws into the back
// buffer): 39 x 2 GB.
cp::Pack crafted_pack() {
    cp::Pack p;
    p.source = "crafted";
    p.categories = {"crafted"};
    p.shaders = {{"big", "", {1, 2, 3}, {4, 5, 6}, {}, {{"Source", 0}}}};
    cp::Preset huge;
    for (int i = 0; i < 40; ++i)
        huge.passes.push_back({0, {{"scale_type", "absolute"}, {"scale", "16384"}, {"float_framebuffer", "true"}}});
    p.entries = {{"huge", 0, huge}};
    return p;
}

TEST(CrtStageBudget, ACraftedPresetIsRefusedBeforeAnythingOfItIsMade) {
    const cp::Pack model = crafted_pack();
    EXPECT_LT(cp::write(model).bytes.size(), 4608u);
    FakeGpu gpu;
    auto now = Clock::now();
    auto shared = shared_with(active("crafted/huge"), model);
    CrtStage stage(gpu, shared, now);
    stage.sync_config(1920, 1080, now);
    EXPECT_TRUE(stage.render(frame(now)));  // the picture, through the pass-through chain
    const std::string need = "huge needs 78.1 GB of GPU memory for its passes; the limit is 1.0 GB";
    EXPECT_EQ(stage.take_messages(), (std::vector<std::string>{"crt: crafted/huge failed: " + need}));
    EXPECT_EQ(config::take_status(*shared), "Shader failed: " + need);
    EXPECT_FALSE(stage.has_preset_chain());
    // Nothing of the preset reached the GPU: the first thing made is the pass-through chain,
    // whose "Original" is the one texture.
    ASSERT_FALSE(gpu.log.empty());
    EXPECT_TRUE(gpu.log[0].starts_with("pass passthrough ")) << gpu.log[0];
    EXPECT_EQ(gpu.textures_made, 1u);
    EXPECT_TRUE(stage.render(frame(now + 1s)));  // not tried again
    EXPECT_TRUE(stage.take_messages().empty());
}

// The limit leaves room for every preset of the test pack on a 3840x2160 screen at fit and at
// 200 %: every pixel size, aspect correction and orientation, for a 4:3 picture and for one that
// fills the screen.
TEST(CrtStageBudget, EveryTestPresetFitsAtFitAnd200Percent) {
    auto pack = pack::open_bytes(cp::write(cp::test_pack()).bytes);
    ASSERT_TRUE(pack);
    std::uint64_t largest = 0;
    std::string where;
    std::uint32_t planned = 0;
    for (std::uint32_t e = 0; e < (*pack)->entries.size(); ++e) {
        auto preset = pack::load_preset(**pack, e, false);
        if (!preset || preset->passes.empty()) continue;
        for (bool vertical : {false, true}) {
            const pack::PresetPass pre = chain::builtin_pass_record("preprocess", vertical, {1}, {2});
            for (const OutputRect picture : {OutputRect{480, 0, 2880, 2160}, OutputRect{0, 0, 3840, 2160}})
                for (std::uint32_t pixel = 0; pixel < config::kPixelSizes.size(); ++pixel)
                    for (std::uint32_t aspect = 0; aspect < config::kAspectRatios.size(); ++aspect)
                        for (std::uint32_t scale : {0u, 3u}) {
                            config::CrtConfig c;
                            c.pixel_size = pixel;
                            c.aspect_ratio = aspect;
                            c.scale = scale;
                            c.vertical = vertical;
                            const auto [pw, ph] = wanted_size(pixel, picture.width, picture.height);
                            const OutputRect r = output_rect(c, 3840, 2160, picture);
                            const chain::TargetKey key{pw, ph, r.width, r.height, chain::kB8G8R8A8Unorm};
                            const std::uint64_t bytes = chain::plan_preset(*preset, vertical, pre, key).bytes;
                            ++planned;
                            EXPECT_TRUE(chain::check_preset(*preset, vertical, pre, key))
                                << preset->name << " pixel " << pixel << " aspect " << aspect << " scale " << scale;
                            if (bytes > largest) {
                                largest = bytes;
                                where = fmt::format("{} {}x{} in {}x{}", preset->name, pw, ph, r.width, r.height);
                            }
                        }
        }
    }
    EXPECT_EQ(planned, 5u * 2 * 2 * 20 * 9 * 2);  // the five presets with passes
    // The largest, 0.61 GB: "viewport" of the screen's own pixels, turned, double tall, at 200 %
    // (a 7680x8640 rectangle).
    EXPECT_EQ(where, "viewport 3840x2160 in 7680x8640");
    EXPECT_LE(largest, chain::kPassBytes * 2 / 3);
}

// The test pack's "viewport" preset on a 3840x2160 screen: at fit and at 200 % it runs; at
// 1000 % (a 16384x12288 rectangle) its viewport-scaled pass and its last pass's feedback copy
// would take 1.2 GB, so the run is refused before any target is made, the preset is dropped and
// the picture goes on without CRT. Back at 200 % it fits again: it is loaded and drawn, and the
// status says so. Sizes still too large are only planned: nothing is loaded or told.
TEST(CrtStageBudget, ZoomingPastTheLimitDropsThePresetUntilItFitsAgain) {
    const std::string need = "viewport needs 1.2 GB of GPU memory for its passes; the limit is 1.0 GB";
    const std::string again = "Shader loaded again: viewport needs 0.2 GB of GPU memory for its passes here; the limit is 1.0 GB";
    FakeGpu gpu;
    auto now = Clock::now();
    auto shared = shared_with(active("test/viewport"));
    CrtStage stage(gpu, shared, now);
    auto zoom = [&](std::uint32_t row) {
        auto c = active("test/viewport");
        c.scale = row;
        config::store(*shared, c);
        EXPECT_EQ(stage.sync_config(2880, 2160, now), std::pair(640u, 480u));
    };
    auto loads = [&] {
        return std::ranges::count_if(gpu.log, [](const std::string& l) { return l.starts_with("lookup Mask "); });
    };
    for (std::uint32_t row : {0u, 3u}) {  // fit, 200 %
        zoom(row);
        ASSERT_TRUE(stage.render(frame_4k(now))) << row;
        EXPECT_TRUE(stage.has_preset_chain()) << row;
        EXPECT_FALSE(config::take_status(*shared)) << row;
    }
    EXPECT_EQ(stage.output(), (OutputRect{-960, -1080, 5760, 4320}));
    stage.take_messages();
    zoom(13);  // 1000 %
    const std::uint32_t made = gpu.textures_made;
    EXPECT_FALSE(stage.render(frame_4k(now)));  // the backend draws this frame itself
    EXPECT_EQ(stage.output(), (OutputRect{-6272, -5064, 16384, 12288}));
    EXPECT_EQ(stage.take_messages(), (std::vector<std::string>{"crt: " + need}));
    EXPECT_EQ(config::take_status(*shared), "Shader failed: " + need);
    EXPECT_FALSE(stage.has_preset_chain());
    EXPECT_EQ(gpu.textures_made, made);
    EXPECT_TRUE(stage.render(frame_4k(now + 1s)));  // then the pass-through chain; no new load
    EXPECT_TRUE(stage.take_messages().empty());
    EXPECT_FALSE(stage.has_preset_chain());
    // Another size, still too large: planned, not loaded.
    const auto loaded = loads();
    auto larger = frame_4k(now + 2s);
    larger.picture_width = 800;
    larger.picture_height = 600;
    EXPECT_TRUE(stage.render(larger));
    EXPECT_EQ(loads(), loaded);
    EXPECT_TRUE(stage.take_messages().empty());
    EXPECT_FALSE(config::take_status(*shared));
    EXPECT_FALSE(stage.has_preset_chain());

    zoom(3);  // 200 % again
    gpu.draws.clear();
    EXPECT_TRUE(stage.render(frame_4k(now + 3s)));
    EXPECT_TRUE(stage.has_preset_chain());
    EXPECT_EQ(loads(), loaded + 1);
    EXPECT_TRUE(has_prefix(stage.take_messages(), "crt: test/viewport loaded in "));
    EXPECT_EQ(config::take_status(*shared), again);
    EXPECT_EQ(stage.output(), (OutputRect{-960, -1080, 5760, 4320}));
    ASSERT_EQ(gpu.draws.size(), 3u);  // preprocess and the preset's two passes
    EXPECT_EQ(gpu.draws.back().target, 200u);
    EXPECT_EQ(gpu.draws.back().width, 5760u);
    EXPECT_TRUE(stage.render(frame_4k(now + 4s)));  // loaded once
    EXPECT_EQ(loads(), loaded + 1);
    EXPECT_FALSE(config::take_status(*shared));

    // Zoomed that far from the start, it is not even built; at 200 % it is.
    FakeGpu fresh;
    auto c = active("test/viewport");
    c.scale = 13;
    auto zoomed = shared_with(c);
    CrtStage at_1000(fresh, zoomed, now);
    at_1000.sync_config(2880, 2160, now);
    EXPECT_TRUE(at_1000.render(frame_4k(now)));
    EXPECT_EQ(at_1000.take_messages(), (std::vector<std::string>{"crt: test/viewport failed: " + need}));
    EXPECT_EQ(config::take_status(*zoomed), "Shader failed: " + need);
    EXPECT_TRUE(fresh.log[0].starts_with("pass passthrough ")) << fresh.log[0];  // no lookup decoded
    EXPECT_EQ(fresh.textures_made, 1u);
    EXPECT_TRUE(at_1000.render(frame_4k(now + 1s)));  // the same size: not tried again
    EXPECT_TRUE(at_1000.take_messages().empty());
    c.scale = 3;
    config::store(*zoomed, c);
    at_1000.sync_config(2880, 2160, now);
    EXPECT_TRUE(at_1000.render(frame_4k(now + 2s)));
    EXPECT_TRUE(at_1000.has_preset_chain());
    EXPECT_TRUE(has_prefix(at_1000.take_messages(), "crt: test/viewport loaded in "));
    EXPECT_EQ(config::take_status(*zoomed), again);
}

// Refused at 1000 % on a 3840x2160 screen, then minimised (a 1x1 back buffer, where even that
// zoom would fit) and restored: the preset is neither loaded at the minimised size nor refused
// again on restore. Nothing is built, told or logged until a size that can be shown fits.
TEST(CrtStageBudget, AMinimisedWindowIsNoSizeThatFitsAgain) {
    FakeGpu gpu;
    auto now = Clock::now();
    auto c = active("test/viewport");
    c.scale = 13;
    auto shared = shared_with(c);
    CrtStage stage(gpu, shared, now);
    stage.sync_config(2880, 2160, now);
    EXPECT_TRUE(stage.render(frame_4k(now)));
    EXPECT_FALSE(stage.has_preset_chain());
    stage.take_messages();
    ASSERT_TRUE(config::take_status(*shared));
    auto loads = [&] {
        return std::ranges::count_if(gpu.log, [](const std::string& l) { return l.starts_with("lookup Mask "); });
    };
    const auto loaded = loads();

    Frame minimised = frame_4k(now + 1s);
    const auto [pw, ph] = *stage.sync_config(1, 1, now);
    minimised.picture_width = pw;
    minimised.picture_height = ph;
    minimised.back_width = minimised.back_height = 1;
    minimised.picture_rect = {0, 0, 1, 1};
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(stage.render(minimised)) << i;  // the pass-through chain
        EXPECT_FALSE(stage.has_preset_chain()) << i;
        stage.sync_config(2880, 2160, now);
        EXPECT_TRUE(stage.render(frame_4k(now + 2s))) << i;  // restored
        EXPECT_FALSE(stage.has_preset_chain()) << i;
    }
    EXPECT_EQ(stage.take_messages(), std::vector<std::string>{});
    EXPECT_FALSE(config::take_status(*shared));
    EXPECT_EQ(loads(), loaded);
    EXPECT_FALSE(can_show(1, 1));
    EXPECT_TRUE(can_show(2, 2));
}

}  // namespace
}  // namespace qv::stage
