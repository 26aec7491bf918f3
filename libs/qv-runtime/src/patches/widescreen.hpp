// The game's view set-up routine (link 0x53300) as the in-between frames need it: the hook
// "widescreen set_view" marks where a second view (the mirror) begins in the captured frame and
// records the registers of the game's set-up calls. Widening the view itself belongs to the
// game-patches subsystem; until it exists the widescreen view is off, and applying an offset
// changes nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "guest/hooks.hpp"

namespace qv::runtime {
struct Machine;
}

namespace qv::widescreen {

inline constexpr uint32_t kSetViewLink = 0x53300;
// The call site of the main view's set-up (its EBX is the main view's set-up argument).
inline constexpr uint32_t kMainSetupReturnLink = 0x238DF;

// Hooks "widescreen set_view".
std::expected<void, std::string> install(runtime::Machine& machine);
// Whether the widescreen view is on (never, until the view can be widened).
bool enabled();
// Writes the widescreen patch points for the extension x (nothing to write yet).
void apply_offset(runtime::Machine& machine, int32_t x);
// The host ranges segment translation must leave alone (none yet).
std::vector<std::pair<uint32_t, uint32_t>> patch_ranges(const runtime::Machine& machine);

}  // namespace qv::widescreen

namespace qv::view {

// The handler of "widescreen set_view": marks the view start in a captured frame (a second
// view begins: the batch and the written frame buffer are flushed first), records the set-up
// registers (EAX, EDX, EBX, ECX) unless the second view's set-up is being re-run, and the main
// set-up argument for calls from the main view's call site outside in-between drawing.
void set_view_hook(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs,
                   uint32_t context) noexcept;

}  // namespace qv::view
