/*
 * Maps the arguments of the Glide utility combine calls to fixed combine fields by table or
 * switch, and packs four float channels into one 0xAARRGGBB word.
 */
#include "backend/render_state.hpp"

#include <cmath>

namespace qv::glide {

CombineFields combine_fields(uint32_t code) {
    // function, factor, local, other by code 0..15; codes above 15 act as code 4.
    static constexpr std::array<std::array<uint32_t, 4>, 16> kRows{{
        {0, 0, 0, 0}, {1, 0, 1, 0}, {1, 0, 0, 0}, {3, 3, 0, 0},
        {3, 8, 0, 1}, {3, 1, 1, 1}, {3, 1, 0, 1}, {3, 1, 0, 1},
        {4, 1, 0, 1}, {3, 3, 0, 1}, {4, 3, 0, 1}, {4, 8, 0, 1},
        {6, 8, 0, 1}, {7, 3, 0, 2}, {7, 4, 0, 1}, {5, 1, 0, 1},
    }};
    // Out-of-range codes reuse row 4, so code 20 yields {3, 8, 0, 1}.
    const auto& r = kRows[code > 15 ? 4 : code];
    return {r[0], r[1], r[2], r[3], 0};
}

CombineFields alpha_source_fields(uint32_t source) {
    switch (source) {
        case 0: return {1, 0, 1, 2, 0};
        case 1: return {1, 0, 0, 2, 0};
        case 2: return {3, 8, 1, 1, 0};
        // Every source above 2 takes this row.
        default: return {3, 1, 0, 1, 0};
    }
}

TexCombineFields tex_combine_function_fields(uint32_t function) {
    switch (function) {
        case 0: return {0, 0, 0, 0, 0, 0};
        case 2: return {3, 8, 3, 8, 0, 0};
        case 10: return {0, 0, 0, 0, 1, 1};
        // Every function other than 0, 2 and 10 falls to this row.
        default: return {1, 0, 1, 0, 0, 0};
    }
}

uint32_t pack_color4(float a, float r, float g, float b) {
    auto byte = [](float v) -> uint32_t {
        if (!(v > 0.0f)) return 0;  // also NaN
        if (v >= 255.0f) return 255;
        // Truncates toward zero: 12.9 gives 12 and 300 gives 255, so a=255, r=1, g=b=0 packs to
        // 0xFF010000.
        return static_cast<uint32_t>(v);
    };
    return byte(a) << 24 | byte(r) << 16 | byte(g) << 8 | byte(b);
}

}  // namespace qv::glide
