// The native renderer's Direct3D 11 objects (Windows builds only): the shader program compiled
// at run time, the fixed pipeline objects made at creation, the backing test's own objects and
// the timer rings. What depends on a scene or a frame is made later by its upload and frame.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h's legacy empty macros would break the records' fields of these names.
#undef near
#undef far

#include <d3d11_1.h>
#include <wrl/client.h>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backing.hpp"
#include "draw_view.hpp"
#include "per_frame.hpp"
#include "renderer.hpp"
#include "timers.hpp"
#include "upload.hpp"
#include "uploaded.hpp"

namespace qv::renderer {

using Microsoft::WRL::ComPtr;

// The platform's message for a failure code.
std::string hr_text(HRESULT hr);

// The input layout of vs_main: the world vertex (slot 0) and the instance's slot (slot 1).
inline constexpr D3D11_INPUT_ELEMENT_DESC kWorldLayout[] = {
        {"POSITION", 0, DXGI_FORMAT_R32G32B32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
        {"TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 12, D3D11_INPUT_PER_VERTEX_DATA, 0},
        {"COLOR", 0, DXGI_FORMAT_R8G8B8A8_UNORM, 0, 20, D3D11_INPUT_PER_VERTEX_DATA, 0},
        {"SLOT", 0, DXGI_FORMAT_R32_UINT, 0, 24, D3D11_INPUT_PER_VERTEX_DATA, 0},
        {"MATERIAL", 0, DXGI_FORMAT_R32_UINT, 0, 28, D3D11_INPUT_PER_VERTEX_DATA, 0},
        {"INSTSLOT", 0, DXGI_FORMAT_R32_UINT, 1, 0, D3D11_INPUT_PER_INSTANCE_DATA, 1},
    };

std::expected<std::vector<uint8_t>, std::string> compile_shader(std::string_view entry, std::string_view profile);

struct TextureLevel {
    uint32_t width = 0, height = 0;
    std::vector<uint32_t> words;  // RGBA8, red in bits 0-7
};
struct TextureArray {
    ComPtr<ID3D11Texture2D> texture;
    ComPtr<ID3D11ShaderResourceView> view;
};
// Layers of mip levels (level 0 first); an empty layer list is an invariant failure.
std::expected<TextureArray, std::string> create_texture_array(ID3D11Device* device, uint32_t width, uint32_t height,
                                                              const std::vector<std::vector<TextureLevel>>& layers);
std::expected<ComPtr<ID3D11Buffer>, std::string> dynamic_constant_buffer(ID3D11Device* device, uint32_t bytes);
std::expected<ComPtr<ID3D11DepthStencilState>, std::string> depth_stencil(ID3D11Device* device, const DepthStencil& s);

// A scene's buffer: immutable, its exact size, no CPU access, its contents as initial data; a
// structured one has a shader-resource view of the whole buffer.
struct SceneBuffer {
    ComPtr<ID3D11Buffer> buffer;
    ComPtr<ID3D11ShaderResourceView> view;
};
// An immutable buffer with the given bind flags (D3D11_BIND_*), structured when `stride` is not
// 0; `bytes` must not be empty.
std::expected<ComPtr<ID3D11Buffer>, std::string> create_buffer(ID3D11Device* device, std::span<const uint8_t> bytes,
                                                               uint32_t bind, uint32_t stride);
// An immutable structured buffer bound as a shader resource, with its view.
std::expected<SceneBuffer, std::string> create_structured_buffer(ID3D11Device* device, std::span<const uint8_t> bytes,
                                                                 uint32_t stride);
template <class T>
std::span<const uint8_t> byte_span(std::span<const T> items) {
    return {reinterpret_cast<const uint8_t*>(items.data()), items.size_bytes()};
}

// A buffer that grows on demand (powers of two, at least 64 elements) and is rewritten with
// write-discard maps; a structured one has a shader-resource view of the whole buffer.
struct GpuBuffer {
    ComPtr<ID3D11Buffer> buffer;
    ComPtr<ID3D11ShaderResourceView> view;
    uint32_t capacity = 0;
    uint32_t bind = 0;  // D3D11_BIND_* flags
    bool structured = false;
};
// Writes n elements of `element` bytes each (bytes.size() = n x element).
std::expected<void, std::string> upload(GpuBuffer& target, ID3D11Device* device, ID3D11DeviceContext* context,
                                        std::span<const uint8_t> bytes, uint32_t element);
template <class T>
std::expected<void, std::string> upload(GpuBuffer& target, ID3D11Device* device, ID3D11DeviceContext* context,
                                        std::span<const T> items) {
    return upload(target, device, context, byte_span(items), static_cast<uint32_t>(sizeof(T)));
}

// The backing test's staging buffers for the counters' read-back.
class D3dReadbacks final : public backing::Readbacks {
public:
    D3dReadbacks(ID3D11Device* device, ID3D11DeviceContext* context) : device_(device), context_(context) {}
    ComPtr<ID3D11Buffer> counters;  // the counter buffer the copies come from
    std::expected<uint32_t, std::string> create(uint32_t capacity) override;
    void copy_counters(uint32_t buffer, uint32_t entries) override;
    std::optional<std::span<const uint32_t>> map(uint32_t buffer, bool wait) override;
    void unmap(uint32_t buffer) override;

private:
    ComPtr<ID3D11Device> device_;
    ComPtr<ID3D11DeviceContext> context_;
    std::vector<std::pair<ComPtr<ID3D11Buffer>, uint32_t>> buffers_;  // buffer, capacity
};

// Eight timers of timestamp queries behind a GpuTimerRing.
class D3dTimers final : public timing::TimerQueries {
public:
    static std::expected<std::unique_ptr<D3dTimers>, std::string> create(ID3D11Device* device,
                                                                         ID3D11DeviceContext* context);
    void begin_disjoint(uint32_t k) override;
    void end_disjoint(uint32_t k) override;
    void stamp_start(uint32_t k) override;
    void stamp_end(uint32_t k) override;
    std::optional<timing::Disjoint> get_disjoint(uint32_t k) override;
    std::optional<uint64_t> get_start(uint32_t k) override;
    std::optional<uint64_t> get_end(uint32_t k) override;
    timing::GpuTimerRing ring;

private:
    std::optional<uint64_t> stamp(ID3D11Query* q);
    ComPtr<ID3D11DeviceContext> context_;
    std::array<std::array<ComPtr<ID3D11Query>, 3>, timing::kTimers> queries_;  // disjoint, start, end
};

// The backing test's GPU objects.
struct BackingObjects {
    ComPtr<ID3D11VertexShader> vs_base, vs_dyn_base;
    ComPtr<ID3D11PixelShader> ps_base, ps_dyn_base;
    ComPtr<ID3D11Buffer> test_cb;  // dynamic, rewritten per moving-object counting pass
    ComPtr<ID3D11InputLayout> base_layout;
    ComPtr<ID3D11BlendState> no_colour_blend;
    ComPtr<ID3D11RasterizerState> rasterizer;
    std::array<ComPtr<ID3D11Buffer>, 5> test_cbs;
    ComPtr<ID3D11Device> device;
    ComPtr<ID3D11DepthStencilState> no_depth, depth_test;
    std::unique_ptr<D3dTimers> timer;  // QV_NATIVE_VIS_GPU = "1"
    backing::GpuTimeStats gpu_time;    // the timer's samples until they make a line
};

struct Bytecode {
    std::vector<uint8_t> vs_base, ps_base, vs_dyn_base, ps_dyn_base;
};
std::expected<BackingObjects, std::string> create_backing(ID3D11Device* device, ID3D11DeviceContext* context,
                                                          const Bytecode& code, bool vis_gpu);

// Blend, rasterizer and sampler states made on first use and kept by their parameters. A failed
// creation inserts nothing, so the next view tries again.
class StateCache {
public:
    std::expected<ID3D11BlendState*, std::string> blend_for(ID3D11Device* device, bool blended, uint8_t source,
                                                            uint8_t destination);
    std::expected<ID3D11RasterizerState*, std::string> rasterizer_for(ID3D11Device* device, uint8_t cull_mode,
                                                                      bool mirrored);
    std::expected<ID3D11SamplerState*, std::string> sampler_for(ID3D11Device* device, uint8_t clamp_s, uint8_t clamp_t,
                                                                bool linear);
    size_t size() const { return blends_.size() + rasterizers_.size() + samplers_.size(); }

private:
    std::unordered_map<uint32_t, ComPtr<ID3D11BlendState>> blends_;
    std::unordered_map<uint32_t, ComPtr<ID3D11RasterizerState>> rasterizers_;
    std::unordered_map<uint32_t, ComPtr<ID3D11SamplerState>> samplers_;
};

// Maps a dynamic constant buffer with write-discard and copies `bytes` into it.
std::expected<void, std::string> write_constants(ID3D11DeviceContext* context, ID3D11Buffer* buffer,
                                                 std::span<const uint8_t> bytes);

// The current scene's GPU objects (the upload's buffers and texture arrays) and the records
// drawing reads.
struct SceneObjects {
    SceneBuffer vertices;      // VsIn records, bound as a vertex buffer
    SceneBuffer indices;       // u32, bound as an index buffer
    SceneBuffer normals;       // structured, 12 bytes
    SceneBuffer statics;       // structured, 16 bytes
    SceneBuffer mats;          // structured, Mat (48 bytes)
    SceneBuffer frame_slices;  // structured, u32
    SceneBuffer bases;         // BaseIn records, bound as a vertex buffer; none without a base
    std::vector<std::pair<uint32_t, uint32_t>> base_ranges;
    std::vector<TextureArray> arrays;
    std::map<uint32_t, texture_arrays::ArraySlot> lookup;  // scene texture -> slot (sky and ground)
    UploadedScene records;
    bool ready = false;
};

// The renderer's fixed GPU objects (the scene, frame state and caches live beside them).
struct NativeRenderer {
    std::unique_ptr<D3dTimers> frame_timer;
    BackingObjects backing;
    std::array<ComPtr<ID3D11Buffer>, 8> draw_cbs;
    ComPtr<ID3D11Device> device;
    ComPtr<ID3D11DeviceContext> context;
    ComPtr<ID3D11DeviceContext1> context1;
    ComPtr<ID3D11VertexShader> vs_main, vs_screen;
    ComPtr<ID3D11PixelShader> ps_main, ps_screen, ps_main_cov, ps_screen_cov;
    ComPtr<ID3D11InputLayout> world_layout;
    ComPtr<ID3D11Buffer> view_cb, screen_cb;
    std::array<ComPtr<ID3D11DepthStencilState>, 8> depth_states;  // by DepthState
    ComPtr<ID3D11BlendState> no_colour_blend;
    ComPtr<ID3D11DepthStencilState> depth_clear;  // ALWAYS, depth and stencil written (stencil 0)
    ComPtr<ID3D11ShaderResourceView> white;
    StateCache states;
    // Transform slots, instance slots, packed static fades, extra slots' vertices, normals and
    // indices, backing words; then the backing test's base indices and base tops.
    std::array<GpuBuffer, 7> buffers{{
        {.bind = D3D11_BIND_SHADER_RESOURCE, .structured = true},
        {.bind = D3D11_BIND_VERTEX_BUFFER},
        {.bind = D3D11_BIND_SHADER_RESOURCE, .structured = true},
        {.bind = D3D11_BIND_VERTEX_BUFFER},
        {.bind = D3D11_BIND_SHADER_RESOURCE, .structured = true},
        {.bind = D3D11_BIND_INDEX_BUFFER},
        {.bind = D3D11_BIND_SHADER_RESOURCE, .structured = true},
    }};
    GpuBuffer base_indices{.bind = D3D11_BIND_INDEX_BUFFER};
    GpuBuffer base_tops{.bind = D3D11_BIND_SHADER_RESOURCE, .structured = true};
    SceneObjects scene;
    list::Scratch scratch;  // a view's lists, kept for their capacity
    DrawStats stats;        // the last view's
    std::vector<std::vector<list::Range>> extra_ranges;  // the current frame's extra slots' draws
    FrameState frame;
    backing::FrameInput backing_input;
    // The backing test's counters (made on first need, grown to the view's entries), their
    // read-back queue and whether the current view has begun counting.
    std::unique_ptr<D3dReadbacks> readbacks;
    ComPtr<ID3D11UnorderedAccessView> counter_view;
    uint32_t counter_capacity = 0;
    backing::ReadbackQueue readback_queue;
    bool counting = false;
    bool coverage = false;
    bool flush = true;
    // Where the renderer's own lines go (level 2: INFO); none drops them.
    std::function<void(int level, const std::string& line)> log;
};

using Compiler = std::expected<std::vector<uint8_t>, std::string> (*)(std::string_view entry, std::string_view profile);

// The extra slots' geometry of a frame, appended by the upload's append_mesh.
struct ExtraGeometry {
    std::span<const shader::VsIn> vertices;
    std::span<const shader::Normal> normals;
    std::span<const uint32_t> indices;
};

// Makes the scene's GPU objects: the old scene's are released first, the texture arrays are
// converted and created one at a time (each array's texels freed before the next is built),
// then the buffers. The counts are the plan's with the time the whole upload took. After a
// failure no scene is ready (views draw nothing) and the frame must be set again.
std::expected<upload::UploadStats, std::string> upload_scene(NativeRenderer& r, const scene::NativeScene& scene);

// Writes a planned frame's GPU data and makes its state current; after a failure the frame is
// not ready (nothing is drawn from half-written buffers).
std::expected<void, std::string> set_frame(NativeRenderer& r, FramePlan& plan, backing::FrameInput input,
                                           const ExtraGeometry& extra);

// The view's targets as the backend prepares them.
struct Targets {
    ID3D11RenderTargetView* colour = nullptr;
    ID3D11DepthStencilView* depth = nullptr;
    ID3D11RenderTargetView* coverage = nullptr;  // only at a render scale
    uint32_t width = 0, height = 0;
};

// The view's clears: its colour (and coverage) inside its rectangle when it has a clear colour,
// and depth and stencil inside its rectangle (the whole view in one clear when the rectangle
// covers the target, else a depth-only quad drawn with vs_screen).
std::expected<void, std::string> clear_view(NativeRenderer& r, const Targets& targets, const std::array<int32_t, 4>& rect,
                                            std::optional<uint32_t> clear_rgba, const std::optional<std::array<float, 4>>& depth_quad);

// Binds the world pipeline: the VsIn layout, vs_main and ps_main (the _cov one with the coverage
// target), ViewCb at b0 and the scene's and frame's buffers at the vertex stage's t0-t7.
void bind_world(NativeRenderer& r);

// Draws view `view` of the frame that set_frame last took: its clears, the sky and ground quads,
// ViewCb, the world pipeline and the sorted draw list with each item's passes. Nothing is drawn
// (success, zero stats) without a scene, a ready frame, the view or a non-empty rectangle; view 0
// is flushed to the GPU when the flush switch is on.
std::expected<DrawStats, std::string> draw_view(NativeRenderer& r, const native::FrameData& frame, uint32_t view,
                                                const Targets& targets, const TargetSize& size, uint8_t filter);

// One of the backing test's counting steps of a view (1 and 2 count the tested statics' bases
// against the opaque passes, 3 the tested moving objects' draws), drawn with the counter view
// bound; the view's targets and viewport are bound again afterwards.
std::expected<void, std::string> draw_backing_pass(NativeRenderer& r, uint32_t step, const Targets& targets,
                                                   const D3D11_VIEWPORT& viewport);
// The end of a view's backing test: its counters queued for read-back (or an immediate result).
std::expected<void, std::string> finish_backing_view(NativeRenderer& r, uint64_t stamp, uint32_t view);
// The finished read-backs' results (all of them with `wait`); with the test timer, its finished
// samples are taken too (never waiting) and every 2000 timed views make a line in the log.
std::vector<native::BackingResult> take_backing_results(NativeRenderer& r, bool wait);

// Unbinds what a view bound that the Glide path could trip over (the world's resources, the
// instance stream, the index buffer, b1 and b3); stream 0, b0 and b2 stay.
void unbind(NativeRenderer& r);

// Everything made in order; the first failure ends creation with its text. `compiler` is where
// the bytecode comes from: compile_shader in the program, bytecode made offline in the tests.
std::expected<std::unique_ptr<NativeRenderer>, std::string> create(ID3D11Device* device, ID3D11DeviceContext* context,
                                                                   Compiler compiler = compile_shader);

}  // namespace qv::renderer
