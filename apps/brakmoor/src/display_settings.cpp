/*
 * Builds the settings menu's resolution and render-scale choices from the monitor, the window and
 * the settings, and keeps process-wide lists of what each shown choice stands for. `apply` (or the
 * initial-choice functions, before any monitor is known) rewrites both menu options and stores
 * their entries and scales; `apply_resolution` and `apply_render_scale` later map a picked index
 * back through those stored lists into the live settings and present's DisplayConfig. Monitor
 * modes come through `ModeCache`, which enumerates each monitor once. Each stored list has its own
 * mutex, held only for a copy or a swap.
 */
#include "display_settings.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace qv::display_settings {
namespace {

using d3d::Size;
using settings::WindowMode;

// Grouped by aspect (16:9, 16:10, ultrawide, 4:3); windowed mode offers those no larger than the
// monitor's largest window, and `mode_labels` treats these as known sizes.
constexpr Size kStandardSizes[] = {
    {1280, 720},  {1366, 768},  {1600, 900},  {1920, 1080}, {2560, 1440}, {3200, 1800}, {3840, 2160}, {5120, 2880},
    {1280, 800},  {1440, 900},  {1680, 1050}, {1920, 1200}, {2560, 1600}, {2880, 1800}, {3840, 2400}, {2560, 1080},
    {3440, 1440}, {3840, 1600}, {5120, 2160}, {1024, 768},  {1280, 960},  {1600, 1200}, {2048, 1536},
};
// Percentages; the ends match the 50..200 clamp in `render_scale_choices`.
constexpr std::uint32_t kBaseScales[] = {50, 60, 70, 80, 90, 100, 125, 150, 175, 200};

// Width first, then height: 1280 x 800 sorts before 1366 x 768.
bool less_size(const Size& a, const Size& b) { return std::pair(a.width, a.height) < std::pair(b.width, b.height); }
bool is_standard(const Size& s) { return std::find(std::begin(kStandardSizes), std::end(kStandardSizes), s) != std::end(kStandardSizes); }

// Turns a scaled side into a pixel count of at least 1: NaN, zero and negatives give 1, and
// anything at or past the largest uint32 value saturates there.
std::uint32_t rounded_side(double v) {
    const double r = std::round(v);  // halves away from zero
    if (!(r > 0)) return 1;
    if (r >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
    return std::max<std::uint32_t>(static_cast<std::uint32_t>(r), 1);
}

// The largest a:b box inside `base`: for 1920 x 1080 and 640:480, s = min(3, 2.25) = 2.25, giving
// 1440 x 1080.
Size fit_box(Size base, double a, double b) {
    const double s = std::min(base.width / a, base.height / b);
    return {rounded_side(a * s), rounded_side(b * s)};
}

// The three process-wide records.
struct Stored {
    std::mutex entries_mutex;
    std::vector<ResolutionEntry> entries;
    std::mutex scales_mutex;
    std::vector<std::uint32_t> scales;
    std::mutex reported_mutex;
    std::optional<MonitorModes> reported;
};
Stored& stored() {
    static Stored s;
    return s;
}
void store_entries(std::vector<ResolutionEntry> entries) {
    std::lock_guard lock(stored().entries_mutex);
    stored().entries = std::move(entries);
}
void store_scales(std::vector<std::uint32_t> scales) {
    std::lock_guard lock(stored().scales_mutex);
    stored().scales = std::move(scales);
}

ResolutionEntry mode_entry(const d3d::DisplayMode& m) {
    return {ResolutionEntry::Kind::Mode, m.width, m.height, m.refresh};
}

}  // namespace

// Sorting by the tuple makes equal modes adjacent, so `unique` leaves one of each as DisplayMode's
// == sees them.
MonitorModes from_display_info(const d3d::DisplayInfo& info) {
    MonitorModes m;
    m.monitor = info.monitor;
    m.refresh = info.desktop_refresh;
    m.largest_window = info.largest_client;
    m.modes = info.modes;
    const auto key = [](const d3d::DisplayMode& d) { return std::tuple(d.width, d.height, d.refresh); };
    std::sort(m.modes.begin(), m.modes.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
    m.modes.erase(std::unique(m.modes.begin(), m.modes.end()), m.modes.end());
    return m;
}

std::span<const Size> standard_window_sizes() { return kStandardSizes; }
std::span<const std::uint32_t> base_render_scales() { return kBaseScales; }

std::string aspect_label(std::uint32_t width, std::uint32_t height) {
    // First match wins. Three 21:9 ratios cover the common ultrawide sizes: 2560 x 1080 is 2.370
    // (64/27), 3440 x 1440 is 2.389 (43/18), 3840 x 1600 is 2.4 (12/5).
    static constexpr std::pair<double, const char*> kRatios[] = {
        {16.0 / 9, "16:9"},  {16.0 / 10, "16:10"}, {4.0 / 3, "4:3"},   {5.0 / 4, "5:4"},
        {64.0 / 27, "21:9"}, {43.0 / 18, "21:9"},  {12.0 / 5, "21:9"}, {32.0 / 9, "32:9"},
    };
    // A zero height is read as 1, so the division never divides by zero.
    const double r = double(width) / double(height == 0 ? 1 : height);
    for (const auto& [ratio, name] : kRatios)
        if (std::abs(r / ratio - 1) < 0.01) return fmt::format("{} x {} ({})", width, height, name);
    return fmt::format("{} x {}", width, height);
}

std::vector<std::uint32_t> render_scale_choices(std::uint32_t current) {
    std::vector<std::uint32_t> scales(std::begin(kBaseScales), std::end(kBaseScales));
    // 133 is inserted between 125 and 150; 300 is added as 200.
    if (std::find(scales.begin(), scales.end(), current) == scales.end()) {
        scales.push_back(std::clamp<std::uint32_t>(current, 50, 200));
        std::sort(scales.begin(), scales.end());
    }
    return scales;
}

std::vector<Size> modes_that_fit(std::span<const Size> sizes, Size largest) {
    std::vector<Size> out;
    for (const Size& s : sizes)
        if (s.width <= largest.width && s.height <= largest.height) out.push_back(s);
    return out;
}

std::vector<std::string> mode_labels(std::span<const Size> sizes, std::optional<Size> current) {
    std::vector<std::string> out;
    for (const Size& s : sizes)
        out.push_back(current && s == *current && !is_standard(s) ? fmt::format("{} x {} (current)", s.width, s.height)
                                                                   : aspect_label(s.width, s.height));
    return out;
}

// Entries and labels line up index by index; a saved exclusive mode the monitor no longer lists
// keeps its place and is marked.
std::vector<std::string> mode_list_text(std::span<const ResolutionEntry> entries, const MonitorModes& monitor) {
    std::vector<std::string> out;
    for (const ResolutionEntry& e : entries) {
        if (e.kind == ResolutionEntry::Kind::Desktop) {
            out.push_back(fmt::format("Desktop ({} x {}, {} Hz)", monitor.monitor.width, monitor.monitor.height,
                                      monitor.refresh));
            continue;
        }
        const bool offered = std::find(monitor.modes.begin(), monitor.modes.end(),
                                       d3d::DisplayMode{e.width, e.height, e.refresh}) != monitor.modes.end();
        out.push_back(fmt::format("{} x {}, {} Hz{}", e.width, e.height, e.refresh, offered ? "" : " (not offered)"));
    }
    return out;
}

bool same_modes(std::span<const d3d::DisplayMode> a, std::span<const d3d::DisplayMode> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Builds labels and entries in the same order, so a menu index picks its entry directly; the index
// is set only when the current size or saved mode is found.
ResolutionChoices resolution_choices(const settings::Settings& s, const MonitorModes& monitor, Size current) {
    ResolutionChoices out;
    switch (s.display.mode) {
    case WindowMode::Windowed: {
        // A zero width or height means no known current size, which is then neither added nor
        // selected.
        std::vector<Size> sizes = modes_that_fit(kStandardSizes, monitor.largest_window);
        const bool has_current = current.width != 0 && current.height != 0;
        if (has_current && std::find(sizes.begin(), sizes.end(), current) == sizes.end()) sizes.push_back(current);
        if (sizes.size() >= 2) std::stable_sort(sizes.begin(), sizes.end(), less_size);
        out.choice.choices = mode_labels(sizes, has_current ? std::optional(current) : std::nullopt);
        for (const Size& z : sizes) out.entries.push_back({ResolutionEntry::Kind::WindowSize, z.width, z.height, 0});
        // Searched after sorting, so the index matches the sorted labels.
        if (auto it = std::find(sizes.begin(), sizes.end(), current); has_current && it != sizes.end())
            out.choice.index = static_cast<std::uint32_t>(it - sizes.begin());
        out.help = "The window's size: those that fit this monitor, and the current one. Applies at once.";
        break;
    }
    case WindowMode::Exclusive: {
        // Entry 0 is always Desktop, then each monitor mode in ascending order.
        out.entries.push_back({ResolutionEntry::Kind::Desktop});
        for (const auto& m : monitor.modes) out.entries.push_back(mode_entry(m));
        if (const auto& saved = s.display.exclusive_resolution) {
            const ResolutionEntry wanted{ResolutionEntry::Kind::Mode, saved->width, saved->height, saved->refresh};
            auto it = std::find(out.entries.begin(), out.entries.end(), wanted);
            // A saved mode missing from the monitor's list is appended, so the current choice can
            // still be shown and kept.
            if (it == out.entries.end()) it = out.entries.insert(out.entries.end(), wanted);
            out.choice.index = static_cast<std::uint32_t>(it - out.entries.begin());
        }
        out.choice.choices = mode_list_text(out.entries, monitor);
        out.help = "The display mode in exclusive fullscreen. It switches a second after the last change.";
        break;
    }
    case WindowMode::Borderless:
        out.choice.choices = {fmt::format("{} x {} (the monitor's)", monitor.monitor.width, monitor.monitor.height)};
        // One entry, and the option is disabled; applying it (Kind::Monitor) changes nothing.
        out.entries = {{ResolutionEntry::Kind::Monitor}};
        out.help = "Borderless uses the monitor's resolution. Graphics > Render scale sets the 3D scene's pixels.";
        out.disabled = true;
        break;
    }
    return out;
}

// Windowed uses the window's size, exclusive the saved mode or else the monitor's size, borderless
// the monitor's size.
Size base_size(const settings::Settings& s, const MonitorModes& monitor, Size current) {
    switch (s.display.mode) {
    case WindowMode::Windowed: return current;
    case WindowMode::Exclusive:
        if (const auto& m = s.display.exclusive_resolution) return {m->width, m->height};
        return monitor.monitor;
    case WindowMode::Borderless: break;
    }
    return monitor.monitor;
}

Size view_size(Size base, d3d::Aspect aspect) {
    switch (aspect) {
    case d3d::Aspect::Auto:
        // At least as wide as 4:3, compared in 64 bits so the products cannot overflow; such a
        // base is used whole. 1280 x 1024 gives 614400 < 655360, so it is fitted to 4:3 as 1280 x
        // 960.
        if (std::uint64_t(base.width) * 480 >= std::uint64_t(base.height) * 640)
            return {std::max<std::uint32_t>(base.width, 1), std::max<std::uint32_t>(base.height, 1)};
        return fit_box(base, 640, 480);
    case d3d::Aspect::Wide16x9: return fit_box(base, 16, 9);
    case d3d::Aspect::Wide21x9: return fit_box(base, 64, 27);
    case d3d::Aspect::Wide32x9: return fit_box(base, 32, 9);
    case d3d::Aspect::Classic4x3: break;
    }
    return fit_box(base, 640, 480);
}

// Labels give the scene size at each scale of the view; a current scale outside 50..200 is listed
// clamped but not selected, since the find looks for the unclamped value.
ScaleChoices render_scale_labels(std::uint32_t current, Size view) {
    ScaleChoices out;
    out.scales = render_scale_choices(current);
    for (std::uint32_t scale : out.scales) {
        const Size scene = d3d::scaled_size(view.width, view.height, scale);
        out.choice.choices.push_back(fmt::format("{}% ({} x {})", scale, scene.width, scene.height));
    }
    if (auto it = std::find(out.scales.begin(), out.scales.end(), current); it != out.scales.end())
        out.choice.index = static_cast<std::uint32_t>(it - out.scales.begin());
    return out;
}

// Linear search by device name; `enumerate` runs unlocked so a slow enumeration does not block
// other callers.
std::vector<d3d::DisplayMode> ModeCache::modes(const std::string& monitor,
                                               const std::function<std::vector<d3d::DisplayMode>()>& enumerate) {
    {
        std::lock_guard lock(mutex_);
        for (const auto& [name, modes] : entries_)
            if (name == monitor) return modes;
    }
    // Enumerated without the lock: two threads may both enumerate one monitor once.
    std::vector<d3d::DisplayMode> found = enumerate();
    std::lock_guard lock(mutex_);
    // Checked again after enumerating: if another thread stored this monitor meanwhile, its list
    // is returned and this one dropped, so every caller sees the first stored list.
    for (const auto& [name, modes] : entries_)
        if (name == monitor) return modes;
    entries_.emplace_back(monitor, found);
    return found;
}

void ModeCache::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

void apply(const settings::Settings& s, const std::optional<MonitorModes>& monitor, std::optional<Size> client,
           overlay::SettingsMenu& menu, const std::function<void(const std::string&)>& info) {
    // No monitor leaves the menu and stored meanings untouched.
    if (!monitor) return;
    bool report = false;
    {
        std::lock_guard lock(stored().reported_mutex);
        auto& last = stored().reported;
        // The log line is written only when some part of the monitor differs from the last report,
        // so repeated refreshes log once.
        if (!last || last->monitor != monitor->monitor || last->refresh != monitor->refresh ||
            last->largest_window != monitor->largest_window || !same_modes(last->modes, monitor->modes)) {
            last = *monitor;
            report = true;
        }
    }
    // Logged after the record's lock is released.
    if (report && info) {
        std::string modes;
        for (const auto& m : monitor->modes) modes += fmt::format("{}{}x{}@{}", modes.empty() ? "" : " ", m.width, m.height, m.refresh);
        info(fmt::format("display: monitor {}x{} at {} Hz, windows up to {}x{}; {} display modes: {}",
                         monitor->monitor.width, monitor->monitor.height, monitor->refresh,
                         monitor->largest_window.width, monitor->largest_window.height, monitor->modes.size(), modes));
    }
    // A live client size with both sides nonzero wins; otherwise the settings' size, e.g. a
    // minimized 0 x 0 window falls back to the saved 1280 x 720.
    const Size current = client && client->width && client->height ? *client : Size{s.display.width, s.display.height};

    ResolutionChoices resolution = resolution_choices(s, *monitor, current);
    if (overlay::MenuOption* option = overlay::find_option(menu, "resolution")) {
        option->value = resolution.choice;
        option->help = resolution.help;
        option->disabled = resolution.disabled;
    }
    // Stored after the menu option is set; later choices by index read these entries.
    store_entries(std::move(resolution.entries));

    // The scale labels follow the mode and aspect: windowed 1920 x 1080 with Classic4x3 labels
    // scales of a 1440 x 1080 view.
    const Size view = view_size(base_size(s, *monitor, current), s.display.aspect);
    ScaleChoices scales = render_scale_labels(s.graphics.render_scale, view);
    if (overlay::MenuOption* option = overlay::find_option(menu, "render_scale")) option->value = scales.choice;
    store_scales(std::move(scales.scales));
}

// One choice and one entry describing the saved state, so an early pick of index 0 re-applies it.
overlay::Choice initial_resolution_choice(const settings::Settings& s) {
    overlay::Choice choice;
    ResolutionEntry entry;
    switch (s.display.mode) {
    case WindowMode::Windowed:
        choice.choices = {aspect_label(s.display.width, s.display.height)};
        entry = {ResolutionEntry::Kind::WindowSize, s.display.width, s.display.height, 0};
        break;
    case WindowMode::Borderless:
        choice.choices = {"The monitor's"};
        entry = {ResolutionEntry::Kind::Monitor};
        break;
    case WindowMode::Exclusive:
        if (const auto& m = s.display.exclusive_resolution) {
            choice.choices = {fmt::format("{} x {}, {} Hz", m->width, m->height, m->refresh)};
            entry = {ResolutionEntry::Kind::Mode, m->width, m->height, m->refresh};
        } else {
            choice.choices = {"Desktop"};
            entry = {ResolutionEntry::Kind::Desktop};
        }
        break;
    }
    store_entries({entry});
    return choice;
}

overlay::Choice initial_render_scale_choice(const settings::Settings& s) {
    overlay::Choice choice;
    std::vector<std::uint32_t> scales = render_scale_choices(s.graphics.render_scale);
    for (std::uint32_t scale : scales) choice.choices.push_back(fmt::format("{}%", scale));
    if (auto it = std::find(scales.begin(), scales.end(), s.graphics.render_scale); it != scales.end())
        choice.index = static_cast<std::uint32_t>(it - scales.begin());
    store_scales(std::move(scales));
    return choice;
}

std::optional<std::string> apply_resolution(settings::Settings& live, std::uint32_t index, d3d::DisplayConfig& display,
                                            const std::function<void(std::uint32_t, std::uint32_t)>& resize) {
    ResolutionEntry entry;
    {
        // Only the entry is copied under the lock; the settings, present and the resize callback
        // are handled after it is released.
        std::lock_guard lock(stored().entries_mutex);
        if (index >= stored().entries.size()) return std::nullopt;
        entry = stored().entries[index];
    }
    switch (entry.kind) {
    case ResolutionEntry::Kind::WindowSize:
        live.display.width = entry.width;
        live.display.height = entry.height;
        if (resize) resize(entry.width, entry.height);
        return std::nullopt;
    case ResolutionEntry::Kind::Desktop:
        live.display.exclusive_resolution = std::nullopt;
        // A packed empty mode selects the desktop mode; stored with release ordering.
        display.exclusive_mode.store(d3d::pack_display_mode(std::nullopt), std::memory_order_release);
        return "Saved (mode: in a second)";
    case ResolutionEntry::Kind::Mode:
        live.display.exclusive_resolution = settings::DisplayMode{entry.width, entry.height, entry.refresh};
        display.exclusive_mode.store(d3d::pack_display_mode(d3d::DisplayMode{entry.width, entry.height, entry.refresh}),
                                     std::memory_order_release);
        return "Saved (mode: in a second)";
    // The borderless monitor entry sets nothing.
    case ResolutionEntry::Kind::Monitor: break;
    }
    return std::nullopt;
}

void apply_render_scale(settings::Settings& live, std::uint32_t index, d3d::DisplayConfig& display) {
    // The lock is held across both writes so the scale used matches the list the index was read
    // against.
    std::lock_guard lock(stored().scales_mutex);
    if (index >= stored().scales.size()) return;
    live.graphics.render_scale = stored().scales[index];
    display.render_scale.store(stored().scales[index]);
}

std::vector<ResolutionEntry> resolution_entries() {
    std::lock_guard lock(stored().entries_mutex);
    return stored().entries;
}

std::vector<std::uint32_t> render_scale_list() {
    std::lock_guard lock(stored().scales_mutex);
    return stored().scales;
}

// Empties all three records, so the next `apply` reports the monitor again.
void reset_for_tests() {
    store_entries({});
    store_scales({});
    std::lock_guard lock(stored().reported_mutex);
    stored().reported.reset();
}

#if !defined(_WIN32)
// Without a window system there is no monitor, so `refresh` leaves the menu as the initial choices
// built it.
std::optional<MonitorModes> query_monitor(const d3d::WindowHandle&) { return std::nullopt; }
std::optional<Size> client_size(const d3d::WindowHandle&) { return std::nullopt; }
#endif

}  // namespace qv::display_settings
