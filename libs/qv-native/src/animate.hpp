// The test mode's switches and the synthetic scene's animation: QV_NATIVE_TEST and
// QV_NATIVE_BENCH, the linear fog table, and the test frame at a time t along the camera path
// (a main view and a rear mirror, the clocks, the statics' fades, the moving objects and the
// ground squares under them).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "frame_data.hpp"
#include "native_slots.hpp"
#include "test_scene.hpp"

namespace qv::animate {

enum class TestMode : uint8_t { Replace = 0, Over = 1 };
std::string_view mode_name(TestMode mode);  // "Replace", "Over"

// The bench never holds the game's thread longer than this many frames: at a software
// renderer's one frame per second or so, an hour at most.
inline constexpr uint32_t kMaxBenchFrames = 3600;

// QV_NATIVE_TEST's value (absent, empty, "0", "off": no test mode; "2", "over": Over; anything
// else Replace; ASCII case ignored, nothing trimmed).
std::optional<TestMode> parse_mode(const char* value);
// QV_NATIVE_BENCH's value: an unsigned 32-bit decimal number (optional leading "+") above 0,
// capped at kMaxBenchFrames.
std::optional<uint32_t> parse_bench(const char* value);

// Glide's fog table for linear fog from near to far, in f32 arithmetic.
native::Fog linear_fog_table(uint32_t colour, float near, float far);

// The per-static fade bytes of the test frame at time t for the eye.
void static_fades(const test_scene::TestScene& scene, double t, const std::array<double, 3>& eye,
                  std::vector<uint8_t>& out);
// Refills the frame for animation time t (seconds since the test began). Its stamp stays 0.
void animate(const test_scene::TestScene& scene, double t, native::FrameData& frame);

// The test scene as the display backend's native slots drive it: the scene, its frame at a time,
// and the timing report of a period.
class AnimatedTestScene : public d3d::NativeTestScene {
public:
    using Clock = std::chrono::steady_clock;
    AnimatedTestScene(test_scene::TestScene scene, d3d::LogSink log, std::function<Clock::time_point()> now = Clock::now);
    const native::NativeScene& scene() const override { return scene_.scene; }
    const native::FrameData& animate(double seconds) override;
    uint32_t view_count() const override { return 2; }
    void report_timing(const d3d::TestTiming& timing, d3d::Size size, std::string_view suffix) override;

private:
    test_scene::TestScene scene_;
    native::FrameData frame_;
    d3d::LogSink log_;
    std::function<Clock::time_point()> now_;
    std::optional<Clock::time_point> period_start_;
    uint64_t frames_ = 0;
};

// "native test{}: {}x{}: {} frames in {:.2} s = {:.1} fps shown; per frame: build ..., {:.0} draws, {:.0} triangles"
std::string timing_line(const d3d::TestTiming& timing, d3d::Size size, std::string_view suffix, uint64_t frames,
                        double seconds);

// The test mode chosen by QV_NATIVE_TEST, QV_NATIVE_BENCH and QV_NATIVE_TEST_OFF, with its scene
// built (logged), or none.
std::optional<d3d::NativeTestSetup> test_setup_from_env(d3d::LogSink log);

}  // namespace qv::animate
