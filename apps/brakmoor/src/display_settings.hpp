// The settings menu's choices that depend on the monitor and the window: `resolution` (window
// sizes in windowed mode, the monitor's own size in borderless full screen, display modes in
// exclusive full screen) and `render_scale`, whose labels give the 3D scene's pixel size at each
// scale. The lists of what each shown choice means are process-wide, so that a later choice by
// index knows what to set.
//
// The monitor's display modes are enumerated (slowly: thousands of system calls) by
// `query_monitor`, once per monitor and then served from a cache, and always before the
// caller takes the settings overlay's lock, which present also takes to draw: `apply` itself
// only works on what was queried.
//
// Locks: the resolution entries, the render-scale list and the last-reported record each have
// their own lock, taken one at a time and never held while another lock is taken (they come
// after the settings overlay's and the live settings' locks, and release before the log's).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "d3d.hpp"
#include "display.hpp"
#include "overlay.hpp"
#include "settings.hpp"

namespace qv::display_settings {

// What one choice of `resolution` stands for.
struct ResolutionEntry {
    enum class Kind : std::uint8_t { Desktop, Mode, WindowSize, Monitor };
    Kind kind = Kind::Desktop;
    std::uint32_t width = 0, height = 0, refresh = 0;  // mode: all three; window size: width and height
    bool operator==(const ResolutionEntry&) const = default;
};

// The window's monitor as the choices need it.
struct MonitorModes {
    d3d::Size monitor{};         // pixels
    std::uint32_t refresh = 60;  // the current mode's rate, Hz
    d3d::Size largest_window{};  // the largest client area of a window on its work area
    std::vector<d3d::DisplayMode> modes;  // ascending by width, height, refresh; no repeats
    bool operator==(const MonitorModes&) const = default;
};
// From the window's display information (its modes in any order).
MonitorModes from_display_info(const d3d::DisplayInfo& info);

// The 23 standard window sizes and the ten base render scales.
std::span<const d3d::Size> standard_window_sizes();
std::span<const std::uint32_t> base_render_scales();

// "{} x {} ({})" with the ratio's name (16:9, 16:10, 4:3, 5:4, 21:9, 32:9; within 1 %), else "{} x {}".
std::string aspect_label(std::uint32_t width, std::uint32_t height);
// The base scales, with the current one (clamped to 50..200) added in order when it is not one of them.
std::vector<std::uint32_t> render_scale_choices(std::uint32_t current);
// The sizes no wider and no taller than the largest window.
std::vector<d3d::Size> modes_that_fit(std::span<const d3d::Size> sizes, d3d::Size largest);
// Windowed labels: "{} x {} (current)" for a current size that is not a standard one, else the aspect label.
std::vector<std::string> mode_labels(std::span<const d3d::Size> sizes, std::optional<d3d::Size> current);
// Exclusive labels: "Desktop ({} x {}, {} Hz)" and "{} x {}, {} Hz", with " (not offered)" for a
// mode the monitor lacks.
std::vector<std::string> mode_list_text(std::span<const ResolutionEntry> entries, const MonitorModes& monitor);
bool same_modes(std::span<const d3d::DisplayMode> a, std::span<const d3d::DisplayMode> b);

// The choices of `resolution` for a display mode.
struct ResolutionChoices {
    overlay::Choice choice;
    std::vector<ResolutionEntry> entries;
    std::string help;
    bool disabled = false;
};
ResolutionChoices resolution_choices(const settings::Settings& settings, const MonitorModes& monitor,
                                     d3d::Size current_window);
// The picture the 3D scene fills, and the 3D view inside it for the aspect.
d3d::Size base_size(const settings::Settings& settings, const MonitorModes& monitor, d3d::Size current_window);
d3d::Size view_size(d3d::Size base, d3d::Aspect aspect);
// The choices of `render_scale`: "{}% ({} x {})" with the scene's size at each scale.
struct ScaleChoices {
    overlay::Choice choice;
    std::vector<std::uint32_t> scales;
};
ScaleChoices render_scale_labels(std::uint32_t current_scale, d3d::Size view);

// The monitor of the game window, its modes from the cache (enumerated on the first query of
// each monitor); none when the monitor cannot be queried or there is no window system. Never
// call it under the settings overlay's lock.
std::optional<MonitorModes> query_monitor(const d3d::WindowHandle& window);
// The window's client size; none without a window system.
std::optional<d3d::Size> client_size(const d3d::WindowHandle& window);

// The mode cache behind query_monitor: the modes of each monitor (by its device name), found by
// `enumerate` on the first request.
class ModeCache {
public:
    std::vector<d3d::DisplayMode> modes(const std::string& monitor,
                                        const std::function<std::vector<d3d::DisplayMode>()>& enumerate);
    void clear();

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::vector<d3d::DisplayMode>>> entries_;
};

// Rebuilds both choice lists of the menu and the stored meanings. `settings` is a copy of the
// live settings (taken under their lock and released); `monitor` what query_monitor gave (none:
// nothing changes); `client` the window's client size when the window is live. The display line
// of the log goes to `info` when the monitor differs from what was reported last.
void apply(const settings::Settings& settings, const std::optional<MonitorModes>& monitor,
           std::optional<d3d::Size> client, overlay::SettingsMenu& menu,
           const std::function<void(const std::string&)>& info);

// The first choices of the menu (no monitor yet); each stores its meanings.
overlay::Choice initial_resolution_choice(const settings::Settings& settings);
overlay::Choice initial_render_scale_choice(const settings::Settings& settings);

// A choice of `resolution` by index (the live settings' lock held by the caller): a window
// size is set and sent to the window (`resize`); a mode or the desktop is saved and stored for
// present, answering "Saved (mode: in a second)". Nothing for an index past the list.
std::optional<std::string> apply_resolution(settings::Settings& live, std::uint32_t index, d3d::DisplayConfig& display,
                                            const std::function<void(std::uint32_t, std::uint32_t)>& resize);
// A choice of `render_scale` by index: the settings and present's render scale.
void apply_render_scale(settings::Settings& live, std::uint32_t index, d3d::DisplayConfig& display);

// The stored meanings (copies), and a reset of the three process-wide records, for tests.
std::vector<ResolutionEntry> resolution_entries();
std::vector<std::uint32_t> render_scale_list();
void reset_for_tests();

}  // namespace qv::display_settings
