// Glide table fog: the w of each of the 64 table entries, and the tables of the Glide utility
// functions guFogGenerateExp, guFogGenerateExp2 and guFogGenerateLinear.
#pragma once

#include <cstdint>
#include <span>

namespace qv::glide {

inline constexpr uint32_t kFogTableSize = 64;

// w(i) = 2^(3 + floor(i / 4)) / (8 - (i mod 4)) in single precision, floor(i / 4) an
// arithmetic shift of the signed index; w(0) = 1, w(4) = 2, w(63) = 52428.8.
float fog_table_index_to_w(int32_t index);

enum class FogKind : uint8_t { Exp, Exp2, Linear };

// Fills the 64 densities: Exp and Exp2 with a = density, normalised so that the last entry is
// 255 for any positive density (0 everywhere for density 0); Linear with a = near, b = far.
void fog_table(FogKind kind, std::span<uint8_t, kFogTableSize> table, float a, float b);

}  // namespace qv::glide
