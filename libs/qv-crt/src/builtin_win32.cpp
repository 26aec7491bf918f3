/*
 * Produces built-in pass bytecode on Windows. compile_builtin runs D3DCompile on the embedded
 * source for one entry point. builtin_pass gets the shared vertex entry and the requested pixel
 * entry, through a given ShaderCode when there is one. passthrough_preset builds general/none from
 * the ps_copy pass, and each step stops at the first error and passes its text up.
 */
#include <windows.h>
#include <d3dcompiler.h>
#include <wrl/client.h>

#include <fmt/format.h>

#include "builtin.hpp"
#include "disc.hpp"
#include "image.hpp"

namespace qv::chain {

std::expected<std::vector<std::uint8_t>, std::string> compile_builtin(const char* entry, const char* target) {
    Microsoft::WRL::ComPtr<ID3DBlob> code, errors;
    const std::string_view src = builtin_source();
    HRESULT hr = D3DCompile(src.data(), src.size(), "builtin.hlsl", nullptr, nullptr, entry, target,
                            D3DCOMPILE_OPTIMIZATION_LEVEL3, 0, &code, &errors);
    // A success code without a blob also counts as failure; the compiler's error text, when
    // present, is converted lossily to UTF-8 and appended after the system text of hr.
    if (FAILED(hr) || !code) {
        std::string message;
        if (errors)
            message = disc::utf8_lossy(
                std::string_view(static_cast<const char*>(errors->GetBufferPointer()), errors->GetBufferSize()));
        return std::unexpected(fmt::format("built-in shader: {} {}", system_text(hr), message));
    }
    const auto* p = static_cast<const std::uint8_t*>(code->GetBufferPointer());
    return std::vector<std::uint8_t>(p, p + code->GetBufferSize());
}

std::expected<pack::PresetPass, std::string> builtin_pass(std::string name, const char* pixel_entry, bool vertical,
                                                          const ShaderCode& code) {
    // An empty ShaderCode falls back to compiling the embedded source here.
    const auto compile = [&](const char* entry, const char* target) {
        return code ? code(entry, target) : compile_builtin(entry, target);
    };
    auto vs = compile("vs_main", "vs_5_0");
    if (!vs) return std::unexpected(vs.error());
    auto ps = compile(pixel_entry, "ps_5_0");
    if (!ps) return std::unexpected(ps.error());
    return builtin_pass_record(std::move(name), vertical, std::move(*vs), std::move(*ps));
}

std::expected<pack::CrtPreset, std::string> passthrough_preset(const ShaderCode& code) {
    auto pass = builtin_pass("passthrough", "ps_copy", false, code);
    if (!pass) return std::unexpected(pass.error());
    // Only the two code vectors of the built pass are reused; the record function rebuilds its
    // name and parameters.
    return passthrough_preset_record(std::move(pass->vertex_code), std::move(pass->pixel_code));
}

}  // namespace qv::chain
