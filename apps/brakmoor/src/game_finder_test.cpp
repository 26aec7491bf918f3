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
    std::vector<std::string> info, boxes;
    // The error goes to the INFO line and the error box; no window is opened.
    auto found = find(s, dir / "gone", dir.path(), dir.path(), [](std::string_view) { return false; },
                      [&](const std::string& l) { info.push_back(l); },
                      [&](const std::string& text) { boxes.push_back(text); });
    EXPECT_FALSE(found);
    EXPECT_EQ(info, (std::vector<std::string>{"game " + (dir / "gone").string() + " cannot be used: " +
                                              (dir / "gone").string() + " does not exist"}));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].find((dir / "gone").string() + " does not exist"), std::string::npos) << boxes[0];
    EXPECT_FALSE(s.game.path);
}

}  // namespace
}  // namespace qv::game_finder
