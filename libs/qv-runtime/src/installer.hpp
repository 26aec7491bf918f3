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

// The start-up code of the game that set up its DOS/4GW environment, served by the host.
void cstart_hook(hooks::HookAction& action, Machine& machine, hooks::HookRegs& regs, uint32_t context);

}  // namespace qv::runtime
