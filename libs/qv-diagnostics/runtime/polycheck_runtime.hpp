// The polygon check (QV_POLY_CHECK) and the extraction check (QV_EXTRACT_CHECK) on the running
// game: their observer hooks at the game's polygon set-up, triangle, sky and per-part sites, the
// extraction check's per-frame step, and the one global state of each behind its own mutex
// (taken only on the "guest" thread, by the hooks, the frame step and the installer; never
// together with another lock).
#pragma once

#include <expected>
#include <string>

#include "guest/machine.hpp"

namespace qv::polycheck_runtime {

// QV_POLY_CHECK unset or not a number: nothing. Otherwise the state is reset and the twenty
// observers installed (one that fails is logged at WARN and not counted). A game location
// outside the image is an error that ends the installation.
std::expected<void, std::string> install_poly_check(runtime::Machine& machine);

// QV_EXTRACT_CHECK unset: nothing. Otherwise the state is reset, the observers installed (each
// failure a WARN line, counted) and the per-frame step added to the frame-start passes.
void install_extract_check(runtime::Machine& machine);
// The per-frame step of the extraction check.
void extract_check_frame(runtime::Machine& machine);

}  // namespace qv::polycheck_runtime
