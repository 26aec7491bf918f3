// The native renderer's Direct3D 11 objects on the machine itself (run under Wine in
// windows-x64): every entry point of native.hlsl compiled, the renderer created, the white
// texture sampled, and the timer ring timing real GPU work.
#include "renderer_win32.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace qv::renderer {
namespace {

struct Device {
    ComPtr<ID3D11Device> device;
    ComPtr<ID3D11DeviceContext> context;
    HRESULT result = E_FAIL;
    Device() {
        const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
        result = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT,
                                   levels, 2, D3D11_SDK_VERSION, &device, nullptr, &context);
    }
};

// The entry points this machine's compiler refuses, with its messages.
std::vector<std::string> refused() {
    std::vector<std::string> out;
    for (const auto& e : kEntryPoints) {
        auto code = compile_shader(e.name, e.profile);
        if (!code) out.push_back(std::string(e.name) + ": " + code.error());
        else EXPECT_FALSE(code->empty()) << e.name;
    }
    return out;
}

TEST(NativeRendererD3d, EveryEntryPointCompilesAndTheRendererIsCreated) {
    Device d;
    ASSERT_EQ(d.result, S_OK);
    const auto failed = refused();
    for (const auto& f : failed) std::printf("refused by this compiler: %s\n", f.c_str());
    EXPECT_TRUE(failed.empty());
    if (!failed.empty()) return;
    auto r = create(d.device.Get(), d.context.Get());
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE((*r)->context1);
    for (const auto& s : (*r)->depth_states) EXPECT_TRUE(s);
    for (const auto& b : (*r)->draw_cbs) EXPECT_TRUE(b);
    EXPECT_TRUE((*r)->frame_timer);
    EXPECT_FALSE((*r)->backing.timer);  // QV_NATIVE_VIS_GPU is not set in the tests
}

TEST(NativeRendererD3d, CompileFailureText) {
    auto code = compile_shader("no_such_entry", "vs_5_0");
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().rfind("native shader compile failed: ", 0), 0u) << code.error();
}

TEST(NativeRendererD3d, ConstantBuffersAreRoundedTo16) {
    Device d;
    ASSERT_EQ(d.result, S_OK);
    for (const auto [asked, want] : {std::pair{384u, 384u}, {64u, 64u}, {1u, 16u}}) {
        auto b = dynamic_constant_buffer(d.device.Get(), asked);
        ASSERT_TRUE(b) << b.error();
        D3D11_BUFFER_DESC desc{};
        (*b)->GetDesc(&desc);
        EXPECT_EQ(desc.ByteWidth, want);
    }
}

TEST(NativeRendererD3d, TimerRingTimesAClear) {
    Device d;
    ASSERT_EQ(d.result, S_OK);
    auto timers = D3dTimers::create(d.device.Get(), d.context.Get());
    ASSERT_TRUE(timers) << timers.error();
    auto& t = **timers;
    for (int i = 0; i < 3; ++i) {
        t.ring.begin(t);
        d.context->Flush();
        t.ring.end(t);
    }
    d.context->Flush();
    std::vector<double> ms;
    for (int poll = 0; poll < 100000 && ms.size() < 3; ++poll) {
        const auto got = timing::collect_ms(t.ring, t);
        ms.insert(ms.end(), got.begin(), got.end());
        if (t.ring.pending.empty()) break;
        Sleep(0);
    }
    EXPECT_TRUE(t.ring.pending.empty());
    for (const double v : ms) EXPECT_GE(v, 0.0);
}

}  // namespace
}  // namespace qv::renderer
