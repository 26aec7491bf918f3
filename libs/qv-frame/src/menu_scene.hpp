// The menus' 3D scenes: the identity of a menu scene (so a menu that did not change reuses its
// scene, and one that failed is not tried again), and the menus' in-between frames: the views of
// the last two menu frames, whether they may be interpolated, and the presenting of extra frames
// at a menu frame's buffer swap, paced to a deadline 18.5 ms after the frame's start. The
// runtime's clock, drawing and presenting are reached through MenuPresenter.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "frame_data.hpp"
#include "guestview.hpp"
#include "sink.hpp"

namespace qv::menus {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;

inline constexpr uint32_t kLinkModelTable = 0x147390;
inline constexpr uint32_t kLinkRowTable = 0x123720;
inline constexpr uint32_t kLinkSkyDescription = 0x173FD4;
inline constexpr uint32_t kLinkSkyOffset = 0x173F80;
inline constexpr double kAngleLimit = 140.0;
inline constexpr double kPositionLimit = 3000.0;
inline constexpr double kStartLimit = 0.1;        // seconds between two menu frames' starts
inline constexpr double kDeadline = 0.0185;       // after the current frame's start
inline constexpr double kMinDrawEstimate = 0.0005;

struct MenuView {
    native::GameCamera camera;  // angles (2048 per turn), position
    uint32_t capture = 0;       // Glide batches captured in the frame when the view was drawn
    bool with_request = false;
};

struct MenuFrame {
    std::optional<Time> start;
    uint64_t frame = 0;
    std::vector<MenuView> views;
};

struct MenuStats {
    uint64_t menu_frames = 0;
    uint64_t extra = 0;
    uint64_t presents = 0;
    double draw_seconds = 0.0;
    uint64_t dropped = 0;
    double longest_gap = 0.0;
    std::optional<Time> window_start;
    std::optional<Time> last_present;
    double smoothed_draw = 0.0;
};

struct MenuFrames {
    std::optional<uint64_t> identity;
    bool failed = false;
    std::optional<Time> frame_start;
    bool recording = false;
    std::vector<MenuView> recorded;
    std::optional<MenuFrame> previous;
    std::optional<MenuFrame> current;
    std::optional<Time> next_present;
    MenuStats stats;
};

// What a menu-scene request does with a new identity.
enum class SceneDecision : uint8_t { Reuse, Skip, Build };
// Reuse when the ready menu scene has this identity; Skip when this identity failed before;
// Build otherwise (the identity is stored with its failed flag clear and both frames dropped).
SceneDecision decide_scene(MenuFrames& m, uint64_t identity, bool menu_scene_ready);
void scene_built(MenuFrames& m, bool ok);

// FNV-1a over whole values (a word or a byte per step).
struct IdentityHash {
    uint64_t h = 0xcbf29ce484222325ull;
    void step(uint32_t v) { h = (h ^ v) * 0x100000001b3ull; }
};
// The identity of a menu scene from the game's model table, texture libraries and, for the
// world menu (variant 1), its row table and sky; `texture_memory` is the Glide texture memory.
uint64_t menu_identity(const guestview::GuestView& view, uint32_t variant, std::span<const uint8_t> texture_memory);

// The camera between two views: angles the shorter way round, positions linearly.
native::GameCamera interpolate_camera(const native::GameCamera& a, const native::GameCamera& b, double t);
// Whether two menu frames may be interpolated (see the file comment); steps: QV_INTERP_STEPS
// when set to a number other than 0.
bool interpolable(const MenuFrame& previous, const MenuFrame& current, std::optional<uint32_t> steps);

// The runtime side of presenting.
class MenuPresenter {
public:
    virtual ~MenuPresenter() = default;
    virtual Time now() = 0;
    virtual void sleep_until(Time t) = 0;
    // Replays the captured frame with the native views drawn from cameras at t.
    virtual void draw(std::span<const MenuView> previous, std::span<const MenuView> current, size_t count,
                      float t) = 0;
    virtual bool wait_ready(double seconds) = 0;
    virtual void end_frame() = 0;
};

// QV_INTERP_STEPS: a number other than 0 (trimmed); anything else gives none.
std::optional<uint32_t> interp_steps(const char* value);

struct PresentOptions {
    std::optional<uint32_t> steps;  // QV_INTERP_STEPS, when set and not 0
    std::optional<double> fps_cap;  // frames per second
    bool probe = false;             // QV_MENU_PROBE
};

// At a buffer swap: whether the menus present it (a recorded menu frame with interpolation on);
// when not, the frames and the recording are dropped.
bool native_drew_menu_frame(MenuFrames& m, bool interpolation, bool menu_scene_ready, uint64_t game_frame,
                            const PresentOptions& options, Time now, sink::Sink& log);
// Presents the swap of the menu frame just drawn: the frame as drawn, or N extra frames, or the
// timed extra frames up to the deadline.
void present_menu_frames(MenuFrames& m, uint64_t game_frame, MenuPresenter& presenter, const PresentOptions& options,
                         sink::Sink& log);
// Draws one extra frame and keeps its drawing time.
void draw_menu_view(MenuFrames& m, MenuPresenter& presenter, float t);
void present_stats(MenuFrames& m, uint64_t game_frame, Time now, sink::Sink& log);

}  // namespace qv::menus
