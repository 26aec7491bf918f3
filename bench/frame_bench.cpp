// The visibility of one race view on race-sized synthetic scenes: 10k, 20k and 50k statics, four per
// world cell in a square of cells around the camera, and the game's per-cell lists complete (every
// cell with statics lists the cells within 6 of it). Per view: the GPU results of the previous
// view taken in, then the backing path (own, reached, leaving and on-screen statics, distances,
// the main pass and the fade bytes) or the lists path; and the Extended merge of the game's list.
#include <benchmark/benchmark.h>

#include <cmath>

#include "cell_lists.hpp"
#include "projection.hpp"
#include "view_draw.hpp"

namespace {

using namespace qv;
namespace vis = native::visibility;

constexpr int kListRadius = 6;
constexpr uint32_t kCentre = 128;

struct RaceScene {
    std::vector<scene::StaticMeta> metas;
    vis::StaticCellIndex index;
    visibility::CellLists lists;
    native::View view;
    visibility::ViewRequest request;
    std::array<double, 3> camera{};

    explicit RaceScene(uint32_t statics) {
        const int side = static_cast<int>(std::ceil(std::sqrt(statics / 4.0)));
        const int first = static_cast<int>(kCentre) - side / 2;
        for (uint32_t i = 0; i < statics; ++i) {
            const int cell = static_cast<int>(i / 4), row = first + cell / side, col = first + cell % side;
            scene::StaticMeta m;
            m.center = {col * 8192.0 - 1048576 + 1000 + 1500 * (i % 4), 50.0 * (i % 3),
                        row * 8192.0 - 1048576 + 2000 + 1200 * (i % 4)};
            m.cell_row = static_cast<uint16_t>(row);
            m.cell_col = static_cast<uint16_t>(col);
            m.radius = 300 + 50.0f * (i % 5);
            m.grounded = i % 7 == 0;
            metas.push_back(m);
        }
        index = vis::index_statics_by_cell(metas);
        std::vector<std::vector<uint32_t>> raw(visibility::kCells);
        for (const auto& [key, _] : index.statics_by_cell) {
            const int row = static_cast<int>(key >> 16), col = static_cast<int>(key & 0xFFFF);
            auto& list = raw[row * 256 + col];
            for (int r = std::max(row - kListRadius, 0); r <= std::min(row + kListRadius, 255); ++r) {
                for (int c = std::max(col - kListRadius, 0); c <= std::min(col + kListRadius, 255); ++c) {
                    list.push_back(visibility::cell_key(r, c));
                }
            }
        }
        lists.lists = visibility::CellListSet(raw);
        frame::GameProjection p;
        p.center_x = 319;
        p.center_y = 240;
        p.view_width = 640;
        p.view_height = 480;
        camera = {4096, 200, 4096};
        // A long draw distance (the draw-distance option): the lists reach cells on screen.
        const auto c = frame::view_from_game_camera({{0, 1024 + 100, 0}, camera}, p, 120000);
        view.eye = c.eye;
        view.projection = c.projection;
        view.rotation = c.rotation;
        view.viewport = frame::viewport(p, false, 0);
        request.own_list = raw[kCentre * 256 + kCentre];
        request.list = request.own_list;
        request.box_row = kCentre - 8;
        request.box_col = kCentre - 8;
        request.box_rows = 17;
        request.box_cols = 17;
    }

    frame::RaceVisInput input(double clock, bool lists_path) const {
        frame::RaceVisInput in;
        in.index = &index;
        in.metas = &metas;
        in.lists = &lists.lists;
        in.request = &request;
        in.view = &view;
        in.lists_path = lists_path;
        in.clock = clock;
        in.camera = camera;
        return in;
    }
};

// The result the GPU test gives a view: every tested static backed by the first test.
native::BackingResult backed(uint64_t stamp, const std::vector<uint8_t>& backing) {
    native::BackingResult r;
    r.stamp = stamp;
    for (uint32_t s = 0; s < backing.size(); ++s) {
        if (backing[s] & 12) r.statics.push_back({s, native::BackingCounts{400, {380, 380}, {4, 4}, 3}});
    }
    return r;
}

void run_views(benchmark::State& state, bool lists_path) {
    const RaceScene scene(static_cast<uint32_t>(state.range(0)));
    frame::RaceVis vis;
    uint64_t view = 0;
    std::vector<uint8_t> backing;
    size_t drawn = 0, tested = 0;
    for (auto _ : state) {
        ++view;
        std::vector<native::BackingResult> results;
        if (!backing.empty()) results.push_back(backed((view - 1) * 4, backing));
        frame::take_backing_results(vis, std::move(results), lists_path);
        auto r = frame::race_visibility(vis, scene.input(static_cast<double>(view), lists_path));
        backing = std::move(r.backing);
        drawn = static_cast<size_t>(std::count_if(r.fades.begin(), r.fades.end(), [](uint8_t f) { return f > 0; }));
        tested = r.tested;
        benchmark::DoNotOptimize(r.fades);
    }
    state.SetLabel(std::to_string(scene.metas.size()) + " statics, " + std::to_string(drawn) + " drawn, " +
                   std::to_string(tested) + " tested");
}

void BM_BackingPathView(benchmark::State& state) { run_views(state, false); }
void BM_ListsPathView(benchmark::State& state) { run_views(state, true); }

void BM_ExtendedMerge(benchmark::State& state) {
    const RaceScene scene(static_cast<uint32_t>(state.range(0)));
    std::vector<uint32_t> game_list;
    for (uint32_t r = kCentre - 8; r <= kCentre + 8; ++r) {
        for (uint32_t c = kCentre - 8; c <= kCentre + 8; ++c) game_list.push_back(visibility::cell_key(r, c));
    }
    size_t keys = 0;
    for (auto _ : state) {
        auto out = visibility::extend_list(scene.lists, game_list, kCentre - 8, kCentre - 8, 16, 16);
        keys = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetLabel(std::to_string(game_list.size()) + " cells -> " + std::to_string(keys));
}

BENCHMARK(BM_BackingPathView)->Arg(10000)->Arg(20000)->Arg(50000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListsPathView)->Arg(10000)->Arg(20000)->Arg(50000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExtendedMerge)->Arg(20000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
