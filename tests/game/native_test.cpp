// The native renderer in a run of the synthetic game: its race views (native.c) reach a recording
// native backend as FrameData with the view, fog, sky, fades and stamps the game's words give;
// scripted GPU backing results drive the fades of the statics reached through the lists; a new
// race identity rebuilds the scene once; a failing backend leaves the game's own Glide drawing.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "harness.hpp"
#include "native_runtime.hpp"
#include "recording_native.hpp"

namespace qv::game {
namespace {

// game.h (native.c)
constexpr uint32_t kNativeRaceFrames = 12;
constexpr float kSkyMarker = 2420, kWorldMarker = 2410;
constexpr size_t kStatics = 6;
// Race views: the main view in every race frame, the mirror's from the second on.
constexpr size_t kNativeViews = kNativeRaceFrames + (kNativeRaceFrames - 1);

struct NativeRun {
    GameRun run;
    std::shared_ptr<glide::BackendRecord> glide = std::make_shared<glide::BackendRecord>();
    std::shared_ptr<native::NativeRecord> native = std::make_shared<native::NativeRecord>();
};

// Prepares the record (script, errors) and runs the game with the native switch on.
template <typename Setup>
std::unique_ptr<NativeRun> run_native(Setup&& setup, bool native_on = true) {
    auto out = std::make_unique<NativeRun>();
    setup(*out->native);
    frame::set_native_renderer(native_on);
    GameRunConfig config;
    config.log_level = 2;  // INFO
    config.backend = std::make_shared<native::RecordingNativeBackend>(out->glide, out->native);
    out->run = run_in_process(config);
    frame::set_native_renderer(false);
    return out;
}

// Marker triangles the game's sky and world routines drew (by the red of their vertices).
std::map<float, size_t> markers(const glide::BackendRecord& record) {
    std::map<float, size_t> out;
    for (const auto& e : record.events) {
        if (e.kind != glide::BackendEvent::Kind::Triangles) continue;
        for (size_t i = 0; i < e.vertices.size(); i += 3) {
            const float r = e.vertices[i].r;
            if (r == kSkyMarker || (r >= kWorldMarker && r <= kWorldMarker + 2)) ++out[r];
        }
    }
    return out;
}

// The result of the GPU test for a frame: every static it tests seen backed by the first test.
native::BackingResult backed(const native::FrameData& f) {
    native::BackingResult r;
    r.stamp = f.stamp;
    for (uint32_t s = 0; s < f.static_backing.size(); ++s) {
        if (f.static_backing[s] & (native::kBackingTest1 | native::kBackingTest2)) {
            r.statics.push_back({s, native::BackingCounts{100, {100, 100}, {0, 0}, 3}});
        }
    }
    return r;
}

// The statics the lists reach beyond the game's own (tested by both GPU tests in the first view).
std::vector<size_t> candidates(const native::FrameData& first) {
    std::vector<size_t> out;
    for (size_t s = 0; s < first.static_backing.size(); ++s) {
        if (first.static_backing[s] == 14) out.push_back(s);
    }
    return out;
}

// The slot-0 views (every race frame's first) in order.
std::vector<const native::FrameData*> main_views(const native::NativeRecord& rec) {
    std::vector<const native::FrameData*> out;
    for (const auto& f : rec.frames) {
        if ((f.stamp & 3) == 0) out.push_back(&f);
    }
    return out;
}

TEST(NativeGame, RaceViewsReachTheBackendWithTheirFrameData) {
    auto r = run_native([](native::NativeRecord& rec) {
        rec.script = [](uint64_t, const std::vector<native::FrameData>& frames) {
            std::vector<native::BackingResult> out;
            if (!frames.empty()) out.push_back(backed(frames.back()));
            return out;
        };
    });
    ASSERT_EQ(r->run.status, std::optional<uint32_t>(kStatusOk)) << r->run.error << r->run.log;
    const auto& rec = *r->native;
    // The frame loop's race builds the scene; native.c's new race drops it and builds it again,
    // this time with the cells' lists and the track line.
    ASSERT_EQ(rec.scenes.size(), 2u) << r->run.log;
    EXPECT_EQ(rec.scenes[1].statics, kStatics);
    EXPECT_EQ(lines_starting(r->run.log, "native renderer: new race, scene dropped").size(), 1u) << r->run.log;
    EXPECT_EQ(lines_starting(r->run.log, "native renderer: scene built in").size(), 2u);
    EXPECT_EQ(lines_starting(r->run.log, "visibility: 2 cells with lists").size(), 1u);
    EXPECT_EQ(lines_starting(r->run.log, "visibility editor: map of the race built in").size(), 2u);
    EXPECT_NE(r->run.log.find("road line 8 points, 5600 units"), std::string::npos) << r->run.log;
    EXPECT_EQ(lines_starting(r->run.log, "native renderer: first view (slot 0): camera GameCamera { angles: [0.0, "
                                         "0.0, 0.0], pos: [700.0, 150.0, 4000.0] } -> eye [700.0, 150.0, 4128.0], "
                                         "projection Projection { center: [319.0, 240.0], scale: [256.0, 256.0], "
                                         "near: 128.0, far: 28320.0 }, viewport [0.0, 0.0, 640.0, 480.0], far "
                                         "distance -20000, cells list of 2 in the box rows 0+1 cols 0+2; statics "
                                         "drawn 3 of 6")
                  .size(),
              1u)
        << r->run.log;
    EXPECT_TRUE(lines_starting(r->run.log, "native renderer: drawing view").empty());

    // Every race view was drawn natively: the game drew neither its sky nor its world there; the
    // menu frame's view went the Glide path.
    ASSERT_EQ(rec.frames.size(), kNativeViews) << r->run.log;
    EXPECT_EQ(rec.drawn, std::vector<uint32_t>(kNativeViews, 0));
    EXPECT_EQ(markers(*r->glide), (std::map<float, size_t>{{kWorldMarker, 1}, {kSkyMarker, 1}}));

    for (size_t i = 0; i < rec.frames.size(); ++i) {
        const auto& f = rec.frames[i];
        SCOPED_TRACE(i);
        EXPECT_TRUE(rec.plans[i].errors.empty()) << fmt::format("{}", fmt::join(rec.plans[i].errors, "; "));
        // Stamps: the view counter (every race view with a visibility pass) x 4 + the slot; the
        // mirror's views (slot 2) from the second race frame on.
        const uint32_t slot = i >= 1 && i % 2 == 0 ? 2 : 0;
        EXPECT_EQ(f.stamp, native::BackingResult{}.stamp + (i + 1) * 4 + slot);
        ASSERT_EQ(f.views.size(), 1u);
        const auto& v = f.views[0];
        EXPECT_EQ(v.mirror, slot == 2 ? 1 : 0);
        EXPECT_EQ(v.projection.near, 128.0f);
        EXPECT_EQ(v.projection.far, 28320.0f);
        EXPECT_EQ(v.projection.scale, (std::array<float, 2>{256.0f, slot == 2 ? 128.0f : 256.0f}));
        EXPECT_EQ(v.projection.center, (std::array<float, 2>{slot == 2 ? 321.0f : 319.0f, 240.0f}));
        EXPECT_EQ(v.viewport, (std::array<float, 4>{0, 0, 640, 480}));
        ASSERT_TRUE(v.fog);
        EXPECT_EQ(v.fog->colour, 0x123456u);
        EXPECT_EQ(v.fog->w_scale, 1.0f);
        // Sky on, a sky texture in the scene: the sky band and the red ground, no clear.
        EXPECT_FALSE(v.clear);
        ASSERT_TRUE(v.sky);
        EXPECT_EQ(v.sky->ground_colour, 0xF80000u);
        EXPECT_TRUE(v.sky->ground);
        EXPECT_EQ(v.sky->horizon, 281.0f);
        EXPECT_EQ(v.sky->window[2], 115.0f);
        EXPECT_EQ(v.sky->window[3], 255.0f);
        EXPECT_EQ(f.static_fades.size(), kStatics);
        EXPECT_EQ(f.static_backing.size(), kStatics);
    }
    const auto& first = rec.frames[0].views[0];
    EXPECT_EQ(first.eye, (std::array<double, 3>{700, 150, 4128}));
    EXPECT_EQ(first.sky->window[0], 255.75f);  // yaw 0
    EXPECT_EQ(first.sky->window[1], 414.75f);
    const auto& mirror = rec.frames[2].views[0];
    EXPECT_GT(mirror.sky->window[0], mirror.sky->window[1]);  // swapped for the mirror

    // The game's own cell (0, 0) draws at once; the lists reach cell (0, 1), whose statics the
    // GPU test finds backed: visible after two such verdicts, then fading in by 1/8 per view.
    const auto extra = candidates(rec.frames[0]);
    ASSERT_EQ(extra.size(), 3u);
    const auto views = main_views(rec);
    ASSERT_EQ(views.size(), kNativeRaceFrames);
    const uint8_t expected[kNativeRaceFrames] = {0, 0, 32, 64, 96, 128, 159, 191, 223, 255, 255, 255};
    for (size_t k = 0; k < views.size(); ++k) {
        SCOPED_TRACE(k);
        for (size_t s = 0; s < kStatics; ++s) {
            const bool is_extra = std::find(extra.begin(), extra.end(), s) != extra.end();
            EXPECT_EQ(views[k]->static_fades[s], is_extra ? expected[k] : 255);
            // Backing bytes: hidden candidates in pass 2 for both tests, accepted ones in the pass
            // of the test that found them backed (1) and counted by it.
            EXPECT_EQ(views[k]->static_backing[s], !is_extra ? 0 : k < 2 ? 14 : 5);
        }
    }
}

// When the GPU's results come back: in time, late, out of order, twice (stale the second time),
// or with the stamp of slot 3.
enum class Delivery : uint8_t { InTime, Late, OutOfOrder, Stale, Slot3 };

std::function<std::vector<native::BackingResult>(uint64_t, const std::vector<native::FrameData>&)> script(
    Delivery d) {
    return [d, sent = size_t{0}](uint64_t, const std::vector<native::FrameData>& frames) mutable {
        std::vector<native::BackingResult> out;
        switch (d) {
            case Delivery::InTime:
                if (!frames.empty()) out.push_back(backed(frames.back()));
                break;
            case Delivery::Late:  // three views late
                if (frames.size() >= 3) out.push_back(backed(frames[frames.size() - 3]));
                break;
            case Delivery::OutOfOrder:  // the frames not sent yet, newest first
                for (size_t i = frames.size(); i > sent; --i) out.push_back(backed(frames[i - 1]));
                sent = frames.size();
                break;
            case Delivery::Stale:  // in time, and the first frame's again
                if (!frames.empty()) out.push_back(backed(frames.back()));
                if (frames.size() > 1) out.push_back(backed(frames.front()));
                break;
            case Delivery::Slot3:
                if (!frames.empty()) {
                    out.push_back(backed(frames.back()));
                    out.back().stamp |= 3;
                }
                break;
        }
        return out;
    };
}

// The first main view in which the statics reached through the lists are drawn (none: never).
std::optional<size_t> first_accepted(const native::NativeRecord& rec) {
    const auto extra = candidates(rec.frames.at(0));
    const auto views = main_views(rec);
    for (size_t k = 0; k < views.size(); ++k) {
        if (views[k]->static_fades.at(extra.at(0)) > 0) return k;
    }
    return std::nullopt;
}

TEST(NativeGame, BackingResultsThatComeLateOutOfOrderStaleOrForSlot3) {
    const struct {
        Delivery delivery;
        std::optional<size_t> accepted;
    } cases[] = {
        {Delivery::InTime, 2},
        {Delivery::Late, 3},  // the first result of slot 0 arrives in its second view
        {Delivery::OutOfOrder, 2},
        {Delivery::Stale, 2},
        {Delivery::Slot3, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.delivery));
        auto r = run_native([&](native::NativeRecord& rec) { rec.script = script(c.delivery); });
        ASSERT_EQ(r->run.status, std::optional<uint32_t>(kStatusOk)) << r->run.error << r->run.log;
        ASSERT_EQ(r->native->frames.size(), kNativeViews);
        EXPECT_EQ(first_accepted(*r->native), c.accepted);
        // Deterministic runs wait for the GPU's results.
        EXPECT_TRUE(std::all_of(r->native->backing_waits.begin(), r->native->backing_waits.end(),
                                [](bool w) { return w; }));
        if (!c.accepted) {
            for (const auto* v : main_views(*r->native)) EXPECT_EQ(v->static_backing.at(3), 14);
        }
    }
}

TEST(NativeGame, AFailingBackendLeavesTheGamesGlideDrawing) {
    for (const bool frame_fails : {true, false}) {
        SCOPED_TRACE(frame_fails);
        auto r = run_native([&](native::NativeRecord& rec) {
            (frame_fails ? rec.frame_error : rec.draw_error) = "device lost";
        });
        ASSERT_EQ(r->run.status, std::optional<uint32_t>(kStatusOk)) << r->run.error << r->run.log;
        // Three views fail one after the other (slot 0, slot 0, the mirror's), then the race is
        // the Glide path's until its scene is built again: the game draws every view's world,
        // and its sky wherever the scene was no longer drawable.
        EXPECT_EQ(r->native->frames.size(), frame_fails ? 0u : 3u);
        EXPECT_TRUE(r->native->drawn.empty());
        EXPECT_EQ(markers(*r->glide), (std::map<float, size_t>{{kWorldMarker, kNativeRaceFrames + 1},
                                                               {kWorldMarker + 2, kNativeRaceFrames - 1},
                                                               {kSkyMarker, kNativeViews + 1 - 3}}));
        const auto failed = lines_starting(r->run.log, "native renderer: drawing view");
        EXPECT_EQ(failed, (std::vector<std::string>{"native renderer: drawing view 0 failed: device lost",
                                                    "native renderer: drawing view 0 failed: device lost",
                                                    "native renderer: drawing view 2 failed: device lost"}))
            << r->run.log;
        EXPECT_NE(r->run.log.find("WARN  native renderer: drawing view 2 failed"), std::string::npos);
        EXPECT_EQ(lines_starting(r->run.log, "native renderer: 3 views in a row failed to draw; the Glide path draws "
                                             "this race until its scene is built again")
                      .size(),
                  1u);
        // The game's frames are all there.
        auto off = run_native([](native::NativeRecord&) {}, false);
        EXPECT_EQ(r->glide->frames, off->glide->frames);
    }
}

TEST(NativeGame, GlidePathKeepsTheGamesDrawingAndWidensItsList) {
    auto r = run_native([](native::NativeRecord&) {}, false);
    ASSERT_EQ(r->run.status, std::optional<uint32_t>(kStatusOk)) << r->run.error << r->run.log;
    EXPECT_TRUE(r->native->scenes.empty());
    EXPECT_TRUE(r->native->frames.empty());
    EXPECT_EQ(markers(*r->glide), (std::map<float, size_t>{{kWorldMarker, kNativeRaceFrames + 1},
                                                           {kWorldMarker + 2, kNativeRaceFrames - 1},
                                                           {kSkyMarker, kNativeViews + 1}}));
    // Extended mode reads the game's lists for its widened list (native.c checks it is sorted).
    EXPECT_EQ(lines_starting(r->run.log, "visibility: 2 cells with lists").size(), 1u) << r->run.log;
}

TEST(NativeGame, VisibilityModesChooseTheListAndThePath) {
    // Everything: the game's list is switched off; the native path still has the game's own list.
    visibility::set_mode(2);
    auto all = run_native([](native::NativeRecord&) {});
    ASSERT_EQ(all->run.status, std::optional<uint32_t>(kStatusOk)) << all->run.error << all->run.log;
    EXPECT_NE(all->run.log.find("cells no list in the box rows 0+1 cols 0+2"), std::string::npos) << all->run.log;
    ASSERT_EQ(all->native->frames.size(), kNativeViews);
    EXPECT_EQ(candidates(all->native->frames[0]).size(), 3u);
    // Original: the lists path draws the statics of the cells the game's list names, no tests.
    visibility::set_mode(0);
    auto original = run_native([](native::NativeRecord&) {});
    visibility::set_mode(1);
    ASSERT_EQ(original->run.status, std::optional<uint32_t>(kStatusOk)) << original->run.error;
    ASSERT_EQ(original->native->frames.size(), kNativeViews);
    for (const auto* v : main_views(*original->native)) {
        EXPECT_EQ(v->static_fades, (std::vector<uint8_t>{255, 255, 255, 0, 0, 0}));
        EXPECT_EQ(std::count_if(v->static_backing.begin(), v->static_backing.end(), [](uint8_t b) { return b & 12; }),
                  0);
    }
}

// QV_NATIVE overrides the application's switch (off in qv-game-run) with its on and off words;
// any other value leaves it to the switch. The run's backend has no native renderer: a race that
// tries the native path is left to the Glide path with one WARN line per scene.
TEST(NativeGame, QvNativeOverridesTheSwitch) {
    const struct {
        const char* value;
        size_t upload_warnings;
    } cases[] = {{"native", 2}, {"on", 2}, {"glide", 0}, {"yes", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        GameRunConfig config;
        config.log_level = 2;
        config.host_environment = {std::string("QV_NATIVE=") + c.value};
        const auto run = run_in_child(config);
        ASSERT_EQ(run.exit_code, static_cast<int>(kStatusOk)) << run.output << run.log;
        EXPECT_EQ(lines_starting(run.log, "native renderer: scene upload failed (this backend has no native renderer); "
                                          "the Glide path draws this race")
                      .size(),
                  c.upload_warnings)
            << run.log;
    }
}

}  // namespace
}  // namespace qv::game
