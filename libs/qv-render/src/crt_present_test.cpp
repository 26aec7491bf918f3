#include "crt_present.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "crtpack.hpp"
#include "gpu_fake_test.hpp"
#include "overlay.hpp"

namespace qv::d3d {
namespace {

// A CRT stage that answers as told and records what present asked of it.
struct FakeStage final : CrtStageDriver {
    std::optional<std::pair<uint32_t, uint32_t>> wanted;
    bool draws = true;
    std::vector<std::string> queued;
    stage::OutputRect rect{4, 0, 56, 48};
    uint64_t bytes = 3 * 1048576 / 2;
    std::vector<std::pair<uint32_t, uint32_t>> synced;
    std::vector<CrtFrame> rendered;
    std::optional<std::pair<uint32_t, uint32_t>> sync_config(uint32_t w, uint32_t h) override {
        synced.emplace_back(w, h);
        return wanted;
    }
    bool render(const CrtFrame& f) override {
        rendered.push_back(f);
        return draws;
    }
    std::vector<std::string> take_messages() override { return std::exchange(queued, {}); }
    stage::OutputRect output() const override { return rect; }
    uint64_t texture_bytes() const override { return bytes; }
};

struct Logged {
    std::vector<std::pair<int, std::string>> lines;
    LogSink sink() {
        return [this](int level, const std::string& line) { lines.emplace_back(level, line); };
    }
};

const CrtFrame kFrame{{64, 48}, {64, 48}, {0, 0, 64, 48}, 1.3f, 2.5};

TEST(CrtPresent, WhetherTheStageReplacesThePictureDraw) {
    struct Row {
        bool stage, ready, draws;
        bool asked, drawn;
    };
    const Row rows[] = {
        {false, true, true, false, false},  // no CRT block: present draws the picture itself
        {true, false, true, false, false},  // no scene target or no back-buffer texture
        {true, true, false, true, false},   // the stage declines (inactive, no pack, a failed run)
        {true, true, true, true, true},     // the stage drew: no picture draw of the backend's
    };
    for (const Row& r : rows) {
        FakeStage fake;
        fake.draws = r.draws;
        const bool drawn = present_crt(r.stage ? &fake : nullptr, r.ready, kFrame, nullptr, nullptr, {});
        EXPECT_EQ(drawn, r.drawn) << r.stage << r.ready << r.draws;
        ASSERT_EQ(fake.rendered.size(), r.asked ? 1u : 0u);
        if (r.asked) {
            EXPECT_EQ(fake.rendered[0].gamma, 1.3f);
            EXPECT_EQ(fake.rendered[0].time, 2.5);
            EXPECT_EQ(fake.rendered[0].rect, (stage::OutputRect{0, 0, 64, 48}));
        }
    }
}

TEST(CrtPresent, MessagesAreLoggedAtInfoAndTheQueueEmptied) {
    FakeStage fake;
    fake.queued = {"crt: test/scanline loaded in 3 ms: 1 passes, 1 parameters, 0.0 MB of lookup textures",
                   "crt: off"};
    Logged log;
    EXPECT_TRUE(present_crt(&fake, true, kFrame, nullptr, nullptr, log.sink()));
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0].first, 2);
    EXPECT_EQ(log.lines[0].second,
              "crt: test/scanline loaded in 3 ms: 1 passes, 1 parameters, 0.0 MB of lookup textures (output (4, 0, 56, "
              "48), input 64x48, GPU textures 1.5 MB)");
    EXPECT_EQ(log.lines[1].second, "crt: off (output (4, 0, 56, 48), input 64x48, GPU textures 1.5 MB)");
    // Messages queued while the stage is not asked to draw are logged too; without a sink the
    // queue is still emptied.
    fake.queued = {"crt: off"};
    EXPECT_FALSE(present_crt(&fake, false, kFrame, nullptr, nullptr, {}));
    EXPECT_TRUE(fake.queued.empty());
}

TEST(CrtPresent, StatusTextGoesToTheOverlay) {
    FakeStage fake;
    auto shared = config::new_shared(config::CrtConfig{}, nullptr);
    auto settings = std::make_shared<overlay::SettingsOverlay>();
    settings->menu.status = "Saved arcade";
    // No text waiting: the overlay keeps its own.
    present_crt(&fake, true, kFrame, shared.get(), settings.get(), {});
    EXPECT_EQ(settings->menu.status, "Saved arcade");
    config::set_status(*shared, "Shader failed: no preset x");
    present_crt(&fake, true, kFrame, shared.get(), settings.get(), {});
    EXPECT_EQ(settings->menu.status, "Shader failed: no preset x");
    EXPECT_FALSE(config::take_status(*shared));
    // Without an overlay the text is taken all the same (not shown later out of turn).
    config::set_status(*shared, "Saved crt-1.png");
    present_crt(&fake, true, kFrame, shared.get(), nullptr, {});
    EXPECT_FALSE(config::take_status(*shared));
    // Without a stage present leaves the block alone.
    config::set_status(*shared, "kept");
    present_crt(nullptr, true, kFrame, shared.get(), settings.get(), {});
    EXPECT_EQ(config::take_status(*shared), "kept");
}

// The key filter holds the overlay's lock and then takes the CRT block's: present, waiting for
// the overlay, must not hold the CRT lock meanwhile. Here the test thread is the key filter.
TEST(CrtPresent, PresentWaitsForTheOverlayWithoutHoldingTheCrtLock) {
    FakeStage fake;
    auto shared = config::new_shared(config::CrtConfig{}, nullptr);
    auto settings = std::make_shared<overlay::SettingsOverlay>();
    config::set_status(*shared, "Saved crt-2.png");
    std::unique_lock overlay_lock(settings->mutex);
    std::thread present([&] { present_crt(&fake, true, kFrame, shared.get(), settings.get(), {}); });
    // Wait until present has taken the text (it then needs the overlay's lock, which we hold);
    // every look takes the CRT lock without blocking, so holding it across the overlay wait
    // would show as a lock never had here.
    bool taken = false;
    for (int tries = 0; !taken && tries < 10'000'000; ++tries) {
        std::unique_lock crt_lock(shared->status_mutex, std::try_to_lock);
        taken = crt_lock.owns_lock() && !shared->status;
        if (!taken) std::this_thread::yield();
    }
    EXPECT_TRUE(taken);
    overlay_lock.unlock();
    present.join();
    EXPECT_EQ(settings->menu.status, "Saved crt-2.png");
}

TEST(CrtPresent, TheStageNamesTheSceneSize) {
    const ViewRect view{240, 0, 1440, 1080};
    EXPECT_EQ(crt_input_size(nullptr, view), std::nullopt);
    FakeStage fake;
    EXPECT_EQ(crt_input_size(&fake, view), std::nullopt);
    fake.wanted = std::pair{1920u, 1080u};
    const auto input = crt_input_size(&fake, view);
    EXPECT_EQ(input, (Size{1920, 1080}));
    // The stage is asked with the size the picture is shown at on the screen.
    EXPECT_EQ(fake.synced, (std::vector<std::pair<uint32_t, uint32_t>>{{1440, 1080}, {1440, 1080}}));
    // The scene is then drawn at the shader's size, never render-scaled.
    EXPECT_EQ(scene_size(view, 50, input), (SceneSize{{1920, 1080}, false}));
    EXPECT_EQ(picture_rect(view), (stage::OutputRect{240, 0, 1440, 1080}));
}

// The portable CRT stage on the recording GPU, driven as present drives it.
struct RealStage final : CrtStageDriver {
    chain::testing::FakeGpu gpu;
    stage::CrtStage stage;
    explicit RealStage(std::shared_ptr<config::CrtShared> shared) : stage(gpu, std::move(shared)) {}
    std::optional<std::pair<uint32_t, uint32_t>> sync_config(uint32_t w, uint32_t h) override {
        return stage.sync_config(w, h);
    }
    bool render(const CrtFrame& f) override {
        stage::Frame frame;
        frame.picture = 100;
        frame.picture_width = f.picture.width;
        frame.picture_height = f.picture.height;
        frame.back_buffer = 200;
        frame.back_width = f.back.width;
        frame.back_height = f.back.height;
        frame.picture_rect = f.rect;
        frame.gamma = f.gamma;
        frame.time = f.time;
        frame.now = stage::Clock::now();
        return stage.render(frame);
    }
    std::vector<std::string> take_messages() override { return stage.take_messages(); }
    stage::OutputRect output() const override { return stage.output(); }
    uint64_t texture_bytes() const override { return stage.texture_bytes(); }
};

TEST(CrtPresent, FramesThroughTheStageFromOnToOff) {
    config::CrtConfig c;
    c.active = true;
    c.shader = "test/scanline";
    auto shared = config::new_shared(c, *pack::open_bytes(crtpack::write(crtpack::test_pack()).bytes));
    auto settings = std::make_shared<overlay::SettingsOverlay>();
    RealStage real(shared);
    Logged log;
    // A 1920x1080 window showing a 640x480 game at 4:3: the view is 1440x1080 at x 240.
    const ViewRect view = view_rect(1920, 1080, 640, 480, 4);
    const auto frame_of = [&](std::optional<Size> input) {
        const Size picture = input ? *input : Size{view.width, view.height};
        return CrtFrame{picture, {1920, 1080}, picture_rect(view), 1.0f, 1.0};
    };
    // On: 480 lines asked for; the stage draws the frame; its load line is logged.
    auto input = crt_input_size(&real, view);
    ASSERT_EQ(input, (Size{640, 480}));
    EXPECT_TRUE(present_crt(&real, true, frame_of(input), shared.get(), settings.get(), log.sink()));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_TRUE(log.lines[0].second.starts_with("crt: test/scanline loaded in ")) << log.lines[0].second;
    EXPECT_TRUE(log.lines[0].second.find(" (output (240, 0, 1440, 1080), input 640x480, GPU textures ") !=
                std::string::npos)
        << log.lines[0].second;
    EXPECT_FALSE(real.gpu.draws.empty());
    // Off: the stage names no size, drops its chains and says so once; present draws itself.
    c.active = false;
    config::store(*shared, c);
    log.lines.clear();
    EXPECT_EQ(crt_input_size(&real, view), std::nullopt);
    EXPECT_FALSE(present_crt(&real, true, frame_of(std::nullopt), shared.get(), settings.get(), log.sink()));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_TRUE(log.lines[0].second.starts_with("crt: off (output ")) << log.lines[0].second;
    EXPECT_EQ(crt_input_size(&real, view), std::nullopt);
    EXPECT_FALSE(present_crt(&real, true, frame_of(std::nullopt), shared.get(), settings.get(), log.sink()));
    EXPECT_EQ(log.lines.size(), 1u);
}

TEST(CrtPresent, AFailedLoadIsShownThroughThePassThroughChainAndItsStatusReachesTheOverlay) {
    config::CrtConfig c;
    c.active = true;
    c.shader = "other/bad-texture";  // its lookup texture is not an image
    auto shared = config::new_shared(c, *pack::open_bytes(crtpack::write(crtpack::test_pack()).bytes));
    auto settings = std::make_shared<overlay::SettingsOverlay>();
    RealStage real(shared);
    Logged log;
    const ViewRect view{0, 0, 640, 480};
    const auto input = crt_input_size(&real, view);
    ASSERT_TRUE(input);
    EXPECT_TRUE(present_crt(&real, true, CrtFrame{*input, {640, 480}, picture_rect(view), 1.0f, 1.0}, shared.get(),
                            settings.get(), log.sink()));
    EXPECT_TRUE(real.stage.has_passthrough_chain());
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_TRUE(log.lines[0].second.starts_with("crt: other/bad-texture failed: texture Broken: decode: "))
        << log.lines[0].second;
    EXPECT_TRUE(settings->menu.status.starts_with("Shader failed: texture Broken: decode: ")) << settings->menu.status;
    EXPECT_FALSE(config::take_status(*shared));
}

}  // namespace
}  // namespace qv::d3d
