// The near plane of a chase-camera view: 128 units unless a solid wall, or the followed car's
// box, lies closer inside the view; then 8 units in front of it, never below 16.
#pragma once

#include "camera_query.hpp"
#include "chase.hpp"
#include "frame_data.hpp"

namespace qv::camera {

inline constexpr double kNearMin = 16.0;
inline constexpr double kNearGap = 8.0;
inline constexpr double kNearTestDepth = 136.0;

// The view's edges as slopes; a full-width viewport is widened by the widescreen extension, and
// a mirror view's edges are reflected about the viewport.
Slopes view_slopes(const native::View& view, double widescreen);

// The near distance for the view; fills the result's near hit, depth and counters.
double near_plane(CameraGrid& grid, const native::View& view, double widescreen, const CameraTarget* target,
                  const CarBox* box, PullResult& result, bool near_on = true);

}  // namespace qv::camera
