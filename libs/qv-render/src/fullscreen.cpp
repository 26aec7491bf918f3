/*
 * Drives exclusive full screen from a call made once per frame. apply_fullscreen compares the
 * atomic wanted flag with FullscreenState. It leaves or enters exclusive mode through
 * FullscreenDevice and recreates the swap chain with or without a frame-latency object, logging
 * each step through an optional sink. take_wish records a packed display mode and when it changed,
 * and apply_fullscreen applies it once it has been stable for a second while active. picture_size,
 * present_failed and leave_exclusive_on_exit later read or reset the same state.
 */
#include "fullscreen.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace qv::d3d {
namespace {

using namespace std::chrono_literals;

// An empty sink drops the line.
void tell(const LogSink& log, int level, const std::string& line) {
    if (log) log(level, line);
}

// Applies the mode the device kept: the target resized to it, the refresh period and the
// exclusive size taken from it, everything reconfigured; the mode's text.
std::string use_exclusive_mode(FullscreenState& s, FullscreenDevice& device) {
    const ModeDesc m = device.resize_target();
    // The period is denominator/numerator seconds: 60000/1001 gives 1e9*1001/60000, about
    // 16,683,333 ns. A zero term keeps the previous period.
    if (m.numerator != 0 && m.denominator != 0)
        s.refresh_period = std::chrono::nanoseconds(int64_t(1e9 * double(m.denominator) / double(m.numerator)));
    s.exclusive_size = Size{m.width, m.height};
    s.picture = {};
    return exclusive_mode_text(m.width, m.height, m.numerator, m.denominator);
}

bool find_mode(FullscreenState& s, FullscreenDevice& device, const LogSink& log) {
    // The device's offers() is the filter for candidate modes.
    return find_exclusive_mode(s.wish, s.desktop, [&](const DisplayMode& m) { return device.offers(m); }, log);
}

// Whether the full-screen state must change now.
bool must_change(FullscreenState& s, FullscreenDevice& device, bool wanted, FullscreenState::Clock::time_point now,
                 const LogSink& log) {
    // Without a waitable chain, the state keeps changing while still active or while fewer than
    // four recreations have happened. This bounds attempts to get a waitable chain.
    if (!wanted && !s.waitable) return s.active || s.recreations < 4;
    if (wanted == s.active) return false;
    if (!wanted) return true;
    if (!device.foreground()) {
        if (!s.waits_logged) tell(log, 3, "display: exclusive fullscreen waits for the game to be in the foreground");
        s.waits_logged = true;
        return false;
    }
    s.waits_logged = false;
    // After a failed entry, retries wait 500 ms. A failure 300 ms ago answers false.
    return !(s.last_failure && now - *s.last_failure < 500ms);
}

}  // namespace

void take_wish(FullscreenState& s, uint64_t packed, FullscreenState::Clock::time_point now) {
    const std::optional<DisplayMode> wish = unpack_display_mode(packed);
    // Repeating the same wish keeps wish_changed, so the one-second stability wait is not
    // restarted.
    if (wish == s.wish) return;
    s.wish = wish;
    s.wish_changed = now;
}

std::expected<void, std::string> apply_fullscreen(FullscreenState& s, FullscreenDevice& device,
                                                  std::atomic<bool>& wanted_flag,
                                                  FullscreenState::Clock::time_point now, const LogSink& log) {
    const bool wanted = wanted_flag.load(std::memory_order_relaxed);
    if (must_change(s, device, wanted, now, log)) {
        device.release_targets();
        // Taken before the leave below clears s.active, so the "off" line can still be logged
        // later.
        const bool leaving = !wanted && s.active;
        if (leaving) {
            const auto start = FullscreenState::Clock::now();
            const std::string result = device.leave_fullscreen();
            const double ms = std::chrono::duration<double, std::milli>(FullscreenState::Clock::now() - start).count();
            tell(log, 3, fmt::format("display: leaving exclusive fullscreen: {} in {:.1f} ms", result, ms));
            s.active = false;
        }
        // A frame-latency object exactly when exclusive full screen is not wanted.
        const bool need_waitable = !wanted;
        bool as_needed = true;
        if (s.waitable != need_waitable) {
            // Each side is at least 1, since s.picture may have just been cleared to zero.
            const Size size{std::max(s.picture.width, 1u), std::max(s.picture.height, 1u)};
            auto made = device.recreate_swap_chain(size, need_waitable);
            if (!made) {
                tell(log, 1, fmt::format("display: cannot recreate the swap chain ({})", made.error()));
                // Falls back to the other kind of chain. If both fail, the error returns after
                // targets were released and any leave was done.
                made = device.recreate_swap_chain(size, !need_waitable);
                if (!made) return std::unexpected("cannot recreate the swap chain");
            }
            // The value tells whether the chain actually has a waitable object, and it decides
            // as_needed.
            s.waitable = *made;
            ++s.recreations;
            s.skip_next_wait = false;
            as_needed = s.waitable == need_waitable;
            // A swap chain not as needed: the wish follows what is.
            if (!as_needed) wanted_flag.store(s.active, std::memory_order_relaxed);
        }
        if (leaving) tell(log, 2, "display: exclusive fullscreen off");
        if (as_needed && wanted) {
            const bool output = device.find_output();
            s.exclusive_size.reset();
            s.desktop = device.desktop_mode();
            // Recorded even if no mode is found, so the same wish is not retried by the stability
            // check.
            s.applied = s.wish;
            if (output && find_mode(s, device, log)) {
                const std::string text = use_exclusive_mode(s, device);
                if (auto r = device.enter_fullscreen()) {
                    s.active = true;
                    s.last_failure.reset();
                    s.last_exclusive_present.reset();
                    tell(log, 2, fmt::format("display: exclusive fullscreen on ({})", text));
                } else {
                    s.last_failure = now;
                    tell(log, 3, fmt::format("display: exclusive fullscreen not available now ({})", r.error()));
                }
            } else {
                tell(log, 1, "display: no exclusive display mode to use: staying borderless");
                // Clearing the flag stops later calls from searching again until it is set once
                // more.
                wanted_flag.store(false, std::memory_order_relaxed);
            }
        }
        s.picture = {};
    }
    // A new wish is applied once it has been stable for a second.
    if (s.active && s.wish != s.applied && now - s.wish_changed >= 1s) {
        // Marked applied before the search, so a failed search waits for the next change of wish.
        s.applied = s.wish;
        if (device.find_output() && find_mode(s, device, log))
            tell(log, 2, fmt::format("display: exclusive fullscreen now {}", use_exclusive_mode(s, device)));
    }
    return {};
}

Size picture_size(const FullscreenState& s, Size client) {
    // The exclusive size is used only while active and known; otherwise the client size is used.
    const Size size = s.active && s.exclusive_size ? *s.exclusive_size : client;
    return {std::max(size.width, 1u), std::max(size.height, 1u)};
}

std::optional<std::chrono::nanoseconds> present_failed(FullscreenState& s, FullscreenDevice& device, bool wanted,
                                                       std::string_view result, PresentFailure failure,
                                                       const LogSink& log) {
    if (s.active && wanted) {
        // An unknown state (empty optional) is not taken as loss.
        if (const auto full = device.fullscreen_state(); full && !*full) {
            tell(log, 2,
                 fmt::format("display: exclusive fullscreen lost ({}); taken again when the game is in the foreground",
                             result));
            s.active = false;
            s.picture = {};
            return std::nullopt;
        }
    }
    // An invalid call clears the picture size.
    if (failure == PresentFailure::InvalidCall) s.picture = {};
    // When occluded, the caller is told how long to sleep, derived from the refresh period.
    if (failure == PresentFailure::Occluded) return occluded_sleep(s.refresh_period);
    return std::nullopt;
}

void leave_exclusive_on_exit(FullscreenState& s, FullscreenDevice& device) {
    if (!s.active) return;
    (void)device.leave_fullscreen();
    s.active = false;
}

}  // namespace qv::d3d
