/*
 * Runs the CRT shader chain on Direct3D 11. D3dGpu implements StageGpu: it creates textures,
 * shader passes, samplers and constant buffers, and draws one of two shared quads into a target;
 * CrtStage decides what to create and draw. D3dCrtStage::render lends the caller's picture view
 * and back buffer to D3dGpu for one frame under two reserved ids, runs the stage, then clears them
 * again. Textures and passes sit in maps keyed by ids drawn from one counter. take_snapshot copies
 * the visible output rectangle into a staging texture, makes it opaque RGBA, encodes a PNG and
 * writes it under the first free numbered name.
 */
#include "stage_win32.hpp"

#include <windows.h>
#include <wrl/client.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "builtin.hpp"
#include "disc.hpp"
#include "image.hpp"

namespace qv::stage {

using Microsoft::WRL::ComPtr;
using chain::system_text;
using chain::TextureId;

namespace {
// Reserved ids for the frame's picture and back buffer; draw, copy, copy_region and snapshots map
// them to the pointers borrowed through set_frame instead of looking them up in textures_.
constexpr TextureId kPictureId = 0xFFFFFF01u, kBackBufferId = 0xFFFFFF02u;
}

// StageGpu backend that owns every D3D object it creates through ComPtr members, while the device
// and context are borrowed raw pointers that must outlive it.
class D3dGpu : public StageGpu {
public:
    D3dGpu(ID3D11Device* device, ID3D11DeviceContext* context, chain::ShaderCode code, LocalClock clock)
        : device_(device), context_(context), code_(std::move(code)), clock_(std::move(clock)) {}

    // The pointers are borrowed for a single render only; render sets them before the stage runs
    // and nulls them afterwards, so a draw to the back buffer outside a frame finds a null target
    // and does nothing.
    void set_frame(ID3D11ShaderResourceView* picture, ID3D11RenderTargetView* back_view, ID3D11Texture2D* back) {
        picture_ = picture;
        back_view_ = back_view;
        back_ = back;
    }

    std::expected<chain::LookupTexture, std::string> create_lookup(const pack::CrtTexture& t, bool mipmap,
                                                                   std::uint64_t max_bytes) override {
        auto img = chain::decode_image(t.data, max_bytes);
        if (!img) return std::unexpected(img.error());
        D3D11_TEXTURE2D_DESC d{};
        d.Width = img->width;
        d.Height = img->height;
        // MipLevels 0 asks D3D for the full chain; generating mips also needs the render-target
        // bind flag and GENERATE_MIPS.
        d.MipLevels = mipmap ? 0 : 1;
        d.ArraySize = 1;
        d.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
        d.SampleDesc.Count = 1;
        d.Usage = D3D11_USAGE_DEFAULT;
        d.BindFlags = D3D11_BIND_SHADER_RESOURCE | (mipmap ? D3D11_BIND_RENDER_TARGET : 0);
        d.MiscFlags = mipmap ? D3D11_RESOURCE_MISC_GENERATE_MIPS : 0;
        // Tightly packed RGBA8 rows, 4 bytes per pixel: a 256-wide image has a 1024-byte pitch.
        D3D11_SUBRESOURCE_DATA init{img->pixels.data(), img->width * 4, 0};
        Tex tex;
        // Initial data would have to cover every mip level, so a mipmapped texture is created
        // empty; its top level is uploaded below and the lower levels are generated from it.
        HRESULT hr = device_->CreateTexture2D(&d, mipmap ? nullptr : &init, &tex.texture);
        if (SUCCEEDED(hr)) hr = device_->CreateShaderResourceView(tex.texture.Get(), nullptr, &tex.view);
        if (FAILED(hr)) return std::unexpected(system_text(hr));
        if (mipmap) {
            context_->UpdateSubresource(tex.texture.Get(), 0, nullptr, img->pixels.data(), img->width * 4, 0);
            context_->GenerateMips(tex.view.Get());
        }
        chain::LookupTexture l;
        // Lookup textures share the id space and the release path of render targets.
        l.texture = add(std::move(tex));
        l.width = img->width;
        l.height = img->height;
        return l;
    }

    std::expected<chain::PassHandle, std::string> create_pass(const pack::PresetPass& src,
                                                              const chain::ChainPass& p) override {
        Pass pass;
        HRESULT hr = device_->CreateVertexShader(src.vertex_code.data(), src.vertex_code.size(), nullptr, &pass.vs);
        if (FAILED(hr)) return std::unexpected(fmt::format("{}: vertex shader: {}", p.name, system_text(hr)));
        hr = device_->CreatePixelShader(src.pixel_code.data(), src.pixel_code.size(), nullptr, &pass.ps);
        if (FAILED(hr)) return std::unexpected(fmt::format("{}: pixel shader: {}", p.name, system_text(hr)));
        // Each vertex holds a float4 position at TEXCOORD0 followed by a float2 coordinate at
        // TEXCOORD1 (offset 16), which gives the 24-byte stride used in draw and the six floats
        // per vertex in shared_objects.
        const D3D11_INPUT_ELEMENT_DESC layout[] = {
            {"TEXCOORD", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
            {"TEXCOORD", 1, DXGI_FORMAT_R32G32_FLOAT, 0, D3D11_APPEND_ALIGNED_ELEMENT, D3D11_INPUT_PER_VERTEX_DATA, 0},
        };
        // The layout is checked against the input signature in the vertex shader bytecode, so a
        // shader with different inputs fails here.
        hr = device_->CreateInputLayout(layout, 2, src.vertex_code.data(), src.vertex_code.size(), &pass.layout);
        if (FAILED(hr)) return std::unexpected(fmt::format("{}: input layout: {}", p.name, system_text(hr)));
        for (const auto& s : p.samplers) {
            D3D11_SAMPLER_DESC d{};
            d.Filter = s.linear ? D3D11_FILTER_MIN_MAG_MIP_LINEAR : D3D11_FILTER_MIN_MAG_MIP_POINT;
            // The wrap value is cast straight to the D3D11 address-mode enum, so it must already
            // hold those numbers.
            d.AddressU = d.AddressV = d.AddressW = static_cast<D3D11_TEXTURE_ADDRESS_MODE>(s.wrap);
            d.MaxAnisotropy = 1;
            d.ComparisonFunc = D3D11_COMPARISON_NEVER;
            // An unbounded MaxLOD keeps every mip level of a mipmapped input reachable.
            d.MaxLOD = std::numeric_limits<float>::max();
            ComPtr<ID3D11SamplerState> sampler;
            hr = device_->CreateSamplerState(&d, &sampler);
            if (FAILED(hr)) return std::unexpected(system_text(hr));
            pass.samplers.emplace_back(s.slot, std::move(sampler));
        }
        // Pairs each CPU-side block with the buffer slot it fills. An empty block gets no buffer,
        // and draw then binds null at that slot.
        const std::pair<const std::vector<std::uint8_t>*, ComPtr<ID3D11Buffer>*> blocks[] = {{&p.uniform, &pass.uniform},
                                                                                              {&p.push, &pass.push}};
        for (auto [image, buffer] : blocks) {
            if (image->empty()) continue;
            D3D11_BUFFER_DESC d{};
            // Constant buffer sizes must be multiples of 16 bytes: a 20-byte block gives (20 + 15)
            // / 16 * 16 = 32.
            d.ByteWidth = static_cast<UINT>((image->size() + 15) / 16 * 16);
            d.Usage = D3D11_USAGE_DYNAMIC;
            d.BindFlags = D3D11_BIND_CONSTANT_BUFFER;
            d.CPUAccessFlags = D3D11_CPU_ACCESS_WRITE;
            hr = device_->CreateBuffer(&d, nullptr, buffer->GetAddressOf());
            if (FAILED(hr)) return std::unexpected(system_text(hr));
        }
        // The quad buffer and rasterizer state are created lazily with the first pass. If that
        // fails, this pass and its COM objects are discarded.
        if (auto ok = shared_objects(); !ok) return std::unexpected(ok.error());
        // Pass handles come from the same counter as texture ids, so a handle never equals a
        // texture id.
        chain::PassHandle h = next_++;
        passes_.emplace(h, std::move(pass));
        return h;
    }

    std::expected<TextureId, std::string> create_render_target(std::uint32_t w, std::uint32_t h, std::uint32_t format,
                                                               bool mips) override {
        // desc raises zero sizes to 1, so an empty output still gets a valid texture.
        D3D11_TEXTURE2D_DESC d = desc(w, h, format);
        d.MipLevels = mips ? 0 : 1;
        d.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
        d.MiscFlags = mips ? D3D11_RESOURCE_MISC_GENERATE_MIPS : 0;
        Tex tex;
        HRESULT hr = device_->CreateTexture2D(&d, nullptr, &tex.texture);
        if (FAILED(hr))
            return std::unexpected(fmt::format("texture {}x{} DXGI_FORMAT({}): {}", w, h, format, system_text(hr)));
        hr = device_->CreateRenderTargetView(tex.texture.Get(), nullptr, &tex.target);
        if (SUCCEEDED(hr)) hr = device_->CreateShaderResourceView(tex.texture.Get(), nullptr, &tex.view);
        if (FAILED(hr)) return std::unexpected(system_text(hr));
        return add(std::move(tex));
    }

    std::expected<TextureId, std::string> create_copy_texture(std::uint32_t w, std::uint32_t h,
                                                              std::uint32_t format) override {
        D3D11_TEXTURE2D_DESC d = desc(w, h, format);
        d.MipLevels = 1;
        d.BindFlags = D3D11_BIND_SHADER_RESOURCE;
        Tex tex;
        HRESULT hr = device_->CreateTexture2D(&d, nullptr, &tex.texture);
        if (SUCCEEDED(hr)) hr = device_->CreateShaderResourceView(tex.texture.Get(), nullptr, &tex.view);
        if (FAILED(hr)) return std::unexpected(system_text(hr));
        return add(std::move(tex));
    }

    // Erasing drops the ComPtrs, which release the D3D objects; an unknown id is a no-op.
    void release_texture(TextureId t) override { textures_.erase(t); }
    void release_pass(chain::PassHandle p) override { passes_.erase(p); }

    // An unknown pass or missing target skips the draw silently; the stage gets no error from it.
    void draw(const chain::Draw& d) override {
        auto it = passes_.find(d.gpu);
        // find returns an empty Tex for unknown ids, so an unknown target yields null here.
        ID3D11RenderTargetView* target = d.target == kBackBufferId ? back_view_ : find(d.target).target.Get();
        if (it == passes_.end() || !target) return;
        Pass& p = it->second;
        // Each block is written with WRITE_DISCARD, which hands back fresh memory instead of
        // waiting for earlier draws that still read the old contents. A pass without a buffer for
        // a block skips that block.
        for (auto [image, buffer] : {std::pair(d.uniform, p.uniform.Get()), std::pair(d.push, p.push.Get())}) {
            D3D11_MAPPED_SUBRESOURCE m;
            if (buffer && SUCCEEDED(context_->Map(buffer, 0, D3D11_MAP_WRITE_DISCARD, 0, &m))) {
                std::memcpy(m.pData, image.data(), image.size());
                context_->Unmap(buffer, 0);
            }
        }
        // The context is shared with the caller, so every piece of pipeline state this pass
        // depends on is set explicitly before drawing.
        context_->GSSetShader(nullptr, nullptr, 0);
        context_->RSSetState(rasterizer_.Get());
        context_->OMSetBlendState(nullptr, nullptr, 0xFFFFFFFF);
        context_->OMSetDepthStencilState(nullptr, 0);
        // A rectangle as large as the biggest D3D11 texture, so no output is ever clipped by it.
        const D3D11_RECT scissor{0, 0, 16384, 16384};
        context_->RSSetScissorRects(1, &scissor);
        // The viewport maps the quad onto the sub-rectangle (x, y, width, height) of the target.
        const D3D11_VIEWPORT vp{float(d.x), float(d.y), float(d.width), float(d.height), 0.0f, 1.0f};
        context_->RSSetViewports(1, &vp);
        context_->OMSetRenderTargets(1, &target, nullptr);
        context_->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
        context_->IASetInputLayout(p.layout.Get());
        // Six floats per vertex, 24 bytes.
        const UINT stride = 24, offset = 0;
        ID3D11Buffer* vb = vertices_.Get();
        context_->IASetVertexBuffers(0, 1, &vb, &stride, &offset);
        context_->VSSetShader(p.vs.Get(), nullptr, 0);
        context_->PSSetShader(p.ps.Get(), nullptr, 0);
        // Slots bound here are remembered and cleared after the draw, so a texture read now is no
        // longer bound as an input when a later draw renders into it.
        std::vector<UINT> bound;
        for (const auto& [slot, id] : d.textures) {
            // The reserved picture id uses the borrowed view; unknown ids and a null picture leave
            // the slot untouched.
            ID3D11ShaderResourceView* view = id == kPictureId ? picture_ : find(id).view.Get();
            if (!view) continue;
            context_->PSSetShaderResources(slot, 1, &view);
            bound.push_back(slot);
        }
        for (const auto& [slot, sampler] : p.samplers) {
            ID3D11SamplerState* s = sampler.Get();
            context_->PSSetSamplers(slot, 1, &s);
        }
        ID3D11Buffer* buffers[2] = {p.uniform.Get(), p.push.Get()};
        // Slot 0 takes the uniform block and slot 1 the push block, for both stages; null entries
        // unbind the slot.
        context_->VSSetConstantBuffers(0, 2, buffers);
        context_->PSSetConstantBuffers(0, 2, buffers);
        // Vertices 0 to 3 span clip space from -1 to 1 and fill the whole viewport; vertices 4 to
        // 7, starting at offset 4, span 0 to 1 and cover only its top-right quarter.
        context_->Draw(4, d.first_quad ? 0 : 4);
        ID3D11ShaderResourceView* none = nullptr;
        for (UINT slot : bound) context_->PSSetShaderResources(slot, 1, &none);
        // Unbinds the target so a later pass can read it as a texture.
        context_->OMSetRenderTargets(0, nullptr, nullptr);
    }

    void generate_mips(TextureId t) override {
        // Unknown ids resolve to a null view and are skipped.
        if (auto* view = find(t).view.Get()) context_->GenerateMips(view);
    }
    // The top level only: a pass output or "Original" read with mipmaps has a mip chain, its
    // feedback and history copies have one level (CopyResource refuses differing layouts).
    void copy(TextureId to, TextureId from) override {
        ID3D11Resource* a = find(to).texture.Get();
        ID3D11Resource* b = from == kBackBufferId ? back_ : find(from).texture.Get();
        // Copies nothing when either side is unknown, or when the back buffer is used outside a
        // frame.
        if (a && b) context_->CopySubresourceRegion(a, 0, 0, 0, 0, b, 0, nullptr);
    }
    void copy_region(TextureId to, std::uint32_t x, std::uint32_t y, TextureId from, const chain::Box& box) override {
        ID3D11Resource* a = find(to).texture.Get();
        ID3D11Resource* b = from == kBackBufferId ? back_ : find(from).texture.Get();
        // D3D box ends are exclusive: x0 = 10 and x1 = 20 copy 10 columns, landing at x through x
        // + 9.
        const D3D11_BOX bx{box.x0, box.y0, 0, box.x1, box.y1, 1};
        if (a && b) context_->CopySubresourceRegion(a, 0, x, y, 0, b, 0, &bx);
    }

    std::expected<pack::PresetPass, std::string> builtin_pass(std::string name, const char* entry,
                                                              bool vertical) override {
        return chain::builtin_pass(std::move(name), entry, vertical, code_);
    }
    std::expected<std::filesystem::path, std::string> take_snapshot(TextureId, std::uint32_t bw, std::uint32_t bh,
                                                                    const OutputRect& rect,
                                                                    const std::filesystem::path& folder,
                                                                    const std::string& shader) override {
        // The texture id is ignored; the borrowed back buffer is read instead. An injected clock,
        // when set, replaces the system local time used in the file name.
        return stage::take_snapshot(context_, back_, bw, bh, rect, folder, shader, clock_ ? clock_() : local_time_now());
    }

private:
    // view is set on every texture; target is set only on render targets.
    struct Tex {
        ComPtr<ID3D11Texture2D> texture;
        ComPtr<ID3D11ShaderResourceView> view;
        ComPtr<ID3D11RenderTargetView> target;
    };
    struct Pass {
        ComPtr<ID3D11VertexShader> vs;
        ComPtr<ID3D11PixelShader> ps;
        ComPtr<ID3D11InputLayout> layout;
        std::vector<std::pair<std::uint32_t, ComPtr<ID3D11SamplerState>>> samplers;
        ComPtr<ID3D11Buffer> uniform, push;
    };

    // D3D rejects zero-sized textures, so 0x0 becomes 1x1.
    static D3D11_TEXTURE2D_DESC desc(std::uint32_t w, std::uint32_t h, std::uint32_t format) {
        D3D11_TEXTURE2D_DESC d{};
        d.Width = std::max(w, 1u);
        d.Height = std::max(h, 1u);
        d.ArraySize = 1;
        d.Format = static_cast<DXGI_FORMAT>(format);
        d.SampleDesc.Count = 1;
        d.Usage = D3D11_USAGE_DEFAULT;
        return d;
    }
    TextureId add(Tex tex) {
        TextureId id = next_++;
        textures_.emplace(id, std::move(tex));
        return id;
    }
    // A static empty Tex lets callers call Get() on a miss and receive null without a separate
    // branch.
    const Tex& find(TextureId id) const {
        static const Tex none;
        auto it = textures_.find(id);
        return it == textures_.end() ? none : it->second;
    }
    // The vertex buffer of the two quads and the rasterizer state, shared by every chain.
    std::expected<void, std::string> shared_objects() {
        if (vertices_ && rasterizer_) return {};
        // Each row is x, y, z, w, u, v in triangle-strip order. The first quad covers clip space,
        // the second its 0 to 1 quarter. v runs opposite to y, so y = -1 samples v = 1.
        const float v[8][6] = {
            {-1, -1, 0, 1, 0, 1}, {-1, 1, 0, 1, 0, 0}, {1, -1, 0, 1, 1, 1}, {1, 1, 0, 1, 1, 0},
            {0, 0, 0, 1, 0, 1},   {0, 1, 0, 1, 0, 0},  {1, 0, 0, 1, 1, 1},  {1, 1, 0, 1, 1, 0},
        };
        D3D11_BUFFER_DESC bd{};
        bd.ByteWidth = sizeof(v);
        bd.Usage = D3D11_USAGE_DEFAULT;
        bd.BindFlags = D3D11_BIND_VERTEX_BUFFER;
        // Pitch values are ignored for buffers.
        D3D11_SUBRESOURCE_DATA init{v, 0, 0};
        HRESULT hr = device_->CreateBuffer(&bd, &init, &vertices_);
        if (FAILED(hr)) return std::unexpected(system_text(hr));
        D3D11_RASTERIZER_DESC rd{};
        rd.FillMode = D3D11_FILL_SOLID;
        rd.CullMode = D3D11_CULL_NONE;
        // The zero-initialised desc also leaves ScissorEnable off, so the scissor rectangle set in
        // draw has no effect under this state.
        rd.DepthClipEnable = FALSE;
        hr = device_->CreateRasterizerState(&rd, &rasterizer_);
        if (FAILED(hr)) return std::unexpected(system_text(hr));
        return {};
    }

    ID3D11Device* device_;
    ID3D11DeviceContext* context_;
    chain::ShaderCode code_;
    LocalClock clock_;
    ID3D11ShaderResourceView* picture_ = nullptr;
    ID3D11RenderTargetView* back_view_ = nullptr;
    ID3D11Texture2D* back_ = nullptr;
    std::unordered_map<TextureId, Tex> textures_;
    std::unordered_map<chain::PassHandle, Pass> passes_;
    ComPtr<ID3D11Buffer> vertices_;
    ComPtr<ID3D11RasterizerState> rasterizer_;
    // One counter feeds both texture ids and pass handles, starting at 1.
    std::uint32_t next_ = 1;
};

// Month, day, hour, minute and second all fit in a byte, so the narrowing loses nothing.
LocalTime local_time_now() {
    SYSTEMTIME t;
    GetLocalTime(&t);
    return {t.wYear, std::uint8_t(t.wMonth), std::uint8_t(t.wDay), std::uint8_t(t.wHour), std::uint8_t(t.wMinute),
            std::uint8_t(t.wSecond)};
}

// stage_ keeps a reference to *gpu_, so gpu_ must outlive stage_.
D3dCrtStage::D3dCrtStage(ID3D11Device* device, ID3D11DeviceContext* context,
                         std::shared_ptr<config::CrtShared> shared, chain::ShaderCode code, LocalClock clock)
    : gpu_(std::make_unique<D3dGpu>(device, context, std::move(code), std::move(clock))),
      stage_(std::make_unique<CrtStage>(*gpu_, std::move(shared))) {}

// Resetting stage_ explicitly destroys the stage while the GPU object it references still exists,
// whatever order the members are declared in.
D3dCrtStage::~D3dCrtStage() { stage_.reset(); }

std::optional<std::pair<std::uint32_t, std::uint32_t>> D3dCrtStage::sync_config(std::uint32_t width,
                                                                               std::uint32_t height) {
    return stage_->sync_config(width, height);
}

// Returns false without drawing unless the back buffer, its view and the picture view are all
// present.
bool D3dCrtStage::render(const D3dFrame& f) {
    if (!f.back_buffer || !f.back_buffer_view || !f.picture) return false;
    D3D11_TEXTURE2D_DESC d{};
    // The back buffer's actual format is read from the texture and handed to the stage.
    f.back_buffer->GetDesc(&d);
    gpu_->set_frame(f.picture, f.back_buffer_view, f.back_buffer);
    Frame frame;
    frame.picture = kPictureId;
    frame.picture_width = f.picture_width;
    frame.picture_height = f.picture_height;
    frame.back_buffer = kBackBufferId;
    frame.back_width = f.back_width;
    frame.back_height = f.back_height;
    frame.back_format = d.Format;
    frame.picture_rect = f.picture_rect;
    frame.gamma = f.gamma;
    frame.time = f.time;
    frame.now = Clock::now();
    bool drawn = stage_->render(frame);
    // Clears the borrowed pointers so nothing keeps using them after the frame.
    gpu_->set_frame(nullptr, nullptr, nullptr);
    return drawn;
}

std::uint64_t D3dCrtStage::texture_bytes() const { return stage_->texture_bytes(); }
std::vector<std::string> D3dCrtStage::take_messages() { return stage_->take_messages(); }
OutputRect D3dCrtStage::output() const { return stage_->output(); }

std::expected<std::filesystem::path, std::string> take_snapshot(ID3D11DeviceContext* context,
                                                                ID3D11Texture2D* back_buffer, std::uint32_t back_width,
                                                                std::uint32_t back_height, const OutputRect& rect,
                                                                const std::filesystem::path& folder,
                                                                const std::string& shader, const LocalTime& time) {
    // Clamps the output rectangle to the back buffer in 64-bit so x + width cannot overflow. For
    // example, x = -50, width = 200 on a 100-wide buffer gives x0 = 0 and x1 = clamp(150, 0, 100)
    // = 100, so w = 100.
    const std::int64_t x0 = std::max<std::int64_t>(rect.x, 0), y0 = std::max<std::int64_t>(rect.y, 0);
    const std::int64_t x1 = std::clamp<std::int64_t>(std::int64_t(rect.x) + rect.width, 0, back_width);
    const std::int64_t y1 = std::clamp<std::int64_t>(std::int64_t(rect.y) + rect.height, 0, back_height);
    // The rectangle lies wholly outside the back buffer.
    if (x1 <= x0 || y1 <= y0) return std::unexpected(std::string("nothing on screen"));
    const UINT w = UINT(x1 - x0), h = UINT(y1 - y0);

    D3D11_TEXTURE2D_DESC bd{};
    back_buffer->GetDesc(&bd);
    D3D11_TEXTURE2D_DESC sd{};
    sd.Width = w;
    sd.Height = h;
    sd.MipLevels = 1;
    sd.ArraySize = 1;
    // Same format as the back buffer, which CopySubresourceRegion requires, and CPU-readable
    // staging usage.
    sd.Format = bd.Format;
    sd.SampleDesc.Count = 1;
    sd.Usage = D3D11_USAGE_STAGING;
    sd.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    ComPtr<ID3D11Device> device;
    context->GetDevice(&device);
    ComPtr<ID3D11Texture2D> staging;
    HRESULT hr = device->CreateTexture2D(&sd, nullptr, &staging);
    if (FAILED(hr)) return std::unexpected(system_text(hr));
    const D3D11_BOX box{UINT(x0), UINT(y0), 0, UINT(x1), UINT(y1), 1};
    // Copies just the clamped box to the staging origin.
    context->CopySubresourceRegion(staging.Get(), 0, 0, 0, 0, back_buffer, 0, &box);
    D3D11_MAPPED_SUBRESOURCE m;
    // Mapping for read waits until the GPU copy has finished.
    hr = context->Map(staging.Get(), 0, D3D11_MAP_READ, 0, &m);
    if (FAILED(hr)) return std::unexpected(system_text(hr));
    // The box lies inside the back buffer (at most 16384 on a side), yet its byte count is
    // checked before it sizes a buffer: in a 32-bit process w x h x 4 could wrap.
    const std::uint64_t bytes = std::uint64_t(w) * h * 4;
    if (bytes > SIZE_MAX) {
        context->Unmap(staging.Get(), 0);
        return std::unexpected(fmt::format("a {}x{} snapshot is too large", w, h));
    }
    std::vector<std::uint8_t> px(static_cast<std::size_t>(bytes));
    // Rows are copied one at a time because RowPitch can exceed w * 4 when the driver pads rows.
    for (UINT row = 0; row < h; ++row)
        std::memcpy(px.data() + std::size_t(row) * w * 4, static_cast<const std::uint8_t*>(m.pData) + std::size_t(row) * m.RowPitch,
                    std::size_t(w) * 4);
    context->Unmap(staging.Get(), 0);
    // Treats each pixel as 4 bytes: BGRA is swapped to RGBA, and alpha is forced to 255 so the PNG
    // is opaque whatever the back buffer held.
    for (std::size_t i = 0; i < px.size(); i += 4) {
        if (bd.Format == DXGI_FORMAT_B8G8R8A8_UNORM) std::swap(px[i], px[i + 2]);
        px[i + 3] = 255;
    }

    std::error_code ec;
    // Creating a folder that already exists is not an error.
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", disc::path_text(folder), ec.message()));
    auto png = chain::encode_png(w, h, px);
    if (!png) return std::unexpected(png.error());
    // Tries numbers 1, 2, 3 and so on until write_new_file succeeds. It stops with the last path's
    // error when the failure is not an existing file, or after number 10000.
    for (std::uint32_t n = 1;; ++n) {
        std::filesystem::path path = folder / disc::path_from_utf8(snapshot_name(shader, time, n));
        bool exists = false;
        auto written = chain::write_new_file(path, *png, exists);
        if (written) return path;
        if (!exists || n >= 10000)
            return std::unexpected(fmt::format("{}: {}", disc::path_text(path), written.error()));
    }
}

}  // namespace qv::stage
