/*
 * Checks the test mode's pieces against fixed expectations: the parsing of QV_NATIVE_TEST and
 * QV_NATIVE_BENCH, the linear fog table, the frame that animate fills at chosen times, and the
 * timing line AnimatedTestScene logs. Most tests share one scene built with default options.
 * Others build a small TestScene by hand, or a scene with options set. The backend test drives its
 * own clock through an injected now function, so the reported period is exact.
 */
#include "animate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace qv::animate {
namespace {

// A function-local static, so test_scene::build runs once, on first use, and every test calling
// this sees the same scene.
const test_scene::TestScene& scene() {
    static const auto ts = test_scene::build({});
    return ts;
}

TEST(Animate, SwitchesOfTheTestMode) {
    struct Case { const char* value; std::optional<TestMode> mode; };
    // Only an exact match, case aside, turns the mode off: " off" keeps its space and so falls to
    // Replace.
    const Case modes[] = {{nullptr, {}}, {"", {}}, {"0", {}}, {"OFF", {}}, {"1", TestMode::Replace},
                          {"on", TestMode::Replace}, {"replace", TestMode::Replace}, {" off", TestMode::Replace},
                          {"OVER", TestMode::Over}, {"2", TestMode::Over}};
    for (const auto& c : modes) EXPECT_EQ(parse_mode(c.value), c.mode) << (c.value ? c.value : "unset");
    struct Bench { const char* value; std::optional<uint32_t> frames; };
    // 4294967296 is one past the largest uint32_t and is refused, while 4294967295 fits and is
    // capped to kMaxBenchFrames. "0" is refused for not being above 0, and "+" for having no
    // digits.
    const Bench benches[] = {{"+25", 25}, {"25", 25}, {"0", {}}, {"4294967296", {}}, {"-3", {}}, {"", {}},
                             {"+", {}}, {"12x", {}}, {nullptr, {}}, {"4294967295", kMaxBenchFrames}};
    for (const auto& c : benches) EXPECT_EQ(parse_bench(c.value), c.frames) << (c.value ? c.value : "unset");
    EXPECT_EQ(mode_name(TestMode::Over), "Over");
}

TEST(Animate, LinearFogTable) {
    const auto fog = linear_fog_table(0xA8C0D8, 14000, 46000);
    // With near 14000 and far 46000 the table stays 0 through entry 55, then rises over the last
    // eight entries to 255.
    for (int i = 0; i < 56; ++i) EXPECT_EQ(fog.table[i], 0) << i;
    const uint8_t tail[8] = {19, 38, 63, 97, 150, 187, 237, 255};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(fog.table[56 + i], tail[i]);
    EXPECT_EQ(fog.colour, 0xA8C0D8u);
}

TEST(Animate, EyeAndClocksAlongThePath) {
    struct Case { double t; std::array<double, 3> eye; uint32_t clock, phase; };
    // The expected clocks grow linearly: anim_clock gains 2048 a second modulo 16384, and
    // env_phase gains 16384 a second modulo 65536. At t = 27.3 they are 55910 - 3 x 16384 = 6758
    // and 447283 - 6 x 65536 = 54067.
    const Case cases[] = {
        {0.0, {3020000.0, 364.5128289354264, -2000000.0}, 0, 0},
        {2.0, {3019371.6632225728, 386.9180780676997, -1996020.9618053623}, 4096, 32768},
        {4.0, {3017526.133600877, 539.2809966630549, -1992291.9412143726}, 8192, 0},
        {27.3, {2980829.5642196527, 353.71482735078035, -2004560.3081995195}, 6758, 54067},
    };
    native::FrameData f;
    for (const auto& c : cases) {
        animate(scene(), c.t, f);
        ASSERT_EQ(f.views.size(), 2u);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(f.views[0].eye[i], c.eye[i], 1e-6) << c.t;
        // The mirror's eye sits 20 units above the main view's at every tested time.
        EXPECT_NEAR(f.views[1].eye[1], c.eye[1] + 20.0, 1e-6);
        EXPECT_EQ(f.anim_clock, c.clock) << c.t;
        EXPECT_EQ(f.env_phase, c.phase) << c.t;
        EXPECT_EQ(f.stamp, 0u);
        EXPECT_EQ(f.static_fades.size(), 2121u);
        EXPECT_EQ(f.dynamic_instances.size(), 140u);
        ASSERT_EQ(f.extra_instances.size(), 2u);
        EXPECT_EQ(f.extra_instances[0].mesh.indices.size(), 70u * 6);
        EXPECT_EQ(f.extra_instances[1].mesh.ranges[0].material, 13u);
        ASSERT_TRUE(f.views[0].fog);
        EXPECT_EQ(f.views[0].fog->table[63], 255);
    }
    // At t = 0 the main view looks along +z (the path's tangent), 0.12 rad down.
    animate(scene(), 0.0, f);
    // Elements 7 and 8 are the forward axis's y and z, here -sin 0.12 and cos 0.12.
    EXPECT_NEAR(f.views[0].rotation[8], std::cos(0.12), 1e-6);
    EXPECT_NEAR(f.views[0].rotation[7], -std::sin(0.12), 1e-6);
    EXPECT_NEAR(f.views[0].rotation[0], -1.0, 1e-6);  // right is -x when looking along +z, y up
    // The mirror looks back along -z, tilted by 0.05 rad.
    EXPECT_NEAR(f.views[1].rotation[8], -std::cos(0.05), 1e-6);
    EXPECT_EQ(f.views[0].clear, 0xFFD8C0A8u);
    EXPECT_EQ(f.views[1].clear, 0xFF000000u);
    ASSERT_TRUE(f.views[0].sky);
    EXPECT_EQ(f.views[0].sky->texture, 20u);
    EXPECT_EQ(f.views[0].sky->window[3], 255.0f);
    // Looking 0.12 rad down: the horizon lies 400 tan 0.12 above the centre; the window spans
    // the half field of view either side of yaw 0.
    const double horizon = 240.0 - 400.0 * std::tan(0.12);
    EXPECT_NEAR(f.views[0].sky->horizon, horizon, 1e-3);
    EXPECT_NEAR(f.views[0].sky->window[2], 255.0 - horizon / 2.0, 1e-3);
    EXPECT_NEAR(f.views[0].sky->window[0], -0.6747409494924117 / std::numbers::pi * 256.0, 1e-4);
    EXPECT_NEAR(f.views[0].sky->window[1], 0.6747409494924117 / std::numbers::pi * 256.0, 1e-4);
    EXPECT_EQ(f.views[0].sky->ground_colour, 0x405040u);
    // The mirror's window runs the other way round.
    ASSERT_TRUE(f.views[1].sky);
    EXPECT_GT(f.views[1].sky->window[0], f.views[1].sky->window[1]);
    EXPECT_LT(f.views[0].sky->window[0], f.views[0].sky->window[1]);
}

TEST(Animate, StaticFades) {
    test_scene::TestScene s;
    // Kind 2 fades with distance from the eye: 20000 and 24000 give 255 and 30000 gives 0. At
    // 27000, halfway between 24000 and 30000, it gives 127; the kind 3 static stays 255 here.
    s.fade_kinds = {2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 3};
    s.positions = {{27000, 0, 0}, {0, 0, 24000}, {0, 0, 30000}, {16000, 0, 12000}, {}, {}, {}, {}, {}, {}, {}};
    std::vector<uint8_t> out;
    static_fades(s, 3.0, {0, 0, 0}, out);
    ASSERT_EQ(out.size(), 11u);
    EXPECT_EQ(out[0], 127);
    EXPECT_EQ(out[1], 255);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(out[3], 255);  // 20000 away
    EXPECT_EQ(out[5], 0);    // blinking: sin(5 x 0.37 + 3 x 0.9) x 1.4 + 0.5 is below 0
    EXPECT_EQ(out[7], 255);  // not a multiple of 5: never blinks
    EXPECT_EQ(out[10], 255);
}

TEST(Animate, FeaturesLeftOut) {
    native::FrameData f;
    animate(scene(), 3.0, f);
    const auto& mul = f.extra_instances[1].mesh;
    EXPECT_EQ(mul.vertices[0].colour, (std::array<uint8_t, 4>{255, 255, 255, 255}));  // the second object's square
    // Setting these three options leaves their features out, and all 140 ground squares then go
    // into one mesh.
    auto off = test_scene::build({.fade = true, .sky = true, .multiply = true});
    animate(off, 3.0, f);
    ASSERT_EQ(f.extra_instances.size(), 1u);
    EXPECT_EQ(f.extra_instances[0].mesh.indices.size(), 140u * 6);
    EXPECT_EQ(f.extra_instances[0].mesh.ranges[0].material, 8u);
    EXPECT_TRUE(f.static_fades.empty());
    EXPECT_FALSE(f.views[0].sky);
    EXPECT_FALSE(f.views[1].sky);
    EXPECT_EQ(f.views[0].clear, 0xFFD8C0A8u);
}

TEST(Animate, MovingObjects) {
    native::FrameData f;
    const double t = 5.5;
    animate(scene(), t, f);
    for (size_t j = 0; j < scene().objects.size(); ++j) {
        const auto& o = scene().objects[j];
        const auto& d = f.dynamic_instances[j];
        // b is the bounce, between 0 and 1. At t = 5.5 the kind-0 phase adds 16500 before the
        // modulo, so a phase-0 object would get 116. Objects of any other kind ride 120 higher and
        // use mesh 1031.
        const double b = 0.5 + 0.5 * std::sin(1.7 * t + o.phase);
        const double y = 0.5 * o.sy + o.y + 400.0 * b + 60.0 + (o.kind ? 120.0 : 0.0);
        EXPECT_NEAR(d.position[1], y, 1e-6);
        EXPECT_LT(d.phase, 16384);
        EXPECT_GE(d.phase, 0);
        EXPECT_EQ(d.mesh, o.kind ? 1031u : o.mesh);
        if (o.kind == 0) {
            EXPECT_EQ(d.phase, int32_t(int64_t(o.phase * 5000.0 + t * 3000.0) % 16384));
        }
    }
}

}  // namespace
}  // namespace qv::animate

namespace qv::animate {
namespace {

// The injected clock stays at its epoch until moved, so the period measured from the first animate
// to the report is exactly the 5000 ms added.
TEST(Animate, TestSceneForTheBackend) {
    using Clock = AnimatedTestScene::Clock;
    Clock::time_point now{};
    std::vector<std::string> lines;
    AnimatedTestScene s(test_scene::build({}), [&](int, const std::string& l) { lines.push_back(l); },
                        [&] { return now; });
    d3d::TestTiming t;
    s.report_timing(t, {640, 480}, "");
    EXPECT_TRUE(lines.empty());  // no period before the first frame
    EXPECT_EQ(s.animate(2.0).anim_clock, 4096u);
    s.animate(2.5);
    now += std::chrono::milliseconds(5000);
    t.build.add(1.0);
    t.build.add(3.0);
    t.submit.add(0.5);
    t.submit.add(1.5);
    t.draws = 100;
    t.triangles = 1001;
    // Per-frame figures are divided by the two frames. Build samples 1 and 3 average 2.000 ms, and
    // submit samples 0.5 and 1.5 average 1.000 with a max of 1.500. 100 draws give 50, 1001
    // triangles print as 500 at no decimals, and 2 frames in 5 s show 0.4 fps.
    s.report_timing(t, {640, 480}, " bench");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "native test bench: 640x480: 2 frames in 5.00 s = 0.4 fps shown; per frame: build 2.000 ms, submit 1.000 ms "
              "(max 1.500), GPU 0.000 ms (max 0.000, 0 samples), 50 draws, 500 triangles");
    EXPECT_EQ(s.view_count(), 2u);
    EXPECT_EQ(s.scene().statics.size(), 2121u);
}

}  // namespace
}  // namespace qv::animate
