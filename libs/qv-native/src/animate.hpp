// The test mode's switches and the synthetic scene's animation: QV_NATIVE_TEST and
// QV_NATIVE_BENCH, the linear fog table, and the test frame at a time t along the camera path
// (a main view and a rear mirror, the clocks, the statics' fades, the moving objects and the
// ground squares under them).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "frame_data.hpp"
#include "test_scene.hpp"

namespace qv::animate {

enum class TestMode : uint8_t { Replace = 0, Over = 1 };
std::string_view mode_name(TestMode mode);  // "Replace", "Over"

// The bench never holds the game's thread longer than this many frames.
inline constexpr uint32_t kMaxBenchFrames = 20000;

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

}  // namespace qv::animate
