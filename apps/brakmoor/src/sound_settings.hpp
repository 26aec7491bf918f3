// Start-up's sound step: the player's audio settings applied to the mixer.
#pragma once

#include "audio.hpp"
#include "settings.hpp"

namespace qv::sound_settings {

// The three volumes (fractions 0..1) become the mixer's master, music and effects gains; the
// mixing choice its hold mode (on for "original", the game's 11025 Hz; off for "full").
void apply_audio(const settings::AudioSettings& audio, const audio::AudioHandle& handle);

}  // namespace qv::sound_settings
