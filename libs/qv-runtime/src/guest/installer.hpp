// The guest machine's own installation steps and hooks: the game's start-up code, the HMI timer
// service, the deterministic tick wait, the observers and the segment sites. The order in which
// every subsystem's steps run is kept at the top, in the game installer (libs/qv-installer).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "guest/hooks.hpp"

namespace qv::runtime {

struct Machine;

// Patch "cstart: DOS/4GW environment setup" (cstart_hook) at the game's start-up code.
std::expected<void, std::string> install_cstart(Machine& machine);
// Patch the six entry points of the HMI timer service with their handlers.
std::expected<void, std::string> install_hmi_timer(Machine& machine);
// In deterministic mode only: hook "tick wait (deterministic)" (tick_wait_hook).
std::expected<void, std::string> install_tick_wait(Machine& machine);
// QV_OBSERVE_HMI: hook "hmi observer" at each routine of the HMI library; failures are logged as
// warnings.
void install_hmi_observers(Machine& machine);

// The last steps of the installation: the build's segment sites (the first table must match
// entirely; mismatches in the other two are skipped and counted), the INFO line "segment
// emulation: {} sites patched, {} skipped", then segment translation with the given host ranges
// (address, length) protected; without any, the detail-level patch sites.
std::expected<void, std::string> install_segment_sites(
    Machine& machine, std::vector<std::pair<uint32_t, uint32_t>> protect = {});

// After the segment sites: the game's instructions that must not run natively in the host
// process (FS/GS-override accesses, FS/GS loads and reads, INT 29h-2Eh; see x86_scan.hpp),
// found by decoding the code objects from the entry point, the start-up code's continuation
// and every segment site, become segment sites too. Sites that are already segment sites, or
// whose bytes the game writes itself (protected from translation), are left. The INFO line
// "host hazards: {} sites patched ({} FS/GS, {} system interrupts; {} reached only from code
// pointers), {} instructions decoded". A site that cannot be patched ends the installation.
std::expected<void, std::string> install_host_hazard_sites(Machine& machine);

// The start-up code of the game that set up its DOS/4GW environment, served by the host.
void cstart_hook(hooks::HookAction& action, Machine& machine, hooks::HookRegs& regs, uint32_t context);

// QV_OBSERVE: the link addresses of its ','-separated items (each trimmed, a leading "0x"
// removed, then hexadecimal with an optional '+'); items that do not read are skipped.
std::vector<uint32_t> observe_addresses(std::string_view text);
// Hooks "observer" at each address of the text; a failure is logged as a warning and the next
// address follows.
void install_observers(Machine& machine, std::string_view text);
// The observer: logs the registers and the game's stack at the site for the first QV_OBSERVE_N
// calls (4 when unset), then continues in its trampoline.
void observe_hook(hooks::HookAction& action, Machine& machine, hooks::HookRegs& regs, uint32_t context) noexcept;
// The observer's line for a call: "observe {:#x} #{}: eax=... esp={:x} stack {}" with up to 40
// words of the game's stack from its ESP at the site (words that lie in a code object of the
// image as "<link>"); the stack stops early at memory that is not readable.
std::string observe_text(const Machine& machine, uint32_t site_link, uint64_t hit, const hooks::HookRegs& regs);

// In deterministic mode, where the game waits for its timer: advances the game's time until its
// tick variable reaches the ticks per frame (at most 1000 ticks), then lets the wait go on.
void tick_wait_hook(hooks::HookAction& action, Machine& machine, hooks::HookRegs& regs, uint32_t context) noexcept;

}  // namespace qv::runtime
