// The CRT stage's configuration: what the player chose for the shader emulation, and the four
// tables of choices behind the settings (pixel size, aspect correction, output scale, hold key).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::config {

// One changed shader parameter: its name and value.
struct ParamOverride {
    std::string name;
    float value = 0.0f;
    bool operator==(const ParamOverride&) const = default;
};
using ParamList = std::vector<ParamOverride>;

// What the CRT stage runs with; built from the settings record.
struct CrtConfig {
    std::string shader;              // "category/name"; empty = the pack's default preset
    ParamList params;                // overrides of that shader's parameters
    std::uint32_t pixel_size = 0;    // row of kPixelSizes
    std::uint32_t aspect_ratio = 0;  // row of kAspectRatios
    float custom_aspect_ratio = 1.0f;
    std::uint32_t scale = 0;     // row of kScales
    std::uint32_t hold_key = 1;  // row of kHoldKeys
    bool active = false;
    bool flip_horizontal = false;
    bool flip_vertical = false;
    bool vertical = false;  // orientation
    bool operator==(const CrtConfig&) const = default;
};

// Pixel size: kind 0 makes the picture `lines` lines high; kind 1 divides the screen's size by
// `factor`.
struct PixelSizeRow {
    std::uint8_t kind;
    std::uint32_t lines;
    float factor;
    std::string_view label;  // what the CRT page shows
    std::string_view word;   // what settings.ini holds
};
inline constexpr std::array<PixelSizeRow, 20> kPixelSizes{{
    {0, 480, 0.0f, "480 lines (original)", "480"},
    {0, 240, 0.0f, "240 lines", "240"},
    {0, 360, 0.0f, "360 lines", "360"},
    {0, 600, 0.0f, "600 lines", "600"},
    {0, 720, 0.0f, "720 lines", "720"},
    {1, 0, 1.0f, "x1 (screen)", "x1"},
    {1, 0, 2.0f, "x2", "x2"},
    {1, 0, 2.25f, "x2.25 (480p -> 1080p)", "x2.25"},
    {1, 0, 3.0f, "x3", "x3"},
    {1, 0, 4.0f, "x4", "x4"},
    {1, 0, 4.5f, "x4.5 (240p -> 1080p)", "x4.5"},
    {1, 0, 5.0f, "x5", "x5"},
    {1, 0, 5.4f, "x5.4 (200p -> 1080p)", "x5.4"},
    {1, 0, 6.0f, "x6 (240p -> 1440p)", "x6"},
    {1, 0, 7.0f, "x7", "x7"},
    {1, 0, 7.2f, "x7.2 (200p -> 1440p)", "x7.2"},
    {1, 0, 8.0f, "x8", "x8"},
    {1, 0, 9.0f, "x9 (240p -> 4K)", "x9"},
    {1, 0, 10.0f, "x10", "x10"},
    {1, 0, 10.8f, "x10.8 (200p -> 4K)", "x10.8"},
}};

// Aspect correction: the height of one input pixel relative to its width; -1 is "custom" (the
// custom ratio applies), 0 stretches the picture over the window.
struct AspectRow {
    float value;
    std::string_view label;
    std::string_view word;
};
inline constexpr std::uint32_t kCustomAspectRow = 7;
inline constexpr std::uint32_t kStretchAspectRow = 8;
inline constexpr std::array<AspectRow, 9> kAspectRatios{{
    {1.0f, "None", "1"},
    {1.2f, "x1.2 (DOS, NTSC)", "1.2"},
    {0.9375f, "x0.94 (PAL)", "0.94"},
    {0.8f, "x0.8 (NES)", "0.8"},
    {6.0f / 7.0f, "x0.86 (SNES)", "0.86"},
    {0.5f, "x0.5 (double wide)", "0.5"},
    {2.0f, "x2.0 (double tall)", "2.0"},
    {-1.0f, "Custom", "custom"},
    {0.0f, "Stretch", "0"},
}};

// Output scale: a multiple of the game's picture; 0 is the largest size that fits.
struct ScaleRow {
    float value;
    std::string_view label;
    std::string_view word;
};
inline constexpr std::array<ScaleRow, 17> kScales{{
    {0.0f, "Free (fit)", "free"},
    {1.0f, "100%", "100"},
    {1.5f, "150%", "150"},
    {2.0f, "200%", "200"},
    {2.5f, "250%", "250"},
    {3.0f, "300%", "300"},
    {3.5f, "350%", "350"},
    {4.0f, "400%", "400"},
    {5.0f, "500%", "500"},
    {6.0f, "600%", "600"},
    {7.0f, "700%", "700"},
    {8.0f, "800%", "800"},
    {9.0f, "900%", "900"},
    {10.0f, "1000%", "1000"},
    {0.75f, "75%", "75"},
    {0.5f, "50%", "50"},
    {0.25f, "25%", "25"},
}};

// Hold key: held down, it shows the picture without the shader (PC set-1 scan codes).
struct HoldKeyRow {
    std::uint8_t scancode;
    std::string_view label;
    std::string_view word;
};
inline constexpr std::array<HoldKeyRow, 5> kHoldKeys{{
    {0x00, "Off", "off"},
    {0x57, "F11", "f11"},
    {0x46, "Scroll Lock", "scroll_lock"},
    {0x0E, "Backspace", "backspace"},
    {0x29, "` (grave)", "grave"},
}};

// The scan code of a hold-key index: 0 none, 1 F11, 2 Scroll Lock, 3 Backspace, 4 grave;
// 0 for any other index.
std::uint8_t hold_scancode(std::uint32_t index);

}  // namespace qv::config
