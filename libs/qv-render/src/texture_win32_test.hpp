// Textures of the Windows drawing tests, on a device of the test's own: one made from the test's
// pixels (or empty, as a target), and one read back into an Image.
#pragma once

#include <d3d11.h>
#include <wrl/client.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "display.hpp"

namespace qv::d3d::test {

// A 2D texture of one level with the given bind flags, filled from `data` (rows `pitch` bytes
// apart) when it is given.
inline HRESULT make_texture(ID3D11Device* dev, UINT w, UINT h, DXGI_FORMAT format, UINT bind, const void* data,
                            UINT pitch, Microsoft::WRL::ComPtr<ID3D11Texture2D>& out) {
    D3D11_TEXTURE2D_DESC d{};
    d.Width = w;
    d.Height = h;
    d.MipLevels = d.ArraySize = 1;
    d.Format = format;
    d.SampleDesc.Count = 1;
    d.BindFlags = bind;
    const D3D11_SUBRESOURCE_DATA init{data, pitch, 0};
    return dev->CreateTexture2D(&d, data ? &init : nullptr, &out);
}

// The pixels of a 4-byte-per-pixel texture (red in the low byte for RGBA8), copied through a
// staging texture; none when a step fails.
inline std::optional<Image> read_back(ID3D11Device* dev, ID3D11DeviceContext* ctx, ID3D11Texture2D* texture) {
    D3D11_TEXTURE2D_DESC d{};
    texture->GetDesc(&d);
    d.BindFlags = 0;
    d.Usage = D3D11_USAGE_STAGING;
    d.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    d.MiscFlags = 0;
    Microsoft::WRL::ComPtr<ID3D11Texture2D> staging;
    if (dev->CreateTexture2D(&d, nullptr, &staging) != S_OK) return std::nullopt;
    ctx->CopyResource(staging.Get(), texture);
    D3D11_MAPPED_SUBRESOURCE m{};
    if (ctx->Map(staging.Get(), 0, D3D11_MAP_READ, 0, &m) != S_OK) return std::nullopt;
    Image got{d.Width, d.Height, std::vector<uint32_t>(size_t(d.Width) * d.Height)};
    for (UINT y = 0; y < d.Height; ++y)
        std::memcpy(&got.pixels[size_t(y) * d.Width], static_cast<const uint8_t*>(m.pData) + size_t(y) * m.RowPitch,
                    size_t(d.Width) * 4);
    ctx->Unmap(staging.Get(), 0);
    return got;
}

}  // namespace qv::d3d::test
