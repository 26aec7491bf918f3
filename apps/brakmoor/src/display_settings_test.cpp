/*
 * Tests the display-settings module. apply fills the "resolution" and "render_scale" menu choices
 * from a monitor description, the saved settings and the current client size, and the index-based
 * apply functions write a picked entry back into the settings and the display config. The module
 * keeps the lists from the last apply or initial choice, which resolution_entries and
 * render_scale_list return, so the fixture resets that state around each test. The helpers build a
 * two-page menu with placeholder choices and a monitor whose work area (1900 x 1000) is smaller
 * than its screen (1920 x 1080). ModeCache and from_display_info are checked on their own at the
 * end.
 */
#include "display_settings.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace qv::display_settings {
namespace {

using d3d::Size;
using settings::WindowMode;
using Kind = ResolutionEntry::Kind;

// Each option starts with the single choice "old", so a test can tell whether apply replaced its
// list or left it alone.
overlay::SettingsMenu menu_with_options() {
    overlay::MenuPage display{"Display", {}};
    overlay::MenuOption resolution;
    resolution.id = "resolution";
    resolution.help = "old help";
    resolution.value = overlay::Choice{{"old"}, 0};
    display.rows.push_back(resolution);
    overlay::MenuPage graphics{"Graphics", {}};
    overlay::MenuOption scale;
    scale.id = "render_scale";
    scale.help = "scale help";
    scale.value = overlay::Choice{{"old"}, 0};
    graphics.rows.push_back(scale);
    return overlay::new_menu({display, graphics});
}

// The option must exist and hold a Choice: the find result is dereferenced and std::get throws on
// any other alternative.
const overlay::Choice& choice_of(overlay::SettingsMenu& menu, const char* id) {
    return std::get<overlay::Choice>(overlay::find_option(menu, id)->value);
}

// The work area is narrower than the screen, so window sizes 1920 wide cannot fit, while the mode
// list still has 1920 x 1080 at two refresh rates.
MonitorModes monitor_1900x1000() {
    MonitorModes m;
    m.monitor = {1920, 1080};
    m.refresh = 60;
    m.largest_window = {1900, 1000};
    m.modes = {{800, 600, 60}, {1024, 768, 60}, {1920, 1080, 60}, {1920, 1080, 144}};
    return m;
}

class DisplaySettings : public ::testing::Test {
protected:
    // Resetting both before and after keeps the lists stored by one test from showing up in the
    // next.
    void SetUp() override { reset_for_tests(); }
    void TearDown() override { reset_for_tests(); }
    std::vector<std::string> log;
    // Collects every info line so the tests can count how often the monitor is reported.
    std::function<void(const std::string&)> info = [this](const std::string& l) { log.push_back(l); };
};

TEST_F(DisplaySettings, WindowedSizesThatFitTheMonitor) {
    settings::Settings s;  // windowed 1280 x 960
    auto menu = menu_with_options();
    apply(s, monitor_1900x1000(), std::nullopt, menu, info);
    const auto& c = choice_of(menu, "resolution");
    // With the default windowed 1280 x 960 settings, the expected list holds the standard sizes
    // that fit 1900 x 1000, ordered by width, and the saved size is at index 3.
    EXPECT_EQ(c.choices, (std::vector<std::string>{"1024 x 768 (4:3)", "1280 x 720 (16:9)", "1280 x 800 (16:10)",
                                                   "1280 x 960 (4:3)", "1366 x 768 (16:9)", "1440 x 900 (16:10)",
                                                   "1600 x 900 (16:9)"}));
    EXPECT_EQ(c.index, 3u);
    EXPECT_EQ(overlay::find_option(menu, "resolution")->help,
              "The window's size: those that fit this monitor, and the current one. Applies at once.");
    EXPECT_FALSE(overlay::find_option(menu, "resolution")->disabled);
    const auto entries = resolution_entries();
    ASSERT_EQ(entries.size(), 7u);
    EXPECT_EQ(entries[3], (ResolutionEntry{Kind::WindowSize, 1280, 960, 0}));
    EXPECT_EQ(log, (std::vector<std::string>{"display: monitor 1920x1080 at 60 Hz, windows up to 1900x1000; 4 display "
                                             "modes: 800x600@60 1024x768@60 1920x1080@60 1920x1080@144"}));
    // The same monitor again: no second line.
    apply(s, monitor_1900x1000(), std::nullopt, menu, info);
    // Nothing changed, so no second report; changing only the refresh rate gives a new line.
    EXPECT_EQ(log.size(), 1u);
    auto other = monitor_1900x1000();
    other.refresh = 144;
    apply(s, other, std::nullopt, menu, info);
    EXPECT_EQ(log.size(), 2u);
}

TEST_F(DisplaySettings, CurrentWindowSizeIsAddedOrLabelledByItsRatio) {
    settings::Settings s;
    auto menu = menu_with_options();
    apply(s, monitor_1900x1000(), Size{1000, 700}, menu, info);
    const auto& c = choice_of(menu, "resolution");
    // 1000 x 700 is not in the list, so it is added with "(current)" and selected, making 8
    // entries.
    EXPECT_EQ(c.choices[c.index], "1000 x 700 (current)");
    EXPECT_EQ(c.choices.size(), 8u);
    // A standard size too large for the work area, as current, gets its ratio label.
    apply(s, monitor_1900x1000(), Size{1920, 1080}, menu, info);
    // 1920 x 1080 does not fit the work area but is current, so it is appended last and keeps its
    // ratio label.
    EXPECT_EQ(choice_of(menu, "resolution").choices.back(), "1920 x 1080 (16:9)");
    EXPECT_EQ(choice_of(menu, "resolution").index, 7u);
    // A zero client size: the settings' size.
    apply(s, monitor_1900x1000(), Size{0, 700}, menu, info);
    // A client size with a zero side is ignored, and the selection falls back to the saved 1280 x
    // 960 at index 3.
    EXPECT_EQ(choice_of(menu, "resolution").index, 3u);
}

TEST_F(DisplaySettings, ExclusiveAndBorderlessChoices) {
    settings::Settings s;
    s.display.mode = WindowMode::Exclusive;
    s.display.exclusive_resolution = settings::DisplayMode{1024, 768, 75};
    auto menu = menu_with_options();
    apply(s, monitor_1900x1000(), Size{640, 480}, menu, info);
    // Exclusive lists the desktop first, then each monitor mode, then the saved 1024 x 768 at 75
    // Hz, which the monitor does not offer, marked as such and selected at index 5.
    EXPECT_EQ(choice_of(menu, "resolution").choices,
              (std::vector<std::string>{"Desktop (1920 x 1080, 60 Hz)", "800 x 600, 60 Hz", "1024 x 768, 60 Hz",
                                        "1920 x 1080, 60 Hz", "1920 x 1080, 144 Hz", "1024 x 768, 75 Hz (not offered)"}));
    EXPECT_EQ(choice_of(menu, "resolution").index, 5u);
    // The scales' sizes come from the saved mode, 4:3 fills it.
    EXPECT_EQ(choice_of(menu, "render_scale").choices[5], "100% (1024 x 768)");

    s.display.exclusive_resolution = settings::DisplayMode{1920, 1080, 144};
    apply(s, monitor_1900x1000(), std::nullopt, menu, info);
    // The saved mode matches the fifth entry (1920 x 1080 at 144 Hz); with no saved mode the
    // desktop entry is chosen.
    EXPECT_EQ(choice_of(menu, "resolution").index, 4u);
    s.display.exclusive_resolution.reset();
    apply(s, monitor_1900x1000(), std::nullopt, menu, info);
    EXPECT_EQ(choice_of(menu, "resolution").index, 0u);

    s.display.mode = WindowMode::Borderless;
    apply(s, monitor_1900x1000(), std::nullopt, menu, info);
    // Borderless has a single disabled entry, and its render scales are sized from the monitor:
    // 50% of 1920 x 1080 is 960 x 540.
    EXPECT_EQ(choice_of(menu, "resolution").choices, (std::vector<std::string>{"1920 x 1080 (the monitor's)"}));
    EXPECT_TRUE(overlay::find_option(menu, "resolution")->disabled);
    EXPECT_EQ(resolution_entries(), (std::vector<ResolutionEntry>{{Kind::Monitor}}));
    EXPECT_EQ(choice_of(menu, "render_scale").choices[0], "50% (960 x 540)");
}

TEST_F(DisplaySettings, AspectLabels) {
    struct Case {
        uint32_t w, h;
        const char* label;
    };
    // 3440 x 1440 (about 2.39) and 3840 x 1600 (2.4) both get 21:9, so nearby ratios share a
    // label; 1000 x 700 and a zero height get none.
    for (const Case& c : {Case{1366, 768, "1366 x 768 (16:9)"}, Case{2560, 1080, "2560 x 1080 (21:9)"},
                          Case{3440, 1440, "3440 x 1440 (21:9)"}, Case{3840, 1600, "3840 x 1600 (21:9)"},
                          Case{1280, 1024, "1280 x 1024 (5:4)"}, Case{5120, 1440, "5120 x 1440 (32:9)"},
                          Case{1680, 1050, "1680 x 1050 (16:10)"}, Case{1000, 700, "1000 x 700"},
                          Case{100, 0, "100 x 0"}})
        EXPECT_EQ(aspect_label(c.w, c.h), c.label);
}

TEST_F(DisplaySettings, RenderScalesAndViewSizes) {
    // The current scale joins the fixed list in order when it is missing: 133 makes 11 entries,
    // while 100 is already there and leaves 10. The test expects 20 to show as an extra 50 at the
    // front.
    EXPECT_EQ(render_scale_choices(133), (std::vector<uint32_t>{50, 60, 70, 80, 90, 100, 125, 133, 150, 175, 200}));
    EXPECT_EQ(render_scale_choices(100).size(), 10u);
    EXPECT_EQ(render_scale_choices(20), (std::vector<uint32_t>{50, 50, 60, 70, 80, 90, 100, 125, 150, 175, 200}));
    settings::Settings s;
    s.graphics.render_scale = 133;
    EXPECT_EQ(initial_render_scale_choice(s).index, 7u);
    EXPECT_EQ(initial_render_scale_choice(s).choices.size(), 11u);
    EXPECT_EQ(render_scale_list().size(), 11u);

    struct Case {
        Size base;
        d3d::Aspect aspect;
        Size view;
    };
    // The view fits the aspect inside the base: 4:3 at height 1080 is 1440 wide, 16:9 at width
    // 1280 is 720 tall, and 32:9 at width 1920 is 540 tall. Auto cuts 800 x 1000 to 4:3 (800 x
    // 600), and a zero side gives 1 x 1.
    for (const Case& c : {Case{{1920, 1080}, d3d::Aspect::Auto, {1920, 1080}},
                          Case{{1920, 1080}, d3d::Aspect::Classic4x3, {1440, 1080}},
                          Case{{800, 1000}, d3d::Aspect::Auto, {800, 600}},
                          Case{{1920, 1080}, d3d::Aspect::Wide21x9, {1920, 810}},
                          Case{{1920, 1080}, d3d::Aspect::Wide32x9, {1920, 540}},
                          Case{{1280, 1024}, d3d::Aspect::Wide16x9, {1280, 720}},
                          Case{{0, 0}, d3d::Aspect::Auto, {1, 1}}, Case{{0, 5}, d3d::Aspect::Auto, {1, 1}}})
        EXPECT_EQ(view_size(c.base, c.aspect), c.view) << c.base.width << "x" << c.base.height;

    EXPECT_EQ(render_scale_labels(100, {1920, 1080}).choice.choices[0], "50% (960 x 540)");
    EXPECT_EQ(render_scale_labels(100, {1440, 1080}).choice.choices[5], "100% (1440 x 1080)");
}

TEST_F(DisplaySettings, ChoicesByIndexApply) {
    settings::Settings s;
    auto menu = menu_with_options();
    d3d::DisplayConfig display;
    std::vector<Size> resized;
    const auto resize = [&](uint32_t w, uint32_t h) { resized.push_back({w, h}); };
    apply(s, monitor_1900x1000(), std::nullopt, menu, info);
    // In the windowed list, index 0 is 1024 x 768. It is saved and the window is resized once; the
    // result is none because nothing waits for later.
    EXPECT_EQ(apply_resolution(s, 0, display, resize), std::nullopt);
    EXPECT_EQ(s.display.width, 1024u);
    EXPECT_EQ(resized, (std::vector<Size>{{1024, 768}}));
    // An index past the list changes nothing and does not resize.
    EXPECT_EQ(apply_resolution(s, 99, display, resize), std::nullopt);
    EXPECT_EQ(resized.size(), 1u);

    s.display.mode = WindowMode::Exclusive;
    apply(s, monitor_1900x1000(), std::nullopt, menu, info);
    // In exclusive mode, index 4 is 1920 x 1080 at 144 Hz. It is saved in the settings and packed
    // into display.exclusive_mode, and the returned text says the mode follows later.
    EXPECT_EQ(apply_resolution(s, 4, display, resize), "Saved (mode: in a second)");
    EXPECT_EQ(s.display.exclusive_resolution, (settings::DisplayMode{1920, 1080, 144}));
    EXPECT_EQ(d3d::unpack_display_mode(display.exclusive_mode.load()), (d3d::DisplayMode{1920, 1080, 144}));
    // The desktop entry clears the saved mode and sets the packed mode to 0.
    EXPECT_EQ(apply_resolution(s, 0, display, resize), "Saved (mode: in a second)");
    EXPECT_FALSE(s.display.exclusive_resolution);
    EXPECT_EQ(display.exclusive_mode.load(), 0u);

    s.graphics.render_scale = 133;
    apply(s, monitor_1900x1000(), std::nullopt, menu, info);
    // With 133 in the list, index 8 is 150, which goes both to the settings and to the display's
    // atomic; index 11 is past the list and leaves it at 150.
    apply_render_scale(s, 8, display);
    EXPECT_EQ(s.graphics.render_scale, 150u);
    EXPECT_EQ(display.render_scale.load(), 150u);
    apply_render_scale(s, 11, display);
    EXPECT_EQ(s.graphics.render_scale, 150u);
}

TEST_F(DisplaySettings, NoMonitorChangesNothingAndMissingOptionsStillStoreTheLists) {
    settings::Settings s;
    auto menu = menu_with_options();
    initial_resolution_choice(s);
    // With no monitor, the menu keeps "old", the entry list stays as the initial choice stored it,
    // and nothing is logged.
    apply(s, std::nullopt, std::nullopt, menu, info);
    EXPECT_EQ(choice_of(menu, "resolution").choices, (std::vector<std::string>{"old"}));
    EXPECT_EQ(resolution_entries().size(), 1u);
    EXPECT_TRUE(log.empty());
    overlay::SettingsMenu empty = overlay::new_menu({});
    // A menu without the options still stores the lists: 7 window sizes and 10 scales, since 100
    // is already in the fixed list.
    apply(s, monitor_1900x1000(), std::nullopt, empty, info);
    EXPECT_EQ(resolution_entries().size(), 7u);
    EXPECT_EQ(render_scale_list().size(), 10u);
}

TEST_F(DisplaySettings, InitialChoices) {
    settings::Settings s;
    // Before any monitor is known, each mode has exactly one entry built from the settings alone.
    EXPECT_EQ(initial_resolution_choice(s).choices, (std::vector<std::string>{"1280 x 960 (4:3)"}));
    EXPECT_EQ(resolution_entries(), (std::vector<ResolutionEntry>{{Kind::WindowSize, 1280, 960, 0}}));
    s.display.mode = WindowMode::Borderless;
    EXPECT_EQ(initial_resolution_choice(s).choices, (std::vector<std::string>{"The monitor's"}));
    s.display.mode = WindowMode::Exclusive;
    EXPECT_EQ(initial_resolution_choice(s).choices, (std::vector<std::string>{"Desktop"}));
    s.display.exclusive_resolution = settings::DisplayMode{2560, 1440, 144};
    EXPECT_EQ(initial_resolution_choice(s).choices, (std::vector<std::string>{"2560 x 1440, 144 Hz"}));
    EXPECT_EQ(resolution_entries(), (std::vector<ResolutionEntry>{{Kind::Mode, 2560, 1440, 144}}));
}

TEST(ModeCacheTest, EnumeratesEachMonitorOnce) {
    ModeCache cache;
    int calls = 0;
    // Each call returns a different refresh rate (61, 62, ...), so the value shows which
    // enumeration produced the cached list.
    const auto enumerate = [&] {
        ++calls;
        return std::vector<d3d::DisplayMode>{{640, 480, 60 + static_cast<uint32_t>(calls)}};
    };
    EXPECT_EQ(cache.modes("\\\\.\\DISPLAY1", enumerate)[0].refresh, 61u);
    EXPECT_EQ(cache.modes("\\\\.\\DISPLAY1", enumerate)[0].refresh, 61u);
    EXPECT_EQ(cache.modes("\\\\.\\DISPLAY2", enumerate)[0].refresh, 62u);
    // Only the two distinct device names enumerated; after clear, the first name is enumerated
    // again.
    EXPECT_EQ(calls, 2);
    cache.clear();
    EXPECT_EQ(cache.modes("\\\\.\\DISPLAY1", enumerate)[0].refresh, 63u);
}

TEST(MonitorModesTest, SortedAscendingWithoutRepeats) {
    d3d::DisplayInfo info;
    info.modes = {{1920, 1080, 60}, {800, 600, 60}, {1920, 1080, 60}, {1920, 1080, 50}, {1024, 768, 60}};
    info.monitor = {1920, 1080};
    info.desktop_refresh = 50;
    info.largest_client = {1900, 1000};
    const MonitorModes m = from_display_info(info);
    // The modes are sorted by width, height and refresh rate, and the duplicate 1920 x 1080 at 60
    // is dropped; desktop_refresh becomes refresh and largest_client becomes largest_window.
    EXPECT_EQ(m.modes, (std::vector<d3d::DisplayMode>{{800, 600, 60}, {1024, 768, 60}, {1920, 1080, 50}, {1920, 1080, 60}}));
    EXPECT_EQ(m.refresh, 50u);
    EXPECT_EQ(m.largest_window, (Size{1900, 1000}));
}

}  // namespace
}  // namespace qv::display_settings
