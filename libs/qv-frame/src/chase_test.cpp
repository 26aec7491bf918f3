/*
 * Tests the chase camera against small fixture scenes: pull_in for the eye pull and its smoothing,
 * near_plane for the near-plane depth, view_slopes, interpolate_target and env_switch. Corridor
 * keeps one grid, one car-box map and one CameraSlot across calls, so a run of frame() calls acts
 * like consecutive game frames on one view slot. Each view looks along z from x = 0, y = 150, and
 * the expected distances fit a followed point 150 units above the car at the origin.
 */
#include "chase.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "camera_fixture.hpp"
#include "near_plane.hpp"

namespace qv::camera {
namespace {

using fixture::view_at;

// A valid target with zero position and angles, using the fixture's car model so its box is found
// in Corridor::boxes.
CameraTarget car_at_origin() { return {.valid = 1, .model = fixture::kCarModel}; }

struct Corridor {
    explicit Corridor(float back) {
        auto s = fixture::corridor(back);
        grid = build_grid(s.scene, s.static_metas, 120.0f, false);
        boxes[fixture::kCarModel] = fixture::car_box();
    }
    CameraGrid grid;
    std::map<uint32_t, CarBox> boxes;
    CameraSlot slot;
    // A new View is built on every call, but the slot persists, so the frame number, mode and
    // game-camera position passed here decide whether the slot's history is continued or
    // restarted; last keeps the pulled view so the test can read the eye it produced.
    PullResult frame(uint64_t n, double eye_z, int32_t mode = 3, Vec3 camera = {}) {
        auto v = view_at({0, 150, eye_z});
        CameraStep step{.frame = n, .camera = camera};
        auto r = pull_in(grid, boxes, slot, v, car_at_origin(), mode, true, 0.0, step);
        last = v;
        return r;
    }
    native::View last;
};

TEST(ChaseCamera, AWallBehindTheEyePullsItIn) {
    Corridor c(-440.0f);  // V = D + 40
    auto r = c.frame(1, -400);
    EXPECT_EQ(r.hit, 1u);
    EXPECT_DOUBLE_EQ(r.distance, 400.0);
    EXPECT_DOUBLE_EQ(r.hit_distance, 440.0);
    // The expected values fit target = 64 − (V − D) and hard = 24 − (V − D), each floored at 0:
    // here V − D = 40 gives 24 and 0. A fresh slot has no history, so the pull equals the target
    // and the eye moves 24 units towards the car, from z = −400 to −376.
    EXPECT_DOUBLE_EQ(r.target_pull, 24.0);
    EXPECT_DOUBLE_EQ(r.hard_pull, 0.0);
    EXPECT_DOUBLE_EQ(r.pull, 24.0);
    EXPECT_DOUBLE_EQ(c.last.eye[2], -376.0);
    EXPECT_EQ(r.hit_static, 4);

    Corridor at(-400.0f);  // V = D
    r = at.frame(1, -400);
    EXPECT_DOUBLE_EQ(r.target_pull, 64.0);
    EXPECT_DOUBLE_EQ(r.hard_pull, 24.0);

    Corridor far(-464.0f);  // 64 units behind: not reached by the sweep's end... exactly at it
    r = far.frame(1, -400);
    EXPECT_DOUBLE_EQ(r.target_pull, 0.0);
    EXPECT_DOUBLE_EQ(r.hard_pull, 0.0);
    Corridor farther(-500.0f);
    EXPECT_EQ(farther.frame(1, -400).hit, 0u);
}

TEST(ChaseCamera, PullIsSmoothedOverConsecutiveFrames) {
    Corridor c(-420.0f);
    // With the eye at z = −300 the wall is 120 units beyond it, so the target pull is 0; this
    // frame only seeds the slot's history for frame 11.
    EXPECT_EQ(c.frame(10, -300).pull, 0.0);  // the wall lies beyond the sweep
    auto r = c.frame(11, -400, 3, {0, 0, 100});
    EXPECT_DOUBLE_EQ(r.target_pull, 44.0);
    EXPECT_DOUBLE_EQ(r.hard_pull, 4.0);
    // Frame 11 directly follows frame 10, and the game camera moved 100 units, which is within
    // kJumpLimit, so the pull is smoothed: it reaches only 32.97 % of the 44-unit target (64 −
    // 20).
    EXPECT_NEAR(r.pull / r.target_pull * 100.0, 32.97, 0.005);
    const double held = r.pull;
    // The same frame again gives the same eye and leaves the slot alone.
    const auto slot = c.slot;
    // Calling again with the same frame number must not advance the smoothing, so the pull and the
    // slot's stored history stay unchanged.
    EXPECT_DOUBLE_EQ(c.frame(11, -400, 3, {0, 0, 100}).pull, held);
    EXPECT_EQ(c.slot.frame, slot.frame);
    EXPECT_EQ(c.slot.prev_pull, slot.prev_pull);
    // Letting go is slow: 4.88 % of the way per 20 ms frame.
    c.frame(12, -440, 3, {0, 0, 200});  // D = 440: V = D - 20, target pull larger still
    const double before = c.slot.pull;
    Corridor free(-1500.0f);
    // Copying the slot into a corridor whose wall is out of reach makes the target 0, so only the
    // decay of the held pull is measured.
    free.slot = c.slot;
    r = free.frame(13, -440, 3, {0, 0, 200});
    EXPECT_DOUBLE_EQ(r.target_pull, 0.0);
    EXPECT_NEAR((before - r.pull) / before * 100.0, 4.88, 0.005);
}

TEST(ChaseCamera, HistoryBreaksGiveTheTargetPullAtOnce) {
    struct Case {
        const char* name;
        uint64_t frame;
        int32_t mode;
        Vec3 camera;
        bool smoothed;
    };
    // A skipped frame number, a changed mode and a camera jump above kJumpLimit each restart the
    // history, while a jump of exactly 3000 still counts as continuous.
    for (const auto& k : {Case{"next frame", 11, 3, {0, 0, 100}, true}, Case{"skipped frame", 12, 3, {0, 0, 100}, false},
                          Case{"mode change", 11, 4, {0, 0, 100}, false},
                          Case{"jump of 3000", 11, 3, {0, 0, 3000}, true},
                          Case{"jump over 3000", 11, 3, {0, 0, 3000.5}, false}}) {
        Corridor c(-420.0f);
        c.frame(10, -300);
        const auto r = c.frame(k.frame, -400, k.mode, k.camera);
        if (k.smoothed) {
            EXPECT_LT(r.pull, 44.0) << k.name;
            EXPECT_EQ(c.slot.has_prev_pull, 1u) << k.name;
        } else {
            EXPECT_DOUBLE_EQ(r.pull, 44.0) << k.name;
            EXPECT_EQ(c.slot.has_prev_pull, 0u) << k.name;
            EXPECT_EQ(c.slot.prev_target.valid, 0u) << k.name;
        }
    }
}

// A small wall facing the eye, off the line to the car, 48 units in front of an eye at z = -400.
CameraGrid pillar_grid() {
    // The quad at z = −352 spans x 20..100, so the pull line along x = 0 misses it, but it lies
    // inside the view 48 units in front of an eye at z = −400.
    auto s = fixture::corridor(-820.0f);
    fixture::add_quad(s, {20, 100, -352}, {20, 200, -352}, {100, 200, -352}, {100, 100, -352});
    return build_grid(s.scene, s.static_metas, 120.0f, false);
}

TEST(ChaseCamera, NearPlaneDropsAtOnceAndWidensSlowly) {
    auto g = pillar_grid();
    const std::map<uint32_t, CarBox> boxes;
    CameraSlot slot;
    auto v = view_at({0, 150, -400});
    // An invalid target and an empty box map leave only the walls to decide the near plane; depth
    // 48 gives 40.
    auto r = pull_in(g, boxes, slot, v, {}, 3, true, 0.0, {.frame = 5});
    EXPECT_EQ(r.near_hit, 1u);
    EXPECT_DOUBLE_EQ(r.near_depth, 48.0);
    EXPECT_DOUBLE_EQ(r.near, 40.0);
    EXPECT_FLOAT_EQ(v.projection.near, 40.0f);
    v = view_at({0, 150, -500});  // depth 148: nothing within 136
    // At depth 148 nothing is close enough, so the plane widens towards 128 by a factor of 1 −
    // e^−0.05 of the remaining 88 units, giving 44.29.
    r = pull_in(g, boxes, slot, v, {}, 3, true, 0.0, {.frame = 6, .camera = {0, 0, -100}});
    EXPECT_EQ(r.near_hit, 0u);
    EXPECT_NEAR(r.near, 44.29, 0.005);
    EXPECT_NEAR(40.0 + 88.0 * (1.0 - std::exp(-0.05)), r.near, 1e-12);
    // The next frame closer again drops at once.
    v = view_at({0, 150, -400});
    EXPECT_DOUBLE_EQ(pull_in(g, boxes, slot, v, {}, 3, true, 0.0, {.frame = 7}).near, 40.0);
}

TEST(ChaseCamera, NearPlaneTable) {
    struct Case {
        double depth;
        double near;
    };
    // The pairs fit near = depth − 8, limited to the range 16..128: a depth of 10 gives 16, and a
    // depth of 136 gives 128.
    for (const auto& k : {Case{130, 122}, Case{10, 16}, Case{136, 128}, Case{135.5, 127.5}}) {
        auto s = fixture::corridor(-820.0f);
        const float z = static_cast<float>(-400 + k.depth);
        fixture::add_quad(s, {-100, 100, z}, {-100, 200, z}, {100, 200, z}, {100, 100, z});
        auto g = build_grid(s.scene, s.static_metas, 120.0f, false);
        PullResult r;
        EXPECT_DOUBLE_EQ(near_plane(g, view_at({0, 150, -400}), 0.0, nullptr, nullptr, r), k.near) << k.depth;
        PullResult off;
        // With the last argument false the plane stays at 128 and no hit is recorded, even with
        // the wall present.
        EXPECT_EQ(near_plane(g, view_at({0, 150, -400}), 0.0, nullptr, nullptr, off, false), 128.0);
        EXPECT_EQ(off.near_hit, 0u);
    }
    // A wall seen from its back does not count.
    auto s = fixture::corridor(-820.0f);
    // The same pillar with its vertices in reverse order faces away from the eye.
    fixture::add_quad(s, {20, 100, -352}, {100, 100, -352}, {100, 200, -352}, {20, 200, -352});
    auto g = build_grid(s.scene, s.static_metas, 120.0f, false);
    PullResult r;
    EXPECT_EQ(near_plane(g, view_at({0, 150, -400}), 0.0, nullptr, nullptr, r), 128.0);
}

TEST(ChaseCamera, MirrorViewsKeep128WhenTheCarIsInView) {
    auto g = pillar_grid();
    const CarBox box = fixture::car_box();
    // The car 100 units in front of the eye (its box's near face at depth 100 - 190 < 0: the
    // eye is inside its length, so the box spans the near plane).
    const CameraTarget t{.valid = 1, .position = {0, 100, -300}, .model = fixture::kCarModel};
    auto v = view_at({0, 150, -400});
    PullResult plain;
    // The car box straddles the eye, so a plain view moves its plane in below 128.
    EXPECT_LT(near_plane(g, v, 0.0, &t, &box, plain), 128.0);
    v.mirror = 1;
    PullResult mirrored;
    // A mirror view still reports the hit but keeps the plane at 128.
    EXPECT_EQ(near_plane(g, v, 0.0, &t, &box, mirrored), 128.0);
    EXPECT_EQ(mirrored.near_hit, 1u);
    // Without the car the mirror view moves its plane in for the wall like any other.
    PullResult wall;
    EXPECT_DOUBLE_EQ(near_plane(g, v, 0.0, nullptr, nullptr, wall), 40.0);
}

TEST(ChaseCamera, SlopesWidenOnlyFullWidthViewports) {
    auto v = view_at({});
    // A widescreen of 80 pixels widens a full-width viewport's 320-pixel half-width to 400, giving
    // slopes of ±400/320.
    auto s = view_slopes(v, 80.0);
    EXPECT_DOUBLE_EQ(s.left, -400.0 / 320.0);
    EXPECT_DOUBLE_EQ(s.right, 400.0 / 320.0);
    // For a half-width viewport the widescreen is not applied, and the slopes run from −1 to 0.
    v.viewport = {0, 0, 320, 240};
    s = view_slopes(v, 80.0);
    EXPECT_DOUBLE_EQ(s.left, -1.0);
    EXPECT_DOUBLE_EQ(s.right, 0.0);
}

TEST(ChaseCamera, InBetweenViewsBlendAndNeverReadAnEmptySlotsNear) {
    auto g = pillar_grid();
    const std::map<uint32_t, CarBox> boxes;
    CameraSlot fresh;
    auto v = view_at({0, 150, -500});
    // An in-between view on a slot that has never had a game frame (frame 0) uses the current near
    // value of 128, and leaves the slot untouched.
    auto r = pull_in(g, boxes, fresh, v, {}, 3, true, 0.0, {.in_between = 1, .alpha = 0.5});
    EXPECT_EQ(r.near, 128.0);  // the current near value, not the empty slot's 0
    EXPECT_EQ(fresh.frame, 0u);
    CameraSlot slot{.has_prev_near = 1, .prev_near = 40.0, .frame = 9, .near = 60.0};
    // With history present, the in-between near is blended at alpha 0.5 from prev_near 40 to near
    // 60, giving 50.
    r = pull_in(g, boxes, slot, v, {}, 3, true, 0.0, {.in_between = 1, .alpha = 0.5});
    EXPECT_DOUBLE_EQ(r.near, 50.0);
}

TEST(ChaseCamera, TargetsInterpolateTheShortWayRound) {
    CameraSlot slot;
    slot.prev_target = {.valid = 1, .position = {0, 0, 0}, .angles = {2000, 10, 1024}, .model = 1};
    slot.target = {.valid = 1, .position = {100, 0, 0}, .angles = {40, 20, 0}, .model = 1};
    // The expected values fit a turn of 2048 units: 2000 to 40 is +88 the short way round, so
    // half-way is 2044; 1024 to 0 is exactly half a turn and goes forward to 1536.
    auto i = interpolate_target(slot, 0.5);
    EXPECT_DOUBLE_EQ(i.target.position[0], 50.0);
    EXPECT_DOUBLE_EQ(i.target.angles[0], 2044.0);
    EXPECT_DOUBLE_EQ(i.target.angles[1], 15.0);
    EXPECT_DOUBLE_EQ(i.target.angles[2], 1536.0);  // exactly half a turn goes forward
    // A target move of 4000.5 is over kTargetJump, so the new position is used as is instead of
    // being interpolated.
    slot.target.position = {4000.5, 0, 0};
    EXPECT_DOUBLE_EQ(interpolate_target(slot, 0.5).target.position[0], 4000.5);
}

TEST(ChaseCamera, EnvSwitch) {
    EXPECT_EQ(env_switch(nullptr), 2);
    EXPECT_EQ(env_switch(" 1 "), 1);
    EXPECT_EQ(env_switch("on"), 1);
    EXPECT_EQ(env_switch("off"), 0);
    EXPECT_EQ(env_switch("0"), 0);
    EXPECT_EQ(env_switch("yes"), 2);
    EXPECT_EQ(env_switch("ON"), 2);
}

}  // namespace
}  // namespace qv::camera
