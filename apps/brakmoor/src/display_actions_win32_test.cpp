// The display actions with a real game window under Wine: the monitor's modes are asked for
// with no lock held and the choices describe the window's monitor and its current size.
#include "display_actions.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "display_settings.hpp"
#include "window.hpp"

namespace qv::display_settings {
namespace {

TEST(MenuDisplayActionsUnderWine, RefreshDescribesTheWindowsMonitor) {
    reset_for_tests();
    auto w = window::spawn("Brakmoor display choices", 640, 480, window::kWindowed, {});
    ASSERT_TRUE(w) << w.error();
    menu::MenuContext ctx;
    ctx.window = *w;
    ctx.settings = std::make_shared<menu::LiveSettings>();
    overlay::SettingsOverlay overlay;
    {
        overlay::MenuPage page{"Display", {}};
        overlay::MenuOption resolution;
        resolution.id = "resolution";
        resolution.value = overlay::Choice{{"old"}, 0};
        overlay::MenuOption scale;
        scale.id = "render_scale";
        scale.value = overlay::Choice{{"old"}, 0};
        page.rows = {resolution, scale};
        overlay.menu = overlay::new_menu({page});
    }
    std::vector<std::string> info;
    MenuDisplayActions actions([&](const std::string& l) { info.push_back(l); });
    actions.refresh(ctx, overlay, true);
    const auto monitor = query_monitor(ctx.window);
    ASSERT_TRUE(monitor);
    EXPECT_EQ(monitor, query_monitor(ctx.window));  // from the cache the second time
    const auto& choice = std::get<overlay::Choice>(overlay::find_option(overlay.menu, "resolution")->value);
    ASSERT_LT(choice.index, choice.choices.size());
    EXPECT_EQ(choice.choices[choice.index], "640 x 480 (current)");
    const auto& scales = std::get<overlay::Choice>(overlay::find_option(overlay.menu, "render_scale")->value);
    EXPECT_EQ(scales.choices[scales.index], "100% (640 x 480)");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].rfind(fmt::format("display: monitor {}x{} at ", monitor->monitor.width, monitor->monitor.height), 0),
              0u)
        << info[0];
    PostMessageW(static_cast<HWND>(w->hwnd), WM_CLOSE, 0, 0);
    reset_for_tests();
}

}  // namespace
}  // namespace qv::display_settings
