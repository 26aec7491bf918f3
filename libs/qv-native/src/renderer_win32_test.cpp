// The native renderer's Direct3D 11 objects on the machine itself (run under Wine in
// windows-x64) with native.hlsl's bytecode made offline by scripts/shader-bytecode (Wine's
// run-time compiler refuses the program): the renderer created, views drawn and read back, the
// backing test's counters, and the timer ring timing real GPU work.
#include "renderer_win32.hpp"

#include "draw_view.hpp"
#include "per_frame.hpp"
#include "animate.hpp"
#include "native_backend.hpp"
#include "native_bytecode.hpp"
#include "native_shader.hpp"
#include "png.hpp"
#include "test_scene.hpp"
#include "testing.hpp"
#include "d3d_device_win32_test.hpp"

#include <d3dcompiler.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <optional>
#include <tuple>

namespace qv::renderer {
namespace {

// Query results and timestamps come back when Wine's Direct3D threads have run the work, which a
// busy machine can hold back for long: the tests wait for the results themselves (polling every
// millisecond for up to two minutes), never for a number of polls.
template <class Done>
bool gpu_wait_until(Done&& done) {
    return testing::eventually(done, std::chrono::milliseconds(1), std::chrono::minutes(2));
}

TEST(NativeRendererD3d, TheRendererIsCreatedFromEveryEntryPointsBytecode) {
    testing::D3dDevice d;
    ASSERT_EQ(d.result, S_OK);
    for (const auto& e : kEntryPoints) {
        auto code = bytecode::native(e.name, e.profile);
        ASSERT_TRUE(code) << code.error();
        EXPECT_FALSE(code->empty()) << e.name;
    }
    auto r = create(d.device.Get(), d.context.Get(), bytecode::native);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE((*r)->context1);
    for (const auto& s : (*r)->depth_states) EXPECT_TRUE(s);
    for (const auto& b : (*r)->draw_cbs) EXPECT_TRUE(b);
    EXPECT_TRUE((*r)->world_layout && (*r)->backing.base_layout && (*r)->white);
    EXPECT_TRUE((*r)->frame_timer);
    EXPECT_FALSE((*r)->backing.timer);  // QV_NATIVE_VIS_GPU is not set in the tests
}

TEST(NativeRendererD3d, CompileFailureText) {
    auto code = compile_shader("no_such_entry", "vs_5_0");
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().rfind("native shader compile failed: ", 0), 0u) << code.error();
}

TEST(NativeRendererD3d, ConstantBuffersAreRoundedTo16) {
    testing::D3dDevice d;
    ASSERT_EQ(d.result, S_OK);
    for (const auto& [asked, want] : {std::pair{384u, 384u}, {64u, 64u}, {1u, 16u}}) {
        auto b = dynamic_constant_buffer(d.device.Get(), asked);
        ASSERT_TRUE(b) << b.error();
        D3D11_BUFFER_DESC desc{};
        (*b)->GetDesc(&desc);
        EXPECT_EQ(desc.ByteWidth, want);
    }
}

TEST(NativeRendererD3d, GpuBuffersGrowToPowersOfTwo) {
    testing::D3dDevice d;
    ASSERT_EQ(d.result, S_OK);
    GpuBuffer words{.bind = D3D11_BIND_SHADER_RESOURCE, .structured = true};
    const std::vector<uint32_t> ten(10, 7);
    ASSERT_TRUE(upload(words, d.device.Get(), d.context.Get(), std::span<const uint32_t>(ten)));
    EXPECT_EQ(words.capacity, 64u);
    ASSERT_TRUE(words.view);
    ID3D11Buffer* first = words.buffer.Get();
    ASSERT_TRUE(upload(words, d.device.Get(), d.context.Get(), std::span<const uint32_t>(ten)));
    EXPECT_EQ(words.buffer.Get(), first);  // no growth: the same buffer rewritten
    const std::vector<Xform> slots(100);
    GpuBuffer xforms{.bind = D3D11_BIND_SHADER_RESOURCE, .structured = true};
    ASSERT_TRUE(upload(xforms, d.device.Get(), d.context.Get(), std::span<const Xform>(slots)));
    EXPECT_EQ(xforms.capacity, 128u);
    D3D11_BUFFER_DESC desc{};
    xforms.buffer->GetDesc(&desc);
    EXPECT_EQ(desc.ByteWidth, 128u * 80);
    EXPECT_EQ(desc.StructureByteStride, 80u);
    GpuBuffer stream{.bind = D3D11_BIND_VERTEX_BUFFER};
    const std::vector<uint32_t> one{0};
    ASSERT_TRUE(upload(stream, d.device.Get(), d.context.Get(), std::span<const uint32_t>(one)));
    EXPECT_FALSE(stream.view);
}

TEST(NativeRendererD3d, CountersAreReadBackThroughTheQueue) {
    testing::D3dDevice d;
    ASSERT_EQ(d.result, S_OK);
    std::vector<uint32_t> counts(15);
    for (uint32_t i = 0; i < counts.size(); ++i) counts[i] = i + 1;
    D3D11_BUFFER_DESC cd{};
    cd.ByteWidth = 256 * 20;
    cd.Usage = D3D11_USAGE_DEFAULT;
    cd.BindFlags = D3D11_BIND_UNORDERED_ACCESS;
    std::vector<uint32_t> initial(256 * 5);
    std::copy(counts.begin(), counts.end(), initial.begin());
    D3D11_SUBRESOURCE_DATA data{initial.data(), 0, 0};
    D3dReadbacks gpu(d.device.Get(), d.context.Get());
    ASSERT_EQ(d.device->CreateBuffer(&cd, &data, &gpu.counters), S_OK);
    backing::ReadbackQueue queue;
    backing::FrameInput in;
    in.tested_statics = {4, 8};
    in.tested_bytes = {4, 12};
    in.base_tops = {0.0f};
    in.given = true;
    ASSERT_TRUE(queue.finish_view(gpu, in, true, 77, 1));
    const auto results = queue.take_results(gpu, true);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].stamp, 77u);
    EXPECT_EQ(results[0].statics[1].second, (native::BackingCounts{6, {7, 9}, {8, 10}, 3}));
    EXPECT_EQ(results[0].objects[0].second, (native::BackingCounts{11, {12, 0}, {13, 0}, 1}));
}

// A read-back buffer whose byte width does not fit 32 bits is refused with the reason: taken in
// 32 bits, 0x0CCCCCCD entries of 20 bytes would wrap to a 4-byte buffer that the copy of the
// counters overruns.
TEST(NativeRendererD3d, AReadbackBufferBeyond32BitBytesIsRefused) {
    testing::D3dDevice d;
    ASSERT_EQ(d.result, S_OK);
    D3dReadbacks gpu(d.device.Get(), d.context.Get());
    const auto wrapped = gpu.create(0x0CCCCCCDu);
    ASSERT_FALSE(wrapped) << "a buffer was made for handle " << *wrapped;
    EXPECT_EQ(wrapped.error(), "214748365 elements of 20 bytes are more than one buffer holds");
    const auto fine = gpu.create(256);
    ASSERT_TRUE(fine) << fine.error();
    EXPECT_EQ(*fine, 0u);  // the refused one took no handle
}

TEST(NativeRendererD3d, StatesAreMadeOncePerKey) {
    testing::D3dDevice d;
    ASSERT_EQ(d.result, S_OK);
    StateCache cache;
    auto a = cache.blend_for(d.device.Get(), true, 2, 3);
    auto b = cache.blend_for(d.device.Get(), true, 2, 3);
    auto none = cache.blend_for(d.device.Get(), false, 2, 3);
    ASSERT_TRUE(a && b && none);
    EXPECT_EQ(*a, *b);
    EXPECT_NE(*a, *none);
    EXPECT_EQ(*none, *cache.blend_for(d.device.Get(), false, 7, 7));  // codes count only when blended
    D3D11_BLEND_DESC bd{};
    (*a)->GetDesc(&bd);
    EXPECT_EQ(bd.RenderTarget[0].SrcBlend, D3D11_BLEND_SRC_ALPHA);
    EXPECT_EQ(bd.RenderTarget[0].DestBlend, D3D11_BLEND_INV_SRC_ALPHA);
    auto r1 = cache.rasterizer_for(d.device.Get(), 1, false);
    auto r2 = cache.rasterizer_for(d.device.Get(), 2, true);
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(*r1, *r2);  // the same screen-space faces
    D3D11_RASTERIZER_DESC rd{};
    (*r1)->GetDesc(&rd);
    EXPECT_EQ(rd.CullMode, D3D11_CULL_BACK);
    EXPECT_TRUE(rd.FrontCounterClockwise);
    auto s = cache.sampler_for(d.device.Get(), 1, 0, true);
    ASSERT_TRUE(s);
    D3D11_SAMPLER_DESC sd{};
    (*s)->GetDesc(&sd);
    EXPECT_EQ(sd.AddressU, D3D11_TEXTURE_ADDRESS_CLAMP);
    EXPECT_EQ(sd.AddressV, D3D11_TEXTURE_ADDRESS_WRAP);
    EXPECT_EQ(sd.Filter, D3D11_FILTER_MIN_MAG_MIP_LINEAR);
    EXPECT_EQ(cache.size(), 2u + 1u + 1u);
}

// A mirror window's view clears depth and stencil inside its rectangle only: the main view's
// depth around it stays for the Glide drawing that follows.
TEST(NativeRendererD3d, AViewClearsDepthOnlyInsideItsRectangle) {
    testing::D3dDevice d;
    ASSERT_EQ(d.result, S_OK);
    auto r = create(d.device.Get(), d.context.Get(), bytecode::native);
    ASSERT_TRUE(r) << r.error();
    constexpr UINT kSize = 64;
    D3D11_TEXTURE2D_DESC td{};
    td.Width = td.Height = kSize;
    td.MipLevels = td.ArraySize = 1;
    td.Format = DXGI_FORMAT_D32_FLOAT_S8X24_UINT;
    td.SampleDesc = {1, 0};
    td.Usage = D3D11_USAGE_DEFAULT;
    td.BindFlags = D3D11_BIND_DEPTH_STENCIL;
    ComPtr<ID3D11Texture2D> depth, colour;
    ComPtr<ID3D11DepthStencilView> dsv;
    ComPtr<ID3D11RenderTargetView> rtv;
    ASSERT_EQ(d.device->CreateTexture2D(&td, nullptr, &depth), S_OK);
    ASSERT_EQ(d.device->CreateDepthStencilView(depth.Get(), nullptr, &dsv), S_OK);
    D3D11_TEXTURE2D_DESC cd = td;
    cd.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    cd.BindFlags = D3D11_BIND_RENDER_TARGET;
    ASSERT_EQ(d.device->CreateTexture2D(&cd, nullptr, &colour), S_OK);
    ASSERT_EQ(d.device->CreateRenderTargetView(colour.Get(), nullptr, &rtv), S_OK);
    d.context->ClearDepthStencilView(dsv.Get(), D3D11_CLEAR_DEPTH | D3D11_CLEAR_STENCIL, 1.0f, 0x55);
    const float black[4] = {0, 0, 0, 1};
    d.context->ClearRenderTargetView(rtv.Get(), black);

    ViewRect rect;
    rect.clear = {16, 16, 48, 48};
    const TargetSize size{kSize, kSize, 640, 480, 0};
    const auto quad = depth_clear(rect, size);
    ASSERT_FALSE(quad.whole);
    const Targets targets{rtv.Get(), dsv.Get(), nullptr, kSize, kSize};
    ASSERT_TRUE(clear_view(**r, targets, rect.clear, 0xFF0000FFu, quad.ndc));

    td.Usage = D3D11_USAGE_STAGING;
    td.BindFlags = 0;
    td.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    ComPtr<ID3D11Texture2D> staging;
    ASSERT_EQ(d.device->CreateTexture2D(&td, nullptr, &staging), S_OK);
    d.context->CopyResource(staging.Get(), depth.Get());
    D3D11_MAPPED_SUBRESOURCE m{};
    ASSERT_EQ(d.context->Map(staging.Get(), 0, D3D11_MAP_READ, 0, &m), S_OK);
    const auto texel = [&](UINT x, UINT y) {
        const auto* row = static_cast<const uint8_t*>(m.pData) + y * m.RowPitch + x * 8;
        float z;
        std::memcpy(&z, row, 4);
        return std::pair{z, row[4]};
    };
    EXPECT_EQ(texel(20, 20), (std::pair<float, uint8_t>{0.0f, 0}));
    EXPECT_EQ(texel(47, 47), (std::pair<float, uint8_t>{0.0f, 0}));
    EXPECT_EQ(texel(8, 8), (std::pair<float, uint8_t>{1.0f, 0x55}));
    EXPECT_EQ(texel(48, 20), (std::pair<float, uint8_t>{1.0f, 0x55}));
    d.context->Unmap(staging.Get(), 0);

    cd.Usage = D3D11_USAGE_STAGING;
    cd.BindFlags = 0;
    cd.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    ComPtr<ID3D11Texture2D> colour_staging;
    ASSERT_EQ(d.device->CreateTexture2D(&cd, nullptr, &colour_staging), S_OK);
    d.context->CopyResource(colour_staging.Get(), colour.Get());
    ASSERT_EQ(d.context->Map(colour_staging.Get(), 0, D3D11_MAP_READ, 0, &m), S_OK);
    const auto pixel = [&](UINT x, UINT y) {
        uint32_t v;
        std::memcpy(&v, static_cast<const uint8_t*>(m.pData) + y * m.RowPitch + x * 4, 4);
        return v;
    };
    const uint32_t inside = pixel(20, 20), outside = pixel(8, 8);
    d.context->Unmap(colour_staging.Get(), 0);
    EXPECT_EQ(outside, 0xFF000000u);
    if (inside == 0xFF000000u)
        std::printf("this Direct3D's ClearView leaves the target unchanged (Wine): colour not checked\n");
    else
        EXPECT_EQ(inside, 0xFF0000FFu);
}

TEST(NativeRendererD3d, AFrameIsWrittenAndBecomesReady) {
    testing::D3dDevice d;
    ASSERT_EQ(d.result, S_OK);
    auto r = create(d.device.Get(), d.context.Get(), bytecode::native);
    ASSERT_TRUE(r) << r.error();
    const std::vector<std::array<double, 3>> origins(3);
    const std::vector<std::vector<uint32_t>> statics{{0}, {1}, {2}};
    const std::vector<Sphere> meshes{{{0, 0, 0}, 1}};
    native::FrameData frame;
    frame.views.emplace_back();
    frame.dynamic_instances.resize(70);
    frame.static_fades = {1, 2, 3};
    frame.static_backing = {4, 0, 8};
    frame.instance_tests = {{10.0, 2}};
    auto input = backing::prepare_frame(frame, 3, {}, 0.0);
    auto plan = plan_frame({origins, statics, meshes, 3}, frame, input.words);
    EXPECT_FALSE((*r)->frame.ready);
    ASSERT_TRUE(set_frame(**r, plan, input, {}));
    EXPECT_TRUE((*r)->frame.ready);
    EXPECT_EQ((*r)->buffers[0].capacity, 128u);  // 73 transform slots
    EXPECT_EQ((*r)->buffers[1].capacity, 128u);  // 71 instance slots
    EXPECT_EQ((*r)->buffers[2].capacity, 64u);
    EXPECT_EQ((*r)->buffers[6].capacity, 64u);
    EXPECT_FALSE((*r)->buffers[3].buffer);  // no extra geometry
    EXPECT_EQ((*r)->base_tops.capacity, 64u);
    EXPECT_EQ((*r)->backing_input.tested_statics, (std::vector<uint32_t>{0, 2}));
}

const test_scene::TestScene& test_world() {
    static const test_scene::TestScene ts = test_scene::build({});
    return ts;
}

// The test scene's upload: every texture array made with the plan's size and slices and the
// texels build_array converts, the buffers at the plan's sizes, and the drawing records kept.
// A buffer's contents, copied into a staging buffer and read back.
std::vector<uint8_t> read_buffer(const testing::D3dDevice& d, ID3D11Buffer* buffer) {
    D3D11_BUFFER_DESC desc{};
    buffer->GetDesc(&desc);
    desc.Usage = D3D11_USAGE_STAGING;
    desc.BindFlags = 0;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    desc.MiscFlags = 0;
    desc.StructureByteStride = 0;
    ComPtr<ID3D11Buffer> staging;
    if (FAILED(d.device->CreateBuffer(&desc, nullptr, &staging))) return {};
    d.context->CopyResource(staging.Get(), buffer);
    D3D11_MAPPED_SUBRESOURCE m{};
    if (FAILED(d.context->Map(staging.Get(), 0, D3D11_MAP_READ, 0, &m))) return {};
    std::vector<uint8_t> out(static_cast<const uint8_t*>(m.pData), static_cast<const uint8_t*>(m.pData) + desc.ByteWidth);
    d.context->Unmap(staging.Get(), 0);
    return out;
}

template <class T>
std::vector<uint8_t> bytes_of_list(const std::vector<T>& items) {
    const auto* p = reinterpret_cast<const uint8_t*>(items.data());
    return {p, p + items.size() * sizeof(T)};
}

// The scene's buffers are immutable, at the exact size of the plan's lists, without CPU access,
// structured with the layout's stride where the shader reads them as structured buffers, and
// hold the plan's bytes; without bases there is no base buffer.
void expect_scene_buffers(const testing::D3dDevice& d, const SceneObjects& s, const upload::UploadPlan& plan) {
    struct Want {
        const char* name;
        const SceneBuffer& buffer;
        std::vector<uint8_t> bytes;
        UINT bind;
        UINT stride;
    };
    const Want wants[] = {
        {"vertices", s.vertices, bytes_of_list(plan.vertices), D3D11_BIND_VERTEX_BUFFER, 0},
        {"indices", s.indices, bytes_of_list(plan.indices), D3D11_BIND_INDEX_BUFFER, 0},
        {"mats", s.mats, bytes_of_list(plan.mats), D3D11_BIND_SHADER_RESOURCE, 48},
        {"statics", s.statics, bytes_of_list(plan.statics), D3D11_BIND_SHADER_RESOURCE, 16},
        {"normals", s.normals, bytes_of_list(plan.normals), D3D11_BIND_SHADER_RESOURCE, 12},
        {"frame_slices", s.frame_slices, bytes_of_list(plan.frame_slices), D3D11_BIND_SHADER_RESOURCE, 4},
        {"bases", s.bases, bytes_of_list(plan.bases), D3D11_BIND_VERTEX_BUFFER, 0},
    };
    for (const auto& w : wants) {
        SCOPED_TRACE(w.name);
        if (w.bytes.empty()) {
            EXPECT_FALSE(w.buffer.buffer);
            continue;
        }
        ASSERT_TRUE(w.buffer.buffer);
        D3D11_BUFFER_DESC desc{};
        w.buffer.buffer->GetDesc(&desc);
        EXPECT_EQ(desc.ByteWidth, w.bytes.size());
        EXPECT_EQ(desc.Usage, D3D11_USAGE_IMMUTABLE);
        EXPECT_EQ(desc.CPUAccessFlags, 0u);
        EXPECT_EQ(desc.BindFlags, w.bind);
        EXPECT_EQ(desc.StructureByteStride, w.stride);
        EXPECT_EQ(desc.MiscFlags, w.stride ? UINT(D3D11_RESOURCE_MISC_BUFFER_STRUCTURED) : 0u);
        EXPECT_EQ(bool(w.buffer.view), w.stride != 0);
        EXPECT_EQ(read_buffer(d, w.buffer.buffer.Get()), w.bytes);
    }
}

// An empty scene uploads one placeholder element per list (no buffer is ever empty) and no base
// buffer.
TEST(NativeRendererD3d, AnEmptySceneHasOnePlaceholderPerBufferAndNoBases) {
    testing::D3dDevice d;
    ASSERT_EQ(d.result, S_OK);
    auto r = create(d.device.Get(), d.context.Get(), bytecode::native);
    ASSERT_TRUE(r) << r.error();
    const scene::NativeScene empty;
    auto plan = upload::plan_upload(empty);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_TRUE(plan->bases.empty());
    EXPECT_EQ(plan->vertices.size() + plan->indices.size() + plan->mats.size() + plan->statics.size() +
                  plan->normals.size() + plan->frame_slices.size(),
              6u);
    ASSERT_TRUE(upload_scene(**r, empty));
    expect_scene_buffers(d, (*r)->scene, *plan);
}

TEST(NativeRendererD3d, TheTestSceneIsUploaded) {
    testing::D3dDevice d;
    ASSERT_EQ(d.result, S_OK);
    auto r = create(d.device.Get(), d.context.Get(), bytecode::native);
    ASSERT_TRUE(r) << r.error();
    const auto& ts = test_world();
    auto plan = upload::plan_upload(ts.scene);
    ASSERT_TRUE(plan) << plan.error();
    auto stats = upload_scene(**r, ts.scene);
    ASSERT_TRUE(stats) << stats.error();
    auto want = plan->stats;
    want.milliseconds = stats->milliseconds;
    EXPECT_EQ(*stats, want);
    EXPECT_GT(stats->milliseconds, 0.0);
    const auto& s = (*r)->scene;
    EXPECT_TRUE(s.ready);
    ASSERT_EQ(s.arrays.size(), plan->textures.arrays.size());
    for (size_t a = 0; a < s.arrays.size(); ++a) {
        D3D11_TEXTURE2D_DESC td{};
        s.arrays[a].texture->GetDesc(&td);
        const auto& want_array = plan->textures.arrays[a];
        EXPECT_EQ(td.Width, want_array.width);
        EXPECT_EQ(td.Height, want_array.height);
        EXPECT_EQ(td.MipLevels, want_array.mips);
        EXPECT_EQ(td.ArraySize, want_array.slices.size());
    }
    ASSERT_FALSE(plan->bases.empty());
    expect_scene_buffers(d, s, *plan);
    EXPECT_EQ(s.records.keys, plan->batches);
    EXPECT_EQ(s.records.merged.size(), plan->merged.size());
    EXPECT_EQ(s.records.static_count, ts.scene.statics.size());
    EXPECT_EQ(s.base_ranges.size(), ts.scene.statics.size());

    // The last array's last slice, level 0, read back: the texels build_array converts.
    const auto& last = plan->textures.arrays.back();
    const auto slices = texture_arrays::build_array(ts.scene, last);
    D3D11_TEXTURE2D_DESC sd{};
    s.arrays.back().texture->GetDesc(&sd);
    sd.MipLevels = sd.ArraySize = 1;
    sd.Usage = D3D11_USAGE_STAGING;
    sd.BindFlags = 0;
    sd.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    ComPtr<ID3D11Texture2D> staging;
    ASSERT_EQ(d.device->CreateTexture2D(&sd, nullptr, &staging), S_OK);
    const UINT sub = D3D11CalcSubresource(0, static_cast<UINT>(slices.size() - 1), last.mips);
    d.context->CopySubresourceRegion(staging.Get(), 0, 0, 0, 0, s.arrays.back().texture.Get(), sub, nullptr);
    D3D11_MAPPED_SUBRESOURCE m{};
    ASSERT_EQ(d.context->Map(staging.Get(), 0, D3D11_MAP_READ, 0, &m), S_OK);
    std::vector<uint32_t> got(size_t(last.width) * last.height);
    for (uint32_t y = 0; y < last.height; ++y)
        std::memcpy(got.data() + size_t(y) * last.width, static_cast<const uint8_t*>(m.pData) + y * m.RowPitch,
                    last.width * 4);
    d.context->Unmap(staging.Get(), 0);
    EXPECT_EQ(got, slices.back().front().words);

    // A second upload replaces the first.
    ASSERT_TRUE(upload_scene(**r, ts.scene));
    EXPECT_EQ((*r)->scene.arrays.size(), plan->textures.arrays.size());
}

// A colour target (RGBA8) and a depth-stencil target of one size, with a read-back of the colour.
struct ViewTargets {
    ComPtr<ID3D11Texture2D> colour, depth;
    ComPtr<ID3D11RenderTargetView> rtv;
    ComPtr<ID3D11DepthStencilView> dsv;
    UINT width, height;
    ViewTargets(ID3D11Device* device, UINT w, UINT h) : width(w), height(h) {
        D3D11_TEXTURE2D_DESC td{};
        td.Width = w;
        td.Height = h;
        td.MipLevels = td.ArraySize = 1;
        td.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
        td.SampleDesc = {1, 0};
        td.Usage = D3D11_USAGE_DEFAULT;
        td.BindFlags = D3D11_BIND_RENDER_TARGET;
        device->CreateTexture2D(&td, nullptr, &colour);
        if (colour) device->CreateRenderTargetView(colour.Get(), nullptr, &rtv);
        td.Format = DXGI_FORMAT_D32_FLOAT_S8X24_UINT;
        td.BindFlags = D3D11_BIND_DEPTH_STENCIL;
        device->CreateTexture2D(&td, nullptr, &depth);
        if (depth) device->CreateDepthStencilView(depth.Get(), nullptr, &dsv);
    }
    Targets targets() const { return {rtv.Get(), dsv.Get(), nullptr, width, height}; }
    std::vector<uint32_t> read(ID3D11Device* device, ID3D11DeviceContext* context) const {
        D3D11_TEXTURE2D_DESC td{};
        colour->GetDesc(&td);
        td.Usage = D3D11_USAGE_STAGING;
        td.BindFlags = 0;
        td.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
        ComPtr<ID3D11Texture2D> staging;
        std::vector<uint32_t> out(size_t(width) * height);
        if (FAILED(device->CreateTexture2D(&td, nullptr, &staging))) return {};
        context->CopyResource(staging.Get(), colour.Get());
        D3D11_MAPPED_SUBRESOURCE m{};
        if (FAILED(context->Map(staging.Get(), 0, D3D11_MAP_READ, 0, &m))) return {};
        for (UINT y = 0; y < height; ++y)
            std::memcpy(out.data() + size_t(y) * width, static_cast<const uint8_t*>(m.pData) + y * m.RowPitch, width * 4);
        context->Unmap(staging.Get(), 0);
        return out;
    }
};

// A frame planned for the uploaded scene and made current.
void set_planned_frame(NativeRenderer& r, const native::FrameData& frame) {
    const auto facts = r.scene.records.facts();
    auto input = backing::prepare_frame(frame, facts.static_count, {}, 0.0);
    auto plan = plan_frame(facts, frame, input.words);
    ASSERT_TRUE(set_frame(r, plan, input, {}));
}

// The ground quad of a sky with its horizon across the middle of a full-width view covers the
// lower half of the view's rectangle exactly in the ground's colour; the rest of the target keeps
// its colour.
TEST(NativeRendererD3d, AViewDrawsItsGroundBelowTheHorizon) {
    testing::D3dDevice d;
    ASSERT_EQ(d.result, S_OK);
    auto r = create(d.device.Get(), d.context.Get(), bytecode::native);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(upload_scene(**r, scene::NativeScene{}));
    native::FrameData frame;
    auto& view = frame.views.emplace_back();
    view.eye = {10, 20, 30};
    view.viewport = {0, 0, 640, 480};
    view.projection = {{320, 240}, {320, 320}, 10, 6000};
    view.rotation = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    view.sky = native::Sky{};
    view.sky->ground = true;
    view.sky->ground_colour = 0x204060;
    view.sky->texture = 12345;  // not in the scene: no sky quad
    view.sky->horizon = 240;
    set_planned_frame(**r, frame);
    ViewTargets t(d.device.Get(), 64, 48);
    const float blue[4] = {0, 0, 1, 1};
    d.context->ClearRenderTargetView(t.rtv.Get(), blue);
    const TargetSize size{64, 48, 640, 480, 0};
    // Past the frame's views: nothing drawn.
    auto none = draw_view(**r, frame, 1, t.targets(), size, 1);
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(t.read(d.device.Get(), d.context.Get()), std::vector<uint32_t>(64 * 48, 0xFFFF0000u));
    auto stats = draw_view(**r, frame, 0, t.targets(), size, 1);
    ASSERT_TRUE(stats) << stats.error();
    EXPECT_EQ(*stats, DrawStats{});  // the quads are not counted
    unbind(**r);
    const auto pixels = t.read(d.device.Get(), d.context.Get());
    ASSERT_EQ(pixels.size(), 64u * 48u);
    EXPECT_EQ(pixels[10 * 64 + 5], 0xFFFF0000u);
    EXPECT_EQ(pixels[23 * 64 + 63], 0xFFFF0000u);
    EXPECT_EQ(pixels[24 * 64 + 0], 0xFF604020u);  // 0x204060 as red 0x20, green 0x40, blue 0x60
    EXPECT_EQ(pixels[47 * 64 + 40], 0xFF604020u);
}

// The test scene drawn from its camera at t = 2: the executor's counts are the planners', and
// the device saw as many primitives as the counts' triangles when it can count them.
TEST(NativeRendererD3d, TheTestSceneIsDrawnAsPlanned) {
    testing::D3dDevice d;
    ASSERT_EQ(d.result, S_OK);
    auto r = create(d.device.Get(), d.context.Get(), bytecode::native);
    ASSERT_TRUE(r) << r.error();
    const auto& ts = test_world();
    ASSERT_TRUE(upload_scene(**r, ts.scene));
    native::FrameData frame;
    animate::animate(ts, 2.0, frame);
    ASSERT_FALSE(frame.views.empty());
    set_planned_frame(**r, frame);
    ASSERT_TRUE((*r)->frame.ready);

    // The planners' view of the same frame.
    const auto& view = frame.views[0];
    const auto planes = view_planes(view, 0);
    list::Scratch scratch;
    DrawStats want;
    const auto& st = (*r)->frame;
    const std::array<float, 3> offset{float(st.origin[0] - view.eye[0]), float(st.origin[1] - view.eye[1]),
                                      float(st.origin[2] - view.eye[2])};
    list::build((*r)->scene.records.list(), st, {}, planes, offset, view.rotation,
                (*r)->backing_input.tested_objects() > 0, scratch, want);
    list::count_draws(scratch.items, (*r)->scene.records.keys, want);
    ASSERT_GT(want.draws, 0u);

    ViewTargets t(d.device.Get(), 320, 240);
    D3D11_QUERY_DESC qd{D3D11_QUERY_PIPELINE_STATISTICS, 0};
    ComPtr<ID3D11Query> query;
    const bool counting = SUCCEEDED(d.device->CreateQuery(&qd, &query));
    if (counting) d.context->Begin(query.Get());
    auto stats = draw_view(**r, frame, 0, t.targets(), {320, 240, 640, 480, 0}, 2);
    ASSERT_TRUE(stats) << stats.error();
    unbind(**r);
    EXPECT_EQ(*stats, want);
    EXPECT_EQ((*r)->stats, want);
    if (!counting) {
        std::printf("this Direct3D has no pipeline statistics: primitives not counted\n");
        return;
    }
    d.context->End(query.Get());
    D3D11_QUERY_DATA_PIPELINE_STATISTICS ps{};
    d.context->Flush();
    HRESULT hr = S_FALSE;
    ASSERT_TRUE(gpu_wait_until([&] { return (hr = d.context->GetData(query.Get(), &ps, sizeof ps, 0)) != S_FALSE; }))
        << "the pipeline statistics did not come back in two minutes";
    if (hr != S_OK || ps.IAPrimitives == 0)
        std::printf("this Direct3D counts no primitives (Wine): primitives not checked\n");
    else
    {
        // Each sky or ground quad is a strip of two triangles.
        uint64_t quads = 0;
        if (view.sky) {
            std::optional<uint32_t> layer;
            if (auto f = (*r)->scene.lookup.find(view.sky->texture); f != (*r)->scene.lookup.end()) layer = f->second.slice;
            const auto q = sky_quads(*view.sky, view, planes, layer);
            quads = (q.sky ? 1 : 0) + (q.ground ? 1 : 0);
        }
        std::printf("primitives: %llu (%llu triangles, %llu quads)\n", (unsigned long long)ps.IAPrimitives,
                    (unsigned long long)want.triangles, (unsigned long long)quads);
        EXPECT_EQ(ps.IAPrimitives, want.triangles + 2 * quads);
    }
}

// The display backend's view of the renderer, made by the factory the application passes: the
// test scene uploaded, a frame set and its main view drawn into the backend's targets, unbound,
// and the frame timed by the GPU timer ring.
TEST(NativeRendererD3d, TheBackendsFactoryMakesAWorkingRenderer) {
    testing::D3dDevice d;
    ASSERT_EQ(d.result, S_OK);
    auto made = native_renderer_factory(bytecode::native)(d.device.Get(), d.context.Get());
    ASSERT_TRUE(made) << made.error();
    auto& r = **made;
    const auto& ts = test_world();
    auto counts = r.upload_scene(ts.scene);
    ASSERT_TRUE(counts) << counts.error();
    EXPECT_EQ(counts->static_triangles, upload::plan_upload(ts.scene)->stats.static_triangles);
    native::FrameData frame;
    animate::animate(ts, 4.0, frame);
    ViewTargets t(d.device.Get(), 320, 240);
    d3d::NativeTargets targets{t.rtv.Get(), t.dsv.Get(), {320, 240}, {640, 480}, 0.0f, nullptr};
    const bool timed = r.begin_timing();
    EXPECT_TRUE(timed);
    ASSERT_TRUE(r.set_frame(frame));
    auto stats = r.draw_view(frame, 0, targets, 1);
    ASSERT_TRUE(stats) << stats.error();
    r.unbind();
    r.end_timing();
    EXPECT_GT(stats->draws, 0u);
    EXPECT_GT(stats->chunks, 0u);
    EXPECT_GT(stats->triangles, 0u);
    EXPECT_TRUE(r.begin_timing());  // a second stretch on a free timer
    r.end_timing();
    d.context->Flush();
    std::vector<double> ms;
    EXPECT_TRUE(gpu_wait_until([&] {
        const auto got = r.collect_timing_ms();
        ms.insert(ms.end(), got.begin(), got.end());
        return ms.size() >= 2;
    })) << "the two timed stretches gave " << ms.size() << " samples in two minutes";
    EXPECT_EQ(ms.size(), 2u);
    for (const double v : ms) EXPECT_GE(v, 0.0);
    EXPECT_TRUE(r.take_backing_results(true).empty());
}

// The backing test's counting steps in a view of the test scene: the tested statics' bases are
// drawn once per counter of steps 1 and 2 and the tested moving objects' draws once per counter
// of step 3 (the device counts every primitive), and the view's counters come back through the
// read-back queue with the frame's stamp, the statics in test-slot order and the objects.
TEST(NativeRendererD3d, TheBackingTestCountsBetweenTheOpaquePasses) {
    testing::D3dDevice d;
    ASSERT_EQ(d.result, S_OK);
    auto r = create(d.device.Get(), d.context.Get(), bytecode::native);
    ASSERT_TRUE(r) << r.error();
    const auto& ts = test_world();
    ASSERT_TRUE(upload_scene(**r, ts.scene));
    native::FrameData frame;
    animate::animate(ts, 2.0, frame);
    frame.stamp = 7 * 4 + 1;
    const auto statics = ts.scene.statics.size();
    frame.static_backing.assign(statics, 1);  // every static in the first opaque pass
    std::vector<uint32_t> tested;  // every 7th static with a base
    const auto& ranges = (*r)->scene.base_ranges;
    for (uint32_t i = 0, with_base = 0; i < statics; ++i) {
        if (ranges[i].second == 0 || with_base++ % 7 != 0) continue;
        frame.static_backing[i] = 1 | native::kBackingTest1;
        tested.push_back(i);
    }
    ASSERT_FALSE(tested.empty());
    ASSERT_FALSE(frame.dynamic_instances.empty());
    frame.instance_tests.assign(frame.dynamic_instances.size(), {});
    frame.instance_tests[0] = {frame.dynamic_instances[0].position[1], 0};
    const auto facts = (*r)->scene.records.facts();
    std::vector<backing::BaseRange> bases;
    for (const auto& [first, count] : (*r)->scene.base_ranges) bases.push_back({first, count});
    auto input = backing::prepare_frame(frame, facts.static_count, bases, frame.views[0].eye[1]);
    auto plan = plan_frame(facts, frame, input.words);
    ASSERT_TRUE(set_frame(**r, plan, input, {}));
    ASSERT_TRUE((*r)->frame.backing_given);
    const auto base_triangles = (*r)->backing_input.base_indices.size() / 3;
    ASSERT_GT(base_triangles, 0u);

    ViewTargets t(d.device.Get(), 320, 240);
    D3D11_QUERY_DESC qd{D3D11_QUERY_PIPELINE_STATISTICS, 0};
    ComPtr<ID3D11Query> query;
    ASSERT_EQ(d.device->CreateQuery(&qd, &query), S_OK);
    d.context->Begin(query.Get());
    auto stats = draw_view(**r, frame, 0, t.targets(), {320, 240, 640, 480, 0}, 2);
    ASSERT_TRUE(stats) << stats.error();
    unbind(**r);
    d.context->End(query.Get());
    EXPECT_FALSE((*r)->counting);
    uint64_t dynamic = 0;
    for (const auto& b : (*r)->scratch.backing) dynamic += uint64_t(b.index_count / 3) * b.instance_count;
    const auto& view = frame.views[0];
    uint64_t quads = 0;
    if (view.sky) {
        std::optional<uint32_t> layer;
        if (auto f = (*r)->scene.lookup.find(view.sky->texture); f != (*r)->scene.lookup.end()) layer = f->second.slice;
        const auto q = sky_quads(*view.sky, view, view_planes(view, 0), layer);
        quads = (q.sky ? 1 : 0) + (q.ground ? 1 : 0);
    }
    d.context->Flush();
    D3D11_QUERY_DATA_PIPELINE_STATISTICS ps{};
    HRESULT hr = S_FALSE;
    ASSERT_TRUE(gpu_wait_until([&] { return (hr = d.context->GetData(query.Get(), &ps, sizeof ps, 0)) != S_FALSE; }))
        << "the pipeline statistics did not come back in two minutes";
    if (hr != S_OK || ps.IAPrimitives == 0) {
        std::printf("this Direct3D counts no primitives: counting draws not checked\n");
    } else {
        std::printf("primitives: %llu = %llu + %llu quads + 5 x %llu bases + 3 x %llu moving\n",
                    (unsigned long long)ps.IAPrimitives, (unsigned long long)stats->triangles,
                    (unsigned long long)quads, (unsigned long long)base_triangles, (unsigned long long)dynamic);
        EXPECT_EQ(ps.IAPrimitives, stats->triangles + 2 * quads + 5 * base_triangles + 3 * dynamic);
    }

    const auto results = take_backing_results(**r, true);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].stamp, frame.stamp);
    EXPECT_EQ(results[0].view, 0u);
    ASSERT_EQ(results[0].statics.size(), tested.size());
    for (size_t i = 0; i < tested.size(); ++i) {
        EXPECT_EQ(results[0].statics[i].first, tested[i]);
        EXPECT_EQ(results[0].statics[i].second.tested, 1u);
    }
    ASSERT_EQ(results[0].objects.size(), 1u);
    EXPECT_EQ(results[0].objects[0].first, 0u);
    EXPECT_TRUE(take_backing_results(**r, true).empty());
}

// ---- Pictures of the native program ----------------------------------------------------------

void save_png(const std::string& name, uint32_t width, uint32_t height, const std::vector<uint32_t>& words) {
    const auto bytes = png::write_png(width, height, words);
    std::ofstream(testing::picture_path(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

uint32_t rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a = 255) { return r | g << 8 | b << 16 | a << 24; }

::testing::AssertionResult near_rgb(uint32_t got, std::array<double, 3> want, double tolerance) {
    const double c[3] = {double(got & 255), double(got >> 8 & 255), double(got >> 16 & 255)};
    for (int i = 0; i < 3; ++i)
        if (std::abs(c[i] - want[size_t(i)]) > tolerance)
            return ::testing::AssertionFailure() << "(" << c[0] << ", " << c[1] << ", " << c[2] << ") against ("
                                                 << want[0] << ", " << want[1] << ", " << want[2] << ")";
    return ::testing::AssertionSuccess();
}
std::array<double, 3> rgb_of(uint32_t word) { return {double(word & 255), double(word >> 8 & 255), double(word >> 16 & 255)}; }

// The views of these tests look along +z from the eye, level, with the game's 640 x 480
// projection centred (scale 320); drawn into a 160 x 120 target, a quarter of the game's pixels.
constexpr uint32_t kTw = 160, kTh = 120;
const std::array<double, 3> kEye{5000.0, 40.0, 5000.0};

native::View level_view() {
    native::View v;
    v.eye = kEye;
    v.viewport = {0, 0, 640, 480};
    v.projection = {{320, 240}, {320, 320}, 16, 40000};
    v.rotation = {1, 0, 0, 0, -1, 0, 0, 0, 1};
    return v;
}

// Draws view 0 of `frame` (the frame set last) into fresh kTw x kTh targets cleared to black and
// reads the colour back, saving it as the picture `name`.
std::expected<std::vector<uint32_t>, std::string> draw_level_view(testing::D3dDevice& d, NativeRenderer& r,
                                                                  const native::FrameData& frame, const char* name) {
    ViewTargets t(d.device.Get(), kTw, kTh);
    const float black[4] = {0, 0, 0, 1};
    d.context->ClearRenderTargetView(t.rtv.Get(), black);
    auto stats = draw_view(r, frame, 0, t.targets(), {kTw, kTh, 640, 480, 0}, 0);
    if (!stats) return std::unexpected(stats.error());
    unbind(r);
    auto px = t.read(d.device.Get(), d.context.Get());
    if (px.size() != size_t(kTw) * kTh) return std::unexpected(std::string("the target could not be read back"));
    save_png(name, kTw, kTh, px);
    return px;
}

// Where a point (relative to the eye, y up) lands in the target: the game's screen position
// cx + sx x / z, cy + sy (view y) / z, scaled to the target.
std::array<double, 2> target_of(double x, double y, double z) {
    return {(320.0 + 320.0 * x / z) * kTw / 640.0, (240.0 + 320.0 * -y / z) * kTh / 480.0};
}

// The target rectangle of a wall facing the view at depth z from x0 to x1 and y0 to y1 (relative
// to the eye): left, top, right, bottom.
std::array<double, 4> wall_rect(double x0, double y0, double x1, double y1, double z) {
    const auto a = target_of(x0, y1, z), b = target_of(x1, y0, z);
    return {a[0], a[1], b[0], b[1]};
}

// Pixel centres inside a rectangle, and those within `margin` of its edges (undecided).
struct Centres {
    int inside = 0, undecided = 0;
};
bool centre_in(const std::array<double, 4>& r, double x, double y, double margin) {
    return x > r[0] + margin && x < r[2] - margin && y > r[1] + margin && y < r[3] - margin;
}

// A wall facing the view: a static of one quad at depth z (relative to the eye), its corners'
// uv from (0, 0) at the top left to (1, 1), in one material and vertex colour.
void add_wall(scene::NativeScene& sc, double x0, double y0, double x1, double y1, double z, uint32_t material,
              std::array<uint8_t, 4> colour = {255, 255, 255, 255}) {
    auto& mesh = sc.meshes.emplace_back();
    const float w = float(x1 - x0), h = float(y1 - y0);
    mesh.vertices = {{.position = {0, h, 0}, .uv = {0, 0}, .colour = colour},
                     {.position = {w, h, 0}, .uv = {1, 0}, .colour = colour},
                     {.position = {w, 0, 0}, .uv = {1, 1}, .colour = colour},
                     {.position = {0, 0, 0}, .uv = {0, 1}, .colour = colour}};
    mesh.indices = {0, 1, 2, 0, 2, 3};
    mesh.ranges = {{0, 6, material}};
    sc.statics.push_back({.placement = {.origin = {kEye[0] + x0, kEye[1] + y0, kEye[2] + z}},
                          .mesh = uint32_t(sc.meshes.size() - 1)});
}

// An RGBA8 texture (format 10) of width x height words.
uint32_t add_texture(scene::NativeScene& sc, uint32_t width, uint32_t height, const std::vector<uint32_t>& words) {
    auto& t = sc.textures.emplace_back();
    t.format = 10;
    t.width = width;
    t.height = height;
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i) t.texels.push_back(uint8_t(w >> (8 * i)));
    return uint32_t(sc.textures.size() - 1);
}

// One view of our own scene: the sky texture above the horizon (point sampled), the ground colour
// below it, an untextured static far away in the fog and one near, a chroma-keyed wall whose
// keyed quarter shows what lies behind it, and a moving object half dissolved (blended by the
// alpha the dissolve leaves). Every pixel checked is worked out here from the texels, the
// projection and the native program's C++ model of the fog table.
TEST(NativeRendererD3d, SkyFogKeyAndDissolveAreDrawnAsWorkedOut) {
    testing::D3dDevice d;
    ASSERT_EQ(d.result, S_OK);
    auto r = create(d.device.Get(), d.context.Get(), bytecode::native);
    ASSERT_TRUE(r) << r.error();

    scene::NativeScene sc;
    std::vector<uint32_t> sky_texels;
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) sky_texels.push_back(rgba(x * 16, y * 16, 255 - x * 8));
    const uint32_t sky = add_texture(sc, 16, 16, sky_texels);
    const std::vector<uint32_t> key_texels = {rgba(255, 0, 255), rgba(230, 20, 20), rgba(20, 230, 20), rgba(20, 20, 230)};
    const uint32_t keyed_texture = add_texture(sc, 2, 2, key_texels);
    const uint32_t smoke_texture = add_texture(sc, 2, 2, std::vector<uint32_t>(4, rgba(200, 200, 40)));
    sc.materials.push_back({.cull = 0});                                                       // 0 untextured
    sc.materials.push_back({.textured = 1, .texture = keyed_texture, .kind = scene::ChromaKey{0xFF00FF}, .cull = 0});
    sc.materials.push_back({.textured = 1,
                            .texture = smoke_texture,
                            .kind = scene::Blend{scene::BlendFactor::SrcAlpha, scene::BlendFactor::InvSrcAlpha},
                            .cull = 0});
    const std::array<double, 5> far_wall{-6000, -2000, -2000, 2000, 20000}, near_wall{100, -60, 300, 60, 600},
        key_wall{-300, -150, -100, 150, 800};
    add_wall(sc, far_wall[0], far_wall[1], far_wall[2], far_wall[3], far_wall[4], 0, {200, 40, 40, 255});
    add_wall(sc, near_wall[0], near_wall[1], near_wall[2], near_wall[3], near_wall[4], 0, {40, 200, 40, 255});
    add_wall(sc, key_wall[0], key_wall[1], key_wall[2], key_wall[3], key_wall[4], 1);
    // The moving object's mesh: the same quad, drawn once per instance.
    scene::SceneMesh smoke = sc.meshes[0];  // 4000 x 4000
    smoke.ranges = {{0, 6, 2}};
    for (auto& v : smoke.vertices) {
        v.position = {v.position[0] / 4000 * 200, v.position[1] / 4000 * 80, 0};
        v.colour = {255, 255, 255, 255};
    }
    sc.meshes.push_back(std::move(smoke));
    const uint32_t smoke_mesh = uint32_t(sc.meshes.size() - 1);
    ASSERT_TRUE(upload_scene(**r, sc));

    native::FrameData frame;
    auto& view = frame.views.emplace_back(level_view());
    view.sky = native::Sky{true, 0x305070, sky, {0, 256, 0, 256}, 240};
    native::Fog fog;
    for (int i = 0; i < 64; ++i) fog.table[size_t(i)] = uint8_t(i < 40 ? 0 : (i * 37) % 256);  // none below w 1024
    fog.colour = 0xA0B0C0;
    view.fog = fog;
    const std::array<double, 5> smoke_wall{500, -160, 700, -80, 700};  // 200 x 80, below the horizon
    frame.dynamic_instances.push_back({.position = {kEye[0] + smoke_wall[0], kEye[1] + smoke_wall[1], kEye[2] + smoke_wall[4]},
                                       .mesh = smoke_mesh});
    frame.dynamic_dissolve.push_back({.on = 1, .phase0 = 0, .flags = 0, .phase1 = 0, .t = 0.25f});
    set_planned_frame(**r, frame);

    const auto drawn_view = draw_level_view(d, **r, frame, "native-own-scene.png");
    ASSERT_TRUE(drawn_view) << drawn_view.error();
    const auto& px = *drawn_view;

    std::array<float, 64> table{};
    for (int i = 0; i < 64; ++i) table[size_t(i)] = fog.table[size_t(i)] / 255.0f;
    const std::array<double, 3> fog_rgb{0xA0, 0xB0, 0xC0};
    const auto fogged = [&](std::array<double, 3> c, double z) {
        const double f = shader::fog_from_w(table, float(z));
        return std::array<double, 3>{c[0] + (fog_rgb[0] - c[0]) * f, c[1] + (fog_rgb[1] - c[1]) * f,
                                     c[2] + (fog_rgb[2] - c[2]) * f};
    };
    const auto rect_of = [](const std::array<double, 5>& w) { return wall_rect(w[0], w[1], w[2], w[3], w[4]); };
    const auto far_r = rect_of(far_wall), near_r = rect_of(near_wall), key_r = rect_of(key_wall), smoke_r = rect_of(smoke_wall);
    const double key_mid_x = (key_r[0] + key_r[2]) / 2, key_mid_y = (key_r[1] + key_r[3]) / 2;
    ASSERT_GT(shader::fog_from_w(table, 20000.0f), 0.1f);
    ASSERT_EQ(shader::fog_from_w(table, 800.0f), 0.0f);

    std::array<int, 7> checked{};  // sky, ground, far, near, keyed, key texels, dissolve
    for (uint32_t y = 0; y < kTh; ++y)
        for (uint32_t x = 0; x < kTw; ++x) {
            const double cx = x + 0.5, cy = y + 0.5;
            const uint32_t p = px[size_t(y) * kTw + x];
            const auto any_edge = [&](const std::array<double, 4>& r) {
                return centre_in(r, cx, cy, -0.3) && !centre_in(r, cx, cy, 0.3);
            };
            if (any_edge(far_r) || any_edge(near_r) || any_edge(key_r) || any_edge(smoke_r)) continue;
            if (std::abs(cx - key_mid_x) < 0.3 || std::abs(cy - key_mid_y) < 0.3 || std::abs(cy - 60.0) < 0.3) continue;
            // What lies behind the keyed wall's transparent quarter, and elsewhere.
            const bool in_key = centre_in(key_r, cx, cy, 0);
            const bool keyed = in_key && cx < key_mid_x && cy < key_mid_y;
            if (in_key && !keyed) {
                const uint32_t texel = key_texels[(cy < key_mid_y ? 0 : 2) + (cx < key_mid_x ? 0 : 1)];
                ++checked[5];
                ASSERT_TRUE(near_rgb(p, rgb_of(texel), 0.5)) << "the keyed wall's texel at " << x << "," << y;
                continue;
            }
            if (centre_in(near_r, cx, cy, 0)) {
                ++checked[3];
                ASSERT_TRUE(near_rgb(p, {40, 200, 40}, 0.5)) << "the near static (no fog) at " << x << "," << y;
                continue;
            }
            if (centre_in(smoke_r, cx, cy, 0)) {
                // Dissolving out at t 0.25: alpha 0.75 over the ground.
                ++checked[6];
                ASSERT_TRUE(near_rgb(p, {200 * 0.75 + 0x30 * 0.25, 200 * 0.75 + 0x50 * 0.25, 40 * 0.75 + 0x70 * 0.25}, 1.5))
                    << "the dissolving object at " << x << "," << y;
                continue;
            }
            if (centre_in(far_r, cx, cy, 0)) {
                ++checked[keyed ? 4 : 2];
                ASSERT_TRUE(near_rgb(p, fogged({200, 40, 40}, 20000), 2.0))
                    << "the fogged far static" << (keyed ? " through the keyed texel" : "") << " at " << x << "," << y;
                continue;
            }
            if (cy < 60.0) {
                const double u = cx / kTw * 16, v = cy / 60.0 * 16;
                if (std::abs(u - std::round(u)) < 0.05 || std::abs(v - std::round(v)) < 0.05) continue;
                ++checked[keyed ? 4 : 0];
                ASSERT_TRUE(near_rgb(p, rgb_of(sky_texels[size_t(v) * 16 + size_t(u)]), 0.5))
                    << "the sky" << (keyed ? " through the keyed texel" : "") << " at " << x << "," << y;
            } else {
                ++checked[1];
                ASSERT_EQ(p & 0xFFFFFF, 0x705030u) << "the ground at " << x << "," << y;
            }
        }
    for (size_t i = 0; i < checked.size(); ++i) EXPECT_GT(checked[i], 8) << "part " << i << " never checked";
}

// Statics fading in or out are drawn through a 4 x 4 ordered dither of the target's pixels: five
// walls side by side with fades 9, 40, 100, 200 and 255, and every pixel centre inside a wall is
// drawn in the wall's colour or left black as the C++ model of the dither (shader::fade_draws)
// says for that pixel and fade; fade 255 draws every pixel. Away from the walls nothing is drawn.
TEST(NativeRendererD3d, PartlyFadedStaticsAreDitheredAsWorkedOut) {
    testing::D3dDevice d;
    ASSERT_EQ(d.result, S_OK);
    auto r = create(d.device.Get(), d.context.Get(), bytecode::native);
    ASSERT_TRUE(r) << r.error();
    scene::NativeScene sc;
    sc.materials.push_back({.cull = 0});
    const std::array<uint8_t, 5> fades{9, 40, 100, 200, 255};
    std::vector<std::array<double, 4>> rects;
    for (size_t i = 0; i < fades.size(); ++i) {
        const double x0 = -450.0 + 180.0 * double(i), x1 = x0 + 160.0;
        add_wall(sc, x0, -200, x1, 200, 500, 0, {200, 150, 100, 255});
        rects.push_back(wall_rect(x0, -200, x1, 200, 500));
    }
    ASSERT_TRUE(upload_scene(**r, sc));
    native::FrameData frame;
    frame.views.push_back(level_view());
    frame.static_fades.assign(fades.begin(), fades.end());
    set_planned_frame(**r, frame);
    const auto drawn_view = draw_level_view(d, **r, frame, "native-faded-statics.png");
    ASSERT_TRUE(drawn_view) << drawn_view.error();
    const auto& px = *drawn_view;

    std::array<int, 5> drawn{}, want_drawn{};
    int outside = 0;
    for (uint32_t y = 0; y < kTh; ++y)
        for (uint32_t x = 0; x < kTw; ++x) {
            const double cx = x + 0.5, cy = y + 0.5;
            const uint32_t p = px[size_t(y) * kTw + x];
            std::optional<size_t> wall;
            bool near_edge = false;
            for (size_t i = 0; i < rects.size(); ++i) {
                if (centre_in(rects[i], cx, cy, 0.3)) wall = i;
                else if (centre_in(rects[i], cx, cy, -0.3)) near_edge = true;
            }
            if (near_edge) continue;
            if (!wall) {
                ++outside;
                ASSERT_EQ(p, 0xFF000000u) << "outside the walls at " << x << "," << y;
                continue;
            }
            const uint8_t f = fades[*wall];
            const bool want = f == 255 || shader::fade_draws(f, x, y);
            want_drawn[*wall] += want;
            drawn[*wall] += (p & 0xFFFFFF) != 0;
            if (want) {
                ASSERT_EQ(p, rgba(200, 150, 100)) << "fade " << int(f) << ": drawn at " << x << "," << y;
            } else {
                ASSERT_EQ(p, 0xFF000000u) << "fade " << int(f) << ": left out at " << x << "," << y;
            }
        }
    EXPECT_GT(outside, 1000);
    for (size_t i = 0; i < fades.size(); ++i) {
        std::printf("fade %3d: %d pixels drawn\n", int(fades[i]), drawn[i]);
        EXPECT_EQ(drawn[i], want_drawn[i]) << "fade " << int(fades[i]);
        EXPECT_GT(want_drawn[i], 0) << "fade " << int(fades[i]);
    }
}

// The backing test's counters from the real counting shaders, against the pixels worked out
// from the projection: a tested wall in the second opaque pass, a nearer wall in the first pass
// covering its right end, and a farther one in the first pass behind its lower left. Counted
// after the first pass: every pixel of the wall's base (the whole wall, lower than 100 units),
// those not behind the nearer wall, those where nothing was drawn yet; after the first two
// passes: the wall's own pixels count as visible, none as sky.
TEST(NativeRendererD3d, TheBackingCountersCountTheBasesPixels) {
    testing::D3dDevice d;
    ASSERT_EQ(d.result, S_OK);
    auto r = create(d.device.Get(), d.context.Get(), bytecode::native);
    ASSERT_TRUE(r) << r.error();
    scene::NativeScene sc;
    sc.materials.push_back({.cull = 0});
    const std::array<double, 5> tested{-400, -40, 400, 40, 500}, nearer{100, -140, 300, 160, 300},
        farther{-2000, -1040, 0, 0, 1000};
    for (const auto& w : {nearer, farther, tested}) add_wall(sc, w[0], w[1], w[2], w[3], w[4], 0, {90, 90, 90, 255});
    ASSERT_TRUE(upload_scene(**r, sc));
    ASSERT_EQ((*r)->scene.base_ranges.size(), 3u);
    ASSERT_GT((*r)->scene.base_ranges[2].second, 0u);

    native::FrameData frame;
    frame.views.push_back(level_view());
    frame.stamp = 5 * 4 + 0;
    frame.static_backing = {0, 0, 1 | native::kBackingTest1 | native::kBackingTest2};
    const auto facts = (*r)->scene.records.facts();
    std::vector<backing::BaseRange> bases;
    for (const auto& [first, count] : (*r)->scene.base_ranges) bases.push_back({first, count});
    auto input = backing::prepare_frame(frame, facts.static_count, bases, kEye[1]);
    auto plan = plan_frame(facts, frame, input.words);
    ASSERT_TRUE(set_frame(**r, plan, input, {}));
    const auto drawn_view = draw_level_view(d, **r, frame, "native-backing-walls.png");
    ASSERT_TRUE(drawn_view) << drawn_view.error();
    const auto results = take_backing_results(**r, true);
    ASSERT_EQ(results.size(), 1u);
    ASSERT_EQ(results[0].statics.size(), 1u);
    EXPECT_EQ(results[0].stamp, frame.stamp);
    EXPECT_EQ(results[0].statics[0].first, 2u);
    const native::BackingCounts got = results[0].statics[0].second;

    // The pixel centres of each count, and those too near an edge to call.
    const auto tr = wall_rect(tested[0], tested[1], tested[2], tested[3], tested[4]);
    const auto nr = wall_rect(nearer[0], nearer[1], nearer[2], nearer[3], nearer[4]);
    const auto fr = wall_rect(farther[0], farther[1], farther[2], farther[3], farther[4]);
    Centres area, visible, sky;
    for (uint32_t y = 0; y < kTh; ++y)
        for (uint32_t x = 0; x < kTw; ++x) {
            const double cx = x + 0.5, cy = y + 0.5;
            const auto count = [&](Centres& c, bool in, bool sure) {
                if (!sure) ++c.undecided;
                else c.inside += in;
            };
            const auto sure = [&](const std::array<double, 4>& rect) {
                return centre_in(rect, cx, cy, 0.05) || !centre_in(rect, cx, cy, -0.05);
            };
            const bool in_t = centre_in(tr, cx, cy, 0), in_n = centre_in(nr, cx, cy, 0), in_f = centre_in(fr, cx, cy, 0);
            count(area, in_t, sure(tr));
            count(visible, in_t && !in_n, sure(tr) && sure(nr));
            count(sky, in_t && !in_n && !in_f, sure(tr) && sure(nr) && sure(fr));
        }
    std::printf("counts: area %u (worked out %d, %d undecided), visible %u %u (%d, %d), sky %u %u (%d, %d)\n", got.area,
                area.inside, area.undecided, got.visible[0], got.visible[1], visible.inside, visible.undecided,
                got.sky[0], got.sky[1], sky.inside, sky.undecided);
    ASSERT_GT(sky.inside, 100);
    EXPECT_LT(sky.inside, visible.inside);
    EXPECT_LT(visible.inside, area.inside);
    const auto within = [](uint32_t v, const Centres& c) {
        return int(v) >= c.inside && int(v) <= c.inside + c.undecided;
    };
    EXPECT_TRUE(within(got.area, area)) << got.area;
    EXPECT_TRUE(within(got.visible[0], visible)) << got.visible[0];
    EXPECT_TRUE(within(got.sky[0], sky)) << got.sky[0];
    EXPECT_TRUE(within(got.visible[1], visible)) << got.visible[1];
    EXPECT_EQ(got.sky[1], 0u);
    EXPECT_EQ(got.tested, 3u);
}

// The synthetic test scene from its camera at t = 2 s, both views, with the real program: saved
// to look at. The sky and ground quads cover the main view, so no pixel of it keeps the target's
// colour from before; the mirror's rectangle shows the scene too.
TEST(NativeRendererD3d, TheTestSceneFromItsCameraAtTwoSeconds) {
    testing::D3dDevice d;
    ASSERT_EQ(d.result, S_OK);
    auto made = native_renderer_factory(bytecode::native)(d.device.Get(), d.context.Get());
    ASSERT_TRUE(made) << made.error();
    auto& r = **made;
    const auto& ts = test_world();
    ASSERT_TRUE(r.upload_scene(ts.scene));
    native::FrameData frame;
    animate::animate(ts, 2.0, frame);
    ASSERT_EQ(frame.views.size(), 2u);
    ASSERT_TRUE(r.set_frame(frame));
    constexpr uint32_t W = 640, H = 480;
    const float magenta[4] = {1, 0, 1, 1};
    const auto draw = [&](uint32_t views) {
        ViewTargets t(d.device.Get(), W, H);
        d.context->ClearRenderTargetView(t.rtv.Get(), magenta);
        d.context->ClearDepthStencilView(t.dsv.Get(), D3D11_CLEAR_DEPTH | D3D11_CLEAR_STENCIL, 0.0f, 0);
        const d3d::NativeTargets targets{t.rtv.Get(), t.dsv.Get(), {W, H}, {640, 480}, 0.0f, nullptr};
        for (uint32_t v = 0; v < views; ++v) {
            auto stats = r.draw_view(frame, v, targets, 2);
            if (!stats) {
                ADD_FAILURE() << stats.error();
                return std::vector<uint32_t>{};
            }
            EXPECT_GT(stats->triangles, 0u) << "view " << v;
        }
        r.unbind();
        return t.read(d.device.Get(), d.context.Get());
    };
    const auto px = draw(2);
    ASSERT_EQ(px.size(), size_t(W) * H);
    save_png("native-test-scene.png", W, H, px);
    EXPECT_EQ(std::count(px.begin(), px.end(), rgba(255, 0, 255)), 0) << "pixels the views left as they were";
    // The mirror's rectangle (230, 14) to (410, 78) is not the main view's picture there.
    const auto main_only = draw(1);
    size_t differ = 0, mirror = 0;
    for (uint32_t y = 16; y < 76; ++y)
        for (uint32_t x = 232; x < 408; ++x, ++mirror) differ += px[size_t(y) * W + x] != main_only[size_t(y) * W + x];
    EXPECT_GT(differ, mirror / 2);
}

// With QV_NATIVE_VIS_GPU=1 the backing test times each view on the GPU. The samples are taken
// with the results, never waiting, so the timers come back to the ring and views past its eight
// stay timed, and once 2000 or more timed views are counted the GPU time line goes to the log with
// that count (more than 2000 when the last collection brought several samples at once, as a
// loaded machine's may). Views are drawn until the line comes (a few seconds; half a minute at a
// load of 40 on eight cores), for at most five minutes.
TEST(NativeRendererD3d, TheBackingTestsGpuTimeIsLoggedEvery2000Views) {
    testing::D3dDevice d;
    ASSERT_EQ(d.result, S_OK);
    ASSERT_EQ(_putenv_s("QV_NATIVE_VIS_GPU", " 1"), 0);
    std::vector<std::string> lines;
    auto made = native_renderer_factory(bytecode::native, [&](int level, const std::string& line) {
        if (level == 2) lines.push_back(line);
    })(d.device.Get(), d.context.Get());
    _putenv_s("QV_NATIVE_VIS_GPU", "");
    ASSERT_TRUE(made) << made.error();
    auto& r = **made;
    native::NativeScene sc;
    sc.materials.push_back({.cull = 0});
    add_wall(sc, -400, -40, 400, 40, 500, 0, {90, 90, 90, 255});
    auto uploaded = r.upload_scene(sc);
    ASSERT_TRUE(uploaded) << uploaded.error();
    native::FrameData frame;
    frame.views.push_back(level_view());
    frame.static_backing = {1 | native::kBackingTest1};
    ViewTargets t(d.device.Get(), 16, 12);
    const d3d::NativeTargets targets{t.rtv.Get(), t.dsv.Get(), {16, 12}, {640, 480}, 0.0f, nullptr};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    uint32_t views = 0;
    size_t results = 0;
    while (lines.empty() && std::chrono::steady_clock::now() < deadline) {
        results += r.take_backing_results(false).size();  // as each game view starts
        frame.stamp = uint64_t{views} * 4;
        ASSERT_TRUE(r.set_frame(frame));
        auto drawn = r.draw_view(frame, 0, targets, 0);
        ASSERT_TRUE(drawn) << drawn.error();
        r.unbind();
        ++views;
    }
    std::printf("%u views drawn, %zu results taken\n", views, results);
    ASSERT_EQ(lines.size(), 1u) << "no GPU time line after " << views << " views";
    EXPECT_GE(views, 2000u);
    std::printf("%s\n", lines[0].c_str());
    double average = -1, largest = -1;
    unsigned counted = 0;
    char end = 0;
    EXPECT_EQ(std::sscanf(lines[0].c_str(), "native backing test: GPU %lf ms per view on average, %lf at most (%u views%c",
                          &average, &largest, &counted, &end),
              4);
    EXPECT_EQ(end, ')');
    EXPECT_EQ(lines[0].back(), ')');
    EXPECT_GE(average, 0.0);
    EXPECT_GE(largest, average);
    // Every timed view is counted once: the line's count is what the last collection reached, from
    // 2000 up to every view drawn.
    EXPECT_GE(counted, 2000u);
    EXPECT_LE(counted, views);
    // Four decimals each.
    const auto decimals = [&](size_t at) { return lines[0].find_first_not_of("0123456789", at + 1) - at - 1; };
    EXPECT_EQ(decimals(lines[0].find('.')), 4u);
    EXPECT_EQ(decimals(lines[0].find('.', lines[0].find("average, "))), 4u);
}

// Three stretches, each around a clear, timed by the ring: all three timers come back (in the
// order they were ended) and go free again, with a sample of zero or more milliseconds each.
TEST(NativeRendererD3d, TimerRingTimesAClear) {
    testing::D3dDevice d;
    ASSERT_EQ(d.result, S_OK);
    auto timers = D3dTimers::create(d.device.Get(), d.context.Get());
    ASSERT_TRUE(timers) << timers.error();
    auto& t = **timers;
    ViewTargets target(d.device.Get(), 64, 64);
    ASSERT_TRUE(target.rtv);
    for (int i = 0; i < 3; ++i) {
        t.ring.begin(t);
        const float colour[4] = {0.25f * float(i), 0.5f, 1.0f, 1.0f};
        d.context->ClearRenderTargetView(target.rtv.Get(), colour);
        t.ring.end(t);
    }
    ASSERT_EQ(t.ring.pending, (std::deque<uint32_t>{0, 1, 2}));
    d.context->Flush();
    std::vector<double> ms;
    ASSERT_TRUE(gpu_wait_until([&] {
        const auto got = timing::collect_ms(t.ring, t);
        ms.insert(ms.end(), got.begin(), got.end());
        return t.ring.pending.empty();
    })) << t.ring.pending.size() << " GPU timer queries still pending after two minutes";
    EXPECT_EQ(t.ring.free.size(), size_t(timing::kTimers));
    EXPECT_EQ(ms.size(), 3u);
    for (const double v : ms) EXPECT_GE(v, 0.0);
}

}  // namespace
}  // namespace qv::renderer
