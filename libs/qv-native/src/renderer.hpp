// The native renderer's creation, portable part: the shader entry points and their profiles,
// the fixed DrawCb variants, the depth-stencil states, the switches read from the environment
// and the sizes of constant buffers. renderer_win32.cpp makes the Direct3D 11 objects from these.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "native_shader.hpp"

namespace qv::renderer {

// Ends the process with `what` on stderr when `ok` is false (a broken internal invariant).
void invariant(bool ok, const char* what);

// White space (ASCII) trimmed at both ends.
std::string_view trim(std::string_view text);

struct EntryPoint {
    std::string_view name;
    std::string_view profile;
};
// In compile order; the last four are the backing test's.
inline constexpr std::array<EntryPoint, 10> kEntryPoints{{
    {"vs_main", "vs_5_0"},
    {"ps_main", "ps_5_0"},
    {"vs_screen", "vs_5_0"},
    {"ps_screen", "ps_5_0"},
    {"ps_main_cov", "ps_5_0"},
    {"ps_screen_cov", "ps_5_0"},
    {"vs_base", "vs_5_0"},
    {"ps_base", "ps_5_0"},
    {"vs_dyn_base", "vs_5_0"},
    {"ps_dyn_base", "ps_5_0"},
}};

// The eight immutable DrawCb variants: x scales a material's pull, y adds to it, z an alpha
// threshold, w restricts statics to backing pass w - 1.
inline constexpr std::array<shader::DrawCb, 8> kDrawCb{{
    {{1, 0, 0, 0}},
    {{0, 0, 0, 0}},
    {{0, 128, 0, 0}},
    {{0, 1, 0, 0}},
    {{0, 0, 0.9f, 0}},
    {{1, 0, 0, 1}},
    {{1, 0, 0, 2}},
    {{1, 0, 0, 3}},
}};
inline constexpr uint32_t kDrawOverlayDepth = 4;

// Direct3D 11's comparison and stencil operation numbers.
enum class Compare : uint8_t { Never = 1, Less, Equal, LessEqual, Greater, NotEqual, GreaterEqual, Always };
enum class StencilOp : uint8_t { Keep = 1, Zero, Replace };

struct DepthStencil {
    std::string_view name;
    bool depth_test = false;  // GREATER_EQUAL on the reversed depth
    bool depth_write = false;
    bool stencil = false;
    uint8_t read_mask = 0;
    uint8_t write_mask = 0;
    Compare func = Compare::Always;
    StencilOp pass = StencilOp::Keep;
};
enum DepthState : uint8_t {
    kDepthTest,
    kNoDepth,
    kDepthWriteMark,
    kStencilEq80,
    kStencilEqC0,
    kStencilNeC0,
    kStencilLeBfNoDepth,
    kStencilEqC0NoDepth,
};
inline constexpr std::array<DepthStencil, 8> kDepthStates{{
    {"depth_test", true, false, false, 0, 0, Compare::Always, StencilOp::Keep},
    {"no_depth", false, false, false, 0, 0, Compare::Always, StencilOp::Keep},
    {"depth_write_mark", true, true, true, 0xFF, 0xFF, Compare::Always, StencilOp::Replace},
    {"stencil_eq_80", true, false, true, 0x80, 0xFF, Compare::Equal, StencilOp::Keep},
    {"stencil_eq_c0", true, false, true, 0xC0, 0xFF, Compare::Equal, StencilOp::Keep},
    {"stencil_ne_c0", true, false, true, 0xC0, 0xFF, Compare::NotEqual, StencilOp::Keep},
    {"stencil_le_bf_no_depth", false, false, true, 0xBF, 0x00, Compare::LessEqual, StencilOp::Keep},
    {"stencil_eq_c0_no_depth", false, false, true, 0xC0, 0x00, Compare::Equal, StencilOp::Keep},
}};

// The backing test's five immutable TestCb values (counter, backing bits).
inline constexpr std::array<shader::TestCb, 5> kTestCb{
    {{{0, 12, 0, 0}}, {{1, 4, 0, 0}}, {{2, 4, 0, 0}}, {{3, 8, 0, 0}}, {{4, 8, 0, 0}}}};

inline constexpr uint32_t kViewCbBytes = sizeof(shader::ViewCb);
inline constexpr uint32_t kScreenCbBytes = sizeof(shader::ScreenCb);

// A dynamic constant buffer's byte width: the size rounded up to a multiple of 16.
constexpr uint32_t constant_buffer_bytes(uint32_t size) { return (size + 15u) / 16u * 16u; }

// QV_NATIVE_FLUSH: true unless the trimmed value is exactly "0" (unset or not Unicode: true).
bool flush_switch(std::optional<std::string_view> value);


// "native shader compile failed: {platform text} {compiler messages}".
std::string compile_error(std::string_view platform, std::string_view compiler);

// The text of native.hlsl, kept in the program.
std::string_view native_hlsl();

}  // namespace qv::renderer
