// build_scene on synthetic race worlds of 1k, 10k and 50k statics; the four phases come from
// the extraction's own summary line (textures, world meshes, part meshes and statics, ground test).
#include <benchmark/benchmark.h>

#include <cstdio>

#include "extract.hpp"
#include "testworld.hpp"

namespace {

void BM_BuildScene(benchmark::State& state) {
    qv::testworld::WorldBuilder b;
    const auto statics = static_cast<uint32_t>(state.range(0));
    qv::testworld::build_race_world(b, {.statics = statics, .ground_tiles = 32});
    qv::sink::MemorySink log(qv::sink::Warn);
    std::string summary;
    for (auto _ : state) {
        auto e = qv::extract::build_scene(b.memory(), qv::extract::ExtractMode::Race, {}, log);
        summary = e.state.summary;
        benchmark::DoNotOptimize(e);
    }
    state.SetLabel(summary.substr(0, summary.find("):") + 1));
}
BENCHMARK(BM_BuildScene)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
