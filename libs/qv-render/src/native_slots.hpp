// The native renderer's places in the display backend: the renderer (made on first need from
// its factory and kept as long as the backend), the four native operations of the render
// backend, and the synthetic test scene with its bench run, which replace or overlay the game's
// world for measurements. The renderer and the test scene sit behind small interfaces (the native
// renderer's library provides them); the backend's side of the Direct3D work behind NativeHost.
// Everything here runs on the "guest" thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/render_backend.hpp"
#include "d3d.hpp"

namespace qv::d3d {

// What a view is drawn into: the 3D scene target's render-target and depth-stencil views, the
// sizes, the widescreen extension and, while render-scaled, the coverage target's view (the
// views are the platform's interface pointers).
struct NativeTargets {
    void* scene_view = nullptr;
    void* depth_view = nullptr;
    Size scene{};
    Size game{};
    float extension = 0.0f;
    void* coverage_view = nullptr;
};

struct DrawStats {
    uint64_t triangles = 0;
    uint32_t draws = 0;
    uint32_t chunks = 0;
    uint32_t instances = 0;
    bool operator==(const DrawStats&) const = default;
};

// What an upload of a scene made.
struct UploadCounts {
    uint32_t textures = 0, arrays = 0;
    uint64_t texture_bytes = 0;  // RGBA8
    uint32_t materials = 0, batches = 0, chunks = 0;
    uint64_t static_triangles = 0, mesh_triangles = 0, vertices = 0;
    double milliseconds = 0.0;
};

// The native renderer as the backend drives it.
class NativeRenderer {
public:
    virtual ~NativeRenderer() = default;
    virtual std::expected<UploadCounts, std::string> upload_scene(const native::NativeScene& scene) = 0;
    virtual std::expected<void, std::string> set_frame(const native::FrameData& frame) = 0;
    virtual std::expected<DrawStats, std::string> draw_view(const native::FrameData& frame, uint32_t view,
                                                            const NativeTargets& targets, uint8_t filter) = 0;
    // Unbinds what the renderer bound, so that the Glide path's state is clean.
    virtual void unbind() = 0;
    // The GPU visibility test's results: finished ones only unless `wait`.
    virtual std::vector<native::BackingResult> take_backing_results(bool wait) = 0;
    // The GPU timer ring: begin starts a timer when the ring is idle and has a free one (true);
    // end closes it and queues it; collect gives the finished timers' milliseconds.
    virtual bool begin_timing() = 0;
    virtual void end_timing() = 0;
    virtual std::vector<double> collect_timing_ms() = 0;
};
// Makes the renderer from the device and its immediate context (the platform's pointers).
using NativeRendererFactory =
    std::function<std::expected<std::unique_ptr<NativeRenderer>, std::string>(void* device, void* context)>;

// The test's timing statistics since the last report.
struct TimingStat {
    uint64_t count = 0;
    double sum = 0.0, max = 0.0;
    void add(double v);
};
struct TestTiming {
    TimingStat build, submit, gpu;  // milliseconds
    uint64_t draws = 0, triangles = 0;
};

// The synthetic test scene.
class NativeTestScene {
public:
    virtual ~NativeTestScene() = default;
    virtual const native::NativeScene& scene() const = 0;
    // The scene's frame at `seconds` since the test started.
    virtual const native::FrameData& animate(double seconds) = 0;
    virtual uint32_t view_count() const = 0;
    // Tells the timing of the period since the last report ("" or " bench" as suffix).
    virtual void report_timing(const TestTiming& timing, Size scene, std::string_view suffix) = 0;
};

// Over: the test scene is drawn over the finished game frame; Replace: the game's 3D world is not
// drawn and the test scene takes its place.
enum class NativeTestMode : uint8_t { Over, Replace };
struct NativeTestSetup {
    NativeTestMode mode = NativeTestMode::Replace;
    std::optional<uint64_t> bench_frames;  // one bench run of N frames
    std::unique_ptr<NativeTestScene> scene;
};

// The backend's side.
class NativeHost {
public:
    virtual ~NativeHost() = default;
    virtual bool has_scene_target() = 0;
    virtual void clear_side_bars() = 0;
    virtual NativeTargets targets() = 0;
    // The native view counts as 3D drawn since the last render-scale resolve.
    virtual void mark_resolve_pending() = 0;
    // The bound-state record forgotten (someone else bound the pipeline).
    virtual void forget_pipeline() = 0;
    // The bound-state record forgotten, the 3D scene target bound with its depth and the whole
    // target as viewport, so that the Glide path continues there.
    virtual void rebind_scene() = 0;
    virtual void present() = 0;
    virtual void flush() = 0;
    virtual uint8_t texture_filter() = 0;
    virtual bool vsync() = 0;
    virtual void* device() = 0;
    virtual void* context() = 0;
};

class NativeSlots {
public:
    using Clock = std::chrono::steady_clock;
    NativeSlots(NativeHost& host, NativeRendererFactory factory, std::optional<NativeTestSetup> test, LogSink log,
                std::function<Clock::time_point()> now = Clock::now);

    // The render backend's native operations.
    std::expected<void, std::string> prepare(const native::NativeScene& scene);
    std::expected<void, std::string> frame(const native::FrameData& frame);
    std::expected<glide::NativeDrawCounts, std::string> draw(const native::FrameData& frame, uint32_t view);
    std::vector<native::BackingResult> backing_counts(bool wait);
    // One view into the 3D scene target (shared by draw and the test).
    std::expected<DrawStats, std::string> draw_view(const native::FrameData& frame, uint32_t view);

    // The test scene in the Glide path. A batch of the game: true when it must not be drawn
    // (Replace mode drops the game's 3D world); the test is drawn before the first 2D batch after
    // the game's 3D.
    bool drop_batch(bool world);
    // Before pictures and at the frame end (before present): the test when it is due.
    void before_picture();
    void before_present();
    // Whether a colour clear keeps off the targets (Replace mode, the test drawn this frame).
    bool keeps_clears_off() const;
    // After present: the frame's bookkeeping, timing reports and the one bench run.
    void after_present();
    // One frame of the test scene.
    void test_tick();

    bool has_renderer() const { return renderer_ != nullptr; }
    bool has_test() const { return test_.has_value(); }
    uint64_t test_ticks() const { return test_ ? test_->ticks : 0; }
    uint64_t shown_frames() const { return test_ ? test_->shown : 0; }

private:
    struct TestState {
        NativeTestMode mode;
        std::optional<uint64_t> bench;
        std::unique_ptr<NativeTestScene> scene;
        bool uploaded = false;
        Clock::time_point started{}, last_report{};
        TestTiming timing;
        uint64_t ticks = 0, shown = 0;
        bool game_drew_3d = false, drew = false;
    };
    std::expected<void, std::string> make_renderer();
    void tell(int level, const std::string& line) const {
        if (log_) log_(level, line);
    }

    NativeHost& host_;
    NativeRendererFactory factory_;
    std::unique_ptr<NativeRenderer> renderer_;
    std::optional<TestState> test_;
    bool ticking_ = false;
    LogSink log_;
    std::function<Clock::time_point()> now_;
};

}  // namespace qv::d3d
