/*
 * Makes and fills the Direct3D 11 objects of the native renderer. create compiles every entry
 * point through the supplied compiler, builds the backing test's objects, then the main shaders,
 * states, constant buffers and timers. upload_scene replaces the immutable scene buffers and
 * texture arrays, and discards all of them on any failure. set_frame writes a FramePlan into
 * growing dynamic buffers through upload, then commits the plan. Failures come back as text; a
 * create call that reports success but returns no object ends the process through invariant.
 */
#include "renderer_win32.hpp"

#include <d3dcompiler.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <fmt/format.h>

#include "draw_order.hpp"
#include "per_frame.hpp"

namespace qv::renderer {
namespace {

// Returns nullopt when the variable is unset. The returned view points into the environment's own
// storage and is read at once by the switch parsers.
std::optional<std::string_view> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string_view(v);
}

// Aborts when a creation call reported success yet returned a null object, which the callers treat
// as a broken invariant, not an error.
template <class T>
T* check(T* made, const char* what) {
    invariant(made != nullptr, what);
    return made;
}

std::unexpected<std::string> fail(HRESULT hr) { return std::unexpected(hr_text(hr)); }

// Builds a blend state with write mask 0, so draws under it change only depth and stencil. The
// HRESULT goes back through hr, and the caller must test it before using the object.
ComPtr<ID3D11BlendState> no_colour_blend_state(ID3D11Device* device, HRESULT& hr) {
    D3D11_BLEND_DESC d{};
    auto& t = d.RenderTarget[0];
    t.BlendEnable = FALSE;
    t.SrcBlend = t.SrcBlendAlpha = D3D11_BLEND_ONE;
    t.DestBlend = t.DestBlendAlpha = D3D11_BLEND_ZERO;
    t.BlendOp = t.BlendOpAlpha = D3D11_BLEND_OP_ADD;
    t.RenderTargetWriteMask = 0;
    ComPtr<ID3D11BlendState> s;
    hr = device->CreateBlendState(&d, &s);
    if (SUCCEEDED(hr)) check(s.Get(), "blend state created without an object");
    return s;
}

// An immutable constant buffer holding one value of a 16-byte layout (DrawCb, TestCb).
template <class Cb>
std::expected<ComPtr<ID3D11Buffer>, std::string> immutable_cb(ID3D11Device* device, const Cb& value) {
    // Direct3D requires a constant buffer's ByteWidth to be a multiple of 16, and here ByteWidth
    // is exactly sizeof(Cb).
    static_assert(sizeof(Cb) == 16);
    D3D11_BUFFER_DESC d{};
    d.ByteWidth = sizeof(Cb);
    d.Usage = D3D11_USAGE_IMMUTABLE;
    d.BindFlags = D3D11_BIND_CONSTANT_BUFFER;
    D3D11_SUBRESOURCE_DATA data{&value, 0, 0};
    ComPtr<ID3D11Buffer> b;
    if (const HRESULT hr = device->CreateBuffer(&d, &data, &b); FAILED(hr)) return fail(hr);
    check(b.Get(), "buffer created without an object");
    return b;
}

}  // namespace

// Uses the system's message for hr, trimmed of the line break such messages end with. When there
// is none, it gives "HRESULT " plus the value in hex: width 10 includes the "0x", leaving 8
// zero-padded digits.
std::string hr_text(HRESULT hr) {
    char* text = nullptr;
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string out = n && text ? std::string(trim(std::string_view(text, n)))
                                : fmt::format("HRESULT {:#010x}", static_cast<uint32_t>(hr));
    // FormatMessage with ALLOCATE_BUFFER allocated the text, and LocalFree must release it.
    if (text) LocalFree(text);
    return out;
}

// Compiles one entry point of the embedded native.hlsl at optimisation level 3 and copies the
// bytecode out of the blob, so the blob's lifetime ends here.
std::expected<std::vector<uint8_t>, std::string> compile_shader(std::string_view entry, std::string_view profile) {
    const auto source = native_hlsl();
    const std::string e(entry), p(profile);
    ComPtr<ID3DBlob> code, errors;
    const HRESULT hr = D3DCompile(source.data(), source.size(), "native.hlsl", nullptr, nullptr, e.c_str(), p.c_str(),
                                  D3DCOMPILE_OPTIMIZATION_LEVEL3, 0, &code, &errors);
    if (FAILED(hr) || !code) {
        std::string messages;
        if (errors) messages.assign(static_cast<const char*>(errors->GetBufferPointer()), errors->GetBufferSize());
        while (!messages.empty() && messages.back() == '\0') messages.pop_back();
        // When D3DCompile succeeds without producing code, E_FAIL's text stands in for the
        // platform part.
        return std::unexpected(compile_error(hr_text(FAILED(hr) ? hr : E_FAIL), messages));
    }
    const auto* bytes = static_cast<const uint8_t*>(code->GetBufferPointer());
    return std::vector<uint8_t>(bytes, bytes + code->GetBufferSize());
}

// Every layer must have the first layer's level count, which becomes MipLevels. Subresources are
// pushed layer by layer, then level by level, matching Direct3D's index of mip + layer x
// MipLevels.
std::expected<TextureArray, std::string> create_texture_array(ID3D11Device* device, uint32_t width, uint32_t height,
                                                              const std::vector<std::vector<TextureLevel>>& layers) {
    invariant(!layers.empty() && !layers.front().empty(), "texture array without layers");
    const auto levels = static_cast<UINT>(layers.front().size());
    D3D11_TEXTURE2D_DESC d{};
    d.Width = width;
    d.Height = height;
    d.MipLevels = levels;
    d.ArraySize = static_cast<UINT>(layers.size());
    d.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    d.SampleDesc = {1, 0};
    d.Usage = D3D11_USAGE_IMMUTABLE;
    d.BindFlags = D3D11_BIND_SHADER_RESOURCE;
    std::vector<D3D11_SUBRESOURCE_DATA> data;
    for (const auto& layer : layers) {
        invariant(layer.size() == levels, "texture array layers with different level counts");
        for (const auto& level : layer) {
            // The row pitch is width x 4 bytes for RGBA8. byte_width turns a width whose pitch
            // would wrap 32 bits into an error, not a small pitch.
            const auto pitch = byte_width(level.width, 4);
            if (!pitch) return std::unexpected(pitch.error());
            data.push_back({level.words.data(), *pitch, 0});
        }
    }
    TextureArray out;
    if (const HRESULT hr = device->CreateTexture2D(&d, data.data(), &out.texture); FAILED(hr)) return fail(hr);
    check(out.texture.Get(), "texture created without an object");
    D3D11_SHADER_RESOURCE_VIEW_DESC v{};
    v.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    v.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2DARRAY;
    // The view covers every level of every layer.
    v.Texture2DArray = {0, levels, 0, d.ArraySize};
    if (const HRESULT hr = device->CreateShaderResourceView(out.texture.Get(), &v, &out.view); FAILED(hr))
        return fail(hr);
    check(out.view.Get(), "view created without an object");
    return out;
}

// Immutable buffers must be created with their data, so empty contents are refused. A nonzero
// stride makes the buffer structured with that element size.
std::expected<ComPtr<ID3D11Buffer>, std::string> create_buffer(ID3D11Device* device, std::span<const uint8_t> bytes,
                                                               uint32_t bind, uint32_t stride) {
    if (bytes.empty()) return std::unexpected(std::string("an immutable buffer needs contents"));
    const auto width = byte_width(bytes.size(), 1);
    if (!width) return std::unexpected(width.error());
    D3D11_BUFFER_DESC d{};
    d.ByteWidth = *width;
    d.Usage = D3D11_USAGE_IMMUTABLE;
    d.BindFlags = bind;
    if (stride != 0) {
        d.MiscFlags = D3D11_RESOURCE_MISC_BUFFER_STRUCTURED;
        d.StructureByteStride = stride;
    }
    const D3D11_SUBRESOURCE_DATA data{bytes.data(), 0, 0};
    ComPtr<ID3D11Buffer> b;
    if (const HRESULT hr = device->CreateBuffer(&d, &data, &b); FAILED(hr)) return fail(hr);
    if (!b) return std::unexpected(std::string("no buffer"));
    return b;
}

std::expected<SceneBuffer, std::string> create_structured_buffer(ID3D11Device* device, std::span<const uint8_t> bytes,
                                                                 uint32_t stride) {
    // Passing a null view description makes the view cover the whole buffer.
    auto b = create_buffer(device, bytes, D3D11_BIND_SHADER_RESOURCE, stride);
    if (!b) return std::unexpected(b.error());
    SceneBuffer out{std::move(*b), nullptr};
    if (const HRESULT hr = device->CreateShaderResourceView(out.buffer.Get(), nullptr, &out.view); FAILED(hr))
        return fail(hr);
    if (!out.view) return std::unexpected(std::string("no view"));
    return out;
}

std::expected<ComPtr<ID3D11Buffer>, std::string> dynamic_constant_buffer(ID3D11Device* device, uint32_t bytes) {
    D3D11_BUFFER_DESC d{};
    d.ByteWidth = constant_buffer_bytes(bytes);
    d.Usage = D3D11_USAGE_DYNAMIC;
    d.BindFlags = D3D11_BIND_CONSTANT_BUFFER;
    d.CPUAccessFlags = D3D11_CPU_ACCESS_WRITE;
    ComPtr<ID3D11Buffer> b;
    if (const HRESULT hr = device->CreateBuffer(&d, nullptr, &b); FAILED(hr)) return fail(hr);
    check(b.Get(), "buffer created without an object");
    return b;
}

// The depth function is GREATER_EQUAL in every state, for the reversed depth. Both faces share one
// stencil op, whose fail and depth-fail operations keep the value. With the stencil off, the masks
// fall back to 0xFF.
std::expected<ComPtr<ID3D11DepthStencilState>, std::string> depth_stencil(ID3D11Device* device, const DepthStencil& s) {
    D3D11_DEPTH_STENCIL_DESC d{};
    d.DepthEnable = s.depth_test ? TRUE : FALSE;
    d.DepthWriteMask = s.depth_write ? D3D11_DEPTH_WRITE_MASK_ALL : D3D11_DEPTH_WRITE_MASK_ZERO;
    d.DepthFunc = D3D11_COMPARISON_GREATER_EQUAL;
    d.StencilEnable = s.stencil ? TRUE : FALSE;
    d.StencilReadMask = s.stencil ? s.read_mask : 0xFF;
    d.StencilWriteMask = s.stencil ? s.write_mask : 0xFF;
    D3D11_DEPTH_STENCILOP_DESC op{D3D11_STENCIL_OP_KEEP, D3D11_STENCIL_OP_KEEP,
                                  static_cast<D3D11_STENCIL_OP>(s.pass), static_cast<D3D11_COMPARISON_FUNC>(s.func)};
    d.FrontFace = d.BackFace = op;
    ComPtr<ID3D11DepthStencilState> state;
    if (const HRESULT hr = device->CreateDepthStencilState(&d, &state); FAILED(hr)) return fail(hr);
    check(state.Get(), "depth-stencil state created without an object");
    return state;
}

// Recreates the buffer (and, if structured, its view) only when there is none or its capacity in
// elements is below max(n, 1). An empty upload therefore still leaves a 64-element buffer.
// Example: 65 elements of 12 bytes get capacity 128 and 1536 bytes. A larger frame later grows it
// again.
std::expected<void, std::string> upload(GpuBuffer& t, ID3D11Device* device, ID3D11DeviceContext* context,
                                        std::span<const uint8_t> bytes, uint32_t element) {
    invariant(element > 0 && bytes.size() % element == 0, "upload of a partial element");
    const uint64_t n = bytes.size() / element;
    if (!t.buffer || t.capacity < std::max<uint64_t>(n, 1)) {
        const auto size = grown_buffer(n, element);
        if (!size) return std::unexpected(size.error());
        const uint32_t capacity = size->capacity;
        D3D11_BUFFER_DESC d{};
        d.ByteWidth = size->bytes;
        d.Usage = D3D11_USAGE_DYNAMIC;
        d.BindFlags = t.bind;
        d.CPUAccessFlags = D3D11_CPU_ACCESS_WRITE;
        if (t.structured) {
            d.MiscFlags = D3D11_RESOURCE_MISC_BUFFER_STRUCTURED;
            d.StructureByteStride = element;
        }
        ComPtr<ID3D11Buffer> b;
        if (const HRESULT hr = device->CreateBuffer(&d, nullptr, &b); FAILED(hr)) return fail(hr);
        check(b.Get(), "buffer created without an object");
        if (t.structured) {
            ComPtr<ID3D11ShaderResourceView> v;
            if (const HRESULT hr = device->CreateShaderResourceView(b.Get(), nullptr, &v); FAILED(hr)) return fail(hr);
            check(v.Get(), "view created without an object");
            t.view = v;
        }
        t.buffer = b;
        t.capacity = capacity;
    }
    D3D11_MAPPED_SUBRESOURCE m{};
    // WRITE_DISCARD hands out fresh memory each time, so only the first n elements hold data after
    // this write.
    if (const HRESULT hr = context->Map(t.buffer.Get(), 0, D3D11_MAP_WRITE_DISCARD, 0, &m); FAILED(hr)) return fail(hr);
    if (!bytes.empty()) std::memcpy(m.pData, bytes.data(), bytes.size());
    context->Unmap(t.buffer.Get(), 0);
    return {};
}

std::expected<ID3D11BlendState*, std::string> StateCache::blend_for(ID3D11Device* device, bool blended,
                                                                   uint8_t source, uint8_t destination) {
    // Bit 16 marks a blended state, with the source factor in bits 8 to 15 and the destination in
    // bits 0 to 7. Source 2 and destination 5 give 0x10205, and every unblended request shares key
    // 0.
    const uint32_t key = blended ? 0x10000u | uint32_t{source} << 8 | destination : 0u;
    if (auto it = blends_.find(key); it != blends_.end()) return it->second.Get();
    D3D11_BLEND_DESC d{};
    auto& t = d.RenderTarget[0];
    t.BlendEnable = blended ? TRUE : FALSE;
    t.SrcBlend = blended ? static_cast<D3D11_BLEND>(blend_factor(source)) : D3D11_BLEND_ONE;
    t.DestBlend = blended ? static_cast<D3D11_BLEND>(blend_factor(destination)) : D3D11_BLEND_ZERO;
    t.BlendOp = t.BlendOpAlpha = D3D11_BLEND_OP_ADD;
    // Alpha always blends ONE/ZERO; only the colour factors come from the request.
    t.SrcBlendAlpha = D3D11_BLEND_ONE;
    t.DestBlendAlpha = D3D11_BLEND_ZERO;
    t.RenderTargetWriteMask = D3D11_COLOR_WRITE_ENABLE_ALL;
    ComPtr<ID3D11BlendState> state;
    if (const HRESULT hr = device->CreateBlendState(&d, &state); FAILED(hr)) return fail(hr);
    check(state.Get(), "blend state created without an object");
    return blends_.emplace(key, state).first->second.Get();
}

std::expected<ID3D11RasterizerState*, std::string> StateCache::rasterizer_for(ID3D11Device* device, uint8_t cull_mode,
                                                                              bool mirrored) {
    const RasterKey k = renderer::rasterizer_for(cull_mode, mirrored);
    // The key is the cull mode shifted up one bit, with the front-counter-clockwise flag in bit 0.
    // Each distinct pair is created once and then served from the map.
    const uint32_t key = static_cast<uint32_t>(k.cull) << 1 | (k.front_counter_clockwise ? 1u : 0u);
    if (auto it = rasterizers_.find(key); it != rasterizers_.end()) return it->second.Get();
    D3D11_RASTERIZER_DESC d{};
    d.FillMode = D3D11_FILL_SOLID;
    d.CullMode = static_cast<D3D11_CULL_MODE>(k.cull);
    d.FrontCounterClockwise = k.front_counter_clockwise ? TRUE : FALSE;
    d.DepthClipEnable = TRUE;
    ComPtr<ID3D11RasterizerState> state;
    if (const HRESULT hr = device->CreateRasterizerState(&d, &state); FAILED(hr)) return fail(hr);
    check(state.Get(), "rasterizer state created without an object");
    return rasterizers_.emplace(key, state).first->second.Get();
}

std::expected<ID3D11SamplerState*, std::string> StateCache::sampler_for(ID3D11Device* device, uint8_t clamp_s,
                                                                        uint8_t clamp_t, bool linear) {
    // Three bits: clamp_s == 1, clamp_t == 1 and linear. Any other clamp value selects WRAP, so it
    // shares a key with 0.
    const uint32_t key = uint32_t{clamp_s == 1} << 2 | uint32_t{clamp_t == 1} << 1 | (linear ? 1u : 0u);
    if (auto it = samplers_.find(key); it != samplers_.end()) return it->second.Get();
    D3D11_SAMPLER_DESC d{};
    d.Filter = linear ? D3D11_FILTER_MIN_MAG_MIP_LINEAR : D3D11_FILTER_MIN_MAG_MIP_POINT;
    d.AddressU = clamp_s == 1 ? D3D11_TEXTURE_ADDRESS_CLAMP : D3D11_TEXTURE_ADDRESS_WRAP;
    d.AddressV = clamp_t == 1 ? D3D11_TEXTURE_ADDRESS_CLAMP : D3D11_TEXTURE_ADDRESS_WRAP;
    d.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
    d.MaxAnisotropy = 1;
    d.ComparisonFunc = D3D11_COMPARISON_NEVER;
    d.MinLOD = 0.0f;
    // MaxLOD set to FLT_MAX leaves every mip level reachable.
    d.MaxLOD = D3D11_FLOAT32_MAX;
    ComPtr<ID3D11SamplerState> state;
    if (const HRESULT hr = device->CreateSamplerState(&d, &state); FAILED(hr)) return fail(hr);
    check(state.Get(), "sampler state created without an object");
    return samplers_.emplace(key, state).first->second.Get();
}

// The caller must size bytes within the buffer's width; WRITE_DISCARD replaces the whole contents.
std::expected<void, std::string> write_constants(ID3D11DeviceContext* context, ID3D11Buffer* buffer,
                                                 std::span<const uint8_t> bytes) {
    D3D11_MAPPED_SUBRESOURCE m{};
    if (const HRESULT hr = context->Map(buffer, 0, D3D11_MAP_WRITE_DISCARD, 0, &m); FAILED(hr)) return fail(hr);
    std::memcpy(m.pData, bytes.data(), bytes.size());
    context->Unmap(buffer, 0);
    return {};
}

namespace {

// The buffers used are b[0] xforms, b[1] the instance slots, b[2] the packed fades, b[3] to b[5]
// the extra vertices, normals and indices, and b[6] the backing words. Optional parts are skipped
// when empty or not given. It stops at the first failure, leaving earlier buffers already
// rewritten.
std::expected<void, std::string> write_frame(NativeRenderer& r, const FramePlan& plan, const backing::FrameInput& in,
                                             const ExtraGeometry& extra) {
    ID3D11Device* dev = r.device.Get();
    ID3D11DeviceContext* ctx = r.context.Get();
    auto& b = r.buffers;
    if (!in.base_tops.empty())
        if (auto w = upload(r.base_tops, dev, ctx, std::span<const float>(in.base_tops)); !w) return w;
    if (!in.base_indices.empty())
        if (auto w = upload(r.base_indices, dev, ctx, std::span<const uint32_t>(in.base_indices)); !w) return w;
    if (in.given)
        if (auto w = upload(b[6], dev, ctx, std::span<const uint32_t>(plan.backing_words)); !w) return w;
    // The xforms and the instance-slot stream are written every frame; the slot stream always has
    // at least its leading 0.
    if (auto w = upload(b[0], dev, ctx, std::span<const Xform>(plan.xforms)); !w) return w;
    if (auto w = upload(b[1], dev, ctx, std::span<const uint32_t>(plan.instance_slots)); !w) return w;
    if (!plan.packed_fades.empty())
        if (auto w = upload(b[2], dev, ctx, std::span<const uint32_t>(plan.packed_fades)); !w) return w;
    if (!extra.indices.empty()) {
        if (auto w = upload(b[3], dev, ctx, extra.vertices); !w) return w;
        if (auto w = upload(b[4], dev, ctx, extra.normals); !w) return w;
        if (auto w = upload(b[5], dev, ctx, extra.indices); !w) return w;
    }
    return {};
}

}  // namespace

std::expected<void, std::string> set_frame(NativeRenderer& r, FramePlan& plan, backing::FrameInput input,
                                           const ExtraGeometry& extra) {
    // The plan is committed whether or not the write succeeded. On failure commit_frame keeps the
    // earlier lists but clears ready, and the backing input is replaced only on success.
    auto written = write_frame(r, plan, input, extra);
    commit_frame(r.frame, plan, written.has_value());
    if (written) r.backing_input = std::move(input);
    return written;
}

// Before planning, it drops the old scene, marks the frame not ready and abandons queued
// read-backs. So even a failed plan leaves no scene and no frame to draw. The reported time covers
// planning and every creation step.
std::expected<upload::UploadStats, std::string> upload_scene(NativeRenderer& r, const scene::NativeScene& scene) {
    const auto started = std::chrono::steady_clock::now();
    r.scene = SceneObjects{};
    r.frame.ready = false;
    r.readback_queue.abandon();
    auto plan = upload::plan_upload(scene);
    if (!plan) return std::unexpected(plan.error());
    auto& out = r.scene;
    // A failure keeps nothing of the scene made so far.
    const auto fail_upload = [&](std::string text) {
        r.scene = SceneObjects{};
        return std::unexpected(std::move(text));
    };
    for (size_t a = 0; a < plan->textures.arrays.size(); ++a) {
        const auto& array = plan->textures.arrays[a];
        std::vector<std::vector<TextureLevel>> layers;
        {
            auto slices = texture_arrays::build_array(scene, array);
            layers.reserve(slices.size());
            for (auto& chain : slices) {
                auto& layer = layers.emplace_back();
                for (auto& level : chain) layer.push_back({level.width, level.height, std::move(level.words)});
            }
        }
        auto made = create_texture_array(r.device.Get(), array.width, array.height, layers);
        // For example: "texture array 2 (256x256, 12 slices): " followed by the creation error.
        if (!made) return fail_upload(fmt::format("texture array {} ({}x{}, {} slices): {}", a, array.width,
                                                  array.height, layers.size(), made.error()));
        out.arrays.push_back(std::move(*made));
    }
    ID3D11Device* dev = r.device.Get();
    // The plan's lists are never empty (placeholders stand in); the bases may be.
    const auto buffer = [&](SceneBuffer& to, const auto& items, uint32_t bind) -> std::expected<void, std::string> {
        auto made = create_buffer(dev, byte_span(std::span(items)), bind, 0);
        if (!made) return std::unexpected("scene buffer: " + made.error());
        to.buffer = std::move(*made);
        return {};
    };
    // The stride is the size of the list's element type, so each list's structured view indexes
    // whole records.
    const auto structured = [&](SceneBuffer& to, const auto& items) -> std::expected<void, std::string> {
        using Item = typename std::remove_cvref_t<decltype(items)>::value_type;
        auto made = create_structured_buffer(dev, byte_span(std::span(items)), sizeof(Item));
        if (!made) return std::unexpected("scene buffer: " + made.error());
        to = std::move(*made);
        return {};
    };
    if (auto b = buffer(out.vertices, plan->vertices, D3D11_BIND_VERTEX_BUFFER); !b) return fail_upload(b.error());
    if (auto b = buffer(out.indices, plan->indices, D3D11_BIND_INDEX_BUFFER); !b) return fail_upload(b.error());
    if (auto b = structured(out.mats, plan->mats); !b) return fail_upload(b.error());
    if (auto b = structured(out.statics, plan->statics); !b) return fail_upload(b.error());
    if (auto b = structured(out.normals, plan->normals); !b) return fail_upload(b.error());
    if (auto b = structured(out.frame_slices, plan->frame_slices); !b) return fail_upload(b.error());
    if (!plan->bases.empty())
        if (auto b = buffer(out.bases, plan->bases, D3D11_BIND_VERTEX_BUFFER); !b) return fail_upload(b.error());
    out.records = uploaded_scene(*plan);
    out.base_ranges = std::move(plan->base_ranges);
    out.lookup = std::move(plan->textures.lookup);
    // ready is set only after every buffer exists; every failure path above resets the whole
    // scene.
    out.ready = true;
    auto stats = plan->stats;
    stats.milliseconds = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    return stats;
}

// Clears the colour inside rect through ClearView, and the coverage target to ones. The packed
// colour has red in its low byte: 0xFF0000FF clears to opaque red. With no depth quad, depth and
// stencil are cleared to 0 over the whole target. Otherwise a strip of 4 vertices from vs_screen
// with no pixel shader writes the quad's depth and stencil. That path leaves its render target,
// viewport and states bound, so later draws must set their own.
std::expected<void, std::string> clear_view(NativeRenderer& r, const Targets& t, const std::array<int32_t, 4>& rect,
                                            std::optional<uint32_t> clear_rgba,
                                            const std::optional<std::array<float, 4>>& depth_quad) {
    ID3D11DeviceContext* ctx = r.context.Get();
    if (clear_rgba) {
        const uint32_t c = *clear_rgba;
        const float colour[4] = {static_cast<float>(c & 0xFF) / 255.0f, static_cast<float>((c >> 8) & 0xFF) / 255.0f,
                                 static_cast<float>((c >> 16) & 0xFF) / 255.0f, static_cast<float>(c >> 24) / 255.0f};
        const D3D11_RECT area{rect[0], rect[1], rect[2], rect[3]};
        r.context1->ClearView(t.colour, colour, &area, 1);
        if (t.coverage) {
            const float one[4] = {1, 1, 1, 1};
            r.context1->ClearView(t.coverage, one, &area, 1);
        }
    }
    if (!depth_quad) {
        ctx->ClearDepthStencilView(t.depth, D3D11_CLEAR_DEPTH | D3D11_CLEAR_STENCIL, 0.0f, 0);
        return {};
    }
    shader::ScreenCb screen{};
    screen.rect = *depth_quad;
    if (auto written = write_constants(ctx, r.screen_cb.Get(), byte_span(std::span<const shader::ScreenCb>(&screen, 1))); !written)
        return written;
    ID3D11RenderTargetView* none = nullptr;
    // Binding no colour target and the no-colour blend limits this draw to depth and stencil.
    ctx->OMSetRenderTargets(1, &none, t.depth);
    const D3D11_VIEWPORT whole{0, 0, static_cast<float>(t.width), static_cast<float>(t.height), 0, 1};
    ctx->RSSetViewports(1, &whole);
    auto raster = r.states.rasterizer_for(r.device.Get(), 0, false);
    if (!raster) return std::unexpected(raster.error());
    ctx->RSSetState(*raster);
    ctx->OMSetBlendState(r.no_colour_blend.Get(), nullptr, 0xFFFFFFFF);
    ctx->OMSetDepthStencilState(r.depth_clear.Get(), 0);
    ctx->IASetInputLayout(nullptr);
    ctx->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
    ctx->VSSetShader(r.vs_screen.Get(), nullptr, 0);
    ctx->GSSetShader(nullptr, nullptr, 0);
    ctx->PSSetShader(nullptr, nullptr, 0);
    ID3D11Buffer* cb = r.screen_cb.Get();
    ctx->VSSetConstantBuffers(1, 1, &cb);
    ctx->Draw(4, 0);
    return {};
}

// Makes a staging buffer of capacity entries of kCounters 32-bit counters each and returns its
// index. byte_width rejects a capacity whose byte size would wrap 32 bits.
std::expected<uint32_t, std::string> D3dReadbacks::create(uint32_t capacity) {
    const auto bytes = byte_width(capacity, backing::kCounters * 4);
    if (!bytes) return std::unexpected(bytes.error());
    D3D11_BUFFER_DESC d{};
    d.ByteWidth = *bytes;
    d.Usage = D3D11_USAGE_STAGING;
    d.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    ComPtr<ID3D11Buffer> b;
    if (const HRESULT hr = device_->CreateBuffer(&d, nullptr, &b); FAILED(hr)) return fail(hr);
    check(b.Get(), "buffer created without an object");
    buffers_.emplace_back(b, capacity);
    return static_cast<uint32_t>(buffers_.size() - 1);
}

void D3dReadbacks::copy_counters(uint32_t buffer, uint32_t entries) {
    invariant(buffer < buffers_.size() && counters, "read-back copy without its buffers");
    // A buffer's capacity passed byte_width when it was made.
    invariant(entries <= buffers_[buffer].second, "read-back copy beyond its buffer");
    // The copy box spans the first entries x kCounters words of the counter buffer.
    const D3D11_BOX box{0, 0, 0, entries * backing::kCounters * 4, 1, 1};
    context_->CopySubresourceRegion(buffers_[buffer].first.Get(), 0, 0, 0, 0, counters.Get(), 0, &box);
}

// With wait false, DO_NOT_WAIT makes the map fail while the GPU still owns the buffer, and any
// result other than S_OK gives nullopt. On success the span covers the whole capacity and stays
// valid until unmap.
std::optional<std::span<const uint32_t>> D3dReadbacks::map(uint32_t buffer, bool wait) {
    D3D11_MAPPED_SUBRESOURCE m{};
    const auto& [b, capacity] = buffers_.at(buffer);
    if (context_->Map(b.Get(), 0, D3D11_MAP_READ, wait ? 0 : D3D11_MAP_FLAG_DO_NOT_WAIT, &m) != S_OK) return std::nullopt;
    return std::span<const uint32_t>(static_cast<const uint32_t*>(m.pData), size_t{capacity} * backing::kCounters);
}

void D3dReadbacks::unmap(uint32_t buffer) { context_->Unmap(buffers_.at(buffer).first.Get(), 0); }

// Each triple holds a disjoint query at 0 and timestamp queries at 1 and 2. The disjoint query is
// bracketed with Begin and End. The timestamps take End alone, as Direct3D timestamp queries have
// no Begin.
std::expected<std::unique_ptr<D3dTimers>, std::string> D3dTimers::create(ID3D11Device* device,
                                                                         ID3D11DeviceContext* context) {
    auto t = std::make_unique<D3dTimers>();
    t->context_ = context;
    for (auto& triple : t->queries_) {
        for (size_t q = 0; q < 3; ++q) {
            D3D11_QUERY_DESC d{q == 0 ? D3D11_QUERY_TIMESTAMP_DISJOINT : D3D11_QUERY_TIMESTAMP, 0};
            if (const HRESULT hr = device->CreateQuery(&d, &triple[q]); FAILED(hr)) return fail(hr);
            if (!triple[q]) return std::unexpected(std::string("no query"));
        }
    }
    return t;
}

void D3dTimers::begin_disjoint(uint32_t k) { context_->Begin(queries_[k][0].Get()); }
void D3dTimers::end_disjoint(uint32_t k) { context_->End(queries_[k][0].Get()); }
void D3dTimers::stamp_start(uint32_t k) { context_->End(queries_[k][1].Get()); }
void D3dTimers::stamp_end(uint32_t k) { context_->End(queries_[k][2].Get()); }

std::optional<timing::Disjoint> D3dTimers::get_disjoint(uint32_t k) {
    D3D11_QUERY_DATA_TIMESTAMP_DISJOINT d{};
    // DONOTFLUSH makes polling cheap; nullopt means the result is not ready yet.
    if (context_->GetData(queries_[k][0].Get(), &d, sizeof d, D3D11_ASYNC_GETDATA_DONOTFLUSH) != S_OK)
        return std::nullopt;
    return timing::Disjoint{d.Frequency, d.Disjoint != FALSE};
}

std::optional<uint64_t> D3dTimers::stamp(ID3D11Query* q) {
    UINT64 v = 0;
    if (context_->GetData(q, &v, sizeof v, D3D11_ASYNC_GETDATA_DONOTFLUSH) != S_OK) return std::nullopt;
    return v;
}
std::optional<uint64_t> D3dTimers::get_start(uint32_t k) { return stamp(queries_[k][1].Get()); }
std::optional<uint64_t> D3dTimers::get_end(uint32_t k) { return stamp(queries_[k][2].Get()); }

// Creates the four backing shaders in order, stopping at the first failure. The input layout reads
// a 16-byte vertex: a float3 position, then a uint slot at byte 12. Also made: a dynamic 16-byte
// TestCb, five immutable TestCb values, a no-colour blend, an unculled rasterizer and the no-depth
// and depth-test states. Timer queries are made only when vis_gpu is on.
std::expected<BackingObjects, std::string> create_backing(ID3D11Device* device, ID3D11DeviceContext* context,
                                                          const Bytecode& code, bool vis_gpu) {
    BackingObjects b;
    HRESULT hr = device->CreateVertexShader(code.vs_base.data(), code.vs_base.size(), nullptr, &b.vs_base);
    if (SUCCEEDED(hr)) hr = device->CreatePixelShader(code.ps_base.data(), code.ps_base.size(), nullptr, &b.ps_base);
    if (SUCCEEDED(hr))
        hr = device->CreateVertexShader(code.vs_dyn_base.data(), code.vs_dyn_base.size(), nullptr, &b.vs_dyn_base);
    if (SUCCEEDED(hr))
        hr = device->CreatePixelShader(code.ps_dyn_base.data(), code.ps_dyn_base.size(), nullptr, &b.ps_dyn_base);
    if (FAILED(hr)) return fail(hr);
    check(b.vs_base.Get(), "shader created without an object");
    auto cb = dynamic_constant_buffer(device, 16);
    if (!cb) return std::unexpected(cb.error());
    b.test_cb = *cb;
    const D3D11_INPUT_ELEMENT_DESC base[] = {
        {"POSITION", 0, DXGI_FORMAT_R32G32B32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
        {"SLOT", 0, DXGI_FORMAT_R32_UINT, 0, 12, D3D11_INPUT_PER_VERTEX_DATA, 0},
    };
    if (hr = device->CreateInputLayout(base, 2, code.vs_base.data(), code.vs_base.size(), &b.base_layout); FAILED(hr))
        return fail(hr);
    b.no_colour_blend = no_colour_blend_state(device, hr);
    if (FAILED(hr)) return fail(hr);
    D3D11_RASTERIZER_DESC r{};
    r.FillMode = D3D11_FILL_SOLID;
    r.CullMode = D3D11_CULL_NONE;
    r.FrontCounterClockwise = FALSE;
    r.DepthClipEnable = TRUE;
    if (hr = device->CreateRasterizerState(&r, &b.rasterizer); FAILED(hr)) return fail(hr);
    for (size_t i = 0; i < kTestCb.size(); ++i) {
        auto made = immutable_cb(device, kTestCb[i]);
        if (!made) return std::unexpected(made.error());
        b.test_cbs[i] = *made;
    }
    b.device = device;
    auto no_depth = depth_stencil(device, kDepthStates[kNoDepth]);
    if (!no_depth) return std::unexpected(no_depth.error());
    b.no_depth = *no_depth;
    auto depth_test = depth_stencil(device, kDepthStates[kDepthTest]);
    if (!depth_test) return std::unexpected(depth_test.error());
    b.depth_test = *depth_test;
    if (vis_gpu) {
        auto timer = D3dTimers::create(device, context);
        if (!timer) return std::unexpected(timer.error());
        b.timer = std::move(*timer);
    }
    return b;
}

std::expected<std::unique_ptr<NativeRenderer>, std::string> create(ID3D11Device* device, ID3D11DeviceContext* context,
                                                                   Compiler compiler) {
    // Compiles in kEntryPoints order, so code[i] matches entry i. Indices 6 to 9 are the backing
    // test's, and 0 to 5 the main shaders'.
    std::array<std::vector<uint8_t>, kEntryPoints.size()> code;
    for (size_t i = 0; i < kEntryPoints.size(); ++i) {
        auto compiled = compiler(kEntryPoints[i].name, kEntryPoints[i].profile);
        if (!compiled) return std::unexpected(compiled.error());
        code[i] = std::move(*compiled);
    }
    auto r = std::make_unique<NativeRenderer>();
    auto backing = create_backing(device, context, {code[6], code[7], code[8], code[9]},
                                  backing::vis_gpu_switch(env("QV_NATIVE_VIS_GPU")));
    if (!backing) return std::unexpected(backing.error());
    r->backing = std::move(*backing);

    HRESULT hr = device->CreateVertexShader(code[0].data(), code[0].size(), nullptr, &r->vs_main);
    if (SUCCEEDED(hr)) hr = device->CreatePixelShader(code[1].data(), code[1].size(), nullptr, &r->ps_main);
    if (SUCCEEDED(hr)) hr = device->CreateVertexShader(code[2].data(), code[2].size(), nullptr, &r->vs_screen);
    if (SUCCEEDED(hr)) hr = device->CreatePixelShader(code[3].data(), code[3].size(), nullptr, &r->ps_screen);
    if (SUCCEEDED(hr)) hr = device->CreatePixelShader(code[4].data(), code[4].size(), nullptr, &r->ps_main_cov);
    if (SUCCEEDED(hr)) hr = device->CreatePixelShader(code[5].data(), code[5].size(), nullptr, &r->ps_screen_cov);
    if (FAILED(hr)) return fail(hr);

    if (hr = device->CreateInputLayout(kWorldLayout, UINT(std::size(kWorldLayout)), code[0].data(), code[0].size(),
                                       &r->world_layout);
        FAILED(hr))
        return fail(hr);

    // depth_states is indexed by DepthState, so each state lands at its enum value.
    for (const DepthState s : {kStencilLeBfNoDepth, kStencilEqC0NoDepth}) {
        auto made = depth_stencil(device, kDepthStates[s]);
        if (!made) return std::unexpected(made.error());
        r->depth_states[s] = *made;
    }
    for (size_t i = 0; i < kDrawCb.size(); ++i) {
        auto made = immutable_cb(device, kDrawCb[i]);
        if (!made) return std::unexpected(made.error());
        r->draw_cbs[i] = *made;
    }
    r->no_colour_blend = no_colour_blend_state(device, hr);
    if (FAILED(hr)) return fail(hr);
    // A 1x1 white texture with one layer and one level.
    auto white = create_texture_array(device, 1, 1, {{TextureLevel{1, 1, {0xFFFFFFFFu}}}});
    if (!white) return std::unexpected(white.error());
    r->white = white->view;

    r->device = device;
    r->context = context;
    // ClearView exists only on ID3D11DeviceContext1, which clear_view calls through context1.
    if (hr = context->QueryInterface(__uuidof(ID3D11DeviceContext1), &r->context1); FAILED(hr)) return fail(hr);
    if (!r->context1) return fail(E_POINTER);

    auto view_cb = dynamic_constant_buffer(device, kViewCbBytes);
    if (!view_cb) return std::unexpected(view_cb.error());
    r->view_cb = *view_cb;
    auto screen_cb = dynamic_constant_buffer(device, kScreenCbBytes);
    if (!screen_cb) return std::unexpected(screen_cb.error());
    r->screen_cb = *screen_cb;

    for (const DepthState s : {kDepthTest, kNoDepth, kDepthWriteMark, kStencilEq80, kStencilEqC0, kStencilNeC0}) {
        auto made = depth_stencil(device, kDepthStates[s]);
        if (!made) return std::unexpected(made.error());
        r->depth_states[s] = *made;
    }
    {
        // depth_clear always passes depth, writes depth and replaces the stencil with the
        // reference value. clear_view sets reference 0, so its quad resets both within the quad.
        D3D11_DEPTH_STENCIL_DESC d{};
        d.DepthEnable = TRUE;
        d.DepthWriteMask = D3D11_DEPTH_WRITE_MASK_ALL;
        d.DepthFunc = D3D11_COMPARISON_ALWAYS;
        d.StencilEnable = TRUE;
        d.StencilReadMask = d.StencilWriteMask = 0xFF;
        d.FrontFace = d.BackFace = {D3D11_STENCIL_OP_KEEP, D3D11_STENCIL_OP_KEEP, D3D11_STENCIL_OP_REPLACE,
                                    D3D11_COMPARISON_ALWAYS};
        if (hr = device->CreateDepthStencilState(&d, &r->depth_clear); FAILED(hr)) return fail(hr);
        check(r->depth_clear.Get(), "depth-stencil state created without an object");
    }
    r->flush = flush_switch(env("QV_NATIVE_FLUSH"));
    // Unlike the backing timer, the frame timer is made whatever the switch says.
    auto timer = D3dTimers::create(device, context);
    if (!timer) return std::unexpected(timer.error());
    r->frame_timer = std::move(*timer);
    return r;
}

}  // namespace qv::renderer
