// The game installer: prepares the loaded game before its first instruction by running every
// subsystem's installation step in one fixed order, and the build rows of the game's releases,
// which name it.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "guest/builds.hpp"

namespace qv::runtime {

struct Machine;

// Every installation step this build carries out, in order; the first error ends it.
std::expected<void, std::string> install_game_patches(Machine& machine);

}  // namespace qv::runtime

namespace qv::installer {

// The game's releases. Their digests (and the expected bytes at every hook site) are left empty
// until someone with the game supplies them: until then they match nothing.
std::vector<runtime::SupportedBuild> release_builds();

// Adds the release rows whose digest is filled in to the runtime's build table; returns how many.
size_t register_release_builds();

}  // namespace qv::installer
