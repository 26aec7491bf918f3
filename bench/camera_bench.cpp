// The chase camera's per-view work on a synthetic town: a floor of 512-unit tiles and upright
// walls every 256 units over a square of the given side, as solid statics in the collision grid.
// One view is the sweep from the followed point past the eye plus the near-plane test, the
// queries every handled view runs; the camera circles so that each view meets other cells.
#include <benchmark/benchmark.h>

#include <cmath>

#include "camera_query.hpp"
#include "chase.hpp"
#include "collision.hpp"
#include "near_plane.hpp"

namespace {

using qv::camera::Vec3;

void quad(qv::scene::ExtractedScene& s, std::array<float, 3> a, std::array<float, 3> b, std::array<float, 3> c,
          std::array<float, 3> d) {
    qv::scene::SceneMesh mesh;
    for (const auto& p : {a, b, c, d}) mesh.vertices.push_back({.position = p});
    mesh.indices = {0, 1, 2, 0, 2, 3, 0, 2, 1, 0, 3, 2};  // both faces
    mesh.ranges.push_back({0, 12, 0});
    s.scene.meshes.push_back(std::move(mesh));
    s.scene.statics.push_back({.mesh = static_cast<uint32_t>(s.scene.meshes.size() - 1)});
    s.static_metas.push_back({.radius = 500.0f});
}

qv::camera::CameraGrid town(float side) {
    qv::scene::ExtractedScene s;
    s.scene.materials.push_back({});
    for (float x = -side / 2; x < side / 2; x += 512) {
        for (float z = -side / 2; z < side / 2; z += 512) {
            quad(s, {x, 0, z}, {x, 0, z + 512}, {x + 512, 0, z + 512}, {x + 512, 0, z});
            quad(s, {x + 100, 0, z + 256}, {x + 100, 300, z + 256}, {x + 300, 300, z + 256}, {x + 300, 0, z + 256});
            quad(s, {x + 400, 0, z}, {x + 400, 300, z}, {x + 400, 300, z + 200}, {x + 400, 0, z + 200});
        }
    }
    return qv::camera::build_grid(s.scene, s.static_metas, 120.0f, false);
}

void BM_CameraView(benchmark::State& state) {
    auto grid = town(static_cast<float>(state.range(0)));
    qv::native::View view;
    view.viewport = {0, 0, 640, 480};
    view.projection.center = {320, 240};
    view.projection.scale = {320, 320};
    double a = 0.0;
    uint64_t candidates = 0, views = 0;
    for (auto _ : state) {
        a += 0.013;
        const Vec3 target{std::cos(a) * 3000.0, 150.0, std::sin(a) * 3000.0};
        const Vec3 eye{target[0] - std::cos(a + 1.5) * 400.0, 250.0, target[2] - std::sin(a + 1.5) * 400.0};
        const double yaw = std::atan2(target[0] - eye[0], target[2] - eye[2]);
        view.eye = eye;
        view.rotation = {float(std::cos(yaw)), 0, float(-std::sin(yaw)), 0, 1, 0,
                         float(std::sin(yaw)), 0, float(std::cos(yaw))};
        qv::camera::PullResult r;
        const auto hit = qv::camera::sweep(grid, target, {eye[0] + (eye[0] - target[0]) * 0.16, eye[1],
                                                          eye[2] + (eye[2] - target[2]) * 0.16},
                                           r.counters);
        const double near = qv::camera::near_plane(grid, view, 0.0, nullptr, nullptr, r);
        benchmark::DoNotOptimize(hit);
        benchmark::DoNotOptimize(near);
        candidates += r.counters.visited;
        ++views;
    }
    state.counters["triangles"] = static_cast<double>(grid.triangles.size());
    state.counters["candidates/view"] = static_cast<double>(candidates) / static_cast<double>(views);
}
BENCHMARK(BM_CameraView)->Arg(8192)->Arg(32768)->Arg(65536)->Unit(benchmark::kMicrosecond);

void BM_CameraGridBuild(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(town(static_cast<float>(state.range(0))));
}
BENCHMARK(BM_CameraGridBuild)->Arg(32768)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
