// A small synthetic world for the diagnostics' tests: two ground tiles (one a track cell), a box
// on the ground, a box floating high above it, a car in the scene table and an object of an
// unknown model, with a sine table of true sines and a camera structure with a matrix.
#pragma once

#include <array>
#include <cstdint>

#include "testworld.hpp"

namespace qv::smallworld {

struct SmallWorld {
    testworld::WorldBuilder builder;
    uint32_t ground = 0, box = 0;  // model indices
    uint32_t camera = 0;           // the camera structure's address
};

// Writes a sine table of rounded true sines (scaled by 32767) at its link address.
void write_sine_table(testworld::WorldBuilder& b);
// Builds the world (finish() included); without true sines every angle turns nothing (the
// builder's table of cosine -1 and sine 0), so that placements are exact.
void build(SmallWorld& w, bool true_sines = true);

}  // namespace qv::smallworld
