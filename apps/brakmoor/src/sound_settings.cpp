/*
 * Sends the three audio volumes to the mixer as gains, and the mixing choice as its hold mode.
 */
#include "sound_settings.hpp"

namespace qv::sound_settings {

void apply_audio(const settings::AudioSettings& a, const audio::AudioHandle& handle) {
    audio::set_gains(handle, a.master_volume, a.music_volume, a.sfx_volume);
    audio::set_hold_mode(handle, a.original_mixing);
}

}  // namespace qv::sound_settings
