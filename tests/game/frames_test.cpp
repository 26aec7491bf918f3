// The frame loop of the synthetic game end to end: the simulation rate that the frame timers
// give race and menu frames, and the in-between frames: four presents per game step, the
// camera and objects interpolated between the game's steps, the HUD laid over them, and guest
// memory and the host Glide state put back after each step.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <map>

#include "backend/recording_backend.hpp"
#include "glide/glide.hpp"
#include "glide/interp.hpp"
#include "guest/machine.hpp"
#include "guest/mem.hpp"
#include "harness.hpp"
#include "memory.hpp"

namespace qv::game {
namespace {

using glide::BackendEvent;
using Kind = BackendEvent::Kind;

// The steps with in-between frames: every race step after the first but the camera cut (6).
constexpr uint32_t kInterpolatedSteps = kRaceFrames - 2;

size_t count_lines(const std::string& log, std::string_view line) {
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
}

struct TicksCase {
    const char* name;
    std::vector<std::string> environment;  // the child's own (QV_TICKS)
    uint32_t race_ticks;                   // what the game must wait per race frame
};

class SimulationRate : public ::testing::TestWithParam<TicksCase> {};

// Race frames wait the configured ticks per step, menu frames 2 (the game checks each frame's
// wait itself); the rate is announced once.
TEST_P(SimulationRate, RaceFramesWaitTheTicksPerStepAndMenuFramesTwo) {
    const auto& c = GetParam();
    GameRunConfig config;
    config.log_level = 2;
    config.host_environment = c.environment;
    config.extra_environment = {fmt::format("FRAMETICKS={}", c.race_ticks)};
    const auto run = run_in_child(config);
    ASSERT_EQ(run.exit_code, static_cast<int>(kStatusOk)) << run.output << run.log;
    const std::string line = fmt::format("INFO  simulation: {} steps per second\n", 100 / c.race_ticks);
    EXPECT_EQ(count_lines(run.log, line), 1u) << run.log;
    EXPECT_EQ(count_lines(run.log, "simulation: "), 1u) << run.log;
}

INSTANTIATE_TEST_SUITE_P(Ticks, SimulationRate,
                         ::testing::Values(TicksCase{"Default", {}, 3}, TicksCase{"Five", {"QV_TICKS=5"}, 5},
                                           TicksCase{"Zero", {"QV_TICKS=0"}, 1},
                                           TicksCase{"Above", {"QV_TICKS=200"}, 10},
                                           TicksCase{"Plus", {"QV_TICKS=+4"}, 4},
                                           TicksCase{"Negative", {"QV_TICKS=-5"}, 3},
                                           TicksCase{"Word", {"QV_TICKS=5x"}, 3},
                                           TicksCase{"Wide", {"QV_TICKS=300"}, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- In-between frames ----

// Hashes of the watched guest memory and the host Glide state before and after each step's
// in-between frames.
struct StepHashes {
    uint64_t before = 0;
    uint64_t after = 0;
};
std::vector<StepHashes> g_steps;
// The race camera's function key as the runtime reads it during the race.
std::optional<uint8_t> g_camera_key;

uint64_t watched_hash(runtime::Machine& machine) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (const auto& [base, size] : interp::watch_list(machine)) {
        if (!platform::range_is_accessible(base, size)) continue;
        const auto* bytes = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(base));
        for (uint32_t i = 0; i < size; ++i) h = (h ^ bytes[i]) * 0x100000001B3ull;
    }
    return h ^ (machine.glide ? glide::host_state_hash(*machine.glide) * 31 : 0);
}

void observe(runtime::Machine& machine, bool after) {
    g_camera_key = runtime::race_camera_active();
    if (!after) {
        g_steps.push_back({watched_hash(machine), 0});
    } else if (!g_steps.empty()) {
        g_steps.back().after = watched_hash(machine);
    }
}

// A world view's batch: the camera's view structure and the objects, as the game draws them.
struct ViewBatch {
    uint32_t view = 0;
    interp::ViewStruct camera{};
    std::vector<interp::ObjectPose> objects;
    size_t event = 0;  // index in the event list
};

int32_t i(float f) { return static_cast<int32_t>(f); }

std::optional<ViewBatch> view_batch(const BackendEvent& e, size_t index) {
    if (e.kind != Kind::Triangles || e.vertices.size() < 3) return std::nullopt;
    const auto& v = e.vertices;
    if (v[0].a != 200.0f && v[0].a != 202.0f) return std::nullopt;
    ViewBatch b;
    b.view = static_cast<uint32_t>(v[0].a) - 200;
    b.event = index;
    if (v.size() < 6) return std::nullopt;
    auto& c = b.camera;
    c = {i(v[0].sow), i(v[0].tow), i(v[1].sow), i(v[0].r), i(v[0].g), i(v[0].b), i(v[1].r), i(v[1].g), i(v[1].b),
         i(v[2].r), i(v[2].g), i(v[2].b), i(v[2].sow), i(v[2].tow), i(v[3].r), i(v[1].tow), i(v[3].g)};
    c[17] = 0x3333;
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k) c[18 + 3 * k + r] = c[6 + 3 * r + k];
    c[27] = i(v[3].b);
    for (size_t t = 6; t + 2 < v.size(); t += 3) {
        interp::ObjectPose o;
        o.address = static_cast<uint32_t>(v[t + 1].g) + 1;
        o.position = {i(v[t].r), i(v[t].g), i(v[t].b)};
        o.angles = {i(v[t].sow), i(v[t].tow), i(v[t + 1].b)};
        o.smoke = i(v[t + 1].r);
        b.objects.push_back(o);
    }
    return b;
}

// The objects of an in-between frame: interpolated where the rules allow, else the current
// step's.
std::vector<interp::ObjectPose> expected_objects(const ViewBatch& previous, float t, const ViewBatch& current) {
    const auto lerped = interp::lerp_objects(previous.objects, t, current.objects);
    std::map<uint32_t, interp::ObjectPose> by_address;
    for (const auto& o : lerped) by_address[o.address] = o;
    std::vector<interp::ObjectPose> out;
    for (const auto& o : current.objects) out.push_back(by_address.contains(o.address) ? by_address[o.address] : o);
    return out;
}

void check_in_between_frames() {
    ::setenv("QV_INTERP_STEPS", "4", 1);
    interp::set_step_observer(&observe);
    auto record = std::make_shared<glide::BackendRecord>();
    GameRunConfig config;
    config.log_level = 2;
    config.interpolate = true;
    config.backend = std::make_shared<glide::RecordingBackend>(record);
    const auto run = run_in_process(config);
    interp::set_step_observer(nullptr);
    ASSERT_EQ(run.status, std::optional<uint32_t>(kStatusOk)) << run.error << run.log;

    std::lock_guard lock(record->mutex);
    const auto& events = record->events;
    // Every step but the first and the cut is presented as 4 in-between frames.
    EXPECT_EQ(record->frames, kGlideFrames + kMenuFrames + 2 + 4 * kInterpolatedSteps + kPictureFrames + kRumbleFrames +
                                  kNativeFrames);
    EXPECT_NE(run.log.find(fmt::format("interpolation: {} extra frames", 4 * kInterpolatedSteps)), std::string::npos)
        << run.log;

    std::vector<ViewBatch> main, mirror;
    for (size_t n = 0; n < events.size(); ++n) {
        if (auto b = view_batch(events[n], n)) (b->view == 0 ? main : mirror).push_back(std::move(*b));
    }
    ASSERT_EQ(main.size(), kRaceFrames + 4 * kInterpolatedSteps);

    // Walk the steps: the game's batch, then its 4 in-between frames.
    size_t at = 0;
    const ViewBatch* previous = nullptr;
    const ViewBatch* previous_mirror = nullptr;
    size_t mirror_at = 0;
    uint32_t interpolated = 0;
    for (uint32_t k = 0; k < kRaceFrames; ++k) {
        ASSERT_LT(at, main.size());
        const ViewBatch& game = main[at++];
        const ViewBatch* game_mirror = nullptr;
        if (k >= 1) {
            ASSERT_LT(mirror_at, mirror.size());
            game_mirror = &mirror[mirror_at++];
        }
        const bool between = previous != nullptr && k != 6;
        if (between) {
            ++interpolated;
            size_t end_frames_seen = 0;
            for (uint32_t n = 1; n <= 4; ++n) {
                const float t = static_cast<float>(n) / 4.0f;
                ASSERT_LT(at, main.size());
                const ViewBatch& frame = main[at++];
                EXPECT_EQ(frame.camera, interp::lerp_camera(previous->camera, t, game.camera)) << "step " << k << " t " << t;
                EXPECT_EQ(frame.objects, expected_objects(*previous, t, game)) << "step " << k << " t " << t;
                // The mirror view drawn again: interpolated when both steps had one.
                ASSERT_LT(mirror_at, mirror.size());
                const ViewBatch& m = mirror[mirror_at++];
                const auto want = previous_mirror ? interp::lerp_camera(previous_mirror->camera, t, game_mirror->camera)
                                                  : game_mirror->camera;
                EXPECT_EQ(m.camera, want) << "mirror, step " << k << " t " << t;
                // The HUD before and after the mirror, then the present.
                size_t hud = 0;
                for (size_t e = frame.event; e < events.size() && events[e].kind != Kind::EndFrame; ++e) {
                    if (events[e].kind == Kind::Triangles && (events[e].vertices[0].a == 77.0f || events[e].vertices[0].a == 78.0f))
                        ++hud;
                    if (e + 1 < events.size() && events[e + 1].kind == Kind::EndFrame) ++end_frames_seen;
                }
                EXPECT_EQ(hud, 2u) << "step " << k << " t " << t;
            }
            EXPECT_EQ(end_frames_seen, 4u);
        }
        previous = &game;
        previous_mirror = game_mirror;
    }
    EXPECT_EQ(interpolated, kInterpolatedSteps);

    // Guest memory and the host Glide state after each step's in-between frames are what they
    // were before them.
    ASSERT_EQ(g_steps.size(), kInterpolatedSteps);
    for (size_t n = 0; n < g_steps.size(); ++n) {
        EXPECT_EQ(g_steps[n].before, g_steps[n].after) << "step " << n;
    }
    EXPECT_EQ(g_camera_key, std::optional<uint8_t>(0x3B));  // the game's camera mode 3: F1
}

TEST(InBetweenFrames, FourPresentsPerStepInterpolatedAndEverythingPutBack) { check_in_between_frames(); }

// With QV_RESTORE_EACH everything is put back after every in-between frame as well.
TEST(InBetweenFrames, RestoringAfterEachFrameGivesTheSameFrames) {
    ::setenv("QV_RESTORE_EACH", "", 1);
    check_in_between_frames();
}

// Paced mode (no QV_INTERP_STEPS): in-between frames are drawn while the next step is not due,
// with or without a frame-rate limit; how many depends on the host's speed, but every step's
// memory and host Glide state are put back and each frame drawn is presented or counted as a
// display time-out.
class PacedMode : public ::testing::TestWithParam<uint32_t> {};

TEST_P(PacedMode, DrawsWhileTheNextStepIsNotDueAndPutsEverythingBack) {
    ::unsetenv("QV_INTERP_STEPS");
    g_steps.clear();
    interp::set_step_observer(&observe);
    auto record = std::make_shared<glide::BackendRecord>();
    GameRunConfig config;
    config.log_level = 2;
    config.interpolate = true;
    config.fps_cap = GetParam();
    config.backend = std::make_shared<glide::RecordingBackend>(record);
    const auto run = run_in_process(config);
    interp::set_step_observer(nullptr);
    ASSERT_EQ(run.status, std::optional<uint32_t>(kStatusOk)) << run.error << run.log;
    ASSERT_EQ(g_steps.size(), kInterpolatedSteps);
    for (size_t n = 0; n < g_steps.size(); ++n) EXPECT_EQ(g_steps[n].before, g_steps[n].after) << "step " << n;
    std::lock_guard lock(record->mutex);
    // The first step and the cut present the game's frame; the others at most their in-between
    // frames (a limit can leave a step with none).
    EXPECT_GE(record->frames, kGlideFrames + kMenuFrames + 2 + kPictureFrames);
}

INSTANTIATE_TEST_SUITE_P(Limits, PacedMode, ::testing::Values(0u, 60u));

}  // namespace
}  // namespace qv::game
