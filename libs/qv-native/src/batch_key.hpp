// The draw state one run of a material needs: the key that materials are batched by.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>

namespace qv::renderer {

enum LayerClass : uint8_t { kSky = 0, kWorld = 1, kDecal = 2, kLate = 3, kBlended = 4 };

// Compared field by field in this order; a missing blend sorts before any present one.
struct BatchKey {
    uint8_t layer_class = kWorld;
    bool flagged = false;
    std::optional<std::array<uint8_t, 2>> blend;  // source and destination blend codes
    uint8_t cull = 0;
    std::array<uint8_t, 2> clamp{};  // s, t: 1 clamp, else wrap
    bool bilinear = false;
    uint16_t array = 0xFFFF;  // texture array, 0xFFFF none
    auto operator<=>(const BatchKey&) const = default;
};

}  // namespace qv::renderer
