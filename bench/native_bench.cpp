// The native renderer's CPU planning on the synthetic test scene (2121 statics, 140 moving
// objects, two views a frame): the test frame of one tick (views, clocks, the statics' fades, the
// moving objects and their ground squares), the scene's upload plan (textures placed, materials
// and batches, meshes, chunks with their merged draws and the statics' bases) and the scene's
// build. Counters: statics, instances and merged draws per second.
#include <benchmark/benchmark.h>

#include "animate.hpp"
#include "test_scene.hpp"
#include "upload.hpp"

namespace {

using namespace qv;

const test_scene::TestScene& scene() {
    static const auto ts = test_scene::build({});
    return ts;
}

void BM_AnimateTestFrame(benchmark::State& state) {
    native::FrameData frame;
    double t = 0.0;
    for (auto _ : state) {
        animate::animate(scene(), t, frame);
        benchmark::DoNotOptimize(frame.static_fades.data());
        t += 1.0 / 60.0;
    }
    const auto frames = static_cast<double>(state.iterations());
    state.counters["statics"] = benchmark::Counter(frames * double(scene().scene.statics.size()), benchmark::Counter::kIsRate);
    state.counters["instances"] = benchmark::Counter(frames * double(scene().objects.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AnimateTestFrame)->Unit(benchmark::kMicrosecond);

void BM_PlanUpload(benchmark::State& state) {
    size_t draws = 0;
    for (auto _ : state) {
        auto plan = upload::plan_upload(scene().scene);
        draws = plan->merged.size();
        benchmark::DoNotOptimize(plan->vertices.data());
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["statics"] = benchmark::Counter(runs * double(scene().scene.statics.size()), benchmark::Counter::kIsRate);
    state.counters["draws"] = benchmark::Counter(runs * double(draws), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlanUpload)->Unit(benchmark::kMillisecond);

void BM_ConvertTextures(benchmark::State& state) {
    const auto plan = texture_arrays::plan_textures(scene().scene);
    for (auto _ : state) {
        for (const auto& a : plan->arrays) benchmark::DoNotOptimize(texture_arrays::build_array(scene().scene, a).data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(plan->bytes));
}
BENCHMARK(BM_ConvertTextures)->Unit(benchmark::kMillisecond);

void BM_BuildTestScene(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(test_scene::build({}).scene.statics.data());
}
BENCHMARK(BM_BuildTestScene)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
