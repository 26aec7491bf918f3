// The in-between frame path beside a game frame's Glide work. A game frame here is the Glide
// drawing of a race view: 2000 triangles in 40 batches with state changes between them. An
// in-between frame draws the main view again (1500 of those triangles in 30 batches), replays
// the captured HUD (10 records of 50 triangles), interpolates the camera and 200 objects, and
// puts back the host Glide state (render state, palette) and the written guest pages (32 of a
// 2 MiB image) from their kept copies. The parts are measured one by one as well.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "backend/render_backend.hpp"
#include "glide/batch.hpp"
#include "glide/glide.hpp"
#include "glide/interp.hpp"
#include "guest/machine.hpp"
#include "memory.hpp"

namespace {

using namespace qv;

glide::GameVertex vertex(float x, float y) {
    glide::GameVertex v{};
    v.x = x;
    v.y = y;
    v.ooz = 1000;
    v.oow = 0.5f;
    v.a = 255;
    v.tmu[0] = {x / 4, y / 4, 0.5f};
    return v;
}

std::unique_ptr<glide::GlideState> make_state() {
    return glide::new_state({"_GRDRAWTRIANGLE@12"}, std::make_shared<glide::NullBackend>(), lfb::make_heap_lfb());
}

// Draws `batches` batches of `per_batch` triangles, a state change between them.
void draw_view(glide::GlideState& s, int batches, int per_batch) {
    const auto a = vertex(10, 10), b = vertex(300, 20), c = vertex(150, 400);
    for (int k = 0; k < batches; ++k) {
        for (int i = 0; i < per_batch; ++i) glide::draw_triangle(s, a, b, c);
        glide::flush_batch(s);
        s.state.constant_color = static_cast<uint32_t>(k);
    }
}

// A captured HUD: 10 records of 50 triangles.
void capture_hud(glide::GlideState& s) {
    s.capture = 1;
    draw_view(s, 10, 50);
    s.capture = 0;
    s.last_frame = std::move(s.capture_list);
    s.capture_list.clear();
}

std::vector<interp::ObjectPose> objects(int n, int32_t offset) {
    std::vector<interp::ObjectPose> out;
    for (int i = 0; i < n; ++i) {
        interp::ObjectPose o;
        o.address = 0x100000 + 64u * static_cast<uint32_t>(i);
        o.position = {i * 10 + offset, 5, -5 - offset};
        o.angles = {(2040 + offset) & 0x7FF, i, 3};
        o.smoke = i % 3 == 0 ? 100 + offset : -1;
        out.push_back(o);
    }
    return out;
}

interp::ViewStruct camera(int32_t x) {
    interp::ViewStruct v{};
    v[3] = x;
    v[6] = v[10] = v[14] = 16384;
    v[18] = v[22] = v[26] = 16384;
    return v;
}

struct Image {
    uint32_t base = 0;
    uint32_t size = 2u << 20;
    interp::WatchedRegions set;
    Image() {
        platform::MemoryRequest request;
        request.size = size;
        request.write_watch = true;
        base = *platform::allocate(request);
        const interp::WatchRegion list[] = {{base, size, 1, false}};
        interp::watch_add(set, list);
    }
    ~Image() { (void)platform::release(base); }
    void write_pages(int pages) {
        auto* p = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(base));
        for (int i = 0; i < pages; ++i) p[static_cast<size_t>(i) * 0x10000 + 17] += 1;
    }
};

void BM_GameFrameGlide(benchmark::State& bench) {
    auto s = make_state();
    for (auto _ : bench) draw_view(*s, 40, 50);
}
BENCHMARK(BM_GameFrameGlide)->Unit(benchmark::kMicrosecond);

void BM_InBetweenFrame(benchmark::State& bench) {
    auto s = make_state();
    capture_hud(*s);
    Image image;
    const auto p = objects(200, 0), c = objects(200, 30);
    const auto pv = camera(0), cv = camera(200);
    uint32_t palette[256] = {};
    for (auto _ : bench) {
        glide::keep_host_state(*s);
        const auto view = interp::lerp_camera(pv, 0.5f, cv);
        const auto moved = interp::lerp_objects(p, 0.5f, c);
        benchmark::DoNotOptimize(view);
        benchmark::DoNotOptimize(moved);
        image.write_pages(32);  // what the re-run writes
        glide::download_table(*s, 2, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(palette)), 0, 255);
        draw_view(*s, 30, 50);
        glide::replay_capture(*s, 0, UINT32_MAX);
        benchmark::DoNotOptimize(interp::watch_restore(image.set));
        glide::restore_host_state(*s, true);
    }
}
BENCHMARK(BM_InBetweenFrame)->Unit(benchmark::kMicrosecond);

void BM_WatchRefreshAndRestore(benchmark::State& bench) {
    Image image;
    const int pages = static_cast<int>(bench.range(0));
    for (auto _ : bench) {
        image.write_pages(pages);
        interp::watch_refresh(image.set);
        image.write_pages(pages);
        benchmark::DoNotOptimize(interp::watch_restore(image.set));
    }
}
BENCHMARK(BM_WatchRefreshAndRestore)->Arg(0)->Arg(32)->Unit(benchmark::kMicrosecond);

void BM_ReplayHud(benchmark::State& bench) {
    auto s = make_state();
    capture_hud(*s);
    for (auto _ : bench) glide::replay_capture(*s, 0, UINT32_MAX);
}
BENCHMARK(BM_ReplayHud)->Unit(benchmark::kMicrosecond);

void BM_LerpCameraAndObjects(benchmark::State& bench) {
    const auto p = objects(static_cast<int>(bench.range(0)), 0), c = objects(static_cast<int>(bench.range(0)), 30);
    const auto pv = camera(0), cv = camera(200);
    for (auto _ : bench) {
        benchmark::DoNotOptimize(interp::lerp_camera(pv, 0.25f, cv));
        benchmark::DoNotOptimize(interp::lerp_objects(p, 0.25f, c));
    }
}
BENCHMARK(BM_LerpCameraAndObjects)->Arg(200)->Unit(benchmark::kMicrosecond);

// A texture download of an in-between frame's re-run (256 x 256 16-bit texels, as the game's
// grTexDownloadMipMapLevel call arrives) keeps the bytes it overwrites, which the restore puts
// back and reports to the backend.
void BM_TextureDownloadKept(benchmark::State& bench) {
    auto machine = std::make_unique<runtime::Machine>();
    machine->glide = glide::new_state({"_GRTEXDOWNLOADMIPMAPLEVEL@32"}, std::make_shared<glide::NullBackend>(),
                                      lfb::make_heap_lfb());
    auto& s = *machine->glide;
    std::vector<uint8_t> texels(256 * 256 * 2, 0x22);
    auto at = [](const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); };
    // The return address, then tmu, start, this LOD, large LOD (256), aspect 1:1, RGB565, both
    // halves, the texels.
    std::array<uint32_t, 10> stack{0, 0, 0x1000, 0, 0, 3, 10, 3, at(texels.data())};
    hooks::HookRegs regs{};
    regs.esp = at(stack.data()) - 8;
    for (auto _ : bench) {
        glide::keep_host_state(s);
        hooks::HookAction action;
        glide::dispatch(action, *machine, regs, 0);
        benchmark::DoNotOptimize(glide::kept_texture_bytes(s));
        glide::restore_host_state(s, true);
    }
    bench.SetBytesProcessed(bench.iterations() * static_cast<int64_t>(texels.size()));
}
BENCHMARK(BM_TextureDownloadKept)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
