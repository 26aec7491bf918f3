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
#if defined(_WIN32)
    GTEST_SKIP() << "the error goes to a message box that waits for the player";
#endif
    testing::TempDir dir;
    settings::Settings s;
    std::vector<std::string> info;
    // The error goes to the message box (standard error here); no window, no other place.
    auto found = find(s, dir / "gone", dir.path(), dir.path(), [](std::string_view) { return false; },
                      [&](const std::string& l) { info.push_back(l); });
    EXPECT_FALSE(found);
    EXPECT_EQ(info, (std::vector<std::string>{"game " + (dir / "gone").string() + " cannot be used: " +
                                              (dir / "gone").string() + " does not exist"}));
    EXPECT_FALSE(s.game.path);
}

}  // namespace
}  // namespace qv::game_finder
