// The test mode and its bench run through the real Direct3D 11 display backend (off-screen, run
// under Wine in windows-x64): the backend made with the native renderer's factory and the test
// scene that QV_NATIVE_TEST and QV_NATIVE_BENCH choose, driven frame by frame as the game drives
// it, and its log lines held against their forms and against the planners' counts of the very
// frames the test scene handed out.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "animate.hpp"
#include "backing.hpp"
#include "display.hpp"
#include "shader_code_win32_test.hpp"
#include "draw_list.hpp"
#include "draw_order.hpp"
#include "native_backend.hpp"
#include "per_frame.hpp"
#include "timers.hpp"
#include "native_bytecode.hpp"
#include "upload.hpp"
#include "uploaded.hpp"

namespace qv::renderer {
namespace {

constexpr uint32_t kWidth = 320, kHeight = 240;
constexpr uint32_t kBenchFrames = 12;

// The backend's clock in these tests: the test's own, so that the reporting periods fall where
// the test says whatever the machine's speed. Every reading moves it on by a microsecond (so that
// every duration the backend measures is above zero), and every test frame the scene hands out
// by kFrameTime.
using Clock = std::chrono::steady_clock;
constexpr auto kFrameTime = std::chrono::milliseconds(700);
struct TestClock {
    Clock::time_point now{};
    Clock::time_point read() { return now += std::chrono::microseconds(1); }
};

// What the planners make of a test frame, as the renderer plans it for the backend: the upload's
// records, the frame's extra slots appended after its chunks and moving objects, the frame plan,
// and each view's draw list in draw order, counted.
class Planners {
public:
    explicit Planners(const native::NativeScene& scene) {
        auto plan = upload::plan_upload(scene);
        if (!plan) {
            error = plan.error();
            return;
        }
        stats = plan->stats;
        for (const auto& [first, count] : plan->base_ranges) bases_.push_back({first, count});
        up_ = uploaded_scene(*plan);
    }

    DrawStats frame(const native::FrameData& frame, const TargetSize& size) const {
        const auto facts = up_.facts();
        std::vector<chunks::VsIn> vertices;
        std::vector<std::array<float, 3>> normals;
        std::vector<uint32_t> indices;
        std::vector<std::vector<list::Range>> extra;
        auto slot = static_cast<uint32_t>(facts.chunk_origins.size() + frame.dynamic_instances.size());
        for (const auto& e : frame.extra_instances) {
            auto& out = extra.emplace_back();
            for (const auto& d : upload::append_mesh(e.mesh, slot++, vertices, normals, indices))
                out.push_back({d.material, d.first, d.count});
        }
        const double origin_y = frame.views.empty() ? 0.0 : frame.views.front().eye[1];
        const auto input = backing::prepare_frame(frame, facts.static_count, bases_, origin_y);
        const auto plan = plan_frame(facts, frame, input.words);
        DrawStats sum;
        list::Scratch scratch;
        for (const auto& view : frame.views) {
            const auto planes = view_planes(view, size.widescreen);
            if (!view_rect(planes, size)) continue;
            const auto& o = plan.state.origin;
            const std::array<float, 3> offset{float(o[0] - view.eye[0]), float(o[1] - view.eye[1]),
                                              float(o[2] - view.eye[2])};
            DrawStats s;
            list::build(up_.list(), plan.state, extra, planes, offset, view.rotation, input.tested_objects() > 0,
                        scratch, s);
            sort_items(scratch.items, up_.keys, plan.state.backing_given);
            list::count_draws(scratch.items, up_.keys, s);
            sum.triangles += s.triangles;
            sum.draws += s.draws;
            sum.chunks += s.chunks;
            sum.instances += s.instances;
        }
        return sum;
    }

    std::string error;
    upload::UploadStats stats;

private:
    std::vector<backing::BaseRange> bases_;
    UploadedScene up_;
};

// One reporting period as the backend closed it: the ticks it held (their planned counts) and the
// suffix it was told with.
struct Period {
    std::vector<DrawStats> ticks;
    std::string suffix;
};

// The test scene the environment chose, with the planners' counts of every frame it hands out and
// the ticks of every period the backend reports.
class PlannedScene final : public d3d::NativeTestScene {
public:
    PlannedScene(std::unique_ptr<d3d::NativeTestScene> inner, TargetSize size, TestClock& clock)
        : inner_(std::move(inner)), size_(size), clock_(clock), planners(inner_->scene()) {}
    const native::NativeScene& scene() const override { return inner_->scene(); }
    const native::FrameData& animate(double seconds) override {
        clock_.now += kFrameTime;
        const auto& frame = inner_->animate(seconds);
        const DrawStats planned = planners.frame(frame, size_);
        ticks.push_back(planned);
        open_.push_back(planned);
        return frame;
    }
    uint32_t view_count() const override { return inner_->view_count(); }
    void report_timing(const d3d::TestTiming& timing, d3d::Size size, std::string_view suffix) override {
        periods.push_back({std::exchange(open_, {}), std::string(suffix)});
        inner_->report_timing(timing, size, suffix);
    }

private:
    std::unique_ptr<d3d::NativeTestScene> inner_;
    TargetSize size_;
    TestClock& clock_;
    std::vector<DrawStats> open_;  // the ticks of the running period

public:
    Planners planners;
    std::vector<DrawStats> ticks;  // every tick's planned counts
    std::vector<Period> periods;
};

// Sets an environment variable for the test's lifetime (empty: removed), restoring it after.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        _putenv_s(name, value);
    }
    ~ScopedEnv() { _putenv_s(name_, old_ ? old_->c_str() : ""); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

struct Line {
    int level;
    std::string text;
};

// The lines matching the pattern, with their groups.
std::vector<std::smatch> matching(const std::vector<Line>& lines, const std::regex& pattern) {
    std::vector<std::smatch> out;
    for (const auto& l : lines) {
        std::smatch m;
        if (std::regex_match(l.text, m, pattern)) {
            EXPECT_EQ(l.level, 2) << l.text;  // INFO
            out.push_back(m);
        }
    }
    return out;
}

uint64_t number(const std::ssub_match& m) { return std::stoull(m.str()); }

const std::regex kModeLine(R"(native test: Over mode, synthetic scene built in \d+\.\d ms \((\d+) textures, (\d+) materials, (\d+) meshes, (\d+) static instances\))");
const std::regex kUploadLine(R"(native test: scene uploaded in \d+\.\d ms: (\d+) textures in (\d+) arrays \((\d+\.\d) MB RGBA8\), (\d+) materials in (\d+) batches, (\d+) chunks, (\d+) static \+ (\d+) mesh triangles, (\d+) vertices)");
const std::regex kFirstLine(R"(native test: first frame: (\d+) draws, (\d+) triangles, (\d+) chunks and (\d+) instances visible \(all views\))");
const std::regex kTimingLine(R"(native test( bench)?: (\d+)x(\d+): (\d+) frames in \d+\.\d\d s = \d+\.\d fps shown; per frame: build \d+\.\d{3} ms, submit \d+\.\d{3} ms \(max \d+\.\d{3}\), GPU \d+\.\d{3} ms \(max \d+\.\d{3}, (\d+) samples\), (\d+) draws, (\d+) triangles)");
const std::regex kBenchStart(R"(native bench: (\d+) frames of the test scene alone at (\d+)x(\d+) \(vsync (true|false)\))");
const std::regex kBenchEnd(R"(native bench: (\d+) frames in (\d+\.\d{3}) s = (\d+\.\d) fps \((\d+\.\d{3}) ms per frame, everything included\))");

// An average of the planned counts as the report rounds it (no decimals): within a half of the
// exact one.
void expect_average(const std::ssub_match& reported, const std::vector<DrawStats>& ticks, bool triangles) {
    double sum = 0;
    for (const auto& t : ticks) sum += triangles ? double(t.triangles) : double(t.draws);
    const double want = ticks.empty() ? 0.0 : sum / double(ticks.size());
    EXPECT_LE(std::abs(std::stod(reported.str()) - want), 0.5 + 1e-9)
        << (triangles ? "triangles " : "draws ") << reported.str() << " against the planners' " << want;
}

// The off-screen backend with the native renderer (the programs' bytecode made offline) and the
// test mode the environment chooses, its scene wrapped for the planners.
class NativeRun {
public:
    NativeRun() {
        d3d::BackendOptions o = d3d::bytecode_options();
        o.vsync = false;
        o.clock = [this] { return clock.read(); };
        o.log = [this](int level, const std::string& line) { lines.push_back({level, line}); };
        o.native_renderer = native_renderer_factory(bytecode::native);
        o.native_test = [this, log = o.log]() -> std::optional<d3d::NativeTestSetup> {
            auto setup = animate::test_setup_from_env(log);
            if (!setup) return setup;
            auto scene = std::make_unique<PlannedScene>(std::move(setup->scene), TargetSize{kWidth, kHeight, 640, 480, 0.0f},
                                                        clock);
            planned = scene.get();
            setup->scene = std::move(scene);
            return setup;
        };
        auto made = d3d::create_offscreen_backend(kWidth, kHeight, o);
        if (!made) {
            error = made.error();
            return;
        }
        backend = std::move(*made);
        if (auto opened = backend->open_window(640, 480); !opened) error = opened.error();
    }
    NativeRun(const NativeRun&) = delete;
    NativeRun& operator=(const NativeRun&) = delete;

    // The test mode's lines, printed; every one at INFO (no upload or drawing failure).
    void expect_all_info() const {
        for (const auto& l : lines) {
            if (!l.text.starts_with("native")) continue;
            std::printf("%d %s\n", l.level, l.text.c_str());
            EXPECT_EQ(l.level, 2) << l.text;
        }
    }

    TestClock clock;
    std::vector<Line> lines;
    PlannedScene* planned = nullptr;
    std::string error;
    std::unique_ptr<d3d::DisplayBackend> backend;  // last: dropped first
};

// The first test frame's line: exactly the planners' counts of both views of the first frame.
void expect_first_frame(const NativeRun& run) {
    const auto first = matching(run.lines, kFirstLine);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_FALSE(run.planned->ticks.empty());
    const DrawStats& f = run.planned->ticks.front();
    EXPECT_GT(f.draws, 0u);
    EXPECT_GT(f.triangles, 0u);
    EXPECT_EQ(number(first[0][1]), f.draws);
    EXPECT_EQ(number(first[0][2]), f.triangles);
    EXPECT_EQ(number(first[0][3]), f.chunks);
    EXPECT_EQ(number(first[0][4]), f.instances);
}

// Over mode draws the test scene over every presented frame; the bench, asked for with a leading
// plus sign, runs once, after the 300th test frame, inside that frame's end.
TEST(NativeTestMode, TheBackendReportsTheTestAndTheBenchWithThePlannersCounts) {
    const ScopedEnv test("QV_NATIVE_TEST", "OVER"), bench("QV_NATIVE_BENCH", "+12"), off("QV_NATIVE_TEST_OFF", "");
    NativeRun run;
    ASSERT_EQ(run.error, "");
    ASSERT_NE(run.planned, nullptr) << "QV_NATIVE_TEST=OVER chose no test mode";
    ASSERT_EQ(run.planned->planners.error, "");
    auto& backend = *run.backend;
    auto* planned = run.planned;
    const auto& lines = run.lines;
    const auto scene = backend.read_scene();
    ASSERT_TRUE(scene) << scene.error();
    ASSERT_EQ(scene->width, kWidth);  // the size the planners were given
    ASSERT_EQ(scene->height, kHeight);

    for (int frame = 0; frame < 299; ++frame) backend.end_frame(1);
    ASSERT_EQ(planned->ticks.size(), 299u);
    EXPECT_TRUE(matching(lines, kBenchStart).empty()) << "the bench started before the 300th test frame";
    backend.end_frame(1);
    ASSERT_EQ(planned->ticks.size(), 300u + kBenchFrames);
    // The bench runs once. Its frames took 8.4 s of the test's clock; the five frames after it
    // 3.5 s, short of a period.
    for (int frame = 0; frame < 5; ++frame) backend.end_frame(1);
    ASSERT_EQ(planned->ticks.size(), 305u + kBenchFrames);

    run.expect_all_info();

    const auto& ts = planned->scene();
    const auto mode = matching(lines, kModeLine);
    ASSERT_EQ(mode.size(), 1u);
    EXPECT_EQ(number(mode[0][1]), ts.textures.size());
    EXPECT_EQ(number(mode[0][2]), ts.materials.size());
    EXPECT_EQ(number(mode[0][3]), ts.meshes.size());
    EXPECT_EQ(number(mode[0][4]), ts.statics.size());

    const auto& want = planned->planners.stats;
    const auto upload = matching(lines, kUploadLine);
    ASSERT_EQ(upload.size(), 1u);
    EXPECT_EQ(number(upload[0][1]), want.textures);
    EXPECT_EQ(number(upload[0][2]), want.arrays);
    EXPECT_EQ(upload[0][3].str(), fmt::format("{:.1f}", double(want.texture_bytes) / 1048576.0));
    EXPECT_EQ(number(upload[0][4]), want.materials);
    EXPECT_EQ(number(upload[0][5]), want.batches);
    EXPECT_EQ(number(upload[0][6]), want.chunks);
    EXPECT_EQ(number(upload[0][7]), want.static_triangles);
    EXPECT_EQ(number(upload[0][8]), want.mesh_triangles);
    EXPECT_EQ(number(upload[0][9]), want.vertices);

    expect_first_frame(run);

    const auto start = matching(lines, kBenchStart);
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(number(start[0][1]), kBenchFrames);
    EXPECT_EQ(number(start[0][2]), kWidth);
    EXPECT_EQ(number(start[0][3]), kHeight);
    EXPECT_EQ(start[0][4].str(), "false");
    const auto end = matching(lines, kBenchEnd);
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(number(end[0][1]), kBenchFrames);
    const double seconds = std::stod(end[0][2].str()), fps = std::stod(end[0][3].str()), ms = std::stod(end[0][4].str());
    // All three from the same unrounded seconds: consistent within their rounding.
    EXPECT_GT(ms, 0.0);
    EXPECT_NEAR(seconds, kBenchFrames * ms / 1000.0, 0.0005 + kBenchFrames * 0.0005 / 1000.0 + 1e-9);
    EXPECT_NEAR(fps * ms, 1000.0, 0.05 * ms + 0.0005 * fps + 1e-6);

    // Every timing line in order against the backend's periods: the periodic ones, the one that
    // closes the running period before the bench, the bench's. A period closes at the first frame
    // shown five seconds or more after the last report: every eighth frame here (5.6 s), 37
    // periods in the 300 frames before the bench.
    const auto timing = matching(lines, kTimingLine);
    ASSERT_EQ(timing.size(), planned->periods.size());
    ASSERT_EQ(timing.size(), 300u / 8 + 2);
    for (size_t i = 0; i + 2 < planned->periods.size(); ++i) EXPECT_EQ(planned->periods[i].ticks.size(), 8u) << i;
    EXPECT_EQ(planned->periods[planned->periods.size() - 2].ticks.size(), 300u % 8);
    EXPECT_EQ(planned->periods.back().suffix, " bench");
    EXPECT_EQ(planned->periods.back().ticks.size(), kBenchFrames);
    EXPECT_EQ(planned->periods[planned->periods.size() - 2].suffix, "");
    uint64_t reported_ticks = 0;
    for (size_t i = 0; i < timing.size(); ++i) {
        const auto& m = timing[i];
        const auto& p = planned->periods[i];
        SCOPED_TRACE(m[0].str());
        EXPECT_EQ(m[1].str(), p.suffix);
        EXPECT_EQ(number(m[2]), kWidth);
        EXPECT_EQ(number(m[3]), kHeight);
        EXPECT_EQ(number(m[4]), p.ticks.size());
        // GPU samples: finished timers only. A period may also collect the timers of the previous
        // period's last frames, which finished late: at most the ring's size more than its frames.
        EXPECT_LE(number(m[5]), p.ticks.size() + timing::kTimers);
        expect_average(m[6], p.ticks, false);
        expect_average(m[7], p.ticks, true);
        reported_ticks += p.ticks.size();
    }
    EXPECT_EQ(reported_ticks, 300u + kBenchFrames);  // every tick up to the bench's end in one period
    // The bench's frames are presented: the backend's own frames are the game's only.
    EXPECT_EQ(backend.frame_count(), 305u);
}


// Two triangles over a rectangle of the game screen in one colour (0..255), at one depth value.
std::vector<glide::GlideVertex> quad(float x0, float y0, float x1, float y1, std::array<float, 3> rgb, float ooz) {
    auto v = [&](float x, float y) { return glide::GlideVertex{x, y, ooz, 1.0f, rgb[0], rgb[1], rgb[2], 255.0f}; };
    return {v(x0, y0), v(x1, y0), v(x1, y1), v(x0, y0), v(x1, y1), v(x0, y1)};
}

// Replace mode: the game's 3D batches are dropped and the test scene is drawn in their place,
// once, in frames where the game drew 3D only: before its first 2D batch after them (which stays
// on top) or at the frame's end. Frames without 3D show no test frame; no bench without
// QV_NATIVE_BENCH.
TEST(NativeTestMode, ReplaceDrawsTheTestSceneInPlaceOfTheGamesWorld) {
    const ScopedEnv test("QV_NATIVE_TEST", "replace"), bench("QV_NATIVE_BENCH", ""), off("QV_NATIVE_TEST_OFF", "");
    NativeRun run;
    ASSERT_EQ(run.error, "");
    ASSERT_NE(run.planned, nullptr) << "QV_NATIVE_TEST=replace chose no test mode";
    auto& backend = *run.backend;
    glide::RenderState state;
    texel::Tmu tmu;
    texel::Palette palette{};
    std::array<texel::NccTable, 2> ncc{};
    glide::DrawCall call;
    call.state = &state;
    call.tmu = &tmu;
    call.palette = &palette;
    call.ncc = &ncc;
    const auto world = quad(0, 0, 640, 480, {255, 0, 0}, 0.0f);        // red, the whole screen
    const auto overlay = quad(0, 0, 64, 48, {0, 255, 0}, -2.0f);       // green, a 2D corner

    backend.end_frame(1);  // a frame without the game's 3D: no test frame
    EXPECT_EQ(run.planned->ticks.size(), 0u);
    backend.draw_triangles(call, world);
    EXPECT_EQ(run.planned->ticks.size(), 0u);  // dropped; the test waits for the 2D after it
    backend.draw_triangles(call, overlay);
    EXPECT_EQ(run.planned->ticks.size(), 1u);
    backend.draw_triangles(call, world);
    backend.draw_triangles(call, overlay);
    EXPECT_EQ(run.planned->ticks.size(), 1u);  // once per frame
    const auto image = backend.read_scene();
    ASSERT_TRUE(image) << image.error();
    ASSERT_EQ(image->pixels.size(), size_t(kWidth) * kHeight);
    const auto pixel = [&](uint32_t x, uint32_t y) { return image->pixels[size_t(y) * kWidth + x]; };
    EXPECT_EQ(std::count(image->pixels.begin(), image->pixels.end(), 0xFF0000FFu), 0) << "the game's world was drawn";
    EXPECT_EQ(pixel(5, 5), 0xFF00FF00u);  // the 2D overlay on top of the test scene
    // Everywhere else the test scene: its sky and ground quads cover both views, so no pixel keeps
    // the scene target's opaque black.
    EXPECT_EQ(std::count(image->pixels.begin(), image->pixels.end(), 0xFF000000u), 0) << "pixels the test scene left";
    backend.end_frame(1);

    backend.draw_triangles(call, world);  // 3D only: the test frame at the frame's end
    EXPECT_EQ(run.planned->ticks.size(), 1u);
    backend.end_frame(1);
    EXPECT_EQ(run.planned->ticks.size(), 2u);
    backend.draw_triangles(call, overlay);  // 2D only
    backend.end_frame(1);
    EXPECT_EQ(run.planned->ticks.size(), 2u);

    run.expect_all_info();
    EXPECT_EQ(matching(run.lines, std::regex(R"(native test: Replace mode, synthetic scene built in .*)")).size(), 1u);
    expect_first_frame(run);
    for (const auto& l : run.lines) EXPECT_FALSE(l.text.starts_with("native bench")) << l.text;
    // No bench, and no period closed: two test frames are 1.4 s of the test's clock.
    EXPECT_TRUE(matching(run.lines, kTimingLine).empty());
}

}  // namespace
}  // namespace qv::renderer
