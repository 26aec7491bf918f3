/*
 * Unit tests for the mixer's single stream source. A stereo test source writes a fixed sample
 * value and flags its own destruction. The tests check that installing a source drops the previous
 * one and that a null mixer ignores sources. They also check that a pull scales samples by the
 * music gain, mixes silence while paused, and drops a source once it delivers fewer frames than
 * asked.
 */
#include "sound/audio.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qv::audio {
namespace {

// A source that writes 0.5 into every value it fills, up to `frames_left` frames, and says
// when it is destroyed.
class CountingSource final : public StreamSource {
public:
    CountingSource(uint32_t frames, bool* destroyed) : frames_left_(frames), destroyed_(destroyed) {}
    ~CountingSource() override { *destroyed_ = true; }
    uint32_t fill(std::span<float> buffer) override {
        // A frame is two values, so an 8-value buffer asks for 4 frames, and never more than
        // remain.
        const auto n = std::min<uint32_t>(frames_left_, static_cast<uint32_t>(buffer.size() / 2));
        for (uint32_t i = 0; i < 2 * n; ++i) buffer[i] = 0.5f;
        frames_left_ -= n;
        return n;
    }

private:
    uint32_t frames_left_;
    bool* destroyed_;
};

TEST(Audio, OneSourceAtATime) {
    auto mixer = new_mixer();
    bool first = false, second = false;
    EXPECT_FALSE(has_stream_source(mixer));
    set_stream_source(mixer, std::make_unique<CountingSource>(100, &first));
    EXPECT_TRUE(has_stream_source(mixer));
    set_stream_source(mixer, std::make_unique<CountingSource>(100, &second));
    EXPECT_TRUE(first);  // the earlier source was dropped
    EXPECT_FALSE(second);
    set_stream_source(mixer, nullptr);
    EXPECT_TRUE(second);
    EXPECT_FALSE(has_stream_source(mixer));
    // Without sound output nothing happens.
    set_stream_source(nullptr, std::make_unique<CountingSource>(1, &first));
    EXPECT_FALSE(has_stream_source(nullptr));
}

TEST(Audio, PullDropsASourceThatEndsShortAndPausesMixNothing) {
    auto mixer = new_mixer();
    mixer->music_gain = 0.5f;
    bool destroyed = false;
    set_stream_source(mixer, std::make_unique<CountingSource>(6, &destroyed));
    std::vector<float> period(8, 9.0f);
    set_paused(mixer, true);
    // Paused, the pull reports 0 frames and zeroes the whole period, but the source is kept.
    EXPECT_EQ(pull_stream(mixer, period), 0u);
    EXPECT_EQ(period, std::vector<float>(8, 0.0f));
    EXPECT_TRUE(has_stream_source(mixer));
    set_paused(mixer, false);
    // Unpaused, 4 frames of 0.5 at gain 0.5 give 0.25 in every value, and 2 of the source's 6
    // frames remain.
    EXPECT_EQ(pull_stream(mixer, period), 4u);
    EXPECT_EQ(period, std::vector<float>(8, 0.25f));
    EXPECT_FALSE(destroyed);
    // The source gives only 2 of the 4 frames asked, so the rest of the period is zeroed and the
    // short source is destroyed.
    EXPECT_EQ(pull_stream(mixer, period), 2u);
    EXPECT_EQ(period, (std::vector<float>{0.25f, 0.25f, 0.25f, 0.25f, 0, 0, 0, 0}));
    EXPECT_TRUE(destroyed);
    EXPECT_FALSE(has_stream_source(mixer));
}

}  // namespace
}  // namespace qv::audio
