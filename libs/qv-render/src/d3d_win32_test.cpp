// Direct3D 11 on the machine itself (Windows builds only; run under Wine in windows-x64): the
// device made as the display makes it, shaders compiled at run time with D3DCompile, one
// triangle drawn into an off-screen target and its pixels read back through a staging texture.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <d3d11.h>
#include <d3dcompiler.h>
#include <dxgi.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::d3d {
namespace {

// A COM pointer for the test: released when it goes.
template <class T>
class Com {
public:
    Com() = default;
    ~Com() {
        if (p_) p_->Release();
    }
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T** put() { return &p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

struct Device {
    Com<ID3D11Device> device;
    Com<ID3D11DeviceContext> context;
    D3D_FEATURE_LEVEL level{};
    HRESULT result = E_FAIL;
};

// As the display makes its device: the default adapter, the hardware driver, BGRA support,
// the debug layer only when QV_D3D_DEBUG is set, feature levels 11_1 then 11_0.
void create_device(Device& d) {
    UINT flags = D3D11_CREATE_DEVICE_BGRA_SUPPORT;
    if (std::getenv("QV_D3D_DEBUG")) flags |= D3D11_CREATE_DEVICE_DEBUG;
    const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
    d.result = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, flags, levels, 2, D3D11_SDK_VERSION,
                                 d.device.put(), &d.level, d.context.put());
}

struct Compiled {
    Com<ID3DBlob> code;
    HRESULT result = E_FAIL;
    std::string errors;
};

void compile(std::string_view source, const char* entry, const char* target, Compiled& out) {
    Com<ID3DBlob> errors;
    out.result = D3DCompile(source.data(), source.size(), "smoke.hlsl", nullptr, nullptr, entry, target,
                            D3DCOMPILE_OPTIMIZATION_LEVEL3, 0, out.code.put(), errors.put());
    if (errors)
        out.errors.assign(static_cast<const char*>(errors->GetBufferPointer()), errors->GetBufferSize());
}

// Per-vertex colours, scaled by a colour from a constant buffer.
constexpr std::string_view kShaders = R"(
cbuffer Tint : register(b0) { float4 tint; };
struct VsIn { float2 pos : POSITION; float4 colour : COLOR; };
struct VsOut { float4 pos : SV_Position; float4 colour : COLOR; };
VsOut vs_main(VsIn v) {
    VsOut o;
    o.pos = float4(v.pos, 0.0, 1.0);
    o.colour = v.colour;
    return o;
}
float4 ps_main(VsOut v) : SV_Target { return v.colour * tint; }
)";

struct Vertex {
    float x, y;
    float r, g, b, a;
};

constexpr UINT kSize = 64;

struct Pixel {
    uint8_t r, g, b, a;
};

class Direct3D : public ::testing::Test {
protected:
    void SetUp() override {
        create_device(d_);
        ASSERT_EQ(d_.result, S_OK) << std::hex << static_cast<uint32_t>(d_.result);
        ASSERT_TRUE(d_.device && d_.context);
    }

    // Draws the triangle with the given vertices and tint into a cleared kSize x kSize
    // R8G8B8A8 target and reads the target back.
    std::vector<Pixel> draw(const std::vector<Vertex>& vertices, const float tint[4]) {
        ID3D11Device* dev = d_.device.get();
        ID3D11DeviceContext* ctx = d_.context.get();
        Compiled vs, ps;
        compile(kShaders, "vs_main", "vs_5_0", vs);
        compile(kShaders, "ps_main", "ps_5_0", ps);
        EXPECT_EQ(vs.result, S_OK) << vs.errors;
        EXPECT_EQ(ps.result, S_OK) << ps.errors;
        if (vs.result != S_OK || ps.result != S_OK) return {};
        Com<ID3D11VertexShader> vertex_shader;
        Com<ID3D11PixelShader> pixel_shader;
        EXPECT_EQ(dev->CreateVertexShader(vs.code->GetBufferPointer(), vs.code->GetBufferSize(), nullptr,
                                          vertex_shader.put()), S_OK);
        EXPECT_EQ(dev->CreatePixelShader(ps.code->GetBufferPointer(), ps.code->GetBufferSize(), nullptr,
                                         pixel_shader.put()), S_OK);

        const D3D11_INPUT_ELEMENT_DESC elements[] = {
            {"POSITION", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
            {"COLOR", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 8, D3D11_INPUT_PER_VERTEX_DATA, 0},
        };
        Com<ID3D11InputLayout> layout;
        EXPECT_EQ(dev->CreateInputLayout(elements, 2, vs.code->GetBufferPointer(), vs.code->GetBufferSize(),
                                         layout.put()), S_OK);

        D3D11_BUFFER_DESC vb{};
        vb.ByteWidth = static_cast<UINT>(vertices.size() * sizeof(Vertex));
        vb.Usage = D3D11_USAGE_IMMUTABLE;
        vb.BindFlags = D3D11_BIND_VERTEX_BUFFER;
        D3D11_SUBRESOURCE_DATA vb_data{vertices.data(), 0, 0};
        Com<ID3D11Buffer> vertex_buffer;
        EXPECT_EQ(dev->CreateBuffer(&vb, &vb_data, vertex_buffer.put()), S_OK);

        D3D11_BUFFER_DESC cb{};
        cb.ByteWidth = 16;
        cb.Usage = D3D11_USAGE_DYNAMIC;
        cb.BindFlags = D3D11_BIND_CONSTANT_BUFFER;
        cb.CPUAccessFlags = D3D11_CPU_ACCESS_WRITE;
        Com<ID3D11Buffer> constants;
        EXPECT_EQ(dev->CreateBuffer(&cb, nullptr, constants.put()), S_OK);
        D3D11_MAPPED_SUBRESOURCE mapped{};
        EXPECT_EQ(ctx->Map(constants.get(), 0, D3D11_MAP_WRITE_DISCARD, 0, &mapped), S_OK);
        if (mapped.pData) std::memcpy(mapped.pData, tint, 16);
        ctx->Unmap(constants.get(), 0);

        D3D11_TEXTURE2D_DESC td{};
        td.Width = td.Height = kSize;
        td.MipLevels = td.ArraySize = 1;
        td.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
        td.SampleDesc.Count = 1;
        td.Usage = D3D11_USAGE_DEFAULT;
        td.BindFlags = D3D11_BIND_RENDER_TARGET;
        Com<ID3D11Texture2D> target;
        EXPECT_EQ(dev->CreateTexture2D(&td, nullptr, target.put()), S_OK);
        Com<ID3D11RenderTargetView> view;
        EXPECT_EQ(dev->CreateRenderTargetView(target.get(), nullptr, view.put()), S_OK);
        td.Usage = D3D11_USAGE_STAGING;
        td.BindFlags = 0;
        td.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
        Com<ID3D11Texture2D> staging;
        EXPECT_EQ(dev->CreateTexture2D(&td, nullptr, staging.put()), S_OK);
        if (::testing::Test::HasFailure()) return {};

        const float clear[4] = {0.0f, 0.0f, 1.0f, 1.0f};  // blue
        ctx->ClearRenderTargetView(view.get(), clear);
        ID3D11RenderTargetView* views[] = {view.get()};
        ctx->OMSetRenderTargets(1, views, nullptr);
        const D3D11_VIEWPORT viewport{0.0f, 0.0f, float(kSize), float(kSize), 0.0f, 1.0f};
        ctx->RSSetViewports(1, &viewport);
        ctx->IASetInputLayout(layout.get());
        ctx->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
        const UINT stride = sizeof(Vertex), offset = 0;
        ID3D11Buffer* buffers[] = {vertex_buffer.get()};
        ctx->IASetVertexBuffers(0, 1, buffers, &stride, &offset);
        ctx->VSSetShader(vertex_shader.get(), nullptr, 0);
        ID3D11Buffer* cbs[] = {constants.get()};
        ctx->PSSetConstantBuffers(0, 1, cbs);
        ctx->PSSetShader(pixel_shader.get(), nullptr, 0);
        ctx->Draw(static_cast<UINT>(vertices.size()), 0);
        ctx->CopyResource(staging.get(), target.get());

        std::vector<Pixel> pixels(kSize * kSize);
        D3D11_MAPPED_SUBRESOURCE read{};
        EXPECT_EQ(ctx->Map(staging.get(), 0, D3D11_MAP_READ, 0, &read), S_OK);
        if (!read.pData) return {};
        for (UINT y = 0; y < kSize; ++y)
            std::memcpy(&pixels[y * kSize], static_cast<const uint8_t*>(read.pData) + y * read.RowPitch, kSize * 4);
        ctx->Unmap(staging.get(), 0);
        ctx->ClearState();
        return pixels;
    }

    Device d_;
};

// A pixel's centre (x + 0.5, y + 0.5) in clip space.
float clip_x(UINT x) { return (float(x) + 0.5f) / kSize * 2.0f - 1.0f; }

::testing::AssertionResult close_to(Pixel p, Pixel want, int tolerance = 2) {
    const auto off = [tolerance](uint8_t a, uint8_t b) { return std::abs(int(a) - int(b)) > tolerance; };
    if (off(p.r, want.r) || off(p.g, want.g) || off(p.b, want.b) || off(p.a, want.a))
        return ::testing::AssertionFailure() << "pixel (" << int(p.r) << ", " << int(p.g) << ", " << int(p.b) << ", "
                                             << int(p.a) << "), expected (" << int(want.r) << ", " << int(want.g)
                                             << ", " << int(want.b) << ", " << int(want.a) << ")";
    return ::testing::AssertionSuccess();
}

TEST_F(Direct3D, DeviceHasAFeatureLevelOfEleven) {
    EXPECT_TRUE(d_.level == D3D_FEATURE_LEVEL_11_1 || d_.level == D3D_FEATURE_LEVEL_11_0) << std::hex << d_.level;
    // BGRA support: a B8G8R8A8 render target can be made.
    UINT support = 0;
    ASSERT_EQ(d_.device->CheckFormatSupport(DXGI_FORMAT_B8G8R8A8_UNORM, &support), S_OK);
    EXPECT_TRUE(support & D3D11_FORMAT_SUPPORT_RENDER_TARGET);
}

TEST_F(Direct3D, ATriangleIsDrawnWithItsColoursAndReadBack) {
    // The lower left half of the target: red at the bottom left corner, green at the top left,
    // a mix towards the bottom right. Each vertex's red and green add to one.
    const std::vector<Vertex> triangle = {
        {-1.0f, -1.0f, 1.0f, 0.0f, 0.0f, 1.0f},
        {-1.0f, 1.0f, 0.0f, 1.0f, 0.0f, 1.0f},
        {1.0f, -1.0f, 0.5f, 0.5f, 0.0f, 1.0f},
    };
    const float white[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    const auto pixels = draw(triangle, white);
    ASSERT_EQ(pixels.size(), kSize * kSize);
    const auto at = [&](UINT x, UINT y) { return pixels[y * kSize + x]; };  // y = 0 at the top

    // Outside the triangle (x > y): the clear colour.
    for (auto [x, y] : {std::pair{kSize - 1, 0u}, {kSize - 2, 2u}, {40u, 20u}, {kSize - 1, kSize - 2}})
        EXPECT_TRUE(close_to(at(x, y), {0, 0, 255, 255})) << "at " << x << ", " << y;
    // Inside (x < y), the colours are blended by position: at the centre of pixel (x, y) the
    // vertices' weights are linear in clip space, red + green = 1, blue 0.
    for (auto [x, y] : {std::pair{0u, kSize - 1}, {0u, 2u}, {4u, 8u}, {4u, 32u}, {10u, 32u}, {20u, 50u}, {40u, 60u}}) {
        const float cx = clip_x(x), cy = -clip_x(y);
        const float wg = (cy + 1.0f) / 2.0f;  // of the top left vertex (green)
        const float wb = (cx + 1.0f) / 2.0f;  // of the bottom right vertex (half and half)
        const float wr = 1.0f - wg - wb;      // of the bottom left vertex (red)
        ASSERT_GT(wr, 0.0f) << x << ", " << y;
        const float r = wr + wb * 0.5f, g = wg + wb * 0.5f;
        const Pixel want{uint8_t(r * 255.0f + 0.5f), uint8_t(g * 255.0f + 0.5f), 0, 255};
        EXPECT_TRUE(close_to(at(x, y), want)) << "at " << x << ", " << y;
    }
}

TEST_F(Direct3D, TheConstantBufferColourReachesThePixels) {
    const std::vector<Vertex> full = {
        {-1.0f, -1.0f, 1.0f, 1.0f, 1.0f, 1.0f},
        {-1.0f, 3.0f, 1.0f, 1.0f, 1.0f, 1.0f},
        {3.0f, -1.0f, 1.0f, 1.0f, 1.0f, 1.0f},
    };
    const float tint[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    const auto pixels = draw(full, tint);
    ASSERT_EQ(pixels.size(), kSize * kSize);
    for (UINT i : {0u, kSize * kSize / 2 + 7, kSize * kSize - 1}) EXPECT_TRUE(close_to(pixels[i], {64, 128, 191, 255}));
}

TEST_F(Direct3D, AShaderErrorIsReportedWithTheCompilersText) {
    Compiled bad;
    compile("float4 ps_main() : SV_Target { return undefined_name; }", "ps_main", "ps_5_0", bad);
    EXPECT_NE(bad.result, S_OK);
    EXPECT_FALSE(bad.code);
    EXPECT_NE(bad.errors.find("undefined_name"), std::string::npos) << bad.errors;
}

}  // namespace
}  // namespace qv::d3d
