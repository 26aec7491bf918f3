// Drawing a view on Direct3D 11: the executor of the view's plan (draw_view.hpp), its draw list
// (draw_list.hpp) and the pass table (draw_order.hpp).
#include <algorithm>

#include "renderer_win32.hpp"

namespace qv::renderer {
namespace {

// Exposes a value's storage as bytes for write_constants. The span borrows value, so value must
// outlive the write.
template <class T>
std::span<const uint8_t> bytes_of(const T& value) {
    return {reinterpret_cast<const uint8_t*>(&value), sizeof value};
}

// The last states set while drawing one view's items, so that unchanged ones are skipped.
struct Bound {
    // UINT32_MAX means no batch state is bound. draw_items also resets it after an overlay-depth
    // pass replaces the blend state.
    uint32_t batch = UINT32_MAX;
    // Compared against the item's extra_buffers. -1 forces the first item to bind its geometry.
    int extra = -1;
    // -1 matches no real value, so the first pass of a view sets the depth-stencil state and the
    // DrawCb.
    int depth_state = -1, reference = -1, draw_cb = -1;
};

// Draws the sky quad, then the ground quad, each present one as a four-vertex strip with no vertex
// buffers, no depth test and blending off. Each quad's constants are written into screen_cb just
// before its draw. When the sky texture was not found the white texture is bound instead.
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

// Sets the blend, rasterizer, sampler and texture array for one batch. Batches without blend
// factors get blending off. Batches with array 0xFFFF are untextured and sample the white texture.
std::expected<void, std::string> batch_state(NativeRenderer& r, const BatchKey& key, bool mirrored, uint8_t filter) {
    ID3D11Device* dev = r.device.Get();
    ID3D11DeviceContext* ctx = r.context.Get();
    auto blend = r.states.blend_for(dev, key.blend.has_value(), key.blend ? (*key.blend)[0] : 0,
                                    key.blend ? (*key.blend)[1] : 0);
    if (!blend) return std::unexpected(blend.error());
    auto raster = r.states.rasterizer_for(dev, key.cull, mirrored);
    if (!raster) return std::unexpected(raster.error());
    // Filter 2 defers to the batch's own bilinear flag and filter 1 forces linear. Any other value
    // samples without linear filtering.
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

// Switches between the scene's geometry and the frame's extra-instance geometry (buffers 3, 4 and
// 5). Stream 1 stays buffers[1] either way, with 4-byte elements beside the 32-byte vertices.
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


D3dReadbacks& readbacks(NativeRenderer& r) {
    // Created on first use and kept for later views and frames.
    if (!r.readbacks) r.readbacks = std::make_unique<D3dReadbacks>(r.device.Get(), r.context.Get());
    return *r.readbacks;
}

// The first counting step of a view: the test timer started, the counters grown to the view's
// entries and cleared.
std::expected<void, std::string> begin_counting(NativeRenderer& r) {
    // Only the first counting step of a view does the setup. counting stays set until
    // finish_backing_view or a failed draw_view clears it.
    if (r.counting) return {};
    if (auto* timer = r.backing.timer.get()) timer->ring.begin(*timer);
    auto& gpu = readbacks(r);
    const uint32_t n = r.backing_input.entries();
    // The counter buffer is remade only when missing or smaller than this view's entries, so it is
    // reused across views.
    if (!gpu.counters || r.counter_capacity < n) {
        const uint32_t capacity = backing::entry_capacity(n);
        const auto bytes = byte_width(capacity, backing::kCounters * 4);
        if (!bytes) return std::unexpected(bytes.error());
        D3D11_BUFFER_DESC d{};
        d.ByteWidth = *bytes;
        d.Usage = D3D11_USAGE_DEFAULT;
        d.BindFlags = D3D11_BIND_UNORDERED_ACCESS;
        ComPtr<ID3D11Buffer> buffer;
        if (const HRESULT hr = r.device->CreateBuffer(&d, nullptr, &buffer); FAILED(hr))
            return std::unexpected(hr_text(hr));
        D3D11_UNORDERED_ACCESS_VIEW_DESC v{};
        v.Format = DXGI_FORMAT_R32_UINT;
        v.ViewDimension = D3D11_UAV_DIMENSION_BUFFER;
        v.Buffer = {0, *bytes / 4, 0};  // the counters as R32_UINT elements
        ComPtr<ID3D11UnorderedAccessView> view;
        if (const HRESULT hr = r.device->CreateUnorderedAccessView(buffer.Get(), &v, &view); FAILED(hr))
            return std::unexpected(hr_text(hr));
        gpu.counters = std::move(buffer);
        r.counter_view = std::move(view);
        r.counter_capacity = capacity;
    }
    const UINT zeros[4] = {};
    // Counts are zeroed every view, so each view's readback holds only its own counts.
    r.context->ClearUnorderedAccessViewUint(r.counter_view.Get(), zeros);
    r.counting = true;
    return {};
}

void bind_counters(NativeRenderer& r, const Targets& t) {
    ID3D11RenderTargetView* colour = t.colour;
    ID3D11UnorderedAccessView* uav = r.counter_view.Get();
    // The counters go in UAV slot 1 beside the colour target, which the no-colour blend keeps
    // unchanged. Any coverage target is dropped here, and draw_backing_pass rebinds it.
    r.context->OMSetRenderTargetsAndUnorderedAccessViews(1, &colour, t.depth, 1, 1, &uav, nullptr);
    r.context->OMSetBlendState(r.backing.no_colour_blend.Get(), nullptr, 0xFFFFFFFF);
    r.context->RSSetState(r.backing.rasterizer.Get());
    r.context->GSSetShader(nullptr, nullptr, 0);
}

// Counter c's depth: counter 0 without the depth test, 1 and 2 with it; the last counter of a
// step against depth 0 only (the sky: what nothing was drawn over).
void counter_state(NativeRenderer& r, uint32_t c, bool sky, const D3D11_VIEWPORT& viewport) {
    r.context->OMSetDepthStencilState(c == 0 ? r.backing.no_depth.Get() : r.backing.depth_test.Get(), 0);
    D3D11_VIEWPORT vp = viewport;
    vp.MinDepth = 0;
    // Collapsing the depth range to 0 places every counted fragment at depth 0.
    vp.MaxDepth = sky ? 0.0f : 1.0f;
    r.context->RSSetViewports(1, &vp);
}

std::expected<void, std::string> count_static_bases(NativeRenderer& r, uint32_t step, const Targets& t,
                                                    const D3D11_VIEWPORT& viewport) {
    const auto& in = r.backing_input;
    if (!r.scene.bases.buffer || in.tested_statics.empty() || in.base_indices.empty()) return {};
    if (auto b = begin_counting(r); !b) return b;
    ID3D11DeviceContext* ctx = r.context.Get();
    bind_counters(r, t);
    ctx->IASetInputLayout(r.backing.base_layout.Get());
    ctx->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    ID3D11Buffer* bases = r.scene.bases.buffer.Get();
    const UINT stride = 16, offset = 0;
    ctx->IASetVertexBuffers(0, 1, &bases, &stride, &offset);
    ctx->IASetIndexBuffer(r.base_indices.buffer.Get(), DXGI_FORMAT_R32_UINT, 0);
    ctx->VSSetShader(r.backing.vs_base.Get(), nullptr, 0);
    ctx->PSSetShader(r.backing.ps_base.Get(), nullptr, 0);
    // Step 1 uses counters 0 to 2 and step 2 uses counters 3 and 4. The last counter of each step,
    // 2 or 4, is the sky count, and each counter has its own prebuilt constant buffer.
    const uint32_t first = step == 1 ? 0 : 3, last = step == 1 ? 2 : 4;
    for (uint32_t c = first; c <= last; ++c) {
        ID3D11Buffer* cb = r.backing.test_cbs[c].Get();
        ctx->VSSetConstantBuffers(3, 1, &cb);
        counter_state(r, c, c == 2 || c == 4, viewport);
        ctx->DrawIndexed(static_cast<UINT>(in.base_indices.size()), 0, 0);
    }
    // Restores the view's own depth range and unbinds the counter UAV by setting the render target
    // again.
    ctx->RSSetViewports(1, &viewport);
    ID3D11RenderTargetView* colour = t.colour;
    ctx->OMSetRenderTargets(1, &colour, t.depth);
    return {};
}

std::expected<void, std::string> count_dynamic_bases(NativeRenderer& r, const Targets& t, const D3D11_VIEWPORT& viewport) {
    const auto& draws = r.scratch.backing;
    const auto& in = r.backing_input;
    if (draws.empty() || in.tested_objects() == 0) return {};
    if (auto b = begin_counting(r); !b) return b;
    ID3D11DeviceContext* ctx = r.context.Get();
    bind_counters(r, t);
    ctx->VSSetShader(r.backing.vs_dyn_base.Get(), nullptr, 0);
    ctx->PSSetShader(r.backing.ps_dyn_base.Get(), nullptr, 0);
    ID3D11ShaderResourceView* tops = r.base_tops.view.Get();
    ctx->VSSetShaderResources(8, 1, &tops);
    const auto tested_statics = static_cast<uint32_t>(in.tested_statics.size());
    // The three dynamic counters share one constant buffer, rewritten before each counter with its
    // index and the number of tested statics. Counter 2 is the sky count.
    for (uint32_t c = 0; c < 3; ++c) {
        const shader::TestCb test{{c, 0, tested_statics, 0}};
        if (auto w = write_constants(ctx, r.backing.test_cb.Get(), bytes_of(test)); !w) return w;
        ID3D11Buffer* cb = r.backing.test_cb.Get();
        ctx->VSSetConstantBuffers(3, 1, &cb);
        counter_state(r, c, c == 2, viewport);
        // Uses the input layout and index buffer bound by draw_backing_pass before this call.
        for (const auto& d : draws) ctx->DrawIndexedInstanced(d.index_count, d.instance_count, d.first_index, 0, d.first_instance);
    }
    ctx->RSSetViewports(1, &viewport);
    ID3D11ShaderResourceView* none = nullptr;
    // Frees slot 8 so base_tops is not left bound to the vertex shader.
    ctx->VSSetShaderResources(8, 1, &none);
    ID3D11RenderTargetView* colour = t.colour;
    ctx->OMSetRenderTargets(1, &colour, t.depth);
    return {};
}

std::expected<void, std::string> draw_items(NativeRenderer& r, bool mirrored, uint8_t filter, const Targets& t,
                                            const D3D11_VIEWPORT& viewport) {
    ID3D11DeviceContext* ctx = r.context.Get();
    const auto& keys = r.scene.records.keys;
    const auto& in = r.backing_input;
    const bool given = r.frame.backing_given;
    // The backing counting steps are interleaved with the sorted items by layer priority.
    auto steps = backing_steps(given, static_cast<uint32_t>(in.tested_statics.size()), in.tested_objects(),
                               r.scratch.backing.size());
    Bound bound;
    std::expected<void, std::string> counted;
    // A counting step replaces shaders, targets and states. Afterwards the world state is rebound
    // and Bound is reset, so the next item rebinds everything. Once a step has failed, later steps
    // are skipped and the loop returns its error.
    const auto count = [&](uint32_t step) {
        if (!counted) return;
        counted = draw_backing_pass(r, step, t, viewport);
        bind_world(r);
        bound = {};
    };
    for (const auto& item : r.scratch.items) {
        invariant(item.batch < keys.size(), "draw item of a batch beyond the scene's");
        const BatchKey& key = keys[item.batch];
        steps.before(layer_priority(item, key, given), count);
        if (!counted) return counted;
        if (item.batch != bound.batch) {
            if (auto s = batch_state(r, key, mirrored, filter); !s) return s;
            bound.batch = item.batch;
        }
        if (item.extra_buffers != bound.extra) {
            bind_geometry(r, item.extra_buffers != 0);
            bound.extra = item.extra_buffers;
        }
        // An item may be drawn in several passes, each with its own depth-stencil state, stencil
        // reference and DrawCb variant.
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
                // The no-colour blend replaced the batch's blend, so the next item must set its
                // batch state again.
                bound.batch = UINT32_MAX;
            }
            ctx->DrawIndexedInstanced(item.index_count, item.instance_count, item.first_index, 0, item.first_instance);
        }
    }
    // Steps whose priority no item reached run after the last item.
    steps.before(UINT32_MAX, count);
    return counted;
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
    // Slot 2 is left empty. Slot 7 is bound only when a backing was given for the frame.
    ID3D11ShaderResourceView* vs[8] = {r.buffers[0].view.Get(),     r.scene.mats.view.Get(),
                                       nullptr,                     r.scene.statics.view.Get(),
                                       r.buffers[2].view.Get(),     r.scene.normals.view.Get(),
                                       r.scene.frame_slices.view.Get(),
                                       r.frame.backing_given ? r.buffers[6].view.Get() : nullptr};
    ctx->VSSetShaderResources(0, 8, vs);
    ID3D11ShaderResourceView* mats = r.scene.mats.view.Get();
    ctx->PSSetShaderResources(1, 1, &mats);
}

// Draws one view in this order: list building, sorting, the colour and depth clear, targets and
// viewport, sky quads, view constants, world items with counting, and finishing the backing view.
// When the scene is not ready it returns zero stats. When the index is out of range, the frame is
// not ready or the view has no rectangle, it draws nothing and returns zero stats.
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
        // The offset is taken in double before narrowing: an origin of 1,000,000.0 and an eye of
        // 1,000,000.5 give exactly -0.5, which subtracting floats could lose.
        const std::array<float, 3> offset{static_cast<float>(st.origin[0] - view.eye[0]),
                                          static_cast<float>(st.origin[1] - view.eye[1]),
                                          static_cast<float>(st.origin[2] - view.eye[2])};
        DrawStats stats;
        list::build(r.scene.records.list(), st, r.extra_ranges, planes, offset, view.rotation,
                    r.backing_input.tested_objects() > 0, r.scratch, stats);
        sort_items(r.scratch.items, r.scene.records.keys, st.backing_given);

        const auto clear = depth_clear(*rect, size);
        std::optional<std::array<float, 4>> quad;
        // A partial clear passes its rectangle as an NDC quad. A whole-target clear passes none.
        if (!clear.whole) quad = clear.ndc;
        if (auto c = clear_view(r, t, rect->clear, view.clear, quad); !c) return c;

        // Must be set before draw_quads and bind_world, which pick their pixel shaders from it.
        r.coverage = t.coverage != nullptr;
        ID3D11RenderTargetView* colour[2] = {t.colour, t.coverage};
        r.context->OMSetRenderTargets(r.coverage ? 2 : 1, colour, t.depth);
        const D3D11_VIEWPORT vp{rect->viewport.left, rect->viewport.top, rect->viewport.width, rect->viewport.height, 0, 1};
        r.context->RSSetViewports(1, &vp);

        if (view.sky) {
            std::optional<uint32_t> layer;
            ID3D11ShaderResourceView* sky = nullptr;
            // A sky texture missing from the lookup leaves layer empty, so sky_quads returns only
            // the ground.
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
        if (auto d = draw_items(r, view.mirror, filter, t, vp); !d) return d;
        // Runs even when no counting step began. finish_backing_view is then told that no counts
        // were made.
        if (st.backing_given || r.backing_input.tested_objects() > 0)
            if (auto f = finish_backing_view(r, st.stamp, index); !f) return f;
        list::count_draws(r.scratch.items, r.scene.records.keys, stats);
        r.stats = stats;
        return {};
    }();
    // A failure inside the lambda can leave counting set. It is cleared and the timer closed so
    // the next view starts afresh.
    if (!drawn && r.counting) {  // a view that failed while counting: its counters are dropped
        r.counting = false;
        if (auto* timer = r.backing.timer.get()) timer->ring.end(*timer);
    }
    // The flush after view 0 happens even when that view failed.
    if (index == 0 && r.flush) r.context->Flush();
    if (!drawn) return std::unexpected(drawn.error());
    return r.stats;
}

std::expected<void, std::string> draw_backing_pass(NativeRenderer& r, uint32_t step, const Targets& t,
                                                   const D3D11_VIEWPORT& viewport) {
    std::expected<void, std::string> done;
    // Step 3 counts the dynamic objects. count_dynamic_bases only swaps shaders, so the world
    // layout and the scene's geometry are bound first.
    if (step == 3) {
        bind_world(r);
        bind_geometry(r, false);
        done = count_dynamic_bases(r, t, viewport);
    } else {
        done = count_static_bases(r, step, t, viewport);
    }
    // Counting leaves a single colour target bound, so the coverage target is added back.
    if (t.coverage) {
        ID3D11RenderTargetView* colour[2] = {t.colour, t.coverage};
        r.context->OMSetRenderTargets(2, colour, t.depth);
    }
    return done;
}

std::expected<void, std::string> finish_backing_view(NativeRenderer& r, uint64_t stamp, uint32_t view) {
    // begun tells the readback queue whether counters were cleared and written for this view.
    const bool begun = r.counting;
    if (begun) {
        r.counting = false;
        if (auto* timer = r.backing.timer.get()) timer->ring.end(*timer);
    }
    return r.readback_queue.finish_view(readbacks(r), r.backing_input, begun, stamp, view);
}

std::vector<native::BackingResult> take_backing_results(NativeRenderer& r, bool wait) {
    auto results = r.readback_queue.take_results(readbacks(r), wait);
    if (auto* timer = r.backing.timer.get())
        if (auto line = backing::collect_gpu_time(timer->ring, *timer, r.backing.gpu_time); line && r.log)
            r.log(2, *line);
    return results;
}

// Clears what the view drawing bound: vertex shader slots 0 to 7, pixel shader slots 1 and 2,
// constant buffers 1 and 3, vertex stream 1 and the index buffer.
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
