/*
 * Checks the menu that build makes from a Settings record: the page titles and option ids in
 * order, the kinds, levels and wording of rows, the starting indexes and percentages taken from
 * the settings, the nearest-entry lookups, and the disabled flags of dependent options. Each test
 * builds from inputs(), which fixes the display lists and the clock, so results such as the hint
 * deadline are exact. Rows are read through option, index_of and number_of, which turn a missing
 * row into a failed expectation or a sentinel rather than a crash.
 */
#include "menu.hpp"

#include <set>

#include <gtest/gtest.h>

namespace qv::menu {
namespace {

using overlay::Choice;
using overlay::Integer;
using overlay::RowKind;

// One resolution entry and ten render scales with "100%" (index 5) selected; now is 1000 s on the
// steady clock, so the deadline checked later is 1000 + kHintTime = 1008 s.
BuildInputs inputs() {
    BuildInputs in;
    in.display.resolution = Choice{{"1280 x 960 (4:3)"}, 0};
    in.display.render_scale = Choice{{"50%", "60%", "70%", "80%", "90%", "100%", "125%", "150%", "175%", "200%"}, 5};
    in.now = std::chrono::steady_clock::time_point(std::chrono::seconds(1000));
    return in;
}

// A missing id records a failure, then returns a reference to a function-level static default
// MenuOption, so later field checks fail on its values instead of dereferencing null; every miss
// shares that one object.
const MenuOption& option(SettingsMenu& m, std::string_view id) {
    MenuOption* o = overlay::find_option(m, id);
    EXPECT_NE(o, nullptr) << id;
    static MenuOption none;
    return o ? *o : none;
}

// 999 and -999 lie outside every index and value built here, so a missing option, or one of the
// other kind, fails the comparison instead of matching by chance.
uint32_t index_of(SettingsMenu& m, std::string_view id) { return choice_index(m, id).value_or(999); }
int64_t number_of(SettingsMenu& m, std::string_view id) { return number_value(m, id).value_or(-999); }

TEST(MenuBuild, PagesRowsAndIds) {
    SettingsMenu m = build(settings::defaults(), inputs());
    ASSERT_EQ(m.pages.size(), 5u);
    const std::vector<std::string> titles{"Display", "Graphics", "Audio", "Controls", "Gameplay"};
    std::vector<std::vector<std::string>> want_ids = {
        {"mode", "resolution", "aspect", "wide_menus"},
        {"render_scale", "filter", "depth", "precise", "frame_rate", "fps_cap", "vsync", "show_fps", "detail",
         "visibility", "renderer", "camera_collision"},
        {"master", "music", "sfx", "mixing"},
        {"input", "menu_buttons", "vibration", "steer_dead_zone", "trigger_dead_zone", "compensate",
         "steer_sensitivity", "steer_curve", "pedal_curve"},
        {"unlock_all", "conditions", "autopilot", "sim_rate"},
    };
    // Ids are gathered across all pages; insert's second is false for a repeat, so an id must be
    // unique in the whole menu, not only on its page.
    std::set<std::string> all;
    for (size_t p = 0; p < m.pages.size(); ++p) {
        EXPECT_EQ(m.pages[p].title, titles[p]);
        std::vector<std::string> ids;
        // Only Option rows have ids to compare; Section and Group rows are skipped.
        for (const auto& r : m.pages[p].rows)
            if (r.kind == RowKind::Option) {
                ids.push_back(r.id);
                EXPECT_TRUE(all.insert(r.id).second) << "duplicate id " << r.id;
            }
        EXPECT_EQ(ids, want_ids[p]) << titles[p];
    }
    // The rows of one page with their kinds, levels and labels.
    const auto& g = m.pages[1].rows;
    // The twelve Graphics options plus five heading or note rows make 17.
    ASSERT_EQ(g.size(), 17u);
    EXPECT_EQ(g[0].kind, RowKind::Section);
    EXPECT_EQ(g[0].label, "Picture quality");
    // The "Advanced" note sits at level 0 and starts closed, while the option after it, depth, is
    // at level 1.
    EXPECT_EQ(g[3].kind, RowKind::Group);
    EXPECT_EQ(g[3].label, "Advanced");
    EXPECT_EQ(g[3].help, "Rarely changed: how overlaps and vertex positions are worked out (the 1997 way or exact).");
    EXPECT_FALSE(g[3].open);
    EXPECT_EQ(g[3].level, 0u);
    EXPECT_EQ(g[4].id, "depth");
    EXPECT_EQ(g[4].level, 1u);
    EXPECT_EQ(g[4].label, "Hidden surfaces");
    EXPECT_EQ(g[2].level, 0u);
    EXPECT_EQ(g[6].label, "Frame rate & VSync");
    // Every note starts "Rarely changed:".
    for (const auto& page : m.pages)
        for (const auto& r : page.rows)
            if (r.kind == RowKind::Group) {
                EXPECT_TRUE(r.help.starts_with("Rarely changed:")) << r.help;
            }
    // The menu as the overlay makes it: closed, cursor on the first option, hint for 8 seconds.
    EXPECT_FALSE(m.open);
    EXPECT_EQ(m.page, 0u);
    EXPECT_EQ(m.row, 1u);
    EXPECT_TRUE(m.changes.empty());
    EXPECT_TRUE(m.status.empty());
    // 1000 s from inputs() plus the 8-second kHintTime.
    EXPECT_EQ(m.hint_deadline, std::chrono::steady_clock::time_point(std::chrono::seconds(1008)));
}

TEST(MenuBuild, OptionKindsAndWording) {
    SettingsMenu m = build(settings::defaults(), inputs());
    const auto& master = option(m, "master");
    EXPECT_EQ(master.label, "Master volume");
    EXPECT_EQ(master.help, "On top of the game's own volume settings.");
    const auto* n = std::get_if<Integer>(&master.value);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->value, 100);
    EXPECT_EQ(n->minimum, 0);
    EXPECT_EQ(n->maximum, 100);
    EXPECT_EQ(n->step, 5);
    EXPECT_EQ(n->unit, "%");
    const auto* sens = std::get_if<Integer>(&option(m, "steer_sensitivity").value);
    ASSERT_NE(sens, nullptr);
    EXPECT_EQ(sens->minimum, 50);
    EXPECT_EQ(sens->maximum, 200);
    EXPECT_EQ(sens->step, 5);
    const auto* aspect = std::get_if<Choice>(&option(m, "aspect").value);
    ASSERT_NE(aspect, nullptr);
    EXPECT_EQ(aspect->choices, (std::vector<std::string>{"Auto (the window's shape)", "16:9", "21:9 (ultrawide)",
                                                         "32:9 (super ultrawide)", "4:3 (original)"}));
    EXPECT_EQ(option(m, "conditions").help,
              "Night or fog applies on every race (Old Quarry has no night). Changes at once, mid-race too.");
    // The display lists come as given; render_scale keeps its help, resolution has none yet.
    const auto* res = std::get_if<Choice>(&option(m, "resolution").value);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->choices, std::vector<std::string>{"1280 x 960 (4:3)"});
    EXPECT_EQ(option(m, "resolution").help, "");
    EXPECT_EQ(option(m, "resolution").level, 1u);
    EXPECT_EQ(index_of(m, "render_scale"), 5u);
    EXPECT_FALSE(option(m, "render_scale").help.empty());
}

// Each expected number is the value's place in that option's choice list: aspect Wide21x9 gives 2,
// the entry "21:9 (ultrawide)". A false flag does not always give 0: depth, detail and mixing
// false give 1, while wide_menus, frame_rate, visibility and renderer false give 0.
TEST(MenuBuild, StartingValuesFollowTheSettings) {
    settings::Settings s;
    s.display.mode = settings::WindowMode::Exclusive;
    s.display.aspect = d3d::Aspect::Wide21x9;
    s.display.wide_menus = false;
    s.graphics.filter = settings::Filter::Game;
    s.graphics.depth_buffer = false;
    s.graphics.interpolate = false;
    s.graphics.detail_maximum = false;
    s.graphics.visibility_extended = false;
    s.graphics.velmar_renderer = false;
    s.audio.original_mixing = false;
    s.controls.input = settings::InputMode::Controller;
    s.controller.vibration = input::rumble::Strength::High;
    s.gameplay.conditions = settings::Conditions::Fog;
    SettingsMenu m = build(s, inputs());
    const std::vector<std::pair<std::string, uint32_t>> want = {
        {"mode", 2},     {"aspect", 2},     {"wide_menus", 0}, {"filter", 2},   {"depth", 1},
        {"frame_rate", 0}, {"detail", 1},   {"visibility", 0}, {"renderer", 0}, {"mixing", 1},
        {"input", 2},    {"vibration", 3},  {"conditions", 3}, {"precise", 1},  {"vsync", 1},
        {"show_fps", 0}, {"camera_collision", 1}, {"menu_buttons", 1}, {"compensate", 1}, {"unlock_all", 0},
    };
    for (const auto& [id, index] : want) EXPECT_EQ(index_of(m, id), index) << id;
}

TEST(MenuBuild, Percentages) {
    struct Case {
        float stored;
        int32_t shown;
    };
    // Times 100 in f32 as stored: 0.145f x 100 rounds to 14.5f, which shows 15 (in double it would be 14).
    const Case cases[] = {{0.333f, 33}, {0.145f, 15}, {0.555f, 56}, {1.0f, 100}, {0.0f, 0},   {0.9f, 90},
                          {0.08f, 8},   {0.004f, 0},  {0.005f, 1},  {-0.5f, -50}, {4.0f, 400}};
    // At the half-way edge, 0.005f shows 1 and 0.004f shows 0; -0.5f gives -50 and 4.0f gives 400,
    // so the sign is kept and nothing is clamped.
    for (const auto& c : cases) EXPECT_EQ(percent(c.stored), c.shown) << c.stored;
    EXPECT_EQ(percent(std::numeric_limits<float>::quiet_NaN()), 0);
    // 1e30f times 100 is far beyond i32, so it saturates to the largest value instead of
    // overflowing.
    EXPECT_EQ(percent(1e30f), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(percent(-1e30f), std::numeric_limits<int32_t>::min());

    settings::Settings s;
    s.audio.music_volume = 0.333f;  // 33 even though the step is 5
    s.audio.sfx_volume = 0.145f;
    s.controller.steer_dead_zone = 0.9f;  // 90, above the row's maximum of 50
    s.controller.trigger_dead_zone = 0.04f;
    s.controller.steer_sensitivity = 1.25f;
    // build stores the percentage as it is, neither snapped to the row's step nor clamped to its
    // range; 0.04f shows 4 and 1.25f shows 125.
    SettingsMenu m = build(s, inputs());
    EXPECT_EQ(number_of(m, "music"), 33);
    EXPECT_EQ(number_of(m, "sfx"), 15);
    EXPECT_EQ(number_of(m, "steer_dead_zone"), 90);
    EXPECT_EQ(number_of(m, "trigger_dead_zone"), 4);
    EXPECT_EQ(number_of(m, "steer_sensitivity"), 125);
}

TEST(MenuBuild, NearestEntries) {
    const std::pair<uint32_t, uint32_t> caps[] = {{70, 2},  {132, 4}, {1000, 9}, {0, 0},   {1, 1},
                                                  {60, 1},  {67, 1},  {68, 2},   {360, 9}, {154, 5}};
    for (auto [limit, index] : caps) EXPECT_EQ(fps_cap_index(limit), index) << limit;
    const std::pair<float, uint32_t> curves[] = {{1.125f, 0}, {4.0f, 5}, {0.2f, 0}, {1.25f, 1},
                                                 {1.76f, 3},  {1.75f, 2}, {2.75f, 4}, {5.0f, 5}};
    for (auto [e, index] : curves) EXPECT_EQ(curve_index(e), index) << e;
    const std::pair<uint32_t, uint32_t> rates[] = {{27, 2}, {28, 0}, {33, 0}, {40, 0}, {41, 1}, {20, 2}, {60, 1}};
    for (auto [r, index] : rates) EXPECT_EQ(simulation_rate_index(r), index) << r;

    settings::Settings s;
    s.graphics.fps_cap = 132;
    s.controller.steer_curve = 1.125f;
    s.controller.pedal_curve = 4.0f;
    s.gameplay.simulation_rate = 27;
    SettingsMenu m = build(s, inputs());
    EXPECT_EQ(index_of(m, "fps_cap"), 4u);  // "120"
    EXPECT_EQ(std::get<Choice>(option(m, "fps_cap").value).choices[4], "120");
    EXPECT_EQ(index_of(m, "steer_curve"), 0u);
    EXPECT_EQ(index_of(m, "pedal_curve"), 5u);
    EXPECT_EQ(std::get<Choice>(option(m, "pedal_curve").value).choices[5], "3.0");
    EXPECT_EQ(index_of(m, "sim_rate"), 2u);
}

// Both menus come from the same defaults; only BuildInputs::autopilot_on differs, so the row's
// index follows that flag alone.
TEST(MenuBuild, AutopilotShowsItsStateNotASetting) {
    BuildInputs in = inputs();
    in.autopilot_on = true;
    SettingsMenu m = build(settings::defaults(), in);
    EXPECT_EQ(index_of(m, "autopilot"), 1u);
    SettingsMenu off = build(settings::defaults(), inputs());
    EXPECT_EQ(index_of(off, "autopilot"), 0u);
}

// Heading and note labels are not ids, so find_option finds none of them; "renderer" is found, but
// "Renderer" is not.
TEST(MenuBuild, SearchSkipsHeadingsAndNotes) {
    SettingsMenu m = build(settings::defaults(), inputs());
    for (const char* text : {"Advanced", "Screen", "Volume", "Driving", "Renderer", "Window"})
        EXPECT_EQ(overlay::find_option(m, text), nullptr) << text;
    // Ids are matched byte for byte.
    EXPECT_NE(overlay::find_option(m, "renderer"), nullptr);
}

// The CRT page comes after the five settings pages as pages[5], and find_option searches it too.
TEST(MenuBuild, CrtPageIsAppended) {
    BuildInputs in = inputs();
    MenuPage crt{"CRT", {choice_option("crt_active", "CRT", {"Off", "On"}, 0, "")}, 0};
    in.crt_page = crt;
    SettingsMenu m = build(settings::defaults(), in);
    ASSERT_EQ(m.pages.size(), 6u);
    EXPECT_EQ(m.pages[5].title, "CRT");
    EXPECT_NE(overlay::find_option(m, "crt_active"), nullptr);
}

TEST(MenuEnabled, DependentOptions) {
    struct Case {
        std::string id;
        uint32_t index;
        std::string dependent;
        bool disabled;
    };
    const Case cases[] = {
        {"frame_rate", 0, "fps_cap", true},        {"frame_rate", 1, "fps_cap", false},
        {"aspect", 4, "wide_menus", true},          {"aspect", 3, "wide_menus", false},
        {"renderer", 0, "camera_collision", true},  {"renderer", 1, "camera_collision", false},
        {"input", 1, "vibration", true},            {"input", 2, "vibration", false},
        {"input", 0, "vibration", false},
    };
    // A fresh menu for each case keeps one case's change from carrying into the next.
    for (const auto& c : cases) {
        SettingsMenu m = build(settings::defaults(), inputs());
        // The index is set straight on the row, as the overlay would change it, and only
        // update_enabled recomputes the disabled flags.
        std::get<Choice>(overlay::find_option(m, c.id)->value).index = c.index;
        update_enabled(m);
        EXPECT_EQ(option(m, c.dependent).disabled, c.disabled) << c.id << " " << c.index;
    }
    // Built from settings: interpolation off greys out the limit at once.
    settings::Settings s;
    s.graphics.interpolate = false;
    s.display.aspect = d3d::Aspect::Classic4x3;
    // Built straight from settings, fps_cap and wide_menus come out disabled without calling
    // update_enabled, so build sets the flags itself.
    SettingsMenu m = build(s, inputs());
    EXPECT_TRUE(option(m, "fps_cap").disabled);
    EXPECT_TRUE(option(m, "wide_menus").disabled);
    EXPECT_FALSE(option(m, "vibration").disabled);
    // A missing option counts as "not that choice"; a missing dependent is left alone.
    SettingsMenu bare = overlay::new_menu({MenuPage{"P", {choice_option("fps_cap", "L", {"a", "b"}, 0, "")}, 0}});
    update_enabled(bare);
    EXPECT_TRUE(option(bare, "fps_cap").disabled);
}

}  // namespace
}  // namespace qv::menu
