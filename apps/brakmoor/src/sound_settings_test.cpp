#include "sound_settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qv::sound_settings {
namespace {

struct Case {
    const char* ini;
    float master, music, effects;
    bool hold;
};

// settings.ini's [audio] lines reach the mixer: percent as fractions, the mixing choice as the
// hold mode.
TEST(SoundSettings, TheAudioSectionSetsTheMixer) {
    const Case cases[] = {
        {"", 1.0f, 1.0f, 1.0f, true},
        {"[audio]\nmaster_volume = 50\nmusic_volume = 25\nsfx_volume = 0\nmixing = full\n", 0.5f, 0.25f, 0.0f, false},
        {"[audio]\nmixing = original\nmaster_volume = 100\n", 1.0f, 1.0f, 1.0f, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        const auto parsed = settings::parse(c.ini);
        auto handle = audio::new_mixer();
        audio::set_hold_mode(handle, !c.hold);  // the opposite, so that the call must set it
        apply_audio(parsed.settings.audio, handle);
        const std::lock_guard lock(handle->mutex);
        EXPECT_FLOAT_EQ(handle->state.master_gain, c.master);
        EXPECT_FLOAT_EQ(handle->state.music_gain, c.music);
        EXPECT_FLOAT_EQ(handle->state.effects_gain, c.effects);
        EXPECT_EQ(handle->state.hold_mode, c.hold);
    }
}

// Without sound (no mixer) the step does nothing: a process that applies settings of every
// kind to no mixer goes on and ends normally (a fault would end it with a signal, or with the
// sanitizers' report and status 1).
TEST(SoundSettings, NoMixerIsNoFault) {
    const settings::AudioSettings all[] = {
        {},
        {.master_volume = 0.5f, .music_volume = 0.25f, .sfx_volume = 0.0f, .original_mixing = false},
    };
    EXPECT_EXIT(
        {
            for (const auto& audio : all) apply_audio(audio, nullptr);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qv::sound_settings
