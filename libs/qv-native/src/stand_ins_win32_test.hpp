// For tests on a machine whose HLSL compiler refuses native.hlsl (Wine's refuses its structured
// and typed buffers, UAVs, clip distances, discard, constant arrays and dynamic constant-buffer
// indexing, so it parses none of it): each entry point the compiler refuses is replaced by a
// stand-in with its input signature, so that the renderer can be made and driven; the stand-ins'
// pixels are white and count nothing. The program itself is checked by glslang's HLSL front end
// in the Linux builds.
#pragma once

#include <d3dcompiler.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "renderer_win32.hpp"

namespace qv::renderer::stand_in {

inline constexpr std::string_view kProgram = R"(
float4 vs_world(float3 p : POSITION, float2 uv : TEXCOORD, float4 c : COLOR, uint s : SLOT, uint m : MATERIAL,
                uint i : INSTSLOT) : SV_Position { return float4(p, 1.0); }
cbuffer ScreenCb : register(b1) { float4 rect; float4 st; float4 color; uint4 smode; };
float4 vs_quad(uint id : SV_VertexID) : SV_Position {
    float f = id;
    float ky = floor(f / 2.0);
    float kx = f - 2.0 * ky;
    return float4(lerp(rect.x, rect.z, kx), lerp(rect.y, rect.w, ky), 0.0, 1.0);
}
float4 vs_bases(float3 p : POSITION, uint s : SLOT) : SV_Position { return float4(p, 1.0); }
float4 ps_any() : SV_Target { return float4(1.0, 1.0, 1.0, 1.0); }
)";

// The platform compiler's bytecode for the entry point, or the stand-in's when it refuses it.
inline std::expected<std::vector<uint8_t>, std::string> compile_or_stand_in(std::string_view entry,
                                                                            std::string_view profile) {
    if (auto code = compile_shader(entry, profile)) return code;
    const char* name = profile == "ps_5_0"     ? "ps_any"
                       : entry == "vs_screen" ? "vs_quad"
                       : entry == "vs_base"   ? "vs_bases"
                                              : "vs_world";
    ComPtr<ID3DBlob> code, errors;
    const std::string p(profile);
    const HRESULT hr =
        D3DCompile(kProgram.data(), kProgram.size(), "stand_in.hlsl", nullptr, nullptr, name, p.c_str(), 0, 0, &code, &errors);
    if (FAILED(hr)) {
        std::string text = std::string("stand-in refused: ") + name;
        if (errors) text.append(" ").append(static_cast<const char*>(errors->GetBufferPointer()), errors->GetBufferSize());
        return std::unexpected(text);
    }
    const auto* b = static_cast<const uint8_t*>(code->GetBufferPointer());
    return std::vector<uint8_t>(b, b + code->GetBufferSize());
}

}  // namespace qv::renderer::stand_in
