/*
 * Adapts the Direct3D 11 renderer to the display backend's d3d::NativeRenderer interface.
 * D3dNativeRenderer owns a renderer::NativeRenderer and forwards each call to the renderer::
 * functions, turning their results into the backend's types. set_frame rebuilds the extra
 * instances' geometry in member vectors, prepares the backing input and frame plan, and uploads
 * them. native_renderer_factory returns a closure that builds the renderer from the backend's
 * untyped device and context pointers.
 */
#include "native_backend.hpp"

#include "renderer_win32.hpp"

namespace qv::renderer {
namespace {

class D3dNativeRenderer final : public d3d::NativeRenderer {
public:
    explicit D3dNativeRenderer(std::unique_ptr<renderer::NativeRenderer> r) : r_(std::move(r)) {}

    std::expected<d3d::UploadCounts, std::string> upload_scene(const native::NativeScene& scene) override {
        auto stats = renderer::upload_scene(*r_, scene);
        if (!stats) return std::unexpected(stats.error());
        return upload::upload_counts(*stats);
    }

    std::expected<void, std::string> set_frame(const native::FrameData& frame) override {
        // The extra slots' geometry: each extra instance's mesh with its own transform slot,
        // after the scene's chunks and the frame's moving-object instances.
        vertices_.clear();
        normals_.clear();
        indices_.clear();
        r_->extra_ranges.clear();
        const auto facts = r_->scene.records.facts();
        // With 10 chunk origins and 4 dynamic instances, the first extra instance takes slot 14
        // and the next one 15.
        auto slot = static_cast<uint32_t>(facts.chunk_origins.size() + frame.dynamic_instances.size());
        std::vector<std::vector<list::Range>> ranges;
        for (const auto& extra : frame.extra_instances) {
            auto& out = ranges.emplace_back();
            for (const auto& d : upload::append_mesh(extra.mesh, slot++, vertices_, normals_, indices_))
                out.push_back({d.material, d.first, d.count});
        }
        std::vector<backing::BaseRange> bases;
        bases.reserve(r_->scene.base_ranges.size());
        for (const auto& [first, count] : r_->scene.base_ranges) bases.push_back({first, count});
        // The backing input takes its height origin from the first view's eye, or 0 when the frame
        // has no views.
        const double origin_y = frame.views.empty() ? 0.0 : frame.views.front().eye[1];
        auto input = backing::prepare_frame(frame, facts.static_count, bases, origin_y);
        auto plan = plan_frame(facts, frame, input.words);
        const ExtraGeometry extra{vertices_, normals_, indices_};
        auto written = renderer::set_frame(*r_, plan, std::move(input), extra);
        // The new ranges are kept only when the upload succeeded. On failure extra_ranges stays
        // empty, as cleared above.
        if (written) r_->extra_ranges = std::move(ranges);
        return written;
    }

    std::expected<d3d::DrawStats, std::string> draw_view(const native::FrameData& frame, uint32_t view,
                                                         const d3d::NativeTargets& t, uint8_t filter) override {
        // The backend passes its views as untyped pointers, which are cast back to their Direct3D
        // types here.
        const Targets targets{static_cast<ID3D11RenderTargetView*>(t.scene_view),
                              static_cast<ID3D11DepthStencilView*>(t.depth_view),
                              static_cast<ID3D11RenderTargetView*>(t.coverage_view), t.scene.width, t.scene.height};
        const TargetSize size{t.scene.width, t.scene.height, t.game.width, t.game.height, t.extension};
        auto stats = renderer::draw_view(*r_, frame, view, targets, size, filter);
        if (!stats) return std::unexpected(stats.error());
        return d3d::DrawStats{stats->triangles, stats->draws, stats->chunks, stats->instances};
    }

    void unbind() override { renderer::unbind(*r_); }

    std::vector<native::BackingResult> take_backing_results(bool wait) override {
        return renderer::take_backing_results(*r_, wait);
    }

    bool begin_timing() override {
        auto& t = *r_->frame_timer;
        // Refuses when a query is already open or no ring slot is free. Otherwise it reports
        // whether begin actually opened one.
        if (t.ring.open || t.ring.free.empty()) return false;
        t.ring.begin(t);
        return t.ring.open.has_value();
    }
    void end_timing() override { r_->frame_timer->ring.end(*r_->frame_timer); }
    std::vector<double> collect_timing_ms() override { return timing::collect_ms(r_->frame_timer->ring, *r_->frame_timer); }

private:
    std::unique_ptr<renderer::NativeRenderer> r_;
    // Rebuilt each frame. clear keeps their capacity between frames.
    std::vector<shader::VsIn> vertices_;
    std::vector<shader::Normal> normals_;
    std::vector<uint32_t> indices_;
};

}  // namespace

d3d::NativeRendererFactory native_renderer_factory(ShaderCompiler compiler, d3d::LogSink log) {
    return [compiler, log](void* device,
                           void* context) -> std::expected<std::unique_ptr<d3d::NativeRenderer>, std::string> {
        auto r = renderer::create(static_cast<ID3D11Device*>(device), static_cast<ID3D11DeviceContext*>(context),
                                  compiler ? compiler : compile_shader);
        if (!r) return std::unexpected(r.error());
        (*r)->log = log;
        return std::make_unique<D3dNativeRenderer>(std::move(*r));
    };
}

}  // namespace qv::renderer
