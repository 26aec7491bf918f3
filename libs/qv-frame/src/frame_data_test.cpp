/*
 * Checks the debug text of cameras and projections and the defaults of an empty frame and view.
 */
#include "frame_data.hpp"

#include <gtest/gtest.h>

namespace qv::native {
namespace {

TEST(FrameData, DebugForms) {
    EXPECT_EQ(describe(GameCamera{{0, 512, -1}, {100.5, -2, 3}}),
              "GameCamera { angles: [0.0, 512.0, -1.0], pos: [100.5, -2.0, 3.0] }");
    EXPECT_EQ(describe(Projection{{319, 240}, {256, 256}, 128, 28320}),
              "Projection { center: [319.0, 240.0], scale: [256.0, 256.0], near: 128.0, far: 28320.0 }");
    // Floats print in short form, 0.1 and 1e20 as written, and whole values with ".0".
    EXPECT_EQ(describe(Projection{{0.1f, 639.8f}, {1e20f, 0}, 128, 1}),
              "Projection { center: [0.1, 639.8], scale: [1e20, 0.0], near: 128.0, far: 1.0 }");
}

TEST(FrameData, EmptyFrameDrawsEveryStatic) {
    // A default frame has stamp 0 and no fades or backing, so every static is drawn.
    const FrameData f;
    EXPECT_EQ(f.stamp, 0u);
    EXPECT_TRUE(f.static_fades.empty());
    EXPECT_TRUE(f.static_backing.empty());
    const View v;
    EXPECT_FALSE(v.sky);
    EXPECT_FALSE(v.fog);
    EXPECT_FALSE(v.clear);
    EXPECT_EQ(v.projection.near, 128.0f);
}

}  // namespace
}  // namespace qv::native
