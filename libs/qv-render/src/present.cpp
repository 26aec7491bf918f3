/*
 * Arithmetic for presenting the game's picture. view_rect and widescreen_extension decide where
 * the picture sits and how far the view reaches past the game's width. side_bands, place_anchor
 * and place_rect turn that extension into target pixels, and lfb_upload converts masked RGB565
 * writes into a block of RGBA8 texels. The rest are small counters fed one present at a time,
 * parsers and formatters for settings and log lines, display-mode packing and ordering, and
 * exclusive-mode refresh timing.
 */
#include "present.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace qv::d3d {
namespace {

// Rounds to nearest and clamps to 1..UINT32_MAX, so a side is never 0.
uint32_t round_side(double v) { return static_cast<uint32_t>(std::clamp(std::round(v), 1.0, 4294967295.0)); }

// Truncates toward zero; NaN and non-positive values give 0, and values past the u32 range give
// UINT32_MAX.
uint32_t sat_u32(double v) {
    if (std::isnan(v) || v <= 0.0) return 0;
    return v >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(v);
}

// The largest num:den rectangle inside pw x ph, centred. Example: 1920x1080 for a 640x480 game
// gives s = min(3, 2.25) = 2.25, so the rectangle is 1440x1080 at x 240, y 0.
ViewRect fit(uint32_t pw, uint32_t ph, double num, double den) {
    const double s = std::min(double(pw) / num, double(ph) / den);
    ViewRect r;
    r.width = round_side(num * s);
    r.height = round_side(den * s);
    r.x = pw > r.width ? (pw - r.width) / 2 : 0;
    r.y = ph > r.height ? (ph - r.height) / 2 : 0;
    return r;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Decimal digits with an optional leading '+'; none for anything else or beyond u64.
std::optional<uint64_t> parse_u64(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

std::string_view aspect_name(uint8_t aspect) {
    switch (aspect) {
    case 1: return "Wide16x9";
    case 2: return "Wide21x9";
    case 3: return "Wide32x9";
    case 4: return "Classic4x3";
    default: return "Auto";
    }
}

ViewRect view_rect(uint32_t pw, uint32_t ph, uint32_t gw, uint32_t gh, uint8_t aspect) {
    // Zero game sides count as 1, so fit never divides by zero.
    gw = std::max(gw, 1u);
    gh = std::max(gh, 1u);
    switch (aspect) {
    case 1: return fit(pw, ph, 16, 9);
    case 2: return fit(pw, ph, 64, 27);
    case 3: return fit(pw, ph, 32, 9);
    case 4: return fit(pw, ph, gw, gh);
    default:
        // Auto fills the whole buffer when it is at least as wide as the game's ratio, compared by
        // cross-multiplying in 64 bits; a narrower buffer is letterboxed.
        if (uint64_t(gh) * pw >= uint64_t(gw) * ph) return {0, 0, std::max(pw, 1u), std::max(ph, 1u)};
        return fit(pw, ph, gw, gh);
    }
}

float widescreen_extension(const ViewRect& view, uint32_t gw, uint32_t gh, uint8_t aspect) {
    // The view's width in game pixels at the game's height, minus the game's width, halved and
    // never negative. Example: a 640x480 game at 16:9 is 853.33 wide, giving 106.67 per side.
    const double h = gh;
    double width = 0;
    switch (aspect) {
    case 1: width = h * 16 / 9; break;
    case 2: width = h * 64 / 27; break;
    case 3: width = h * 32 / 9; break;
    case 4: width = h * 4 / 3; break;
    default: width = double(view.width) * h / std::max(view.height, 1u); break;
    }
    return static_cast<float>(std::max((width - gw) * 0.5, 0.0));
}

SceneSize scene_size(const ViewRect& view, uint32_t render_scale, std::optional<Size> crt_input) {
    // A CRT input size takes precedence over render scaling; a scale of 100 draws at the view's
    // own size.
    if (crt_input) return {*crt_input, false};
    if (render_scale == 100) return {{view.width, view.height}, false};
    return {scaled_size(view.width, view.height, render_scale), true};
}

std::optional<SideBands> side_bands(uint32_t width, uint32_t gw, float e) {
    // A negated test, so NaN also gives no bands.
    if (!(e >= 0.5f)) return std::nullopt;
    // s is target pixels per game pixel across the extended width; ceil(x - 0.5) rounds halves
    // down. Example: width 1920, game 640, e 106.67 give s 2.25, left 240 and right 1680.
    const double s = double(width) / (2.0 * e + gw);
    const uint32_t left = sat_u32(std::ceil(e * s - 0.5));
    if (left == 0) return std::nullopt;
    const uint32_t right = std::min(sat_u32(std::ceil((double(e) + gw) * s - 0.5)), width);
    return SideBands{left, right};
}

Placement place_anchor(int32_t anchor, uint32_t w, uint32_t h, uint32_t gw, uint32_t gh, float e) {
    gw = std::max(gw, 1u);
    gh = std::max(gh, 1u);
    Placement p;
    // Anchor 2 spans the target. Otherwise t is target pixels per game pixel across gw + 2e, and
    // the offset (anchor + 1) * e * t is 0 for left, e*t for centre and 2e*t for right.
    if (anchor == 2) {
        p.offset = 0;
        p.width = float(w);
    } else {
        const float t = float(w) / (float(gw) + 2.0f * e);
        p.offset = (float(anchor) * e + e) * t;
        p.width = float(gw) * t;
    }
    p.scale_x = p.width / float(gw);
    p.scale_y = float(h) / float(gh);
    return p;
}

PixelRect place_rect(const Placement& p, float x0, float y0, float x1, float y1, uint32_t w, uint32_t h) {
    PixelRect r;
    // Negative coordinates saturate to 0; only the end edges are cut to the target.
    r.left = sat_u32(std::floor(x0 * p.scale_x + p.offset));
    r.top = sat_u32(std::floor(y0 * p.scale_y));
    r.right = std::min(sat_u32(std::ceil(x1 * p.scale_x + p.offset)), w);
    r.bottom = std::min(sat_u32(std::ceil(y1 * p.scale_y)), h);
    return r;
}

uint32_t rgb565_to_rgba(uint16_t v) {
    // Each channel repeats its top bits in the low bits, so 0 stays 0 and a full 5- or 6-bit value
    // becomes 255.
    const uint32_t r = (v >> 11) * 8 + (v >> 13);
    const uint32_t g = ((v >> 5) & 63) * 4 + ((v >> 9) & 3);
    const uint32_t b = (v & 31) * 8 + ((v >> 2) & 7);
    return r | g << 8 | b << 16 | 0xFF000000u;
}

LfbUpload lfb_upload(uint32_t x, uint32_t y, uint32_t width, uint32_t height, const uint16_t* pixels,
                     const uint8_t* mask, size_t count, uint32_t sw, uint32_t sh) {
    LfbUpload u;
    // An origin off the screen gives an empty upload of size 0x0.
    if (x >= sw || y >= sh) return u;
    // Example: x 10, y 5, 4x2 on a 640x480 screen gives a region at 9,4 of 6x4, with the source at
    // 1,1 inside it. The sums use 64 bits so they cannot wrap.
    u.x = x > 0 ? x - 1 : 0;
    u.y = y > 0 ? y - 1 : 0;
    const uint32_t x1 = uint32_t(std::min<uint64_t>(uint64_t(x) + width + 1, sw));
    const uint32_t y1 = uint32_t(std::min<uint64_t>(uint64_t(y) + height + 1, sh));
    u.width = x1 - u.x;
    u.height = y1 - u.y;
    u.texels.assign(size_t(u.width) * u.height, 0);
    // Only the on-screen part is copied; source rows keep a stride of width even when columns are
    // cut.
    const uint32_t rows = std::min(height, sh - y);
    const uint32_t cols = uint32_t(std::min<uint64_t>(uint64_t(x) + width, sw)) - x;
    for (uint32_t row = 0; row < rows; ++row)
        for (uint32_t col = 0; col < cols; ++col) {
            const size_t i = size_t(row) * width + col;
            // Texels whose index is past count, or whose mask byte is zero, stay transparent
            // black.
            if (i >= count || !mask[i]) continue;
            u.texels[size_t(y - u.y + row) * u.width + (x - u.x + col)] = rgb565_to_rgba(pixels[i]);
        }
    return u;
}

void FpsCounter::tick(Clock::time_point now) {
    // The first tick only opens the window. From then on, ticks are counted until 0.5 s pass; e.g.
    // 30 ticks in 0.5 s give 60.
    if (!start_) {
        start_ = now;
        count_ = 0;
        return;
    }
    ++count_;
    const double elapsed = std::chrono::duration<double>(now - *start_).count();
    if (elapsed >= 0.5) {
        value_ = float(count_ / elapsed);
        start_ = now;
        count_ = 0;
    }
}

namespace {
double ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }
double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }
}  // namespace

std::optional<std::string> PresentStats::record(Clock::time_point now, Flags f) {
    if (!start_) start_ = now;
    // After a report, count_ is 0 and the window starts at the reporting present, so the next
    // present counts 1 and its gap is measured from that one.
    if (!window_) {
        window_ = now;
        count_ = 1;
        longest_ = 0.0;
    } else {
        ++count_;
        longest_ = std::max(longest_, seconds(now - last_));
    }
    last_ = now;
    const double length = seconds(now - *window_);
    // The rate divides by at least 1e-6 s.
    if (count_ < 500 && length < 2.0) return std::nullopt;
    std::string line = fmt::format(
        "presents: {:.1f} per second, longest gap {:.1f} ms (vsync {}, foreground {}, exclusive {}, t {:.1f} s)",
        count_ / std::max(length, 1e-6), longest_ * 1000.0, f.vsync, f.foreground, f.exclusive, seconds(now - *start_));
    window_ = now;
    count_ = 0;
    longest_ = 0.0;
    return line;
}

std::optional<std::string> PresentLog::record(Clock::time_point start, std::chrono::nanoseconds took,
                                              std::string_view result) {
    // previous_ moves on every call, even when nothing is logged, so the first logged line still
    // shows a real gap; a count of 0 logs nothing.
    const uint64_t index = index_++;
    const double after = previous_ ? ms(start - *previous_) : 0.0;
    previous_ = start;
    if (count_ == 0 || index < 2000 || index >= 2000 + uint64_t(count_)) return std::nullopt;
    return fmt::format("present {}: {:.2f} ms after the previous, Present() took {:.2f} ms, hr {}", index, after,
                       ms(took), result);
}

std::optional<std::string> slow_wait_line(std::chrono::nanoseconds waited) {
    if (waited < std::chrono::milliseconds(250)) return std::nullopt;
    return fmt::format("display: waited {:.0f} ms for the display to take a frame", ms(waited));
}

std::optional<std::string> slow_present_line(std::chrono::nanoseconds took, std::string_view result, bool exclusive) {
    if (took < std::chrono::milliseconds(250)) return std::nullopt;
    return fmt::format("display: Present took {:.0f} ms ({}, exclusive {})", ms(took), result, exclusive);
}

// Logged when before is 0 to 4, then at 500, 1000 and so on.
bool present_failure_logged(uint64_t before) { return before < 5 || before % 500 == 0; }

std::optional<ShotSettings> parse_shot_settings(std::string_view text) {
    std::vector<std::string_view> fields;
    // Text without a comma is a single field, so fields[0] always exists.
    for (size_t start = 0;;) {
        const size_t comma = text.find(',', start);
        fields.push_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    ShotSettings s;
    s.folder = std::string(fields[0]);
    if (fields.size() > 1) {
        const std::string_view f = fields[1];
        if (!f.empty() && f.front() == '@') {
            std::string_view rest = f.substr(1);
            // Items are split on '+' and trimmed; the first unparsable item ends the list and
            // keeps those before it: @10+20+x+30 gives 10 and 20.
            for (size_t start = 0; start <= rest.size();) {
                const size_t plus = rest.find('+', start);
                const auto item = parse_u64(trim(rest.substr(start, plus == std::string_view::npos ? std::string_view::npos
                                                                                                    : plus - start)));
                if (!item) break;
                s.frames.push_back(*item);
                if (plus == std::string_view::npos) break;
                start = plus + 1;
            }
        } else {
            // The step is not trimmed; if it cannot be parsed the step stays 60. Unparsable first
            // and last fields likewise give 0 and UINT64_MAX.
            s.step = parse_u64(f).value_or(60);
        }
    }
    if (fields.size() > 2) s.first = parse_u64(fields[2]).value_or(0);
    if (fields.size() > 3) s.last = parse_u64(fields[3]).value_or(UINT64_MAX);
    return s;
}

bool shot_due(const ShotSettings& s, uint64_t g) {
    if (!s.frames.empty()) return std::find(s.frames.begin(), s.frames.end(), g) != s.frames.end();
    // Step 0 counts as 1, and multiples are counted from frame 0, not from first: step 60, first
    // 100, last 300 gives 120, 180, 240 and 300.
    const uint64_t step = s.step == 0 ? 1 : s.step;
    return g % step == 0 && g >= s.first && g <= s.last;
}

std::string shot_name(uint64_t n, uint64_t g) { return fmt::format("shot{:06}_g{}.png", n, g); }

std::vector<std::string> kind_stats_lines(const KindTotals& c) {
    // The order follows the counters' first index; each total adds the front and back counts.
    static constexpr const char* kNames[] = {"scenery", "car", "wheel", "shadow", "smoke", "marks"};
    bool any = false;
    for (const auto& kind : c)
        for (const auto& b : kind) any |= b[0] != 0 || b[1] != 0;
    std::vector<std::string> lines;
    if (!any) return lines;
    for (size_t k = 0; k < c.size(); ++k)
        lines.push_back(fmt::format("  3D triangles of {}: opaque {} (back {}), blended {} (back {})", kNames[k],
                                    c[k][0][0] + c[k][0][1], c[k][0][1], c[k][1][0] + c[k][1][1], c[k][1][1]));
    return lines;
}

bool wants_debug_layer(const char* value) { return value && std::string_view(value) != "0"; }

std::optional<std::string> debug_message_line(uint64_t seen, int severity, int id, std::string_view text) {
    if (seen > 200) return std::nullopt;
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    return fmt::format("d3d debug (severity {}, id {}): {}", severity, id, text);
}

bool frame_dump_due(uint64_t frame, uint64_t interval) { return frame % (interval == 0 ? 1 : interval) == 0; }

std::string frame_dump_name(uint64_t frame) { return fmt::format("frame{:06}.png", frame); }

uint32_t parse_count(std::string_view text) {
    const auto v = parse_u64(text);
    // Values above UINT32_MAX read as 0, like unparsable text.
    return v && *v <= UINT32_MAX ? uint32_t(*v) : 0;
}

uint64_t pack_display_mode(std::optional<DisplayMode> m) {
    if (!m) return 0;
    // Only the low 20 bits of each field are kept. An absent mode packs to 0, so a mode of all
    // zeros reads back as none.
    return uint64_t(m->width & 0xFFFFF) << 40 | uint64_t(m->height & 0xFFFFF) << 20 | (m->refresh & 0xFFFFF);
}

std::optional<DisplayMode> unpack_display_mode(uint64_t p) {
    if (p == 0) return std::nullopt;
    return DisplayMode{uint32_t(p >> 40) & 0xFFFFF, uint32_t(p >> 20) & 0xFFFFF, uint32_t(p) & 0xFFFFF};
}

void sort_display_modes(std::vector<DisplayMode>& modes) {
    // Equal pixel count and equal width imply equal height, so modes that tie under this order are
    // identical, and unique drops every repeat.
    std::sort(modes.begin(), modes.end(), [](const DisplayMode& a, const DisplayMode& b) {
        const uint64_t pa = uint64_t(a.width) * a.height, pb = uint64_t(b.width) * b.height;
        if (pa != pb) return pa > pb;
        if (a.width != b.width) return a.width > b.width;
        return a.refresh > b.refresh;
    });
    modes.erase(std::unique(modes.begin(), modes.end()), modes.end());
}

std::vector<DisplayMode> usable_display_modes(std::span<const DisplaySetting> settings) {
    std::vector<DisplayMode> modes;
    for (const DisplaySetting& s : settings)
        if (s.bits_per_pixel == 32 && !s.interlaced && s.refresh >= 2) modes.push_back({s.width, s.height, s.refresh});
    sort_display_modes(modes);
    return modes;
}

Size largest_client_size(int64_t work_w, int64_t work_h, int64_t frame_w, int64_t frame_h) {
    // A frame at least as large as the work area gives a side of 1.
    const auto side = [](int64_t v) { return uint32_t(std::clamp<int64_t>(v, 1, UINT32_MAX)); };
    return {side(work_w - frame_w), side(work_h - frame_h)};
}

std::vector<ExclusiveRequest> exclusive_requests(std::optional<DisplayMode> wish, std::optional<DisplayMode> desktop) {
    std::vector<ExclusiveRequest> asks;
    if (wish)
        asks.push_back({*wish, fmt::format("display: the display offers no {}x{} at {} Hz: using the desktop's mode",
                                           wish->width, wish->height, wish->refresh)});
    if (desktop)
        asks.push_back({*desktop, fmt::format("display: no exclusive mode matches the desktop ({}x{} at {} Hz)",
                                              desktop->width, desktop->height, desktop->refresh)});
    return asks;
}

std::string exclusive_mode_text(uint32_t width, uint32_t height, uint32_t numerator, uint32_t denominator) {
    // A zero denominator counts as 1; 60000/1001 prints 59.94 Hz.
    return fmt::format("{}x{} at {:.2f} Hz", width, height, double(numerator) / std::max(denominator, 1u));
}

bool refresh_within(std::chrono::steady_clock::time_point now,
                    std::optional<std::chrono::steady_clock::time_point> last, std::chrono::nanoseconds period,
                    std::chrono::nanoseconds timeout) {
    // A period of at least 1 ns keeps the division below defined.
    period = std::max(period, std::chrono::nanoseconds(1));
    auto next = now + period;
    if (last) {
        next = *last + period;
        // A refresh at or before now moves on by whole periods. Example: with period 16 ms, last
        // at 0 and now at 40 ms, next is 16 and moves (24/16 + 1) = 2 periods, to 48.
        if (next <= now) next += period * ((now - next) / period + 1);
    }
    return next <= now + timeout;
}

uint32_t wait_milliseconds(std::chrono::nanoseconds timeout) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    // Truncated to whole milliseconds; negatives give 0, and the result is capped at 1000.
    return uint32_t(std::clamp<int64_t>(ms, 0, 1000));
}

std::chrono::nanoseconds occluded_sleep(std::chrono::nanoseconds period) {
    return std::min<std::chrono::nanoseconds>(period, std::chrono::milliseconds(20));
}

}  // namespace qv::d3d
