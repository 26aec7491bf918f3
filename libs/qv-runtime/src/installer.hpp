// The installer of the supported builds: patches the loaded game before its first instruction.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "hooks.hpp"

namespace qv::runtime {

struct Machine;

// Every installation step this build carries out, in order; the first error ends it.
std::expected<void, std::string> install_game_patches(Machine& machine);

// Steps 17 to 20 of the installation: the build's segment sites (the first table must match
// entirely; mismatches in the other two are skipped and counted), the INFO line "segment
// emulation: {} sites patched, {} skipped", then segment translation with the detail-level
// patch sites protected.
std::expected<void, std::string> install_segment_sites(Machine& machine);

// The start-up code of the game that set up its DOS/4GW environment, served by the host.
void cstart_hook(hooks::HookAction& action, Machine& machine, hooks::HookRegs& regs, uint32_t context);

}  // namespace qv::runtime
