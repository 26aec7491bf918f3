/*
 * Holds the race frames' ticks per step and writes it, or the menu's fixed kMenuTicks, into the
 * game's frame wait byte each time the race or menu frame timer hook runs. The ticks come either
 * from a rate through ticks_for_rate or from the QV_TICKS text, which is range-checked and warned
 * about before it is stored. install_frame_timers patches the pacing compare, resets the shared
 * state and locates the wait byte, and only then installs the two timer hooks that read it. The
 * frame start, HUD and frame end hooks drive interpolation capture and the machine's per-frame
 * passes.
 */
#include "glide/pacing.hpp"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "glide/batch.hpp"
#include "glide/glide.hpp"
#include "glide/interp.hpp"
#include "guest/env.hpp"
#include "guest/log.hpp"
#include "guest/machine.hpp"
#include "guest/mem.hpp"
#include "sound/rumble_telemetry.hpp"

namespace qv::pacing {

namespace {

// Starts at 3, the value ticks_for_rate gives for 28 to 40 steps per second; each atomic here
// stands alone, so relaxed order is enough.
std::atomic<uint8_t> g_ticks{3};
// Host address of the frame wait byte; 0 until located.
std::atomic<uint32_t> g_frame_wait{0};
// The ticks last written to the log. install_frame_timers resets it to 0, so the next race frame
// logs its rate again.
std::atomic<uint8_t> g_announced{0};
// Set by the menu timer hook and cleared by the race timer hook, so it tells which of the two ran
// last.
std::atomic<bool> g_menu_frames{false};

}  // namespace

uint8_t ticks_per_step() { return g_ticks.load(std::memory_order_relaxed); }
void set_ticks_per_step(uint8_t ticks) { g_ticks.store(ticks, std::memory_order_relaxed); }

// Example: 30 gives 3 ticks, which race_frame_timer_hook logs as 100 / 3 = 33 steps per second; 27
// gives 4 (25 per second) and 41 gives 2 (50).
uint8_t ticks_for_rate(uint32_t rate) { return rate < 28 ? 4 : rate <= 40 ? 3 : 2; }
void set_simulation_rate(uint32_t rate) { set_ticks_per_step(ticks_for_rate(rate)); }

namespace {

// The number a QV_TICKS text holds: 0..255, none for any other text.
std::optional<uint8_t> ticks_number(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    std::string_view s = *text;
    // Only a single leading '+' is dropped; a second sign, a '-' or a space makes the text
    // unreadable, and so does a lone "+".
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint32_t n = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<uint32_t>(c - '0');
        // Stops as soon as the running value passes 255, so long digit strings cannot overflow n;
        // "0255" gives 255 and "256" fails at its last digit.
        if (n > 255) return std::nullopt;
    }
    return static_cast<uint8_t>(n);
}

}  // namespace

std::optional<uint8_t> parse_ticks(std::optional<std::string_view> text) {
    const auto n = ticks_number(text);
    if (!n) return std::nullopt;
    // Readable but out-of-range values are clamped rather than refused: 0 becomes 1 and 200
    // becomes 10.
    return std::clamp<uint8_t>(*n, 1, 10);
}

std::optional<std::string> ticks_line(std::optional<std::string_view> text, uint8_t before) {
    if (!text) return std::nullopt;
    // Reads the text the same way parse_ticks does, so the warning always matches what
    // read_ticks_env applies.
    const auto n = ticks_number(text);
    if (!n)
        return env::adjusted_line("QV_TICKS", *text, "not a whole number from 0 to 255",
                                  fmt::format("the ticks per step set before, {}, stay in force", before));
    // 0 is the only readable value below 1.
    if (*n < 1) return env::adjusted_line("QV_TICKS", *text, "below the fewest ticks per step, 1", "1 is in force");
    if (*n > 10) return env::adjusted_line("QV_TICKS", *text, "above the most ticks per step, 10", "10 is in force");
    return std::nullopt;
}

uint8_t read_ticks_env() {
    const auto value = env::read("QV_TICKS");
    const auto text = value ? std::optional<std::string_view>(*value) : std::nullopt;
    // Warns first, while `before` is still the value in force; an unset variable warns nothing and
    // changes nothing.
    if (const auto line = ticks_line(text, ticks_per_step())) log::warn("{}", *line);
    if (const auto ticks = parse_ticks(text)) set_ticks_per_step(*ticks);
    return ticks_per_step();
}

void locate_frame_wait(runtime::Machine& machine) {
    // 0 stands for "not located", and frame_wait_address turns it into nothing.
    g_frame_wait.store(mem::link_to_host(machine.image.link_map, kFrameWaitLink), std::memory_order_relaxed);
}

std::optional<uint32_t> frame_wait_address() {
    const uint32_t at = g_frame_wait.load(std::memory_order_relaxed);
    if (at == 0) return std::nullopt;
    return at;
}

std::expected<void, std::string> install_frame_hooks(runtime::Machine& machine) {
    // Installs in the order HUD, frame end, frame start and returns the first error, without
    // undoing hooks already installed.
    if (auto r = hooks::install_hook(machine, "hud (interpolation)", kHudLink, &hud_hook); !r) return r;
    if (auto r = hooks::install_hook(machine, "frame end (interpolation)", kFrameEndLink, &frame_end_hook); !r) {
        return r;
    }
    return hooks::install_hook(machine, "frame start (interpolation)", kFrameStartLink, &frame_start_hook);
}

std::expected<void, std::string> install_frame_timers(runtime::Machine& machine) {
    static constexpr uint8_t kExpected[] = {0x83, 0xF8, 0x01};
    // Only the last byte differs from kExpected: it is the compare's immediate, the frame wait
    // byte at kFrameWaitLink, which starts at kMenuTicks.
    static constexpr uint8_t kReplacement[] = {0x83, 0xF8, kMenuTicks};
    if (auto r = hooks::patch_bytes(machine, "frame pacing", kFramePacingLink, kExpected, kReplacement); !r) return r;
    // Reset only after the patch succeeds, so the next race frame logs its rate and no stale menu
    // flag remains.
    g_announced.store(0, std::memory_order_relaxed);
    g_menu_frames.store(false, std::memory_order_relaxed);
    // Located before the timer hooks are installed, since both of them read the wait byte through
    // frame_wait_address.
    locate_frame_wait(machine);
    if (auto r = hooks::install_hook(machine, "menu frame timer (pacing)", kMenuTimerLink, &menu_frame_timer_hook);
        !r) {
        return r;
    }
    return hooks::install_hook(machine, "race frame timer (pacing)", kRaceTimerLink, &race_frame_timer_hook);
}

void frame_start_hook(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs&,
                      uint32_t context) noexcept {
    interp::stamp_frame_start(machine);
    // The per-frame services in their order: the autopilot and race conditions, the in-between
    // frames' checks, the texture and world dumps, the extraction check and the native race
    // scene (those above the guest machine added by their installers), then rumble.
    for (auto& pass : machine.frame_start_before) pass(machine);
    interp::frame_start_checks(machine);
    for (auto& pass : machine.frame_start_after) pass(machine);
    rumble::update(machine);
    action = hooks::HookAction::Continue(context);
}

void hud_hook(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs&, uint32_t context) noexcept {
    interp::capture_step(machine);
    if (machine.glide) {
        // The main view's last batch belongs to the view, not to the HUD that is captured from
        // here on: the in-between frames draw the view again and must not lay the old one over it.
        if (interp::enabled()) glide::flush_batch(*machine.glide);
        // Set on every HUD pass, so turning interpolation on or off takes effect at the next HUD.
        machine.glide->capture = interp::enabled() ? 1 : 0;
    }
    action = hooks::HookAction::Continue(context);
}

void frame_end_hook(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs&,
                    uint32_t context) noexcept {
    if (machine.glide) {
        auto& s = *machine.glide;
        // Closes the capture at most once per frame: only while capturing, after a view start mark
        // and before any frame end mark.
        if (s.capture && s.view_start_mark && !s.frame_end_mark) {
            glide::flush_batch(s);
            if (s.lfb.written) glide::flush_lfb(s);
            // The mark is the capture list's length after both flushes, so it counts the entries
            // they added.
            s.frame_end_mark = static_cast<uint32_t>(s.capture_list.size());
        }
    }
    action = hooks::HookAction::Continue(context);
}

void menu_frame_timer_hook(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs&,
                           uint32_t context) noexcept {
    if (const auto at = frame_wait_address()) {
        auto* wait = mem::guest_ptr<uint8_t>(*at);
        // Written only when it differs, which puts menu frames back on kMenuTicks after a race
        // frame set its own ticks.
        if (*wait != kMenuTicks) *wait = kMenuTicks;
    }
    // Set before the menu passes run.
    g_menu_frames.store(true, std::memory_order_relaxed);
    // The menu frame's services (the native renderer's race and menu-drawn flags are cleared).
    for (auto& pass : machine.menu_frame_passes) pass(machine);
    action = hooks::HookAction::Continue(context);
}

bool menu_frames() { return g_menu_frames.load(std::memory_order_relaxed); }

void race_frame_timer_hook(hooks::HookAction& action, runtime::Machine&, hooks::HookRegs&,
                           uint32_t context) noexcept {
    // Cleared first, even when the wait byte has not been located.
    g_menu_frames.store(false, std::memory_order_relaxed);
    if (const auto at = frame_wait_address()) {
        const uint8_t ticks = ticks_per_step();
        auto* wait = mem::guest_ptr<uint8_t>(*at);
        if (*wait != ticks) *wait = ticks;
        // exchange stores and compares in one step; the line is logged only when the ticks change,
        // e.g. 3 ticks logs 100 / 3 = 33 steps per second.
        const uint8_t old = g_announced.exchange(ticks);
        if (old != ticks && log::enabled(log::Info)) {
            log::info("simulation: {} steps per second", 100 / ticks);
        }
    }
    action = hooks::HookAction::Continue(context);
}

}  // namespace qv::pacing
