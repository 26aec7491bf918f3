// The engine-comparison checks on the running game: the transforms check of
// QV_TRANSFORMS_CHECK (an observer at the game's per-part model drawing) and the near-geometry
// check of QV_NEAR_CHECK (observers of the game's draw list and its clippers). Each does nothing
// unless its switch is set; neither changes what the game does.
#pragma once

#include <expected>
#include <string>

#include "guest/hooks.hpp"
#include "guest/machine.hpp"

namespace qv::transforms {

// Reads QV_TRANSFORMS_CHECK: unset, nothing; a bad FIRST, a report file that cannot be created
// or a hook that cannot be installed gives the error that stops the game's start.
std::expected<void, std::string> install_check(runtime::Machine& machine);
void check_frame(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs, uint32_t context) noexcept;

}  // namespace qv::transforms

namespace qv::nearcheck {

// Reads QV_NEAR_CHECK: unset, nothing; otherwise the seven observers (a hook that cannot be
// installed is logged and the others stay). Never fails.
void install_check(runtime::Machine& machine);
void check_list_hook(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs, uint32_t context) noexcept;
void observe_near_clipper(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs, uint32_t context) noexcept;
void observe_far_clipper(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs, uint32_t context) noexcept;

}  // namespace qv::nearcheck
