#include "game_finder.hpp"

#include <gtest/gtest.h>

#include "testing.hpp"

namespace qv::game_finder {
namespace {

namespace fs = std::filesystem;

TEST(GameFinder, CandidatesInOrderAndMissingOnesEmpty) {
    testing::TempDir dir;
    fs::create_directories(dir / "program");
    const auto c = candidate_folders(dir / "program" / ".", dir / "no-data");
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0], fs::canonical(dir / "program"));
    EXPECT_EQ(c[1], fs::canonical(fs::current_path()));
    EXPECT_EQ(c[2], fs::path());
}

TEST(GameFinder, DiscThatIsMissingEndsWithNoGame) {
    testing::TempDir dir;
    settings::Settings s;
    std::vector<std::string> info, found_lines, boxes;
    // The error goes to the INFO line and the error box, each naming the path once; no window is
    // opened.
    auto found = find(s, dir / "gone", dir.path(), dir.path(), [](std::string_view) { return false; },
                      [&](const std::string& l) { info.push_back(l); },
                      [&](const std::string& l) { found_lines.push_back(l); },
                      [&](const std::string& text) { boxes.push_back(text); });
    EXPECT_FALSE(found);
    const std::string gone = (dir / "gone").string();
    EXPECT_EQ(info, (std::vector<std::string>{"game " + gone + " cannot be used: it does not exist"}));
    EXPECT_TRUE(found_lines.empty());
    EXPECT_EQ(boxes, (std::vector<std::string>{gone + ":\nit does not exist"}));
    EXPECT_FALSE(s.game.path);
}

}  // namespace
}  // namespace qv::game_finder
