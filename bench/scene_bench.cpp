// build_scene on synthetic race worlds of 1k, 10k and 50k statics, and the ground test alone on
// the scenes it makes. The statics stand on 32 x 32 ground tiles (so 50k are packed five times
// as densely as 10k and overlap about twice over), or, in the "SameDensity" worlds, on as many
// tiles as keep the density of 10k on 32 x 32. The label holds the four phases of the
// extraction's own summary line (textures, world meshes, part meshes and statics, ground test);
// the counter "ground_ms" is the ground test's mean share of build_scene in whole milliseconds,
// as that line gives it.
//
// The allocator keeps what is freed, and each benchmark extracts its world once before it
// measures: the figures are those of memory in use, alike for every size (glibc's defaults
// give blocks above a threshold that grows with what was freed back to the system, so that
// some sizes pay for fresh pages at every run and others do not, and a first run pays for all
// of its pages, which cost much on some virtual machines).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "extract.hpp"
#include "testworld.hpp"

namespace {

#if defined(__GLIBC__)
const bool kKeepFreedMemory = [] {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the largest it takes on 64-bit systems
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    return true;
}();
#endif

uint32_t tiles_for(uint32_t statics, bool same_density) {
    return same_density ? static_cast<uint32_t>(std::lround(32 * std::sqrt(statics / 10000.0))) : 32;
}

void build_scene(benchmark::State& state, bool same_density) {
    qv::testworld::WorldBuilder b;
    const auto statics = static_cast<uint32_t>(state.range(0));
    qv::testworld::build_race_world(b, {.statics = statics, .ground_tiles = tiles_for(statics, same_density)});
    qv::sink::MemorySink log(qv::sink::Warn);
    (void)qv::extract::build_scene(b.memory(), qv::extract::ExtractMode::Race, {}, log);  // memory in use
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

// The ground test alone, on the scene the extraction made of the same world.
void ground_test(benchmark::State& state, bool same_density) {
    qv::testworld::WorldBuilder b;
    const auto statics = static_cast<uint32_t>(state.range(0));
    qv::testworld::build_race_world(b, {.statics = statics, .ground_tiles = tiles_for(statics, same_density)});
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

void BM_BuildScene(benchmark::State& state) { build_scene(state, false); }
void BM_GroundTest(benchmark::State& state) { ground_test(state, false); }
void BM_BuildSceneSameDensity(benchmark::State& state) { build_scene(state, true); }
void BM_GroundTestSameDensity(benchmark::State& state) { ground_test(state, true); }
BENCHMARK(BM_BuildScene)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GroundTest)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildSceneSameDensity)->Arg(1000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GroundTestSameDensity)->Arg(1000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
