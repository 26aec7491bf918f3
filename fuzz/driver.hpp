// A small stand-in for libFuzzer's driver: a fuzz target defines LLVMFuzzerTestOneInput and
// may register seed inputs made in code. The driver runs every seed and corpus file, then a
// fixed number of inputs mutated from them with a fixed random seed, so a run is repeatable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qv::fuzz {

using SeedMaker = void (*)(std::vector<std::vector<uint8_t>>& out);

// A static object of this type in a fuzz target adds the seeds its function makes.
struct Seeds {
    explicit Seeds(SeedMaker maker);
};

}  // namespace qv::fuzz
