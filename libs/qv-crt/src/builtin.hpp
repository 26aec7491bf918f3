// The chain's built-in passes (builtin.hlsl, compiled at run time): the records of the
// "preprocess" pass (also the turn-back pass of the vertical orientation) and of the one-pass
// pass-through preset, from their compiled code. Compiling is Direct3D's (builtin_win32).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pack.hpp"

namespace qv::chain {

std::string_view builtin_source();

// The record of a built-in pass: MVP (0, 64 bytes), SGVertical (64; 1 when vertical), Gamma
// (68; 1), all in the uniform block; Source at slot 2; no options.
pack::PresetPass builtin_pass_record(std::string name, bool vertical, std::vector<std::uint8_t> vertex_code,
                                     std::vector<std::uint8_t> pixel_code);
// "general/none": the pass "passthrough" (its pixel code is ps_copy), not vertical.
pack::CrtPreset passthrough_preset_record(std::vector<std::uint8_t> vertex_code, std::vector<std::uint8_t> pixel_code);

// Where the built-in passes' bytecode comes from: an entry point and its profile ("vs_5_0",
// "ps_5_0") to the bytecode, or why there is none. None: compile_builtin.
using ShaderCode = std::function<std::expected<std::vector<std::uint8_t>, std::string>(std::string_view entry,
                                                                                      std::string_view profile)>;

#ifdef _WIN32
// D3DCompile of one entry point of builtin.hlsl.
std::expected<std::vector<std::uint8_t>, std::string> compile_builtin(const char* entry, const char* target);
// The pass from `code`'s bytecode, or builtin.hlsl compiled (none).
std::expected<pack::PresetPass, std::string> builtin_pass(std::string name, const char* pixel_entry, bool vertical,
                                                          const ShaderCode& code = {});
std::expected<pack::CrtPreset, std::string> passthrough_preset(const ShaderCode& code = {});
#endif

}  // namespace qv::chain
