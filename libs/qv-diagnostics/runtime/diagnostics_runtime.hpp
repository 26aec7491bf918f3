// The diagnostics on the running game: the world export of QV_DUMP_WORLD (its per-frame step and
// its verification hook at the engine's per-part transform), the load trace of QV_TRACE_LOADS
// and the sampling profiler of QV_SAMPLE. Each does nothing unless its switch is set.
#pragma once

#include <expected>
#include <string>

#include "guest/machine.hpp"
#include "sampler.hpp"
#include "verify.hpp"
#include "worldexport.hpp"

namespace qv::diagnostics_runtime {

// QV_DUMP_WORLD, read at installation: unset, nothing happens; set, the observer "world dump
// (verification)" is installed at link 0x78E58 (an error is returned and ends the installation)
// and the export's per-frame step joins the frame-start passes (where the texture dump's step
// comes before it).
std::expected<void, std::string> install_verify_hook(runtime::Machine& machine);
// The per-frame step: the verification's countdown and reports, then the export once the game
// frame has reached the trigger and the camera is set. An error inside (out of memory) is the
// WARN line "world dump: {}"; so is a verify.txt that cannot be written, with the writer's
// message (then no INFO line says it was written).
void dump_frame(runtime::Machine& machine);
void verify_hook(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs, uint32_t context) noexcept;

// The running verification and the world of the last export (nullptr when there is none).
const verify::VerifyState* verification();
const world::GameWorld* exported_world();

// With QV_TRACE_LOADS exactly "1": observers on the five loading routines; a routine that
// cannot be hooked is skipped.
void install_load_trace(runtime::Machine& machine);

// With QV_SAMPLE set (even empty): the sampler starts beside the "guest" thread and reports at
// the end of a game that exits through DOS.
void install_sampler(runtime::Machine& machine);
// The report's lines at INFO; nothing when the sampler never started.
void sampler_report(runtime::Machine& machine);
// The locator of the report for this Machine (its image, link map and arena).
sampler::Locator locator(const runtime::Machine& machine);

}  // namespace qv::diagnostics_runtime
