/*
 * Hashes guest state into a menu-scene identity so an unchanged menu reuses its built scene and a
 * failed one is not rebuilt, and presents each menu frame's buffer swap, optionally with
 * in-between frames interpolated from the cameras of the last two recorded menu frames. At a swap,
 * native_drew_menu_frame decides whether the menus take it over and otherwise clears the recording
 * and both frames. present_menu_frames then moves current into previous, stores the recorded views
 * as the new current, and presents the frame once, a fixed number of step frames, or timed extra
 * frames up to a deadline. All timing, drawing and presenting goes through MenuPresenter, while
 * present_stats keeps windowed counters in MenuFrames::stats.
 */
#include "menu_scene.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string_view>
#include <cmath>
#include <cstring>

#include "textures.hpp"

namespace qv::menus {
namespace {

// However the clock behaves, one swap never presents more extra frames than this.
constexpr uint32_t kMaxExtraPerSwap = 64;

// Fractional seconds, so durations can be compared with the header's limits, which are given in
// seconds.
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Copies a word in host byte order from a guest address. Gives nullopt when the four bytes would
// run past the 32-bit address space or the view cannot read them.
std::optional<uint32_t> read_u32(const guestview::GuestView& v, uint64_t address) {
    // The sum is done in 64 bits so it cannot wrap. For example, 0xFFFFFFFD + 4 is rejected, while
    // 0xFFFFFFFC + 4 passes.
    if (address + 4 > 0x100000000ull) return std::nullopt;
    std::byte b[4];
    if (!v.read(static_cast<uint32_t>(address), b)) return std::nullopt;
    uint32_t w;
    std::memcpy(&w, b, 4);
    return w;
}

// Maps a link value to a host address and reads the word there. Either step failing gives nullopt.
std::optional<uint32_t> read_link(const guestview::GuestView& v, uint32_t link) {
    const auto host = v.link_to_host(link);
    if (!host) return std::nullopt;
    return read_u32(v, *host);
}

// Signed shortest turn from a to b, with 2048 units per turn, giving a result in (-1024, 1024].
// For a=2040, b=8: fmod gives -2032, adding 2048 gives 16. For a=8, b=2040: 2032 is over 1024, so
// the result is -16.
double angle_delta(double a, double b) {
    double d = std::fmod(b - a, 2048.0);
    if (d < 0) d += 2048.0;
    if (d > 1024.0) d -= 2048.0;
    return d;
}

std::string views_text(const std::vector<MenuView>& views) {
    std::string out = "[";
    for (const auto& v : views) {
        // Size above 1 means an entry already follows the opening bracket, so the separator goes
        // only between entries.
        if (out.size() > 1) out += ", ";
        out += fmt::format("({}, {})", v.with_request, native::describe(v.camera));
    }
    return out + "]";
}

}  // namespace

// The failed flag only matters for the stored identity. A new identity falls through to Build, and
// so does the same identity whose scene is not ready and did not fail. Build clears both frames,
// so no interpolation spans two scenes.
SceneDecision decide_scene(MenuFrames& m, uint64_t identity, bool menu_scene_ready) {
    if (m.identity == identity) {
        if (menu_scene_ready && !m.failed) return SceneDecision::Reuse;
        if (m.failed) return SceneDecision::Skip;
    }
    m.identity = identity;
    m.failed = false;
    m.previous.reset();
    m.current.reset();
    return SceneDecision::Build;
}

// A false ok makes every later decide_scene call with the same identity return Skip, until a
// different identity arrives.
void scene_built(MenuFrames& m, bool ok) { m.failed = !ok; }

uint64_t menu_identity(const guestview::GuestView& v, uint32_t variant, std::span<const uint8_t> texture_memory) {
    IdentityHash h;
    h.step(variant);
    // An unreadable link hashes as 0, and the words are then read from address 0 for as long as
    // they are readable.
    const uint32_t table = read_link(v, kLinkModelTable).value_or(0);
    h.step(table);
    for (uint32_t i = 0; i < 4096; ++i) {
        const auto w = read_u32(v, uint64_t{table} + 4ull * i);
        if (!w) break;
        h.step(*w);
        // The end word is hashed before stopping, so tables that differ only after it give the
        // same identity.
        if (*w == 0xFFFFFFFFu) break;
    }
    for (const auto& lib : textures::read_libraries(v)) {
        h.step(lib.slot);
        h.step(lib.block);
        for (const char c : lib.name) h.step(static_cast<uint8_t>(c));
    }
    if (variant == 1) {
        h.step(read_link(v, kLinkRowTable).value_or(0));
        // Five consecutive words, 4 bytes apart. Any unreadable one is hashed as 0.
        for (uint32_t i = 0; i < 5; ++i) h.step(read_link(v, kLinkSkyDescription + 4 * i).value_or(0));
        const auto offset = read_link(v, kLinkSkyOffset);
        // The bound guarantees 0x20000 bytes after offset. The last of the 258 samples is at
        // offset + 257 × 509 = offset + 130813, which is inside that range.
        if (offset && *offset < 0xFFFE0000u && uint64_t{*offset} + 0x20000 <= texture_memory.size()) {
            for (uint64_t at = *offset, n = 0; n < 258; ++n, at += 509) h.step(texture_memory[at]);
        }
    }
    return h.h;
}

// Each angle moves by t times the shortest delta and is wrapped back into [0, 2048). For example,
// 2040 toward 8 at t=0.5 gives 2040 + 8 = 2048, which wraps to 0.
native::GameCamera interpolate_camera(const native::GameCamera& a, const native::GameCamera& b, double t) {
    native::GameCamera out;
    for (int i = 0; i < 3; ++i) {
        double angle = std::fmod(a.angles[i] + angle_delta(a.angles[i], b.angles[i]) * t, 2048.0);
        if (angle < 0) angle += 2048.0;
        out.angles[i] = angle;
        out.pos[i] = a.pos[i] + (b.pos[i] - a.pos[i]) * t;
    }
    return out;
}

bool interpolable(const MenuFrame& p, const MenuFrame& c, std::optional<uint32_t> steps) {
    // Only consecutive game frames qualify; a skipped frame breaks interpolation.
    if (c.frame != p.frame + 1) return false;
    if (!steps) {
        // Start times are checked only in timed mode. With steps set, frames 150 ms apart still
        // pass.
        if (!p.start || !c.start || std::abs(seconds(*c.start - *p.start)) > kStartLimit) return false;
    }
    if (p.views.size() != c.views.size()) return false;
    for (size_t i = 0; i < p.views.size(); ++i) {
        const auto& a = p.views[i];
        const auto& b = c.views[i];
        if (a.with_request != b.with_request) return false;
        for (int k = 0; k < 3; ++k) {
            if (std::abs(angle_delta(a.camera.angles[k], b.camera.angles[k])) > kAngleLimit) return false;
        }
        const double dx = b.camera.pos[0] - a.camera.pos[0], dy = b.camera.pos[1] - a.camera.pos[1],
                     dz = b.camera.pos[2] - a.camera.pos[2];
        // Negated form so that a NaN distance also rejects.
        if (!(std::sqrt(dx * dx + dy * dy + dz * dz) <= kPositionLimit)) return false;
    }
    return true;
}

// Trims whitespace, then requires the whole remainder to parse as a decimal uint32. Empty text,
// trailing characters, a sign, overflow or 0 all give nullopt. For example, " 3 " gives 3 and "3x"
// gives none.
std::optional<uint32_t> interp_steps(const char* value) {
    if (!value) return std::nullopt;
    std::string_view v = value;
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    uint32_t n = 0;
    const auto r = std::from_chars(v.data(), v.data() + v.size(), n);
    // The ptr check rejects partial parses such as "12abc", which from_chars would otherwise read
    // as 12.
    if (v.empty() || r.ec != std::errc{} || r.ptr != v.data() + v.size() || n == 0) return std::nullopt;
    return n;
}

bool native_drew_menu_frame(MenuFrames& m, bool interpolation, bool menu_scene_ready, uint64_t game_frame,
                            const PresentOptions& options, Time now, sink::Sink& log) {
    // Due needs an active recording with at least one view, interpolation on, and a ready menu
    // scene.
    const bool due = m.recording && !m.recorded.empty() && interpolation && menu_scene_ready;
    if (options.probe && log.enabled(sink::Info)) {
        const std::string since =
            m.frame_start ? fmt::format("Some({}ms)", seconds(now - *m.frame_start) * 1000.0) : "None";
        log.write(sink::Info, fmt::format("menu probe swap at game frame {}: recording {}, views {}, frame start {}, "
                                          "due {}",
                                          game_frame, m.recording, m.recorded.size(), since, due));
    }
    // When not due, the frames and last_present are dropped too, so no later interpolation or gap
    // statistic spans the swaps the menus did not present.
    if (!due) {
        m.recording = false;
        m.recorded.clear();
        m.frame_start.reset();
        m.previous.reset();
        m.current.reset();
        m.stats.last_present.reset();
    }
    return due;
}

// Requires previous and current both to be set. The view count passed is the smaller of the two
// frames'. Drawing time is measured on the presenter's clock and folded into an average weighted
// 0.1, seeded by the first sample: 4 ms then a 6 ms draw gives 4.2 ms.
void draw_menu_view(MenuFrames& m, MenuPresenter& presenter, float t) {
    const Time start = presenter.now();
    const auto& prev = m.previous->views;
    const auto& cur = m.current->views;
    presenter.draw(prev, cur, std::min(prev.size(), cur.size()), t);
    const double took = seconds(presenter.now() - start);
    m.stats.draw_seconds += took;
    m.stats.smoothed_draw = m.stats.smoothed_draw == 0.0 ? took : 0.1 * took + 0.9 * m.stats.smoothed_draw;
}

// Counts a present and tracks the longest gap, logging gaps over 100 ms. Once a window reaches 2 s
// it logs per-second rates and restarts the counters: for example, 120 presents over 2.0 s logs
// 60.
void present_stats(MenuFrames& m, uint64_t game_frame, Time now, sink::Sink& log) {
    auto& s = m.stats;
    ++s.presents;
    if (s.last_present) {
        const double gap = seconds(now - *s.last_present);
        if (gap > s.longest_gap) s.longest_gap = gap;
        if (gap > 0.1 && log.enabled(sink::Debug)) {
            log.write(sink::Debug,
                      fmt::format("native menus: {:.1f} ms between two presents (game frame {})", gap * 1000.0,
                                  game_frame));
        }
    }
    s.last_present = now;
    if (!s.window_start) s.window_start = now;
    const double window = seconds(now - *s.window_start);
    if (window >= 2.0) {
        if (log.enabled(sink::Info)) {
            log.write(sink::Info,
                      fmt::format("native menus: {:.1f} presents per second ({:.1f} game frames, {:.1f} extra), "
                                  "longest gap {:.1f} ms, extra frame drawn in {:.3f} ms on average, {} dropped",
                                  double(s.presents) / window, double(s.menu_frames) / window,
                                  double(s.extra) / window, s.longest_gap * 1000.0,
                                  s.extra ? s.draw_seconds * 1000.0 / double(s.extra) : 0.0, s.dropped));
        }
        const double smoothed = s.smoothed_draw;
        // Everything resets except smoothed_draw, which timed mode keeps using as its draw
        // estimate across windows.
        s = MenuStats{};
        s.smoothed_draw = smoothed;
        s.window_start = now;
        s.last_present = now;
    }
}

void present_menu_frames(MenuFrames& m, uint64_t game_frame, MenuPresenter& p, const PresentOptions& options,
                         sink::Sink& log) {
    // The start is taken before it is reset, so the new current frame keeps the start of the frame
    // just recorded.
    const auto start = m.frame_start;
    m.frame_start.reset();
    m.recording = false;
    m.previous = std::move(m.current);
    m.current = MenuFrame{start, game_frame, std::move(m.recorded)};
    // A moved-from vector is valid but unspecified; clearing leaves it empty for the next
    // recording.
    m.recorded.clear();
    ++m.stats.menu_frames;
    const MenuFrame& cur = *m.current;

    // Without an interpolable pair, the frame as drawn is presented exactly once.
    if (!m.previous || !interpolable(*m.previous, cur, options.steps)) {
        if (options.probe && log.enabled(sink::Info)) {
            const double apart = m.previous && m.previous->start && cur.start
                                     ? seconds(*cur.start - *m.previous->start) * 1000.0
                                     : 0.0;
            log.write(sink::Info,
                      fmt::format("menu probe: game frame {} not interpolated: frames {} / {}, {:.1f} ms apart, "
                                  "views {} / {}",
                                  cur.frame, m.previous ? m.previous->frame : 0, cur.frame, apart,
                                  m.previous ? views_text(m.previous->views) : "[]", views_text(cur.views)));
        }
        p.end_frame();
        present_stats(m, game_frame, p.now(), log);
        return;
    }
    if (options.steps) {
        // Steps are capped at 64. With 3 steps, t is 1/3, 2/3 and 1, each presented. The last step
        // draws the current cameras, and the drawn frame is not presented separately.
        const uint32_t n = std::min(*options.steps, kMaxExtraPerSwap);
        for (uint32_t i = 1; i <= n; ++i) {
            draw_menu_view(m, p, static_cast<float>(double(i) / double(n)));
            p.end_frame();
            ++m.stats.extra;
            present_stats(m, game_frame, p.now(), log);
        }
        return;
    }
    // Timed: extra frames while they can end before the deadline.
    const Time cur_start = cur.start.value_or(p.now());
    // The expected frame spacing is the gap between starts, clamped to 10–50 ms. With a missing
    // previous start the gap is 0, which clamps to 10 ms.
    const double span = std::clamp(seconds(cur_start - m.previous->start.value_or(cur_start)), 0.01, 0.05);
    const Time deadline = cur_start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kDeadline));
    std::optional<Clock::duration> period;
    // A positive cap gives one period per frame, so 100 fps gives 10 ms. Without a cap the pacing
    // time is forgotten, so a later capped swap starts pacing afresh.
    if (options.fps_cap && *options.fps_cap > 0) {
        period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / *options.fps_cap));
    } else {
        m.next_present.reset();
    }
    uint32_t presented = 0;
    while (presented < kMaxExtraPerSwap) {
        Time now = p.now();
        // Uncapped, the first extra frame is attempted even past the deadline. With a cap, or
        // after one present, reaching the deadline ends the loop.
        if ((period || presented) && now >= deadline) break;
        if (period) {
            if (!m.next_present) m.next_present = now;
            bool stop = false;
            // Sleeps toward the paced time but stops when that time, or the clock after waking,
            // reaches the deadline.
            while (*m.next_present > now) {
                if (*m.next_present >= deadline) {
                    stop = true;
                    break;
                }
                p.sleep_until(*m.next_present);
                now = p.now();
                if (now >= deadline) {
                    stop = true;
                    break;
                }
            }
            if (stop) break;
        }
        const double estimate = std::max(m.stats.smoothed_draw, kMinDrawEstimate);
        // After the first present, the loop stops when the estimated drawing time would not end
        // before the deadline. The 0.5 ms floor keeps this check in force when the average is 0.
        if (presented && estimate >= seconds(deadline - now)) break;
        // t is where the frame will be once drawn: time since the current start plus the estimate,
        // over the spacing, capped at 1. At 1 ms with a 0.5 ms estimate and 20 ms spacing, t is
        // 1.5/20.
        const double t = std::min(1.0, (seconds(now - cur_start) + estimate) / span);
        draw_menu_view(m, p, static_cast<float>(t));
        // A backend not ready within the remaining time counts as dropped; that drawn frame is not
        // presented and the loop ends.
        if (!p.wait_ready(seconds(deadline - p.now()))) {
            ++m.stats.dropped;
            break;
        }
        p.end_frame();
        ++m.stats.extra;
        ++presented;
        present_stats(m, game_frame, p.now(), log);
        if (period) {
            // Advances by one period. If the schedule has fallen more than two periods behind, it
            // restarts at now plus a period. With 10 ms and a start at 1 ms, 1 + 20 is not below
            // 1, so the next time is 11 ms.
            m.next_present = *m.next_present + 2 * *period < now ? now + *period : *m.next_present + *period;
        }
    }
    // If no extra frame was presented, the frame as drawn is still presented once, so the swap is
    // never lost.
    if (!presented) {
        p.end_frame();
        present_stats(m, game_frame, p.now(), log);
    }
}

}  // namespace qv::menus
