/*
 * Tests NativeSlots against recording implementations of its three interfaces. FakeRenderer and
 * FakeHost write call names into the one Calls list owned by the host, so a test can check the
 * order of host and renderer calls together. FakeScene writes its timing reports into the
 * fixture's `reports`. The fixture's factory counts the renderers it makes and fails when
 * `factory_error` is set. Its clock moves 1 ms forward at every reading, so how long a timing
 * period lasts depends on how many readings the slots take.
 */
#include "native_slots.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

// Stand-ins for the native renderer's records, which the slots only pass through (this test
// program links neither the scene nor the frame library).
namespace qv::native {
struct NativeScene {
    int id = 0;
};
struct FrameData {
    int views = 1;
};
}  // namespace qv::native

namespace qv::d3d {
namespace {

using namespace std::chrono_literals;

// Keeps call names in the order they happen; `count` counts only entries equal to `what`.
struct Calls {
    std::vector<std::string> list;
    size_t count(std::string_view what) const { return size_t(std::count(list.begin(), list.end(), what)); }
};

// Writes each call into the shared Calls. Setting `upload_error` or `draw_error` makes that call
// fail with the given text. `stats` is, in order, 10 triangles, 2 draws, 3 chunks and 4 instances
// per view.
struct FakeRenderer : NativeRenderer {
    Calls* calls;
    std::optional<std::string> upload_error, draw_error;
    DrawStats stats{10, 2, 3, 4};
    explicit FakeRenderer(Calls* c) : calls(c) {}
    std::expected<UploadCounts, std::string> upload_scene(const native::NativeScene&) override {
        calls->list.push_back("upload");
        if (upload_error) return std::unexpected(*upload_error);
        // These counts are the numbers in the upload log line that
        // PrepareMakesTheRendererOnceAndTellsTheUpload checks; 3 * 1048576 bytes appear there as
        // "3.0 MB".
        return UploadCounts{5, 2, 3 * 1048576, 7, 8, 9, 100, 50, 400, 12.5};
    }
    std::expected<void, std::string> set_frame(const native::FrameData&) override {
        calls->list.push_back("set_frame");
        return {};
    }
    std::expected<DrawStats, std::string> draw_view(const native::FrameData&, uint32_t view, const NativeTargets&,
                                                    uint8_t) override {
        calls->list.push_back("draw " + std::to_string(view));
        if (draw_error) return std::unexpected(*draw_error);
        return stats;
    }
    void unbind() override { calls->list.push_back("unbind"); }
    std::vector<native::BackingResult> take_backing_results(bool) override {
        // One result every time, so `backing_counts` is empty only when no renderer has been made.
        return {native::BackingResult{7, {}, {}, 0}};
    }
    // A timer can always be started, and every collection gives 1.5 ms, so GPU timing always has
    // data.
    bool begin_timing() override { return true; }
    void end_timing() override {}
    std::vector<double> collect_timing_ms() override { return {1.5}; }
};

struct FakeHost : NativeHost {
    Calls calls;
    bool scaled = false;
    bool has_scene_target() override { return true; }
    void clear_side_bars() override { calls.list.push_back("side bars"); }
    NativeTargets targets() override {
        NativeTargets t;
        // 320x240 is the size that the bench log line prints.
        t.scene = {320, 240};
        // Any non-null pointer will do here. The draw-order test sets `scaled` so that a coverage
        // view exists, and that is the case in which it expects "resolve pending".
        t.coverage_view = scaled ? this : nullptr;
        return t;
    }
    void mark_resolve_pending() override { calls.list.push_back("resolve pending"); }
    void forget_pipeline() override {}
    void rebind_scene() override { calls.list.push_back("rebind"); }
    void present() override { calls.list.push_back("present"); }
    void flush() override {}
    uint8_t texture_filter() override { return 1; }
    bool vsync() override { return false; }
    void* device() override { return nullptr; }
    void* context() override { return nullptr; }
};

struct FakeScene : NativeTestScene {
    native::NativeScene s;
    // Two views, so one tick of the test draws views 0 and 1. With the renderer's stats this gives
    // the first-frame log line's 4 draws, 20 triangles, 6 chunks and 8 instances.
    native::FrameData f{2};
    std::vector<std::string>* reports;
    explicit FakeScene(std::vector<std::string>* r) : reports(r) {}
    const native::NativeScene& scene() const override { return s; }
    const native::FrameData& animate(double) override { return f; }
    uint32_t view_count() const override { return uint32_t(f.views); }
    void report_timing(const TestTiming& t, Size, std::string_view suffix) override {
        // Puts the suffix and the count of build samples in one string; the bench report reads
        // "report bench 50".
        reports->push_back("report" + std::string(suffix) + " " + std::to_string(t.build.count));
    }
};

class Native : public ::testing::Test {
protected:
    // With no mode there is no test setup, so the slots run only the backend's operations.
    NativeSlots make(std::optional<NativeTestMode> mode = std::nullopt, std::optional<uint64_t> bench = std::nullopt) {
        std::optional<NativeTestSetup> setup;
        if (mode) setup = NativeTestSetup{*mode, bench, std::make_unique<FakeScene>(&reports)};
        // The factory reads `factory_error` when it is called, so a test can set it after `make`
        // and before the first `prepare`. The clock passed last moves `now` forward 1 ms at each
        // reading.
        return NativeSlots(
            host,
            [this](void*, void*) -> std::expected<std::unique_ptr<NativeRenderer>, std::string> {
                ++made;
                if (factory_error) return std::unexpected(*factory_error);
                auto r = std::make_unique<FakeRenderer>(&host.calls);
                // Not an owner: the slots own the renderer, and the test keeps this pointer to
                // change its errors and stats after it is made.
                renderer = r.get();
                // Copied once, when the renderer is made, so `upload_error` must be set before the
                // slots first need a renderer.
                renderer->upload_error = upload_error;
                return r;
            },
            std::move(setup), [this](int level, const std::string& line) { lines.push_back(std::to_string(level) + " " + line); },
            [this] { return now += 1ms; });
    }
    // Log lines are stored as "<level> <text>", so a prefix such as "2 native test" also selects
    // the level.
    size_t told(std::string_view prefix) const {
        return size_t(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
    }

    FakeHost host;
    FakeRenderer* renderer = nullptr;
    int made = 0;
    std::optional<std::string> factory_error, upload_error;
    std::vector<std::string> lines, reports;
    NativeSlots::Clock::time_point now{};
    native::NativeScene scene;
    native::FrameData frame;
};

TEST_F(Native, WithoutARendererNothingIsDrawnAndNothingFails) {
    NativeSlots slots = make();
    EXPECT_TRUE(slots.backing_counts(true).empty());
    EXPECT_TRUE(slots.frame(frame));
    // With no renderer, a draw still succeeds but counts nothing, and the host is never called.
    auto d = slots.draw(frame, 0);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->draws, 0u);
    EXPECT_TRUE(host.calls.list.empty());
    EXPECT_FALSE(slots.drop_batch(true));  // no test: the game's batches are drawn
    EXPECT_FALSE(slots.keeps_clears_off());
}

TEST_F(Native, PrepareMakesTheRendererOnceAndTellsTheUpload) {
    NativeSlots slots = make();
    ASSERT_TRUE(slots.prepare(scene));
    ASSERT_TRUE(slots.prepare(scene));
    // The second prepare reuses the renderer made by the first.
    EXPECT_EQ(made, 1);
    EXPECT_EQ(lines.front(),
              "2 native renderer: 5 textures in 2 arrays (3.0 MB RGBA8), 7 materials in 8 batches, 9 chunks, 100 static "
              "+ 50 mesh triangles, 400 vertices, uploaded in 12.5 ms");
    EXPECT_EQ(slots.backing_counts(false).size(), 1u);
    // Errors come back unchanged.
    factory_error = "shader compile failed: x";
    NativeSlots other = make();
    auto r = other.prepare(scene);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "shader compile failed: x");
}

TEST_F(Native, AViewIsDrawnBetweenTheSideBarsAndTheRebind) {
    NativeSlots slots = make();
    ASSERT_TRUE(slots.prepare(scene));
    host.calls.list.clear();
    host.scaled = true;
    // 5e9 is above the 32-bit maximum of 4294967295, so the drawn count shows the limit and does
    // not wrap around.
    renderer->stats.triangles = 5'000'000'000ull;
    auto d = slots.draw(frame, 1);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->triangles, 4294967295u);  // what does not fit in 32 bits
    EXPECT_EQ(d->draws, 2u);
    // The side bars are cleared and the resolve is marked before drawing, and after drawing the
    // renderer unbinds before the scene target is bound again, so the Glide path goes on from a
    // known state.
    EXPECT_EQ(host.calls.list,
              (std::vector<std::string>{"side bars", "resolve pending", "draw 1", "unbind", "rebind"}));
    renderer->draw_error = "lost device";
    auto e = slots.draw(frame, 0);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), "lost device");
}

TEST_F(Native, ReplaceModeDropsTheGames3DAndDrawsTheTestInItsPlace) {
    NativeSlots slots = make(NativeTestMode::Replace);
    // One simulated game frame: two 3D batches, two 2D batches, then a picture, the frame end and
    // present.
    for (int f = 0; f < 3; ++f) {
        EXPECT_TRUE(slots.drop_batch(true)) << f;   // the game's world
        EXPECT_TRUE(slots.drop_batch(true)) << f;
        // The first 2D batch after the game's 3D is where the test scene is drawn. From then until
        // after_present, clears are kept off so they do not wipe out the test scene.
        EXPECT_FALSE(slots.drop_batch(false)) << f;  // its 2D: the test drawn first
        EXPECT_TRUE(slots.keeps_clears_off());
        EXPECT_FALSE(slots.drop_batch(false)) << f;
        slots.before_picture();
        slots.before_present();
        slots.after_present();
        EXPECT_FALSE(slots.keeps_clears_off());
    }
    // The test runs once per frame, even though before_picture and before_present each also get a
    // chance to run it.
    EXPECT_EQ(slots.test_ticks(), 3u);  // once per frame
    EXPECT_EQ(slots.shown_frames(), 3u);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(told("2 native test: scene uploaded in "), 1u);
    EXPECT_EQ(told("2 native test: first frame: 4 draws, 20 triangles, 6 chunks and 8 instances visible (all views)"), 1u);
    // A frame in which the game drew no 3D: no test.
    EXPECT_FALSE(slots.drop_batch(false));
    slots.before_present();
    EXPECT_EQ(slots.test_ticks(), 3u);
    // A frame whose 3D is followed by pictures only: the test before the pictures.
    slots.drop_batch(true);
    slots.before_picture();
    EXPECT_EQ(slots.test_ticks(), 4u);
}

TEST_F(Native, OverModeDrawsTheTestOverEveryFrame) {
    NativeSlots slots = make(NativeTestMode::Over);
    EXPECT_FALSE(slots.drop_batch(true));
    slots.before_present();
    slots.after_present();
    slots.before_present();
    slots.after_present();
    EXPECT_EQ(slots.test_ticks(), 2u);
    EXPECT_FALSE(slots.keeps_clears_off());
}

TEST_F(Native, AFailedUploadEndsTheTest) {
    upload_error = "out of memory";
    NativeSlots slots = make(NativeTestMode::Over);
    slots.before_present();
    EXPECT_FALSE(slots.has_test());
    // Level 0 is the level of this message. The test is then dropped for good.
    EXPECT_EQ(lines.back(), "0 native test: upload failed: out of memory; test off");
    slots.before_present();
    // A second try does not make a renderer again: the test is gone and nothing else asks for one.
    EXPECT_EQ(made, 1);
}

TEST_F(Native, DrawingFailuresAreToldForTheFirstThreeTicks) {
    NativeSlots slots = make(NativeTestMode::Over);
    slots.test_tick();  // uploads
    renderer->draw_error = "bad view";
    for (int i = 0; i < 5; ++i) slots.test_tick();
    // Tick 1 was the upload and drew without error, so only two of the failing ticks, 2 and 3,
    // fall within the first three.
    EXPECT_EQ(told("1 native test: drawing failed: bad view"), 2u);  // ticks 2 and 3 of 6
    EXPECT_EQ(slots.test_ticks(), 6u);
}

TEST_F(Native, TheBenchRunsOnceAfter300TicksAndPresentsItsFrames) {
    // Over mode with a bench of 50 frames.
    NativeSlots slots = make(NativeTestMode::Over, 50);
    for (int i = 0; i < 299; ++i) {
        slots.before_present();
        slots.after_present();
    }
    EXPECT_EQ(host.calls.count("present"), 0u);
    EXPECT_EQ(told("2 native bench: "), 0u);
    slots.before_present();
    slots.after_present();  // the 300th tick: the bench
    // The bench presents each of its own frames through the host. It also counts them as ticks and
    // shown frames, which gives 300 + 50 = 350.
    EXPECT_EQ(host.calls.count("present"), 50u);
    EXPECT_EQ(slots.test_ticks(), 350u);
    EXPECT_EQ(slots.shown_frames(), 350u);
    EXPECT_EQ(told("2 native bench: 50 frames of the test scene alone at 320x240 (vsync false)"), 1u);
    EXPECT_EQ(told("2 native bench: 50 frames in "), 1u);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), "report bench 50");
    for (int i = 0; i < 400; ++i) {
        slots.before_present();
        slots.after_present();
    }
    EXPECT_EQ(host.calls.count("present"), 50u);  // once only
    // Timing reports every 5 s of the test clock (1 ms per reading here).
    EXPECT_GE(reports.size(), 2u);
}

// The period after the bench starts when the bench ends: it neither reports the bench's frames
// again nor counts the bench's time towards its five seconds.
TEST_F(Native, ThePeriodAfterTheBenchStartsWhenTheBenchEnds) {
    NativeSlots slots = make(NativeTestMode::Over, 50);
    for (int i = 0; i < 300; ++i) {
        slots.before_present();
        slots.after_present();
    }
    ASSERT_FALSE(reports.empty());
    ASSERT_EQ(reports.back(), "report bench 50");
    const size_t reported = reports.size();
    now += 4900ms;  // with the few readings of one frame, still short of five seconds
    slots.before_present();
    slots.after_present();
    EXPECT_EQ(reports.size(), reported) << "a period closed less than five seconds after the bench";
    now += 200ms;
    slots.before_present();
    slots.after_present();
    ASSERT_EQ(reports.size(), reported + 1);
    EXPECT_EQ(reports.back(), "report 2");  // the two frames since the bench
}

}  // namespace
}  // namespace qv::d3d
