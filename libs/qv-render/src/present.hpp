// The arithmetic of present and render scaling, kept apart from Direct3D: where the game's
// picture lies in the window, how large the 3D scene is drawn, how many game pixels the
// widescreen view adds on each side, the black side bands, where pictures go, the frame-rate
// counter, when shots and frame dumps are due, display modes packed and sorted, and when the
// next refresh comes in exclusive full screen.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "d3d.hpp"

namespace qv::d3d {

struct ViewRect {
    uint32_t x = 0, y = 0, width = 1, height = 1;
    bool operator==(const ViewRect&) const = default;
};

// "Auto", "Wide16x9", ... as the log prints them; values above 4 read as Auto.
std::string_view aspect_name(uint8_t aspect);

// The game's picture in a back buffer of picture_w x picture_h for a game of game_w x game_h.
ViewRect view_rect(uint32_t picture_w, uint32_t picture_h, uint32_t game_w, uint32_t game_h, uint8_t aspect);

// Game pixels the view adds on each side of the game's width.
float widescreen_extension(const ViewRect& view, uint32_t game_w, uint32_t game_h, uint8_t aspect);

// The 3D scene's size and whether it is render-scaled (then a coverage and a view target exist).
struct SceneSize {
    Size size{};
    bool render_scaled = false;
    bool operator==(const SceneSize&) const = default;
};
// crt_input: the CRT shader's input size when it names one.
SceneSize scene_size(const ViewRect& view, uint32_t render_scale, std::optional<Size> crt_input);

// Both black bands of a target of width x height: [0, left) and [right, width); none when the
// left band is empty or the extension below 0.5.
struct SideBands {
    uint32_t left = 0;
    uint32_t right = 0;
    bool operator==(const SideBands&) const = default;
};
std::optional<SideBands> side_bands(uint32_t width, uint32_t game_w, float extension);

// Where a picture anchored left (-1), centre (0), right (1) or across (2) lies on a target.
struct Placement {
    float offset = 0, width = 0, scale_x = 1, scale_y = 1;
};
Placement place_anchor(int32_t anchor, uint32_t target_w, uint32_t target_h, uint32_t game_w, uint32_t game_h,
                       float extension);
// A game-pixel rectangle on the target: floor of the start, ceiling of the end, saturated.
struct PixelRect {
    uint32_t left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const PixelRect&) const = default;
    bool empty() const { return right <= left || bottom <= top; }
};
PixelRect place_rect(const Placement& p, float x0, float y0, float x1, float y1, uint32_t target_w, uint32_t target_h);

// RGB565 pixels and their written mask to RGBA8 texels (red in the lowest byte); unwritten
// pixels are transparent black.
uint32_t rgb565_to_rgba(uint16_t v);

// The LFB upload region: the rectangle grown by one pixel and cut to the screen, with the
// converted rows placed inside (the outer ring stays transparent).
struct LfbUpload {
    uint32_t x = 0, y = 0, width = 0, height = 0;
    std::vector<uint32_t> texels;
};
LfbUpload lfb_upload(uint32_t x, uint32_t y, uint32_t width, uint32_t height, const uint16_t* pixels,
                     const uint8_t* mask, size_t count, uint32_t screen_w, uint32_t screen_h);

// The frame-rate counter of present: a window of at least 0.5 s.
class FpsCounter {
public:
    using Clock = std::chrono::steady_clock;
    void tick(Clock::time_point now);
    void reset() { *this = FpsCounter{}; }
    float value() const { return value_; }

private:
    std::optional<Clock::time_point> start_;
    uint32_t count_ = 0;
    float value_ = 0.0f;
};

// Present statistics: a window runs from one present for up to 500 presents or 2 s; when it
// closes, the DEBUG line "presents: ..." tells the rate, the longest gap and the flags given,
// and the next window starts at that present.
class PresentStats {
public:
    using Clock = std::chrono::steady_clock;
    struct Flags {
        bool vsync = false, foreground = false, exclusive = false;
    };
    // Records a present made at `now`; the report line when this present closes the window.
    std::optional<std::string> record(Clock::time_point now, Flags flags);

private:
    std::optional<Clock::time_point> start_;   // the statistics' start (first use)
    std::optional<Clock::time_point> window_;  // the current window's start
    Clock::time_point last_{};
    uint32_t count_ = 0;
    double longest_ = 0.0;  // seconds
};

// The present log of QV_PRESENT_LOG=N: presents 2000 to 2000 + N - 1 (counted from 0) are told
// at INFO with the time since the previous present's start and how long Present took.
class PresentLog {
public:
    using Clock = std::chrono::steady_clock;
    explicit PresentLog(uint32_t count) : count_(count) {}
    // Records a present that started at `start`; the line when its index is in the range.
    std::optional<std::string> record(Clock::time_point start, std::chrono::nanoseconds took, std::string_view result);

private:
    uint32_t count_;
    uint64_t index_ = 0;
    std::optional<Clock::time_point> previous_;
};

// The DEBUG lines of a slow wait for the display and a slow Present (250 ms or more); none below.
std::optional<std::string> slow_wait_line(std::chrono::nanoseconds waited);
std::optional<std::string> slow_present_line(std::chrono::nanoseconds took, std::string_view result, bool exclusive);
// Whether a failed present is logged: the first 5 and every 500th (`before`: failures before it).
bool present_failure_logged(uint64_t before);

// QV_SHOT: folder[,step|@list[,first[,last]]].
struct ShotSettings {
    std::string folder;
    uint64_t step = 60;
    uint64_t first = 0;
    uint64_t last = UINT64_MAX;
    std::vector<uint64_t> frames;
    bool operator==(const ShotSettings&) const = default;
};
std::optional<ShotSettings> parse_shot_settings(std::string_view text);
bool shot_due(const ShotSettings& s, uint64_t game_frame);
std::string shot_name(uint64_t n, uint64_t game_frame);  // "shot{:06}_g{}.png"
// Frame dumps: every interval-th frame end (0 counts as 1), "frame{:06}.png".
bool frame_dump_due(uint64_t frame, uint64_t interval);
std::string frame_dump_name(uint64_t frame);
// The frame end's per-kind statistics (QV_KIND_STATS, every 1000th frame): one line per object
// kind, scenery to marks, with the opaque and blended totals and their back counts; none while
// every counter is 0. counters[kind][blended][back].
using KindTotals = std::array<std::array<std::array<uint64_t, 2>, 2>, 6>;
std::vector<std::string> kind_stats_lines(const KindTotals& counters);
// QV_D3D_DEBUG asks for the debug layer when set to anything but "0".
bool wants_debug_layer(const char* value);
// The WARN line of the `seen`-th debug-layer message (counted from 1); none after the 200th.
std::optional<std::string> debug_message_line(uint64_t seen, int severity, int id, std::string_view text);
// A decimal count with an optional leading '+'; anything else 0 (QV_PRESENT_LOG).
uint32_t parse_count(std::string_view text);

// Display modes packed in one u64: width in bits 40-59, height 20-39, refresh 0-19.
struct DisplayMode {
    uint32_t width = 0, height = 0, refresh = 0;
    bool operator==(const DisplayMode&) const = default;
};
uint64_t pack_display_mode(std::optional<DisplayMode> mode);
std::optional<DisplayMode> unpack_display_mode(uint64_t packed);
// Largest first: pixel count, then width, then refresh, all descending; repeats dropped.
void sort_display_modes(std::vector<DisplayMode>& modes);

// One entry of a monitor's display settings as the system enumerates them.
struct DisplaySetting {
    uint32_t width = 0, height = 0, refresh = 0, bits_per_pixel = 0;
    bool interlaced = false;
};
// The modes worth offering: 32 bits per pixel, not interlaced, at least 2 Hz; largest first.
std::vector<DisplayMode> usable_display_modes(std::span<const DisplaySetting> settings);

// What the settings menu shows of the game window's monitor.
struct DisplayInfo {
    std::vector<DisplayMode> modes;  // largest first
    Size monitor{};                  // the monitor's size in pixels
    Size largest_client{};           // the largest client area that fits the work area
    Size native{};                   // the native resolution (the monitor's size)
    uint32_t desktop_refresh = 60;   // Hz
    bool operator==(const DisplayInfo&) const = default;
};
// The largest client area in a work area of work_w x work_h when the window's frame adds
// frame_w x frame_h; each side at least 1.
Size largest_client_size(int64_t work_w, int64_t work_h, int64_t frame_w, int64_t frame_h);

// The requests for an exclusive mode, in the order they are made: the wished mode, then the
// desktop's. A request is met when the display offers a mode of exactly its width and height
// (the refresh may differ); a miss logs `miss` at WARN and moves on to the next.
struct ExclusiveRequest {
    DisplayMode mode;
    std::string miss;
};
std::vector<ExclusiveRequest> exclusive_requests(std::optional<DisplayMode> wish, std::optional<DisplayMode> desktop);
// The text of an applied exclusive mode: "{w}x{h} at {rate:.2} Hz" with the rate a fraction.
std::string exclusive_mode_text(uint32_t width, uint32_t height, uint32_t numerator, uint32_t denominator);

// Whether the next refresh after the last exclusive present comes within the timeout.
bool refresh_within(std::chrono::steady_clock::time_point now,
                    std::optional<std::chrono::steady_clock::time_point> last_present,
                    std::chrono::nanoseconds period, std::chrono::nanoseconds timeout);
// The longest the display is waited for: the timeout in milliseconds, at most 1000.
uint32_t wait_milliseconds(std::chrono::nanoseconds timeout);
// The sleep of an occluded display: the refresh period, at most 20 ms.
std::chrono::nanoseconds occluded_sleep(std::chrono::nanoseconds period);

}  // namespace qv::d3d
