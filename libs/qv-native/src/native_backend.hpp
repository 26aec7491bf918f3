// The native renderer behind the display backend's interface (d3d::NativeRenderer): the scene
// upload, the frame with its extra slots' geometry, drawing a view into the backend's targets,
// unbinding, and the GPU timer ring. The application passes native_renderer_factory() as the
// backend's native_renderer option; the factory exists in the Windows builds only.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "native_slots.hpp"

namespace qv::renderer {

// Where native.hlsl's bytecode comes from: entry point and profile to bytecode or the failure
// text.
using ShaderCompiler = std::expected<std::vector<uint8_t>, std::string> (*)(std::string_view entry,
                                                                          std::string_view profile);

// Makes the renderer from the backend's device and immediate context (ID3D11Device* and
// ID3D11DeviceContext*), its shaders from `compiler` (none: native.hlsl compiled with D3DCompile,
// as the program does; the tests pass bytecode made offline). The renderer's own lines (the
// backing test's GPU time with QV_NATIVE_VIS_GPU) go to `log`.
d3d::NativeRendererFactory native_renderer_factory(ShaderCompiler compiler = nullptr, d3d::LogSink log = {});

}  // namespace qv::renderer
