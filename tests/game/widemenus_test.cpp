// The widescreen menus on the synthetic game (widemenus.c, asked for with WIDEMENUS=<menu>,<race>):
// with a display wider than 4:3 the race frames' main view is widened; the menu frames' view is
// widened too while the widescreen menus are on, and keeps the 4:3 constants (and logs no widened
// view for itself) while they are off. The game checks each set-up's width, screen centre and
// column table against the extensions of its entry.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "glide/glide.hpp"
#include "harness.hpp"
#include "view.hpp"

namespace qv::game {
namespace {

constexpr std::string_view kViewLine = "widescreen: 3D view ";

struct WideMenusCase {
    const char* name;
    float display_extension;  // what the display asks for on each side
    bool wide_menus;
    int menu_extension;  // what the menu frames' view must get
    int race_extension;  // what the race frames' view must get
};

class WideMenusGame : public ::testing::TestWithParam<WideMenusCase> {
protected:
    void TearDown() override {
        glide::set_widescreen_extension(0.0f);
        view::set_wide_menus(true);
    }
};

// The "widescreen: 3D view" lines of a run as "<width>/<extension>".
std::vector<std::string> view_lines(const std::string& log) {
    std::vector<std::string> out;
    for (const auto& line : lines_starting(log, kViewLine)) {
        int width = 0, extension = 0;
        if (std::sscanf(line.c_str() + kViewLine.size(), "%d x 400 game pixels (extension %d on each side)", &width,
                        &extension) == 2)
            out.push_back(std::to_string(width) + "/" + std::to_string(extension));
        else
            out.push_back(line);
    }
    return out;
}

TEST_P(WideMenusGame, MenuViewsFollowTheSwitchAndRaceViewsAreWidened) {
    const auto& c = GetParam();
    glide::set_widescreen_extension(c.display_extension);
    view::set_wide_menus(c.wide_menus);
    GameRunConfig config;
    config.extra_environment = {"WIDEMENUS=" + std::to_string(c.menu_extension) + "," +
                                std::to_string(c.race_extension)};
    const auto run = run_in_process(config);
    ASSERT_EQ(run.status, std::optional<uint32_t>(kStatusOk)) << run.error << run.log;

    // The area ends with a race view, a menu view, a race view and a menu view.
    const auto lines = view_lines(run.log);
    const std::string race = std::to_string(640 + 2 * c.race_extension) + "/" + std::to_string(c.race_extension);
    const std::string menu = std::to_string(640 + 2 * c.menu_extension) + "/" + std::to_string(c.menu_extension);
    if (c.race_extension == 0) {
        EXPECT_TRUE(lines.empty()) << run.log;
    } else if (c.menu_extension == c.race_extension) {
        // Every view of the run has the one width: a single line, no 4:3 view among them.
        EXPECT_EQ(lines, std::vector<std::string>{race}) << run.log;
    } else {
        // The menu views of the run are never reported widened; the race views are, and the
        // menu view after them reports the way back to 4:3.
        ASSERT_GE(lines.size(), 2u) << run.log;
        EXPECT_EQ(lines.front(), race);
        EXPECT_EQ(lines[lines.size() - 2], race);
        EXPECT_EQ(lines.back(), menu);
        for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], i % 2 == 0 ? race : menu) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, WideMenusGame,
                         ::testing::Values(WideMenusCase{"WideMenusOn", 79.5f, true, 80, 80},
                                         WideMenusCase{"WideMenusOff", 79.5f, false, 0, 80},
                                         WideMenusCase{"FourByThreeDisplay", 0.0f, true, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::game
