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

// In deterministic mode, where the game waits for its timer: advances the game's time until its
// tick variable reaches the ticks per frame (at most 1000 ticks), then lets the wait go on.
void tick_wait_hook(hooks::HookAction& action, Machine& machine, hooks::HookRegs& regs, uint32_t context) noexcept;

}  // namespace qv::runtime
