// The Direct3D 11 device of the Windows drawing tests: the default adapter's hardware driver
// (Wine's wined3d on Mesa's software GL here), feature level 11_1 or 11_0, with BGRA support
// (Direct2D and the swap chains need it; it changes nothing else) and Direct3D's debug layer when
// QV_D3D_DEBUG is set, as the program makes its own.
#pragma once

#include <d3d11.h>
#include <wrl/client.h>

#include <cstdlib>

namespace qv::testing {

struct D3dDevice {
    Microsoft::WRL::ComPtr<ID3D11Device> device;
    Microsoft::WRL::ComPtr<ID3D11DeviceContext> context;
    D3D_FEATURE_LEVEL level{};
    HRESULT result = E_FAIL;  // S_OK when the device was made; a test asserts it first

    D3dDevice() {
        UINT flags = D3D11_CREATE_DEVICE_BGRA_SUPPORT;
        if (std::getenv("QV_D3D_DEBUG")) flags |= D3D11_CREATE_DEVICE_DEBUG;
        const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
        result = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, flags, levels, 2, D3D11_SDK_VERSION,
                                   &device, &level, &context);
    }
};

}  // namespace qv::testing
