#include "installer.hpp"

#include <fmt/format.h>

#include <cstring>

#include "env.hpp"
#include "events.hpp"
#include "hmi.hpp"
#include "log.hpp"
#include "machine.hpp"
#include "runtime.hpp"

namespace qv::runtime {

namespace {

constexpr uint32_t kTickWaitPasses = 1000;

template <typename T>
void store(const mem::LinkMap& map, uint32_t link, T value) {
    std::memcpy(mem::guest_ptr<void>(mem::link_to_host(map, link)), &value, sizeof(T));
}

std::expected<void, std::string> install_hmi_timer(Machine& machine) {
    const SiteBytes& b = machine.build.sites;
    struct Site {
        const char* name;
        uint32_t link;
        const std::vector<uint8_t>& bytes;
        hooks::HookHandler handler;
    };
    const Site sites[] = {
        {"sosTIMERInitSystem", link::kTimerInitSystem, b.timer_init_system, &hmi::timer_init_system},
        {"sosTIMERUnInitSystem", link::kTimerUnInitSystem, b.timer_uninit_system, &hmi::timer_uninit_system},
        {"sosTIMERRegisterEvent", link::kTimerRegisterEvent, b.timer_register_event, &hmi::timer_register_event},
        {"sosTIMERAlterEventRate", link::kTimerAlterEventRate, b.timer_alter_rate, &hmi::timer_alter_rate},
        {"sosTIMERRemoveEvent", link::kTimerRemoveEvent, b.timer_remove_event, &hmi::timer_remove_event},
        {"sosTIMERGetEventRate", link::kTimerGetEventRate, b.timer_get_rate, &hmi::timer_get_rate},
    };
    for (const auto& site : sites) {
        if (auto r = hooks::patch_site(machine, site.name, site.link, site.bytes, site.handler, 0); !r) return r;
    }
    return {};
}

std::expected<void, std::string> install_tick_wait(Machine& machine) {
    if (!is_deterministic()) return {};
    return hooks::install_hook(machine, "tick wait (deterministic)", link::kTickWait, &tick_wait_hook);
}

void install_hmi_observers(Machine& machine) {
    if (!env::read("QV_OBSERVE_HMI")) return;
    for (const uint32_t routine : hmi::kObservedRoutines) {
        if (auto r = hooks::install_hook(machine, "hmi observer", routine, &hmi::observe_hook); !r) {
            log::warn("{}", r.error());
        }
    }
}

}  // namespace

void tick_wait_hook(hooks::HookAction& action, Machine& machine, hooks::HookRegs&, uint32_t context) noexcept {
    const auto& map = machine.image.link_map;
    const uint8_t ticks = *mem::guest_ptr<const uint8_t>(mem::link_to_host(map, link::kTicksPerFrame));
    if (machine.interrupts) {
        events::tick_step(machine, *machine.interrupts, mem::link_to_host(map, link::kTickVariable), ticks,
                          kTickWaitPasses);
    }
    action = hooks::HookAction::Continue(context);
}

void cstart_hook(hooks::HookAction& action, Machine& machine, hooks::HookRegs& regs, uint32_t) {
    const auto& map = machine.image.link_map;
    store<uint8_t>(map, link::kExtenderFlags, 1);
    store<uint8_t>(map, link::kExtenderFlags + 1, 0);
    store<uint16_t>(map, link::kCstartFlatSelector, dpmi::kFlatData);
    store<uint32_t>(map, link::kEnvironmentPointer, machine.dos.environment);
    store<uint16_t>(map, link::kEnvironmentSelector, dpmi::kFlatData);
    store<uint16_t>(map, link::kPspSelector, machine.dos.psp_selector);

    const uint32_t buffer = (mem::link_to_host(map, link::kCommandLineArea) + 15) & ~uint32_t{15};
    uint8_t* p = mem::guest_ptr<uint8_t>(buffer);
    p[0] = 0;
    std::memcpy(p + 1, machine.dos.program_path.data(), machine.dos.program_path.size());
    p[1 + machine.dos.program_path.size()] = 0;
    regs.esi = buffer + 1;
    regs.edi = buffer + 2 + static_cast<uint32_t>(machine.dos.program_path.size());
    regs.ebp = 0;
    log::debug("cstart: command line at {:#x}, program '{}'", buffer, machine.dos.program_path);
    action = hooks::HookAction::Continue(mem::link_to_host(map, link::kCstartResume));
}

std::expected<void, std::string> install_game_patches(Machine& machine) {
    // 1. The start-up code that set up the DOS/4GW environment.
    if (auto r = hooks::patch_site(machine, "cstart: DOS/4GW environment setup", link::kCstartSite,
                                   machine.build.sites.cstart, &cstart_hook, 0);
        !r) {
        return r;
    }
    if (auto r = install_hmi_timer(machine); !r) return r;
    if (auto r = install_tick_wait(machine); !r) return r;
    install_hmi_observers(machine);
    return {};
}

}  // namespace qv::runtime
