// The game's camera and projection: the projection globals read from guest memory, and the
// View's eye, projection, rotation and viewport computed from them exactly as the game places
// its view on the 640 x 480 game screen.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include "frame_data.hpp"
#include "guestview.hpp"

namespace qv::frame {

// Link addresses of the game's projection state.
inline constexpr uint32_t kLinkCenterX = 0x7AB1A;
inline constexpr uint32_t kLinkCenterXMirror = 0x7AC1E;
inline constexpr uint32_t kLinkCenterY = 0x81E3C;
inline constexpr uint32_t kLinkViewWidth = 0x81E50;
inline constexpr uint32_t kLinkViewHeight = 0x81E24;
inline constexpr uint32_t kLinkXScaleRecord = 0xAA6C4;  // dword: address of the horizontal record
inline constexpr uint32_t kLinkYScaleRecord = 0xAC6CC;  // the vertical record itself
inline constexpr uint32_t kLinkXShift = 0xAA6B8;
inline constexpr uint32_t kLinkYShift = 0xAA6BC;
inline constexpr uint32_t kLinkProjectionFlags = 0xAA5B0;
inline constexpr uint32_t kLinkFarDistance = 0xCF474;

struct GameProjection {
    double center_x = 0, center_y = 0, view_width = 0, view_height = 0;
    double x_offset = 0, x_scale = 1, x_shift = 0;
    double y_offset = 0, y_scale = 1, y_shift = 0;
    uint8_t mirror = 0;

    double map_x(double x) const { return (x + x_shift) * x_scale + x_offset; }
    double map_y(double y) const { return (y + y_shift) * y_scale + y_offset; }
};

// The game's projection globals. An unreadable scale record gives its map scale 1 and offset 0;
// a link address the image does not hold is an error.
std::expected<GameProjection, std::string> read_game_projection(const guestview::GuestView& view);

struct ViewCamera {
    std::array<double, 3> eye{};
    native::Projection projection;
    std::array<float, 9> rotation{};
};

// Eye, projection and rotation of the game camera; far_distance is the game's signed value.
ViewCamera view_from_game_camera(const native::GameCamera& camera, const GameProjection& p, double far_distance);

// x0, y0, x1, y1: 640 game pixels around the centre, the view's rows. In a menu scene a viewport
// spanning the whole game width with a widescreen extension above 0 ends at 639.8.
std::array<float, 4> viewport(const GameProjection& p, bool menu_scene, float widescreen_extension);

// Whether the viewport (game pixels) stays inside Direct3D 11's viewport bounds on every target
// of up to 16384 pixels a side, the 640 x 480 game screen widened by the extension spread over
// it: origin within [-32768, 32767], extent within [0, 16384], far edge at most 32767 (in target
// pixels). Garbage scale data can give a finite viewport beyond them (NaN fails as well).
bool viewport_in_bounds(const std::array<float, 4>& viewport, float widescreen_extension);

// The link address as a message for a failed lookup: "link address 0x7ab1a is outside the image".
std::string outside_image(uint32_t link);

}  // namespace qv::frame
