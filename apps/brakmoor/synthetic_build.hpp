// The synthetic game's build row (tests/game), known to the Linux build of the program only, so
// that the program runs the synthetic game (scripts/demo). The executable's SHA-256 is taken
// when the program is built.
#pragma once

#include <expected>
#include <string>

namespace qv::synthetic {

// Adds the synthetic game's row to the build table (nothing when it is there already).
std::expected<void, std::string> register_row();

}  // namespace qv::synthetic
