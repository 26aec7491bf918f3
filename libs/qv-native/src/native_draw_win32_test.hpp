// Small Direct3D 11 pieces of the tests that draw with native.hlsl's entry points directly:
// immutable buffers and structured buffers made from a list, a texture array of RGBA8 layers,
// and targets read back to the CPU (colour as four floats, depth as one float, counters as words).
#pragma once

#include "native_bytecode.hpp"
#include "renderer_win32.hpp"

#include <d3d11.h>
#include <wrl/client.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <expected>
#include <string>
#include <type_traits>
#include <vector>

namespace qv::renderer::test_draw {

using Microsoft::WRL::ComPtr;

// Builds the error text as the name of the failing step plus the HRESULT in hex: "%#010lx" prints
// a 0x prefix and pads to ten characters in all, so E_INVALIDARG reads "the sampler failed
// (HRESULT 0x80070057)". A longer message than the 128-byte buffer is cut short by snprintf.
inline std::string failed(const char* what, HRESULT hr) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%s failed (HRESULT %#010lx)", what, static_cast<unsigned long>(hr));
    return buf;
}

// A structured buffer of the items (one zero item when there are none) and its view.
template <class T>
std::expected<ComPtr<ID3D11ShaderResourceView>, std::string> structured(ID3D11Device* dev, const std::vector<T>& items) {
    // The list is copied so an empty one can be padded to one value-initialised item, because
    // Direct3D 11 rejects a buffer of zero bytes; the view then also reports one element instead
    // of none.
    std::vector<T> data = items;
    if (data.empty()) data.resize(1);
    D3D11_BUFFER_DESC bd{};
    // The byte width is the count times the item size, with the item size as the stride. For
    // example, three 16-byte items give 48 bytes, a stride of 16 and three elements in the view.
    bd.ByteWidth = UINT(data.size() * sizeof(T));
    bd.Usage = D3D11_USAGE_IMMUTABLE;
    bd.BindFlags = D3D11_BIND_SHADER_RESOURCE;
    bd.MiscFlags = D3D11_RESOURCE_MISC_BUFFER_STRUCTURED;
    bd.StructureByteStride = sizeof(T);
    // Only the first member matters for a buffer; the pitches apply to textures.
    D3D11_SUBRESOURCE_DATA sd{data.data(), 0, 0};
    ComPtr<ID3D11Buffer> buf;
    if (HRESULT hr = dev->CreateBuffer(&bd, &sd, &buf); FAILED(hr)) return std::unexpected(failed("a structured buffer", hr));
    D3D11_SHADER_RESOURCE_VIEW_DESC vd{};
    // A structured buffer's view must use the unknown format, since its element size comes from
    // the buffer's stride rather than from a format.
    vd.Format = DXGI_FORMAT_UNKNOWN;
    vd.ViewDimension = D3D11_SRV_DIMENSION_BUFFER;
    vd.Buffer.NumElements = UINT(data.size());
    ComPtr<ID3D11ShaderResourceView> view;
    if (HRESULT hr = dev->CreateShaderResourceView(buf.Get(), &vd, &view); FAILED(hr))
        return std::unexpected(failed("a structured buffer's view", hr));
    return view;
}

// An immutable buffer of the bytes (null when it could not be made).
inline ComPtr<ID3D11Buffer> immutable(ID3D11Device* dev, const void* data, UINT bytes, UINT bind) {
    // Immutable usage needs the initial data at creation and never accepts writes afterwards.
    D3D11_BUFFER_DESC bd{};
    bd.ByteWidth = bytes;
    bd.Usage = D3D11_USAGE_IMMUTABLE;
    bd.BindFlags = bind;
    D3D11_SUBRESOURCE_DATA sd{data, 0, 0};
    ComPtr<ID3D11Buffer> buf;
    // The HRESULT is dropped, so a failure shows only as the returned pointer staying null, and
    // callers must test it.
    dev->CreateBuffer(&bd, &sd, &buf);
    return buf;
}

// A texture array of `layers` RGBA8 layers of w x h texels (red in bits 0-7), one level.
inline std::expected<ComPtr<ID3D11ShaderResourceView>, std::string> texture_array(ID3D11Device* dev, uint32_t w, uint32_t h,
                                                                                  uint32_t layers,
                                                                                  const std::vector<uint32_t>& texels) {
    // The texels are taken layer after layer, w*h words per layer with rows of w*4 bytes, so the
    // vector must hold at least layers*w*h words. For example, with w=4 and h=2, layer 1 begins at
    // texel 8.
    D3D11_TEXTURE2D_DESC td{};
    td.Width = w;
    td.Height = h;
    td.MipLevels = 1;
    td.ArraySize = layers;
    td.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    td.SampleDesc = {1, 0};
    td.Usage = D3D11_USAGE_IMMUTABLE;
    td.BindFlags = D3D11_BIND_SHADER_RESOURCE;
    std::vector<D3D11_SUBRESOURCE_DATA> sd;
    for (uint32_t l = 0; l < layers; ++l) sd.push_back({&texels[size_t(l) * w * h], w * 4, 0});
    ComPtr<ID3D11Texture2D> tex;
    if (HRESULT hr = dev->CreateTexture2D(&td, sd.data(), &tex); FAILED(hr)) return std::unexpected(failed("the texture array", hr));
    ComPtr<ID3D11ShaderResourceView> view;
    // With no description, the view covers the whole array, every layer and its single level.
    if (HRESULT hr = dev->CreateShaderResourceView(tex.Get(), nullptr, &view); FAILED(hr))
        return std::unexpected(failed("the texture array's view", hr));
    return view;
}

// A point sampler with the address mode given for u and v (w clamps).
inline std::expected<ComPtr<ID3D11SamplerState>, std::string> point_sampler(ID3D11Device* dev, D3D11_TEXTURE_ADDRESS_MODE uv) {
    D3D11_SAMPLER_DESC sd{};
    // The filter is a plain point filter, so the comparison function is not used. A MaxLOD of
    // FLOAT32_MAX leaves the level range unclamped.
    sd.Filter = D3D11_FILTER_MIN_MAG_MIP_POINT;
    sd.AddressU = sd.AddressV = uv;
    sd.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
    sd.ComparisonFunc = D3D11_COMPARISON_NEVER;
    sd.MaxLOD = D3D11_FLOAT32_MAX;
    ComPtr<ID3D11SamplerState> s;
    if (HRESULT hr = dev->CreateSamplerState(&sd, &s); FAILED(hr)) return std::unexpected(failed("the sampler", hr));
    return s;
}

// A rasterizer state that culls nothing (depth clipping on).
inline std::expected<ComPtr<ID3D11RasterizerState>, std::string> no_cull(ID3D11Device* dev) {
    D3D11_RASTERIZER_DESC rd{};
    rd.FillMode = D3D11_FILL_SOLID;
    rd.CullMode = D3D11_CULL_NONE;
    // A zero-filled description would leave depth clipping off, so it is switched on explicitly,
    // along with solid fill.
    rd.DepthClipEnable = TRUE;
    ComPtr<ID3D11RasterizerState> r;
    if (HRESULT hr = dev->CreateRasterizerState(&rd, &r); FAILED(hr)) return std::unexpected(failed("the rasterizer state", hr));
    return r;
}

// Picks vs_5_0 when Shader is ID3D11VertexShader and ps_5_0 for any other type, then fetches that
// entry point's bytecode. A bytecode error is passed up unchanged. The optional `code` is filled
// only after the shader was created, so on any failure it is left as it was.
template <class Shader>
std::expected<ComPtr<Shader>, std::string> shader(ID3D11Device* dev, const char* entry, std::vector<uint8_t>* code = nullptr) {
    constexpr bool vertex = std::is_same_v<Shader, ID3D11VertexShader>;
    auto bytes = bytecode::native(entry, vertex ? "vs_5_0" : "ps_5_0");
    if (!bytes) return std::unexpected(bytes.error());
    ComPtr<Shader> s;
    HRESULT hr;
    if constexpr (vertex)
        hr = dev->CreateVertexShader(bytes->data(), bytes->size(), nullptr, &s);
    else
        hr = dev->CreatePixelShader(bytes->data(), bytes->size(), nullptr, &s);
    if (FAILED(hr)) return std::unexpected(failed(entry, hr));
    if (code) *code = *bytes;
    return s;
}

// A w x h target of four 32-bit floats per pixel, with its read-back.
struct ColourTarget {
    // The width and height are kept for read(), which needs them to size and lay out its result.
    uint32_t width = 0, height = 0;
    ComPtr<ID3D11Texture2D> texture, staging;
    ComPtr<ID3D11RenderTargetView> view;
    // The render target is made first. The same description is then reused for the staging texture
    // with only usage, binding and CPU access changed, so both share size and format as
    // CopyResource requires. The first failure stops creation and is returned.
    static std::expected<ColourTarget, std::string> make(ID3D11Device* dev, uint32_t w, uint32_t h) {
        ColourTarget t;
        t.width = w;
        t.height = h;
        D3D11_TEXTURE2D_DESC td{};
        td.Width = w;
        td.Height = h;
        td.MipLevels = td.ArraySize = 1;
        td.Format = DXGI_FORMAT_R32G32B32A32_FLOAT;
        td.SampleDesc = {1, 0};
        td.Usage = D3D11_USAGE_DEFAULT;
        td.BindFlags = D3D11_BIND_RENDER_TARGET;
        if (HRESULT hr = dev->CreateTexture2D(&td, nullptr, &t.texture); FAILED(hr)) return std::unexpected(failed("the target", hr));
        if (HRESULT hr = dev->CreateRenderTargetView(t.texture.Get(), nullptr, &t.view); FAILED(hr))
            return std::unexpected(failed("the target's view", hr));
        td.Usage = D3D11_USAGE_STAGING;
        td.BindFlags = 0;
        td.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
        if (HRESULT hr = dev->CreateTexture2D(&td, nullptr, &t.staging); FAILED(hr))
            return std::unexpected(failed("the target's read-back", hr));
        return t;
    }
    // CopyResource queues a GPU copy into the staging texture; mapping it for reading then waits
    // for that copy. The result is row-major, indexed y*width+x.
    std::expected<std::vector<std::array<float, 4>>, std::string> read(ID3D11DeviceContext* ctx) const {
        ctx->CopyResource(staging.Get(), texture.Get());
        D3D11_MAPPED_SUBRESOURCE m{};
        if (HRESULT hr = ctx->Map(staging.Get(), 0, D3D11_MAP_READ, 0, &m); FAILED(hr))
            return std::unexpected(failed("the target's map", hr));
        std::vector<std::array<float, 4>> out(size_t(width) * height);
        // Rows are copied one at a time because the mapped RowPitch can be wider than width*16
        // bytes. For example, a 3-pixel row holds 48 bytes of data, but the driver may pad it
        // further.
        for (uint32_t y = 0; y < height; ++y)
            std::memcpy(out.data() + size_t(y) * width, static_cast<const uint8_t*>(m.pData) + size_t(y) * m.RowPitch, width * 16);
        ctx->Unmap(staging.Get(), 0);
        return out;
    }
};

// A w x h 32-bit float depth target (no stencil), with its read-back.
struct DepthTarget {
    uint32_t width = 0, height = 0;
    ComPtr<ID3D11Texture2D> texture, staging;
    ComPtr<ID3D11DepthStencilView> view;
    static std::expected<DepthTarget, std::string> make(ID3D11Device* dev, uint32_t w, uint32_t h) {
        DepthTarget t;
        t.width = w;
        t.height = h;
        D3D11_TEXTURE2D_DESC td{};
        td.Width = w;
        td.Height = h;
        td.MipLevels = td.ArraySize = 1;
        // The texture is typeless, and its view reads it as D32_FLOAT. The staging copy keeps
        // R32_TYPELESS, so the two still match for CopyResource and the bytes come back as 32-bit
        // floats.
        td.Format = DXGI_FORMAT_R32_TYPELESS;
        td.SampleDesc = {1, 0};
        td.Usage = D3D11_USAGE_DEFAULT;
        td.BindFlags = D3D11_BIND_DEPTH_STENCIL;
        if (HRESULT hr = dev->CreateTexture2D(&td, nullptr, &t.texture); FAILED(hr))
            return std::unexpected(failed("the depth target", hr));
        D3D11_DEPTH_STENCIL_VIEW_DESC dv{};
        dv.Format = DXGI_FORMAT_D32_FLOAT;
        dv.ViewDimension = D3D11_DSV_DIMENSION_TEXTURE2D;
        if (HRESULT hr = dev->CreateDepthStencilView(t.texture.Get(), &dv, &t.view); FAILED(hr))
            return std::unexpected(failed("the depth target's view", hr));
        td.Usage = D3D11_USAGE_STAGING;
        td.BindFlags = 0;
        td.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
        if (HRESULT hr = dev->CreateTexture2D(&td, nullptr, &t.staging); FAILED(hr))
            return std::unexpected(failed("the depth target's read-back", hr));
        return t;
    }
    // Each texel is one float, so each row copies width*4 bytes and skips any padding past them.
    std::expected<std::vector<float>, std::string> read(ID3D11DeviceContext* ctx) const {
        ctx->CopyResource(staging.Get(), texture.Get());
        D3D11_MAPPED_SUBRESOURCE m{};
        if (HRESULT hr = ctx->Map(staging.Get(), 0, D3D11_MAP_READ, 0, &m); FAILED(hr))
            return std::unexpected(failed("the depth target's map", hr));
        std::vector<float> out(size_t(width) * height);
        for (uint32_t y = 0; y < height; ++y)
            std::memcpy(out.data() + size_t(y) * width, static_cast<const uint8_t*>(m.pData) + size_t(y) * m.RowPitch, width * 4);
        ctx->Unmap(staging.Get(), 0);
        return out;
    }
};

// A buffer of n 32-bit counters starting at 0, its unordered-access view (R32_UINT) and its
// read-back.
struct CounterBuffer {
    // This is the number of counters, used both to size the buffer and to size the read-back.
    uint32_t size = 0;
    ComPtr<ID3D11Buffer> buffer, staging;
    ComPtr<ID3D11UnorderedAccessView> view;
    static std::expected<CounterBuffer, std::string> make(ID3D11Device* dev, uint32_t n) {
        CounterBuffer c;
        c.size = n;
        // The zeros are the buffer's initial data, which is what makes every counter start at 0. A
        // count of 0 gives a zero-byte buffer, which creation rejects.
        const std::vector<uint32_t> zeros(n, 0);
        D3D11_BUFFER_DESC bd{};
        bd.ByteWidth = n * 4;
        bd.Usage = D3D11_USAGE_DEFAULT;
        bd.BindFlags = D3D11_BIND_UNORDERED_ACCESS;
        D3D11_SUBRESOURCE_DATA sd{zeros.data(), 0, 0};
        if (HRESULT hr = dev->CreateBuffer(&bd, &sd, &c.buffer); FAILED(hr)) return std::unexpected(failed("the counter buffer", hr));
        D3D11_UNORDERED_ACCESS_VIEW_DESC ud{};
        ud.Format = DXGI_FORMAT_R32_UINT;
        ud.ViewDimension = D3D11_UAV_DIMENSION_BUFFER;
        ud.Buffer.NumElements = n;
        if (HRESULT hr = dev->CreateUnorderedAccessView(c.buffer.Get(), &ud, &c.view); FAILED(hr))
            return std::unexpected(failed("the counter buffer's view", hr));
        // The staging buffer reuses the same description, and so the same byte width, with only
        // the usage, binding and CPU access changed.
        bd.Usage = D3D11_USAGE_STAGING;
        bd.BindFlags = 0;
        bd.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
        if (HRESULT hr = dev->CreateBuffer(&bd, nullptr, &c.staging); FAILED(hr))
            return std::unexpected(failed("the counters' read-back", hr));
        return c;
    }
    std::expected<std::vector<uint32_t>, std::string> read(ID3D11DeviceContext* ctx) const {
        ctx->CopyResource(staging.Get(), buffer.Get());
        D3D11_MAPPED_SUBRESOURCE m{};
        if (HRESULT hr = ctx->Map(staging.Get(), 0, D3D11_MAP_READ, 0, &m); FAILED(hr))
            return std::unexpected(failed("the counters' map", hr));
        std::vector<uint32_t> out(size);
        // A buffer has no rows, so a single copy of size*4 bytes reads every counter.
        std::memcpy(out.data(), m.pData, size_t(size) * 4);
        ctx->Unmap(staging.Get(), 0);
        return out;
    }
};

// A depth-stencil state: the depth test with `func` (writing the depth when `write`), or none.
inline std::expected<ComPtr<ID3D11DepthStencilState>, std::string> depth_state(ID3D11Device* dev, bool test, bool write,
                                                                                D3D11_COMPARISON_FUNC func) {
    // When `test` is false, the depth test and depth writes are both off and `func` has no effect.
    // The stencil fields stay zero, so stencil is disabled.
    D3D11_DEPTH_STENCIL_DESC dd{};
    dd.DepthEnable = test;
    dd.DepthWriteMask = write ? D3D11_DEPTH_WRITE_MASK_ALL : D3D11_DEPTH_WRITE_MASK_ZERO;
    dd.DepthFunc = func;
    ComPtr<ID3D11DepthStencilState> s;
    if (HRESULT hr = dev->CreateDepthStencilState(&dd, &s); FAILED(hr)) return std::unexpected(failed("the depth state", hr));
    return s;
}

// Binds vs_main's inputs as the renderer does: the vertex buffer beside a one-word instance
// stream, 32-bit indices, the two shaders, the resources t0..t8 in both stages and the sampler.
inline void bind_world(ID3D11DeviceContext* ctx, ID3D11InputLayout* layout, D3D11_PRIMITIVE_TOPOLOGY topology,
                       ID3D11Buffer* vertices, ID3D11Buffer* instance, ID3D11Buffer* indices, ID3D11VertexShader* vs,
                       ID3D11PixelShader* ps, const std::array<ComPtr<ID3D11ShaderResourceView>, 9>& srv,
                       ID3D11SamplerState* sampler) {
    ctx->IASetInputLayout(layout);
    ctx->IASetPrimitiveTopology(topology);
    ID3D11Buffer* vbs[2] = {vertices, instance};
    // Slot 0 steps one shader::VsIn per vertex and slot 1 steps 4 bytes, one 32-bit word, per
    // instance. `layout` must describe these same two slots.
    const UINT strides[2] = {sizeof(shader::VsIn), 4}, offsets[2] = {0, 0};
    ctx->IASetVertexBuffers(0, 2, vbs, strides, offsets);
    ctx->IASetIndexBuffer(indices, DXGI_FORMAT_R32_UINT, 0);
    ctx->VSSetShader(vs, nullptr, 0);
    ctx->PSSetShader(ps, nullptr, 0);
    // ComPtr holders are flattened to raw pointers for the bind calls; an empty entry leaves its
    // slot unbound. The same nine views go to both the vertex and pixel stages.
    ID3D11ShaderResourceView* views[9];
    for (size_t i = 0; i < 9; ++i) views[i] = srv[i].Get();
    ctx->VSSetShaderResources(0, 9, views);
    ctx->PSSetShaderResources(0, 9, views);
    // PSSetSamplers takes an array, so the address of the parameter serves as a one-element array.
    // Only the pixel stage gets the sampler, in slot 0.
    ctx->PSSetSamplers(0, 1, &sampler);
}

}  // namespace qv::renderer::test_draw
