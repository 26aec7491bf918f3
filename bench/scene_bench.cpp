// build_scene on synthetic race worlds of 1k, 10k and 50k statics, and the ground test alone on
// the scenes it makes. The label holds the four phases of the extraction's own summary line
// (textures, world meshes, part meshes and statics, ground test); the counter "ground_ms" is the
// ground test's mean share of build_scene in whole milliseconds, as that line gives it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "extract.hpp"
#include "testworld.hpp"

namespace {

void BM_BuildScene(benchmark::State& state) {
    qv::testworld::WorldBuilder b;
    const auto statics = static_cast<uint32_t>(state.range(0));
    qv::testworld::build_race_world(b, {.statics = statics, .ground_tiles = 32});
    qv::sink::MemorySink log(qv::sink::Warn);
    std::string summary;
    double ground_ms = 0;
    for (auto _ : state) {
        auto e = qv::extract::build_scene(b.memory(), qv::extract::ExtractMode::Race, {}, log);
        summary = e.state.summary;
        benchmark::DoNotOptimize(e);
        if (const size_t at = summary.find("ground test "); at != std::string::npos)
            ground_ms += std::strtod(summary.c_str() + at + 12, nullptr);
    }
    state.counters["ground_ms"] = ground_ms / static_cast<double>(state.iterations());
    state.SetLabel(summary.substr(0, summary.find("):") + 1));
}
BENCHMARK(BM_BuildScene)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

// The ground test alone, on the scene the extraction made of the same world.
void BM_GroundTest(benchmark::State& state) {
    qv::testworld::WorldBuilder b;
    qv::testworld::build_race_world(b, {.statics = static_cast<uint32_t>(state.range(0)), .ground_tiles = 32});
    qv::sink::MemorySink log(qv::sink::Warn);
    const auto e = qv::extract::build_scene(b.memory(), qv::extract::ExtractMode::Race, {}, log);
    std::vector<bool> track_sections;
    for (const auto& g : e.state.ground) track_sections.push_back(g.track_section != 0);
    uint64_t grounded = 0;
    for (auto _ : state) {
        auto records = qv::extract::ground_test(e.scene, track_sections);
        grounded = 0;
        for (const auto& r : records) grounded += r.grounded;
        benchmark::DoNotOptimize(records.data());
    }
    state.SetLabel(std::to_string(track_sections.size()) + " statics, " + std::to_string(grounded) + " grounded");
}
BENCHMARK(BM_GroundTest)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
