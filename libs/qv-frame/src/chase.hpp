// The chase camera's pull-in: per view, the eye is pulled along the line from the followed car
// towards the game's eye so that it stays in front of the first solid wall, the pull is smoothed
// over game frames per view slot, and the near plane moves in when a wall or the car itself
// would be cut by it. Only the View's eye and near plane change; the game's camera never does.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "camera_query.hpp"
#include "collision.hpp"
#include "frame_data.hpp"
#include "guestview.hpp"
#include "sink.hpp"

namespace qv::camera {

inline constexpr uint32_t kLinkCameraSlot0 = 0x1296BC;
inline constexpr uint32_t kLinkCameraSlot1 = 0x1296C0;
inline constexpr uint32_t kLinkCarArray = 0x1296C8;
inline constexpr uint32_t kCarEntrySize = 3272;
inline constexpr uint32_t kRecordCar = 0xADC;
inline constexpr uint32_t kRecordMode = 0xAE4;
inline constexpr uint32_t kRecordSize = 0xAE8;
inline constexpr double kNearDefault = 128.0;
inline constexpr double kFollowHeight = 150.0;
inline constexpr double kJumpLimit = 3000.0;   // a camera move that breaks a slot's history
inline constexpr double kTargetJump = 4000.0;  // a target move that is not interpolated

struct CameraTarget {
    uint32_t valid = 0;
    Vec3 position{};
    Vec3 angles{};
    uint32_t model = 0;
};

struct CameraSlot {
    uint32_t has_prev_pull = 0;
    double prev_pull = 0.0;
    uint32_t has_prev_near = 0;
    double prev_near = 0.0;
    CameraTarget target;
    CameraTarget prev_target;
    uint64_t frame = 0;  // the game frame of the last update; 0 for none
    Vec3 camera{};       // the game camera's position at that frame
    double pull = 0.0;
    double near = 0.0;
    int32_t mode = 0;
};

struct CameraStep {
    uint32_t in_between = 0;
    double alpha = 1.0;           // in-between frames
    uint64_t frame = 0;           // game frames
    Vec3 camera{};                // the game camera's position
    double frame_seconds = 0.02;  // timer ticks per game frame x 0.01
};

struct PullResult {
    uint32_t hit = 0;
    double hit_distance = 0.0;
    uint32_t near_hit = 0;
    double near_depth = 0.0;
    double distance = 0.0;  // D, from the followed point to the game's eye
    double target_pull = 0.0;
    double hard_pull = 0.0;
    double pull = 0.0;
    double drawn = 0.0;
    double min_distance = 0.0;
    double near = kNearDefault;
    QueryCounters counters;
    int32_t mode = 0;
    int32_t hit_static = -1;
};

struct CameraStats {
    uint64_t views = 0;
    uint64_t pulled = 0;
    double pull_sum = 0.0;
    uint64_t near_moved = 0;
    uint64_t game_behind = 0;
    uint64_t drawn_behind = 0;
    double seconds = 0.0;
    uint64_t visited = 0;
    std::optional<std::chrono::steady_clock::time_point> period_start;
};

// The race's collision state; the default value (a menu scene) has no grid.
struct CameraCollision {
    std::array<CameraSlot, 3> slots{};
    CameraStats stats;
    std::optional<CameraGrid> grid;
    std::map<uint32_t, CarBox> car_boxes;
    std::vector<uint32_t> car_instances;
};

// The race's collision state, built once per race scene from the extracted scene (solids chosen
// by QV_CAMERA_SOLID, given here as its value) and the game's object-type list; logs one line.
CameraCollision build_solids(const scene::ExtractedScene& scene, const guestview::GuestView& guest,
                             const char* solid_value, sink::Sink& log);

// 1 for "1" or "on", 0 for "0" or "off" (trimmed, case-sensitive), 2 for anything else or unset.
int env_switch(const char* value);

// The environment switches, read once per process.
struct Switches {
    int collision = 2;  // 1 forces on, 0 forces off, 2 leaves the setting
    bool mirror = true;
    bool near = true;
};
const Switches& switches();

// The setting graphics.camera_collision; written by the application, read once per view.
void set_collision(bool on);
bool collision_setting();

struct Interpolated {
    double pull = 0.0;
    double near = 0.0;
    CameraTarget target;
};
Interpolated interpolate_target(const CameraSlot& slot, double alpha);

// Places the eye and the near plane of one view (see the file comment); updates the slot on a
// game frame.
PullResult pull_in(CameraGrid& grid, const std::map<uint32_t, CarBox>& boxes, CameraSlot& slot, native::View& view,
                   const CameraTarget& target, int32_t mode, bool collide, double widescreen, const CameraStep& step,
                   bool near_on = true);

// The followed car of a camera record's car pointer: the car array entry's index selects the
// instance; invalid when the pointer is not an entry or the instance is unreadable.
CameraTarget followed_car(const guestview::GuestView& view, std::span<const uint32_t> instances, uint32_t car_pointer);

// What the per-view entry needs from the frame code.
struct ViewContext {
    uint32_t slot = 0;
    bool menu_scene = false;
    bool in_between = false;  // the frame interpolation draws an in-between frame
    bool request_flag = false;
    float request_t = 0.0f;
    uint64_t frame = 0;           // the game frame counter
    double frame_seconds = 0.02;  // the race's timer ticks per game frame x 0.01
    double widescreen = 0.0;      // game pixels added on each side of the 640-pixel screen
    std::optional<std::chrono::steady_clock::time_point> now;  // the view's time (tests); else the clock
};

class CameraLog;

// The probe lines of one game frame about the game's camera, the race's cars and the ground and
// roof over the followed car (QV_CAMERA_PROBE asks for them every N-th frame).
void write_probe(CameraCollision& collision, const guestview::GuestView& guest, const native::GameCamera& camera,
                 uint64_t frame, sink::Sink& log);

// The per-view entry: called by the view drawing after the View is built from the game's camera
// and before visibility. Writes the probe lines (log), the camera log row and the statistics.
void process_view(CameraCollision& collision, const guestview::GuestView& guest, native::View& view,
                  const native::GameCamera& camera, const ViewContext& ctx, sink::Sink& log, CameraLog* camera_log,
                  const Switches& sw = switches());

}  // namespace qv::camera
