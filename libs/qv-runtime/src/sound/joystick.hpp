// The game's analog joystick: the game's three game-port routines ("joystick axis present",
// "joystick buttons", "joystick axis") are replaced by handlers that answer at once from one
// global JoystickState, which the input thread keeps current. QV_NO_JOYSTICK (present, any
// value) leaves the game's routines alone; QV_OBSERVE_INPUT hooks the game's input mapper and
// logs what the game made of its controls.
//
// The state takes no lock: the input thread stores each field whole (relaxed atomics) and a
// handler may see fields of two consecutive reports for one call.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <string>

#include "guest/hooks.hpp"
#include "input.hpp"

namespace qv::runtime {
struct Machine;
}

namespace qv::joystick {

inline constexpr uint32_t kGamePort = 0x201;
inline constexpr uint32_t kAxisPresentLink = 0x50437;
inline constexpr uint32_t kButtonsLink = 0x50474;
inline constexpr uint32_t kAxisLink = 0x50482;
inline constexpr uint32_t kInputMapperLink = 0x3A2E0;
inline constexpr uint32_t kMapperLiveByteLink = 0x50378;
inline constexpr uint32_t kMapperCopyByteLink = 0x11004A;

struct JoystickState {
    std::array<std::atomic<int32_t>, 4> axes{};  // -1023..1023, game-port order
    std::atomic<uint32_t> buttons{0};            // bits 0..3, 1 = pressed
    std::atomic<uint32_t> axis_reads{0};
    std::atomic<uint8_t> present{0};
};

// The one state the hooks read.
JoystickState& state();
// The observer's call counter.
std::atomic<uint32_t>& observer_calls();

// Stores a report: axes clamped to -1023..1023, buttons & 0xF.
void set_state(JoystickState& s, const input::JoystickReport& report, bool present);

// The answers, from a state: EAX for "axis present" (mask, port), "buttons" (port), "axis"
// (mask, port; also counts the read).
uint32_t axis_present_answer(uint32_t mask, uint32_t port);
uint32_t buttons_answer(const JoystickState& s, uint32_t port);
uint32_t axis_answer(JoystickState& s, uint32_t mask, uint32_t port);

void axis_present_hook(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs, uint32_t context) noexcept;
void buttons_hook(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs, uint32_t context) noexcept;
void axis_hook(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs, uint32_t context) noexcept;
// Every 50th call of the game's input mapper (the first included): one INFO line with its
// control table (EAX); a table that is not readable memory is a WARN line instead.
void input_mapper_observer(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs,
                           uint32_t context) noexcept;

// The installer's steps: the three patches (unless QV_NO_JOYSTICK), then the observer (with
// QV_OBSERVE_INPUT).
std::expected<void, std::string> install(runtime::Machine& machine);
std::expected<void, std::string> install_observer(runtime::Machine& machine);

}  // namespace qv::joystick
