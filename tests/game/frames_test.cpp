// The frame loop of the synthetic game end to end: the simulation rate that the frame timers
// give race and menu frames, and the in-between frames: four presents per game step, the
// camera and objects interpolated between the game's steps, the HUD laid over them, and guest
// memory and the host Glide state put back after each step.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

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

// Hashes of all guest memory the game can reach and of the host Glide state before and after each
// step's in-between frames.
struct StepHashes {
    uint64_t before = 0;
    uint64_t after = 0;
};
std::vector<StepHashes> g_steps;
// The race camera's function key as the runtime reads it during the race.
std::optional<uint8_t> g_camera_key;

// A byte range left out of the memory hashes (empty: none).
struct Masked {
    uint32_t start = 0;
    uint32_t size = 0;
};

void hash_bytes(uint64_t& h, uint32_t start, uint32_t size, Masked masked = {}) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(start));
    for (uint32_t i = 0; i < size; ++i) {
        if (start + i - masked.start < masked.size) continue;
        h = (h ^ bytes[i]) * 0x100000001B3ull;
    }
}

// All guest memory the game can reach, found from the memory itself: every readable page of the
// guest arena (a deterministic run takes all of its guest memory from there) but the stacks
// (the in-between frames' own frames lie there) and the runtime arena, and DOS conventional
// memory as DOS maps it (the BIOS data area, the program segment prefix, the DOS blocks).
uint64_t guest_memory_hash(runtime::Machine& machine, Masked masked = {}) {
    uint64_t h = 0xCBF29CE484222325ull;
    const std::pair<uint64_t, uint64_t> skip[] = {
        {machine.stack.base - platform::kStackGuardArea, machine.stack.top},
        {machine.interrupts->stack_block, machine.interrupts->stack_top},
        {machine.arena.base, uint64_t{machine.arena.base} + machine.arena.size},
    };
    for (uint64_t at = mem::kArenaStart; at < mem::kArenaEnd;) {
        const auto region = platform::query(static_cast<uint32_t>(at));
        if (!region || region->size == 0) break;
        if (region->readable()) {
            for (uint64_t page = region->base; page < region->end(); page += 0x1000) {
                const bool skipped = std::ranges::any_of(skip, [&](const auto& s) { return page >= s.first && page < s.second; });
                if (!skipped) hash_bytes(h, static_cast<uint32_t>(page), 0x1000, masked);
            }
        }
        at = region->end();
    }
    for (const auto& [segment, block] : machine.conv.segments) hash_bytes(h, block.first, block.second);
    return h;
}

uint64_t step_hash(runtime::Machine& machine, Masked masked = {}) {
    return guest_memory_hash(machine, masked) ^ (machine.glide ? glide::host_state_hash(*machine.glide) * 31 : 0);
}

void observe(runtime::Machine& machine, bool after) {
    g_camera_key = runtime::race_camera_active();
    if (!after) {
        g_steps.push_back({step_hash(machine), 0});
    } else if (!g_steps.empty()) {
        g_steps.back().after = step_hash(machine);
    }
}

// A world view's batch: the camera's view structure and the objects, as the game draws them,
// the view set-up's registers it was drawn after, and the game's count of world drawings (all,
// and within the frame).
struct ViewBatch {
    uint32_t view = 0;
    interp::ViewStruct camera{};
    std::vector<interp::ObjectPose> objects;
    std::array<uint32_t, 4> setup{};
    uint32_t draws = 0;
    uint32_t frame_draws = 0;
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
    b.setup = {static_cast<uint32_t>(v[4].r), static_cast<uint32_t>(v[4].g), static_cast<uint32_t>(v[4].b),
               static_cast<uint32_t>(v[4].sow)};
    b.draws = static_cast<uint32_t>(v[5].r);
    b.frame_draws = static_cast<uint32_t>(v[5].g);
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

// The setup registers of the game's view set-ups (frames.c): the main view's, the mirror's.
constexpr std::array<uint32_t, 4> kMainSetup = {320, 400, 1, 0};
constexpr std::array<uint32_t, 4> kMirrorSetup = {160, 100, 7, 3};

// The in-between frames' views as the native renderer is told of them: t and the pose, or off.
struct NativeView {
    bool on = false;
    float t = 0;
    std::optional<std::array<double, 6>> pose;
};
std::vector<NativeView> g_native_views;
void record_native_views(runtime::Machine& machine, bool after) {
    observe(machine, after);
    if (!after) {
        machine.native_between = [](runtime::Machine&, bool on, float t, const std::array<double, 6>* pose) {
            g_native_views.push_back({on, t, pose ? std::optional(*pose) : std::nullopt});
        };
    }
}

// The pose of a view structure between two steps as the native renderer gets it: the angles by
// the shorter arc, the position in double precision.
std::array<double, 6> pose_between(const interp::ViewStruct& p, double t, const interp::ViewStruct& c) {
    std::array<double, 6> out{};
    for (int k = 0; k < 3; ++k) {
        double d = std::fmod(double(c[k]) - double(p[k]), 2048.0);
        if (d < 0) d += 2048.0;
        if (d > 1024.0) d -= 2048.0;
        double r = std::fmod(d * t + double(p[k]), 2048.0);
        if (r < 0) r += 2048.0;
        out[k] = r;
    }
    for (int k = 3; k < 6; ++k) out[k] = double(p[k]) + (double(c[k]) - double(p[k])) * t;
    return out;
}

void check_in_between_frames(bool restore_each) {
    ::setenv("QV_INTERP_STEPS", "4", 1);
    if (restore_each) ::setenv("QV_RESTORE_EACH", "", 1);
    g_native_views.clear();
    interp::set_step_observer(&record_native_views);
    auto record = std::make_shared<glide::BackendRecord>();
    GameRunConfig config;
    config.log_level = 2;
    config.interpolate = true;
    config.reserve_dos_memory = true;  // real DOS memory, as the launcher gives it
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
    size_t native_at = 0;
    for (uint32_t k = 0; k < kRaceFrames; ++k) {
        ASSERT_LT(at, main.size());
        const ViewBatch& game = main[at++];
        EXPECT_EQ(game.setup, kMainSetup) << "step " << k;
        const ViewBatch* game_mirror = nullptr;
        if (k >= 1) {
            ASSERT_LT(mirror_at, mirror.size());
            game_mirror = &mirror[mirror_at++];
            EXPECT_EQ(game_mirror->setup, kMirrorSetup) << "step " << k;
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
                EXPECT_EQ(frame.setup, kMainSetup) << "step " << k << " t " << t;
                // The game's memory as the step left it for every in-between frame with
                // QV_RESTORE_EACH; otherwise as the frame before left it (each view draws once).
                const uint32_t drawn = restore_each ? 0 : 2 * (n - 1);
                EXPECT_EQ(frame.draws, game_mirror->draws + 1 + drawn) << "step " << k << " t " << t;
                EXPECT_EQ(frame.frame_draws, 3 + drawn) << "step " << k << " t " << t;
                // The mirror view drawn again: interpolated when both steps had one, after the
                // mirror's own set-up.
                ASSERT_LT(mirror_at, mirror.size());
                const ViewBatch& m = mirror[mirror_at++];
                const auto want = previous_mirror ? interp::lerp_camera(previous_mirror->camera, t, game_mirror->camera)
                                                  : game_mirror->camera;
                EXPECT_EQ(m.camera, want) << "mirror, step " << k << " t " << t;
                EXPECT_EQ(m.setup, kMirrorSetup) << "mirror, step " << k << " t " << t;
                // The native renderer is told of each view with its t and pose, and when it is done.
                ASSERT_LE(native_at + 4, g_native_views.size());
                const NativeView* views = &g_native_views[native_at];
                native_at += 4;
                EXPECT_TRUE(views[0].on && views[0].t == t && !views[1].on && views[2].on && views[2].t == t && !views[3].on)
                    << "step " << k << " t " << t;
                EXPECT_EQ(views[0].pose, std::optional(pose_between(previous->camera, t, game.camera))) << "step " << k;
                if (previous_mirror) {
                    EXPECT_EQ(views[2].pose, std::optional(pose_between(previous_mirror->camera, t, game_mirror->camera)))
                        << "step " << k;
                } else {
                    // Only the current step has a mirror: its pose.
                    EXPECT_EQ(views[2].pose, std::optional(pose_between(game_mirror->camera, t, game_mirror->camera)))
                        << "step " << k;
                }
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
    EXPECT_EQ(native_at, g_native_views.size());

    // All guest memory the game can reach and the host Glide state after each step's in-between
    // frames are what they were before them.
    ASSERT_EQ(g_steps.size(), kInterpolatedSteps);
    for (size_t n = 0; n < g_steps.size(); ++n) {
        EXPECT_EQ(g_steps[n].before, g_steps[n].after) << "step " << n;
    }
    EXPECT_EQ(g_camera_key, std::optional<uint8_t>(0x3B));  // the game's camera mode 3: F1
}

TEST(InBetweenFrames, FourPresentsPerStepInterpolatedAndEverythingPutBack) { check_in_between_frames(false); }

// With QV_RESTORE_EACH everything is put back after every in-between frame as well: each draws
// from the memory the step left.
TEST(InBetweenFrames, RestoringAfterEachFrameGivesTheSameFrames) { check_in_between_frames(true); }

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

// ---- Code translated while an in-between frame draws ----

// The synthetic game's read through ES (between.c) at link 0x7BA64, which faults natively: run
// first while an in-between frame draws the view again, it is translated into a stub and a jump
// over its five bytes is patched into the game's code then.
constexpr uint32_t kBetweenReadLink = 0x7BA64;
constexpr std::array<uint8_t, 5> kBetweenReadBytes = {0x26, 0x8B, 0x02, 0x90, 0x90};

struct TranslatedStep {
    uint64_t before = 0, after = 0;  // the step hashes without the translated run's bytes
    std::array<uint8_t, 5> site_before{}, site_after{};
    std::optional<std::array<uint8_t, 5>> kept_after;  // in the kept copy of its watched region
};
std::vector<TranslatedStep> g_translated;

void observe_translated_site(runtime::Machine& machine, bool after) {
    const uint32_t site = mem::link_to_host(machine.image.link_map, kBetweenReadLink);
    std::array<uint8_t, 5> bytes{};
    std::memcpy(bytes.data(), reinterpret_cast<const void*>(static_cast<uintptr_t>(site)), bytes.size());
    const uint64_t hash = step_hash(machine, {site, 5});
    if (!after) {
        g_translated.push_back({hash, 0, bytes, {}, {}});
        return;
    }
    if (g_translated.empty()) return;
    auto& step = g_translated.back();
    step.after = hash;
    step.site_after = bytes;
    for (const auto& [base, region] : machine.interp->watched.regions) {
        if (site >= base && uint64_t{site} + 5 <= uint64_t{base} + region.size) {
            std::array<uint8_t, 5> kept{};
            std::memcpy(kept.data(), region.copy.data() + (site - base), kept.size());
            step.kept_after = kept;
        }
    }
}

class TranslatedInBetween : public ::testing::TestWithParam<bool> {};

// The jump patched over a run that an in-between frame's drawing translated stays when the step's
// in-between frames put the game's memory back, after each frame as well with QV_RESTORE_EACH:
// in the game's code and in the kept copy that later restores copy from, so that the site never
// faults again (the game checks that the jump stayed and that its own reads through the stub
// give its word). Everything else the game can reach is put back as before.
TEST_P(TranslatedInBetween, TheJumpOverTheRunStaysAndTheRestIsPutBack) {
    const bool restore_each = GetParam();
    ::setenv("QV_INTERP_STEPS", "4", 1);
    if (restore_each) ::setenv("QV_RESTORE_EACH", "", 1);
    g_translated.clear();
    interp::set_step_observer(&observe_translated_site);
    GameRunConfig config;
    config.log_level = 2;
    config.interpolate = true;
    config.extra_environment = {"BETWEENSEG=1"};
    const auto run = run_in_process(config);
    interp::set_step_observer(nullptr);
    ::unsetenv("QV_INTERP_STEPS");
    ::unsetenv("QV_RESTORE_EACH");
    // The game's own checks: the jump stayed, and its reads through the stub were right.
    EXPECT_EQ(run.status, std::optional<uint32_t>(kStatusOk)) << run.error << run.log;

    ASSERT_EQ(g_translated.size(), kInterpolatedSteps);
    // Translated in the first step's in-between frames: a jump to the stub over the run.
    EXPECT_EQ(g_translated[0].site_before, kBetweenReadBytes);
    const auto patched = g_translated[0].site_after;
    EXPECT_EQ(patched[0], 0xE9) << "the run is not patched after the first step";
    for (size_t n = 0; n < g_translated.size(); ++n) {
        const auto& step = g_translated[n];
        if (n > 0) {
            EXPECT_EQ(step.site_before, patched) << "step " << n;
        }
        EXPECT_EQ(step.site_after, patched) << "step " << n;
        EXPECT_EQ(step.kept_after, std::optional(patched)) << "step " << n;
        EXPECT_EQ(step.before, step.after) << "step " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Restores, TranslatedInBetween, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AfterEachFrame" : "AfterTheStep"; });

}  // namespace
}  // namespace qv::game
