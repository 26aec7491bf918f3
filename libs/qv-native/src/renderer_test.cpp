/*
 * Checks the portable creation helpers: how the flush switch reads its value, the rounding of
 * constant-buffer sizes, the compile-error text, and that the shader text holds each entry point
 * and the overlay-depth DrawCb variant.
 */
#include "renderer.hpp"

#include <gtest/gtest.h>

namespace qv::renderer {
namespace {

TEST(Renderer, FlushSwitch) {
    EXPECT_TRUE(flush_switch(std::nullopt));
    // "off" and "yes" are not interpreted; only a value that trims to exactly "0" turns flushing
    // off.
    for (const char* on : {"", "1", "yes", "off"}) EXPECT_TRUE(flush_switch(on)) << on;
    for (const char* off : {"0", " 0 "}) EXPECT_FALSE(flush_switch(off)) << off;
}

TEST(Renderer, ConstantBufferBytes) {
    EXPECT_EQ(constant_buffer_bytes(384), 384u);
    EXPECT_EQ(constant_buffer_bytes(64), 64u);
    // 1 byte rounds up to a single 16-byte unit.
    EXPECT_EQ(constant_buffer_bytes(1), 16u);
}

// The format always puts a space between the two parts, so an empty compiler message leaves a
// trailing space.
TEST(Renderer, CompileErrorWithoutCompilerOutputEndsInOneSpace) {
    EXPECT_EQ(compile_error("The parameter is incorrect.", ""),
              "native shader compile failed: The parameter is incorrect. ");
}

TEST(Renderer, EveryEntryPointIsInTheProgram) {
    const auto text = native_hlsl();
    // An entry point counts as present when its name is followed directly by "(" somewhere in
    // native.hlsl.
    for (const auto& e : kEntryPoints) EXPECT_NE(text.find(std::string(e.name) + "("), std::string_view::npos) << e.name;
}

TEST(Renderer, OverlayDepthVariantIsTheNearestFloatOfPointNine) {
    EXPECT_EQ(kDrawCb[kDrawOverlayDepth].draw[2], 0.9f);
    EXPECT_EQ(kDepthStates[kStencilLeBfNoDepth].name, "stencil_le_bf_no_depth");
}

}  // namespace
}  // namespace qv::renderer
