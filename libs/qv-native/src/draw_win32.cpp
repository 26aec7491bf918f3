// Drawing a view on Direct3D 11: the executor of the view's plan (draw_view.hpp), its draw list
// (draw_list.hpp) and the pass table (draw_order.hpp).
#include <algorithm>

#include "renderer_win32.hpp"

namespace qv::renderer {
namespace {

template <class T>
std::span<const uint8_t> bytes_of(const T& value) {
    return {reinterpret_cast<const uint8_t*>(&value), sizeof value};
}

// The last states set while drawing one view's items, so that unchanged ones are skipped.
struct Bound {
    uint32_t batch = UINT32_MAX;
    int extra = -1;
    int depth_state = -1, reference = -1, draw_cb = -1;
};

std::expected<void, std::string> draw_quads(NativeRenderer& r, const Quads& quads, ID3D11ShaderResourceView* sky,
                                            uint8_t filter) {
    ID3D11Device* dev = r.device.Get();
    ID3D11DeviceContext* ctx = r.context.Get();
    auto blend = r.states.blend_for(dev, false, 0, 0);
    if (!blend) return std::unexpected(blend.error());
    auto raster = r.states.rasterizer_for(dev, 0, false);
    if (!raster) return std::unexpected(raster.error());
    auto sampler = r.states.sampler_for(dev, 0, 0, filter != 0);
    if (!sampler) return std::unexpected(sampler.error());
    ctx->OMSetBlendState(*blend, nullptr, 0xFFFFFFFF);
    ctx->RSSetState(*raster);
    ctx->IASetInputLayout(nullptr);
    ctx->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
    ctx->VSSetShader(r.vs_screen.Get(), nullptr, 0);
    ctx->GSSetShader(nullptr, nullptr, 0);
    ctx->PSSetShader(r.coverage ? r.ps_screen_cov.Get() : r.ps_screen.Get(), nullptr, 0);
    ID3D11Buffer* cb = r.screen_cb.Get();
    ctx->VSSetConstantBuffers(1, 1, &cb);
    ctx->PSSetConstantBuffers(1, 1, &cb);
    ctx->OMSetDepthStencilState(r.depth_states[kNoDepth].Get(), 0);
    ID3D11SamplerState* s = *sampler;
    ctx->PSSetSamplers(0, 1, &s);
    ID3D11ShaderResourceView* texture = sky ? sky : r.white.Get();
    ctx->PSSetShaderResources(2, 1, &texture);
    for (const auto* quad : {&quads.sky, &quads.ground}) {
        if (!*quad) continue;
        if (auto w = write_constants(ctx, r.screen_cb.Get(), bytes_of(**quad)); !w) return w;
        ctx->Draw(4, 0);
    }
    return {};
}

std::expected<void, std::string> batch_state(NativeRenderer& r, const BatchKey& key, bool mirrored, uint8_t filter) {
    ID3D11Device* dev = r.device.Get();
    ID3D11DeviceContext* ctx = r.context.Get();
    auto blend = r.states.blend_for(dev, key.blend.has_value(), key.blend ? (*key.blend)[0] : 0,
                                    key.blend ? (*key.blend)[1] : 0);
    if (!blend) return std::unexpected(blend.error());
    auto raster = r.states.rasterizer_for(dev, key.cull, mirrored);
    if (!raster) return std::unexpected(raster.error());
    const bool linear = filter == 2 ? key.bilinear : filter == 1;
    auto sampler = r.states.sampler_for(dev, key.clamp[0], key.clamp[1], linear);
    if (!sampler) return std::unexpected(sampler.error());
    ctx->OMSetBlendState(*blend, nullptr, 0xFFFFFFFF);
    ctx->RSSetState(*raster);
    ID3D11SamplerState* s = *sampler;
    ctx->PSSetSamplers(0, 1, &s);
    ID3D11ShaderResourceView* texture = r.white.Get();
    if (key.array != 0xFFFF) {
        invariant(key.array < r.scene.arrays.size(), "batch of a texture array beyond the scene's");
        texture = r.scene.arrays[key.array].view.Get();
    }
    ctx->PSSetShaderResources(2, 1, &texture);
    return {};
}

void bind_geometry(NativeRenderer& r, bool extra) {
    ID3D11DeviceContext* ctx = r.context.Get();
    ID3D11Buffer* streams[2] = {extra ? r.buffers[3].buffer.Get() : r.scene.vertices.buffer.Get(),
                                r.buffers[1].buffer.Get()};
    const UINT strides[2] = {32, 4}, offsets[2] = {0, 0};
    ctx->IASetVertexBuffers(0, 2, streams, strides, offsets);
    ctx->IASetIndexBuffer(extra ? r.buffers[5].buffer.Get() : r.scene.indices.buffer.Get(), DXGI_FORMAT_R32_UINT, 0);
    ID3D11ShaderResourceView* normals = extra ? r.buffers[4].view.Get() : r.scene.normals.view.Get();
    ctx->VSSetShaderResources(5, 1, &normals);
}

std::expected<void, std::string> draw_items(NativeRenderer& r, bool mirrored, uint8_t filter) {
    ID3D11DeviceContext* ctx = r.context.Get();
    const auto& keys = r.scene.records.keys;
    Bound bound;
    for (const auto& item : r.scratch.items) {
        invariant(item.batch < keys.size(), "draw item of a batch beyond the scene's");
        const BatchKey& key = keys[item.batch];
        if (item.batch != bound.batch) {
            if (auto s = batch_state(r, key, mirrored, filter); !s) return s;
            bound.batch = item.batch;
        }
        if (item.extra_buffers != bound.extra) {
            bind_geometry(r, item.extra_buffers != 0);
            bound.extra = item.extra_buffers;
        }
        for (const auto& pass : passes_for(item, key).list()) {
            if (pass.state != bound.depth_state || pass.reference != bound.reference) {
                ctx->OMSetDepthStencilState(r.depth_states[pass.state].Get(), pass.reference);
                bound.depth_state = pass.state;
                bound.reference = pass.reference;
            }
            if (pass.variant != bound.draw_cb) {
                invariant(pass.variant < r.draw_cbs.size(), "DrawCb variant beyond the table");
                ID3D11Buffer* cb = r.draw_cbs[pass.variant].Get();
                ctx->VSSetConstantBuffers(2, 1, &cb);
                ctx->PSSetConstantBuffers(2, 1, &cb);
                bound.draw_cb = pass.variant;
            }
            if (pass.variant == kDrawOverlayDepth) {
                ctx->OMSetBlendState(r.no_colour_blend.Get(), nullptr, 0xFFFFFFFF);
                bound.batch = UINT32_MAX;
            }
            ctx->DrawIndexedInstanced(item.index_count, item.instance_count, item.first_index, 0, item.first_instance);
        }
    }
    return {};
}

}  // namespace

void bind_world(NativeRenderer& r) {
    ID3D11DeviceContext* ctx = r.context.Get();
    ctx->IASetInputLayout(r.world_layout.Get());
    ctx->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    ctx->VSSetShader(r.vs_main.Get(), nullptr, 0);
    ctx->GSSetShader(nullptr, nullptr, 0);
    ctx->PSSetShader(r.coverage ? r.ps_main_cov.Get() : r.ps_main.Get(), nullptr, 0);
    ID3D11Buffer* cb = r.view_cb.Get();
    ctx->VSSetConstantBuffers(0, 1, &cb);
    ctx->PSSetConstantBuffers(0, 1, &cb);
    ID3D11ShaderResourceView* vs[8] = {r.buffers[0].view.Get(),     r.scene.mats.view.Get(),
                                       nullptr,                     r.scene.statics.view.Get(),
                                       r.buffers[2].view.Get(),     r.scene.normals.view.Get(),
                                       r.scene.frame_slices.view.Get(),
                                       r.frame.backing_given ? r.buffers[6].view.Get() : nullptr};
    ctx->VSSetShaderResources(0, 8, vs);
    ID3D11ShaderResourceView* mats = r.scene.mats.view.Get();
    ctx->PSSetShaderResources(1, 1, &mats);
}

std::expected<DrawStats, std::string> draw_view(NativeRenderer& r, const native::FrameData& frame, uint32_t index,
                                                const Targets& t, const TargetSize& size, uint8_t filter) {
    r.stats = {};
    if (!r.scene.ready) return r.stats;
    const auto drawn = [&]() -> std::expected<void, std::string> {
        if (index >= frame.views.size() || !r.frame.ready) return {};
        const auto& view = frame.views[index];
        const auto planes = view_planes(view, size.widescreen);
        const auto rect = view_rect(planes, size);
        if (!rect) return {};
        const auto& st = r.frame;
        const std::array<float, 3> offset{static_cast<float>(st.origin[0] - view.eye[0]),
                                          static_cast<float>(st.origin[1] - view.eye[1]),
                                          static_cast<float>(st.origin[2] - view.eye[2])};
        DrawStats stats;
        list::build(r.scene.records.list(), st, r.extra_ranges, planes, offset, view.rotation,
                    r.backing_input.tested_objects() > 0, r.scratch, stats);
        sort_items(r.scratch.items, r.scene.records.keys, st.backing_given);

        const auto clear = depth_clear(*rect, size);
        std::optional<std::array<float, 4>> quad;
        if (!clear.whole) quad = clear.ndc;
        if (auto c = clear_view(r, t, rect->clear, view.clear, quad); !c) return c;

        r.coverage = t.coverage != nullptr;
        ID3D11RenderTargetView* colour[2] = {t.colour, t.coverage};
        r.context->OMSetRenderTargets(r.coverage ? 2 : 1, colour, t.depth);
        const D3D11_VIEWPORT vp{rect->viewport.left, rect->viewport.top, rect->viewport.width, rect->viewport.height, 0, 1};
        r.context->RSSetViewports(1, &vp);

        if (view.sky) {
            std::optional<uint32_t> layer;
            ID3D11ShaderResourceView* sky = nullptr;
            if (const auto found = r.scene.lookup.find(view.sky->texture); found != r.scene.lookup.end()) {
                invariant(found->second.array < r.scene.arrays.size(), "sky texture in an array beyond the scene's");
                layer = found->second.slice;
                sky = r.scene.arrays[found->second.array].view.Get();
            }
            const auto quads = sky_quads(*view.sky, view, planes, layer);
            if (quads.sky || quads.ground)
                if (auto q = draw_quads(r, quads, sky, filter); !q) return q;
        }

        const auto cb = view_constants(view, planes, st);
        if (auto w = write_constants(r.context.Get(), r.view_cb.Get(), bytes_of(cb)); !w) return w;
        bind_world(r);
        if (auto d = draw_items(r, view.mirror, filter); !d) return d;
        list::count_draws(r.scratch.items, r.scene.records.keys, stats);
        r.stats = stats;
        return {};
    }();
    if (index == 0 && r.flush) r.context->Flush();
    if (!drawn) return std::unexpected(drawn.error());
    return r.stats;
}

void unbind(NativeRenderer& r) {
    ID3D11DeviceContext* ctx = r.context.Get();
    ID3D11ShaderResourceView* none[8] = {};
    ctx->VSSetShaderResources(0, 8, none);
    ctx->PSSetShaderResources(1, 2, none);
    ID3D11Buffer* no_buffer = nullptr;
    ctx->VSSetConstantBuffers(3, 1, &no_buffer);
    ctx->VSSetConstantBuffers(1, 1, &no_buffer);
    ctx->PSSetConstantBuffers(1, 1, &no_buffer);
    const UINT zero = 0;
    ctx->IASetVertexBuffers(1, 1, &no_buffer, &zero, &zero);
    ctx->IASetIndexBuffer(nullptr, DXGI_FORMAT_R32_UINT, 0);
}

}  // namespace qv::renderer
