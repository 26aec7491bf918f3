// A small stand-in for libFuzzer's driver: a fuzz target defines LLVMFuzzerTestOneInput and
// may register seed inputs made in code. The driver runs every seed and corpus file, then a
// number of inputs mutated from a pool that grows with them, from a random seed (--seed, fixed
// by default, so a run is repeatable). An input on which the target crashes or aborts is saved
// as crash-<hash>, one slower than --slow-ms as slow-<hash>, in the working folder or the
// folder of --artifacts.
//
// Built with QV_LIBFUZZER the same targets link with clang's libFuzzer instead; the driver then
// only adds the seeds made in code to the first corpus folder given.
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

// The seeds every registered maker makes.
std::vector<std::vector<uint8_t>> made_seeds();

// FNV-1a, 64 bits: the <hash> of an artifact's name.
uint64_t input_hash(const uint8_t* data, size_t size);

}  // namespace qv::fuzz
