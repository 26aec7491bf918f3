// The HMI SOS library's timer service, served natively: the game's six sosTIMER entry points
// are replaced by hook handlers that keep the registered events in the runtime's timer-event
// scheduler (events::add_timer and its siblings), whose due handlers thread "pit" (or, in
// deterministic mode, events::tick_step) runs on the interrupt stack. Events that the library
// registers for its own drivers are kept but held: the sound they would drive is made natively.
//
// The routines take their arguments in EAX, EDX and EBX, answer in EAX and return to their
// caller without popping anything.
#pragma once

#include <array>
#include <cstdint>

#include "guest/hooks.hpp"

namespace qv::runtime {
struct Machine;
}

namespace qv::hmi {

// The error answer of the timer routines (an unknown handle, no free handle).
inline constexpr uint32_t kTimerError = 10;
// Callers at or above this link address belong to the HMI library: their events are held.
inline constexpr uint32_t kLibraryStart = 0xB0000;

// EAX rate, EDX flags: logs them, answers 0; the virtual timer keeps its fixed rate.
void timer_init_system(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs,
                       uint32_t context) noexcept;
// Removes every timer event; answers 0.
void timer_uninit_system(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs,
                         uint32_t context) noexcept;
// EAX rate in Hz, EDX handler, EBX where the handle goes: registers the event (held when the
// caller lies in the library), writes the handle and answers 0. With all sixteen handles (0 to
// 15) taken nothing is registered or written and the answer is kTimerError.
void timer_register_event(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs,
                          uint32_t context) noexcept;
// EAX handle, EDX rate: 0 when the event exists, else kTimerError.
void timer_alter_rate(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs,
                      uint32_t context) noexcept;
// EAX handle: removes every event with it; 0 when one was removed, else kTimerError.
void timer_remove_event(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs,
                        uint32_t context) noexcept;
// EAX handle: its rate, 0 when there is no such event.
void timer_get_rate(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs,
                    uint32_t context) noexcept;

// The observer of a library routine (QV_OBSERVE_HMI): logs its first six calls with their
// arguments and caller, then runs the routine (continues in the trampoline, `context`).
void observe_hook(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs,
                  uint32_t context) noexcept;
// Calls of one observed routine that are logged.
inline constexpr uint64_t kObservedCalls = 6;

// The library routines observed with QV_OBSERVE_HMI, in installation order (link addresses).
inline constexpr std::array<uint32_t, 40> kObservedRoutines = {
    0xC17A7, 0xC287B, 0xD69A5, 0xD69D5, 0xD6C89, 0xD6CE5, 0xD6D25, 0xD6D4D, 0xD6F8C, 0xD7005,
    0xD74B3, 0xD79E9, 0xD7FC5, 0xD8267, 0xD82A0, 0xD848A, 0xD8586, 0xD86F8, 0xD8826, 0xD88CD,
    0xD8A4B, 0xD8B55, 0xD8CD6, 0xD8E64, 0xD8F81, 0xD90D1, 0xD93CB, 0xD99AD, 0xD9A64, 0xD9BDD,
    0xD9C54, 0xD9CF9, 0xD9E46, 0xD9ECE, 0xDA145, 0xDA2BF, 0xDA4FC, 0xDA70D, 0xDA88D, 0xDA960,
};

}  // namespace qv::hmi
