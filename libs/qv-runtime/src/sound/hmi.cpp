/*
 * Hook handlers stand in for the HMI library's timer routines. Each timer handler reads its
 * arguments from guest registers and works on the machine's interrupt context through the events
 * timer functions. It puts its answer in EAX and returns to the caller with no bytes popped.
 * Registration checks the handle pointer before anything is added, and holds the event when the
 * caller's link address lies in the library. A separate observer hook only logs a routine's first
 * calls and then continues into it.
 */
#include "sound/hmi.hpp"

#include <fmt/format.h>

#include <cstring>

#include "hardware/events.hpp"
#include "guest/log.hpp"
#include "guest/machine.hpp"
#include "guest/mem.hpp"
#include "memory.hpp"

namespace qv::hmi {
namespace {

using hooks::HookAction;
using hooks::HookRegs;

runtime::InterruptContext& scheduler(runtime::Machine& machine) {
    // Handlers that need the scheduler stop the process when the machine has no interrupt context.
    if (!machine.interrupts) runtime::stop_process("scheduler");
    return *machine.interrupts;
}

// The link address of the routine's caller (the return address on top of the game's stack at
// the routine's entry), 0 outside the image.
uint32_t caller_link(const runtime::Machine& machine, const HookRegs& regs) {
    uint32_t ret = 0;
    // The word at site_esp() is the return address, a host address; it is mapped back to a link
    // address, or to 0 when it lies outside the image.
    std::memcpy(&ret, mem::guest_ptr<const void>(regs.site_esp()), 4);
    return mem::host_to_link(machine.image.link_map, ret).value_or(0);
}

void answer(HookAction& action, HookRegs& regs, uint32_t eax) {
    regs.eax = eax;
    // Pop 0 matches routines that return without removing anything from the stack.
    action = HookAction::Return(0);
}

}  // namespace

void timer_init_system(HookAction& action, runtime::Machine&, HookRegs& regs, uint32_t) noexcept {
    log::debug("sosTIMERInitSystem(rate {}, flags {:#x})", regs.eax, regs.edx);
    answer(action, regs, 0);
}

void timer_uninit_system(HookAction& action, runtime::Machine& machine, HookRegs& regs, uint32_t) noexcept {
    log::debug("sosTIMERUnInitSystem");
    if (machine.interrupts) events::clear_timers(*machine.interrupts);
    answer(action, regs, 0);
}

void timer_register_event(HookAction& action, runtime::Machine& machine, HookRegs& regs, uint32_t) noexcept {
    auto& context = scheduler(machine);
    const uint32_t caller = caller_link(machine, regs);
    // Example: a caller at link 0xC2000 is at or above 0xB0000, so its event is held; a caller
    // outside the image reads as 0 and its event stays live.
    const bool held = caller >= kLibraryStart;
    // This is checked before add_timer, so a bad pointer never leaves a registered event behind.
    if (!platform::range_is_accessible(regs.ebx, 4, true)) {
        log::warn("sosTIMERRegisterEvent({} Hz, {}) from link {:#x}: handle pointer {:#x} is not writable memory; "
                  "nothing registered",
                  regs.eax, machine.describe_address(regs.edx), caller, regs.ebx);
        answer(action, regs, kTimerError);
        return;
    }
    const auto handle = events::add_timer(context, regs.eax, regs.edx, held);
    if (!handle) {
        log::warn("sosTIMERRegisterEvent({} Hz, {}) from link {:#x}: no free handle ({} events registered)",
                  regs.eax, machine.describe_address(regs.edx), caller, events::kMaxTimers);
        answer(action, regs, kTimerError);
        return;
    }
    // The handle is written only after a successful add, so on either error the game's handle
    // variable is left unchanged.
    std::memcpy(mem::guest_ptr<void>(regs.ebx), &*handle, 4);
    log::info("sosTIMERRegisterEvent({} Hz, {}) from link {:#x} -> handle {}{}", regs.eax,
              machine.describe_address(regs.edx), caller, *handle,
              held ? " [HMI driver service: held until audio HLE]" : "");
    answer(action, regs, 0);
}

void timer_alter_rate(HookAction& action, runtime::Machine& machine, HookRegs& regs, uint32_t) noexcept {
    log::debug("sosTIMERAlterEventRate(handle {}, {} Hz)", regs.eax, regs.edx);
    const bool found = events::set_timer_rate(scheduler(machine), regs.eax, regs.edx);
    answer(action, regs, found ? 0 : kTimerError);
}

void timer_remove_event(HookAction& action, runtime::Machine& machine, HookRegs& regs, uint32_t) noexcept {
    log::debug("sosTIMERRemoveEvent(handle {})", regs.eax);
    const bool removed = events::remove_timer(scheduler(machine), regs.eax);
    answer(action, regs, removed ? 0 : kTimerError);
}

void timer_get_rate(HookAction& action, runtime::Machine& machine, HookRegs& regs, uint32_t) noexcept {
    answer(action, regs, events::timer_rate(scheduler(machine), regs.eax).value_or(0));
}

void observe_hook(HookAction& action, runtime::Machine& machine, HookRegs& regs, uint32_t context) noexcept {
    action = HookAction::Continue(context);
    // The action is set first, so the routine always continues, even when logging is off or no
    // matching hook is found.
    if (!log::enabled(log::Info)) return;
    for (const auto& hook : machine.hooks) {
        if (hook.context != context || hook.handler != &observe_hook) continue;
        // Logging stops once hits passes kObservedCalls; when hits already counts this call, calls
        // 1 to 6 are logged.
        if (hook.hits > kObservedCalls) return;
        const uint32_t routine = mem::host_to_link(machine.image.link_map, hook.site).value_or(0);
        log::info("HMI {:#x}(eax={:#x} edx={:#x} ebx={:#x} ecx={:#x}) from {:#x}", routine, regs.eax, regs.edx,
                  regs.ebx, regs.ecx, caller_link(machine, regs));
        return;
    }
}

}  // namespace qv::hmi
