// Texel decoding speed: texels per second for every texel format, over a 256 x 256 level
// (the size of the game's largest textures), beside a plain copy of the same bytes, and for a
// whole level read out of texture memory.
#include <cstring>
#include <random>

#include <benchmark/benchmark.h>

#include "texel.hpp"

namespace {

using namespace qv::texel;

// 65536 texels, one 256 x 256 level.
constexpr uint32_t kTexels = 256 * 256;

const char* format_name(uint32_t f) {
    switch (f) {
        case kRgb332: return "RGB332";
        case kYiq422: return "YIQ422";
        case kAlpha8: return "A8";
        case kIntensity8: return "I8";
        case kAlphaIntensity44: return "AI44";
        case kPalette8: return "P8";
        case kArgb8332: return "ARGB8332";
        case kAyiq8422: return "AYIQ8422";
        case kRgb565: return "RGB565";
        case kArgb1555: return "ARGB1555";
        case kArgb4444: return "ARGB4444";
        case kAlphaIntensity88: return "AI88";
        case kAlphaPalette88: return "AP88";
        default: return "reserved";
    }
}

// Random input data shared by every format. The texel buffer holds two bytes per texel, so it
// covers any format of up to two bytes.
struct Inputs {
    std::vector<uint8_t> texels = std::vector<uint8_t>(2 * kTexels);
    Palette palette{};
    NccTable ncc{};
    Inputs() {
        // A fixed seed, so every run and every format decodes the same bytes.
        std::mt19937 rng(1);
        for (auto& b : texels) b = static_cast<uint8_t>(rng());
        for (auto& e : palette) e = rng();
        for (auto& y : ncc.y) y = static_cast<uint8_t>(rng());
        // NCC i and q entries fall in [-256, 255].
        for (auto& e : ncc.i)
            for (auto& c : e) c = static_cast<int16_t>(int(rng() % 512) - 256);
        for (auto& e : ncc.q)
            for (auto& c : e) c = static_cast<int16_t>(int(rng() % 512) - 256);
    }
};

const Inputs& inputs() {
    static const Inputs in;
    return in;
}

void BM_DecodeTexels(benchmark::State& state) {
    const auto format = static_cast<uint32_t>(state.range(0));
    const Inputs& in = inputs();
    std::vector<uint32_t> out(kTexels);
    // The span covers only the bytes this format needs for kTexels texels.
    const std::span<const uint8_t> texels(in.texels.data(), size_t(kTexels) * bytes_per_texel(format));
    for (auto _ : state) {
        decode_texels(format, texels, in.palette, in.ncc, out);
        benchmark::DoNotOptimize(out.data());
        // Forces out's writes to count as observed, so the decode is not dropped.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kTexels);
    state.SetLabel(format_name(format));
}

// The peer of BM_DecodeTexels: the format's texel bytes copied as they are.
void BM_CopyTexels(benchmark::State& state) {
    const auto format = static_cast<uint32_t>(state.range(0));
    const Inputs& in = inputs();
    std::vector<uint32_t> out(kTexels);
    // out holds four bytes per texel, so a copy of up to two bytes per texel fits.
    const size_t bytes = size_t(kTexels) * bytes_per_texel(format);
    for (auto _ : state) {
        std::memcpy(out.data(), in.texels.data(), bytes);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kTexels);
    state.SetLabel(format_name(format));
}

void BM_DecodeMip(benchmark::State& state) {
    const auto format = static_cast<uint32_t>(state.range(0));
    const Inputs& in = inputs();
    Tmu tmu;
    // The random texels go into texture memory at offset 0x10000, the address decode_mip reads
    // from.
    std::copy(in.texels.begin(), in.texels.end(), tmu.image.begin() + 0x10000);
    const TexInfo info{8, 0, 3, format, 0};
    for (auto _ : state) {
        Mip mip = decode_mip(tmu.image, 0x10000, info, 3, 0, in.palette, in.ncc);
        benchmark::DoNotOptimize(mip.pixels.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kTexels);
    state.SetLabel(format_name(format));
}

void formats(benchmark::internal::Benchmark* b) {
    // Thirteen format arguments, one run of each benchmark per format. The label comes from
    // format_name.
    for (int f : {0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, 14}) b->Arg(f);
}

BENCHMARK(BM_DecodeTexels)->Apply(formats);
BENCHMARK(BM_CopyTexels)->Apply(formats);
BENCHMARK(BM_DecodeMip)->Apply(formats);

}  // namespace

BENCHMARK_MAIN();
