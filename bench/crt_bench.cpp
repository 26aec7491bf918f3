// CRT pack and page speed on a pack shaped like a full shader library: 2000 presets in 40
// categories (8 groups), each of 3 passes over 60 shared shader records with 24 parameters, 1 KiB
// of code per stage and a 4 KiB lookup texture on every tenth preset.
// - pack::open of the file (header and index);
// - pack::load_preset of one preset, without code (the CRT page) and with code (the CRT stage);
// - crt_menu::build_page, the CRT page as the settings menu builds it (all shaders shown).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "crt_menu.hpp"
#include "crtpack.hpp"
#include "pack.hpp"

namespace {

namespace cp = qv::crtpack;
namespace fs = std::filesystem;

cp::Pack library() {
    cp::Pack p;
    p.source = "bench library";
    for (int g = 0; g < 8; ++g)
        for (int c = 0; c < 5; ++c) p.categories.push_back("group" + std::to_string(g) + "/category" + std::to_string(c));
    for (int s = 0; s < 60; ++s) {
        cp::Shader sh{"shader" + std::to_string(s), "", std::vector<std::uint8_t>(1024, 1), std::vector<std::uint8_t>(1024, 2), {}, {}};
        for (int k = 0; k < 24; ++k) {
            cp::Param prm;
            prm.name = "Param" + std::to_string((s * 7 + k) % 40);
            prm.buffer = -1;
            prm.offset = std::uint16_t(4 * k);
            prm.minimum = 0;
            prm.maximum = 1;
            prm.default_value = 0.5f;
            prm.step = 0.05f;
            prm.description = "A parameter of shader " + std::to_string(s);
            sh.params.push_back(prm);
        }
        sh.bindings = {{"Source", 0}, {"Original", 1}};
        p.shaders.push_back(std::move(sh));
    }
    for (int e = 0; e < 2000; ++e) {
        cp::Preset pr;
        for (int k = 0; k < 3; ++k) pr.passes.push_back({std::uint32_t((e + k * 17) % 60), {{"scale", "1.0"}, {"filter_linear", "true"}}});
        if (e % 10 == 0) pr.textures.push_back({"Mask", std::vector<std::uint8_t>(4096, 3), {{"linear", "true"}}});
        pr.values = {{"Param1", 0.25f}, {"Param2", 0.75f}};
        p.entries.push_back({"preset " + std::to_string(e), std::uint16_t(e % 40), std::move(pr)});
    }
    p.favorites = {1, 2, 3};
    p.default_entry = 0;
    return p;
}

const fs::path& pack_file() {
    static const fs::path path = [] {
        fs::path p = fs::temp_directory_path() / "qv-crt-bench.pak";
        auto bytes = cp::write(library()).bytes;
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return p;
    }();
    return path;
}

void BM_PackOpen(benchmark::State& state) {
    const auto& path = pack_file();
    for (auto _ : state) {
        auto pack = qv::pack::open(path);
        benchmark::DoNotOptimize(pack);
    }
    state.counters["MiB"] = double(fs::file_size(path)) / 1048576.0;
}
BENCHMARK(BM_PackOpen)->Unit(benchmark::kMicrosecond);

void BM_LoadPreset(benchmark::State& state) {
    auto pack = qv::pack::open(pack_file());
    const bool code = state.range(0) != 0;
    std::uint32_t entry = 0;
    for (auto _ : state) {
        auto preset = qv::pack::load_preset(**pack, entry, code);
        benchmark::DoNotOptimize(preset);
        entry = (entry + 7) % 2000;
    }
}
BENCHMARK(BM_LoadPreset)->Arg(0)->Arg(1)->ArgNames({"code"})->Unit(benchmark::kMicrosecond);

void BM_BuildPage(benchmark::State& state) {
    auto pack = qv::pack::open(pack_file());
    auto shared = qv::config::new_shared({}, *pack);
    qv::settings::Settings s;
    s.crt.shader = "group3/category2/preset 1337";
    s.crt.favorites = {"group0/category0/preset 0", "nothing"};
    qv::crt_menu::reset_page_state();
    for (auto _ : state) {
        auto page = qv::crt_menu::build_page(s, shared.get());
        benchmark::DoNotOptimize(page);
    }
    qv::crt_menu::reset_page_state();
}
BENCHMARK(BM_BuildPage)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
