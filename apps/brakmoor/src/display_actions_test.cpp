/*
 * Checks that a choice by index in each menu reaches the live settings and present's
 * DisplayConfig, with the stored meanings set up by the initial-choice functions.
 */
#include "display_actions.hpp"

#include <gtest/gtest.h>

#include "display_settings.hpp"

namespace qv::display_settings {
namespace {

TEST(MenuDisplayActionsTest, ChoicesByIndexReachTheSettingsAndPresent) {
    // The stored meanings are process-wide, so each test clears them before and after.
    reset_for_tests();
    menu::MenuContext ctx;
    ctx.display = std::make_shared<d3d::DisplayConfig>();
    ctx.settings = std::make_shared<menu::LiveSettings>();
    settings::Settings& live = ctx.settings->settings;
    live.graphics.render_scale = 133;
    initial_render_scale_choice(live);
    MenuDisplayActions actions({});
    // With 133 added to the base scales the list is 50, 60, 70, 80, 90, 100, 125, 133, 150, 175,
    // 200, so index 9 is 175.
    actions.apply_render_scale(ctx, live, 9);
    EXPECT_EQ(live.graphics.render_scale, 175u);
    EXPECT_EQ(ctx.display->render_scale.load(), 175u);

    live.display.mode = settings::WindowMode::Exclusive;
    live.display.exclusive_resolution = settings::DisplayMode{1600, 900, 75};
    initial_resolution_choice(live);
    // Clearing the saved mode shows the next step reads the stored entry, not the settings.
    live.display.exclusive_resolution.reset();
    EXPECT_EQ(actions.apply_resolution(ctx, live, 0), "Saved (mode: in a second)");
    EXPECT_EQ(live.display.exclusive_resolution, (settings::DisplayMode{1600, 900, 75}));
    EXPECT_EQ(d3d::unpack_display_mode(ctx.display->exclusive_mode.load()), (d3d::DisplayMode{1600, 900, 75}));
    // The initial choice stored one entry, so index 1 is past the list.
    EXPECT_EQ(actions.apply_resolution(ctx, live, 1), std::nullopt);
    reset_for_tests();
}

}  // namespace
}  // namespace qv::display_settings
