// The background of a view: the game's sky band and ground colour, or the colour the game clears
// to when its sky is off, placed exactly as the game places its sky.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "frame_data.hpp"
#include "guestview.hpp"
#include "projection.hpp"

namespace qv::frame {

inline constexpr uint32_t kLinkSkySwitch = 0x123740;
inline constexpr uint32_t kLinkGroundColour = 0x81E1C;
inline constexpr uint32_t kLinkSkyOffColour = 0x123744;
inline constexpr uint32_t kLinkAngleTable = 0xC48E0;

// RGB565 (low 16 bits used) as RGBA8 with red in the low byte and alpha 0xFF, and as 0x00RRGGBB;
// the fields are scaled without bit replication.
uint32_t rgba8_from_565(uint32_t word);
uint32_t rgb_from_565(uint32_t word);

struct SkyWords {
    uint32_t sky_switch = 0;
    uint32_t ground = 0;
    uint32_t sky_off = 0;
};

struct Background {
    std::optional<native::Sky> sky;
    std::optional<uint32_t> clear;
};

// scene_sky: the scene's sky flag (1: it has a sky texture).
Background background(const native::GameCamera& camera, const GameProjection& p, uint32_t scene_sky,
                      uint32_t sky_texture, const SkyWords& words);
// The sky record of a camera (sky switch on and a sky texture).
native::Sky sky_record(const native::GameCamera& camera, const GameProjection& p, uint32_t sky_texture,
                       uint32_t ground_word);
// The three game words; none when a link address lies outside the image.
std::optional<SkyWords> read_sky_words(const guestview::GuestView& view);

// The game's own horizon row with its integer arithmetic, for the sky log: none unless all three
// angles are whole numbers; angle_entry is the first i16 of the angle table's entry for the pitch.
std::optional<double> game_horizon(const native::GameCamera& camera, const GameProjection& p, int16_t angle_entry);
// The angle-table entry index of a pitch: int(pitch) AND 0x7FF, saturating, 0 for NaN.
uint32_t angle_index(double pitch);
// Reads the entry's first i16; none when its link address lies outside the image.
std::optional<int16_t> read_angle_entry(const guestview::GuestView& view, double pitch);

// QV_NATIVE_SKY_LOG's line of a slot-0 view: "sky: frame {} {} alpha {:.3} camera {:.3} s0 {:.4}
// t0 {:.4} horizon {:.4} game horizon {}" ("step" or "extra", the in-between t or 1.0, the
// angles, the window's s0 and t0, the horizon and the game's own horizon).
std::string sky_line(uint64_t frame, bool in_between, float alpha, const native::GameCamera& camera,
                     const native::Sky& sky, std::optional<double> game);

}  // namespace qv::frame
