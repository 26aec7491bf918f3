// The native dynamics in a run of the synthetic game: the moving objects of its last race
// (dynamics.c: two cars, a smoke puff, a tyre mark in the game's scene-instance table) reach the
// recording native backend in every view's FrameData, moving from frame to frame, while the
// game's own scene-instance routine is skipped; on the Glide path the game draws them itself.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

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

std::unique_ptr<Run> run_game(bool native_on) {
    auto out = std::make_unique<Run>();
    frame::set_native_renderer(native_on);
    GameRunConfig config;
    config.log_level = 2;  // INFO
    config.extra_environment = {"DYNAMICS=race"};
    config.backend = std::make_shared<native::RecordingNativeBackend>(out->glide, out->native);
    out->run = run_in_process(config);
    frame::set_native_renderer(false);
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
        // Five lists, one entry per instance in the lists the pass fills.
        EXPECT_EQ(f.instance_fades.size(), 4u);
        EXPECT_EQ(f.instance_order.size(), 4u);
        // The cars drive; the smoke's phase follows its phase word; the mark stays.
        const double step = kCarStep * static_cast<double>(k);
        const auto* car0 = at(f, {700, 0, 2000 + step});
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

}  // namespace
}  // namespace qv::game
