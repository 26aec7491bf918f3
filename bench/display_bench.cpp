// The portable part of drawing a Glide batch: the pipeline model's plan (State constants,
// blend, passes, sampler, texture key, scissor), the vertex ring's placement and the copy of the
// vertices into the ring (here ordinary memory standing in for the mapped vertex buffer), for
// batches of the sizes the game sends, with the render state changing between batches as it
// does in a race.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "overlay.hpp"
#include "pipeline.hpp"

namespace {

using namespace qv;

std::vector<glide::GlideVertex> batch(size_t vertices, bool world) {
    std::vector<glide::GlideVertex> v(vertices);
    for (size_t i = 0; i < vertices; ++i)
        v[i] = {float(i % 640), float(i % 480), world ? 1000.0f : -2.0f, world ? 0.01f : 1.0f, 10, 20, 30, 255,
                float(i), float(i), 0.01f};
    return v;
}

void plan_batches(benchmark::State& st) {
    const size_t n = size_t(st.range(0));
    const auto world = batch(n, true);
    const auto flat = batch(n, false);
    glide::RenderState states[4];
    states[1].blend = {1, 5, 4, 0};
    states[2].texture = {1, 0x1000, 3, 8, 0, 3, 10, 0};
    states[2].color_combine = {3, 8, 0, 1, 0};
    states[3].fog_mode = 2;
    states[3].depth_mode = 2;
    d3d::FrameSetup frame{640, 480, 106.67f, 1920, 1080, true, true, 2};
    d3d::VertexRing ring;
    std::vector<glide::GlideVertex> ring_memory(d3d::kRingVertices);
    uint64_t batches = 0, passes = 0;
    for (auto _ : st) {
        glide::DrawCall call;
        call.state = &states[batches & 3];
        call.tag = uint16_t((batches % 6) << 8 | (batches & 0xFF));
        const auto& v = (batches & 4) ? flat : world;
        const d3d::BatchPlan plan = d3d::plan_batch(call, v, frame);
        passes += plan.pass_count;
        for (const auto& piece : ring.place(uint32_t(v.size()))) {
            std::memcpy(ring_memory.data() + piece.position, v.data() + piece.first,
                        size_t(piece.count) * sizeof(glide::GlideVertex));
            benchmark::ClobberMemory();
        }
        benchmark::DoNotOptimize(plan);
        ++batches;
    }
    st.counters["batches/s"] = benchmark::Counter(double(batches), benchmark::Counter::kIsRate);
    st.counters["vertices/s"] = benchmark::Counter(double(batches * n), benchmark::Counter::kIsRate);
    st.counters["passes/batch"] = double(passes) / double(std::max<uint64_t>(batches, 1));
}
BENCHMARK(plan_batches)->Arg(3)->Arg(48)->Arg(768)->Arg(70002);

void compose_overlay(benchmark::State& st) {
    std::vector<overlay::MenuPage> pages(3);
    for (auto& p : pages) {
        p.title = "PAGE";
        for (int i = 0; i < 20; ++i) {
            overlay::MenuOption o;
            o.id = "id" + std::to_string(i);
            o.label = "Option " + std::to_string(i);
            o.help = "Help text of the option that wraps over more than one line of the panel when it is long.";
            o.value = overlay::Choice{{"Off", "On"}, 1};
            p.rows.push_back(o);
        }
    }
    overlay::SettingsMenu m = overlay::new_menu(std::move(pages));
    m.open = true;
    const overlay::Layout l = overlay::layout(m, 1920, 1080);
    for (auto _ : st) benchmark::DoNotOptimize(overlay::compose_panel(m, l));
    st.counters["panels/s"] = benchmark::Counter(double(st.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(compose_overlay);

}  // namespace

BENCHMARK_MAIN();
