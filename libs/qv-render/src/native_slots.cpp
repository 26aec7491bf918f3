/*
 * Drives a native renderer through a host: the renderer is made from a factory on first need, then
 * scenes are uploaded, frames set and each view drawn into the host's targets, and the host's own
 * bindings are restored after every draw. An optional test mode draws a test scene either over the
 * game's picture or in place of its 3D, started from the host's frame hooks (drop_batch,
 * before_picture, before_present, after_present). The per-frame flags game_drew_3d and drew tie
 * these hooks together and are cleared in after_present. Timings are reported every five seconds,
 * and once 300 ticks have passed, a one-off bench draws the test scene alone for a set number of
 * frames.
 */
#include "native_slots.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace qv::d3d {
namespace {

using namespace std::chrono_literals;

// Fractional milliseconds from a to b; negative if b is earlier.
double ms_between(NativeSlots::Clock::time_point a, NativeSlots::Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

std::string upload_text(const UploadCounts& c) {
    // Bytes are divided by 1048576, so 4194304 bytes print as 4.0 MB.
    return fmt::format("{} textures in {} arrays ({:.1f} MB RGBA8), {} materials in {} batches, {} chunks, {} static + "
                       "{} mesh triangles, {} vertices",
                       c.textures, c.arrays, double(c.texture_bytes) / 1048576.0, c.materials, c.batches, c.chunks,
                       c.static_triangles, c.mesh_triangles, c.vertices);
}

}  // namespace

// Keeps count, sum and max, so a mean is sum divided by count.
void TimingStat::add(double v) {
    ++count;
    sum += v;
    max = std::max(max, v);
}

NativeSlots::NativeSlots(NativeHost& host, NativeRendererFactory factory, std::optional<NativeTestSetup> test,
                         LogSink log, std::function<Clock::time_point()> now)
    : host_(host), factory_(std::move(factory)), log_(std::move(log)), now_(std::move(now)) {
    // Test state exists only with a scene; started and last_report share one clock reading, and
    // nothing is uploaded yet.
    if (test && test->scene) {
        const auto start = now_();
        test_ = TestState{test->mode, test->bench_frames, std::move(test->scene), false, start, start};
    }
}

// Returns at once once a renderer exists; a factory error and a null renderer are both reported as
// failures, and neither sets renderer_.
std::expected<void, std::string> NativeSlots::make_renderer() {
    if (renderer_) return {};
    if (!factory_) return std::unexpected("this backend has no native renderer");
    auto made = factory_(host_.device(), host_.context());
    if (!made) return std::unexpected(made.error());
    if (!*made) return std::unexpected("the native renderer could not be made");
    renderer_ = std::move(*made);
    return {};
}

std::expected<void, std::string> NativeSlots::prepare(const native::NativeScene& scene) {
    if (auto r = make_renderer(); !r) return r;
    auto counts = renderer_->upload_scene(scene);
    // Runs before the error check, so the host's pipeline is forgotten after both a failed and a
    // good upload.
    host_.forget_pipeline();
    if (!counts) return std::unexpected(counts.error());
    tell(2, fmt::format("native renderer: {}, uploaded in {:.1f} ms", upload_text(*counts), counts->milliseconds));
    return {};
}

std::expected<void, std::string> NativeSlots::frame(const native::FrameData& frame) {
    // With no renderer yet this succeeds without doing anything.
    if (!renderer_) return {};
    auto r = renderer_->set_frame(frame);
    host_.forget_pipeline();
    return r;
}

std::expected<glide::NativeDrawCounts, std::string> NativeSlots::draw(const native::FrameData& frame, uint32_t view) {
    auto stats = draw_view(frame, view);
    if (!stats) return std::unexpected(stats.error());
    // Triangles are 64-bit and are clamped, so 5000000000 becomes 4294967295.
    const uint64_t limit = std::numeric_limits<uint32_t>::max();
    return glide::NativeDrawCounts{stats->draws, uint32_t(std::min(stats->triangles, limit))};
}

std::vector<native::BackingResult> NativeSlots::backing_counts(bool wait) {
    if (!renderer_) return {};
    return renderer_->take_backing_results(wait);
}

std::expected<DrawStats, std::string> NativeSlots::draw_view(const native::FrameData& frame, uint32_t view) {
    // No renderer or no scene target yields empty stats, not an error.
    if (!renderer_ || !host_.has_scene_target()) return DrawStats{};
    host_.clear_side_bars();
    const NativeTargets targets = host_.targets();
    if (targets.coverage_view) host_.mark_resolve_pending();
    auto stats = renderer_->draw_view(frame, view, targets, host_.texture_filter());
    // Unbinding and then rebinding the scene leaves the host's bindings as they were before the
    // native draw.
    renderer_->unbind();
    host_.rebind_scene();
    return stats;
}

bool NativeSlots::drop_batch(bool world) {
    // Returns true only for world batches in Replace mode. The first other batch after game 3D
    // draws the test scene, so it comes before that batch.
    if (!test_ || test_->mode != NativeTestMode::Replace) return false;
    if (world) {
        test_->game_drew_3d = true;
        return true;
    }
    if (!test_->drew && test_->game_drew_3d) test_tick();
    return false;
}

void NativeSlots::before_picture() {
    if (test_ && test_->mode == NativeTestMode::Replace && test_->game_drew_3d && !test_->drew) test_tick();
}

void NativeSlots::before_present() {
    if (!test_) return;
    // Over mode draws every frame; Replace draws only if the game drew 3D and the test has not
    // drawn yet this frame.
    if (test_->mode == NativeTestMode::Over || (test_->game_drew_3d && !test_->drew)) test_tick();
}

bool NativeSlots::keeps_clears_off() const {
    return test_ && test_->mode == NativeTestMode::Replace && test_->drew;
}

void NativeSlots::test_tick() {
    // ticking_ makes a nested call return at once.
    if (!test_ || ticking_) return;
    ticking_ = true;
    TestState& t = *test_;
    // The first tick makes the renderer and uploads the scene; a failure ends the test for good.
    if (!t.uploaded) {
        auto made = make_renderer();
        // counts starts as an error carrying make_renderer's message (empty when it succeeded) and
        // is replaced by the upload result only if the renderer exists.
        std::expected<UploadCounts, std::string> counts = std::unexpected(made ? std::string() : made.error());
        if (made) counts = renderer_->upload_scene(t.scene->scene());
        host_.forget_pipeline();
        if (!counts) {
            tell(0, fmt::format("native test: upload failed: {}; test off", counts.error()));
            test_.reset();
            ticking_ = false;
            return;
        }
        tell(2, fmt::format("native test: scene uploaded in {:.1f} ms: {}", counts->milliseconds, upload_text(*counts)));
        t.uploaded = true;
        t.timing = {};
        t.last_report = now_();
    }
    const auto build_start = now_();
    // The scene is animated with seconds since the test started, not since the upload.
    const native::FrameData& frame = t.scene->animate(std::chrono::duration<double>(build_start - t.started).count());
    const auto submit_start = now_();
    t.timing.build.add(ms_between(build_start, submit_start));
    // end_timing is called only if begin_timing reported that timing started.
    const bool timed = renderer_->begin_timing();
    DrawStats sum;
    std::optional<std::string> error;
    if (auto r = renderer_->set_frame(frame); !r) {
        error = r.error();
    } else {
        // Views are drawn in order; the first error stops the loop and drops the partial sum.
        for (uint32_t v = 0; v < t.scene->view_count() && !error; ++v) {
            auto s = draw_view(frame, v);
            if (!s) {
                error = s.error();
                break;
            }
            sum.triangles += s->triangles;
            sum.draws += s->draws;
            sum.chunks += s->chunks;
            sum.instances += s->instances;
        }
    }
    // These steps run on errors too, so host state and GPU timing stay paired.
    host_.forget_pipeline();
    if (timed) renderer_->end_timing();
    host_.flush();
    t.timing.submit.add(ms_between(submit_start, now_()));
    for (double ms : renderer_->collect_timing_ms()) t.timing.gpu.add(ms);
    if (error) {
        // Errors are logged for the first three ticks only, yet the tick still counts and drew is
        // still set.
        if (t.ticks < 3) tell(1, fmt::format("native test: drawing failed: {}", *error));
    } else {
        t.timing.draws += sum.draws;
        t.timing.triangles += sum.triangles;
        if (t.ticks == 0)
            tell(2, fmt::format("native test: first frame: {} draws, {} triangles, {} chunks and {} instances visible "
                                "(all views)",
                                sum.draws, sum.triangles, sum.chunks, sum.instances));
    }
    ++t.ticks;
    t.drew = true;
    ticking_ = false;
}

void NativeSlots::after_present() {
    if (!test_) return;
    TestState& t = *test_;
    const Size scene = host_.targets().scene;
    // drew is read before the flags are cleared for the next frame.
    const bool drew = t.drew;
    t.game_drew_3d = false;
    t.drew = false;
    if (drew) {
        ++t.shown;
        if (now_() - t.last_report >= 5s) {
            t.scene->report_timing(t.timing, scene, "");
            t.timing = {};
            t.last_report = now_();
        }
    }
    // The bench needs 300 ticks and a set frame count, and runs once.
    if (t.ticks < 300 || !t.bench) return;
    const uint64_t n = *t.bench;
    t.bench.reset();  // the bench runs once
    tell(2, fmt::format("native bench: {} frames of the test scene alone at {}x{} (vsync {})", n, scene.width,
                        scene.height, host_.vsync()));
    t.scene->report_timing(t.timing, scene, "");
    t.timing = {};
    t.last_report = now_();
    const auto start = now_();
    for (uint64_t i = 0; i < n; ++i) {
        test_tick();
        host_.present();
        // test_tick can reset test_ when an upload fails, so the loop stops then.
        if (!test_) break;
        test_->drew = false;
        ++test_->shown;
    }
    // The duration is floored at 1e-9 s and n at 1 to avoid dividing by zero.
    const double s = std::max(std::chrono::duration<double>(now_() - start).count(), 1e-9);
    tell(2, fmt::format("native bench: {} frames in {:.3f} s = {:.1f} fps ({:.3f} ms per frame, everything included)", n,
                        s, double(n) / s, s * 1000.0 / double(std::max<uint64_t>(n, 1))));
    if (!test_) return;
    test_->scene->report_timing(test_->timing, scene, " bench");
    // The next period starts after the bench: it neither repeats the bench's frames nor counts
    // the bench's time towards its own five seconds.
    test_->timing = {};
    test_->last_report = now_();
}

}  // namespace qv::d3d
