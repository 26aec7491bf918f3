/*
 * Builds Glide's 64-entry fog tables. fog_table_index_to_w gives the w value that each table entry
 * stands for. fog_table turns each of those w values into a fog fraction between 0 and 1 for
 * exponential, squared-exponential or linear fog, then scales it to a byte. The exponential kinds
 * are divided by their value at the last entry, so that entry always reaches 255.
 */
#include "glide/fog.hpp"

#include <cmath>

namespace qv::glide {

float fog_table_index_to_w(int32_t index) {
    // The shift is arithmetic on the signed index, so negative indices still give a finite w. For
    // example, index 5 gives exponent 3 + 1 = 4 and denominator 8 - 1 = 7, so w = 16 / 7 ≈ 2.2857.
    const int32_t exponent = 3 + (index >> 2);
    const float denominator = static_cast<float>(8 - (index & 3));
    return std::ldexp(1.0f, exponent) / denominator;
}

void fog_table(FogKind kind, std::span<uint8_t, kFogTableSize> table, float a, float b) {
    // The largest w (entry 63) is used to normalise Exp and Exp2.
    const double w_max = fog_table_index_to_w(kFogTableSize - 1);
    for (uint32_t i = 0; i < kFogTableSize; ++i) {
        const double w = fog_table_index_to_w(static_cast<int32_t>(i));
        double f = 0.0;
        switch (kind) {
            case FogKind::Exp: {
                const double d = a;
                // The ratio (e^-dw - 1) / (e^-dw_max - 1) equals (1 - e^-dw) / (1 - e^-dw_max).
                // expm1 keeps tiny densities from rounding to 0 / 0. Example: d = 0.001 at w =
                // 1024 gives 0.6408 / ~1, which becomes byte 163.
                f = std::expm1(-d * w) / std::expm1(-d * w_max);
                break;
            }
            case FogKind::Exp2: {
                const double d = a;
                f = std::expm1(-(d * w) * (d * w)) / std::expm1(-(d * w_max) * (d * w_max));
                break;
            }
            case FogKind::Linear: {
                const double near = a, far = b;
                // Because near is tested first, near == far gives a step: 0 up to and including
                // near, and 255 beyond it.
                if (near >= w) {
                    f = 0.0;
                } else if (far <= w) {
                    f = 1.0;
                } else {
                    f = (w - near) / (far - near);
                }
                break;
            }
        }
        // A density of 0 gives 0 / 0: no fog.
        if (!(f > 0.0)) f = 0.0;
        // Clamping keeps rounding in the ratio from ever exceeding 1.
        if (f > 1.0) f = 1.0;
        double v = f * 255.0;
        if (v > 255.0) v = 255.0;
        // The conversion truncates rather than rounds, so 163.4 is stored as 163.
        table[i] = static_cast<uint8_t>(v);
    }
}

}  // namespace qv::glide
