/*
 * Checks the mixer through its free functions on fresh handles from new_mixer: the soft clip's
 * numbers, voice ids and refused voices, direct and held effect mixing, pausing, a music source
 * that runs out, and the gains. Most tests first turn hold mode off, since it is on at start.
 * ConstantSource plays music that ends after a set number of frames and reports its destruction
 * through a flag.
 */
#include "audio.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace qv::audio {
namespace {

SampleBuffer buffer_of(std::vector<float> samples) {
    return std::make_shared<const std::vector<float>>(std::move(samples));
}

Voice voice_of(SampleBuffer buffer, uint32_t channels, uint32_t rate, bool looping = false) {
    Voice v;
    v.buffer = std::move(buffer);
    v.channels = channels;
    v.rate = rate;
    v.looping = looping;
    return v;
}

// Samples 0.01, 0.02, ... (all below the soft clip's knee).
std::vector<float> ramp(size_t n) {
    std::vector<float> s(n);
    for (size_t i = 0; i < n; ++i) s[i] = 0.01f * static_cast<float>(i + 1);
    return s;
}

std::vector<float> mix_frames(const AudioHandle& h, size_t frames) {
    // The 7.0 fill lies outside the soft clip's output range, so a value that mix left unwritten
    // cannot pass for a real sample.
    std::vector<float> out(frames * 2, 7.0f);
    mix(h, out);
    return out;
}

// A source that writes `value` into up to `frames_left` frames and says when it is destroyed.
class ConstantSource final : public StreamSource {
public:
    ConstantSource(uint32_t frames, float value, bool* destroyed = nullptr)
        : frames_left_(frames), value_(value), destroyed_(destroyed) {}
    ~ConstantSource() override {
        if (destroyed_ != nullptr) *destroyed_ = true;
    }
    uint32_t fill(std::span<float> buffer) override {
        // Writes no more than the frames it has left or the buffer holds. The first call that gets
        // fewer than requested tells the mixer the source has ended. Example: with 100 frames left
        // and 441 asked for, it writes 100 and returns 100.
        const auto n = std::min<uint32_t>(frames_left_, static_cast<uint32_t>(buffer.size() / 2));
        for (uint32_t i = 0; i < 2 * n; ++i) buffer[i] = value_;
        frames_left_ -= n;
        return n;
    }

private:
    uint32_t frames_left_;
    float value_;
    bool* destroyed_;
};

TEST(SoftClip, NumberTable) {
    struct Case {
        float in;
        float out;
    };
    const Case cases[] = {
        {0.0f, 0.0f},         {0.5f, 0.5f},          {0.75f, 0.75f},          {-0.75f, -0.75f},
        {0.8f, 0.79934f},     {1.0f, 0.94040f},      {1.5f, 0.99876f},        {-2.0f, -0.99998f},
        {100.0f, 1.0f},       {-100.0f, -1.0f},
    };
    for (const auto& c : cases) EXPECT_NEAR(soft_clip(c.in), c.out, 5e-6) << c.in;
    // Above the knee, 0.8 must equal exactly 0.75 + 0.25·tanh(4·(0.8 − 0.75)) = 0.75 +
    // 0.25·tanh(0.2) ≈ 0.79934. For 1.0 the same form gives 0.75 + 0.25·tanh(1) ≈ 0.94040.
    EXPECT_EQ(soft_clip(0.8f), std::copysign(static_cast<float>(std::tanh(double{(0.8f - 0.75f) * 4.0f})) * 0.25f + 0.75f, 1.0f));
    // Not finite: NaN is silence, the infinities the ends of the range.
    EXPECT_EQ(soft_clip(std::numeric_limits<float>::quiet_NaN()), 0.0f);
    EXPECT_EQ(soft_clip(std::numeric_limits<float>::infinity()), 1.0f);
    EXPECT_EQ(soft_clip(-std::numeric_limits<float>::infinity()), -1.0f);
    // Roughly ten thousand points, stepped in float, all of which must stay within -1..1.
    for (float x = -50.0f; x <= 50.0f; x += 0.01f) {
        const float y = soft_clip(x);
        EXPECT_TRUE(y >= -1.0f && y <= 1.0f) << x;
    }
}

TEST(Mixer, VoiceIdsAndRefusedVoices) {
    auto h = new_mixer();
    const auto b = buffer_of({0.1f, 0.2f});
    EXPECT_EQ(add_voice(h, voice_of(b, 1, 44100)), 1u);
    EXPECT_EQ(add_voice(h, voice_of(b, 1, 44100)), 2u);
    // Setting the counter to its top value shows that the id after 0xFFFFFFFF wraps round to 1 and
    // skips 0. That leaves two voices with id 1, which is why stop_voice below removes two.
    h->state.next_voice_id = 0xFFFFFFFFu;
    EXPECT_EQ(add_voice(h, voice_of(b, 1, 44100)), 0xFFFFFFFFu);
    EXPECT_EQ(add_voice(h, voice_of(b, 1, 44100)), 1u);
    // Refused: no channels, three channels, rate 0, no buffer.
    EXPECT_EQ(add_voice(h, voice_of(b, 0, 44100)), 0u);
    EXPECT_EQ(add_voice(h, voice_of(b, 3, 44100)), 0u);
    EXPECT_EQ(add_voice(h, voice_of(b, 1, 0)), 0u);
    EXPECT_EQ(add_voice(h, voice_of(nullptr, 1, 44100)), 0u);
    EXPECT_EQ(voice_count(h), 4u);
    EXPECT_EQ(add_voice(nullptr, voice_of(b, 1, 44100)), 0u);
    stop_voice(h, 1);  // both voices with id 1
    EXPECT_EQ(voice_count(h), 2u);
    EXPECT_FALSE(is_voice_playing(h, 1));
    EXPECT_TRUE(is_voice_playing(h, 2));
}

TEST(Mixer, DirectRate22050DoublesEverySample) {
    auto h = new_mixer();
    set_hold_mode(h, false);
    // At 22050 the position moves half a frame per output frame, so each of the four mono samples
    // fills two frames on both channels. After eight frames the voice has ended and is removed, so
    // the last two frames are 0.
    add_voice(h, voice_of(buffer_of(ramp(4)), 1, 22050));
    const auto out = mix_frames(h, 10);
    const float want[] = {0.01f, 0.01f, 0.02f, 0.02f, 0.03f, 0.03f, 0.04f, 0.04f, 0.0f, 0.0f};
    for (size_t j = 0; j < 10; ++j) {
        EXPECT_FLOAT_EQ(out[2 * j], want[j]) << j;
        EXPECT_FLOAT_EQ(out[2 * j + 1], want[j]) << j;
    }
    EXPECT_EQ(voice_count(h), 0u);
}

TEST(Mixer, DirectEndsAndLoops) {
    for (bool looping : {false, true}) {
        SCOPED_TRACE(looping);
        auto h = new_mixer();
        set_hold_mode(h, false);
        add_voice(h, voice_of(buffer_of(ramp(10)), 1, 44100, looping));
        const auto out = mix_frames(h, 16);
        for (size_t j = 0; j < 16; ++j) {
            // Without looping, frames 10 to 15 are silent. With looping, frame 10 starts over at
            // the first sample (0.01).
            const float want = j < 10 ? 0.01f * (j + 1) : (looping ? 0.01f * (j - 10 + 1) : 0.0f);
            EXPECT_FLOAT_EQ(out[2 * j], want) << j;
        }
        EXPECT_EQ(voice_count(h), looping ? 1u : 0u);
    }
}

TEST(Mixer, MonoGainsAndStereoChannels) {
    auto h = new_mixer();
    set_hold_mode(h, false);
    Voice mono = voice_of(buffer_of({0.5f, 0.5f}), 1, 44100);
    mono.gain_left = 1.0f;
    mono.gain_right = 0.0f;
    add_voice(h, mono);
    add_voice(h, voice_of(buffer_of({0.1f, 0.2f, 0.3f, 0.4f}), 2, 44100));
    const auto out = mix_frames(h, 2);
    // Frame 0 is 0.5·1 + 0.1 on the left and 0.5·0 + 0.2 on the right. On frame 1 the left sum is
    // 0.5 + 0.3 = 0.8, which is past the 0.75 knee, so it comes out clipped.
    EXPECT_FLOAT_EQ(out[0], 0.6f);
    EXPECT_FLOAT_EQ(out[1], 0.2f);
    EXPECT_FLOAT_EQ(out[2], soft_clip(0.8f));  // 0.79934
    EXPECT_FLOAT_EQ(out[3], 0.4f);
}

TEST(Mixer, HoldPatternCarriesAcrossBlocks) {
    auto h = new_mixer();  // hold mode is on at start
    add_voice(h, voice_of(buffer_of(ramp(8)), 1, 11025));
    std::vector<float> all;
    // 6 + 7 + 19 = 32 frames, which is eight held sums of four frames each. The block boundaries
    // fall inside a hold, so the held value and the counter must carry from one mix call to the
    // next. At 11025 each held sum takes the next sample, so frame j shows sample j / 4.
    for (size_t block : {6, 7, 19}) {  // block sizes that do not line up with the pattern
        const auto out = mix_frames(h, block);
        all.insert(all.end(), out.begin(), out.end());
    }
    for (size_t j = 0; j < 32; ++j) {
        EXPECT_FLOAT_EQ(all[2 * j], 0.01f * static_cast<float>(j / 4 + 1)) << j;
        EXPECT_FLOAT_EQ(all[2 * j + 1], 0.01f * static_cast<float>(j / 4 + 1)) << j;
    }
    EXPECT_EQ(voice_count(h), 0u);
}

TEST(Mixer, HeldOneComesOutAt094040) {
    auto h = new_mixer();
    add_voice(h, voice_of(buffer_of({0.9f, 0.9f, 0.9f, 0.9f}), 1, 11025));
    add_voice(h, voice_of(buffer_of({0.9f, 0.9f, 0.9f, 0.9f}), 1, 11025));
    const auto out = mix_frames(h, 4);
    for (float x : out) EXPECT_NEAR(x, 0.94040f, 5e-6);
    EXPECT_FLOAT_EQ(out[0], soft_clip(1.0f));
}

TEST(Mixer, PausedIsSilentAndFreezesEverything) {
    auto h = new_mixer();
    set_hold_mode(h, false);
    add_voice(h, voice_of(buffer_of(ramp(8)), 1, 44100));
    // Two frames are consumed before the pause. The five paused frames are zeros and the voice
    // does not advance, so the first frame after resuming is the third sample (0.03). frames_mixed
    // counts 2 + 5 + 2 = 9, paused frames included.
    mix_frames(h, 2);
    set_paused(h, true);
    EXPECT_TRUE(is_paused(h));
    for (float x : mix_frames(h, 5)) EXPECT_EQ(x, 0.0f);
    set_paused(h, false);
    const auto out = mix_frames(h, 2);
    EXPECT_FLOAT_EQ(out[0], 0.03f);
    EXPECT_EQ(frames_mixed(h), 9u);
}

TEST(Mixer, ShortStreamIsUsedThenDropped) {
    auto h = new_mixer();
    bool destroyed = false;
    set_stream_source(h, std::make_unique<ConstantSource>(100, 0.5f, &destroyed));
    // The first 100 frames are 0.5 from the source times music gain 0.5 = 0.25. The source then
    // returns short (100 of 441), so the remaining frames are silent and mix destroys the source.
    set_gains(h, 1.0f, 0.5f, 1.0f);
    const auto out = mix_frames(h, 441);
    for (size_t j = 0; j < 441; ++j) EXPECT_FLOAT_EQ(out[2 * j], j < 100 ? 0.25f : 0.0f) << j;
    EXPECT_TRUE(destroyed);
    EXPECT_FALSE(has_stream_source(h));
}

TEST(Mixer, ZeroGainsSilenceTheirPart) {
    struct Case {
        float master, music, effects;
        float want;
    };
    // The stream's 0.2 is scaled by music and the voice's 0.1 by effects, and both by master. That
    // gives 0.3, 0.1 with music at 0, 0.2 with effects at 0, and 0 with master at 0.
    const Case cases[] = {{1, 1, 1, 0.3f}, {1, 0, 1, 0.1f}, {1, 1, 0, 0.2f}, {0, 1, 1, 0.0f}};
    for (const auto& c : cases) {
        auto h = new_mixer();
        set_hold_mode(h, false);
        set_gains(h, c.master, c.music, c.effects);
        set_stream_source(h, std::make_unique<ConstantSource>(1000, 0.2f));
        add_voice(h, voice_of(buffer_of({0.1f, 0.1f}), 1, 44100));
        EXPECT_FLOAT_EQ(mix_frames(h, 1)[0], c.want);
    }
}

TEST(Mixer, NonFiniteValuesNeverReachTheOutput) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (bool hold : {false, true}) {
        auto h = new_mixer();
        set_hold_mode(h, hold);
        // These gains are set while non-finite and then reset to 1. That way the NaN and infinite
        // buffer samples, the NaN voice gain and the NaN stream all reach the mix, in both direct
        // and hold mode.
        set_gains(h, nan, inf, 1.0f);  // stored as 0, 0, 1
        add_voice(h, voice_of(buffer_of({nan, inf, -inf, 0.5f}), 1, 44100));
        Voice bad = voice_of(buffer_of({0.5f}), 1, 44100);
        bad.gain_left = nan;
        add_voice(h, bad);
        set_gains(h, 1.0f, 1.0f, 1.0f);
        set_stream_source(h, std::make_unique<ConstantSource>(1000, nan));
        for (float x : mix_frames(h, 16)) EXPECT_TRUE(std::isfinite(x) && x >= -1.0f && x <= 1.0f) << hold;
    }
}

TEST(Mixer, PullStreamScalesByMusicAndMaster) {
    auto h = new_mixer();
    set_gains(h, 0.5f, 0.5f, 1.0f);
    set_stream_source(h, std::make_unique<ConstantSource>(6, 0.8f));
    std::vector<float> period(8, 9.0f);
    // Each value is 0.8 · 0.5 · 0.5 = 0.2. The first pull asks for 4 frames and gets 4 of the 6.
    // The second gets only 2, so values from index 4 on keep the zero that pull_stream wrote, and
    // the source is dropped.
    EXPECT_EQ(pull_stream(h, period), 4u);
    for (float x : period) EXPECT_FLOAT_EQ(x, 0.2f);
    EXPECT_EQ(pull_stream(h, period), 2u);
    EXPECT_FLOAT_EQ(period[3], 0.2f);
    EXPECT_EQ(period[4], 0.0f);
    EXPECT_FALSE(has_stream_source(h));
}

}  // namespace
}  // namespace qv::audio
