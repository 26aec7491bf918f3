/*
 * Checks that index-to-w gives exact single-precision values, including negative indices. Checks
 * the table shapes: linear endpoints and the step case, and that zero density clears a table.
 * Checks that positive Exp/Exp2 densities give tables that never decrease and end at 255. It also
 * pins one known value and checks a vanishingly small density.
 */
#include "glide/fog.hpp"

#include <gtest/gtest.h>

#include <array>

namespace qv::glide {
namespace {

TEST(GlideFog, TableIndexToW) {
    // Exact equality is expected because each w is a power of two divided by 5 to 8. For example,
    // -4 >> 2 = -1 gives exponent 2, and -4 & 3 = 0 gives denominator 8, so w = 4 / 8 = 0.5.
    const std::pair<int32_t, float> cases[] = {{0, 1.0f}, {1, 8.0f / 7.0f}, {3, 1.6f}, {4, 2.0f}, {63, 52428.8f},
                                              {-1, 0.8f}, {-4, 0.5f}};
    for (const auto& [i, w] : cases) EXPECT_EQ(fog_table_index_to_w(i), w) << i;
}

TEST(GlideFog, Tables) {
    std::array<uint8_t, kFogTableSize> t{};
    // With near 0 and far equal to the last w, entry 0 (w = 1) gives 1/52428.8 of 255, which
    // truncates to 0. Entry 63 hits far <= w, which gives 255.
    fog_table(FogKind::Linear, t, 0.0f, 52428.8f);
    EXPECT_EQ(t[0], 0);
    EXPECT_EQ(t[63], 255);
    fog_table(FogKind::Linear, t, 100.0f, 100.0f);
    for (uint32_t i = 0; i < kFogTableSize; ++i) {
        EXPECT_EQ(t[i], fog_table_index_to_w(static_cast<int32_t>(i)) <= 100.0f ? 0 : 255) << i;
    }
    for (auto kind : {FogKind::Exp, FogKind::Exp2}) {
        // The table is pre-filled with 7 so the zero-density check proves every entry is written,
        // not just left untouched.
        t.fill(7);
        fog_table(kind, t, 0.0f, 0.0f);
        for (auto v : t) EXPECT_EQ(v, 0);
        for (float d : {1e-5f, 0.002f, 3.0f}) {
            fog_table(kind, t, d, 0.0f);
            EXPECT_EQ(t[63], 255) << d;
            // Each entry must be at least the one before it, so the table never decreases for any
            // tested density.
            for (uint32_t i = 1; i < kFogTableSize; ++i) EXPECT_GE(t[i], t[i - 1]) << d;
        }
    }
    // Exp with density 1/1000 at w = 1000 (entry 40 is 2^13 / 8 = 1024): about 1 - 1/e.
    fog_table(FogKind::Exp, t, 0.001f, 0.0f);
    EXPECT_EQ(t[40], 163);
    // Any positive density reaches 255 at the last entry, however small (1 - e^-x would
    // round to 0 there).
    for (const FogKind kind : {FogKind::Exp, FogKind::Exp2}) {
        fog_table(kind, t, 1e-30f, 0.0f);
        EXPECT_EQ(t[kFogTableSize - 1], 255);
        // The second-to-last entry must be above zero, so a tiny density still yields a real curve
        // rather than a single jump at the end.
        EXPECT_GT(t[kFogTableSize - 2], 0);
    }
}

}  // namespace
}  // namespace qv::glide
