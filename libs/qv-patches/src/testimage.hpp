// A synthetic image of the game for tests: one buffer over the game's link addresses holding
// the game's expected code and values at every site the patches check.
#pragma once

#include <cstdint>

#include "linkmem.hpp"

namespace qv::testimage {

inline constexpr uint32_t kLinkBase = 0x10000;
inline constexpr uint32_t kSize = 0x170000;  // up to link 0x180000
inline constexpr uint32_t kHostBase = 0x30000000;

// The image with every patch site as the game has it (the frustum constants with a far value
// of -40000, the column table as at extension 0).
linkmem::BufferImage game_image();
// The game's expected bytes written into any image at the game's link addresses.
void write_game_sites(linkmem::LinkMemory& image);

}  // namespace qv::testimage
