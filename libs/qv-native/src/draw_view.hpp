// Drawing one view, planned on the CPU: the view planes and culling test, the view's rectangle
// and viewport in target pixels, its clears, the ViewCb constants, the sky and ground quads, and
// the order of the backing test's counting steps between the draw items.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "draw_order.hpp"
#include "frame_data.hpp"
#include "native_shader.hpp"
#include "per_frame.hpp"

namespace qv::renderer {

struct Plane {
    std::array<float, 3> normal{};
    float distance = 0.0f;
};

struct ViewPlanes {
    std::array<Plane, 6> planes;    // left, right, bottom, top, near, far
    std::array<float, 4> viewport;  // widened X0, Y0, X1, Y1 in game pixels
    std::array<float, 4> proj;      // ViewCb.proj
};

ViewPlanes view_planes(const native::View& view, float widescreen);
bool sphere_in_planes(const ViewPlanes& planes, const std::array<float, 3>& centre, float radius);

// The backend's targets as far as the arithmetic needs them.
struct TargetSize {
    uint32_t width = 0;  // target pixels
    uint32_t height = 0;
    uint32_t game_width = 0;  // the game's Glide window
    uint32_t game_height = 0;
    float widescreen = 0.0f;  // game pixels added on each side
};

struct Viewport {
    float left = 0, top = 0, width = 0, height = 0;
    bool operator==(const Viewport&) const = default;
};

struct ViewRect {
    std::array<float, 4> clamped{};     // left, top, right, bottom inside the target
    std::array<int32_t, 4> clear{};     // the clamped rectangle rounded outward
    Viewport viewport;
    bool whole_target = false;          // the clear rectangle covers the whole target
};

// Direct3D 11's viewport bounds at feature level 11: the origin within [-32768, 32767], the
// width and height within [0, 16384], the far edges at most 32767.
inline constexpr float kViewportMin = -32768.0f, kViewportMax = 32767.0f, kViewportExtent = 16384.0f;
bool viewport_in_bounds(const Viewport& viewport);

// The view's rectangle, or nothing when it is empty, the game size is 0 or its viewport lies
// outside Direct3D's bounds (nothing is drawn).
std::optional<ViewRect> view_rect(const ViewPlanes& planes, const TargetSize& target);

// An edge that stops short of the next whole pixel by less than 0.01 is moved onto it.
float snap_extent(float start, float extent);

// The depth and stencil of a view are cleared to 0 inside its own rectangle only: the whole
// depth-stencil view when the rectangle covers the target, else a depth-only quad over the
// rectangle, so that what the Glide path drew before in the rest of the target (the main view
// around a mirror window) keeps its depth for the Glide drawing that follows.
struct DepthClear {
    bool whole = true;
    std::array<float, 4> ndc{};  // x0, y0, x1, y1 of the quad when not whole
};
DepthClear depth_clear(const ViewRect& rect, const TargetSize& target);

shader::ViewCb view_constants(const native::View& view, const ViewPlanes& planes, const FrameState& state);

struct Quads {
    std::optional<shader::ScreenCb> sky;
    std::optional<shader::ScreenCb> ground;
};
// `sky_layer`: the sky texture's layer when the upload's texture lookup found it.
Quads sky_quads(const native::Sky& sky, const native::View& view, const ViewPlanes& planes,
                std::optional<uint32_t> sky_layer);

// The backing test's counting steps: the first step and whether step 3 runs.
struct BackingSteps {
    uint32_t next = 4;  // 4: none
    bool dynamic = false;
    // Runs the steps due before an item of this priority (or all with UINT32_MAX), in order.
    template <class Run>
    void before(uint32_t priority, Run&& run) {
        while (next <= 3 && priority >= 2 * next + 10) {
            run(next);
            next = next + 2 - ((next != 2 || dynamic) ? 1 : 0);
        }
    }
};
BackingSteps backing_steps(bool backing_given, uint32_t tested_statics, uint32_t tested_objects,
                           size_t dynamic_draws);

}  // namespace qv::renderer
