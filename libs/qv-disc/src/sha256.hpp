// SHA-256 (FIPS 180-4), used to tell the supported builds of the game's executable apart.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace qv::sha256 {

using Digest = std::array<uint8_t, 32>;

// The block function's implementations: the portable one (the reference), and one on the x86
// SHA extensions, used where the processor has them.
enum class Kernel : uint8_t { Portable, ShaExtensions };
// Whether this processor runs the kernel (the portable one everywhere).
bool has_kernel(Kernel kernel);
// The fastest kernel this processor runs.
Kernel best_kernel();

struct State {
    std::array<uint32_t, 8> h{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::array<uint8_t, 64> block{};
    uint32_t used = 0;   // bytes held in block, 0..63
    uint64_t total = 0;  // bytes absorbed
    Kernel kernel = best_kernel();  // a kernel this processor does not run falls back to the portable one
};

// The block function on one 64-byte block, with the best kernel.
void compress(std::array<uint32_t, 8>& h, const uint8_t* block);
// The block function on count consecutive 64-byte blocks, with one kernel.
void compress_blocks(std::array<uint32_t, 8>& h, const uint8_t* blocks, size_t count, Kernel kernel);
// Absorbs bytes of any length.
void update(State& s, std::span<const uint8_t> data);
// Pads, compresses the last block(s) and returns the digest; the state is spent.
Digest finish(State& s);
// One-shot digest of a byte slice.
Digest digest(std::span<const uint8_t> data, Kernel kernel = best_kernel());
// Two lowercase hexadecimal digits per byte.
std::string to_hex(std::span<const uint8_t> bytes);

}  // namespace qv::sha256
