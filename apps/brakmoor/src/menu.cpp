/*
 * Builds the overlay settings menu from the stored settings and reads choices back out of it by
 * row id. build fills the Display, Graphics, Audio, Controls and Gameplay pages in that order and
 * appends an optional extra page from BuildInputs. Stored values become row values on the way in:
 * fractions become whole percents, enums and flags become choice indexes, and numeric settings
 * snap to the nearest table entry. choice_index and number_value look rows up by id through
 * overlay::find_option. update_enabled derives each dependent row's disabled flag from the current
 * choice of another row; build calls it once, and it has to run again after any change.
 */
#include "menu.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace qv::menu {

namespace {

using overlay::Choice;
using overlay::Integer;
using overlay::RowKind;

// Sets only kind and label, so a section row has no id for find_option to match and no value.
MenuOption heading(std::string_view title) {
    MenuOption r;
    r.kind = RowKind::Section;
    r.label = title;
    return r;
}

// A collapsed "Advanced" note at level 0; the indented options after it form its group.
MenuOption note(std::string_view text) {
    MenuOption r;
    r.kind = RowKind::Group;
    r.label = "Advanced";
    r.help = text;
    return r;
}

// Takes the row by value and returns it with level 1, so it can wrap any builder call inline.
MenuOption indented(MenuOption r) {
    r.level = 1;
    return r;
}

// Index 1 is On, so reading the row back, index 1 means true and 0 means false.
MenuOption off_on(std::string_view id, std::string_view label, bool on, std::string_view help) {
    return choice_option(id, label, {"Off", "On"}, on ? 1 : 0, help);
}

// Copies the choices and index prepared by the caller and leaves help empty; build sets help
// afterwards where a row needs it, as with render scale.
MenuOption with_choices(std::string_view id, std::string_view label, const Choice& c) {
    MenuOption r = choice_option(id, label, c.choices, c.index, "");
    return r;
}

// The entry whose value is nearest to x, the lower entry on a tie (entries ascending).
template <typename T>
uint32_t nearest(std::span<const T> entries, double x) {
    // Starting at index 0 makes an empty span return 0. The strict < keeps the first of two equal
    // distances, which gives the lower entry on a tie. A NaN x fails every comparison and also
    // returns 0. Example: entries {60, 75} and x = 67.5 are 7.5 from both, so index 0 is kept.
    uint32_t best = 0;
    double best_distance = std::numeric_limits<double>::infinity();
    for (uint32_t i = 0; i < entries.size(); ++i) {
        const double d = std::fabs(double(entries[i]) - x);
        if (d < best_distance) {
            best = i;
            best_distance = d;
        }
    }
    return best;
}

}  // namespace

// The choices vector is moved into the Choice, while id, label and help are copied from the views
// into the row.
MenuOption choice_option(std::string_view id, std::string_view label, std::vector<std::string> choices,
                         uint32_t selected, std::string_view help) {
    MenuOption r;
    r.id = id;
    r.label = label;
    r.help = help;
    r.value = Choice{std::move(choices), selected};
    return r;
}

// The unit is fixed to "%", so this builder only fits percentage rows; every number row in build
// is one.
MenuOption number_option(std::string_view id, std::string_view label, int32_t value, int32_t minimum,
                         int32_t maximum, int32_t step, std::string_view help) {
    MenuOption r;
    r.id = id;
    r.label = label;
    r.help = help;
    r.value = Integer{value, minimum, maximum, step, "%"};
    return r;
}

// std::round sends halves away from zero, so 0.145f becomes 14.5f and then 15, and 0.5f becomes
// 50.
int32_t percent(float fraction) {
    // In f32, as the stored value and the settings file have it: 0.145f x 100 is 14.5f.
    const float p = std::round(fraction * 100.0f);
    if (std::isnan(p)) return 0;
    // Turning an out-of-range float into int32_t is undefined, so the value is clamped first.
    // 2147483648.0f is 2^31, and INT32_MAX is not exactly representable as a float, so >= 2^31
    // catches every overflow. -2^31 itself is representable and in range, so only values below it
    // are clamped.
    if (p >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
    if (p < -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(p);
}

// A limit of 0 means no limit and maps to the "No limit" label at index 0. The search skips
// kFpsCaps[0] and adds 1 back, so a nonzero limit never lands on "No limit". The result indexes
// kFpsCaps, so that table has to line up with the fps_cap labels in build.
uint32_t fps_cap_index(uint32_t limit) {
    if (limit == 0) return 0;
    return 1 + nearest(std::span<const uint32_t>(kFpsCaps).subspan(1), double(limit));
}

// The returned position in kCurves doubles as the index into the curves labels in build, so the
// two lists must have the same order.
uint32_t curve_index(float exponent) { return nearest(std::span<const float>(kCurves), double(exponent)); }

// Anything below 28 maps to index 2 (25 per second), 28 to 40 to index 0 (33), and above 40 to
// index 1 (50). For example 0 gives 2, 33 gives 0, and 45 gives 1.
uint32_t simulation_rate_index(uint32_t rate) {
    if (rate < 28) return 2;
    return rate <= 40 ? 0 : 1;
}

SettingsMenu build(const settings::Settings& s, BuildInputs in) {
    using settings::Conditions;
    using settings::WindowMode;
    std::vector<MenuPage> pages;

    {
        MenuPage p{"Display", {}, 0};
        auto& r = p.rows;
        r.push_back(heading("Screen"));
        // The enum value is used directly as the index, so the enum order must match these labels.
        r.push_back(choice_option("mode", "Window", {"Windowed", "Borderless fullscreen", "Exclusive fullscreen"},
                                  uint32_t(s.display.mode),
                                  "Alt+Enter switches between windowed and fullscreen. Exclusive uses the display "
                                  "mode under Resolution."));
        // The resolution list and the current index come from BuildInputs rather than from the
        // settings.
        r.push_back(indented(with_choices("resolution", "Resolution", in.display.resolution)));
        r.push_back(heading("Aspect ratio"));
        r.push_back(choice_option("aspect", "Aspect",
                                  {"Auto (the window's shape)", "16:9", "21:9 (ultrawide)", "32:9 (super ultrawide)",
                                   "4:3 (original)"},
                                  uint32_t(s.display.aspect),
                                  "Auto fills the window. A preset keeps its shape with black bars; the 3D view is "
                                  "as wide as the preset."));
        // update_enabled disables this row while aspect is at index 4, the 4:3 preset.
        r.push_back(indented(off_on("wide_menus", "Widescreen menus", s.display.wide_menus,
                                    "Wider than 4:3: the 3D scenes of the menus fill the width; 2D pictures keep "
                                    "black sides.")));
        pages.push_back(std::move(p));
    }
    {
        const auto& g = s.graphics;
        MenuPage p{"Graphics", {}, 0};
        auto& r = p.rows;
        r.push_back(heading("Picture quality"));
        // Built with empty help first, then given its own help text.
        MenuOption scale = with_choices("render_scale", "Render scale", in.display.render_scale);
        scale.help =
            "The 3D scene's resolution: lower is faster and softer, higher smooths edges. HUD and menus stay sharp.";
        r.push_back(std::move(scale));
        r.push_back(choice_option("filter", "Texture filtering", {"Sharp (nearest)", "Smooth (bilinear)", "As the game asks"},
                                  uint32_t(g.filter), "Nearest keeps the original texels crisp at any resolution."));
        r.push_back(note("Rarely changed: how overlaps and vertex positions are worked out (the 1997 way or exact)."));
        // The mapping is inverted: index 0 means the depth buffer is on. The same pattern appears
        // in detail and mixing below.
        r.push_back(indented(choice_option("depth", "Hidden surfaces", {"Depth buffer (correct)", "Polygon sorting (original)"},
                                           g.depth_buffer ? 0 : 1,
                                           "The game sorts polygons and sometimes draws a far one over a near one; "
                                           "the depth buffer resolves every pixel.")));
        r.push_back(indented(off_on("precise", "Precise geometry", g.precise_geometry,
                                    "Exact vertex positions: no wobbling polygons or seams at high resolutions.")));
        r.push_back(heading("Frame rate & VSync"));
        r.push_back(choice_option("frame_rate", "Race frame rate", {"Original (the game's steps)", "Interpolated (smooth)"},
                                  g.interpolate ? 1 : 0,
                                  "Extra frames between the game's simulation steps (shown one step, 30 ms at 33 "
                                  "per second, later)."));
        // update_enabled disables this row unless frame_rate is at index 1 (Interpolated).
        r.push_back(indented(choice_option("fps_cap", "Frame rate limit",
                                           {"No limit", "60", "75", "100", "120", "144", "165", "200", "240", "360"},
                                           fps_cap_index(g.fps_cap),
                                           "With VSync off and interpolated frames. VSync on: one frame per display "
                                           "refresh.")));
        r.push_back(off_on("vsync", "VSync", g.vsync,
                           "Off: no waiting for the display (may tear on screens without variable refresh)."));
        r.push_back(off_on("show_fps", "Show frame rate", g.show_fps, "Frames per second in the bottom-left corner."));
        r.push_back(heading("World & detail"));
        r.push_back(choice_option("detail", "Detail", {"Maximum (all distances)", "Original (lower when far)"},
                                  g.detail_maximum ? 0 : 1,
                                  "Cars, track and scenery at their highest detail at any distance."));
        r.push_back(choice_option("visibility", "World drawn", {"Original (game's lists)", "Extended"},
                                  g.visibility_extended ? 1 : 0,
                                  "Original: the game's hand-made lists (objects pop up). Extended: all it shows "
                                  "from the track in view."));
        r.push_back(heading("Renderer"));
        r.push_back(choice_option("renderer", "Renderer", {"Original (Glide)", "Velmar Renderer"},
                                  g.velmar_renderer ? 1 : 0,
                                  "Velmar Renderer: the world drawn by a new renderer from the game's own data. "
                                  "Applies from the next race."));
        // update_enabled disables this row unless renderer is at index 1.
        r.push_back(indented(off_on("camera_collision", "Camera collision", g.camera_collision,
                                    "Velmar Renderer: the chase cameras stay in front of walls instead of cutting "
                                    "through them.")));
        pages.push_back(std::move(p));
    }
    {
        const auto& a = s.audio;
        MenuPage p{"Audio", {}, 0};
        auto& r = p.rows;
        r.push_back(heading("Volume"));
        // percent does not snap to the 5-point step, so a stored 0.145 shows as 15.
        r.push_back(number_option("master", "Master volume", percent(a.master_volume), 0, 100, 5,
                                  "On top of the game's own volume settings."));
        r.push_back(number_option("music", "Music (CD)", percent(a.music_volume), 0, 100, 5,
                                  "The original CD soundtrack, read from your disc image."));
        r.push_back(number_option("sfx", "Sound effects", percent(a.sfx_volume), 0, 100, 5,
                                  "Engines, collisions, menus."));
        r.push_back(heading("Mixing"));
        r.push_back(choice_option("mixing", "Sound effect mixing", {"Original (11 kHz)", "Full rate (44.1 kHz)"},
                                  a.original_mixing ? 0 : 1,
                                  "Original: mixed at 11025 Hz like the 1997 sound driver. Full: smoother pitch "
                                  "changes."));
        pages.push_back(std::move(p));
    }
    {
        const auto& c = s.controller;
        MenuPage p{"Controls", {}, 0};
        auto& r = p.rows;
        r.push_back(heading("Keyboard & controller"));
        // update_enabled disables vibration while this row is at index 1 (Keyboard).
        r.push_back(choice_option("input", "Input", {"Automatic", "Keyboard", "Controller"}, uint32_t(s.controls.input),
                                  "Automatic: controller if one is connected at start. Applies after a restart."));
        r.push_back(off_on("menu_buttons", "Controller menu buttons", s.controls.menu_buttons,
                           "D-pad = arrows, A = Enter, B / Start = Esc, Back = this menu."));
        r.push_back(choice_option("vibration", "Vibration", {"Off", "Low", "Medium", "High"}, uint32_t(c.vibration),
                                  "Controller motors in races: impacts, landings, the road surface. Not with the "
                                  "keyboard."));
        r.push_back(heading("Controller dead zones"));
        r.push_back(number_option("steer_dead_zone", "Steering dead zone", percent(c.steer_dead_zone), 0, 50, 1,
                                  "Stick travel ignored around the centre."));
        r.push_back(number_option("trigger_dead_zone", "Trigger dead zone", percent(c.trigger_dead_zone), 0, 50, 1,
                                  "Trigger travel ignored at rest."));
        r.push_back(note("Rarely changed: the game's own joystick dead zone."));
        r.push_back(indented(off_on("compensate", "Remove the game's dead zone", c.compensate_game_dead_zone,
                                    "The game ignores the first 10% of joystick travel; On = only the dead zones "
                                    "above apply.")));
        r.push_back(heading("Controller response"));
        // The range 50 to 200 corresponds to stored fractions from 0.5 to 2.0.
        r.push_back(number_option("steer_sensitivity", "Steering sensitivity", percent(c.steer_sensitivity), 50, 200, 5,
                                  "Multiplier on the stick before the game's own steering curve."));
        // These labels are shared by both curve rows, and their order must follow kCurves.
        const std::vector<std::string> curves{"Linear", "1.25", "1.5", "2.0", "2.5", "3.0"};
        r.push_back(choice_option("steer_curve", "Steering response", curves, curve_index(c.steer_curve),
                                  "Higher = finer control near the centre."));
        r.push_back(choice_option("pedal_curve", "Pedal response", curves, curve_index(c.pedal_curve),
                                  "Higher = finer control at light throttle and brake."));
        pages.push_back(std::move(p));
    }
    {
        const auto& g = s.gameplay;
        MenuPage p{"Gameplay", {}, 0};
        auto& r = p.rows;
        r.push_back(heading("Game"));
        r.push_back(off_on("unlock_all", "Unlock all content", g.unlock_all,
                           "All tracks, championships and the bonus car. Your saved progress is not changed."));
        // Any stored value above 3 shows as Fog. The help text is formatted with
        // kTrackWithoutNight.
        r.push_back(choice_option("conditions", "Race conditions", {"Game's choice", "Day", "Night", "Fog"},
                                  std::min<uint32_t>(uint32_t(g.conditions), 3),
                                  fmt::format("Night or fog applies on every race ({} has no night). Changes at once, "
                                              "mid-race too.",
                                              settings::kTrackWithoutNight)));
        r.push_back(heading("Driving"));
        // The value comes from the live autopilot state in BuildInputs, not from the settings.
        r.push_back(off_on("autopilot", "Autopilot", in.autopilot_on,
                           "The game's own AI drives your car. Tab or the left stick click switch it at any time."));
        r.push_back(note("Rarely changed: the simulation rate, which the car physics depends on."));
        r.push_back(indented(choice_option("sim_rate", "Simulation rate",
                                           {"33 per second (1997)", "50 per second", "25 per second"},
                                           simulation_rate_index(g.simulation_rate),
                                           "The car physics depends on it: at 33, cars handle as on 1997 PCs. The "
                                           "picture stays smooth.")));
        pages.push_back(std::move(p));
    }
    // The optional page is moved in last, after Gameplay.
    if (in.crt_page) pages.push_back(std::move(*in.crt_page));

    // The hint deadline is measured from in.now. update_enabled runs after new_menu so the
    // disabled flags match the initial values.
    SettingsMenu menu = overlay::new_menu(std::move(pages));
    menu.hint_deadline = in.now + kHintTime;
    update_enabled(menu);
    return menu;
}

// Returns nullopt both when no row has the id and when the row holds something other than a
// Choice, such as a number row.
std::optional<uint32_t> choice_index(SettingsMenu& menu, std::string_view id) {
    MenuOption* o = overlay::find_option(menu, id);
    if (!o) return std::nullopt;
    const auto* c = std::get_if<Choice>(&o->value);
    if (!c) return std::nullopt;
    return c->index;
}

// Same lookup as choice_index, but for Integer rows; the value is widened to int64_t.
std::optional<int64_t> number_value(SettingsMenu& menu, std::string_view id) {
    MenuOption* o = overlay::find_option(menu, id);
    if (!o) return std::nullopt;
    const auto* n = std::get_if<Integer>(&o->value);
    if (!n) return std::nullopt;
    return n->value;
}

// The lambda skips ids that find_option does not find. Comparing an optional with 1u treats
// nullopt as unequal, so a missing frame_rate row leaves fps_cap disabled, while a missing aspect
// row leaves wide_menus enabled.
void update_enabled(SettingsMenu& menu) {
    const auto set = [&](std::string_view id, bool disabled) {
        if (MenuOption* o = overlay::find_option(menu, id)) o->disabled = disabled;
    };
    set("fps_cap", choice_index(menu, "frame_rate") != 1u);
    set("wide_menus", choice_index(menu, "aspect") == 4u);
    set("camera_collision", choice_index(menu, "renderer") != 1u);
    set("vibration", choice_index(menu, "input") == 1u);
}

}  // namespace qv::menu
