// The game's simulation rate and the host's per-frame work. The game's main loop waits until
// its timer has counted the frame wait (the immediate byte of its compare at link 0x504E4);
// menu frames get 2 ticks per step and race frames the configured ticks per step. The game's
// own frame loop reaches five hooked sites: the frame start, the HUD, the frame end and the
// menu and race frame timers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "guest/hooks.hpp"

namespace qv::runtime {
struct Machine;
}

namespace qv::pacing {

// Link addresses of the hooked sites and the frame wait.
inline constexpr uint32_t kHudLink = 0x4E224;
inline constexpr uint32_t kFrameEndLink = 0x4B6C4;
inline constexpr uint32_t kFrameStartLink = 0x4F793;
inline constexpr uint32_t kMenuTimerLink = 0x4F6DE;
inline constexpr uint32_t kRaceTimerLink = 0x4F780;
inline constexpr uint32_t kFramePacingLink = 0x504E2;  // the compare "83 F8 01"
inline constexpr uint32_t kFrameWaitLink = 0x504E4;    // its immediate byte
inline constexpr uint8_t kMenuTicks = 2;

// Ticks per step of race frames (3 at start).
uint8_t ticks_per_step();
void set_ticks_per_step(uint8_t ticks);
// The rate in steps per second: 4 ticks below 28, 3 up to 40, 2 from 41.
uint8_t ticks_for_rate(uint32_t rate);
void set_simulation_rate(uint32_t rate);
// The ticks a QV_TICKS text asks for: an unsigned decimal number with an optional leading '+'
// that fits a byte, 0 giving 1 and values above 10 giving 10; nothing for any other text.
std::optional<uint8_t> parse_ticks(std::optional<std::string_view> text);
// The WARN line for a QV_TICKS text not taken as written: 0 (1 is in force), a value above 10
// (10 is in force) or one that is refused (`before`, the ticks per step set before, stay in
// force); none for 1..10 or no text.
std::optional<std::string> ticks_line(std::optional<std::string_view> text, uint8_t before);
// Reads QV_TICKS: sets ticks per step when it asks for some, says in the log when its value is
// not taken as written; returns the ticks per step.
uint8_t read_ticks_env();

// The frame wait's host address once located (nothing before).
void locate_frame_wait(runtime::Machine& machine);
std::optional<uint32_t> frame_wait_address();

// Hooks "hud (interpolation)", "frame end (interpolation)", "frame start (interpolation)".
std::expected<void, std::string> install_frame_hooks(runtime::Machine& machine);
// Patch "frame pacing", the frame wait, hooks "menu frame timer (pacing)" and "race frame timer
// (pacing)".
std::expected<void, std::string> install_frame_timers(runtime::Machine& machine);

void hud_hook(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs, uint32_t context) noexcept;
void frame_end_hook(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs,
                    uint32_t context) noexcept;
void frame_start_hook(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs,
                      uint32_t context) noexcept;
// Whether the game's last frame was a menu frame (its menu frame timer ran after the race's).
bool menu_frames();
void menu_frame_timer_hook(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs,
                           uint32_t context) noexcept;
void race_frame_timer_hook(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs,
                           uint32_t context) noexcept;

}  // namespace qv::pacing
