// The dynamic pass per native view, on a synthetic race of N scene instances (a quarter cars
// of five parts, the rest smoke, shadows and tyre marks) spread over 10 x 10 ground cells of a
// ground map: a view of a new game step (every instance read, roll rates learnt, reflection
// accumulators advanced, visibility classified), a second view of the same step (the mirror:
// every instance read again), and an in-between view (every instance interpolated).
#include <benchmark/benchmark.h>

#include <vector>

#include "pass_fixture.hpp"

namespace {

using namespace qv;
using namespace qv::dynamics;

scene::ExtractedScene ground() {
    scene::ExtractedScene e;
    scene::SceneMesh mesh;
    for (int z = 0; z <= 10; ++z) {
        for (int x = 0; x <= 10; ++x) {
            scene::SceneVertex v;
            v.position = {x * 1024.0f, 0.0f, z * 1024.0f};
            mesh.vertices.push_back(v);
        }
    }
    for (uint32_t z = 0; z < 10; ++z) {
        for (uint32_t x = 0; x < 10; ++x) {
            const uint32_t a = z * 11 + x;
            mesh.indices.insert(mesh.indices.end(), {a, a + 1, a + 11, a + 1, a + 12, a + 11});
        }
    }
    mesh.ranges = {{0, static_cast<uint32_t>(mesh.indices.size()), 0}};
    e.scene.meshes.push_back(mesh);
    e.scene.materials.emplace_back();
    e.state.material_routines = {3};
    e.scene.statics.emplace_back();
    return e;
}

struct Race {
    testing::Bench bench{5, true};
    std::vector<uint32_t> instances;
    uint64_t frame = 1;

    explicit Race(int n) {
        auto g = ground();
        bench.extracted.scene.meshes.insert(bench.extracted.scene.meshes.begin(), g.scene.meshes[0]);
        for (auto& p : bench.extracted.part_meshes) ++p.mesh;
        bench.extracted.scene.materials = g.scene.materials;
        bench.extracted.state.material_routines = g.state.material_routines;
        bench.extracted.scene.statics = g.scene.statics;
        bench.build();
        const uint32_t models[] = {testing::kCar, testing::kSmoke, testing::kShadow, testing::kMarks};
        for (int i = 0; i < n; ++i) {
            const uint32_t model = models[i % 4];
            instances.push_back(bench.instance(model, {(i * 37) % 10000, 10, (i * 91) % 10000}, model == testing::kCar ? 5 : 1));
        }
        bench.game.set_table(instances);
        bench.fades.assign(1, 255);
        step();
        step();
    }
    DynamicsView view() const {
        DynamicsView v = bench.view();
        v.eye = {5000, 500, -2000};
        return v;
    }
    // The game moves every instance and steps on.
    void step() {
        ++frame;
        for (size_t i = 0; i < instances.size(); ++i) {
            bench.game.memory().put<int32_t>(instances[i] + 0x10, static_cast<int32_t>((i * 91 + frame * 30) % 10000));
            bench.game.memory().put<int32_t>(instances[i] + 0x48, static_cast<int32_t>(frame * 100 % 2048));
        }
        benchmark::DoNotOptimize(bench.run(frame, view()));
    }
};

void NewStep(benchmark::State& state) {
    Race race(static_cast<int>(state.range(0)));
    size_t drawn = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ++race.frame;
        for (size_t i = 0; i < race.instances.size(); ++i) {
            race.bench.game.memory().put<int32_t>(race.instances[i] + 0x10, static_cast<int32_t>((i * 91 + race.frame * 30) % 10000));
        }
        state.ResumeTiming();
        drawn = race.bench.run(race.frame, race.view()).instances.size();
    }
    state.counters["parts"] = static_cast<double>(drawn);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void SameStepMirror(benchmark::State& state) {
    Race race(static_cast<int>(state.range(0)));
    DynamicsView mirror = race.view();
    mirror.mirror = 1;
    mirror.slot = 2;
    for (auto _ : state) benchmark::DoNotOptimize(race.bench.run(race.frame, mirror));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void InBetween(benchmark::State& state) {
    Race race(static_cast<int>(state.range(0)));
    DynamicsView v = race.view();
    v.frozen = 1;
    v.interpolation = 1;
    v.t = 0.37f;
    size_t drawn = 0;
    for (auto _ : state) drawn = race.bench.run(race.frame, v).instances.size();
    state.counters["parts"] = static_cast<double>(drawn);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(NewStep)->Arg(256)->Arg(1024)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(SameStepMirror)->Arg(256)->Arg(1024)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(InBetween)->Arg(256)->Arg(1024)->Arg(4096)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
