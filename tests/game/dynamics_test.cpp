// The native dynamics in a run of the synthetic game: the moving objects of its last race
// (dynamics.c: two cars, a smoke puff, a tyre mark in the game's scene-instance table) reach the
// recording native backend in every view's FrameData, moving from frame to frame, while the
// game's own scene-instance routine is skipped; on the Glide path the game draws them itself.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "chase.hpp"
#include "harness.hpp"
#include "native_runtime.hpp"
#include "recording_native.hpp"

namespace qv::game {
namespace {

// game.h (dynamics.c)
constexpr size_t kDynamicsFrames = 6;
constexpr double kCarStep = 100;
constexpr float kInstanceMarker = 2430;

struct Run {
    GameRun run;
    std::shared_ptr<glide::BackendRecord> glide = std::make_shared<glide::BackendRecord>();
    std::shared_ptr<native::NativeRecord> native = std::make_shared<native::NativeRecord>();
};

std::unique_ptr<Run> run_game(bool native_on, bool collision = false) {
    auto out = std::make_unique<Run>();
    frame::set_native_renderer(native_on);
    camera::set_collision(collision);
    GameRunConfig config;
    config.log_level = 2;  // INFO
    config.extra_environment = {"DYNAMICS=race"};
    config.backend = std::make_shared<native::RecordingNativeBackend>(out->glide, out->native);
    out->run = run_in_process(config);
    frame::set_native_renderer(false);
    camera::set_collision(false);
    return out;
}

size_t instance_markers(const glide::BackendRecord& record) {
    size_t n = 0;
    for (const auto& e : record.events) {
        if (e.kind != glide::BackendEvent::Kind::Triangles) continue;
        for (size_t i = 0; i < e.vertices.size(); i += 3) n += e.vertices[i].r == kInstanceMarker;
    }
    return n;
}

// The last race's views, one per frame (the FrameData of every earlier race has no scene
// instances: the table pointer is 0 until this race, which runs when the DOS environment asks).
std::vector<const native::FrameData*> last_race(const native::NativeRecord& rec) {
    std::vector<const native::FrameData*> out;
    for (const auto& f : rec.frames) {
        if (!f.dynamic_instances.empty()) out.push_back(&f);
    }
    return out;
}

const native::DynInstance* at(const native::FrameData& f, const std::array<double, 3>& position) {
    for (const auto& d : f.dynamic_instances) {
        if (d.position == position) return &d;
    }
    return nullptr;
}

// The first view's eye distance from the followed car's follow point: the car box's exit + 60.
double distance_first(const std::vector<const native::FrameData*>& views) {
    const auto& eye = views.front()->views[0].eye;
    return std::hypot(eye[0] - 710, eye[1] - 0, eye[2] - 1000);
}

TEST(DynamicsGame, MovingObjectsReachTheNativeFrames) {
    auto r = run_game(true);
    ASSERT_EQ(r->run.status, std::optional<uint32_t>(kStatusOk)) << r->run.error << r->run.log;
    const auto& rec = *r->native;
    // The race's scene: the car, smoke and marks models with their part meshes.
    EXPECT_EQ(lines_starting(r->run.log, "native dynamics: 3 scene-table models (1 Car, 1 Marks, 1 Smoke), 9 part meshes")
                  .size(),
              1u)
        << r->run.log;
    const auto views = last_race(rec);
    ASSERT_EQ(views.size(), kDynamicsFrames) << r->run.log;
    EXPECT_EQ(views.back(), &rec.frames.back());
    for (size_t k = 0; k < views.size(); ++k) {
        SCOPED_TRACE(k);
        const auto& f = *views[k];
        ASSERT_EQ(f.dynamic_instances.size(), 4u);
        // Camera collision is off: the game's eye.
        EXPECT_EQ(f.views[0].eye, (std::array<double, 3>{710, 50, 428}));
        // Five lists, one entry per instance in the lists the pass fills.
        EXPECT_EQ(f.instance_fades.size(), 4u);
        EXPECT_EQ(f.instance_order.size(), 4u);
        // The cars drive; the smoke's phase follows its phase word; the mark stays.
        const double step = kCarStep * static_cast<double>(k);
        const auto* car0 = at(f, {710, -150, 1000 + step});
        const auto* car1 = at(f, {400 + step, 0, 2400});
        const auto* smoke = at(f, {600, 100, 1800});
        const auto* marks = at(f, {700, 0, 1900});
        ASSERT_TRUE(car0 && car1 && smoke && marks);
        EXPECT_EQ(car0->mesh, car1->mesh);
        EXPECT_NE(smoke->mesh, car0->mesh);
        EXPECT_NE(marks->mesh, car0->mesh);
        EXPECT_EQ(smoke->phase, static_cast<int32_t>(k));
        EXPECT_EQ(car0->phase, 0);
        // The depth order of cars and smoke: the mark takes no place; the nearer car comes later.
        const auto order = [&](const native::DynInstance* d) { return f.instance_order[d - f.dynamic_instances.data()]; };
        EXPECT_EQ(order(marks), 0);
        EXPECT_NE(order(car0), 0);
        EXPECT_NE(order(car0), order(car1));
    }
    // The game's own scene-instance routine never ran: the native path drew the moving objects.
    EXPECT_EQ(instance_markers(*r->glide), 0u);
    EXPECT_EQ(lines_starting(r->run.log, "native dynamics: the game's scene instances cannot be skipped").size(), 0u);
}

TEST(DynamicsGame, GlidePathDrawsTheGamesInstances) {
    auto r = run_game(false);
    ASSERT_EQ(r->run.status, std::optional<uint32_t>(kStatusOk)) << r->run.error << r->run.log;
    EXPECT_TRUE(r->native->frames.empty());
    EXPECT_EQ(instance_markers(*r->glide), kDynamicsFrames);
    EXPECT_TRUE(lines_starting(r->run.log, "native dynamics:").empty());
}

// The chase camera (collision on, as the setting graphics.camera_collision gives it): the race
// world's box stands between the game's camera and the followed car, so every view's eye is
// pulled in along the line from the car's follow point (150 above it) towards the game's eye.
TEST(DynamicsGame, ChaseCameraPullsIn) {
    auto r = run_game(true, true);
    ASSERT_EQ(r->run.status, std::optional<uint32_t>(kStatusOk)) << r->run.error << r->run.log;
    // The race's collision: the world's statics, the race's one "auto" object and the part boxes.
    const auto built = lines_starting(r->run.log, "native camera: 36 solid triangles of 6 statics");
    ASSERT_FALSE(built.empty()) << r->run.log;
    EXPECT_NE(built.back().find("1 car instances, car boxes [(4, [0, 0, 0], [200, 100, 200])"), std::string::npos)
        << built.back();
    const auto views = last_race(*r->native);
    ASSERT_EQ(views.size(), kDynamicsFrames);
    double previous_pull = 0;
    for (size_t k = 0; k < views.size(); ++k) {
        SCOPED_TRACE(k);
        const auto& v = views[k]->views[0];
        const std::array<double, 3> target{710, 0, 1000 + kCarStep * static_cast<double>(k)};
        const std::array<double, 3> game_eye{710, 50, 428};
        const auto distance = [&](const std::array<double, 3>& p) {
            return std::hypot(p[0] - target[0], p[1] - target[1], p[2] - target[2]);
        };
        // On the line from the follow point to the game's eye, nearer to the car.
        EXPECT_EQ(v.eye[0], 710.0);
        const double along = distance(v.eye) / distance(game_eye);
        EXPECT_LT(along, 0.7);
        for (int i = 1; i < 3; ++i) {
            EXPECT_NEAR(v.eye[i], target[i] + along * (game_eye[i] - target[i]), 1e-6);
        }
        // The first view takes the whole pull at once; then, as the car drives away from the box,
        // the pull eases out step by step.
        const double pull = distance(game_eye) - distance(v.eye);
        if (k > 0) {
            EXPECT_LT(pull, previous_pull);
            EXPECT_GT(pull, previous_pull - kCarStep);
        }
        previous_pull = pull;
        // The near plane comes in with the eye.
        EXPECT_LT(v.projection.near, 128.0f);
    }
    EXPECT_NEAR(distance_first(views), 60.0, 1.0);
}

// QV_DYN_CHECK installs the dynamics check's hook beside the scene-instance hook and names its
// game frames; the game runs on.
TEST(DynamicsGame, DynamicsCheckInstallsItsHook) {
    const struct {
        const char* value;
        const char* line;
    } cases[] = {{"5,9", "dynamics check (QV_DYN_CHECK): game frames 5..9"},
                 {"abc,3000", "dynamics check (QV_DYN_CHECK): game frames 1500..3000"},
                 {"2000", "dynamics check (QV_DYN_CHECK): game frames 2000..18446744073709551615"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        GameRunConfig config;
        config.log_level = 4;
        config.host_environment = {std::string("QV_DYN_CHECK=") + c.value};
        config.extra_environment = {"DYNAMICS=race"};
        const auto run = run_in_child(config);
        ASSERT_EQ(run.exit_code, static_cast<int>(kStatusOk)) << run.output << run.log;
        EXPECT_EQ(lines_starting(run.log, c.line).size(), 1u) << run.log;
        EXPECT_NE(run.log.find("hook dynamics check: after transform installed at"), std::string::npos) << run.log;
        EXPECT_NE(run.log.find("hook scene instances (native renderer) installed at"), std::string::npos);
    }
}

}  // namespace
}  // namespace qv::game
