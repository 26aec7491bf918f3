// The settings menu model: the pages and rows of the in-game settings overlay, built once at
// start-up from the Settings record, and the disabled state of the options that depend on
// others. The overlay (qv-render) moves through the rows and changes their values; apply.hpp
// makes the changes real.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "overlay.hpp"
#include "settings.hpp"

namespace qv::menu {

using overlay::MenuOption;
using overlay::MenuPage;
using overlay::SettingsMenu;

// The two choice lists of the Display and Graphics pages that depend on the window and the
// monitor: the display settings give their first form (the window's size in windowed mode,
// "{}%" per render scale) and refresh them once the window exists.
struct DisplayChoices {
    overlay::Choice resolution;
    overlay::Choice render_scale;
};

// What the menu is built from besides the settings.
struct BuildInputs {
    DisplayChoices display;
    bool autopilot_on = false;                 // the autopilot's state now, not a setting
    std::optional<MenuPage> crt_page;          // appended as the sixth page when given
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
};

// The choice lists of the options, in their order (shared with the apply tables).
inline constexpr uint32_t kFpsCaps[] = {0, 60, 75, 100, 120, 144, 165, 200, 240, 360};
inline constexpr float kCurves[] = {1.0f, 1.25f, 1.5f, 2.0f, 2.5f, 3.0f};
inline constexpr uint32_t kSimulationRates[] = {33, 50, 25};

// How long the key hint shows after the build.
inline constexpr std::chrono::seconds kHintTime{8};

// An option row with a choice value (indent 0, enabled).
MenuOption choice_option(std::string_view id, std::string_view label, std::vector<std::string> choices,
                         uint32_t selected, std::string_view help);
// An option row with a number value in "%" (indent 0, enabled).
MenuOption number_option(std::string_view id, std::string_view label, int32_t value, int32_t minimum,
                         int32_t maximum, int32_t step, std::string_view help);

// A stored fraction as the percentage the menu shows: times 100 in f32, as the settings store it,
// rounded half away from zero and saturated to i32 (NaN gives 0). 0.145 shows 15.
int32_t percent(float fraction);
// The fps_cap entry for a limit: 0 for none, else the nearest of 60..360 (the lower on a tie).
uint32_t fps_cap_index(uint32_t limit);
// The response-curve entry nearest to an exponent (the lower on a tie).
uint32_t curve_index(float exponent);
// The simulation-rate entry: below 28 gives 25 per second, 28 to 40 gives 33, above 40 gives 50.
uint32_t simulation_rate_index(uint32_t rate);

// The five pages of the settings (and the CRT page when given), the hint deadline, and the
// disabled flags.
SettingsMenu build(const settings::Settings& s, BuildInputs inputs);

// Greys out fps_cap (interpolated frames off), wide_menus (aspect 4:3), camera_collision (the
// Velmar Renderer off) and vibration (keyboard input) from the current choices.
void update_enabled(SettingsMenu& menu);

// The selected index of a choice option, or none when the option is missing or not a choice.
std::optional<uint32_t> choice_index(SettingsMenu& menu, std::string_view id);
// The value of a number option, or none.
std::optional<int64_t> number_value(SettingsMenu& menu, std::string_view id);

}  // namespace qv::menu
