#include "stage.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qv::stage
