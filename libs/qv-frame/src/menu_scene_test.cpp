/*
 * Tests the menu frame logic: interpolation limits checked case by case against one base camera,
 * angle wrapping in interpolate_camera, parsing of the steps setting, swap handling, and scene
 * identity decisions. present_menu_frames is driven by FakePresenter, whose clock moves only in
 * sleep_until and draw, so every presented t and deadline decision is exact.
 */
#include "menu_scene.hpp"

#include <gtest/gtest.h>

namespace qv::menus {
namespace {

using namespace std::chrono_literals;

// Far enough from clock zero that earlier starts, such as kT0 - 150 ms, stay representable.
const Time kT0 = Time{} + 1000s;

// A frame with a single view whose capture is 3.
MenuFrame frame_of(uint64_t n, Time start, native::GameCamera cam, bool request = false) {
    return {start, n, {{cam, 3, request}}};
}

TEST(MenuFrames, InterpolationLimits) {
    // Axis 1 starts at 2040, so turning it by 16 crosses 2048 and must still count as a 16-unit
    // turn.
    const native::GameCamera base{{100, 2040, 0}, {0, 0, 0}};
    struct Case {
        const char* name;
        native::GameCamera cam;
        Clock::duration apart;
        uint64_t next;
        bool request;
        std::optional<uint32_t> steps;
        bool ok;
    };
    const auto turned = [&](int axis, double d) {
        auto c = base;
        c.angles[axis] += d;
        return c;
    };
    const auto moved = [&](double d) {
        auto c = base;
        c.pos[2] += d;
        return c;
    };
    for (const auto& k : {
             Case{"angle 140", turned(0, 140), 20ms, 8, false, {}, true},
             Case{"angle 141", turned(0, 141), 20ms, 8, false, {}, false},
             Case{"angle -141", turned(0, -141), 20ms, 8, false, {}, false},
             Case{"angle through 2048", turned(1, 16), 20ms, 8, false, {}, true},
             Case{"position 3000", moved(3000), 20ms, 8, false, {}, true},
             Case{"position 3001", moved(3001), 20ms, 8, false, {}, false},
             Case{"0.1 s apart", base, 100ms, 8, false, {}, true},
             Case{"0.15 s apart", base, 150ms, 8, false, {}, false},
             Case{"0.15 s apart with steps", base, 150ms, 8, false, 3u, true},
             Case{"skipped frame", base, 20ms, 9, false, {}, false},
             Case{"request differs", base, 20ms, 8, true, {}, false},
         }) {
        // The previous frame is always game frame 7 at kT0 with the base camera. Each case varies
        // the next frame's number, start, camera, request flag and steps.
        EXPECT_EQ(interpolable(frame_of(7, kT0, base), frame_of(k.next, kT0 + k.apart, k.cam, k.request), k.steps),
                  k.ok)
            << k.name;
    }
    auto two = frame_of(8, kT0 + 20ms, base);
    two.views.push_back(two.views[0]);
    // A second view in only one frame fails on the view count alone.
    EXPECT_FALSE(interpolable(frame_of(7, kT0, base), two, {}));
}

TEST(MenuFrames, AnglesTakeTheShortWayRound) {
    // Axis 1 moves by exactly 1024, which stays positive, giving 512. Axis 2 goes from 100 to 50
    // by -50, giving 75.
    const auto c = interpolate_camera({{2040, 0, 100}, {0, 0, 0}}, {{8, 1024, 50}, {10, 20, -30}}, 0.5);
    EXPECT_DOUBLE_EQ(c.angles[0], 0.0);  // 2040 + 8: through 2048
    EXPECT_DOUBLE_EQ(c.angles[1], 512.0);
    EXPECT_DOUBLE_EQ(c.angles[2], 75.0);
    EXPECT_EQ(c.pos, (std::array<double, 3>{5, 10, -15}));
}

// A clock that moves only when told: drawing an extra frame takes `draw_time`.
class FakePresenter final : public MenuPresenter {
public:
    Time now() override { return clock; }
    // Never moves the clock backward, as a real sleep would not.
    void sleep_until(Time t) override { clock = std::max(clock, t); }
    void draw(std::span<const MenuView>, std::span<const MenuView>, size_t count, float t) override {
        ts.push_back(t);
        counts.push_back(count);
        // Each draw advances the clock, so the timed loop's estimates and deadline checks are
        // deterministic.
        clock += draw_time;
    }
    bool wait_ready(double) override { return ready; }
    void end_frame() override { ++presents; }
    Time clock = kT0;
    Clock::duration draw_time = 4ms;
    bool ready = true;
    std::vector<float> ts;
    std::vector<size_t> counts;
    int presents = 0;
};

// Two menu frames 20 ms apart, the second just recorded.
MenuFrames two_frames(Time second_start) {
    // Frame 7 starts 20 ms before second_start, and one recorded view waits, so presenting as game
    // frame 8 gives an interpolable pair.
    MenuFrames m;
    m.current = frame_of(7, second_start - 20ms, {});
    m.frame_start = second_start;
    m.recording = true;
    m.recorded = {{{}, 5, false}};
    return m;
}

TEST(MenuFrames, InterpStepsSwitch) {
    EXPECT_EQ(interp_steps(" 3 "), 3u);
    EXPECT_FALSE(interp_steps("0").has_value());
    EXPECT_FALSE(interp_steps("x").has_value());
    EXPECT_FALSE(interp_steps(nullptr).has_value());
}

TEST(MenuFrames, StepsPresentExactlyThatManyFrames) {
    FakePresenter p;
    auto m = two_frames(kT0);
    sink::MemorySink log;
    // The count passed to draw is 1, the smaller of the two frames' view counts.
    present_menu_frames(m, 8, p, {.steps = 3u}, log);
    EXPECT_EQ(p.presents, 3);
    ASSERT_EQ(p.ts.size(), 3u);
    EXPECT_FLOAT_EQ(p.ts[0], 1.0f / 3);
    EXPECT_FLOAT_EQ(p.ts[1], 2.0f / 3);
    EXPECT_FLOAT_EQ(p.ts[2], 1.0f);
    EXPECT_EQ(p.counts[0], 1u);
    EXPECT_EQ(m.stats.extra, 3u);
    EXPECT_FALSE(m.recording);
    EXPECT_TRUE(m.recorded.empty());
    EXPECT_EQ(m.current->frame, 8u);
}

TEST(MenuFrames, TimedFramesStopBeforeTheDeadline) {
    FakePresenter p;
    // The first extra frame is drawn 1 ms after the frame's start.
    p.clock = kT0 + 1ms;
    auto m = two_frames(kT0);
    sink::MemorySink log;
    present_menu_frames(m, 8, p, {}, log);
    // At 1, 5, 9 and 13 ms; at 17 ms a 4 ms frame would end past 18.5 ms.
    ASSERT_EQ(p.ts.size(), 4u);
    EXPECT_EQ(p.presents, 4);
    EXPECT_NEAR(p.ts[0], 1.5 / 20.0, 1e-6);
    EXPECT_NEAR(p.ts[1], 9.0 / 20.0, 1e-6);
    EXPECT_NEAR(p.ts[3], 17.0 / 20.0, 1e-6);
    // Every draw takes 4 ms and the first sample seeds the average, so it stays at 4 ms.
    EXPECT_NEAR(m.stats.smoothed_draw, 0.004, 1e-9);

    // A backend that is not ready drops the frame; the frame as drawn is presented once.
    FakePresenter late;
    late.ready = false;
    auto n = two_frames(kT0);
    present_menu_frames(n, 8, late, {}, log);
    EXPECT_EQ(late.presents, 1);
    EXPECT_EQ(n.stats.dropped, 1u);
    EXPECT_EQ(n.stats.extra, 0u);

    // A frozen clock with instant drawing never loops without end.
    FakePresenter frozen;
    // With zero drawing time the deadline is never reached, and only the per-swap cap of 64 ends
    // the loop.
    frozen.draw_time = 0ms;
    auto f = two_frames(kT0);
    present_menu_frames(f, 8, frozen, {}, log);
    EXPECT_LE(frozen.presents, 64);
}

TEST(MenuFrames, AFrameRateCapPacesTheExtraFrames) {
    FakePresenter p;
    p.clock = kT0 + 1ms;
    auto m = two_frames(kT0);
    sink::MemorySink log;
    // At 100 fps the period is 10 ms, and the next paced time ends at 21 ms, past the 18.5 ms
    // deadline.
    present_menu_frames(m, 8, p, {.fps_cap = 100.0}, log);
    // At 1 ms, then after sleeping to 11 ms; the next at 21 ms would be past the deadline.
    ASSERT_EQ(p.ts.size(), 2u);
    EXPECT_NEAR(p.ts[0], 1.5 / 20.0, 1e-6);
    EXPECT_NEAR(p.ts[1], 15.0 / 20.0, 1e-6);
    EXPECT_EQ(*m.next_present, kT0 + 21ms);
}

TEST(MenuFrames, AFrameThatCannotBeInterpolatedIsPresentedOnce) {
    FakePresenter p;
    auto m = two_frames(kT0);
    // The previous start is moved to 150 ms before, above the 0.1 s start limit in timed mode.
    m.current->start = kT0 - 150ms;
    sink::MemorySink log;
    present_menu_frames(m, 8, p, {.probe = true}, log);
    EXPECT_EQ(p.presents, 1);
    EXPECT_TRUE(p.ts.empty());
    const auto lines = log.starting_with("menu probe: game frame 8 not interpolated: frames 7 / 8, 150.0 ms apart");
    EXPECT_EQ(lines.size(), 1u);
}

TEST(MenuFrames, ASwapNotPresentedDropsTheFrames) {
    auto m = two_frames(kT0);
    sink::MemorySink log;
    // 12.5 ms after the frame start, which the probe line prints as Some(12.5ms).
    EXPECT_TRUE(native_drew_menu_frame(m, true, true, 8, {.probe = true}, kT0 + 12500us, log));
    EXPECT_EQ(log.starting_with("menu probe swap")[0],
              "menu probe swap at game frame 8: recording true, views 1, frame start Some(12.5ms), due true");
    // With interpolation off the swap is not due, so the recording, start and frames are cleared.
    EXPECT_FALSE(native_drew_menu_frame(m, false, true, 8, {}, kT0, log));
    EXPECT_FALSE(m.recording);
    EXPECT_FALSE(m.current.has_value());
    EXPECT_FALSE(m.frame_start.has_value());
}

TEST(MenuFrames, IdentityReuseAndRememberedFailure) {
    MenuFrames m;
    EXPECT_EQ(decide_scene(m, 1, false), SceneDecision::Build);
    scene_built(m, true);
    // The same identity with a ready scene and a successful build is reused.
    EXPECT_EQ(decide_scene(m, 1, true), SceneDecision::Reuse);
    m.current = MenuFrame{};
    EXPECT_EQ(decide_scene(m, 2, true), SceneDecision::Build);
    EXPECT_FALSE(m.current.has_value());
    scene_built(m, false);
    // A failed identity is skipped on every retry until a different identity arrives.
    EXPECT_EQ(decide_scene(m, 2, false), SceneDecision::Skip);
    EXPECT_EQ(decide_scene(m, 2, false), SceneDecision::Skip);
    EXPECT_EQ(decide_scene(m, 3, false), SceneDecision::Build);
}

}  // namespace
}  // namespace qv::menus
