// The mixer on one core: 10 ms blocks (441 frames, the silent clock's block) with 1, 8 and 32
// looping voices, in the hold mode and mixed directly, with CD music playing. The counter
// "cpu_per_audio_s" is the share of one core the mixer needs to keep up with real time.
#include <benchmark/benchmark.h>

#include <vector>

#include "audio.hpp"

namespace {

class Music final : public qv::audio::StreamSource {
public:
    uint32_t fill(std::span<float> buffer) override {
        for (float& x : buffer) x = 0.25f;
        return static_cast<uint32_t>(buffer.size() / 2);
    }
};

void BM_Mix(benchmark::State& state) {
    const auto voices = static_cast<uint32_t>(state.range(0));
    const bool hold = state.range(1) != 0;
    auto h = qv::audio::new_mixer();
    qv::audio::set_hold_mode(h, hold);
    qv::audio::set_stream_source(h, std::make_unique<Music>());
    std::vector<float> samples(22050);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 200) / 400.0f - 0.25f;
    auto buffer = std::make_shared<const std::vector<float>>(samples);
    for (uint32_t i = 0; i < voices; ++i) {
        qv::audio::Voice v;
        v.buffer = buffer;
        v.channels = 1 + i % 2;
        v.rate = i % 3 == 0 ? 11025 : 22050;
        v.gain_left = 0.1f;
        v.gain_right = 0.1f;
        v.looping = true;
        qv::audio::add_voice(h, v);
    }
    std::vector<float> block(882);
    for (auto _ : state) {
        qv::audio::mix(h, block);
        benchmark::DoNotOptimize(block.data());
    }
    state.counters["cpu_per_audio_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * 441 / 44100,
                                                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Mix)->ArgNames({"voices", "hold"})->ArgsProduct({{1, 8, 32}, {1, 0}});

}  // namespace

BENCHMARK_MAIN();
