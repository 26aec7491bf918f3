// Triangles through the Glide batch path: game vertices converted, checked and appended to the
// batch, which a state change hands to the (null) backend; and the same through the
// dispatcher, as the game's grDrawTriangle calls arrive, with a state call between batches.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "backend/render_backend.hpp"
#include "glide/batch.hpp"
#include "glide/glide.hpp"
#include "guest/machine.hpp"

namespace {

using namespace qv;

glide::GameVertex vertex(float x, float y) {
    glide::GameVertex v{};
    v.x = x;
    v.y = y;
    v.ooz = 1000;
    v.oow = 0.5f;
    v.r = 10;
    v.g = 20;
    v.b = 30;
    v.a = 255;
    v.tmu[0] = {x / 4, y / 4, 0.5f};
    return v;
}

std::unique_ptr<glide::GlideState> make_state() {
    return glide::new_state({"_GRDRAWTRIANGLE@12", "_GRCONSTANTCOLORVALUE@4"}, std::make_shared<glide::NullBackend>(),
                            lfb::make_heap_lfb());
}

// Triangles per batch: the batch is flushed after this many, as a state change would.
void BM_BatchTriangles(benchmark::State& bench) {
    auto s = make_state();
    const auto a = vertex(10, 10), b = vertex(300, 20), c = vertex(150, 400);
    const int64_t per_batch = bench.range(0);
    for (auto _ : bench) {
        for (int64_t i = 0; i < per_batch; ++i) glide::draw_triangle(*s, a, b, c);
        glide::flush_batch(*s);
    }
    bench.SetItemsProcessed(bench.iterations() * per_batch);
}
BENCHMARK(BM_BatchTriangles)->Arg(1)->Arg(16)->Arg(256)->Arg(4096);

// The same with culling on and the depth-tag corrections off (the game's common case).
void BM_BatchTrianglesCulled(benchmark::State& bench) {
    auto s = make_state();
    s->state.cull_mode = 1;
    const auto a = vertex(10, 10), b = vertex(300, 20), c = vertex(150, 400);
    for (auto _ : bench) {
        for (int i = 0; i < 256; ++i) {
            glide::draw_triangle(*s, a, b, c);
            glide::draw_triangle(*s, a, c, b);  // one of the two is culled
        }
        glide::flush_batch(*s);
    }
    bench.SetItemsProcessed(bench.iterations() * 512);
}
BENCHMARK(BM_BatchTrianglesCulled);

// grDrawTriangle calls through glide::dispatch with the arguments on a game stack, a
// grConstantColorValue that changes the state after every `range` triangles.
void BM_DispatchTriangles(benchmark::State& bench) {
    auto machine = std::make_unique<runtime::Machine>();
    machine->glide = make_state();
    const std::array<glide::GameVertex, 3> v{vertex(10, 10), vertex(300, 20), vertex(150, 400)};
    std::array<uint32_t, 8> stack{};
    auto at = [](const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); };
    hooks::HookRegs regs{};
    regs.esp = at(stack.data()) - 8;
    const int64_t per_batch = bench.range(0);
    uint32_t colour = 0;
    for (auto _ : bench) {
        stack[1] = at(&v[0]);
        stack[2] = at(&v[1]);
        stack[3] = at(&v[2]);
        for (int64_t i = 0; i < per_batch; ++i) {
            hooks::HookAction action;
            glide::dispatch(action, *machine, regs, 0);
        }
        stack[1] = ++colour;
        hooks::HookAction action;
        glide::dispatch(action, *machine, regs, 1);
    }
    bench.SetItemsProcessed(bench.iterations() * per_batch);
}
BENCHMARK(BM_DispatchTriangles)->Arg(16)->Arg(256);

}  // namespace

BENCHMARK_MAIN();
