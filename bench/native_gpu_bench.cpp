// Planning one native frame and one view on the CPU: the per-frame data (transform slots,
// instance-slot stream, fades, pass chunks) and the view's draw list, sorted, with its passes.
// A world of 1024 chunks of 64 statics over 6 batches, 256 moving objects of 16 meshes.
#include <benchmark/benchmark.h>

#include <cmath>

#include "backing.hpp"
#include "draw_list.hpp"
#include "per_frame.hpp"

namespace {

using namespace qv::renderer;

// A synthetic world laid out so that every chunk, merged draw and mesh follows a fixed pattern.
struct World {
    std::vector<std::array<double, 3>> origins;
    std::vector<std::vector<uint32_t>> statics;
    std::vector<Sphere> meshes;
    std::vector<list::Chunk> chunks;
    std::vector<list::Merged> merged;
    std::vector<BatchKey> keys;
    std::vector<std::vector<list::Range>> mesh_ranges;
    // Material i maps to batch i. Only material 3 is flagged in reflect.
    std::vector<uint32_t> material_batch{0, 1, 2, 3, 4, 5};
    std::vector<uint8_t> reflect{0, 0, 0, 1, 0, 0};
    qv::native::FrameData frame;
    uint32_t static_count = 0;

    World() {
        keys.resize(6);
        // Batch 0 is sky, batches 1 to 3 world, 4 decal and 5 blended.
        const uint8_t classes[] = {kSky, kWorld, kWorld, kWorld, kDecal, kBlended};
        for (int i = 0; i < 6; ++i) keys[i].layer_class = classes[i];
        uint32_t index = 0;
        for (uint32_t c = 0; c < 1024; ++c) {
            // Chunks form a 32 x 32 grid, 512 apart, shifted by 1e6 in x. For example, c = 33
            // gives (1e6 + 512, 0, 512).
            const std::array<double, 3> o{(c % 32) * 512.0 + 1e6, 0.0, (c / 32) * 512.0};
            origins.push_back(o);
            chunks.push_back({{256, 0, 256}, 400, o});
            auto& list = statics.emplace_back();
            // Each chunk lists the next 64 static indices, so static_count ends at 1024 * 64 =
            // 65536.
            for (uint32_t s = 0; s < 64; ++s) list.push_back(static_count++);
            // Batches 1 to 5 each get a merged draw of 96 per chunk, and the sky batch gets none.
            // Index advances by 96, so chunk 1's first draw starts at 5 * 96 = 480.
            for (uint32_t b = 1; b < 6; ++b) {
                merged.push_back({b, c, index, 96});
                index += 96;
            }
        }
        for (uint32_t m = 0; m < 16; ++m) {
            meshes.push_back({{0, 0, 0}, 20});
            mesh_ranges.push_back({{1, 0, 300}, {3, 300, 60}, {5, 360, 30}});
        }
        auto& view = frame.views.emplace_back();
        // The eye sits near the middle of the 16384-wide grid.
        view.eye = {1e6 + 8000, 50, 8000};
        view.viewport = {0, 0, 640, 480};
        view.projection = {{320, 240}, {320, 320}, 10, 6000};
        view.rotation = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        for (uint32_t i = 0; i < 256; ++i) {
            auto& inst = frame.dynamic_instances.emplace_back();
            // The 256 instances lie on a circle of radius 3000 around (1e6 + 8000, 8000 + 3000).
            inst.position = {1e6 + 8000 + std::sin(i) * 3000, 0, 8000 + std::cos(i) * 3000 + 3000};
            inst.mesh = i % 16;
        }
        frame.static_fades.assign(static_count, 255);
        // Every seventh static (0, 7, 14, ...) has fade 0; the rest have 255.
        for (uint32_t s = 0; s < static_count; s += 7) frame.static_fades[s] = 0;
        frame.instance_order.assign(256, 0);
    }
};

void PlanFrameAndView(benchmark::State& state) {
    World w;
    // Both are views over World's vectors, built once outside the timed loop.
    const SceneFacts facts{w.origins, w.statics, w.meshes, w.static_count};
    const list::Scene scene{w.chunks, w.merged, w.keys, w.mesh_ranges, w.material_batch, w.reflect};
    list::Scratch scratch;
    DrawStats stats;
    for (auto _ : state) {
        auto plan = plan_frame(facts, w.frame, {});
        const auto& view = w.frame.views[0];
        const auto planes = view_planes(view, 80);
        // Reset each iteration, so the counters below report the last iteration's figures.
        stats = {};
        // Build, then sort, then count: count_draws reads the items in the order sort_items leaves
        // them.
        list::build(scene, plan.state, {}, planes, {0, 0, 0}, view.rotation, false, scratch, stats);
        sort_items(scratch.items, w.keys, false);
        list::count_draws(scratch.items, w.keys, stats);
        benchmark::DoNotOptimize(plan.xforms.data());
    }
    const double frames = static_cast<double>(state.iterations());
    state.counters["statics/s"] = benchmark::Counter(frames * w.static_count, benchmark::Counter::kIsRate);
    // The rate multiplies the last iteration's instance count by the number of iterations.
    state.counters["instances/s"] = benchmark::Counter(frames * stats.instances, benchmark::Counter::kIsRate);
    state.counters["draws/s"] = benchmark::Counter(frames * stats.draws, benchmark::Counter::kIsRate);
    state.counters["draws"] = stats.draws;
    state.counters["chunks"] = stats.chunks;
}
BENCHMARK(PlanFrameAndView)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
